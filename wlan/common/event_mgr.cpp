#include <pthread.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "loop_internal.h"
#include "map_internal.h"
#include "radiodcommon/event_mgr.h"
#include "radiodcommon/fd_mgr.h"
#include "radiodcommon/linked_map.h"
#include "radiodcommon/map_utils.h"
#include "radiodcommon/sysprt.h"
#include "radiodcommon/time_util.h"

extern "C" {
int int_event_trigger_fd = -1;
}

namespace {

enum class State { stopped = 0, starting = 1, running = 2 };

struct HandlerNode {
    event_mgr_handler *handler;
    bool removed;
    HandlerNode *next;
};

struct ExtRecord {
    int fd;
    void *context;
    event_mgr_ext_read_fn read;
    event_mgr_ext_error_fn error;
    const char *name;
};

void free_event(void *p) {
    auto *ev = static_cast<event_mgr_event *>(p);
    if (ev)
        std::free(ev->data);
    std::free(ev);
}

State g_state = State::stopped;
// Guards the trigger descriptor: its check, write requests, closing, renewal.
pthread_mutex_t g_mutex = PTHREAD_MUTEX_INITIALIZER;
rdc::WakeupSocket g_trigger;
// Keyed by the event record itself; the cleaner frees record and data.
constinit linked_map g_queues[2] = {{0, nullptr, nullptr, free_event, nullptr, nullptr},
                                    {0, nullptr, nullptr, free_event, nullptr, nullptr}};
int g_receiving = 0; // the queue that takes new events
bool g_delivering = false;
HandlerNode *g_handlers = nullptr; // newest first
HandlerNode *g_pending = nullptr; // registered during a delivery
constinit linked_map g_ext{0, nullptr, nullptr, map_cleaner_mem_free, nullptr, nullptr};
// Counts changes of the external registrations: a record's address alone may
// come back for a new registration.
unsigned long g_ext_changes = 0;

class Lock {
public:
    Lock() { pthread_mutex_lock(&g_mutex); }
    ~Lock() { pthread_mutex_unlock(&g_mutex); }
    Lock(const Lock &) = delete;
    Lock &operator=(const Lock &) = delete;
};

void *fd_key(int fd) { return reinterpret_cast<void *>(static_cast<intptr_t>(fd)); }

// Caller holds the mutex.
void set_trigger(const rdc::WakeupSocket &s) {
    g_trigger = s;
    int_event_trigger_fd = s.fd;
}

void request_delivery_locked() {
    if (g_trigger.fd >= 0)
        fd_mgr_request_write(g_trigger.fd);
}

// Whether the time from start to now is longer than a pass's budget; the time
// taken in *took.
bool longer_than_budget(const time_util_tstamp &start, const time_util_tstamp &now,
                        time_util_tstamp *took) {
    time_util_tstamp diff{};
    time_util_sub(&now, &start, &diff);
    if (took)
        *took = diff;
    return diff.sec > EVENT_MGR_PASS_USEC / 1000000 ||
           (diff.sec == EVENT_MGR_PASS_USEC / 1000000 && diff.usec > EVENT_MGR_PASS_USEC % 1000000);
}

void unlink_removed() {
    for (HandlerNode **link = &g_handlers; *link;) {
        HandlerNode *n = *link;
        if (n->removed) {
            *link = n->next;
            std::free(n);
        } else {
            link = &n->next;
        }
    }
}

// Hands ev to every handler. *end is the clock after the last handler, read
// anyway for its budget: true when it was (a handler ran).
bool deliver_one(const event_mgr_event *ev, time_util_tstamp *end) {
    bool timed = false;
    if (ev->id == EV_ID_REMOVE) {
        sysprt_err(nullptr, "Skip event id EV_ID_REMOVE");
        return timed;
    }
    if (!g_handlers)
        return timed;
    g_delivering = true;
    // During the walk nodes are only marked; this loop alone unlinks them.
    for (HandlerNode **link = &g_handlers; *link;) {
        HandlerNode *n = *link;
        if (n->removed) {
            *link = n->next;
            std::free(n);
            continue;
        }
        // A handler that unregisters itself may release its record meanwhile.
        const char *name = n->handler->name;
        time_util_tstamp start{}, took{};
        time_util_now(&start);
        if (n->handler->callback)
            n->handler->callback(n->handler->context, ev);
        time_util_now(end);
        timed = true;
        if (longer_than_budget(start, *end, &took))
            sysprt_wrn(nullptr,
                       "Event handler '%s' expired timeout handling of event '%s' (0x%x) - took "
                       "%lu.%03lu s.",
                       name ? name : "", "", static_cast<unsigned>(ev->id),
                       static_cast<unsigned long>(took.sec),
                       static_cast<unsigned long>(took.usec / 1000));
        if (n->removed) {
            *link = n->next;
            std::free(n);
            continue;
        }
        link = &n->next;
    }
    g_delivering = false;
    unlink_removed();
    // The earlier of two pending registrations ends up ahead of the later one.
    while (HandlerNode *p = g_pending) {
        g_pending = p->next;
        p->next = g_handlers;
        g_handlers = p;
    }
    return timed;
}

int deliver(int, void *) {
    if (g_state != State::running)
        return 0;
    linked_map *a = &g_queues[g_receiving];
    linked_map *b = &g_queues[1 - g_receiving];
    linked_map *drain = b;
    if (!b->first) {
        g_receiving = 1 - g_receiving;
        drain = a;
    }
    time_util_tstamp start{};
    time_util_now(&start);
    for (int n = 0; n < EVENT_MGR_EVENTS_PER_PASS && g_state == State::running; ++n) {
        auto *ev = static_cast<event_mgr_event *>(linked_map_remove_first(drain));
        if (!ev)
            break;
        time_util_tstamp now{};
        if (!deliver_one(ev, &now))
            time_util_now(&now);
        free_event(ev);
        if (longer_than_budget(start, now, nullptr))
            break;
    }
    if (g_state == State::running && (drain->first || g_queues[g_receiving].first)) {
        Lock lock;
        request_delivery_locked();
    }
    return 0;
}

int recover(int fd, void *);

bool open_trigger_locked(const char *fn = __builtin_FUNCTION(), int line = __builtin_LINE()) {
    int err = 0;
    rdc::WakeupSocket s = rdc::add_wakeup_socket("internal event", deliver, recover, &err);
    if (s.fd < 0) {
        if (err)
            sysprt_err_at(fn, line, nullptr, "Unable to open event_trigger_fd, reason: %s",
                          std::strerror(err));
        else
            sysprt_err_at(fn, line, nullptr,
                          "int_event_trigger_fd couldn't get insertet into worker!");
        set_trigger(rdc::WakeupSocket{});
        return false;
    }
    set_trigger(s);
    return true;
}

// The host dropped the trigger socket: a new one takes its place, and events
// that were waiting get the write request that went with the old one. Called
// by the host, it logs for event_mgr_init, whose socket it renews.
int recover(int fd, void *) {
    if (g_state == State::stopped)
        return 0;
    constexpr const char *kFor = "event_mgr_init";
    Lock lock;
    rdc::WakeupSocket old = g_trigger;
    if (!open_trigger_locked(kFor, __LINE__)) {
        if (old.fd == fd)
            rdc::close_wakeup_socket(old);
        return 0;
    }
    if (old.fd == fd)
        rdc::close_wakeup_socket(old);
    sysprt_inf_at(kFor, __LINE__, nullptr, "Internal event trigger successfully recovered. fd: %d.",
                  fd);
    if (g_queues[0].first || g_queues[1].first)
        request_delivery_locked();
    return 0;
}

void trigger(int id, const void *data, size_t size, bool unique,
             const char *fn = __builtin_FUNCTION(), int line = __builtin_LINE()) {
    if (g_state != State::running)
        return;
    int r = g_receiving;
    {
        Lock lock;
        if (g_trigger.fd < 0) {
            sysprt_err_at(fn, line, nullptr,
                          "Event trigger FD invalid, Event Manager doesn't seem to be "
                          "initialized.");
            return;
        }
    }
    if (unique)
        for (linked_map_node *n = g_queues[r].first; n; n = n->next)
            if (static_cast<event_mgr_event *>(n->value)->id == id)
                return;
    auto *ev = static_cast<event_mgr_event *>(std::calloc(1, sizeof(event_mgr_event)));
    if (ev && data) {
        ev->data = std::malloc(size ? size : 1);
        if (ev->data)
            std::memcpy(ev->data, data, size);
    }
    if (!ev || (data && !ev->data)) {
        free_event(ev);
        sysprt_err_at(fn, line, nullptr, "Insufficient memory for triggering event.");
        return;
    }
    ev->id = id;
    // A fresh record is never a key yet: no search along the queue.
    if (rdc::put_new(&g_queues[r], ev, ev) != 0) {
        sysprt_err_at(fn, line, nullptr, "Failed to queue event '%d'", id);
        free_event(ev);
        return;
    }
    Lock lock;
    request_delivery_locked();
}

ExtRecord *ext_record(int fd) {
    return static_cast<ExtRecord *>(linked_map_get(&g_ext, fd_key(fd)));
}

int ext_error(int fd, void *user);

int ext_read(int fd, void *user) {
    auto *r = static_cast<ExtRecord *>(user);
    if (!r || !r->read) {
        sysprt_err(nullptr, "Invalid external event handler for FD '%d'", fd);
        return 0;
    }
    return r->read(fd, r->context);
}

void *add_ext_to_host(ExtRecord *r) {
    return fd_mgr_add(r->fd, r->name, ext_read, nullptr, ext_error, r);
}

// The host has dropped the broken descriptor. An error function that
// returns 0 keeps it registered, so it goes back to the host.
int ext_error(int fd, void *user) {
    auto *r = static_cast<ExtRecord *>(user);
    int result = 1;
    unsigned long changes = g_ext_changes;
    if (r && r->error) {
        sysprt_err(nullptr, "handling error for fd '%d' (%s)", fd, r->name ? r->name : "");
        result = r->error(fd, r->context);
    }
    if (!r || changes != g_ext_changes || ext_record(fd) != r)
        return 0; // the error function changed the registration itself
    if (result == 0) {
        if (add_ext_to_host(r))
            return 0;
        sysprt_err(nullptr, "Failed to register ext event handler at radiod worker.");
    }
    event_mgr_unregister_ext_event_handler(fd);
    return 0;
}

int push_node(HandlerNode **list, event_mgr_handler *handler) {
    auto *n = static_cast<HandlerNode *>(std::malloc(sizeof(HandlerNode)));
    if (!n)
        return -ENOMEM;
    *n = HandlerNode{handler, false, *list};
    *list = n;
    return 0;
}

} // namespace

extern "C" {

int event_mgr_init(void) {
    if (g_state == State::running)
        return 0;
    g_state = State::starting;
    Lock lock;
    if (!open_trigger_locked()) {
        g_state = State::stopped;
        return RDC_FAIL_GENERAL;
    }
    g_state = State::running;
    return 0;
}

void event_mgr_deinit(void) {
    if (g_state == State::stopped)
        return;
    g_state = State::stopped;
    {
        Lock lock;
        // Out of the host first, so a reused number never meets this registration.
        if (g_trigger.fd >= 0) {
            fd_mgr_remove(g_trigger.fd);
            rdc::close_wakeup_socket(g_trigger);
        }
        set_trigger(rdc::WakeupSocket{});
    }
    linked_map_clear(&g_queues[0]);
    linked_map_clear(&g_queues[1]);
}

int event_mgr_register(event_mgr_handler *handler) {
    if (!handler)
        return -EINVAL;
    return push_node(g_delivering ? &g_pending : &g_handlers, handler);
}

int event_mgr_unregister(event_mgr_handler *handler) {
    if (!handler)
        return -EINVAL;
    for (HandlerNode **link = &g_handlers; *link; link = &(*link)->next) {
        HandlerNode *n = *link;
        if (n->handler != handler || n->removed)
            continue;
        if (g_delivering) {
            n->removed = true; // the running walk unlinks it
        } else {
            *link = n->next;
            std::free(n);
        }
        return 0;
    }
    // Not walked by anyone: unlinked at once.
    for (HandlerNode **link = &g_pending; *link; link = &(*link)->next) {
        HandlerNode *n = *link;
        if (n->handler == handler) {
            *link = n->next;
            std::free(n);
            return 0;
        }
    }
    return -EINVAL;
}

void event_mgr_trigger_event(int id, const void *data, size_t size) {
    trigger(id, data, size, false);
}

void event_mgr_trigger_event_unique(int id, const void *data, size_t size) {
    trigger(id, data, size, true);
}

size_t event_mgr_get_num_triggered_events(void) {
    return linked_map_get_size(&g_queues[g_receiving]);
}

int event_mgr_register_ext_event_and_err_handler(int fd, event_mgr_ext_read_fn read,
                                                 event_mgr_ext_error_fn error, void *context,
                                                 const char *name) {
    if (fd < 0) {
        sysprt_err(nullptr, "Invalid event_fd '%d'", fd);
        return -EINVAL;
    }
    auto *r = static_cast<ExtRecord *>(std::malloc(sizeof(ExtRecord)));
    if (!r) {
        sysprt_err(nullptr, "Insufficient memory");
        return -ENOMEM;
    }
    *r = ExtRecord{fd, context, read, error, name};
    ++g_ext_changes;
    // The host must not keep calling back with the record replaced below.
    if (ext_record(fd))
        fd_mgr_remove(fd);
    if (linked_map_put(&g_ext, fd_key(fd), r) != 0) {
        sysprt_err(nullptr, "Failed to put ext event handler in map!");
        std::free(r);
        return RDC_FAIL_GENERAL;
    }
    if (!add_ext_to_host(r)) {
        sysprt_err(nullptr, "Failed to register ext event handler at radiod worker.");
        linked_map_remove_and_free(&g_ext, fd_key(fd));
        return RDC_FAIL_GENERAL;
    }
    return 0;
}

int event_mgr_register_ext_event_handler(int fd, event_mgr_ext_read_fn read, void *context,
                                         const char *name) {
    return event_mgr_register_ext_event_and_err_handler(fd, read, nullptr, context, name);
}

int event_mgr_unregister_ext_event_handler(int fd) {
    // Only descriptors registered here leave the host: the number may be
    // another component's registration.
    if (ext_record(fd)) {
        ++g_ext_changes;
        fd_mgr_remove(fd);
        linked_map_remove_and_free(&g_ext, fd_key(fd));
    }
    return 0;
}

const char *event_mgr_get_fd_info_string(int fd) {
    Lock lock;
    return fd >= 0 && fd == g_trigger.fd ? "event_mgr internal event" : nullptr;
}

} // extern "C"
