// The start-up step that finishes a block rewrite, over an arbitrary record
// and chip contents. The input: one byte n, n bytes stored as the record's
// value, then pages of blocks 8-15 in store_chip's form. Block 0 stands for
// the boot partition, blocks 1-7 are the store. Whatever the record says,
// the start erases no block but those it names outside the boot partition
// and the store, breaks no NAND rule, leaves no record behind, and a second
// start writes nothing.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <vector>

#include "core/byte_order.h"
#include "core/loader.h"
#include "store/flash.h"
#include "store/fuzz/store_chip.h"
#include "store/spare_rewrite.h"
#include "store/vrex.h"

using store_chip::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    using namespace olm;
    using store_chip::NandChip;
    store_chip::board_ready();
    if (size == 0 || size_t(data[0]) + 1 > size)
        return 0;
    const uint32_t n = data[0];
    const uint8_t *record = data + 1;
    const store_chip::Layout pages{16, 8, 8};
    NandChip *chip = store_chip::build(pages, data + 1 + n, size - 1 - n);
    static const std::vector<uint8_t> boot_page(NandChip::PAGE_SIZE, 0xB0);
    chip->program_page(0, boot_page.data(), nullptr);
    store_chip::attach(chip, pages);
    loader_state.rows[2] = {0, NandChip::BLOCK_SIZE};
    loader_state.rows[3] = {NandChip::BLOCK_SIZE, 7 * NandChip::BLOCK_SIZE};
    flash_current_device = get_flash_device(FLASH_TYPE_NAND);
    vrex_attach_device(nand_device_mtd());
    check(VREX_Init() == 0);
    check(VREX_Write(SPARE_REWRITE_ID, n ? record : nullptr, n) == 0);
    const std::vector<uint32_t> before = chip->erase_counts();

    spare_rewrite_at_start();

    check(chip->counters().violations == 0);
    std::vector<uint8_t> page(NandChip::PAGE_SIZE);
    chip->read_page(0, page.data(), nullptr);
    check(page == boot_page);
    const std::vector<uint32_t> &after = chip->erase_counts();
    for (uint32_t b = 8; b < 16; b++) {
        if (after[b] == before[b])
            continue;
        bool named = false;
        for (uint32_t at = 16; at + 8 <= n && at + 8 <= sizeof(SpareRewriteRecord); at += 16)
            named |= get_be32(record + at) == b * NandChip::BLOCK_SIZE ||
                     get_be32(record + at + 4) == b * NandChip::BLOCK_SIZE;
        check(named);
    }
    check(after[0] == before[0]);

    uint8_t left[64];
    uint32_t length;
    check(VREX_Read(SPARE_REWRITE_ID, left, sizeof left, &length) == -ENOENT);
    chip->reset_counters();
    spare_rewrite_at_start();
    check(chip->counters().programs + chip->counters().erases == 0);
    vrex_attach_device(nullptr);
    return 0;
}
