// Kernel slots in the NAND, the squashfs after the kernel and the flash
// window check that writes its trailer.
#include "board/board.h"
#include "core/crc32.h"
#include "core/loader.h"
#include "core/rt.h"
#include "image/kernel_image.h"
#include "store/config_format.h"
#include "store/env.h"
#include "store/flash.h"
#include "store/spare_rewrite.h"

namespace olm {
namespace {

uint8_t *load_buffer() { return static_cast<uint8_t *>(phys_to_virt(KERNEL_LOAD_BUFFER)); }

// Spares for the count pairs, the number found: good blocks of the window
// wholly past the file system's end (fs_end, an offset in the window's copy)
// whose bytes in the copy are all erased. Such a block holds nothing: data
// kept past the file system, a JFFS2 area's blocks among them, never reads
// erased whole. The copy skips bad blocks as the reading did, so a block's
// place in it is its offset less the bad blocks before.
// *reach is the end of the last block the search may take.
uint32_t find_spares(const FlashDeviceOps *dev, const uint8_t *window, uint32_t window_start,
                     uint32_t window_length, uint32_t fs_end, uint32_t size, SpareRewrite *pairs,
                     uint32_t count, uint64_t *reach) {
    uint32_t found = 0, bad = 0;
    uint64_t b = window_start & ~(size - 1);
    for (;
         found < count && b + size <= uint64_t(window_start) + window_length + uint64_t(bad) * size;
         b += size) {
        if (dev->block_state(uint32_t(b)) != 0) {
            bad++;
            continue;
        }
        const uint64_t at = b - window_start - uint64_t(bad) * size;
        if (b < window_start || at < fs_end || at + size > window_length)
            continue;
        if (flash_bytes_erased(window + at, size))
            pairs[found++].spare = uint32_t(b);
    }
    *reach = b;
    return found;
}

// The trailer into the slot: NAND programs a page once between erases, so
// where every page the trailer touches is still erased (the image left room
// before the file system) those pages are programmed once with the trailer's
// bytes and nothing else. Otherwise (the file system right behind the
// kernel) the blocks the trailer touches are read, the trailer put in, and
// the blocks rewritten through spares of the window, so that a cut leaves
// them as they were or with the trailer (store/spare_rewrite.h).
bool put_trailer(const FlashDeviceOps *dev, const uint8_t *window, uint32_t window_start,
                 uint32_t window_length, uint32_t trailer_offset, uint32_t fs_end,
                 const SquashfsTrailer &trailer) {
    const NandMtd *mtd = nand_device_mtd();
    const uint32_t size = dev->erase_size();
    const uint32_t page = mtd ? mtd->writesize : 0;
    if (size == 0 || page == 0 || size % page != 0)
        return false;
    const uint32_t trailer_address = window_start + trailer_offset;
    const uint32_t trailer_last = trailer_address + sizeof trailer - 1;
    // The window's copy maps offsets to flash addresses only while no bad
    // block lies before the trailer.
    for (uint64_t b = window_start & ~(size - 1); b <= trailer_last; b += size)
        if (dev->block_state(uint32_t(b)) != 0)
            return false;
    uint8_t encoded[sizeof trailer];
    kernel_put_le32(encoded, trailer.magic);
    kernel_put_le32(encoded + 4, trailer.crc);
    // What is written is built in the load buffer behind the window's copy.
    const uint32_t behind = (window_length + 63) & ~63u;
    uint8_t *bytes = load_buffer() + behind;
    const uint32_t room = behind < KERNEL_LOAD_BUFFER_SIZE ? KERNEL_LOAD_BUFFER_SIZE - behind : 0;
    auto put = [&](uint8_t *to, uint32_t at, uint32_t n) {
        for (uint32_t i = 0; i < sizeof encoded; i++)
            if (trailer_address + i >= at && trailer_address + i < at + n)
                to[trailer_address + i - at] = encoded[i];
    };

    const uint32_t first = trailer_address & ~(page - 1), last = trailer_last & ~(page - 1);
    bool erased = first >= window_start && page <= room;
    for (uint32_t p = first; p <= last && erased; p += page)
        erased = flash_bytes_erased(window + (p - window_start), page);
    if (erased) {
        for (uint32_t p = first; p <= last; p += page) {
            memset(bytes, 0xFF, page);
            put(bytes, p, page);
            if (dev->write(p, bytes, page) != int(page))
                return false;
        }
        return true;
    }

    const uint32_t block = trailer_address & ~(size - 1);
    const uint32_t count = (trailer_last & ~(size - 1)) == block ? 1 : 2;
    SpareRewrite pairs[2];
    if (uint64_t(count) * size > room)
        return false;
    for (uint32_t i = 0; i < count; i++) {
        uint8_t *content = bytes + i * size;
        pairs[i].block = block + i * size;
        pairs[i].content = content;
        if (dev->read(pairs[i].block, content, size) != int(size))
            return false;
        put(content, pairs[i].block, size);
    }
    uint64_t reach;
    if (find_spares(dev, window, window_start, window_length, fs_end, size, pairs, count, &reach) !=
        count) {
        printf("[%s]<ERROR: trailer 0x%x in a written page, no spare block>\n",
               "flash_window_check", trailer_address);
        return false;
    }
    // The record may act only inside the window this check looked at.
    return spare_rewrite(pairs, count, window_start & ~(size - 1),
                         reach > UINT32_MAX ? UINT32_MAX : uint32_t(reach)) == 1;
}

} // namespace

uint32_t load_kernel_from_flash(uint32_t offset) {
    const FlashDeviceOps *dev = get_flash_device(FLASH_TYPE_NAND);
    const NandMtd *mtd = nand_device_mtd();
    if (!dev || !mtd)
        return KERNEL_LOAD_FAILED;
    uint8_t *buffer = load_buffer();
    if (dev->read(offset, buffer, 12) != 12)
        return KERNEL_LOAD_FAILED;
    const uint32_t magic = kernel_le32(buffer);
    const uint32_t length = kernel_le32(buffer + 4);
    if ((magic != KERNEL_MAGIC_PLAIN && magic != KERNEL_MAGIC_PLAIN_ALT &&
         magic != KERNEL_MAGIC_LZMA_FDT) ||
        length == 0xFFFFFFFFu)
        return KERNEL_LOAD_FAILED;
    // The length comes from flash: the slot must fit the load buffer and
    // the device, or it counts as empty.
    const uint64_t total = uint64_t(length) + KERNEL_SLOT_OVERHEAD;
    if (total > KERNEL_LOAD_BUFFER_SIZE || offset + total > mtd->size)
        return KERNEL_LOAD_FAILED;
    if (dev->read(offset, buffer, uint32_t(total)) != int(total))
        return KERNEL_LOAD_FAILED;
    kernel_image_reset();
    return kernel_image_load(buffer, uint32_t(total), 0);
}

int select_kernel_slot(uint32_t *entry) {
    const char *value = sys_getenv("linux_fs_start");
    char choice = value ? value[0] : 0;
    const ConfigRow *rows = loader_state.config->rows;
    const uint32_t slot_a = rows[1].start, slot_b = rows[4].start;
    bool use_b = value && choice != '0';
    uint32_t r = load_kernel_from_flash(use_b ? slot_b : slot_a);
    if (r > KERNEL_LOAD_MORE) {
        *entry = r;
        return 0;
    }
    if (choice == '0' || choice == '1') {
        choice = choice == '0' ? '1' : '0';
        use_b = !use_b;
    }
    r = load_kernel_from_flash(use_b ? slot_b : slot_a);
    if (r > KERNEL_LOAD_MORE) {
        if (value) {
            const char text[2] = {choice, 0};
            sys_setenv("linux_fs_start", text);
        }
        soc_reset();
    }
    led_set(0xFF, 0);
    led_set(1, 1);
    return 3;
}

const uint8_t *find_squashfs(const uint8_t *image, uint32_t length, uint32_t *size) {
    if (length < 8)
        return nullptr;
    uint64_t at = KERNEL_SLOT_OVERHEAD + ((uint64_t(kernel_le32(image + 4)) + 3) & ~uint64_t(3));
    for (; at + SQUASHFS_LENGTH_OFFSET + 4 <= length; at += 4) {
        if (kernel_le32(image + at) == SQUASHFS_MAGIC) {
            *size = kernel_le32(image + at + SQUASHFS_LENGTH_OFFSET);
            return image + at;
        }
    }
    return nullptr;
}

uint32_t flash_window_check(uint32_t start, uint32_t end) {
    const FlashDeviceOps *dev = flash_current_device;
    if (!dev || end < start || end - start > KERNEL_LOAD_BUFFER_SIZE)
        return 0;
    const uint32_t length = end - start;
    uint8_t *buffer = load_buffer();
    if (dev->read(start, buffer, length) != int(length))
        return 0;
    const uint32_t crc = crc32_range(buffer, buffer + length);
    uint32_t fs_length = 0;
    const uint8_t *fs = find_squashfs(buffer, length, &fs_length);
    if (!fs)
        return crc;
    const uint8_t *old = fs - sizeof(SquashfsTrailer);
    if (kernel_le32(old) != 0xFFFFFFFFu || kernel_le32(old + 4) != 0xFFFFFFFFu)
        return crc;
    // A file system reaching past the window was not read whole.
    const uint32_t fs_offset = uint32_t(fs - buffer);
    if (fs_length > length - fs_offset)
        return 0;
    const SquashfsTrailer trailer = {SQUASHFS_TRAILER_MAGIC, crc32_range(fs, fs + fs_length)};
    return put_trailer(dev, buffer, start, length, uint32_t(old - buffer), fs_offset + fs_length,
                       trailer)
               ? crc
               : 0;
}

} // namespace olm
