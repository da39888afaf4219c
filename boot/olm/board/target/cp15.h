// The CP15 instructions and barriers behind board/cp15.h on the device.
// Included by board/cp15.h only.
#ifndef OLM_BOARD_TARGET_CP15_H
#define OLM_BOARD_TARGET_CP15_H

#include <stdint.h>

#include "board/cp15.h"

namespace olm {

// Reads one register by its fixed coprocessor encoding; CCSIDR describes the cache that CSSELR
// last selected, so that write must come first. COUNT, and any value outside the enum, yields 0.
inline uint32_t cp15_get(Cp15 reg) {
    uint32_t v = 0;
    switch (reg) {
    case Cp15::SCTLR: asm volatile("mrc p15, 0, %0, c1, c0, 0" : "=r"(v)); break;
    case Cp15::ACTLR: asm volatile("mrc p15, 0, %0, c1, c0, 1" : "=r"(v)); break;
    case Cp15::CPACR: asm volatile("mrc p15, 0, %0, c1, c0, 2" : "=r"(v)); break;
    case Cp15::TTBR0: asm volatile("mrc p15, 0, %0, c2, c0, 0" : "=r"(v)); break;
    case Cp15::TTBR1: asm volatile("mrc p15, 0, %0, c2, c0, 1" : "=r"(v)); break;
    case Cp15::DACR: asm volatile("mrc p15, 0, %0, c3, c0, 0" : "=r"(v)); break;
    case Cp15::PRRR: asm volatile("mrc p15, 0, %0, c10, c2, 0" : "=r"(v)); break;
    case Cp15::NMRR: asm volatile("mrc p15, 0, %0, c10, c2, 1" : "=r"(v)); break;
    case Cp15::CLIDR: asm volatile("mrc p15, 1, %0, c0, c0, 1" : "=r"(v)); break;
    case Cp15::CCSIDR: asm volatile("mrc p15, 1, %0, c0, c0, 0" : "=r"(v)); break;
    case Cp15::CSSELR: asm volatile("mrc p15, 2, %0, c0, c0, 0" : "=r"(v)); break;
    case Cp15::CTR: asm volatile("mrc p15, 0, %0, c0, c0, 1" : "=r"(v)); break;
    case Cp15::COUNT: break;
    }
    return v;
}

// Writes one register; the read-only CLIDR, CCSIDR and CTR, and COUNT, are ignored. The memory
// clobber keeps the compiler from moving loads and stores across the write, but the instruction
// itself brings no barrier.
inline void cp15_set(Cp15 reg, uint32_t v) {
    switch (reg) {
    case Cp15::SCTLR: asm volatile("mcr p15, 0, %0, c1, c0, 0" ::"r"(v) : "memory"); break;
    case Cp15::ACTLR: asm volatile("mcr p15, 0, %0, c1, c0, 1" ::"r"(v) : "memory"); break;
    case Cp15::CPACR: asm volatile("mcr p15, 0, %0, c1, c0, 2" ::"r"(v) : "memory"); break;
    case Cp15::TTBR0: asm volatile("mcr p15, 0, %0, c2, c0, 0" ::"r"(v) : "memory"); break;
    case Cp15::TTBR1: asm volatile("mcr p15, 0, %0, c2, c0, 1" ::"r"(v) : "memory"); break;
    case Cp15::DACR: asm volatile("mcr p15, 0, %0, c3, c0, 0" ::"r"(v) : "memory"); break;
    case Cp15::PRRR: asm volatile("mcr p15, 0, %0, c10, c2, 0" ::"r"(v) : "memory"); break;
    case Cp15::NMRR: asm volatile("mcr p15, 0, %0, c10, c2, 1" ::"r"(v) : "memory"); break;
    case Cp15::CSSELR: asm volatile("mcr p15, 2, %0, c0, c0, 0" ::"r"(v) : "memory"); break;
    case Cp15::CLIDR:
    case Cp15::CCSIDR:
    case Cp15::CTR:
    case Cp15::COUNT: break;
    }
}

// Waits until earlier memory accesses and cache maintenance complete; smc.cpp issues it after
// invalidating the slot's lines.
inline void cpu_dsb() { asm volatile("dsb" ::: "memory"); }

// Refetches the following instructions, so that a register write just made applies to them.
inline void cpu_isb() { asm volatile("isb" ::: "memory"); }

inline void cpu_dmb() { asm volatile("dmb" ::: "memory"); }

// Invalidates the unified, data and instruction TLBs in turn; the value written is ignored.
inline void cpu_tlb_invalidate_all() {
    uint32_t zero = 0;
    asm volatile("mcr p15, 0, %0, c8, c7, 0\n\t"
                 "mcr p15, 0, %0, c8, c6, 0\n\t"
                 "mcr p15, 0, %0, c8, c5, 0" ::"r"(zero)
                 : "memory");
}

// Invalidates by set/way without cleaning, so dirty data in that line is lost; the clean variant
// below writes it back first.
inline void cpu_dcache_invalidate_setway(uint32_t setway) {
    asm volatile("mcr p15, 0, %0, c7, c6, 2" ::"r"(setway) : "memory");
}

inline void cpu_dcache_clean_invalidate_setway(uint32_t setway) {
    asm volatile("mcr p15, 0, %0, c7, c14, 2" ::"r"(setway) : "memory");
}

inline void cpu_dcache_clean_invalidate_line(uintptr_t addr) {
    asm volatile("mcr p15, 0, %0, c7, c14, 1" ::"r"(addr) : "memory");
}

// Invalidates the line holding addr, whatever its offset in the line; dirty data there is lost.
inline void cpu_dcache_invalidate_line(uintptr_t addr) {
    asm volatile("mcr p15, 0, %0, c7, c6, 1" ::"r"(addr) : "memory");
}

// Invalidates all instruction cache lines, then the branch predictor.
inline void cpu_icache_invalidate_all() {
    uint32_t zero = 0;
    asm volatile("mcr p15, 0, %0, c7, c5, 0\n\t"
                 "mcr p15, 0, %0, c7, c5, 6" ::"r"(zero)
                 : "memory");
}

inline void cpu_irq_fiq_mask() { asm volatile("cpsid if" ::: "memory"); }

// Hands r0 to r2 to the secure monitor and returns the monitor's r0 as a signed status; r1 to r3
// may come back changed, and .arch_extension sec lets the assembler accept smc.
inline int32_t cpu_smc(uint32_t r0, uint32_t r1, uint32_t r2) {
    register uint32_t a0 asm("r0") = r0;
    register uint32_t a1 asm("r1") = r1;
    register uint32_t a2 asm("r2") = r2;
    asm volatile(".arch_extension sec\n\t"
                 "smc #0"
                 : "+r"(a0), "+r"(a1), "+r"(a2)
                 :
                 : "r3", "memory");
    return static_cast<int32_t>(a0);
}

// The bytes of cp15_mrc_op through a volatile pointer, so every access reaches memory.
inline volatile uint8_t *cp15_mrc_op_code() {
    return reinterpret_cast<volatile uint8_t *>(&cp15_mrc_op);
}

} // namespace olm

#endif
