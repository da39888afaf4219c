/*
 * Builds test inputs: a loader image with a version tag, a factory configuration area, a boot
 * partition holding both, and a kernel-and-filesystem slot with and without its trailer. It also
 * writes bytes onto a simulated NAND chip page by page, feeds a configuration record through queue
 * buffers into Check_Kestrin_Config, and reads a listed record back out of the configuration copy.
 */
#include "tests/update_fixture.h"

#include <bootrec/boot_records.h>

#include <algorithm>
#include <cstring>

#include "core/crc32.h"
#include "core/queue.h"
#include "image/kernel_image.h"
#include "imagegen/bootimage.h"
#include "store/config.h"
#include "store/flash.h"

namespace update_fixture {

using olm::sim::NandChip;

Bytes loader_image(uint32_t version) {
    Bytes seg(SEGMENT);
    for (size_t i = 0; i < seg.size(); i++)
        seg[i] = uint8_t(i * 31 + i / 509 + version);
    const uint32_t tag[3] = {VERSION_TAG_MARKER, version, 0};
    std::memcpy(seg.data() + VERSION_TAG_OFFSET_OLM, tag, sizeof tag);
    return imagegen::olm_segment_image(seg);
}

config_area::Area factory_area(bool more, uint32_t store_blocks) {
    config_area::Area a;
    config_area::Block b;
    b.word = 0xFAC7;
    // Zero leaves row 3's size as the Block has it; otherwise the size is given in whole blocks.
    if (store_blocks)
        b.rows[3].size = store_blocks * NandChip::BLOCK_SIZE;
    b.pairs = a.pairs(0x100, 0x140, {{"Factory_Hub", "ProductID"}});
    a.block(0, b);
    a.record(1, 1, 4, "maca=02:4B:56:00:00:01");
    if (more)
        a.record(2, 2, 9, std::string(3000, 'u'));
    return a;
}

Bytes boot_partition(uint32_t version, uint32_t running_base, const Bytes &running,
                     const Bytes &other) {
    imagegen::FlashSpec spec = imagegen::carried_spec(loader_image(version));
    // The running data go to the copy whose base matches running_base, and other goes to the
    // remaining copy; a base matching neither copy gives other to both.
    spec.config_area_data = running_base == OLM_COPY0_BASE ? running : other;
    spec.config_area_b_data = running_base == OLM_COPY1_BASE ? running : other;
    return imagegen::build_flash(spec);
}

void put(NandChip &chip, uint32_t at, const Bytes &bytes) {
    const std::vector<uint8_t> spare(NandChip::SPARE_SIZE, 0xFF);
    const uint32_t page = NandChip::PAGE_SIZE;
    // Only whole pages are programmed, each with an all-0xFF spare, and pages that are already all
    // erased bytes are skipped; any bytes after the last whole page are not written.
    for (uint32_t p = 0; p < bytes.size() / page; p++)
        if (!olm::flash_bytes_erased(bytes.data() + p * page, page))
            chip.program_page(at / page + p, bytes.data() + p * page, spare.data());
}

int upload_record(const std::string &record) {
    olm::msg_queue q{};
    // Each buffer from free_Queue points into the string itself and carries at most 1024 bytes, so
    // its length fits uint16_t and the string must outlive the check.
    for (size_t at = 0; at < record.size(); at += 1024) {
        olm::msg_buffer *b = olm::Dequeue(&olm::free_Queue);
        b->data = reinterpret_cast<uint8_t *>(const_cast<char *>(record.data())) + at;
        b->data_length = uint16_t(std::min<size_t>(1024, record.size() - at));
        olm::Enqueue(&q, b);
    }
    return olm::Check_Kestrin_Config(&q);
}

std::string listed_record(uint8_t type) {
    olm::setup_config_vars();
    // Row addresses are flash addresses; subtracting the area's start gives the offset into the
    // in-memory copy. Rows with address 0 are skipped, and no match gives an empty string.
    const uint32_t start = olm::config_area_address();
    for (const olm::ConfigRecordRow &row : olm::config_records)
        if (row.type == type && row.address)
            return std::string(reinterpret_cast<const char *>(olm::config_area_copy()) +
                                   (row.address - start),
                               row.length);
    return std::string();
}

namespace {

void put32(Bytes &v, uint32_t at, uint32_t w) {
    for (int i = 0; i < 4; i++)
        v[at + i] = uint8_t(w >> (8 * i));
}

} // namespace

// Lays out magic, kernel length, entry and kernel bytes, then a checksum word, then 0 and the
// entry again, with the filesystem at layout.fs; the second copy also carries the trailer magic
// and a CRC of the filesystem in the 8 bytes before layout.fs.
std::pair<Bytes, Bytes> trailer_slot(const TrailerLayout &layout, uint32_t seed) {
    Bytes slot(layout.window_blocks * NandChip::BLOCK_SIZE, 0xFF);
    put32(slot, 0, olm::KERNEL_MAGIC_PLAIN);
    put32(slot, 4, layout.kernel);
    put32(slot, 8, KERNEL_ENTRY);
    uint32_t sum = layout.kernel + KERNEL_ENTRY;
    for (uint32_t i = 0; i < layout.kernel; i++) {
        slot[12 + i] = uint8_t(i * 13 + i / 4093 + seed);
        sum += slot[12 + i];
    }
    // 0 - sum makes the 32-bit total of length, entry, every kernel byte and this word come to
    // zero.
    put32(slot, 12 + layout.kernel, 0u - sum);
    put32(slot, 16 + layout.kernel, 0);
    put32(slot, 20 + layout.kernel, KERNEL_ENTRY);
    for (uint32_t i = 0; i < FS_LENGTH; i++)
        slot[layout.fs + i] = uint8_t(i * 7 + 1);
    // The magic and length overwrite the first words of the pattern, and the CRC below is taken
    // afterwards, so it covers them too.
    put32(slot, layout.fs, olm::SQUASHFS_MAGIC);
    put32(slot, layout.fs + olm::SQUASHFS_LENGTH_OFFSET, FS_LENGTH);
    Bytes with_trailer = slot;
    put32(with_trailer, layout.fs - 8, olm::SQUASHFS_TRAILER_MAGIC);
    put32(with_trailer, layout.fs - 4,
          olm::crc32_range(slot.data() + layout.fs, slot.data() + layout.fs + FS_LENGTH));
    return {slot, with_trailer};
}

} // namespace update_fixture
