// Register access on the device: a register is a word at its physical
// address. Included by board/mmio.h only.
#ifndef OLM_BOARD_TARGET_MMIO_H
#define OLM_BOARD_TARGET_MMIO_H

#include <stdint.h>

namespace olm {

inline uint32_t readl(uint32_t addr) {
    return *reinterpret_cast<volatile uint32_t *>(static_cast<uintptr_t>(addr));
}
inline void writel(uint32_t addr, uint32_t value) {
    *reinterpret_cast<volatile uint32_t *>(static_cast<uintptr_t>(addr)) = value;
}

} // namespace olm

#endif
