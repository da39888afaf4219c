// Writes a chip file for the console's process tests: an erased chip of
// the given blocks with a stored configuration block in copy 0 whose RAM
// size is the one given (the memory tests then cover only what lies above
// the loader).
//   olm_shell_chip FILE BLOCKS RAM_SIZE
#include <cstdio>
#include <cstdlib>
#include <string>

#include "board/sim/nand_chip.h"
#include "store/tests/config_area.h"

int main(int argc, char **argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: olm_shell_chip FILE BLOCKS RAM_SIZE\n");
        return 2;
    }
    std::string error;
    auto chip = olm::sim::NandChip::open_file(argv[1], true,
                                              uint32_t(std::strtoul(argv[2], nullptr, 0)), &error);
    if (!chip) {
        std::fprintf(stderr, "olm_shell_chip: %s\n", error.c_str());
        return 1;
    }
    config_area::Area area;
    config_area::Block block;
    block.ram_size = uint32_t(std::strtoul(argv[3], nullptr, 0));
    area.block(0, block);
    config_area::program(*chip, area, OLM_COPY0_BASE);
    return 0;
}
