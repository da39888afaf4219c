// The simulated board's factory data: a configuration block whose list names
// the board variant ("HWRevision", "HWSubRevision"), as a factory leaves it
// in each loader copy's configuration area. The loader finds it there and
// reads the variant from the environment it fills, as on the device.
#ifndef OLM_BOARD_SIM_FACTORY_BLOCK_H
#define OLM_BOARD_SIM_FACTORY_BLOCK_H

#include <stdint.h>

#include "board/sim/nand_chip.h"

namespace olm::sim {

// Writes the block (the built-in block's rows and sizes, the variant in its
// list) into the area of each loader copy whose pages are all erased and
// whose erase block is good; an area holding anything is left as it is.
// The number of areas written.
unsigned factory_block_write(NandChip &chip, uint32_t hw, uint32_t sub);

} // namespace olm::sim

#endif
