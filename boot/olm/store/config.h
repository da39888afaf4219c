// The configuration block in use and the partition rows taken from it.
#ifndef OLM_STORE_CONFIG_H
#define OLM_STORE_CONFIG_H

#include "core/loader.h"

namespace olm {

// The six flash partition rows of the built-in default block.
constexpr PartitionRow config_default_rows[6] = {
    {0x0, 0x2C00000},     {0xB00000, 0x400000}, {0x0, 0x2C0000},
    {0x2C0000, 0x840000}, {0xF00000, 0x400000}, {0x1300000, 0x6D00000},
};

// Picks the block in use and copies its partition rows into loader_state:
// the built-in default block, unless rows are there already.
void config_select();

// Sizes in bytes that the block in use gives (RAM at its offset 4, NOR
// flash at 8), the built-in block's while none is in use.
constexpr uint32_t CONFIG_DEFAULT_RAM_SIZE = 0x10000000;
uint32_t config_ram_size();
uint32_t config_nor_size();

} // namespace olm

#endif
