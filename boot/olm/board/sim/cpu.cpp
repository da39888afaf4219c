// The processor of the simulated board: coprocessor-15 registers kept by
// their coordinates, the routine that cp15_read rewrites, interrupt masks
// and counted maintenance. The caches are the host's, so maintenance only
// counts; the rewritten routine is the exception: its word reaches the
// instruction side only through a data cache clean followed by an
// instruction cache invalidate, as on the device.
#include <stdio.h>

#include <utility>
#include <vector>

#include "board/cp15.h"
#include "board/sim/sim.h"

namespace olm::sim {
namespace {

constexpr uint32_t key(uint32_t opc1, uint32_t crn, uint32_t crm, uint32_t opc2) {
    return (opc1 & 7) << 12 | (crn & 0xF) << 8 | (crm & 0xF) << 4 | (opc2 & 7);
}

struct Coordinates {
    uint8_t opc1, crn, crm, opc2;
};

constexpr Coordinates coordinates[static_cast<unsigned>(Cp15::COUNT)] = {
    {0, 1, 0, 0}, // SCTLR
    {0, 1, 0, 1}, // ACTLR
    {0, 1, 0, 2}, // CPACR
    {0, 2, 0, 0}, // TTBR0
    {0, 2, 0, 1}, // TTBR1
    {0, 3, 0, 0}, // DACR
    {0, 10, 2, 0}, // PRRR
    {0, 10, 2, 1}, // NMRR
    {1, 0, 0, 1}, // CLIDR
    {1, 0, 0, 0}, // CCSIDR
    {2, 0, 0, 0}, // CSSELR
    {0, 0, 0, 1}, // CTR
};

constexpr uint32_t key_of(Cp15 reg) {
    const Coordinates &c = coordinates[static_cast<unsigned>(reg)];
    return key(c.opc1, c.crn, c.crm, c.opc2);
}

constexpr uint32_t KEYS = 1u << 15;

// A Cortex-A7 as it comes out of reset: separate level-1 caches and a
// unified level 2, each level reporting 64-byte lines, 4 ways and 128 sets.
struct Registers {
    uint32_t v[KEYS] = {};
};

Registers power_on() {
    Registers r;
    const std::pair<uint32_t, uint32_t> set[] = {
        {key(0, 0, 0, 0), 0x410FC075}, // MIDR
        {key(0, 0, 0, 1), 0x84448003}, // CTR: 64-byte lines
        {key(0, 0, 0, 4), 0x410FC075},  {key(0, 0, 0, 7), 0x410FC075},
        {key(0, 0, 0, 5), 0x80000000}, // MPIDR
        {key(0, 0, 1, 0), 0x00001131},  {key(0, 0, 1, 1), 0x00011011},
        {key(0, 0, 1, 2), 0x02010555},  {key(0, 0, 1, 4), 0x10101105},
        {key(0, 0, 1, 5), 0x40000000},  {key(0, 0, 1, 6), 0x01240000},
        {key(0, 0, 1, 7), 0x02102211},  {key(0, 0, 2, 0), 0x02101110},
        {key(0, 0, 2, 1), 0x13112111},  {key(0, 0, 2, 2), 0x21232041},
        {key(0, 0, 2, 3), 0x11112131},  {key(0, 0, 2, 4), 0x10011142},
        {key(1, 0, 0, 1), 0x0A200023}, // CLIDR
        {key(0, 1, 0, 0), 0x00C50078}, // SCTLR
        {key(1, 9, 0, 2), 0x03000000}, // L2CTLR
        {key(4, 15, 0, 0), 0x0B000000}, // CBAR
    };
    for (const auto &[k, value] : set)
        r.v[k] = value;
    return r;
}

constexpr uint32_t CCSIDR_EACH_LEVEL = 0x700FE01A;

Registers regs = power_on();
uint64_t ops[static_cast<unsigned>(CacheOp::COUNT)];
std::vector<uint32_t> clean_setways;
bool masked;

// The routine's word: as the loader last wrote it, as memory holds it after
// the last clean, and as the instruction side last fetched it.
uint8_t routine[4] = {0x30, 0x0F, 0x30, 0xEE};
uint32_t in_memory = MRC_ROUTINE_INITIAL;
uint32_t fetched = MRC_ROUTINE_INITIAL;

void clean_routine() {
    in_memory = 0;
    for (unsigned i = 0; i < 4; i++)
        in_memory |= uint32_t(routine[i]) << (8 * i);
}

uint32_t read(uint32_t k) { return k == key_of(Cp15::CCSIDR) ? CCSIDR_EACH_LEVEL : regs.v[k]; }

} // namespace

void cpu_reset() {
    regs = power_on();
    for (uint64_t &n : ops)
        n = 0;
    clean_setways.clear();
    masked = false;
    const uint32_t w = MRC_ROUTINE_INITIAL;
    for (unsigned i = 0; i < 4; i++)
        routine[i] = uint8_t(w >> (8 * i));
    in_memory = fetched = w;
}

uint32_t cp15_value(Cp15 reg) { return read(key_of(reg)); }

void cp15_model_set(uint32_t opc1, uint32_t crn, uint32_t crm, uint32_t opc2, uint32_t value) {
    regs.v[key(opc1, crn, crm, opc2)] = value;
}

uint32_t cp15_model_get(uint32_t opc1, uint32_t crn, uint32_t crm, uint32_t opc2) {
    return read(key(opc1, crn, crm, opc2));
}

uint64_t cache_ops(CacheOp kind) { return ops[static_cast<unsigned>(kind)]; }

void cache_op_count(CacheOp kind) { ops[static_cast<unsigned>(kind)]++; }

std::vector<uint32_t> cache_take_clean_setways() {
    std::vector<uint32_t> out;
    out.swap(clean_setways);
    return out;
}

bool cpu_interrupts_masked() { return masked; }

} // namespace olm::sim

namespace olm {

uint32_t cp15_get(Cp15 reg) { return sim::read(sim::key_of(reg)); }

void cp15_set(Cp15 reg, uint32_t value) {
    if (reg == Cp15::CLIDR || reg == Cp15::CCSIDR || reg == Cp15::CTR)
        return; // read only
    sim::regs.v[sim::key_of(reg)] = value;
}

void cpu_dsb() {}

void cpu_isb() {}

void cpu_dmb() {}

void cpu_tlb_invalidate_all() { sim::cache_op_count(sim::CacheOp::TLB_INVALIDATE_ALL); }

void cpu_dcache_invalidate_setway(uint32_t) {
    sim::cache_op_count(sim::CacheOp::DCACHE_INVALIDATE_SETWAY);
    sim::cache_model_whole_cache(false);
}

void cpu_dcache_clean_invalidate_setway(uint32_t setway) {
    sim::cache_op_count(sim::CacheOp::DCACHE_CLEAN_INVALIDATE_SETWAY);
    sim::clean_setways.push_back(setway);
    sim::clean_routine();
    sim::cache_model_whole_cache(true);
}

void cpu_icache_invalidate_all() {
    sim::cache_op_count(sim::CacheOp::ICACHE_INVALIDATE_ALL);
    sim::fetched = sim::in_memory;
}

void cpu_irq_fiq_mask() { sim::masked = true; }

volatile uint8_t *cp15_mrc_op_code() { return sim::routine; }

} // namespace olm

// Runs the routine as last fetched: an MRC of coprocessor 15 into r0, or
// the end of the run.
extern "C" uint32_t cp15_mrc_op() {
    uint32_t w = olm::sim::fetched;
    if ((w & 0xFF100F10u) != 0xEE100F10u || ((w >> 12) & 0xF) != 0) {
        char why[80];
        ::snprintf(why, sizeof why, "cp15_mrc_op: 0x%08x is no MRC of coprocessor 15 into r0", w);
        olm::sim::exit_with(olm::sim::EXIT_BUS_FAULT, why);
    }
    return olm::sim::read(olm::sim::key((w >> 21) & 7, (w >> 16) & 0xF, w & 0xF, (w >> 5) & 7));
}
