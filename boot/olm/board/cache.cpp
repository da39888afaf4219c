// Data cache maintenance by address around the DMA engines.
#include "board/cp15.h"
#include "core/rt.h"

namespace olm {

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
