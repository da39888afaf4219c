/*
 * A queue of deferred function calls that the host loop runs one at a time. workitem_queue stores
 * a function and its argument in g_items and asks the fd manager to watch a wakeup socket for
 * writing. When that fires, run_one takes the first item, calls it, frees it, and asks again while
 * items remain. The state moves through stopped, starting and running in workitem_init, and back
 * to stopped in workitem_deinit; runs are requested only while the state is running. If the host
 * drops the socket, recover replaces it.
 */
#include <cstdlib>
#include <cstring>

#include "loop_internal.h"
#include "map_internal.h"
#include "radiodcommon/linked_map.h"
#include "radiodcommon/map_utils.h"
#include "radiodcommon/sysprt.h"
#include "radiodcommon/workitem.h"

namespace {

// starting is held only while workitem_init opens the socket.
enum class State { stopped = 0, starting = 1, running = 2 };

State g_state = State::stopped;
rdc::WakeupSocket g_socket;
// Keyed by the item record; the cleaner frees items that never ran.
constinit linked_map g_items{0, nullptr, nullptr, map_cleaner_mem_free, nullptr, nullptr};

void request_run() {
    if (g_state == State::running && g_socket.fd >= 0)
        fd_mgr_request_write(g_socket.fd);
}

// Exactly one item per pass keeps the host loop responsive.
int run_one(int, void *) {
    // The item leaves the queue before its function runs, so a replacing workitem_queue called
    // from inside that function adds a new item instead of editing this one.
    auto *item = static_cast<workitem *>(linked_map_remove_first(&g_items));
    if (item) {
        item->function(item->arg);
        std::free(item);
    }
    if (g_items.first)
        request_run();
    return 0;
}

int recover(int fd, void *);

// An error with no errno is reported as the fd manager refusing the socket.
bool open_socket(const char *fn = __builtin_FUNCTION(), int line = __builtin_LINE()) {
    int err = 0;
    g_socket = rdc::add_wakeup_socket("workitem", run_one, recover, &err);
    if (g_socket.fd >= 0)
        return true;
    if (err)
        sysprt_err_at(fn, line, nullptr, "Unable to create workitem socket, reason: %s",
                      std::strerror(err));
    else
        sysprt_err_at(fn, line, nullptr, "Workitems couldn't get insertet into fd mgr!");
    return false;
}

// The host dropped the socket: a new one takes its place, and queued items
// get the write request that went with the old one. Called by the host, it
// logs for workitem_init, whose socket it renews.
int recover(int fd, void *) {
    if (g_state == State::stopped)
        return 0;
    constexpr const char *kFor = "workitem_init";
    sysprt_wrn_at(kFor, __LINE__, nullptr, "Close callback was called!");
    // The new socket is opened before the old one is closed, and the old one is closed only if it
    // is the descriptor the host reported.
    rdc::WakeupSocket old = g_socket;
    bool ok = open_socket(kFor, __LINE__);
    if (old.fd == fd)
        rdc::close_wakeup_socket(old);
    if (!ok) {
        sysprt_err_at(kFor, __LINE__, nullptr, "Workitem recovery failed!");
        return 0;
    }
    if (g_items.first)
        request_run();
    return 0;
}

} // namespace

extern "C" {

int workitem_init(void) {
    if (g_state == State::running) {
        sysprt_wrn(nullptr, "Workitems are already initialized!");
        return 0;
    }
    // While starting, recover may renew the socket, but request_run does nothing.
    g_state = State::starting;
    // The map frees its values on clear, so items left on the queue are released.
    linked_map_init_num_val(&g_items, map_cleaner_mem_free);
    if (!open_socket()) {
        sysprt_err(nullptr, "Mgmt socket init failed!");
        linked_map_clear(&g_items);
        g_state = State::stopped;
        return RDC_FAIL_GENERAL;
    }
    g_state = State::running;
    return 0;
}

void workitem_deinit(void) {
    if (g_state == State::stopped)
        return;
    g_state = State::stopped;
    // The socket is taken out of the fd manager before it is closed.
    if (g_socket.fd >= 0) {
        fd_mgr_remove(g_socket.fd);
        rdc::close_wakeup_socket(g_socket);
    }
    g_socket = rdc::WakeupSocket{};
    // Queued items are freed without running.
    linked_map_clear(&g_items);
}

int workitem_queue(workitem_fn function, void *arg, int replace) {
    if (!function) {
        sysprt_err(nullptr, "Invalid param: workitem");
        return 0;
    }
    if (g_state != State::running) {
        sysprt_err(nullptr, "Workitem module is not initialized!");
        return 0;
    }
    // The first queued item with the same function takes the new argument, and later duplicates
    // are unlinked and freed, leaving one pending call. For example, queueing f(d) onto f(a),
    // g(b), f(c) gives f(d), g(b). In that case the return value is replace itself, not 1.
    if (replace) {
        bool matched = false;
        for (linked_map_node *n = g_items.first; n;) {
            linked_map_node *next = n->next;
            auto *item = static_cast<workitem *>(n->value);
            if (item->function == function) {
                if (!matched) {
                    item->arg = arg;
                    matched = true;
                } else {
                    std::free(rdc::unlink_node(&g_items, n));
                }
            }
            n = next;
        }
        if (matched) {
            request_run();
            return replace;
        }
    }
    // The limit applies only when a new item is added, not to a replacement.
    size_t queued = linked_map_get_size(&g_items);
    if (queued >= WORKITEM_MAX_QUEUED) {
        sysprt_err(nullptr, "Too many workitems are queued (%zu)! Adding another is not permitted.",
                   queued);
        return 0;
    }
    auto *item = static_cast<workitem *>(std::malloc(sizeof(workitem)));
    if (!item) {
        sysprt_err(nullptr, "Insufficient memory");
        return 0;
    }
    *item = workitem{function, arg};
    // Each item is keyed by its own address.
    if (rdc::put_new(&g_items, item, item) != 0) {
        sysprt_err(nullptr, "linked_map_put() failed!");
        std::free(item);
        return 0;
    }
    request_run();
    return 1;
}

} // extern "C"
