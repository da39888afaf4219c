// Register and memory access by physical address. On the device a register
// or a memory word is at its physical address; the simulated board routes
// the same accesses to its models.
//
// readl/writel are the drivers' register accesses. The mem_ accessors are
// for memory a command or a test names by its address (RAM, the boot ROM,
// a register window): an address that nothing answers ends, on both boards,
// in the data abort report and a reset.
#ifndef OLM_BOARD_MMIO_H
#define OLM_BOARD_MMIO_H

#include <stdint.h>

#ifdef OLM_SIM
namespace olm {

// Served by the simulated board's register bus.
uint32_t readl(uint32_t addr);
void writel(uint32_t addr, uint32_t value);

uint32_t mem_read32(uint32_t addr);
uint16_t mem_read16(uint32_t addr);
uint8_t mem_read8(uint32_t addr);
void mem_write32(uint32_t addr, uint32_t value);
void mem_write16(uint32_t addr, uint16_t value);
void mem_write8(uint32_t addr, uint8_t value);

} // namespace olm
#else
#include "board/target/mmio.h"
#endif

#endif
