// Event manager through the radiod host loop against a std::deque with an
// eventfd wake-up: events per second from trigger to handler with 1,000 and
// 10,000 queued at once. Both deliver at most 201 events per loop pass.
// Prints the figures and the ratio, and what a queue would cost that searched
// for an equal key on every append (linked_map_put).
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <deque>

#include <radiod/host.h>

#include "radiodcommon/event_mgr.h"
#include "radiodcommon/fd_mgr.h"
#include "radiodcommon/linked_map.h"
#include "radiodcommon/map_utils.h"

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

double bench_event_mgr(size_t queued) {
    double best = 0;
    for (int r = 0; r < kRounds; ++r) {
        g_delivered = 0;
        auto t0 = Clock::now();
        for (size_t i = 0; i < queued; ++i) {
            int value = static_cast<int>(i);
            event_mgr_trigger_event(1, &value, sizeof value);
        }
        while (g_delivered < queued)
            radiod_host_pass(0);
        best = std::max(best, queued / seconds_since(t0));
    }
    return best;
}

// The reference: the same events in a std::deque, woken through an eventfd
// that becomes readable when the queue gets its first event.
struct Reference {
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
    void trigger(int id, int value) {
        if (queue.empty())
            wake();
        queue.push_back(Event{id, value});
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

double bench_reference(size_t queued) {
    Reference ref;
    double best = 0;
    for (int r = 0; r < kRounds; ++r) {
        g_delivered = 0;
        auto t0 = Clock::now();
        for (size_t i = 0; i < queued; ++i)
            ref.trigger(1, static_cast<int>(i));
        while (g_delivered < queued)
            ref.pass();
        best = std::max(best, queued / seconds_since(t0));
    }
    ::close(ref.efd);
    return best;
}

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
                "std::deque + eventfd\n",
                kRounds);
    for (size_t queued : {size_t{1000}, size_t{10000}}) {
        double ref = bench_reference(queued);
        double mgr = bench_event_mgr(queued);
        std::printf("%6zu queued: event manager %12.0f events/s, std::deque + eventfd %12.0f "
                    "events/s, ratio %6.3f\n",
                    queued, mgr, ref, mgr / ref);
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
