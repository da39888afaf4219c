/*
 * Keeps microsecond time stamps taken from the monotonic clock and gives C callers ways to read,
 * compare, convert, clear, add and subtract them. Add and sub widen both fields to 64 bits and
 * pass the result through one normalizing helper, so their usec lands in [0, 1000000) with any
 * carry or borrow moved into seconds. Each function checks its pointers before using them.
 */
#include <cerrno>
#include <cstring>
#include <ctime>

#include "radiodcommon/sysprt.h"
#include "radiodcommon/time_util.h"

namespace {

constexpr int64_t kUsecPerSec = 1000000;

// Division truncates toward zero, so a negative remainder is lifted into range by borrowing one
// second: sec 0, usec -2500000 gives sec -2, usec -500000, then sec -3, usec 500000.
time_util_tstamp normalized(int64_t sec, int64_t usec) {
    sec += usec / kUsecPerSec;
    usec %= kUsecPerSec;
    if (usec < 0) {
        usec += kUsecPerSec;
        --sec;
    }
    // Seconds wrap at 32 bits as the record's field does.
    return time_util_tstamp{static_cast<int32_t>(sec), static_cast<int32_t>(usec)};
}

} // namespace

extern "C" {

int time_util_now(time_util_tstamp *stamp) {
    if (!stamp)
        return RDC_FAIL_GENERAL;
    timespec ts{};
    if (::clock_gettime(CLOCK_MONOTONIC, &ts) != 0) {
        sysprt_err(nullptr, "Unable to get current time, reason: %s", std::strerror(errno));
        *stamp = time_util_tstamp{0, 0};
        return RDC_FAIL_GENERAL;
    }
    stamp->sec = static_cast<int32_t>(ts.tv_sec);
    stamp->usec = static_cast<int32_t>(ts.tv_nsec / 1000);
    return 0;
}

int time_util_tstamp_cmp(const time_util_tstamp *a, const time_util_tstamp *b) {
    // A null stamp orders before any real one, and two nulls compare equal.
    if (!a || !b)
        return a == b ? 0 : (a ? 1 : -1);
    if (a->sec != b->sec)
        return a->sec < b->sec ? -1 : 1;
    if (a->usec != b->usec)
        return a->usec < b->usec ? -1 : 1;
    return 0;
}

double time_util_tstamp_to_double(const time_util_tstamp *stamp) {
    return stamp ? stamp->sec + stamp->usec / 1e6 : 0.0;
}

void time_util_clear(time_util_tstamp *stamp) {
    if (stamp)
        *stamp = time_util_tstamp{0, 0};
}

int time_util_is_set(const time_util_tstamp *stamp) {
    return stamp && (stamp->sec != 0 || stamp->usec != 0) ? 1 : 0;
}

void time_util_normalize(time_util_tstamp *stamp) {
    if (stamp)
        *stamp = normalized(stamp->sec, stamp->usec);
}

void time_util_add(const time_util_tstamp *a, const time_util_tstamp *b, time_util_tstamp *out) {
    if (!a || !b || !out)
        return;
    *out = normalized(int64_t{a->sec} + b->sec, int64_t{a->usec} + b->usec);
}

void time_util_sub(const time_util_tstamp *a, const time_util_tstamp *b, time_util_tstamp *out) {
    if (!a || !b || !out)
        return;
    *out = normalized(int64_t{a->sec} - b->sec, int64_t{a->usec} - b->usec);
}

} // extern "C"
