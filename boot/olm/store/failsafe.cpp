#include "store/failsafe.h"

#include "board/board.h"
#include "core/boot_info.h"
#include "core/loader.h"
#include "core/rt.h"
#include "drivers/nand_mtd.h"
#include "store/config.h"
#include "store/flash.h"

namespace olm {
namespace {

bool stored_block_in_use() {
    return loader_state.config && loader_state.config != config_builtin();
}

uint32_t page_size() {
    const NandMtd *mtd = nand_device_mtd();
    return mtd ? mtd->writesize : 0;
}

// The one page buffer of the failsafe step.
alignas(64) uint8_t page_buffer[CONFIG_MAX_PAGE];

// Reads the page at offset into the page buffer; a bad block is not read
// (the device would go on in the next one).
bool read_page(const FlashDeviceOps *dev, uint32_t offset, uint32_t page) {
    return dev->block_state(offset) == 0 && dev->read(offset, page_buffer, page) == int(page);
}

// The pages [first, first + count) of a copy's area that lie in the block
// at `block` of `size` bytes.
struct AreaPart {
    uint32_t first;
    uint32_t count;
};

AreaPart area_part(uint32_t copy_base, uint32_t block, uint32_t size, uint32_t page) {
    const uint32_t start = config_area_address_of(copy_base);
    const uint64_t end = uint64_t(start) + MAX_KESTRIN_CONFIGS * page;
    const uint64_t from = start > block ? start : block;
    const uint64_t to = end < uint64_t(block) + size ? end : uint64_t(block) + size;
    if (from >= to)
        return {0, 0};
    return {uint32_t(from), uint32_t((to - from) / page)};
}

// Puts each non-empty page of the area's RAM copy into its place in the area
// at `start`. A page already holding those bytes stays as it is; one holding
// anything else would need a second program, which NAND refuses.
bool area_write_back(const FlashDeviceOps *dev, uint32_t start, uint32_t page) {
    static const char fn[] = "update_failsafe_copy";
    const uint8_t *copy = config_area_copy();
    const uint32_t cut = config_cut_pages();
    for (uint32_t i = 0; i < MAX_KESTRIN_CONFIGS; i++) {
        const uint8_t *want = copy + i * page;
        const uint32_t at = start + i * page;
        if (want[0] == 0xFF || cut & 1u << i)
            continue;
        if (!read_page(dev, at, page)) {
            printf("[%s]<ERROR: read 0x%x>\n", fn, at);
            return false;
        }
        if (memcmp(page_buffer, want, page) == 0)
            continue;
        if (!flash_bytes_erased(page_buffer, page)) {
            printf("[%s]<ERROR: page 0x%x not erased>\n", fn, at);
            return false;
        }
        if (!flash_program_page(fn, dev, at, want, page)) {
            printf("[%s]<ERROR: write 0x%x>\n", fn, at);
            return false;
        }
    }
    return true;
}

// Every page of the copy at base reads: what is copied from it is whole.
bool copy_reads(const FlashDeviceOps *dev, uint32_t base, uint32_t page) {
    for (uint32_t off = 0; off < OLM_COPY_SIZE; off += page) {
        if (!read_page(dev, base + off, page)) {
            printf("[%s]<ERROR: read 0x%x>\n", "update_failsafe_copy", base + off);
            return false;
        }
    }
    return true;
}

// The n bytes at `at` read back as `data`: a copy is checked as it is
// written, before the other one is touched.
bool reads_back(const FlashDeviceOps *dev, uint32_t at, const uint8_t *data, uint32_t n) {
    const uint32_t page = page_size();
    if (page == 0 || page > sizeof page_buffer)
        return false;
    for (uint32_t off = 0; off < n; off += page) {
        const uint32_t len = n - off < page ? n - off : page;
        if (dev->read(at + off, page_buffer, len) != int(len) ||
            memcmp(page_buffer, data + off, len) != 0)
            return false;
    }
    return true;
}

// What this session did to each copy (0: copy 0 at 0x280000).
enum class CopyView : uint8_t { AS_FOUND, BROKEN, WHOLE };
CopyView copy_view[2];
// The copy written first by the update under way (0: none chosen yet).
uint32_t first_copy;

uint32_t copy_index(uint32_t base) { return base == OLM_COPY0_BASE ? 0 : 1; }

bool copy_verified(uint32_t base) { return copy_verified_now(base) != 0; }

// The copy at base holds a whole image read back: it counts as verified.
void copy_view_whole(uint32_t base) { copy_view[copy_index(base)] = CopyView::WHOLE; }

// The copy whose base `at` is, else none (0).
uint32_t copy_at_base(uint32_t at) { return at == OLM_COPY0_BASE || at == OLM_COPY1_BASE ? at : 0; }

// One copy page by page onto the other, erased one. Erased pages stay
// erased, so that the area takes records later.
bool copy_pages(const FlashDeviceOps *dev, uint32_t from, uint32_t to, uint32_t page) {
    static const char fn[] = "update_failsafe_copy";
    for (uint32_t off = 0; off < OLM_COPY_SIZE; off += page) {
        if (!read_page(dev, from + off, page)) {
            printf("[%s]<ERROR: read 0x%x>\n", fn, from + off);
            return false;
        }
        if (flash_bytes_erased(page_buffer, page))
            continue;
        if (!flash_program_page(fn, dev, to + off, page_buffer, page)) {
            printf("[%s]<ERROR: write 0x%x>\n", fn, to + off);
            return false;
        }
    }
    return true;
}

} // namespace

void update_session_start() {
    copy_view[0] = copy_view[1] = CopyView::AS_FOUND;
    first_copy = 0;
}

void copy_view_changed(uint32_t start, uint32_t end) {
    const uint32_t copies[2] = {OLM_COPY0_BASE, OLM_COPY1_BASE};
    for (uint32_t base : copies)
        if (start < base + OLM_COPY_SIZE && end > base)
            copy_view[copy_index(base)] = CopyView::BROKEN;
}

int copy_verified_now(uint32_t base) {
    switch (copy_view[copy_index(base)]) {
    case CopyView::BROKEN: return 0;
    case CopyView::WHOLE: return 1;
    default: break;
    }
    return (base == OLM_COPY0_BASE ? get_olm0_verified() : get_olm1_verified()) != 0;
}

uint32_t update_first_copy() {
    if (first_copy)
        return first_copy;
    const uint32_t running = get_olm_base_address(), other = other_copy_base(running);
    // The running copy goes first only when it alone fails the first stage's
    // check: the copy that verifies is the one touched last.
    return !copy_verified(running) && copy_verified(other) ? running : other;
}

void update_begin() {
    first_copy = 0;
    first_copy = update_first_copy();
}

int update_guard(uint32_t start, uint32_t end) {
    const uint32_t copies[2] = {OLM_COPY0_BASE, OLM_COPY1_BASE};
    for (uint32_t base : copies) {
        if (end <= base || start >= base + OLM_COPY_SIZE || !copy_verified(base) ||
            copy_verified(other_copy_base(base)))
            continue;
        printf("Error: Refusing to update! Kestrin is finalized and the %s Olm Kestrin is broken, "
               "probably because of Bad Blocks.\nTherefore we cannot downgrade to one Olm "
               "Kestrin\nTry updating without -Ud2 first\n",
               base == OLM_COPY1_BASE ? "first" : "second");
        return 0;
    }
    return 1;
}

void kestrin_window_target(uint32_t *current, uint32_t *end) {
    if (!stored_block_in_use() || *current != OLM_COPY0_BASE || single_copy_flag)
        return;
    const uint32_t base = update_first_copy();
    // The end moves with the start and stays inside that copy.
    const uint32_t last = base + OLM_COPY_SIZE - 1;
    const uint32_t moved = *end - OLM_COPY0_BASE + base;
    *current = base;
    *end = *end < OLM_COPY0_BASE || moved > last ? last : moved;
}

int update_area_mirrored(uint32_t start, uint32_t end) {
    const uint32_t page = page_size();
    const uint32_t area = config_area_address();
    if (page == 0 || end <= area || start >= area + MAX_KESTRIN_CONFIGS * page)
        return 1;
    // The running copy's area goes only while the other copy's holds it
    // whole.
    if (config_area_mirror())
        return 1;
    const NandMtd *mtd = nand_device_mtd();
    const uint32_t block = mtd && mtd->erasesize ? area & ~(mtd->erasesize - 1) : area;
    printf("[%s]<ERROR: area not mirrored, 0x%x left as it is>\n", "update_erase",
           start > block ? start : block);
    return 0;
}

int update_erase(uint32_t start, uint32_t end) {
    static const char fn[] = "update_erase";
    const FlashDeviceOps *dev = flash_current_device;
    const uint32_t size = dev ? dev->erase_size() : 0;
    const uint32_t page = page_size();
    if (size == 0 || page == 0 || page > CONFIG_MAX_PAGE) {
        printf("[%s]<ERROR: no flash device>\n", fn);
        return -ENODEV;
    }
    const uint32_t running = get_olm_base_address();
    const bool stored = stored_block_in_use();
    for (uint64_t b = start & ~uint64_t(size - 1); b < end; b += size) {
        const uint32_t block = uint32_t(b);
        const AreaPart parts[2] = {area_part(running, block, size, page),
                                   area_part(other_copy_base(running), block, size, page)};
        if ((parts[0].count + parts[1].count) * page > CONFIG_AREA_SCRATCH) {
            printf("[%s]<ERROR: block 0x%x holds both areas>\n", fn, block);
            return -EINVAL;
        }
        if (parts[0].count && !update_area_mirrored(block, block + size))
            return -EIO;
        // The area pages the block holds, kept across its erase. With a
        // stored block the other copy's area gets the one in use instead of
        // its own: it is that area's spare, and a copy written from it
        // carries it.
        // Pages of records a cut left without their tail are left out: their
        // room comes back. So are pages whose program failed: what they hold
        // is unknown.
        const uint32_t cut = parts[0].count || (stored && parts[1].count)
                                 ? config_cut_pages() | config_spoiled_pages()
                                 : 0;
        uint8_t *saved_area = config_area_scratch();
        uint32_t saved = 0;
        for (uint32_t k = 0; k < 2; k++) {
            const AreaPart &part = parts[k];
            const uint32_t copy = k == 0 ? running : other_copy_base(running);
            const uint32_t first =
                part.count ? (part.first - config_area_address_of(copy)) / page : 0;
            for (uint32_t i = 0; i < part.count; i++, saved++) {
                const uint32_t at = part.first + i * page;
                uint8_t *into = saved_area + saved * page;
                if ((k == 0 || stored) && cut & 1u << (first + i)) {
                    memset(into, 0xFF, page);
                } else if (k == 1 && stored) {
                    memcpy(into, config_area_copy() + (first + i) * page, page);
                } else if (dev->block_state(at) != 0 || dev->read(at, into, page) != int(page)) {
                    printf("[%s]<ERROR: read 0x%x>\n", fn, at);
                    return -EIO;
                }
            }
        }
        copy_view_changed(block, block + size);
        const int r = dev->erase_block(block);
        if (r != 0) {
            printf("[%s]<ERROR: erase 0x%x status %d>\n", fn, block, r);
            printf("Broken Block inside Kestrin, will not recover\n");
            return r;
        }
        saved = 0;
        for (const AreaPart &part : parts) {
            for (uint32_t i = 0; i < part.count; i++, saved++) {
                const uint8_t *data = saved_area + saved * page;
                if (flash_bytes_erased(data, page))
                    continue;
                const uint32_t at = part.first + i * page;
                if (!flash_program_page(fn, dev, at, data, page)) {
                    printf("[%s]<ERROR: write 0x%x>\n", fn, at);
                    printf("Broken Block inside Kestrin, will not recover\n");
                    return -EIO;
                }
            }
        }
    }
    return 0;
}

int kestrin_nand_flashStore(const uint8_t *data, uint32_t length) {
    static const char fn[] = "kestrin_nand_flashStore";
    const FlashDeviceOps *dev = flash_current_device;
    FlashWindow &w = flash_window;
    kestrin_window_target(&w.current, &w.end);
    if (length && (!data || uint64_t(w.current) + length - 1 > w.end)) {
        printf("ERROR: <len exceed flashend>\n");
        return 0;
    }
    const uint32_t chunk = dev ? dev->erase_size() : 0;
    // An image at a copy's base makes that copy whole once every chunk read
    // back (the update erased the rest of it); anything less leaves it
    // broken.
    const uint32_t whole = copy_at_base(w.current);
    if (length)
        copy_view_changed(w.current, w.current + length);
    while (length) {
        const uint32_t n = chunk && chunk < length ? chunk : length;
        flash_progress_dot();
        led_set(0x02, 1);
        const int r = chunk ? dev->write(w.current, data, n) : -ENODEV;
        led_set(0x02, 0);
        if (r >= 0 && uint32_t(r) == n && !reads_back(dev, w.current, data, n)) {
            printf("[%s]<ERROR: 0x%x reads back other bytes>\n", fn, w.current);
            printf("Broken Block inside Kestrin, will not recover\n");
            return 0;
        }
        if (r >= 0 && uint32_t(r) == n) {
            data += n;
            length -= n;
            w.current += n;
            w.stored += n;
            continue;
        }
        if (r == NAND_BAD_BLOCK) {
            printf("[%s]<ERROR: bad_block 0x%x>\n", fn, w.current);
        } else if (nand_result_marks_bad(r)) {
            printf("[%s]<ERROR: mark block 0x%x BAD>\n", fn, w.current);
            nand_mark_bad(w.current);
        } else {
            printf("[%s] unknown Status %d Address 0x%x\n", fn, r, w.current);
        }
        printf("Broken Block inside Kestrin, will not recover\n");
        return 0;
    }
    if (whole)
        copy_view_whole(whole);
    return 1;
}

FlashRange update_failsafe_range() {
    if (!stored_block_in_use())
        return {0, 0};
    const uint32_t second = other_copy_base(update_first_copy());
    return {second, second + OLM_COPY_SIZE};
}

int update_failsafe_copy() {
    static const char fn[] = "update_failsafe_copy";
    const FlashDeviceOps *dev = flash_current_device;
    const uint32_t page = page_size();
    if (!dev || page == 0 || page > sizeof page_buffer || OLM_COPY_SIZE % page) {
        printf("[%s]<ERROR: no flash device>\n", fn);
        return 0;
    }
    if (!area_write_back(dev, config_area_address(), page))
        return 0;
    if (!stored_block_in_use())
        return 1;
    // The copy written first is checked whole, with the area in use, before
    // the second one, the only other that may start, is erased.
    const uint32_t first = update_first_copy();
    if (!area_write_back(dev, config_area_address_of(first), page) || !copy_reads(dev, first, page))
        return 0;
    printf("Updating Failsafe Bootloader\n");
    const FlashRange copy = update_failsafe_range();
    printf("Erasing 0x%x\n", copy.start);
    const int r = flash_erase_range(copy.start, copy.end);
    if (r != 0) {
        printf("[%s]<ERROR: erase 0x%x status %d>\n", fn, copy.start, r);
        return 0;
    }
    if (!copy_pages(dev, first, copy.start, page))
        return 0;
    copy_view_whole(copy.start);
    return 1;
}

} // namespace olm
