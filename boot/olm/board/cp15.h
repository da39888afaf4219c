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

#ifdef OLM_SIM
// Served by the simulated board's processor model.
uint32_t cp15_get(Cp15 reg);
void cp15_set(Cp15 reg, uint32_t value);
void cpu_dsb();
void cpu_isb();
void cpu_tlb_invalidate_all(); // unified, data and instruction TLBs
void cpu_dcache_invalidate_setway(uint32_t setway);
// Data cache maintenance of the line holding addr, to the point of
// coherency.
void cpu_dcache_clean_invalidate_line(uintptr_t addr);
void cpu_dcache_invalidate_line(uintptr_t addr);
#endif

// Translation table and MMU (the last step of board_timer_init).
constexpr uint32_t MMU_SECTION = 0x100000;
void mmu_setup();
void mmu_map_range(uint32_t phys_start, uint32_t phys_end, uint32_t virt_start, uint32_t attributes,
                   int mode);
uint32_t mmu_table_base();
void invalidate_dcache_all();
void invalidate_tlb_all();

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
