// The NAND chip of the simulated board: pages of 2048 data bytes and 64
// spare bytes, 64 pages to a 128 KiB erase block, kept in memory or in a
// chip file (the pages one after another, each followed by its spare
// bytes), with the chip rules, faults and power cut of the flash chip model.
// Factory bad blocks carry their marker in the first spare byte of the
// block's first page, in the file too.
#ifndef OLM_BOARD_SIM_NAND_CHIP_H
#define OLM_BOARD_SIM_NAND_CHIP_H

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <string>

#include <flashchip/chip.h>

namespace olm::sim {

class NandChip : public flashchip::Chip {
public:
    static constexpr uint32_t PAGE_SIZE = 2048;
    static constexpr uint32_t SPARE_SIZE = 64;
    static constexpr uint32_t PAGES_PER_BLOCK = 64;
    static constexpr uint32_t RAW_PAGE = PAGE_SIZE + SPARE_SIZE;
    static constexpr uint32_t BLOCK_SIZE = PAGE_SIZE * PAGES_PER_BLOCK;
    static constexpr uint32_t DEFAULT_BLOCKS = 1024;

    // An erased chip in memory.
    static std::unique_ptr<NandChip> in_memory(uint32_t blocks);
    // A chip file: opened as it is, or created erased (create, blocks). Null
    // with a reason in *error on failure.
    static std::unique_ptr<NandChip> open_file(const std::string &path, bool create,
                                               uint32_t blocks, std::string *error);

private:
    explicit NandChip(Chip &&chip) : Chip(std::move(chip)) {}
};

} // namespace olm::sim

#endif
