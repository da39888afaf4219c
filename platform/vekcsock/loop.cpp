// The select loop behind csock_select().
#include "loop.h"

#include <time.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <tuple>

#include <vekcsock/clogmod.h>

#include "internal.h"
#include "shared_clock.h"

namespace vekcsock {

namespace {

std::atomic<bool> g_test_clock{false};
std::atomic<uint64_t> g_test_now{0};

} // namespace

uint64_t now_ns() {
    if (g_test_clock.load(std::memory_order_acquire))
        return g_test_now.load(std::memory_order_acquire);
    if (shared_clock::active())
        return shared_clock::now_ns();
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

void test_clock_install(uint64_t start_ns) {
    g_test_now.store(start_ns, std::memory_order_release);
    g_test_clock.store(true, std::memory_order_release);
}

void test_clock_step(uint64_t ns) { g_test_now.fetch_add(ns, std::memory_order_acq_rel); }

void test_clock_restore() { g_test_clock.store(false, std::memory_order_release); }

bool test_clock_active() { return g_test_clock.load(std::memory_order_acquire); }

Loop &Loop::get() {
    static Loop *loop = new Loop; // never destroyed: callbacks may outlive statics
    return *loop;
}

// Rejects a descriptor that a live, still-valid watch already holds. A watch marked dead or
// invalid on the same fd does not block a new one. The returned pointer stays usable until
// unwatch() and the sweep that follows it.
Loop::Watch *Loop::watch(int fd, const char *name, short events,
                         std::function<void(short)> callback) {
    if (fd < 0)
        return nullptr;
    for (const auto &w : watches_)
        if (!w->dead && !w->invalid && w->fd == fd)
            return nullptr;
    try {
        // Both make_unique and the vector's growth can throw bad_alloc, and the catch turns either
        // into a nullptr result. If push_back throws, the unique_ptr still frees the new watch.
        auto w = std::make_unique<Watch>(Watch{fd, name ? name : "", events, std::move(callback)});
        Watch *raw = w.get();
        watches_.push_back(std::move(w));
        if (debug_on(kDebugCsock))
            logf("csock", "watch fd %d (%s)", fd, raw->name.c_str());
        return raw;
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}

// The callback is dropped at once, so whatever it captured is released right away. During a
// dispatch pass the entry itself stays in watches_ until run_once's own sweep, because that pass
// still holds raw Watch pointers in its who list.
void Loop::unwatch(Watch *w) {
    if (!w || w->dead)
        return;
    w->dead = true;
    w->callback = nullptr;
    if (debug_on(kDebugCsock))
        logf("csock", "unwatch fd %d (%s)", w->fd, w->name.c_str());
    if (!dispatching())
        sweep();
}

// Watches marked invalid after POLLNVAL still count here until their owner unwatches them.
size_t Loop::watch_count() const {
    return static_cast<size_t>(
        std::count_if(watches_.begin(), watches_.end(), [](const auto &w) { return !w->dead; }));
}

// Every set takes a fresh sequence number, which run_timers compares to skip expiries it collected
// before the key was replaced. The callback is held by shared_ptr, so a callback that is running
// survives its own timer being replaced or cancelled.
bool Loop::timer_set(const void *key, uint64_t due_ns, uint64_t period_ns,
                     std::function<void()> callback) {
    try {
        auto cb = std::make_shared<std::function<void()>>(std::move(callback));
        timers_[key] = Timer{due_ns, period_ns, ++seq_, std::move(cb)};
        return true;
    } catch (const std::bad_alloc &) {
        return false;
    }
}

// A timer callback may call this: run_timers looks the key up again and holds its own copy of the
// callback.
bool Loop::timer_cancel(const void *key) { return timers_.erase(key) != 0; }

bool Loop::timer_running(const void *key) const { return timers_.count(key) != 0; }

// Linear scan over all timers. UINT64_MAX means no timers, which run_once treats as no deadline.
uint64_t Loop::next_due() const {
    uint64_t due = UINT64_MAX;
    for (const auto &[key, t] : timers_)
        due = std::min(due, t.due);
    return due;
}

// Outside a pass, fn runs before later() returns.
void Loop::later(std::function<void()> fn) {
    if (!dispatching()) {
        fn();
        return;
    }
    later_.push_back(std::move(fn));
}

// Destroys the dead watches. It is called only when no pass is dispatching, since a pass holds raw
// Watch pointers.
void Loop::sweep() {
    watches_.erase(
        std::remove_if(watches_.begin(), watches_.end(), [](const auto &w) { return w->dead; }),
        watches_.end());
}

// Expiries are collected first and run afterwards, so a timer that a callback sets during this
// pass is not examined until a later pass. The tuple sort orders by due time, then by sequence
// number.
int Loop::run_timers() {
    uint64_t now = now_ns();
    // Expiries due now, earliest first; equal times in the order they were set.
    std::vector<std::tuple<uint64_t, uint64_t, const void *>> due;
    for (const auto &[key, t] : timers_)
        if (t.due <= now)
            due.emplace_back(t.due, t.seq, key);
    std::sort(due.begin(), due.end());
    int ran = 0;
    for (const auto &[when, seq, key] : due) {
        auto it = timers_.find(key);
        if (it == timers_.end() || it->second.seq != seq)
            continue; // stopped or replaced meanwhile
        std::shared_ptr<std::function<void()>> cb = it->second.callback;
        // A periodic timer moves to its previous due time plus the period. If that time has
        // already passed, it jumps to the first tick of its grid after now. Example: due 100,
        // period 30, now 200. 130 is not after now, so next = 200 + 30 - (100 % 30 = 10) = 220.
        if (it->second.period) {
            Timer &t = it->second;
            uint64_t next = t.due + t.period;
            if (next <= now)
                next = now + t.period - (now - t.due) % t.period; // drop missed ticks
            t.due = next;
        } else {
            // A one-shot timer is erased before its callback runs, so the callback can set the
            // same key again.
            timers_.erase(it);
        }
        ++ran;
        (*cb)();
    }
    return ran;
}

// Returns the number of descriptor and timer callbacks run, or a negative errno. Each pass works
// in this order: compute the wait, poll, dispatch descriptor callbacks, run due timers, sweep dead
// watches, then drain the work deferred by later().
int Loop::run_once(int timeout_ms) {
    if (dispatching()) {
        bugmsg("csock_select called from one of its own callbacks");
        return -EDEADLK;
    }
    // Following a clock that another process steps: poll in short slices
    // and report when a whole idle window passed with nothing to do.
    const bool shared = !test_clock_active() && shared_clock::participant();
    uint64_t gen = shared ? shared_clock::begin() : 0;
    uint64_t now = now_ns();
    uint64_t next = next_due();
    int wait = timeout_ms < 0 ? -1 : timeout_ms;
    if (next <= now) {
        wait = 0;
    } else if (shared) {
        // A participant waits at most one slice, so it keeps rechecking a clock that another
        // process moves without waking it.
        wait = wait < 0 ? shared_clock::slice_ms() : std::min(wait, shared_clock::slice_ms());
    } else if (next != UINT64_MAX && !test_clock_active()) {
        // A stepped clock never makes the loop wait for real time.
        uint64_t ms = (next - now + 999999) / 1000000;
        if (ms > INT_MAX)
            ms = INT_MAX;
        if (wait < 0 || static_cast<uint64_t>(wait) > ms)
            wait = static_cast<int>(ms);
    }

    std::vector<pollfd> fds;
    std::vector<Watch *> who;
    try {
        fds.reserve(watches_.size());
        who.reserve(watches_.size());
    } catch (const std::bad_alloc &) {
        return -ENOMEM; // nothing ran; the next pass tries again
    }
    for (const auto &w : watches_) {
        if (w->dead || w->invalid)
            continue;
        fds.push_back(pollfd{w->fd, w->events, 0});
        who.push_back(w.get());
    }
    int n = ::poll(fds.data(), fds.size(), wait);
    // On EINTR the pass continues with n negative. No descriptor callback runs, but due timers
    // still do.
    if (n < 0 && errno != EINTR)
        return -errno;
    // The poll returned something or was not allowed to wait: the shared clock marks this process
    // busy.
    if (shared && (n != 0 || wait == 0))
        shared_clock::busy();

    // While depth_ is positive, unwatch() and later() defer their effects.
    ++depth_;
    int ran = 0;
    for (size_t i = 0; n > 0 && i < fds.size(); ++i) {
        short rev = fds[i].revents;
        if (!rev)
            continue;
        Watch *w = who[i];
        if (w->dead)
            continue; // removed by an earlier callback of this pass
        if (rev & POLLNVAL) {
            // Left for its owner to remove; polling it again would spin.
            bugmsg("descriptor %d (%s) was closed while still in the select loop", w->fd,
                   w->name.c_str());
            w->invalid = true;
            continue;
        }
        ++ran;
        auto cb = w->callback; // the callback may unwatch itself
        cb(rev);
    }
    ran += run_timers();
    --depth_;

    sweep();
    // depth_ is already zero here, so later() called from this work runs at once instead of
    // queueing. Moving the list into pending keeps the iteration over a stable list.
    while (!later_.empty()) {
        auto pending = std::move(later_);
        later_.clear();
        for (auto &fn : pending)
            fn();
    }
    // The process reports idle only when the pass saw no activity. next_due() gives the stepper
    // the earliest timer to jump the clock to.
    if (shared)
        shared_clock::end(n != 0 || wait == 0 || ran > 0, gen, next_due());
    return ran;
}

} // namespace vekcsock
