// Clock reads of the code linked into a test program, interposed at link time
// (--wrap of clock_gettime and time, which the target test_clock_wrap adds):
// the monotonic clock and the wall clock each run with an offset the test
// moves, so back-off and time-outs cost no real time. Shared libraries the
// program loads keep the real clocks.
#pragma once

#include <cstdint>

namespace test_clock {

// Both clocks back to the real ones.
void reset();
// The monotonic clock reads ms from now on (and runs on from there).
void set_monotonic_ms(uint64_t ms);
// The monotonic clock reads ms and stands still until advanced.
void freeze_monotonic_ms(uint64_t ms);
void advance_monotonic_ms(uint64_t ms);
uint64_t monotonic_ms();
// Steps the wall clock; negative values step it back.
void step_wall_s(int64_t seconds);

} // namespace test_clock
