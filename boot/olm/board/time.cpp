// Milliseconds and busy waits on the 48 MHz global counter.
#include "board/board.h"
#include "board/mmio.h"

namespace olm {
namespace {

uint64_t last_ms;
uint64_t total_ms;

// High, low, high again: a low word that wraps between the two reads would
// otherwise pair with the wrong high word and jump the clock by 2^32 ticks.
uint64_t read_counter() {
    uint32_t hi = readl(GCNT_HIGH);
    for (;;) {
        uint32_t lo = readl(GCNT_LOW);
        uint32_t hi2 = readl(GCNT_HIGH);
        if (hi2 == hi)
            return (static_cast<uint64_t>(hi) << 32) | lo;
        hi = hi2;
    }
}

} // namespace

uint64_t counter_to_ms(uint64_t c) {
    // c * 43 / 2^21, close to c / 48000 without a division.
    return (c >> 16) + (c >> 18) + (c >> 20) + (c >> 21);
}

uint32_t timer_ms() {
    uint64_t t = counter_to_ms(read_counter());
    if (last_ms > t)
        total_ms += 33 + t - last_ms;
    else
        total_ms += t - last_ms;
    last_ms = t;
    return static_cast<uint32_t>(total_ms);
}

void delay_us(uint32_t microseconds) {
    constexpr uint32_t SLICE_US = 10000000;
    while (microseconds) {
        uint32_t slice = microseconds > SLICE_US ? SLICE_US : microseconds;
        microseconds -= slice;
        uint32_t start = readl(GCNT_LOW);
        uint32_t ticks = slice * GCNT_TICKS_PER_US;
        // Unsigned difference of the low words is right across their wrap.
        while (readl(GCNT_LOW) - start < ticks) {
        }
    }
}

void delay_ms(uint32_t milliseconds) {
    // One wait over the whole span (in delay_us's slices), so that a counter
    // that jumps ahead (a stepped clock) moves all of it on, not one
    // millisecond.
    constexpr uint32_t CHUNK_MS = 1000000;
    while (milliseconds) {
        const uint32_t n = milliseconds > CHUNK_MS ? CHUNK_MS : milliseconds;
        milliseconds -= n;
        delay_us(n * 1000);
    }
}

uint32_t random16() { return (readl(GCNT_LOW) >> 2) & 0xFFFF; }

} // namespace olm
