// Event manager through the radiod host loop against libevent: events per
// second from trigger to handler with 1,000 and 10,000 queued at once. The
// reference does what the event manager must: each event's data copied at the
// trigger under a mutex (triggers come from any thread), a timed call per event
// (event_base_once, no wait), the handler reached through a pointer and timed
// with the same clock reads against the pass's budget of
// EVENT_MGR_PASS_USEC (a pass over it ends: event_base_loopbreak), at most 201
// callbacks per loop pass (event_config_set_max_dispatch_interval). What still
// differs: libevent's own queue and timer heap against the manager's two lists
// and its trigger socket. A second line gives a std::deque
// with an eventfd wake-up, which copies nothing and keeps no timers. Prints the
// figures and the ratios, and what a queue would cost that searched for an
// equal key on every append (linked_map_put).
#include <event2/event.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>

#include <radiod/host.h>

#include "radiodcommon/event_mgr.h"
#include "radiodcommon/fd_mgr.h"
#include "radiodcommon/linked_map.h"
#include "radiodcommon/map_utils.h"
#include "radiodcommon/time_util.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kRounds = 5;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

size_t g_delivered = 0;
uint64_t g_sum = 0;

void handler(void *, const event_mgr_event *ev) {
    ++g_delivered;
    g_sum += static_cast<uint64_t>(*static_cast<const int *>(ev->data));
}

// Events per second from the first trigger to the last handler call, best of
// kRounds: queued triggers, then loop passes until every event is delivered.
template <class Queue>
double events_per_second(Queue &queue, size_t queued) {
    double best = 0;
    for (int r = 0; r < kRounds; ++r) {
        g_delivered = 0;
        auto t0 = Clock::now();
        for (size_t i = 0; i < queued; ++i) {
            int value = static_cast<int>(i);
            queue.trigger(1, &value, sizeof value);
        }
        while (g_delivered < queued)
            queue.pass();
        best = std::max(best, queued / seconds_since(t0));
    }
    return best;
}

struct EventManager {
    void trigger(int id, const void *data, size_t size) { event_mgr_trigger_event(id, data, size); }
    void pass() { radiod_host_pass(0); }
};

bool over_budget(const time_util_tstamp &start, const time_util_tstamp &now) {
    time_util_tstamp d{};
    time_util_sub(&now, &start, &d);
    return static_cast<uint64_t>(d.sec) * 1000000u + static_cast<uint64_t>(d.usec) >
           EVENT_MGR_PASS_USEC;
}

// The reference: each event a one-shot timed call of libevent's loop with a
// copy of its data made under a mutex, the handler behind a pointer and timed
// against the pass's budget, 201 callbacks per pass.
struct LibeventReference {
    struct Copy {
        LibeventReference *owner;
        event_mgr_event ev;
        event_mgr_handler_fn fn;
        int value;
    };
    event_base *base = nullptr;
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    time_util_tstamp pass_start{};

    LibeventReference() {
        event_config *cfg = event_config_new();
        event_config_set_max_dispatch_interval(cfg, nullptr, EVENT_MGR_EVENTS_PER_PASS, 0);
        base = event_base_new_with_config(cfg);
        event_config_free(cfg);
    }
    ~LibeventReference() { event_base_free(base); }

    static void run(evutil_socket_t, short, void *arg) {
        auto *c = static_cast<Copy *>(arg);
        time_util_tstamp start{}, end{};
        time_util_now(&start);
        c->fn(nullptr, &c->ev);
        time_util_now(&end);
        if (over_budget(start, end))
            std::fprintf(stderr, "handler over the budget\n");
        if (over_budget(c->owner->pass_start, end))
            event_base_loopbreak(c->owner->base);
        std::free(c);
    }
    void trigger(int id, const void *data, size_t size) {
        auto *c = static_cast<Copy *>(std::malloc(sizeof(Copy)));
        c->owner = this;
        std::memcpy(&c->value, data, std::min(size, sizeof c->value));
        c->ev.id = id;
        c->ev.data = &c->value;
        c->fn = handler;
        const timeval now{0, 0};
        pthread_mutex_lock(&lock);
        if (event_base_once(base, -1, EV_TIMEOUT, run, c, &now) != 0)
            std::fprintf(stderr, "event_base_once failed\n");
        pthread_mutex_unlock(&lock);
    }
    void pass() {
        time_util_now(&pass_start);
        event_base_loop(base, EVLOOP_ONCE | EVLOOP_NONBLOCK);
    }
};

// The toy: the same events in a std::deque, woken through an eventfd
// that becomes readable when the queue gets its first event.
struct Toy {
    struct Event {
        int id;
        int value;
    };
    std::deque<Event> queue;
    int efd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);

    void wake() {
        uint64_t one = 1;
        if (::write(efd, &one, sizeof one) != sizeof one)
            std::perror("eventfd write");
    }
    ~Toy() { ::close(efd); }

    void trigger(int id, const void *data, size_t) {
        if (queue.empty())
            wake();
        queue.push_back(Event{id, *static_cast<const int *>(data)});
    }
    void pass() {
        pollfd p{efd, POLLIN, 0};
        if (::poll(&p, 1, 0) <= 0)
            return;
        uint64_t n = 0;
        if (::read(efd, &n, sizeof n) != sizeof n)
            return;
        for (int i = 0; i < EVENT_MGR_EVENTS_PER_PASS && !queue.empty(); ++i) {
            Event ev = queue.front();
            queue.pop_front();
            ++g_delivered;
            g_sum += static_cast<uint64_t>(ev.value);
        }
        if (!queue.empty())
            wake();
    }
};

// Appending fresh records with the equal-key search of linked_map_put.
double searched_appends(size_t queued) {
    linked_map m;
    linked_map_init_num_val(&m, nullptr);
    auto t0 = Clock::now();
    for (size_t i = 0; i < queued; ++i)
        linked_map_put(&m, reinterpret_cast<void *>(i + 1), nullptr);
    double s = seconds_since(t0);
    linked_map_clear(&m);
    return queued / s;
}

} // namespace

int main() {
    fd_mgr_init(radiod_host_fd_add, radiod_host_fd_remove, radiod_host_fd_request_write);
    if (event_mgr_init() != 0) {
        std::fprintf(stderr, "event manager did not start\n");
        return 1;
    }
    event_mgr_handler h{nullptr, "bench", handler};
    event_mgr_register(&h);
    std::printf("events from trigger to handler, best of %d rounds; ratio = event manager / "
                "reference\n",
                kRounds);
    for (size_t queued : {size_t{1000}, size_t{10000}}) {
        LibeventReference libevent;
        Toy toy_queue;
        EventManager manager;
        double lev = events_per_second(libevent, queued);
        double toy = events_per_second(toy_queue, queued);
        double mgr = events_per_second(manager, queued);
        std::printf("%6zu queued: event manager %12.0f events/s, libevent event_base_once %12.0f "
                    "events/s, ratio %6.3f\n",
                    queued, mgr, lev, mgr / lev);
        std::printf("%6zu queued: std::deque + eventfd (no copy, no timers) %12.0f events/s, "
                    "ratio %6.3f\n",
                    queued, toy, mgr / toy);
    }
    for (size_t queued : {size_t{1000}, size_t{10000}})
        std::printf("%6zu queued: appends with linked_map_put's key search %12.0f appends/s "
                    "(the queues skip it)\n",
                    queued, searched_appends(queued));
    event_mgr_unregister(&h);
    event_mgr_deinit();
    fd_mgr_deinit();
    return g_sum == 0;
}
