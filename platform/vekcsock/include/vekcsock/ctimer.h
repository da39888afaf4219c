/* Timers, delivered from the select loop (csock_select). All timers read one
 * clock (monotonic; tests may replace it, see vekcsock_test.h). A timer is
 * known by a record of the caller's (any address that the caller owns). */
#ifndef VEKCSOCK_CTIMER_H
#define VEKCSOCK_CTIMER_H

#include <vekcsock/api.h>

VEKCSOCK_BEGIN_DECLS

/* Delivery from the select loop: the only delivery this library offers. */
#define CTIMER_DELIVER_LOOP 2
/* Kinds: once, or every interval until stopped. */
#define CTIMER_ONCE 1
#define CTIMER_PERIODIC 3

/* Called with the caller's record and the context. */
typedef void (*ctimer_callback)(void *record, void *context);

/* Readies the timer module; timers also work without it. 0. */
VEKCSOCK_API int ctimer_init(void);

/* Starts (or restarts with the new values) the timer of record: first expiry
 * interval/unit seconds from now, then, for CTIMER_PERIODIC, every interval;
 * periodic expiries keep their phase, and ticks missed while the loop did not
 * run are dropped. module, first and flags must be 0; delivery must be
 * CTIMER_DELIVER_LOOP. 0 when running, else a negative errno value
 * (-EINVAL for bad arguments, -ENOMEM). */
VEKCSOCK_API int ctimer_setup_internal(void *module, void *record, int delivery, int kind,
                                       unsigned long interval, unsigned long unit,
                                       ctimer_callback callback, void *context, int first,
                                       int flags);

/* Stops the timer; it may be started again. 0, or -ENOENT for an unknown record. */
VEKCSOCK_API int ctimer_unsetup_internal(void *module, void *record);

/* Stops the timer and releases what the module keeps for it. Both calls may
 * be made from the timer's own callback. */
VEKCSOCK_API void ctimer_free_internal(void *module, void *record);

VEKCSOCK_END_DECLS

#endif
