#ifndef RADIODCOMMON_OBSERVABLE_H
#define RADIODCOMMON_OBSERVABLE_H

#include "export.h"
#include "linked_map.h"

RDC_BEGIN_DECLS

typedef void (*observable_update_fn)(void *context, void *value);

// Owned by the subscriber and compared by its whole content. An observer
// unsubscribed while a notification runs is still referenced until the
// outermost notification returns, so it must stay valid until then.
typedef struct observable_observer {
    void *context;
    observable_update_fn on_update;
} observable_observer;

typedef struct observable {
    linked_map subscribers; // keys and values: the observers, in subscription order
    int depth; // notifications running
    linked_map litter_bin; // unsubscribed during a notification
} observable;

RDC_API observable *observable_create(void);
RDC_API void observable_destroy(observable *o);
RDC_API observable_observer *observable_init_observer(observable_observer *observer,
                                                      observable_update_fn on_update,
                                                      void *context);
RDC_API void observable_reset_observer(observable_observer *observer);
RDC_API int observable_subscribe(observable *o, observable_observer *observer);
RDC_API int observable_unsubscribe(observable *o, observable_observer *observer);
RDC_API void observable_notify_all(observable *o, void *value);

RDC_END_DECLS

#endif
