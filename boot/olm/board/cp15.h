// Processor control registers, barriers and cache maintenance. On the device
// these are CP15 instructions; the simulated board's processor model keeps
// the values it is given and counts the maintenance.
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
    CTR,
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
void cpu_dmb();
void cpu_tlb_invalidate_all(); // unified, data and instruction TLBs
void cpu_dcache_invalidate_setway(uint32_t setway);
void cpu_dcache_clean_invalidate_setway(uint32_t setway);
// Data cache maintenance of the line holding addr, to the point of
// coherency.
void cpu_dcache_clean_invalidate_line(uintptr_t addr);
void cpu_dcache_invalidate_line(uintptr_t addr);
// Instruction cache and branch predictor, to the point of unification.
void cpu_icache_invalidate_all();
void cpu_irq_fiq_mask();
// SMC #0 with r0 to r2; the monitor's r0.
int32_t cpu_smc(uint32_t r0, uint32_t r1, uint32_t r2);
// The instruction word of cp15_mrc_op as data, where cp15_read rewrites it.
volatile uint8_t *cp15_mrc_op_code();
#endif

// The one-instruction routine that cp15_read rewrites: an MRC of
// coprocessor 15 into r0, then a return. Reached only through cp15_read.
extern "C" uint32_t cp15_mrc_op();

// The routine's word as stored: MRC p15, 1, r0, c0, c0, 1 (CLIDR).
constexpr uint32_t CP15_MRC_CLIDR = 0xEE300F30u;

// An MRC word with the register coordinates of `word` replaced.
constexpr uint32_t cp15_mrc_encode(uint32_t word, uint32_t opc1, uint32_t crn, uint32_t crm,
                                   uint32_t opc2) {
    word &= ~(7u << 21 | 0xFu << 16 | 7u << 5 | 0xFu);
    return word | (opc1 & 7) << 21 | (crn & 0xF) << 16 | (opc2 & 7) << 5 | (crm & 0xF);
}

// The short pause after a control register write.
void cp15_settle();

// The value of the coprocessor-15 register at those coordinates.
uint32_t cp15_read(uint32_t opc1, uint32_t crn, uint32_t crm, uint32_t opc2);

// Translation table and MMU (the last step of board_timer_init).
constexpr uint32_t MMU_SECTION = 0x100000;
void mmu_setup();
void mmu_map_range(uint32_t phys_start, uint32_t phys_end, uint32_t virt_start, uint32_t attributes,
                   int mode);
uint32_t mmu_table_base();
void invalidate_tlb_all();

// Caches on and off. Disabling the data cache cleans it first.
void icache_enable();
void icache_disable();
int icache_status();
void dcache_enable();
void dcache_disable();

// Whole-cache maintenance by set and way, every data or unified level.
void flush_dcache_all(); // clean and invalidate
void invalidate_dcache_all();
void invalidate_icache_all();
// Before a RAM image is entered, and before the kernel.
void dcache_flush_before_jump();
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
