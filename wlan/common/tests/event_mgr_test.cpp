// Event manager, external descriptors, work items and timers on the radiod
// host loop, run pass by pass with libvekcsock's stepped clock.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <radiod/host.h>
#include <vekcsock/vekcsock_test.h>

#include "console_capture.h"
#include "radiodcommon/event_mgr.h"
#include "radiodcommon/fd_mgr.h"
#include "radiodcommon/sysprt.h"
#include "radiodcommon/timer_module.h"
#include "radiodcommon/workitem.h"

// The monotonic clock that the event manager times its passes with follows
// the loop's stepped clock while a test runs, so a handler "takes" a second
// by stepping it.
namespace {
// Read by the clock_gettime override below. It is turned on only between the fixture's clock
// install and restore, so tests outside LoopFixture see the real monotonic clock.
std::atomic<bool> g_fake_monotonic{false};
}

// Visible, so the library's calls reach it instead of the C library's.
extern "C" __attribute__((visibility("default"))) int clock_gettime(clockid_t id,
                                                                    struct timespec *ts) noexcept {
    using real_fn = int (*)(clockid_t, struct timespec *);
    // Looked up once through RTLD_NEXT, so that calls this override does not fake reach the next
    // clock_gettime in link order rather than recursing into itself.
    static real_fn real = reinterpret_cast<real_fn>(dlsym(RTLD_NEXT, "clock_gettime"));
    // Only CLOCK_MONOTONIC is faked, and only while the flag is set; every other clock id falls
    // through to the real call.
    if (g_fake_monotonic.load() && id == CLOCK_MONOTONIC) {
        // Splits the stepped clock's milliseconds into seconds and nanoseconds. For example,
        // 1001500 ms gives tv_sec 1001 and tv_nsec 500000000.
        uint64_t ms = csock_test_clock_now_ms();
        ts->tv_sec = static_cast<time_t>(ms / 1000);
        ts->tv_nsec = static_cast<long>(ms % 1000) * 1000000;
        return 0;
    }
    return real(id, ts);
}

namespace {

using rdc_test::SinkRecord;

// One handler call as probe_cb saw it, compared in order by the test bodies.
struct Seen {
    std::string handler;
    int id;
    int value; // the event's data as an int, -1 without data
};

// Handlers that record what they see and may act inside their call.
struct Probe {
    // Registration record handed to event_mgr_register. Its context points back at this Probe, so
    // the Probe must not move while it is registered.
    event_mgr_handler rec{};
    std::string name;
    // Shared fixture log that every probe appends to, so calls from different handlers interleave
    // in the real call order.
    std::vector<Seen> *seen = nullptr;
    // Optional step run after recording, inside the handler call, so a test can trigger, register
    // or unregister while the event manager is dispatching.
    std::function<void(Probe &, const event_mgr_event &)> act;
};

// Shared callback for all probes. It records handler name, event id and value, then runs the
// probe's act.
void probe_cb(void *context, const event_mgr_event *ev) {
    auto *p = static_cast<Probe *>(context);
    // Reads the event's data as an int, which assumes whoever triggered with data passed at least
    // an int; tests that pass no data get -1.
    int value = ev->data ? *static_cast<const int *>(ev->data) : -1;
    p->seen->push_back(Seen{p->name, ev->id, value});
    if (p->act)
        p->act(*p, *ev);
}

// Brings up the stepped clock, the descriptor manager, the event manager and the work items, then
// checks in TearDown that each left nothing on the host.
class LoopFixture : public rdc_test::LoggingTest {
public:
    void SetUp() override {
        // The stepped clock starts at 1000000 ms, before the monotonic override is enabled, so the
        // override's first reading already comes from the installed clock.
        csock_test_clock_install(1000000);
        g_fake_monotonic = true;
        // Must come before event_mgr_init and workitem_init, which hand their sockets to the host
        // through these functions. FdMgrTest shows both inits fail without it.
        fd_mgr_init(radiod_host_fd_add, radiod_host_fd_remove, radiod_host_fd_request_write);
        ASSERT_EQ(event_mgr_init(), 0);
        ASSERT_EQ(workitem_init(), 0);
        // A successful init leaves a valid trigger descriptor, which TearDown expects to go back
        // to -1 after deinit.
        ASSERT_GE(int_event_trigger_fd, 0);
        LoggingTest::SetUp();
    }
    void TearDown() override {
        // Probes still registered are unregistered before deinit. A test may have unregistered
        // some already, and those calls are not checked.
        for (auto &p : probes_)
            event_mgr_unregister(&p.rec);
        for (int fd : ext_fds_)
            event_mgr_unregister_ext_event_handler(fd);
        // Deinit order is the reverse of SetUp, and every one runs before the host and slab
        // checks, so those checks see what deinit released.
        event_mgr_deinit();
        workitem_deinit();
        fd_mgr_deinit();
        EXPECT_EQ(int_event_trigger_fd, -1);
        // Everything left the host, and no timer record is left behind.
        EXPECT_EQ(radiod_host_watch_count(), 0u);
        // A timer a test made and did not remove would leave a slab record here or a running
        // ctimer in the next check.
        EXPECT_EQ(slab_test_live_count("timer_module"), 0);
        EXPECT_EQ(ctimer_test_running_count(), 0u);
        // Only read ends are closed here. Write ends are closed by the tests themselves.
        for (int fd : close_fds_)
            ::close(fd);
        // The flag is cleared before the stepped clock is restored, so no call reads the fake
        // monotonic clock after it is gone.
        g_fake_monotonic = false;
        csock_test_clock_restore();
    }

    // Makes a probe that lives as long as the fixture. With registered false, the record is filled
    // but left for the test to register.
    Probe &probe(const std::string &name, bool registered = true) {
        // A deque keeps references valid across emplace_back, so the &p context and the name
        // pointer stored in earlier records stay good as more probes are added.
        Probe &p = probes_.emplace_back();
        p.name = name;
        p.seen = &seen_;
        // The handler name is the c_str of the probe's own string, valid while the probe lives and
        // its name is unchanged.
        p.rec = event_mgr_handler{&p, probes_.back().name.c_str(), probe_cb};
        if (registered) {
            EXPECT_EQ(event_mgr_register(&p.rec), 0);
        }
        return p;
    }
    // One pass of the host loop. Its int result is 0 when the pass found nothing to do, as the
    // events test checks.
    int pass() { return radiod_host_pass(0); }
    // Returns everything recorded so far and leaves the log empty for the next pass.
    std::vector<Seen> take() { return std::exchange(seen_, {}); }
    std::vector<int> take_ids() {
        std::vector<int> ids;
        for (const auto &s : take())
            ids.push_back(s.id);
        return ids;
    }
    // Handler and id of each call, in order.
    std::vector<std::string> take_calls() {
        // Each entry is the handler name followed by the id; for example, probe "b" seeing event 1
        // gives "b1".
        std::vector<std::string> calls;
        for (const auto &s : take())
            calls.push_back(s.handler + std::to_string(s.id));
        return calls;
    }
    // A pipe whose read end is closed by the fixture.
    std::pair<int, int> pipe_pair() {
        int p[2];
        // Non-blocking, so ext_read's drain loop ends when read returns -1 with the pipe empty,
        // rather than blocking the pass.
        EXPECT_EQ(::pipe2(p, O_CLOEXEC | O_NONBLOCK), 0);
        close_fds_.push_back(p[0]);
        return {p[0], p[1]};
    }

    // Probes are kept in a deque so their addresses stay fixed; see probe().
    std::deque<Probe> probes_;
    std::vector<Seen> seen_;
    // Descriptors TearDown unregisters from the event manager. Tests whose descriptor is dropped
    // by the loop leave it out.
    std::vector<int> ext_fds_;
    std::vector<int> close_fds_;
};

// Every edge case of the loop's services is one row: a name and its steps.
struct EdgeCase {
    // The test name gtest shows, taken from the row by the name generator at
    // INSTANTIATE_TEST_SUITE_P.
    const char *name;
    void (*run)(LoopFixture &f);
};

// One parameterised test runs each row's steps on a fresh fixture, so each row gets its own SetUp
// and TearDown checks.
class LoopEdgeTest : public LoopFixture, public ::testing::WithParamInterface<EdgeCase> {};

TEST_P(LoopEdgeTest, Behaves) { GetParam().run(*this); }

// Half-open range: range(201, 250) gives 201 through 249, 49 values.
std::vector<int> range(int from, int to) {
    std::vector<int> v;
    for (int i = from; i < to; ++i)
        v.push_back(i);
    return v;
}

// ------------------------------------------------------------- events

void events_in_passes_of_201_and_49(LoopFixture &f) {
    // A single handler, so each event appears exactly once in the log.
    f.probe("h");
    for (int i = 0; i < 250; ++i) {
        int value = i * 10;
        // 250 triggers with values 0, 10, …, 2490. Overwriting value right after each trigger
        // shows the handler gets the value at trigger time.
        event_mgr_trigger_event(i, &value, sizeof value);
        value = -7; // the event holds its own copy
    }
    EXPECT_EQ(event_mgr_get_num_triggered_events(), 250u);
    f.pass();
    std::vector<Seen> first = f.take();
    // One pass delivers no more than 201 events, in trigger order with their values.
    ASSERT_EQ(first.size(), 201u);
    for (int i = 0; i < 201; ++i) {
        EXPECT_EQ(first[static_cast<size_t>(i)].id, i);
        EXPECT_EQ(first[static_cast<size_t>(i)].value, i * 10);
    }
    // The second pass delivers the 49 left over, and no write is left pending on the trigger
    // descriptor afterwards.
    f.pass();
    EXPECT_EQ(f.take_ids(), range(201, 250));
    EXPECT_EQ(radiod_host_write_pending(int_event_trigger_fd), 0);
    // With the queue empty, the third pass finds nothing to do.
    EXPECT_EQ(f.pass(), 0); // nothing left: no further wake-up
}

void trigger_inside_handler_waits_for_a_later_pass(LoopFixture &f) {
    Probe &p = f.probe("h");
    // Chains 1 to 2 to 3. An event triggered during dispatch is delivered only on the next pass,
    // so one event arrives per pass.
    p.act = [](Probe &, const event_mgr_event &ev) {
        if (ev.id < 3)
            event_mgr_trigger_event(ev.id + 1, nullptr, 0);
    };
    event_mgr_trigger_event(1, nullptr, 0);
    f.pass();
    EXPECT_EQ(f.take_ids(), std::vector<int>{1});
    f.pass();
    EXPECT_EQ(f.take_ids(), std::vector<int>{2});
    f.pass();
    EXPECT_EQ(f.take_ids(), std::vector<int>{3});
    f.pass();
    // Event 3 triggers nothing more, so the fourth pass is empty.
    EXPECT_TRUE(f.take().empty());
}

// Event 1000 is triggered while event 0 is handled, behind the 9 events that do not fit in the
// first pass.
void left_over_events_go_before_newer_ones(LoopFixture &f) {
    Probe &p = f.probe("h");
    p.act = [](Probe &, const event_mgr_event &ev) {
        if (ev.id == 0)
            event_mgr_trigger_event(1000, nullptr, 0);
    };
    for (int i = 0; i < 210; ++i)
        event_mgr_trigger_event(i, nullptr, 0);
    f.pass();
    // 201 of the 210 are delivered first: 0 through 200.
    EXPECT_EQ(f.take_ids(), range(0, 201));
    f.pass();
    // The older left-overs 201 to 209 go ahead of 1000, which waits until the third pass.
    EXPECT_EQ(f.take_ids(), range(201, 210));
    f.pass();
    EXPECT_EQ(f.take_ids(), std::vector<int>{1000});
}

// Handlers are called newest first, so b is called before a for each event.
void self_unregistering_handler_is_called_no_more(LoopFixture &f) {
    Probe &a = f.probe("a");
    f.probe("b");
    a.act = [](Probe &self, const event_mgr_event &) {
        // Unregistering inside its own call succeeds once. A second attempt in the same call is
        // refused with -22, as the record is already marked.
        EXPECT_EQ(event_mgr_unregister(&self.rec), 0);
        EXPECT_EQ(event_mgr_unregister(&self.rec), -22); // marked: already gone
    };
    event_mgr_trigger_event(1, nullptr, 0);
    event_mgr_trigger_event(2, nullptr, 0);
    f.pass();
    // After a1, a is not called for event 2.
    EXPECT_EQ(f.take_calls(), (std::vector<std::string>{"b1", "a1", "b2"}));
    EXPECT_EQ(event_mgr_unregister(&a.rec), -22); // its node is gone
}

// Registration order makes b run before a, so b can unregister a ahead of a's turn for the same
// event.
void handler_unregistered_by_another_is_skipped(LoopFixture &f) {
    Probe &a = f.probe("a");
    Probe &b = f.probe("b"); // newest first: b runs before a
    b.act = [&a](Probe &, const event_mgr_event &) { event_mgr_unregister(&a.rec); };
    event_mgr_trigger_event(1, nullptr, 0);
    f.pass();
    std::vector<Seen> seen = f.take();
    // a was skipped within the very event during which it was unregistered.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].handler, "b");
}

void handlers_registered_in_a_handler_see_the_next_event_first(LoopFixture &f) {
    Probe &a = f.probe("a");
    f.probe("b");
    Probe &c = f.probe("c", false);
    Probe &d = f.probe("d", false);
    // c and d are registered during event 1 and take part from event 2 onward.
    a.act = [&](Probe &, const event_mgr_event &ev) {
        if (ev.id == 1) {
            EXPECT_EQ(event_mgr_register(&c.rec), 0);
            EXPECT_EQ(event_mgr_register(&d.rec), 0);
        }
    };
    // Expected order: for event 2, the pending registrations come in registration order (c then
    // d), ahead of the older handlers, which still run newest first.
    event_mgr_trigger_event(1, nullptr, 0);
    event_mgr_trigger_event(2, nullptr, 0);
    f.pass();
    // The earlier of the two registrations goes ahead of the later one, both
    // ahead of the older handlers.
    EXPECT_EQ(f.take_calls(), (std::vector<std::string>{"b1", "a1", "c2", "d2", "b2", "a2"}));
}

void unregistering_a_pending_registration_drops_it(LoopFixture &f) {
    Probe &a = f.probe("a");
    Probe &c = f.probe("c", false);
    // Registering and unregistering c inside the same handler call cancels the pending
    // registration; this happens for both events.
    a.act = [&](Probe &, const event_mgr_event &) {
        event_mgr_register(&c.rec);
        EXPECT_EQ(event_mgr_unregister(&c.rec), 0);
    };
    event_mgr_trigger_event(1, nullptr, 0);
    event_mgr_trigger_event(2, nullptr, 0);
    f.pass();
    EXPECT_EQ(f.take().size(), 2u); // a twice, c never
    // Afterwards c is unknown to the manager, so unregistering it gives -22.
    EXPECT_EQ(event_mgr_unregister(&c.rec), -22);
}

// Unique triggers drop a repeat id already waiting in the queue that receives triggers, but not
// one waiting in the queue being dispatched.
void unique_trigger_checks_only_the_receiving_queue(LoopFixture &f) {
    Probe &p = f.probe("h");
    // The two unique 5s collapse into one. The plain 6 joins it, for a count of 2.
    event_mgr_trigger_event_unique(5, nullptr, 0);
    event_mgr_trigger_event_unique(5, nullptr, 0);
    event_mgr_trigger_event(6, nullptr, 0);
    EXPECT_EQ(event_mgr_get_num_triggered_events(), 2u);
    p.act = [](Probe &, const event_mgr_event &ev) {
        if (ev.id != 5)
            return;
        // 6 waits only in the queue being drained: a second one is queued.
        event_mgr_trigger_event_unique(6, nullptr, 0);
        // During dispatch the count covers only the receiving queue, which now holds this new 6;
        // the 6 in the queue being dispatched is not counted.
        EXPECT_EQ(event_mgr_get_num_triggered_events(), 1u);
        // A repeat unique 6 finds the one in the receiving queue and is dropped, so the count
        // stays 1.
        event_mgr_trigger_event_unique(6, nullptr, 0);
        EXPECT_EQ(event_mgr_get_num_triggered_events(), 1u);
    };
    // The first pass delivers 5 and the original 6; the second pass delivers the 6 queued during
    // dispatch.
    f.pass();
    EXPECT_EQ(f.take_ids(), (std::vector<int>{5, 6}));
    f.pass();
    EXPECT_EQ(f.take_ids(), (std::vector<int>{6}));
}

void triggers_before_init_are_dropped_silently(LoopFixture &f) {
    f.probe("h");
    // With the manager deinitialised, triggers are dropped with no log line and are not counted.
    event_mgr_deinit();
    SinkRecord::reset();
    event_mgr_trigger_event(1, nullptr, 0);
    event_mgr_trigger_event_unique(2, nullptr, 0);
    EXPECT_TRUE(SinkRecord::messages().empty());
    EXPECT_EQ(event_mgr_get_num_triggered_events(), 0u);
    // After re-init, none of the dropped triggers come back, so the pass delivers nothing.
    ASSERT_EQ(event_mgr_init(), 0);
    f.pass();
    EXPECT_TRUE(f.take().empty());
}

void remove_id_reaches_no_handler(LoopFixture &f) {
    f.probe("h");
    // EV_ID_REMOVE is logged as skipped and not delivered to any handler, while event 3 behind it
    // is still delivered.
    event_mgr_trigger_event(EV_ID_REMOVE, nullptr, 0);
    event_mgr_trigger_event(3, nullptr, 0);
    f.pass();
    EXPECT_EQ(f.take_ids(), std::vector<int>{3});
    EXPECT_TRUE(f.logged("Skip event id EV_ID_REMOVE"));
}

void handler_over_a_second_ends_the_pass_with_warning(LoopFixture &f) {
    Probe &p = f.probe("slow");
    // Stepping the stepped clock by 1500 ms inside the handler makes the event manager's monotonic
    // reading see 1.5 s for this one call.
    p.act = [](Probe &, const event_mgr_event &ev) {
        if (ev.id == 0x1a)
            csock_test_clock_step(1500);
    };
    for (int id : {0x1a, 0x1b, 0x1c})
        event_mgr_trigger_event(id, nullptr, 0);
    // The pass ends after 0x1a, leaving 0x1b and 0x1c for the next pass. The warning names the
    // handler, shows an empty event name and the id in hex, and gives the time to three decimals.
    f.pass();
    EXPECT_EQ(f.take_ids(), std::vector<int>{0x1a});
    EXPECT_TRUE(f.logged("Event handler 'slow' expired timeout handling of event '' (0x1a) - "
                         "took 1.500 s."));
    f.pass();
    EXPECT_EQ(f.take_ids(), (std::vector<int>{0x1b, 0x1c}));
}

void deinit_frees_waiting_events_and_leaves_the_host(LoopFixture &f) {
    f.probe("h");
    // The trigger descriptor number is saved, so the test can check after deinit that the host no
    // longer watches it.
    int old = int_event_trigger_fd;
    // Four bytes, the three letters and the terminating zero, copied into the waiting event and
    // freed by deinit.
    event_mgr_trigger_event(1, "abc", 4);
    event_mgr_deinit();
    EXPECT_FALSE(radiod_host_is_watched(old));
    // The number may come back at once: a new owner meets no old registration.
    auto [r, w] = f.pipe_pair();
    ::close(w);
    // The pipe may reuse the old number. The host accepts it, which shows deinit removed the old
    // registration and did not just close the descriptor.
    EXPECT_NE(radiod_host_fd_add(r, "reuse", nullptr, nullptr, nullptr, nullptr), nullptr);
    radiod_host_fd_remove(r);
    ASSERT_EQ(event_mgr_init(), 0);
    // The event waiting at deinit was freed, not kept across re-init.
    f.pass();
    EXPECT_TRUE(f.take().empty());
}

void trigger_socket_is_recovered_after_the_host_drops_it(LoopFixture &f) {
    f.probe("h");
    // Event 7 waits while the trigger socket is shut down in both directions. The host sees the
    // hang-up on the next pass.
    int old = int_event_trigger_fd;
    event_mgr_trigger_event(7, nullptr, 0);
    // Hung up: the host drops it and calls the close callback.
    ::shutdown(old, SHUT_RDWR);
    // That pass drops the socket and runs its close callback instead of delivering 7.
    f.pass();
    EXPECT_TRUE(f.take().empty());
    // The host's close callback speaks for the function whose socket it renews.
    EXPECT_TRUE(f.logged_in(
        "event_mgr_init",
        "Internal event trigger successfully recovered. fd: " + std::to_string(old) + "."));
    // The renewed trigger socket is watched again and described the same way as the first one.
    int now = int_event_trigger_fd;
    EXPECT_GE(now, 0);
    EXPECT_TRUE(radiod_host_is_watched(now));
    EXPECT_STREQ(event_mgr_get_fd_info_string(now), "event_mgr internal event");
    // The number can repeat if the new socket reuses it. Only when it differs can the test see
    // that the old one is closed and forgotten.
    if (now != old) {
        EXPECT_EQ(::fcntl(old, F_GETFD), -1); // the dropped socket was closed
        EXPECT_EQ(event_mgr_get_fd_info_string(old), nullptr);
    }
    // The waiting event got a wake-up of the new socket.
    f.pass();
    // The renewal woke the loop for the event already waiting, so 7 arrives without a new trigger;
    // later triggers work as before.
    EXPECT_EQ(f.take_ids(), std::vector<int>{7});
    event_mgr_trigger_event(8, nullptr, 0);
    f.pass();
    EXPECT_EQ(f.take_ids(), std::vector<int>{8});
}

// ------------------------------------------------------ external descriptors

struct ExtProbe {
    int reads = 0;
    int errors = 0;
    std::vector<int> error_results; // returned in turn, then 1
};

// Drains everything readable in one call and counts the call once, whatever the byte count.
int ext_read(int fd, void *context) {
    char buf[64];
    while (::read(fd, buf, sizeof buf) > 0) {
    }
    ++static_cast<ExtProbe *>(context)->reads;
    return 0;
}

// Returns the next scripted result, then 1 once the script runs out. For example, with {0} the
// first call returns 0 and every later call returns 1.
int ext_error(int, void *context) {
    auto *p = static_cast<ExtProbe *>(context);
    int r = static_cast<size_t>(p->errors) < p->error_results.size()
                ? p->error_results[static_cast<size_t>(p->errors)]
                : 1;
    ++p->errors;
    return r;
}

void error_function_returning_0_keeps_and_1_drops_the_descriptor(LoopFixture &f) {
    auto [r, w] = f.pipe_pair();
    f.ext_fds_.push_back(r);
    // Error results script: 0 for the first error, 1 after.
    ExtProbe probe{0, 0, {0}};
    ASSERT_EQ(event_mgr_register_ext_event_and_err_handler(r, ext_read, ext_error, &probe, "pipe"),
              0);
    ASSERT_EQ(::write(w, "x", 1), 1);
    // One readable byte gives one read call.
    f.pass();
    EXPECT_EQ(probe.reads, 1);
    ::close(w); // hung up with nothing to read: broken
    // With the writer closed and nothing left to read, the pass calls the error function instead
    // of the read function and logs the descriptor and its name.
    f.pass();
    EXPECT_EQ(probe.errors, 1);
    EXPECT_TRUE(f.logged("handling error for fd '" + std::to_string(r) + "' (pipe)"));
    EXPECT_TRUE(radiod_host_is_watched(r)); // 0: still registered
    // The second error call returns 1, and the descriptor leaves the host.
    f.pass();
    EXPECT_EQ(probe.errors, 2);
    EXPECT_FALSE(radiod_host_is_watched(r)); // 1: unregistered
    // Once unregistered, the descriptor produces no more error calls.
    f.pass();
    EXPECT_EQ(probe.errors, 2);
}

void descriptor_without_error_function_is_dropped_on_error(LoopFixture &f) {
    auto [r, w] = f.pipe_pair();
    // No error function is registered, and r is left out of ext_fds_ because the loop itself drops
    // it.
    ExtProbe probe;
    ASSERT_EQ(event_mgr_register_ext_event_handler(r, ext_read, &probe, "pipe"), 0);
    ASSERT_EQ(::write(w, "data", 4), 4);
    ::close(w);
    f.pass(); // data left: read first, not dropped
    EXPECT_EQ(probe.reads, 1);
    EXPECT_TRUE(radiod_host_is_watched(r));
    // Nothing is left to read on the next pass, so the descriptor is dropped at once with no
    // callback.
    f.pass();
    EXPECT_FALSE(radiod_host_is_watched(r));
    EXPECT_EQ(probe.errors, 0);
}

void registering_a_descriptor_again_replaces_the_registration(LoopFixture &f) {
    auto [r, w] = f.pipe_pair();
    f.ext_fds_.push_back(r);
    ExtProbe first, second;
    ASSERT_EQ(event_mgr_register_ext_event_handler(r, ext_read, &first, "one"), 0);
    // A second registration of the same descriptor keeps the host's watch count unchanged, so it
    // replaces the entry rather than adding one.
    size_t watched = radiod_host_watch_count();
    ASSERT_EQ(event_mgr_register_ext_event_handler(r, ext_read, &second, "two"), 0);
    EXPECT_EQ(radiod_host_watch_count(), watched);
    ASSERT_EQ(::write(w, "x", 1), 1);
    f.pass();
    // Only the newest registration's context sees the read.
    EXPECT_EQ(first.reads, 0);
    EXPECT_EQ(second.reads, 1);
    ::close(w);
}

void external_registration_refuses_bad_descriptors(LoopFixture &f) {
    // A negative descriptor is refused with -22 before reaching the host.
    EXPECT_EQ(event_mgr_register_ext_event_handler(-3, ext_read, nullptr, "bad"), -22);
    EXPECT_TRUE(f.logged("Invalid event_fd '-3'"));
    SinkRecord::reset();
    // Already the host's (the trigger socket): the host refuses it.
    EXPECT_EQ(event_mgr_register_ext_event_handler(int_event_trigger_fd, ext_read, nullptr, "dup"),
              static_cast<int>(RDC_FAIL_GENERAL));
    EXPECT_TRUE(f.logged("Failed to register ext event handler at radiod worker."));
    // Unregistering a descriptor not registered here leaves the host alone.
    EXPECT_EQ(event_mgr_unregister_ext_event_handler(int_event_trigger_fd), 0);
    EXPECT_TRUE(radiod_host_is_watched(int_event_trigger_fd));
}

void read_without_read_function_is_reported(LoopFixture &f) {
    auto [r, w] = f.pipe_pair();
    f.ext_fds_.push_back(r);
    // Registration is accepted with no read function. The problem only shows when the descriptor
    // turns readable.
    ASSERT_EQ(event_mgr_register_ext_event_handler(r, nullptr, nullptr, "noread"), 0);
    ASSERT_EQ(::write(w, "x", 1), 1);
    f.pass();
    EXPECT_TRUE(f.logged("Invalid external event handler for FD '" + std::to_string(r) + "'"));
    ::close(w);
}

// ------------------------------------------------------------ work items

std::vector<std::string> g_ran;

// Each work item appends its letter and integer argument to g_ran, so the run order and the
// argument used can be compared as strings.
void item_f(void *arg) { g_ran.push_back("f" + std::to_string(reinterpret_cast<intptr_t>(arg))); }
void item_g(void *arg) { g_ran.push_back("g" + std::to_string(reinterpret_cast<intptr_t>(arg))); }
// Packs a small integer into the void* argument, which item_f and item_g unpack again.
void *A(intptr_t v) { return reinterpret_cast<void *>(v); }

void workitems_run_one_per_pass_and_replace_takes_the_argument(LoopFixture &f) {
    g_ran.clear();
    // With 0 as the last argument, each call adds a new item and returns 1.
    EXPECT_EQ(workitem_queue(item_f, A(1), 0), 1);
    EXPECT_EQ(workitem_queue(item_g, A(2), 0), 1);
    EXPECT_EQ(workitem_queue(item_f, A(3), 0), 1);
    // The first f takes the argument, the later one is dropped.
    EXPECT_EQ(workitem_queue(item_f, A(9), 5), 5);
    // Two items remain, so three passes run f9 then g2, and the third pass runs nothing.
    for (int i = 0; i < 3; ++i)
        f.pass();
    EXPECT_EQ(g_ran, (std::vector<std::string>{"f9", "g2"}));
    // With no g waiting, asking to replace adds a new item and returns 1.
    EXPECT_EQ(workitem_queue(item_g, A(4), 1), 1); // nothing to replace: a new item
    f.pass();
    EXPECT_EQ(g_ran.back(), "g4");
}

void the_1001st_workitem_is_refused(LoopFixture &f) {
    g_ran.clear();
    // Fills the queue to WORKITEM_MAX_QUEUED; each item is still accepted.
    for (int i = 0; i < WORKITEM_MAX_QUEUED; ++i)
        ASSERT_EQ(workitem_queue(item_f, A(i), 0), 1);
    // One more is refused with 0, and the log reports the limit count of 1000.
    EXPECT_EQ(workitem_queue(item_f, A(1000), 0), 0);
    EXPECT_TRUE(f.logged("Too many workitems are queued (1000)! Adding another is not permitted."));
    // A pass runs only the oldest item, which frees exactly one slot for the next queue call.
    f.pass();
    EXPECT_EQ(g_ran, std::vector<std::string>{"f0"});
    EXPECT_EQ(workitem_queue(item_f, A(1000), 0), 1); // room again
}

void workitem_queue_refuses_null_and_stopped(LoopFixture &f) {
    // A null function is refused with 0 and logged.
    EXPECT_EQ(workitem_queue(nullptr, nullptr, 0), 0);
    EXPECT_TRUE(f.logged("Invalid param: workitem"));
    EXPECT_EQ(workitem_queue(item_f, A(1), 0), 1);
    // After deinit, queueing is refused with 0 and logged until workitem_init runs again.
    workitem_deinit(); // the waiting item is freed unrun
    EXPECT_EQ(workitem_queue(item_f, A(1), 0), 0);
    EXPECT_TRUE(f.logged("Workitem module is not initialized!"));
    EXPECT_EQ(workitem_init(), 0);
    SinkRecord::reset();
    // A second init also returns 0 but logs that the module is already up, leaving the first one
    // in place for TearDown.
    EXPECT_EQ(workitem_init(), 0);
    EXPECT_TRUE(f.logged("Workitems are already initialized!"));
}

void workitem_socket_is_recovered_after_the_host_drops_it(LoopFixture &f) {
    g_ran.clear();
    // The work item socket is found by the name the host records for it.
    int old = radiod_host_fd_by_name("workitem");
    ASSERT_GE(old, 0);
    EXPECT_EQ(workitem_queue(item_f, A(1), 0), 1);
    ::shutdown(old, SHUT_RDWR);
    f.pass();
    // The close callback logs under workitem_init, the function whose socket it renews.
    EXPECT_TRUE(f.logged_in("workitem_init", "Close callback was called!"));
    int now = radiod_host_fd_by_name("workitem");
    EXPECT_GE(now, 0);
    // The item queued before the socket was dropped survives the renewal and runs on the next
    // pass.
    f.pass();
    EXPECT_EQ(g_ran, std::vector<std::string>{"f1"});
}

// --------------------------------------------------------------- timers

struct TimerProbe {
    int calls = 0;
    int stop_at = 0; // returns 1 on this call (0: never)
    bool remove_self = false;
};

// Counts calls and may remove its own timer during the call. It returns 1 once calls reach
// stop_at; for example, stop_at 3 gives 0, 0, 1.
int timer_cb(void *user, tmod_timer *timer) {
    auto *p = static_cast<TimerProbe *>(user);
    ++p->calls;
    if (p->remove_self)
        tmod_remove_timer(timer);
    return p->stop_at && p->calls >= p->stop_at ? 1 : 0;
}

void timer_intervals_of_0_and_1000000_us_are_refused(LoopFixture &f) {
    TimerProbe p;
    // A zero interval still makes a timer record, but leaves it inactive, so the test removes it
    // at the end.
    tmod_timer *zero = tmod_add_timer("zero", timer_cb, &p, 0, 0);
    ASSERT_NE(zero, nullptr);
    EXPECT_FALSE(tmod_is_timer_activated(zero));
    const auto &m = SinkRecord::messages();
    // Exactly two log lines: the timer's name, then the reason.
    ASSERT_EQ(m.size(), 2u);
    EXPECT_NE(m[0].find("Timer 'zero':"), std::string::npos);
    EXPECT_NE(m[1].find("Zero interval is not allowed!"), std::string::npos);
    // Both lines name the refusing function, the name line too.
    EXPECT_TRUE(f.logged_in("tmod_activate_timer", "Timer 'zero':")) << m[0];
    EXPECT_TRUE(f.logged_in("tmod_activate_timer", "Zero interval is not allowed!")) << m[1];
    SinkRecord::reset();
    struct timeval tv {
        0, 1000000
    };
    // With no name, the timer is named in the log by its own pointer, which the expected line is
    // built from.
    tmod_timer *big = tmod_add_timer_tval(nullptr, timer_cb, &p, &tv, 0);
    EXPECT_FALSE(tmod_is_timer_activated(big));
    char named[32];
    std::snprintf(named, sizeof named, "Timer '%p':", static_cast<void *>(big));
    EXPECT_TRUE(f.logged(named));
    EXPECT_TRUE(f.logged("usecs equal or more than 1000000 are not allowed!"));
    // 5000 ms of stepped time fire neither timer.
    csock_test_clock_run(5000);
    EXPECT_EQ(p.calls, 0);
    tmod_remove_timer(zero);
    tmod_remove_timer(big);
}

void timer_of_500_us_fires_after_a_millisecond_once(LoopFixture &) {
    TimerProbe p;
    struct timeval tv {
        0, 500
    };
    // 500 µs is below the stepped clock's 1 ms grain, and the timer fires within the first
    // millisecond.
    tmod_timer *tm = tmod_add_timer_tval("short", timer_cb, &p, &tv, 0);
    EXPECT_TRUE(tmod_is_timer_activated(tm));
    csock_test_clock_run(1);
    EXPECT_EQ(p.calls, 1);
    // Without flags the timer is one-shot. It is inactive after firing, and 100 ms more bring no
    // call.
    EXPECT_FALSE(tmod_is_timer_activated(tm)); // one-shot
    csock_test_clock_run(100);
    EXPECT_EQ(p.calls, 1);
    tmod_remove_timer(tm);
}

void one_shot_timer_fires_once_and_the_record_stays(LoopFixture &) {
    TimerProbe p;
    tmod_timer *tm = tmod_add_timer("once", timer_cb, &p, 2, 0);
    // A 2 s one-shot has not fired after 1999 ms.
    csock_test_clock_run(1999);
    EXPECT_EQ(p.calls, 0);
    csock_test_clock_run(10000);
    EXPECT_EQ(p.calls, 1);
    EXPECT_FALSE(tmod_is_timer_activated(tm));
    // The fired one-shot keeps its slab record, so it can be re-armed and must still be removed.
    EXPECT_EQ(slab_test_live_count("timer_module"), 1);
    // Re-arming with the same interval fires once more within 2000 ms.
    tmod_activate_timer(tm); // and can run again
    csock_test_clock_run(2000);
    EXPECT_EQ(p.calls, 2);
    tmod_remove_timer(tm);
}

void standard_timer_stops_when_its_callback_returns_1(LoopFixture &) {
    TimerProbe p;
    p.stop_at = 3;
    // The timer repeats every second until the callback returns 1, which at stop_at 3 happens on
    // the third call, long before 10000 ms.
    tmod_timer *tm = tmod_add_std_timer("std", timer_cb, &p, 1);
    csock_test_clock_run(10000);
    EXPECT_EQ(p.calls, 3);
    EXPECT_FALSE(tmod_is_timer_activated(tm));
    tmod_remove_timer(tm);
}

void periodic_timer_fires_every_second_of_a_stepped_minute(LoopFixture &) {
    TimerProbe p;
    p.stop_at = 1; // flag 2 not set: the result does not stop it
    // TMOD_FLAG_PERIODIC alone ignores the callback's 1, so the timer keeps firing.
    tmod_timer *tm = tmod_add_timer("tick", timer_cb, &p, 1, TMOD_FLAG_PERIODIC);
    // One call per stepped second, 60 in a minute, and the timer is still active.
    csock_test_clock_run(60000);
    EXPECT_EQ(p.calls, 60);
    EXPECT_TRUE(tmod_is_timer_activated(tm));
    struct timeval tv {
        0, 250000
    };
    // At 250 ms the next 1000 ms bring 4 more calls: 60 + 4 = 64.
    tmod_change_interval(tm, &tv);
    csock_test_clock_run(1000);
    EXPECT_EQ(p.calls, 64);
    // Deactivating stops the underlying ctimer. The record stays until it is removed.
    tmod_deactivate_timer(tm);
    EXPECT_EQ(ctimer_test_running_count(), 0u);
    tmod_remove_timer(tm);
}

void timer_removing_itself_in_its_callback_is_released_after_it(LoopFixture &) {
    TimerProbe p;
    p.remove_self = true;
    tmod_add_timer("self", timer_cb, &p, 1, 0);
    // The callback removes its own timer on the first call. The record is freed after the
    // callback, and no second call happens in 3000 ms.
    csock_test_clock_run(3000);
    EXPECT_EQ(p.calls, 1);
    EXPECT_EQ(slab_test_live_count("timer_module"), 0);
}

void timer_without_callback_or_interval_is_not_made(LoopFixture &f) {
    EXPECT_EQ(tmod_add_timer("nocb", nullptr, nullptr, 1, 0), nullptr);
    EXPECT_TRUE(f.logged("No callback! (nocb)"));
    // With no name, the log prints "<no name>" in place of one.
    EXPECT_EQ(tmod_add_timer_tval(nullptr, timer_cb, nullptr, nullptr, 0), nullptr);
    EXPECT_TRUE(f.logged("No interval! (<no name>)"));
    // Makes a slab allocation fail, so that the add right after it gets no record, returns nullptr
    // and logs the failure.
    slab_test_fail_nth(1);
    EXPECT_EQ(tmod_add_timer("oom", timer_cb, nullptr, 1, 0), nullptr);
    EXPECT_TRUE(f.logged("Insufficient memory"));
    // A null timer reads as not activated.
    EXPECT_EQ(tmod_is_timer_activated(nullptr), 0);
    EXPECT_EQ(timer_module_init(), 0);
    timer_module_deinit();
}

// One row per edge case. Each name must be unique and use only letters, digits and underscores,
// since gtest uses it as the test name.
const EdgeCase kEdgeCases[] = {
    {"EventsArriveInPassesOf201And49InOrder", events_in_passes_of_201_and_49},
    {"TriggerInsideHandlerWaitsForALaterPass", trigger_inside_handler_waits_for_a_later_pass},
    {"LeftOverEventsGoBeforeNewerOnes", left_over_events_go_before_newer_ones},
    {"SelfUnregisteringHandlerIsCalledNoMore", self_unregistering_handler_is_called_no_more},
    {"HandlerUnregisteredByAnotherIsSkipped", handler_unregistered_by_another_is_skipped},
    {"HandlersRegisteredInAHandlerSeeTheNextEventFirst",
     handlers_registered_in_a_handler_see_the_next_event_first},
    {"UnregisteringAPendingRegistrationDropsIt", unregistering_a_pending_registration_drops_it},
    {"UniqueTriggerChecksOnlyTheReceivingQueue", unique_trigger_checks_only_the_receiving_queue},
    {"TriggersBeforeInitAreDroppedSilently", triggers_before_init_are_dropped_silently},
    {"RemoveIdReachesNoHandler", remove_id_reaches_no_handler},
    {"HandlerOverASecondEndsThePassWithWarning", handler_over_a_second_ends_the_pass_with_warning},
    {"DeinitFreesWaitingEventsAndLeavesTheHost", deinit_frees_waiting_events_and_leaves_the_host},
    {"TriggerSocketIsRecoveredAfterTheHostDropsIt",
     trigger_socket_is_recovered_after_the_host_drops_it},
    {"ErrorFunctionReturning0KeepsAnd1DropsTheDescriptor",
     error_function_returning_0_keeps_and_1_drops_the_descriptor},
    {"DescriptorWithoutErrorFunctionIsDroppedOnError",
     descriptor_without_error_function_is_dropped_on_error},
    {"RegisteringADescriptorAgainReplacesTheRegistration",
     registering_a_descriptor_again_replaces_the_registration},
    {"ExternalRegistrationRefusesBadDescriptors", external_registration_refuses_bad_descriptors},
    {"ReadWithoutReadFunctionIsReported", read_without_read_function_is_reported},
    {"WorkitemsRunOnePerPassAndReplaceTakesTheArgument",
     workitems_run_one_per_pass_and_replace_takes_the_argument},
    {"The1001stWorkitemIsRefused", the_1001st_workitem_is_refused},
    {"WorkitemQueueRefusesNullAndStopped", workitem_queue_refuses_null_and_stopped},
    {"WorkitemSocketIsRecoveredAfterTheHostDropsIt",
     workitem_socket_is_recovered_after_the_host_drops_it},
    {"TimerIntervalsOf0And1000000UsAreRefused", timer_intervals_of_0_and_1000000_us_are_refused},
    {"TimerOf500UsFiresAfterAMillisecondOnce", timer_of_500_us_fires_after_a_millisecond_once},
    {"OneShotTimerFiresOnceAndTheRecordStays", one_shot_timer_fires_once_and_the_record_stays},
    {"StandardTimerStopsWhenItsCallbackReturns1", standard_timer_stops_when_its_callback_returns_1},
    {"PeriodicTimerFiresEverySecondOfASteppedMinute",
     periodic_timer_fires_every_second_of_a_stepped_minute},
    {"TimerRemovingItselfInItsCallbackIsReleasedAfterIt",
     timer_removing_itself_in_its_callback_is_released_after_it},
    {"TimerWithoutCallbackOrIntervalIsNotMade", timer_without_callback_or_interval_is_not_made},
};

INSTANTIATE_TEST_SUITE_P(Loop, LoopEdgeTest, ::testing::ValuesIn(kEdgeCases),
                         [](const ::testing::TestParamInfo<EdgeCase> &info) {
                             // The test name is the row's name rather than its index.
                             return std::string(info.param.name);
                         });

// ------------------------------------------------ descriptor manager alone

class FdMgrTest : public rdc_test::LoggingTest {};

// Without fd_mgr_init no host functions are set, so each call logs its own missing function: add
// returns nullptr and a write request returns 0.
TEST_F(FdMgrTest, CallsWithoutHostFunctionsLogAndFail) {
    EXPECT_EQ(fd_mgr_add(3, "x", nullptr, nullptr, nullptr, nullptr), nullptr);
    fd_mgr_remove(3);
    EXPECT_EQ(fd_mgr_request_write(3), 0);
    const auto &m = SinkRecord::messages();
    ASSERT_EQ(m.size(), 3u);
    EXPECT_NE(m[0].find("No fd add function is set!"), std::string::npos);
    EXPECT_NE(m[1].find("No fd remove function is set!"), std::string::npos);
    EXPECT_NE(m[2].find("No fd write request function is set!"), std::string::npos);
    SinkRecord::reset();
    // The event manager cannot hand its trigger socket to the host, so init fails and leaves the
    // trigger descriptor at -1.
    EXPECT_EQ(event_mgr_init(), static_cast<int>(RDC_FAIL_GENERAL));
    EXPECT_EQ(int_event_trigger_fd, -1);
    // The work item init fails too, and its last log line names the management socket.
    EXPECT_EQ(workitem_init(), static_cast<int>(RDC_FAIL_GENERAL));
    EXPECT_NE(SinkRecord::messages().back().find("Mgmt socket init failed!"), std::string::npos);
}

TEST_F(FdMgrTest, SecondInitKeepsTheFirstFunctions) {
    fd_mgr_init(radiod_host_fd_add, radiod_host_fd_remove, radiod_host_fd_request_write);
    // A second init with null functions is ignored with a log, so the host functions from the
    // first call stay in use.
    fd_mgr_init(nullptr, nullptr, nullptr);
    EXPECT_NE(SinkRecord::messages().back().find("Fd manager is already initialized!"),
              std::string::npos);
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    // Add, write request and remove go to the host through the kept functions, and the pipe is no
    // longer watched after removal.
    EXPECT_NE(fd_mgr_add(p[0], "pipe", nullptr, nullptr, nullptr, nullptr), nullptr);
    EXPECT_EQ(fd_mgr_request_write(p[0]), 0);
    fd_mgr_remove(p[0]);
    EXPECT_FALSE(radiod_host_is_watched(p[0]));
    // Deinit runs before the pipe is closed, after the descriptor has already been removed from
    // the host.
    fd_mgr_deinit();
    ::close(p[0]);
    ::close(p[1]);
}

} // namespace
