// Register access. On the device a register is a word at its physical
// address; the simulated board routes the same accesses to its models.
#ifndef OLM_BOARD_MMIO_H
#define OLM_BOARD_MMIO_H

#include <stdint.h>

#ifdef OLM_SIM
namespace olm {

// Served by the simulated board's register bus.
uint32_t readl(uint32_t addr);
void writel(uint32_t addr, uint32_t value);

} // namespace olm
#else
#include "board/target/mmio.h"
#endif

#endif
