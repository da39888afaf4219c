// Register and memory access on the device: a word at its physical
// address. Included by board/mmio.h only.
#ifndef OLM_BOARD_TARGET_MMIO_H
#define OLM_BOARD_TARGET_MMIO_H

#include <stdint.h>

namespace olm {

template <typename T>
inline volatile T *phys_word(uint32_t addr) {
    return reinterpret_cast<volatile T *>(static_cast<uintptr_t>(addr));
}

inline uint32_t readl(uint32_t addr) { return *phys_word<uint32_t>(addr); }
inline void writel(uint32_t addr, uint32_t value) { *phys_word<uint32_t>(addr) = value; }

inline uint32_t mem_read32(uint32_t addr) { return *phys_word<uint32_t>(addr); }
inline uint16_t mem_read16(uint32_t addr) { return *phys_word<uint16_t>(addr); }
inline uint8_t mem_read8(uint32_t addr) { return *phys_word<uint8_t>(addr); }
inline void mem_write32(uint32_t addr, uint32_t value) { *phys_word<uint32_t>(addr) = value; }
inline void mem_write16(uint32_t addr, uint16_t value) { *phys_word<uint16_t>(addr) = value; }
inline void mem_write8(uint32_t addr, uint8_t value) { *phys_word<uint8_t>(addr) = value; }

} // namespace olm

#endif
