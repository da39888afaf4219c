// Caches on and off, whole-cache maintenance by set and way, maintenance by
// address around the DMA engines, and the clean-up before another program
// takes the processor.
#include "board/cp15.h"
#include "core/rt.h"

namespace olm {
namespace {

// Walks every way and set of every data or unified level, highest first,
// issuing `op` with the level, set and way operand; DSB after each level.
void each_setway(void (*op)(uint32_t)) {
    uint32_t clidr = cp15_get(Cp15::CLIDR);
    for (uint32_t level = 0; level < 7; level++) {
        uint32_t type = (clidr >> (3 * level)) & 7;
        if (type < 2 || type > 4)
            continue;
        cp15_set(Cp15::CSSELR, level << 1);
        cpu_isb();
        uint32_t ccsidr = cp15_get(Cp15::CCSIDR);
        uint32_t line_shift = (ccsidr & 7) + 4;
        uint32_t ways = ((ccsidr >> 3) & 0x3FF) + 1;
        uint32_t sets = ((ccsidr >> 13) & 0x7FFF) + 1;
        uint32_t way_bits = 0;
        while ((1u << way_bits) < ways)
            way_bits++;
        for (uint32_t way = ways; way-- > 0;) {
            uint32_t w = way_bits ? way << (32 - way_bits) : 0;
            for (uint32_t set = sets; set-- > 0;)
                op(w | (set << line_shift) | (level << 1));
        }
        cpu_dsb();
    }
}

void sctlr_update(uint32_t clear, uint32_t set) {
    uint32_t v = cp15_get(Cp15::SCTLR);
    cp15_settle();
    cp15_set(Cp15::SCTLR, (v & ~clear) | set);
}

} // namespace

void cp15_settle() {
    for (int i = 0; i < 100; i++)
        asm volatile("" ::: "memory");
}

void flush_dcache_all() { each_setway(cpu_dcache_clean_invalidate_setway); }

void invalidate_dcache_all() { each_setway(cpu_dcache_invalidate_setway); }

void invalidate_icache_all() {
    cpu_icache_invalidate_all();
    cpu_dsb();
    cpu_isb();
}

void icache_enable() { sctlr_update(0, SCTLR_I); }

void icache_disable() { sctlr_update(SCTLR_I, 0); }

int icache_status() { return (cp15_get(Cp15::SCTLR) & SCTLR_I) != 0; }

void dcache_enable() { sctlr_update(0, SCTLR_C); }

// With the data cache off there is nothing to write back, and cleaning by
// set and way would then only cost time.
void dcache_disable() {
    if (!(cp15_get(Cp15::SCTLR) & SCTLR_C))
        return;
    flush_dcache_all();
    sctlr_update(SCTLR_C | SCTLR_M, 0);
}

void dcache_flush_before_jump() {
    cpu_dsb();
    flush_dcache_all();
}

int cleanup_before_linux() {
    cpu_dsb();
    flush_dcache_all();
    cpu_irq_fiq_mask();
    sctlr_update(SCTLR_M | SCTLR_C | SCTLR_Z | SCTLR_I | SCTLR_TRE, 0);
    icache_disable();
    invalidate_icache_all();
    dcache_disable();
    invalidate_dcache_all();
    cpu_isb();
    cpu_dsb();
    cpu_dmb();
    return 0;
}

// Line size of the level-1 data cache.
uint32_t dcache_line_size() {
    cp15_set(Cp15::CSSELR, 0);
    cpu_isb();
    return uint32_t(1) << ((cp15_get(Cp15::CCSIDR) & 7) + 4);
}

void flush_dcache_range(uintptr_t start, uintptr_t stop) {
    const uintptr_t line = dcache_line_size();
    for (uintptr_t a = start & ~(line - 1); a < stop; a += line)
        cpu_dcache_clean_invalidate_line(a);
    cpu_dsb();
}

void v7_dcache_inval_range(uintptr_t start, uintptr_t stop) {
    const uintptr_t line = dcache_line_size();
    // A partial line at either end holds other data too: it is left alone.
    if (start & (line - 1)) {
        printf("ERROR: %s - start address is not aligned - 0x%08x\n", "v7_dcache_inval_range",
               uint32_t(start));
        start = (start + line) & ~(line - 1);
    }
    if (stop & (line - 1)) {
        printf("ERROR: %s - stop address is not aligned to %d - 0x%08x\n", "v7_dcache_inval_range",
               int(line), uint32_t(stop));
        stop &= ~(line - 1);
    }
    for (uintptr_t a = start; a < stop; a += line)
        cpu_dcache_invalidate_line(a);
    cpu_dsb();
}

} // namespace olm
