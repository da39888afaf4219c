// The RAM the last image load filled, record by record: the hand-over keeps
// the device tree it writes inside the range its kernel was loaded into
// (the rest may be memory the kernel clears), and olm_sim's hand-over
// record writes each range out.
#ifndef OLM_IMAGE_LOAD_RANGES_H
#define OLM_IMAGE_LOAD_RANGES_H

#include <stdint.h>

namespace olm {

constexpr uint32_t LOAD_RANGES_MAX = 16;

struct LoadRange {
    uint32_t address; // physical
    uint32_t length;
};

// A new image begins: the ranges of the one before are forgotten.
void load_ranges_clear();
// A record's bytes went to [address, address + length); a range that
// continues the one before joins it. Ranges past LOAD_RANGES_MAX are not
// kept.
void load_range_add(uint32_t address, uint32_t length);
uint32_t load_range_count();
const LoadRange *load_range_at(uint32_t index);
// Bytes from address to the end of the range holding it; 0 when no range
// does.
uint32_t load_range_room(uint32_t address);

} // namespace olm

#endif
