// The factory configuration block of the simulated board.
#include "board/sim/factory_block.h"

#include <stdio.h>
#include <string.h>

#include <bootrec/boot_records.h>

#include <vector>

#include "store/config.h"
#include "store/config_format.h"

namespace olm::sim {
namespace {

constexpr uint32_t PAGE = NandChip::PAGE_SIZE;
constexpr uint32_t AREA_SIZE = MAX_KESTRIN_CONFIGS * PAGE;
constexpr uint32_t LIST_AT = 0x100;
constexpr uint32_t PAIRS_AT = 0x1F8; // an empty pair table: its end pair

constexpr uint32_t area_start(uint32_t copy_base) { return copy_base + OLM_COPY_SIZE - AREA_SIZE; }

// The block's first page. Its pointers are flash addresses as the area lies
// in the copy at OLM_COPY0_BASE, whichever copy holds it.
std::vector<uint8_t> block_page(uint32_t hw, uint32_t sub) {
    std::vector<uint8_t> page(PAGE, 0xFF);
    ConfigBlock block;
    memcpy(&block, config_builtin(), sizeof block);
    block.list = area_start(OLM_COPY0_BASE) + LIST_AT;
    block.pairs = area_start(OLM_COPY0_BASE) + PAIRS_AT;
    memcpy(page.data(), &block, sizeof block);
    char list[64];
    const int n =
        snprintf(list, sizeof list, "HWRevision%c%u%cHWSubRevision%c%u%c", 0, hw, 0, 0, sub, 0);
    memcpy(page.data() + LIST_AT, list, size_t(n));
    memset(page.data() + PAIRS_AT, 0, 8);
    return page;
}

} // namespace

unsigned factory_block_write(NandChip &chip, uint32_t hw, uint32_t sub) {
    const std::vector<uint8_t> page = block_page(hw, sub);
    const std::vector<uint8_t> spare(NandChip::SPARE_SIZE, 0xFF);
    unsigned written = 0;
    for (uint32_t base : {OLM_COPY0_BASE, OLM_COPY1_BASE}) {
        const uint32_t first = area_start(base) / PAGE;
        if (first + MAX_KESTRIN_CONFIGS > chip.pages() ||
            chip.factory_bad(first / NandChip::PAGES_PER_BLOCK))
            continue;
        bool erased = true;
        for (uint32_t i = 0; i < MAX_KESTRIN_CONFIGS && erased; i++)
            erased = chip.erased(first + i);
        if (erased && chip.program_page(first, page.data(), spare.data()) == NandChip::Status::OK)
            written++;
    }
    return written;
}

} // namespace olm::sim
