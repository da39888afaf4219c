/*
 * Replaces clock_gettime and time for code linked with --wrap. Each wrapper takes the real
 * reading, then shifts it by file-scope offsets that the test_clock functions set. A monotonic
 * clock reads either the frozen value or the real value plus g_monotonic_offset_ms, and a wall
 * clock reads the real value plus g_wall_offset_ms. Other clock ids, and real calls that fail,
 * pass through unchanged.
 */
#include <clock_wrap/test_clock.h>

#include <ctime>

extern "C" int __real_clock_gettime(clockid_t clock, timespec *ts);
extern "C" time_t __real_time(time_t *t);

namespace {

// This is signed because set_monotonic_ms can place the clock behind the real one: setting 1000
// while the real clock reads 5000 stores -4000.
int64_t g_monotonic_offset_ms = 0;
bool g_frozen = false;
uint64_t g_frozen_ms = 0;
int64_t g_wall_offset_ms = 0;

bool is_monotonic(clockid_t c) {
    return c == CLOCK_MONOTONIC || c == CLOCK_MONOTONIC_RAW || c == CLOCK_MONOTONIC_COARSE ||
           c == CLOCK_BOOTTIME;
}

bool is_wall(clockid_t c) { return c == CLOCK_REALTIME || c == CLOCK_REALTIME_COARSE; }

// The sum is done in nanoseconds so that a negative ms can borrow. With 0 s, 500000000 ns and ms
// -1000, the total is -500000000, which gives 0 s and -500000000 ns; the correction then makes it
// -1 s and 500000000 ns.
void add_ms(timespec *ts, int64_t ms) {
    int64_t ns = static_cast<int64_t>(ts->tv_sec) * 1000000000 + ts->tv_nsec + ms * 1000000;
    ts->tv_sec = static_cast<time_t>(ns / 1000000000);
    ts->tv_nsec = static_cast<long>(ns % 1000000000);
    if (ts->tv_nsec < 0) {
        ts->tv_nsec += 1000000000;
        --ts->tv_sec;
    }
}

uint64_t real_monotonic_ms() {
    timespec ts{};
    __real_clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

} // namespace

extern "C" __attribute__((visibility("default"))) int __wrap_clock_gettime(clockid_t clock,
                                                                           timespec *ts) {
    int r = __real_clock_gettime(clock, ts);
    if (r == 0 && is_monotonic(clock) && g_frozen) {
        ts->tv_sec = static_cast<time_t>(g_frozen_ms / 1000u);
        ts->tv_nsec = static_cast<long>(g_frozen_ms % 1000u) * 1000000L;
    } else if (r == 0 && is_monotonic(clock))
        add_ms(ts, g_monotonic_offset_ms);
    else if (r == 0 && is_wall(clock))
        add_ms(ts, g_wall_offset_ms);
    return r;
}

extern "C" __attribute__((visibility("default"))) time_t __wrap_time(time_t *t) {
    // Only step_wall_s (seconds times 1000) and reset (0) change the wall offset, so dividing by
    // 1000 drops nothing.
    time_t now = __real_time(nullptr) + static_cast<time_t>(g_wall_offset_ms / 1000);
    if (t)
        *t = now;
    return now;
}

namespace test_clock {

void reset() {
    g_frozen = false;
    g_monotonic_offset_ms = 0;
    g_wall_offset_ms = 0;
}

void set_monotonic_ms(uint64_t ms) {
    g_frozen = false;
    g_monotonic_offset_ms = static_cast<int64_t>(ms) - static_cast<int64_t>(real_monotonic_ms());
}

void freeze_monotonic_ms(uint64_t ms) {
    g_frozen = true;
    g_frozen_ms = ms;
}

void advance_monotonic_ms(uint64_t ms) {
    if (g_frozen)
        g_frozen_ms += ms;
    else
        g_monotonic_offset_ms += static_cast<int64_t>(ms);
}

uint64_t monotonic_ms() {
    if (g_frozen)
        return g_frozen_ms;
    return static_cast<uint64_t>(static_cast<int64_t>(real_monotonic_ms()) + g_monotonic_offset_ms);
}

void step_wall_s(int64_t seconds) { g_wall_offset_ms += seconds * 1000; }

} // namespace test_clock
