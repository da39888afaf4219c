/*
 * Declares named timers that run a callback once or repeatedly after an interval, on the host
 * loop's timer service. The caller adds a timer and keeps the returned record. Through that record
 * it activates, deactivates, changes the interval of, or removes the timer. Intervals are given as
 * a timeval or as whole seconds, and the std variants take no flags argument.
 */
#ifndef RADIODCOMMON_TIMER_MODULE_H
#define RADIODCOMMON_TIMER_MODULE_H

#include <sys/time.h>

#include "export.h"

RDC_BEGIN_DECLS

#define TMOD_FLAG_PERIODIC 1
#define TMOD_FLAG_STOP_ON_RESULT 2 // stop when the callback returns non-zero
#define TMOD_FLAGS_STD (TMOD_FLAG_PERIODIC | TMOD_FLAG_STOP_ON_RESULT)

struct tmod_timer;
// The callback receives the timer's own record, so it can act on that timer; with
// TMOD_FLAG_STOP_ON_RESULT a non-zero result stops it.
typedef int (*tmod_timer_callback)(void *user, struct tmod_timer *timer);

// Named one-shot or periodic timer on the host loop's timer service. The
// record stays until tmod_remove_timer, also after a one-shot expiry.
typedef struct tmod_timer {
    const char *name; // may be NULL
    int flags;
    int active;
    tmod_timer_callback callback;
    void *user;
    long interval_sec;
    long interval_usec;
} tmod_timer;

RDC_API int timer_module_init(void);
RDC_API void timer_module_deinit(void);
RDC_API tmod_timer *tmod_add_timer_tval(const char *name, tmod_timer_callback callback, void *user,
                                        const struct timeval *interval, int flags);
RDC_API tmod_timer *tmod_add_std_timer_tval(const char *name, tmod_timer_callback callback,
                                            void *user, const struct timeval *interval);
RDC_API tmod_timer *tmod_add_timer(const char *name, tmod_timer_callback callback, void *user,
                                   long seconds, int flags);
RDC_API tmod_timer *tmod_add_std_timer(const char *name, tmod_timer_callback callback, void *user,
                                       long seconds);
RDC_API void tmod_activate_timer(tmod_timer *timer);
RDC_API void tmod_deactivate_timer(tmod_timer *timer);
RDC_API void tmod_remove_timer(tmod_timer *timer);
RDC_API int tmod_is_timer_activated(const tmod_timer *timer);
RDC_API void tmod_change_interval(tmod_timer *timer, const struct timeval *interval);

RDC_END_DECLS

#endif
