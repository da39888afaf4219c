// Internal events, queued by a trigger and delivered later from the host's
// loop to every registered handler, and external descriptors watched by it.
//
// Threads: triggering, registering and delivery all belong to the thread that
// runs the host loop. The event queues and handler lists take no lock (only
// the trigger descriptor is guarded), so no other thread may call these
// functions.
#ifndef RADIODCOMMON_EVENT_MGR_H
#define RADIODCOMMON_EVENT_MGR_H

#include <stddef.h>

#include "export.h"

RDC_BEGIN_DECLS

// Events with this id are dropped at delivery; no handler sees them.
#define EV_ID_REMOVE (-2)

// Budget of one delivery pass: events, and time after which no further
// event is started.
#define EVENT_MGR_EVENTS_PER_PASS 201
#define EVENT_MGR_PASS_USEC 1000000

typedef struct event_mgr_event {
    int id;
    void *data; // private copy of the triggering block, or NULL; freed after delivery
} event_mgr_event;

typedef void (*event_mgr_handler_fn)(void *context, const event_mgr_event *event);

// Owned by the caller and registered by pointer; it must stay valid while
// registered.
typedef struct event_mgr_handler {
    void *context;
    const char *name; // for warnings
    event_mgr_handler_fn callback;
} event_mgr_handler;

// External descriptors: read when readable; error when the host reports the
// descriptor broken (0 keeps it registered).
typedef int (*event_mgr_ext_read_fn)(int fd, void *context);
typedef int (*event_mgr_ext_error_fn)(int fd, void *context);

// The trigger descriptor, -1 when none.
RDC_API extern int int_event_trigger_fd;

RDC_API int event_mgr_init(void);
RDC_API void event_mgr_deinit(void);
// Newest registration first; handlers registered during a delivery first
// see the next event.
RDC_API int event_mgr_register(event_mgr_handler *handler);
RDC_API int event_mgr_unregister(event_mgr_handler *handler);
// Queued for a later loop pass; nothing happens while not running.
RDC_API void event_mgr_trigger_event(int id, const void *data, size_t size);
// As above, unless an event with this id already waits to be delivered.
RDC_API void event_mgr_trigger_event_unique(int id, const void *data, size_t size);
RDC_API size_t event_mgr_get_num_triggered_events(void);
RDC_API int event_mgr_register_ext_event_and_err_handler(int fd, event_mgr_ext_read_fn read,
                                                         event_mgr_ext_error_fn error,
                                                         void *context, const char *name);
RDC_API int event_mgr_register_ext_event_handler(int fd, event_mgr_ext_read_fn read, void *context,
                                                 const char *name);
RDC_API int event_mgr_unregister_ext_event_handler(int fd);
RDC_API const char *event_mgr_get_fd_info_string(int fd);

RDC_END_DECLS

#endif
