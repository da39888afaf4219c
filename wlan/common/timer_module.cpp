/*
 * Wraps the loop's ctimer service in slab-allocated records that carry a callback, a user pointer
 * and an interval, and that can be stopped, restarted and retimed. tmod_add_timer_tval checks its
 * input, fills a record and starts it at once through tmod_activate_timer, which turns the
 * interval into milliseconds and hands the record to ctimer as the context expired receives. On
 * each firing expired runs the callback, then keeps the timer, stops it, or frees it if the
 * callback removed it. g_firing and g_firing_removed are shared by expired and tmod_remove_timer,
 * so a record is never freed while its own callback is still running.
 */
#include <vekcsock/ctimer.h>
#include <vekcsock/slab.h>

#include "radiodcommon/sysprt.h"
#include "radiodcommon/timer_module.h"

namespace {

constexpr const char *kTag = "timer_module";

// The timer whose callback runs, and whether it removed itself meanwhile:
// its record goes only when the callback has returned.
tmod_timer *g_firing = nullptr;
bool g_firing_removed = false;

// The line ahead of each refusal of an activation, in the caller's name.
void name_line(const tmod_timer *t, const char *fn = __builtin_FUNCTION(),
               int line = __builtin_LINE()) {
    // fn and line default at the call site, so the message is attributed to the caller's function
    // and line; an unnamed timer is shown by its address.
    if (t->name)
        sysprt_err_at(fn, line, nullptr, "Timer '%s':", t->name);
    else
        sysprt_err_at(fn, line, nullptr, "Timer '%p':", static_cast<const void *>(t));
}

// The flags are copied before the callback runs, so the decision to keep or stop follows the flags
// the timer fired with, even if the callback changes the record.
void expired(void *, void *context) {
    auto *t = static_cast<tmod_timer *>(context);
    const int flags = t->flags;
    g_firing = t;
    g_firing_removed = false;
    // A record without a callback counts as returning 0.
    int result = t->callback ? t->callback(t->user, t) : 0;
    g_firing = nullptr;
    // The callback removed its own record: tmod_remove_timer already deactivated it and left only
    // the free to be done here.
    if (g_firing_removed) {
        slab_cbcontext_free(t);
        return;
    }
    // One-shot timers stop after the first firing; a periodic timer with TMOD_FLAG_STOP_ON_RESULT
    // stops when its callback returns non-zero. For example, a periodic timer with that flag keeps
    // running on result 0 and stops on result 1.
    if ((result != 0 && (flags & TMOD_FLAG_STOP_ON_RESULT)) || !(flags & TMOD_FLAG_PERIODIC))
        tmod_deactivate_timer(t);
}

const char *shown(const char *name) { return name ? name : "<no name>"; }

} // namespace

extern "C" {

int timer_module_init(void) { return 0; }

void timer_module_deinit(void) {}

tmod_timer *tmod_add_timer_tval(const char *name, tmod_timer_callback callback, void *user,
                                const struct timeval *interval, int flags) {
    if (!callback) {
        sysprt_err(nullptr, "No callback! (%s)", shown(name));
        return nullptr;
    }
    if (!interval) {
        sysprt_err(nullptr, "No interval! (%s)", shown(name));
        return nullptr;
    }
    auto *t = static_cast<tmod_timer *>(slab_dcalloc(1, sizeof(tmod_timer), kTag, __LINE__));
    if (!t) {
        sysprt_err(nullptr, "Insufficient memory");
        return nullptr;
    }
    *t = tmod_timer{name, flags, 0, callback, user, interval->tv_sec, interval->tv_usec};
    // The record is returned even if activation is refused (zero interval, 1000000 usecs or more,
    // or a ctimer failure), so the caller owns it and must remove it either way.
    tmod_activate_timer(t);
    return t;
}

tmod_timer *tmod_add_std_timer_tval(const char *name, tmod_timer_callback callback, void *user,
                                    const struct timeval *interval) {
    return tmod_add_timer_tval(name, callback, user, interval, TMOD_FLAGS_STD);
}

tmod_timer *tmod_add_timer(const char *name, tmod_timer_callback callback, void *user, long seconds,
                           int flags) {
    // Whole seconds only; the zeroed tv_usec always passes the usec check.
    struct timeval tv {};
    tv.tv_sec = seconds;
    return tmod_add_timer_tval(name, callback, user, &tv, flags);
}

tmod_timer *tmod_add_std_timer(const char *name, tmod_timer_callback callback, void *user,
                               long seconds) {
    return tmod_add_timer(name, callback, user, seconds, TMOD_FLAGS_STD);
}

void tmod_activate_timer(tmod_timer *timer) {
    if (!timer || timer->active)
        return;
    if (timer->interval_sec == 0 && timer->interval_usec == 0) {
        name_line(timer);
        sysprt_err(nullptr, "Zero interval is not allowed!");
        return;
    }
    if (timer->interval_usec >= 1000000) {
        name_line(timer);
        sysprt_err(nullptr, "usecs equal or more than 1000000 are not allowed!");
        return;
    }
    // The sub-millisecond part is dropped: 2 s and 500 us give 2000 ms.
    unsigned long ms =
        static_cast<unsigned long>(timer->interval_sec * 1000 + timer->interval_usec / 1000);
    // Below a millisecond the service would get 0, which it refuses.
    if (ms == 0)
        ms = 1;
    // The service is always set up with CTIMER_PERIODIC; one-shot behaviour comes from expired
    // deactivating the timer after its first firing.
    int rc = ctimer_setup_internal(nullptr, timer, CTIMER_DELIVER_LOOP, CTIMER_PERIODIC, ms, 1000,
                                   expired, timer, 0, 0);
    if (rc != 0) {
        name_line(timer);
        sysprt_err(nullptr, "Couldn't start timer, ret=%d!", rc);
        return;
    }
    // The record is marked active only after a successful setup, so a refused start can be retried
    // after the interval is corrected.
    timer->active = 1;
}

void tmod_deactivate_timer(tmod_timer *timer) {
    if (!timer || !timer->active)
        return;
    ctimer_free_internal(nullptr, timer);
    timer->active = 0;
}

void tmod_remove_timer(tmod_timer *timer) {
    if (!timer)
        return;
    tmod_deactivate_timer(timer);
    // While the record's own callback is running, the free is left to expired.
    if (timer == g_firing)
        g_firing_removed = true;
    else
        slab_cbcontext_free(timer);
}

int tmod_is_timer_activated(const tmod_timer *timer) { return timer ? timer->active : 0; }

// The timer is always restarted with the new interval, even if it was inactive before the call.
void tmod_change_interval(tmod_timer *timer, const struct timeval *interval) {
    if (!timer || !interval)
        return;
    tmod_deactivate_timer(timer);
    timer->interval_sec = interval->tv_sec;
    timer->interval_usec = interval->tv_usec;
    tmod_activate_timer(timer);
}

} // extern "C"
