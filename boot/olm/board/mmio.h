// Register access. On the device a register is a word at its physical
// address; the simulated board routes the same accesses to its models.
#ifndef OLM_BOARD_MMIO_H
#define OLM_BOARD_MMIO_H

#include <stdint.h>

namespace olm {

#ifdef OLM_SIM
uint32_t readl(uint32_t addr);
void writel(uint32_t addr, uint32_t value);
#else
inline uint32_t readl(uint32_t addr) {
    return *reinterpret_cast<volatile uint32_t *>(static_cast<uintptr_t>(addr));
}
inline void writel(uint32_t addr, uint32_t value) {
    *reinterpret_cast<volatile uint32_t *>(static_cast<uintptr_t>(addr)) = value;
}
#endif

} // namespace olm

#endif
