// Deferred calls run from the host's loop. Queuing and running belong to the
// thread that runs the loop: the queue takes no lock.
#ifndef RADIODCOMMON_WORKITEM_H
#define RADIODCOMMON_WORKITEM_H

#include "export.h"

RDC_BEGIN_DECLS

#define WORKITEM_MAX_QUEUED 1000

typedef void (*workitem_fn)(void *arg);

// A deferred call; one runs per loop pass.
typedef struct workitem {
    workitem_fn function;
    void *arg;
} workitem;

RDC_API int workitem_init(void);
RDC_API void workitem_deinit(void);
// 1 when queued; with replace set, an item of the same function already
// queued takes the argument instead and the result is replace; 0 when refused.
RDC_API int workitem_queue(workitem_fn function, void *arg, int replace);

RDC_END_DECLS

#endif
