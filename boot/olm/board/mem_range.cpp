#include "board/mem_range.h"

#include "core/rt.h"

namespace olm {
namespace {

struct Window {
    uint32_t first;
    uint32_t end;
};

// Flash offsets and registers, RAM, the register space of the SoC's
// peripherals, the upper peripheral block; searched in this order.
constexpr Window windows[] = {
    {0x00000000u, 0x10000000u},
    {0x80000000u, 0x90000000u},
    {0x10000000u, 0x20000000u},
    {0xB0000000u, 0xC0000000u},
};

} // namespace

int mem_range_check(uint32_t start, uint32_t end, uint32_t, uint32_t width) {
    // The flags would tell reads from writes; every window allows both.
    bool misaligned = width > 1 && start % width != 0 && end % width != 0;
    if (!misaligned) {
        for (const Window &w : windows)
            if (w.first <= start && start < w.end && end <= w.end)
                return 1;
    }
    printf(MEM_RANGE_ERROR);
    return 0;
}

} // namespace olm
