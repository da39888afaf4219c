// The RAM the last image load filled.
#include "image/load_ranges.h"

namespace olm {
namespace {

// Only the first count entries mean anything; they stay in the order they were added.
LoadRange ranges[LOAD_RANGES_MAX];
uint32_t count;

} // namespace

void load_ranges_clear() { count = 0; }

void load_range_add(uint32_t address, uint32_t length) {
    if (length == 0)
        return;
    // Only the last range is compared, so a range adjoining an earlier one becomes a new entry.
    // For example, {0x80000000, 0x1000} followed by 0x80001000 with 0x200 becomes {0x80000000,
    // 0x1200}. The 64-bit sum keeps an end at 4 GiB from wrapping to 0.
    if (count && uint64_t(ranges[count - 1].address) + ranges[count - 1].length == address) {
        ranges[count - 1].length += length;
        return;
    }
    // Once the table is full, a new range is dropped without notice. A range that continues the
    // last entry still joins it, because that check runs first.
    if (count < LOAD_RANGES_MAX)
        ranges[count++] = {address, length};
}

uint32_t load_range_count() { return count; }

const LoadRange *load_range_at(uint32_t index) { return index < count ? &ranges[index] : nullptr; }

// The first range holding the address decides the result. With {0x80000000, 0x1200}, address
// 0x80001000 gives 0x200.
uint32_t load_range_room(uint32_t address) {
    for (uint32_t i = 0; i < count; i++) {
        const uint64_t end = uint64_t(ranges[i].address) + ranges[i].length;
        if (address >= ranges[i].address && address < end)
            return uint32_t(end - address);
    }
    return 0;
}

} // namespace olm
