// Processor control registers of the simulated board: they keep what is
// written; the caches are those of the host, so maintenance only counts.
#include "board/cp15.h"
#include "board/sim/sim.h"

namespace olm::sim {
namespace {

// Separate level-1 caches and a unified level 2, each level reporting
// 64-byte lines, 4 ways and 128 sets.
uint32_t regs[static_cast<unsigned>(Cp15::COUNT)] = {
    0x00C50078, 0, 0, 0, 0, 0, 0, 0, 0x0A200023, 0x700FE01A, 0,
};
uint64_t setway_ops;
uint64_t clean_setway_ops;
uint64_t icache_ops;
uint64_t tlb_ops;
bool interrupts_masked;

} // namespace

uint32_t cp15_value(Cp15 reg) { return regs[static_cast<unsigned>(reg)]; }

uint64_t cache_setway_ops() { return setway_ops; }

uint64_t cache_clean_setway_ops() { return clean_setway_ops; }

uint64_t icache_invalidations() { return icache_ops; }

uint64_t tlb_invalidations() { return tlb_ops; }

bool cpu_interrupts_masked() { return interrupts_masked; }

} // namespace olm::sim

namespace olm {

uint32_t cp15_get(Cp15 reg) { return sim::regs[static_cast<unsigned>(reg)]; }

void cp15_set(Cp15 reg, uint32_t value) {
    if (reg == Cp15::CLIDR || reg == Cp15::CCSIDR)
        return; // read only
    sim::regs[static_cast<unsigned>(reg)] = value;
}

void cpu_dsb() {}

void cpu_isb() {}

void cpu_tlb_invalidate_all() { sim::tlb_ops++; }

void cpu_dmb() {}

void cpu_dcache_invalidate_setway(uint32_t) { sim::setway_ops++; }

void cpu_dcache_clean_invalidate_setway(uint32_t) { sim::clean_setway_ops++; }

void cpu_icache_invalidate_all() { sim::icache_ops++; }

void cpu_irq_fiq_mask() { sim::interrupts_masked = true; }

} // namespace olm
