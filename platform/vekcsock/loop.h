// The process's one select loop: descriptor watches, timers and the clock they
// read. Used by csock, ctimer, vekipc and cprocess; single-threaded.
#pragma once

#include <poll.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace vekcsock {

// The clock of every timer, in nanoseconds: monotonic, or the test clock.
uint64_t now_ns();
void test_clock_install(uint64_t start_ns);
void test_clock_step(uint64_t ns);
void test_clock_restore();
bool test_clock_active();

class Loop {
public:
    struct Watch {
        int fd;
        std::string name;
        short events;
        std::function<void(short revents)> callback;
        bool dead = false;
        bool invalid = false; // closed behind the loop's back: no longer polled
    };

    static Loop &get();

    // nullptr when fd is negative, already watched, or memory runs out.
    Watch *watch(int fd, const char *name, short events, std::function<void(short)> callback);
    void set_events(Watch *w, short events) { w->events = events; }
    // The watch stops at once; its memory goes after the running pass. Only
    // its owner ends a watch, so owners never hold a dangling one.
    void unwatch(Watch *w);
    size_t watch_count() const;

    // Timers keyed by an address; setting a key again replaces its timer.
    // period_ns 0: once. False when memory runs out.
    bool timer_set(const void *key, uint64_t due_ns, uint64_t period_ns,
                   std::function<void()> callback);
    bool timer_cancel(const void *key);
    bool timer_running(const void *key) const;
    size_t timer_count() const { return timers_.size(); }
    // Earliest due time, or UINT64_MAX.
    uint64_t next_due() const;

    // Runs fn after the running pass (at once when no pass runs): releases
    // records whose callbacks may still be on the stack.
    void later(std::function<void()> fn);

    int run_once(int timeout_ms);
    bool dispatching() const { return depth_ > 0; }

private:
    struct Timer {
        uint64_t due;
        uint64_t period;
        uint64_t seq;
        std::shared_ptr<std::function<void()>> callback;
    };
    int run_timers();
    void sweep();

    std::vector<std::unique_ptr<Watch>> watches_;
    std::unordered_map<const void *, Timer> timers_;
    std::vector<std::function<void()>> later_;
    uint64_t seq_ = 0;
    int depth_ = 0;
};

} // namespace vekcsock
