// Timers of the callers, over the loop's timers.
#include <vekcsock/ctimer.h>
#include <vekcsock/vekcsock_test.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <unordered_map>

#include "internal.h"
#include "loop.h"

namespace {

// There is one entry per caller record, kept and reused when the record is set up again. Its
// address is the key of the loop timer.
struct CTimer {
    void *record;
    ctimer_callback callback = nullptr;
    void *context = nullptr;
};

// The module's entry per caller record.
std::unordered_map<void *, CTimer *> &timers() {
    // The map is allocated once and never destroyed, so it stays usable during any teardown.
    static auto *map = new std::unordered_map<void *, CTimer *>;
    return *map;
}

void fire(CTimer *t) {
    if (vekcsock::debug_on(vekcsock::kDebugCtimer))
        vekcsock::logf("ctimer", "timer %p expired", t->record);
    // The callback may stop or release its own timer: t is not used afterwards.
    t->callback(t->record, t->context);
}

} // namespace

extern "C" {

int ctimer_init(void) { return 0; }

// Only loop delivery with no module, first or flags is accepted. The period is interval/unit
// seconds; for example, interval 3 and unit 2 give 1,500,000,000 ns.
int ctimer_setup_internal(void *module, void *record, int delivery, int kind,
                          unsigned long interval, unsigned long unit, ctimer_callback callback,
                          void *context, int first, int flags) {
    if (module || !record || delivery != CTIMER_DELIVER_LOOP ||
        (kind != CTIMER_ONCE && kind != CTIMER_PERIODIC) || !interval || !unit || !callback ||
        first || flags)
        return -EINVAL;
        // interval * 10^9 needs twice the width of unsigned long (32 bits on the
        // target, 64 on a 64-bit host).
#if ULONG_MAX > 0xFFFFFFFFu
    using Wide = unsigned __int128;
#else
    using Wide = uint64_t;
#endif
    Wide ns = static_cast<Wide>(interval) * 1000000000u / unit;
    // A period under 1 ns rounds to 0 and is refused. The upper cap bounds the period well inside
    // 64 bits.
    if (ns == 0 || ns > UINT64_MAX / 4)
        return -EINVAL;
    auto &map = timers();
    CTimer *t = nullptr;
    auto it = map.find(record);
    // Setting up an existing record replaces its callback and context and re-arms it under the
    // same key.
    bool fresh = it == map.end();
    if (fresh) {
        t = vekcsock::slab_new<CTimer>("ctimer", __LINE__, CTimer{record});
        if (!t)
            return -ENOMEM;
        try {
            map.emplace(record, t);
        } catch (const std::bad_alloc &) {
            vekcsock::slab_delete(t);
            return -ENOMEM;
        }
    } else {
        t = it->second;
    }
    t->callback = callback;
    t->context = context;
    uint64_t period = static_cast<uint64_t>(ns);
    if (!vekcsock::Loop::get().timer_set(t, vekcsock::now_ns() + period,
                                         kind == CTIMER_PERIODIC ? period : 0, [t] { fire(t); })) {
        // Only a new entry is undone. An existing one stays in the map.
        if (fresh) {
            map.erase(record);
            vekcsock::slab_delete(t);
        }
        return -ENOMEM;
    }
    if (vekcsock::debug_on(vekcsock::kDebugCtimer))
        vekcsock::logf("ctimer", "timer %p set: %s, %lu/%lu s", record,
                       kind == CTIMER_PERIODIC ? "periodic" : "once", interval, unit);
    return 0;
}

// Stops the timer but keeps the entry, so a later setup reuses it. An unknown record gives
// -ENOENT.
int ctimer_unsetup_internal(void *module, void *record) {
    if (module)
        return -EINVAL;
    auto it = timers().find(record);
    if (it == timers().end())
        return -ENOENT;
    vekcsock::Loop::get().timer_cancel(it->second);
    return 0;
}

// Removes the entry and cancels the timer. Unknown records and a non-null module are ignored.
void ctimer_free_internal(void *module, void *record) {
    if (module)
        return;
    auto it = timers().find(record);
    if (it == timers().end())
        return;
    CTimer *t = it->second;
    timers().erase(it);
    vekcsock::Loop::get().timer_cancel(t);
    // Released after the pass: the loop may be inside this timer's callback.
    vekcsock::Loop::get().later([t] { vekcsock::slab_delete(t); });
}

// Counts the map entries that the loop reports as running.
size_t ctimer_test_running_count(void) {
    size_t n = 0;
    for (const auto &[record, t] : timers())
        if (vekcsock::Loop::get().timer_running(t))
            ++n;
    return n;
}

} // extern "C"
