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
uint64_t tlb_ops;

} // namespace

uint32_t cp15_value(Cp15 reg) { return regs[static_cast<unsigned>(reg)]; }

uint64_t cache_setway_ops() { return setway_ops; }

uint64_t tlb_invalidations() { return tlb_ops; }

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

void cpu_dcache_invalidate_setway(uint32_t) { sim::setway_ops++; }

} // namespace olm
