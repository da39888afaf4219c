// For the store's fuzz targets: the simulated board made ready, and chip
// contents in a compact form: only the pages that hold something, each as a
// record
//   page (16 bits, little-endian; counted from the partition's first page,
//         taken modulo its pages), kind (8 bits), length (16 bits), bytes
// where the bytes fill the page's data from its start and then its 16 free
// spare bytes (the rest stays 0xFF). Kind 0 is a page read as stored, 1 one
// the ECC cannot correct, 2 one with corrected bits (their count in the high
// nibble), 0xBB a factory bad mark on the page's block (no bytes). A chip of
// eight blocks, the store partition on blocks 1-7.
#ifndef OLM_STORE_FUZZ_STORE_CHIP_H
#define OLM_STORE_FUZZ_STORE_CHIP_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <map>
#include <memory>
#include <set>
#include <vector>

#include "board/sim/nand_chip.h"
#include "board/sim/nand_direct.h"
#include "board/sim/sim.h"
#include "core/loader.h"
#include "drivers/serial.h"

namespace store_chip {

using olm::sim::NandChip;

struct Layout {
    uint32_t chip_blocks = 8;
    uint32_t first_block = 1;
    uint32_t blocks = 7;
    uint32_t pages() const { return blocks * NandChip::PAGES_PER_BLOCK; }
    uint32_t first_page() const { return first_block * NandChip::PAGES_PER_BLOCK; }
};

constexpr uint8_t KIND_PLAIN = 0;
constexpr uint8_t KIND_UNCORRECTABLE = 1;
constexpr uint8_t KIND_CORRECTED = 2;
constexpr uint8_t KIND_BAD_BLOCK = 0xBB;
constexpr uint32_t FREE_SPARE = olm::sim::NAND_FREE_SPARE_BYTES;

// A property of the fuzz targets that does not hold stops the run.
inline void check(bool ok) {
    if (!ok)
        __builtin_trap();
}

// The simulated board's console in memory and its clock virtual, once.
inline void board_ready() {
    static bool ready = [] {
        olm::sim::console_start_in_memory();
        return true;
    }();
    (void)ready;
}

// The chip as the board's NAND device, with the store partition of layout.
inline void attach(NandChip *chip, const Layout &layout) {
    olm::sim::nand_attach(chip);
    olm::loader_state.rows[3] = {layout.first_block * NandChip::BLOCK_SIZE,
                                 layout.blocks * NandChip::BLOCK_SIZE};
}

// The chip of the input, in one chip kept for the whole run: a fresh mapping
// per input would cost more in page faults than the store's own work.
// *uncorrectable tells whether a page of the input reads damaged.
inline NandChip *build(const Layout &layout, const uint8_t *data, size_t size,
                       bool *uncorrectable = nullptr) {
    static std::unique_ptr<NandChip> kept = NandChip::in_memory(layout.chip_blocks);
    NandChip *chip = kept.get();
    chip->wipe();
    struct Page {
        const uint8_t *bytes;
        uint32_t length;
    };
    std::map<uint32_t, Page> pages;
    std::map<uint32_t, uint8_t> faults;
    std::set<uint32_t> bad;
    size_t at = 0;
    while (at + 5 <= size) {
        const uint32_t page =
            layout.first_page() + uint32_t(data[at] | data[at + 1] << 8) % layout.pages();
        const uint8_t kind = data[at + 2];
        uint32_t length = uint32_t(data[at + 3] | data[at + 4] << 8);
        at += 5;
        if (kind == KIND_BAD_BLOCK) {
            bad.insert(page / NandChip::PAGES_PER_BLOCK);
            continue;
        }
        if (length > size - at)
            length = uint32_t(size - at);
        if (length > NandChip::PAGE_SIZE + FREE_SPARE)
            length = NandChip::PAGE_SIZE + FREE_SPARE;
        pages[page] = {data + at, length};
        if ((kind & 0x0F) != KIND_PLAIN)
            faults[page] = kind;
        at += length;
    }
    for (uint32_t block : bad)
        chip->make_factory_bad(block);
    std::vector<uint8_t> page_data(NandChip::PAGE_SIZE), spare(NandChip::SPARE_SIZE);
    for (const auto &[page, p] : pages) {
        if (bad.count(page / NandChip::PAGES_PER_BLOCK))
            continue;
        memset(page_data.data(), 0xFF, page_data.size());
        memset(spare.data(), 0xFF, spare.size());
        const uint32_t in_data = p.length < NandChip::PAGE_SIZE ? p.length : NandChip::PAGE_SIZE;
        memcpy(page_data.data(), p.bytes, in_data);
        memcpy(spare.data() + olm::sim::NAND_FREE_SPARE_OFFSET, p.bytes + in_data,
               p.length - in_data);
        chip->program_page(page, page_data.data(), spare.data());
    }
    if (uncorrectable)
        *uncorrectable = false;
    for (const auto &[page, kind] : faults) {
        if ((kind & 0x0F) == KIND_UNCORRECTABLE) {
            chip->set_uncorrectable(page);
            if (uncorrectable)
                *uncorrectable = true;
        } else if ((kind & 0x0F) == KIND_CORRECTED)
            chip->set_bit_errors(page, 1 + (kind >> 4));
    }
    return chip;
}

// The partition's pages in the form build() reads (seed corpora).
inline std::vector<uint8_t> dump(NandChip &chip, const Layout &layout) {
    std::vector<uint8_t> out;
    for (uint32_t i = 0; i < layout.pages(); i++) {
        const uint32_t page = layout.first_page() + i;
        const uint32_t block = page / NandChip::PAGES_PER_BLOCK;
        auto head = [&](uint8_t kind, uint32_t length) {
            out.insert(out.end(),
                       {uint8_t(i), uint8_t(i >> 8), kind, uint8_t(length), uint8_t(length >> 8)});
        };
        if (chip.factory_bad(block)) {
            if (page % NandChip::PAGES_PER_BLOCK == 0)
                head(KIND_BAD_BLOCK, 0);
            continue;
        }
        if (chip.erased(page))
            continue;
        const uint8_t *raw = chip.raw(page);
        const uint8_t *free_spare = raw + NandChip::PAGE_SIZE + olm::sim::NAND_FREE_SPARE_OFFSET;
        uint32_t length = NandChip::PAGE_SIZE + FREE_SPARE;
        bool spare_used = false;
        for (uint32_t k = 0; k < FREE_SPARE; k++)
            spare_used |= free_spare[k] != 0xFF;
        if (!spare_used) {
            length = NandChip::PAGE_SIZE;
            while (length > 0 && raw[length - 1] == 0xFF)
                length--;
        }
        head(KIND_PLAIN, length);
        const uint32_t in_data = length < NandChip::PAGE_SIZE ? length : NandChip::PAGE_SIZE;
        out.insert(out.end(), raw, raw + in_data);
        out.insert(out.end(), free_spare, free_spare + (length - in_data));
    }
    return out;
}

} // namespace store_chip

#endif
