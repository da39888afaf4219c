// Processor control registers and barriers. On the device these are CP15
// instructions; the simulated board keeps the values it is given.
#ifndef OLM_BOARD_CP15_H
#define OLM_BOARD_CP15_H

#include <stdint.h>

namespace olm {

enum class Cp15 : unsigned {
    SCTLR,
    ACTLR,
    CPACR,
    TTBR0,
    TTBR1,
    DACR,
    PRRR,
    NMRR,
    CLIDR,
    CCSIDR,
    CSSELR,
    COUNT,
};

// System control register bits.
constexpr uint32_t SCTLR_M = 1u << 0;
constexpr uint32_t SCTLR_C = 1u << 2;
constexpr uint32_t SCTLR_Z = 1u << 11;
constexpr uint32_t SCTLR_I = 1u << 12;
constexpr uint32_t SCTLR_TRE = 1u << 28;

#ifdef OLM_SIM
// Served by the simulated board's processor model.
uint32_t cp15_get(Cp15 reg);
void cp15_set(Cp15 reg, uint32_t value);
void cpu_dsb();
void cpu_isb();
void cpu_tlb_invalidate_all(); // unified, data and instruction TLBs
void cpu_dmb();
void cpu_dcache_invalidate_setway(uint32_t setway);
void cpu_dcache_clean_invalidate_setway(uint32_t setway);
// Instruction cache and branch predictor, to the point of unification.
void cpu_icache_invalidate_all();
// Masks IRQ and FIQ in the program status word.
void cpu_irq_fiq_mask();
// Data cache maintenance of the line holding addr, to the point of
// coherency.
void cpu_dcache_clean_invalidate_line(uintptr_t addr);
void cpu_dcache_invalidate_line(uintptr_t addr);
#endif

// A short pause after a control register write (and between reading and
// writing the system control register).
void cp15_settle();

// Translation table and MMU (the last step of board_timer_init).
constexpr uint32_t MMU_SECTION = 0x100000;
void mmu_setup();
void mmu_map_range(uint32_t phys_start, uint32_t phys_end, uint32_t virt_start, uint32_t attributes,
                   int mode);
uint32_t mmu_table_base();
void invalidate_tlb_all();

// The whole data cache by set/way, every data or unified level: invalidate
// only, or clean and invalidate.
void invalidate_dcache_all();
void flush_dcache_all();
void invalidate_icache_all();
// SCTLR I (bit 12) and C (bit 2); dcache_disable cleans the data cache
// first and clears C and M together.
void icache_enable();
void icache_disable();
int icache_status();
void dcache_enable();
void dcache_disable();
// Before starting a RAM image: everything written so far reaches memory.
void dcache_flush_before_jump();
// Before entering the kernel: interrupts masked, data written back, caches
// and MMU off, nothing stale left in either cache. 0.
int cleanup_before_linux();

// Data cache maintenance around DMA, by address: clean and invalidate before
// an engine reads memory, invalidate after it wrote memory. The invalidate
// leaves out partial lines at either end (and says so): a range must cover
// whole lines for all of it to be seen afresh.
uint32_t dcache_line_size();
void flush_dcache_range(uintptr_t start, uintptr_t stop);
void v7_dcache_inval_range(uintptr_t start, uintptr_t stop);

} // namespace olm

#ifndef OLM_SIM
#include "board/target/cp15.h"
#endif

#endif
