// Time values wider than their member. A file written where time_t has 64 bits
// may hold times that a 32-bit time_t cannot (after 2038-01-19 03:14:07 UTC):
// the member then holds the nearest value it can, and the engine keeps the
// file's value beside the record, so that comparisons and saves see it as long
// as the member still holds that nearest value.
#include <cstdint>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "config_internal.h"

namespace vekcsock::config {

namespace {

struct WideTimes {
    std::mutex mu;
    std::unordered_map<const void *, int64_t> by_field;
};

// Never destroyed: records may be released from other static destructors.
WideTimes &wide_times() {
    static WideTimes *w = new WideTimes;
    return *w;
}

bool narrow_time(const config_memberdef &m) {
    return kind_of(&m) == Kind::Time && m.size < sizeof(int64_t);
}

} // namespace

int64_t clamp_time(int64_t value, size_t size) {
    if (size >= sizeof(int64_t))
        return value;
    const int64_t max = (INT64_C(1) << (size * 8 - 1)) - 1;
    const int64_t min = -max - 1;
    return value > max ? max : value < min ? min : value;
}

void set_time(void *rec, const config_memberdef *m, int64_t value) {
    int64_t held = clamp_time(value, m->size);
    store_bits(rec, m, static_cast<uint64_t>(held));
    if (m->size >= sizeof(int64_t))
        return;
    WideTimes &w = wide_times();
    std::lock_guard lock(w.mu);
    if (held == value)
        w.by_field.erase(field(rec, m));
    else
        w.by_field[field(rec, m)] = value;
}

namespace {

// The kept value while the member still holds its nearest value, else the
// member's own; with drop, a kept value that no longer applies goes.
int64_t time_of(const void *rec, const config_memberdef *m, bool drop) {
    int64_t held = load_signed(rec, m);
    if (m->size >= sizeof(int64_t))
        return held;
    WideTimes &w = wide_times();
    std::lock_guard lock(w.mu);
    auto it = w.by_field.find(field(rec, m));
    if (it == w.by_field.end())
        return held;
    if (clamp_time(it->second, m->size) == held)
        return it->second;
    if (drop)
        w.by_field.erase(it);
    return held;
}

} // namespace

int64_t time_value(const void *rec, const config_memberdef *m) { return time_of(rec, m, false); }

// The file gets the member's own time: the kept one is gone from it.
int64_t time_to_save(const void *rec, const config_memberdef *m) { return time_of(rec, m, true); }

void forget_times(const config_structdef *def, const void *rec) {
    WideTimes &w = wide_times();
    std::lock_guard lock(w.mu);
    if (w.by_field.empty())
        return;
    for (const config_memberdef &m : members(def))
        if (narrow_time(m))
            w.by_field.erase(field(rec, &m));
}

void copy_times(const config_structdef *def, const void *from, void *to) {
    for (const config_memberdef &m : members(def))
        if (narrow_time(m))
            set_time(to, &m, time_value(from, &m));
}

} // namespace vekcsock::config
