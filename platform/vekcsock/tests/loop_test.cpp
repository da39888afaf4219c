// The select loop's descriptor callbacks and timers, under a stepped clock.
#include <vekcsock/csock.h>
#include <vekcsock/ctimer.h>
#include <vekcsock/vekcsock_test.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

namespace {

class SteppedLoop : public ::testing::Test {
protected:
    // Starts the stepped clock at 1000000 ms and records how many descriptors are already watched,
    // so TearDown compares against that baseline instead of zero.
    void SetUp() override {
        csock_test_clock_install(1000000);
        watches_ = csock_test_watch_count();
    }
    void TearDown() override {
        // Each test must stop or free its timers and remove its descriptors before it ends.
        EXPECT_EQ(ctimer_test_running_count(), 0u) << "a test left a timer running";
        EXPECT_EQ(csock_test_watch_count(), watches_) << "a test left a descriptor in the loop";
        EXPECT_EQ(slab_test_live_count("ctimer"), 0);
        EXPECT_EQ(slab_test_live_count("csock"), 0);
        csock_test_clock_restore();
    }
    size_t watches_ = 0;
};

// A pipe whose read end is in the loop.
struct Pipe {
    int fds[2] = {-1, -1};
    // Non-blocking, so read_into's read returns at once even when the pipe is empty.
    Pipe() { EXPECT_EQ(pipe2(fds, O_NONBLOCK | O_CLOEXEC), 0); }
    ~Pipe() {
        if (fds[0] >= 0)
            close(fds[0]);
        close(fds[1]);
    }
    // Asserts the whole string was written in one call, so the reader sees exactly these bytes.
    void put(const char *s) {
        ASSERT_EQ(write(fds[1], s, strlen(s)), static_cast<ssize_t>(strlen(s)));
    }
};

struct Reader {
    std::string got;
    int calls = 0;
};

// Read callback: it counts calls and appends up to 64 bytes per call, so one pass reads what a
// short test writes.
int read_into(int fd, void *ctx) {
    auto *r = static_cast<Reader *>(ctx);
    ++r->calls;
    char buf[64];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0)
        r->got.append(buf, static_cast<size_t>(n));
    return 0;
}

TEST_F(SteppedLoop, ReadCallbackRunsOnlyWhenItsDescriptorIsReadable) {
    Pipe a, b;
    Reader ra, rb;
    csock *ha = csock_add_fd(a.fds[0], "a", read_into, &ra);
    csock *hb = csock_add_fd(b.fds[0], "b", read_into, &rb);
    ASSERT_TRUE(ha && hb);
    // csock_select returns how many callbacks it ran: 0 while nothing is written, 1 after a.put,
    // and 2 when both pipes have data.
    EXPECT_EQ(csock_select(0), 0);
    a.put("hello");
    EXPECT_EQ(csock_select(0), 1);
    EXPECT_EQ(ra.got, "hello");
    EXPECT_EQ(rb.calls, 0);
    b.put("x");
    a.put("y");
    EXPECT_EQ(csock_select(0), 2);
    EXPECT_EQ(ra.got, "helloy");
    EXPECT_EQ(rb.got, "x");
    // csock_close takes the descriptor out of the loop and leaves it open.
    csock_close(ha);
    csock_close(hb);
    // fcntl still succeeding with the flag from pipe2 shows that the descriptor stayed open.
    EXPECT_EQ(fcntl(a.fds[0], F_GETFD), FD_CLOEXEC);
    a.put("unheard");
    // After closing, written data no longer reaches the callback.
    EXPECT_EQ(csock_select(0), 0);
    EXPECT_EQ(ra.got, "helloy");
}

TEST_F(SteppedLoop, DescriptorClosedBehindTheLoopsBackIsReportedNotSpunOn) {
    Reader r;
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    csock *h = csock_add_fd(p[0], "forgotten", read_into, &r);
    ASSERT_TRUE(h);
    // Closed without csock_close, so the loop still holds a descriptor number that is no longer
    // open.
    close(p[0]);
    clogmod_test_log_clear();
    // Two passes but only one log line: the fault is reported once and the callback is never
    // called on the closed descriptor.
    csock_select(0);
    csock_select(0);
    EXPECT_EQ(r.calls, 0);
    EXPECT_EQ(clogmod_test_log(), "BUG: descriptor " + std::to_string(p[0]) +
                                      " (forgotten) was closed while still in the select loop\n");
    // The handle must still be released through csock_close even after the fault report.
    csock_close(h); // the owner's handle stays valid until then
    close(p[1]);
}

TEST_F(SteppedLoop, DescriptorIsRegisteredOnlyOnceAndNeedsACallback) {
    Pipe p;
    Reader r;
    csock *h = csock_add_fd(p.fds[0], "first", read_into, &r);
    ASSERT_TRUE(h);
    // A descriptor already in the loop is refused, as are a negative descriptor and a missing
    // callback, each giving nullptr.
    EXPECT_EQ(csock_add_fd(p.fds[0], "again", read_into, &r), nullptr);
    EXPECT_EQ(csock_add_fd(-1, "bad", read_into, &r), nullptr);
    EXPECT_EQ(csock_add_fd(p.fds[1], "nocb", nullptr, &r), nullptr);
    csock_close(h);
}

struct SelfCloser {
    csock *self = nullptr;
    csock *other = nullptr;
    int calls = 0;
};

// Reads one byte, then closes the other handle (which may be null) and its own handle from inside
// the callback.
int close_both(int fd, void *ctx) {
    auto *s = static_cast<SelfCloser *>(ctx);
    ++s->calls;
    char c;
    (void)!read(fd, &c, 1);
    csock_close(s->other);
    csock_close(s->self);
    return 0;
}

TEST_F(SteppedLoop, CallbackMayCloseItselfAndAnotherReadyDescriptor) {
    Pipe a, b;
    SelfCloser sa, sb;
    sa.self = csock_add_fd(a.fds[0], "a", close_both, &sa);
    sb.self = csock_add_fd(b.fds[0], "b", close_both, &sb);
    sa.other = sb.self;
    // Only a's callback closes another handle; b's passes null.
    sb.other = nullptr;
    a.put("1");
    b.put("1");
    csock_select(0);
    // Whichever ran first closed both; the closed one was not called.
    EXPECT_EQ(sa.calls + sb.calls, 1);
}

// Timer bookkeeping for the tests below.
struct Ticks {
    // Stepped-clock time of each call, in ms.
    std::vector<uint64_t> at_ms;
    void *record = nullptr;
    // 0 means never stop from inside.
    int stop_after = 0; // unsetup from inside the callback after this many
    bool free_inside = false;
};

// Timer callback: it checks the record handed back is the one set up, then stops or frees the
// timer once stop_after calls are reached.
void tick(void *record, void *ctx) {
    auto *t = static_cast<Ticks *>(ctx);
    EXPECT_EQ(record, t->record);
    t->at_ms.push_back(csock_test_clock_now_ms());
    if (t->stop_after && static_cast<int>(t->at_ms.size()) == t->stop_after) {
        if (t->free_inside)
            ctimer_free_internal(nullptr, record);
        else
            EXPECT_EQ(ctimer_unsetup_internal(nullptr, record), 0);
    }
}

// Interval in ms: unit 1000 means interval/1000 seconds, for example 5000 gives 5 s. Module is
// null, delivery is through the loop, and first and flags are 0.
int setup(Ticks &t, int kind, unsigned long ms) {
    return ctimer_setup_internal(nullptr, t.record, CTIMER_DELIVER_LOOP, kind, ms, 1000, tick, &t,
                                 0, 0);
}

TEST_F(SteppedLoop, OneShotTimerFiresOnceWhenItsTimeComes) {
    int rec;
    Ticks t;
    t.record = &rec;
    ASSERT_EQ(ctimer_init(), 0);
    ASSERT_EQ(setup(t, CTIMER_ONCE, 5000), 0);
    EXPECT_EQ(ctimer_test_running_count(), 1u);
    // At 4999 ms the 5000 ms timer is one millisecond short of due.
    csock_test_clock_step(4999);
    csock_select(0);
    EXPECT_TRUE(t.at_ms.empty());
    csock_test_clock_step(1);
    EXPECT_EQ(csock_select(0), 1);
    ASSERT_EQ(t.at_ms.size(), 1u);
    // Set up at 1000000 ms and due 5000 ms later.
    EXPECT_EQ(t.at_ms[0], 1005000u);
    // A further minute shows a one-shot timer does not fire again and is no longer counted as
    // running.
    csock_test_clock_run(60000);
    EXPECT_EQ(t.at_ms.size(), 1u);
    EXPECT_EQ(ctimer_test_running_count(), 0u);
    ctimer_free_internal(nullptr, &rec);
}

TEST_F(SteppedLoop, PeriodicTimerFiresEveryIntervalOverTenMinutes) {
    int rec;
    Ticks t;
    t.record = &rec;
    ASSERT_EQ(setup(t, CTIMER_PERIODIC, 10000), 0);
    // 600000 / 10000 gives 60 ticks, at 1000000 + 10000 * (i + 1), for example 1010000 for the
    // first.
    EXPECT_EQ(csock_test_clock_run(600000), 60);
    ASSERT_EQ(t.at_ms.size(), 60u);
    for (size_t i = 0; i < t.at_ms.size(); ++i)
        EXPECT_EQ(t.at_ms[i], 1000000u + 10000u * (i + 1)) << i;
    ctimer_free_internal(nullptr, &rec);
}

TEST_F(SteppedLoop, PeriodicTimerKeepsItsPhaseAndDropsMissedTicks) {
    int rec;
    Ticks t;
    t.record = &rec;
    ASSERT_EQ(setup(t, CTIMER_PERIODIC, 1000), 0);
    // Ticks due at 1001000, 1002000 and 1003000 pass unserved; the next pass runs the callback
    // once, at 1003500.
    csock_test_clock_step(3500); // three ticks missed while the loop did not run
    EXPECT_EQ(csock_select(0), 1);
    // The next tick keeps the original phase at 1004000, not 1003500 + 1000, so 499 ms later
    // nothing fires and 1 ms more does.
    csock_test_clock_step(499);
    EXPECT_EQ(csock_select(0), 0);
    csock_test_clock_step(1);
    EXPECT_EQ(csock_select(0), 1);
    EXPECT_EQ(t.at_ms, (std::vector<uint64_t>{1003500, 1004000}));
    ctimer_free_internal(nullptr, &rec);
}

TEST_F(SteppedLoop, TimersExpireInTimeOrder) {
    int r1, r2, r3;
    std::vector<int> order;
    struct Ctx {
        std::vector<int> *order;
        int id;
    } c1{&order, 1}, c2{&order, 2}, c3{&order, 3};
    auto cb = [](void *, void *ctx) {
        auto *c = static_cast<Ctx *>(ctx);
        c->order->push_back(c->id);
    };
    // Interval/unit gives seconds: 3/1 = 3 s, 1500/1000 = 1.5 s, 2000000/1000000 = 2 s.
    ASSERT_EQ(ctimer_setup_internal(nullptr, &r1, 2, CTIMER_ONCE, 3, 1, cb, &c1, 0, 0), 0); // 3 s
    ASSERT_EQ(ctimer_setup_internal(nullptr, &r2, 2, CTIMER_ONCE, 1500, 1000, cb, &c2, 0, 0),
              0); // 1.5 s
    ASSERT_EQ(ctimer_setup_internal(nullptr, &r3, 2, CTIMER_ONCE, 2000000, 1000000, cb, &c3, 0, 0),
              0); // 2 s
    csock_test_clock_step(10000); // all due in one pass
    EXPECT_EQ(csock_select(0), 3);
    // All three are due in one pass, and they run in due order 2, 3, 1 instead of setup order.
    EXPECT_EQ(order, (std::vector<int>{2, 3, 1}));
    for (void *r : {static_cast<void *>(&r1), static_cast<void *>(&r2), static_cast<void *>(&r3)})
        ctimer_free_internal(nullptr, r);
}

TEST_F(SteppedLoop, CallbackMayStopOrReleaseItsOwnTimer) {
    for (bool free_inside : {false, true}) {
        int rec;
        Ticks t;
        t.record = &rec;
        t.stop_after = 3;
        t.free_inside = free_inside;
        ASSERT_EQ(setup(t, CTIMER_PERIODIC, 100), 0);
        // The 100 ms timer stops itself at its third tick (1000300), so the rest of the run adds
        // no calls.
        csock_test_clock_run(2000);
        EXPECT_EQ(t.at_ms.size(), 3u) << free_inside;
        if (free_inside) {
            // A timer freed from its own callback is gone, so unsetup finds nothing.
            EXPECT_EQ(ctimer_unsetup_internal(nullptr, &rec), -ENOENT);
        } else {
            // A stopped timer starts again with new values.
            t.stop_after = 0;
            ASSERT_EQ(setup(t, CTIMER_ONCE, 700), 0);
            // Set up again at 1002000 as a one-shot of 700 ms, it fires at 1002700 within this
            // run, making four calls.
            csock_test_clock_run(2000);
            EXPECT_EQ(t.at_ms.size(), 4u);
            ctimer_free_internal(nullptr, &rec);
        }
    }
}

TEST_F(SteppedLoop, SettingUpARunningTimerAgainRestartsIt) {
    int rec;
    Ticks t;
    t.record = &rec;
    ASSERT_EQ(setup(t, CTIMER_PERIODIC, 1000), 0);
    csock_test_clock_step(900);
    // Setting up again at 1000900 restarts the period from there, so the only tick up to 1002400
    // is at 1001900.
    ASSERT_EQ(setup(t, CTIMER_PERIODIC, 1000), 0);
    csock_test_clock_run(1500);
    EXPECT_EQ(t.at_ms, (std::vector<uint64_t>{1001900}));
    // The restart reuses the existing record instead of allocating a second one.
    EXPECT_EQ(slab_test_live_count("ctimer"), 1);
    ctimer_free_internal(nullptr, &rec);
}

TEST_F(SteppedLoop, BadTimerArgumentsAreRefused) {
    int rec;
    auto cb = [](void *, void *) {};
    struct Case {
        const char *what;
        void *module;
        void *record;
        int delivery, kind;
        unsigned long interval, unit;
        ctimer_callback callback;
        int first, flags;
    };
    // Each case changes one field of a baseline that is otherwise accepted: null module, a record,
    // delivery 2, kind 3, 1/1 s, a callback, first 0 and flags 0. For example 1 / 2000000000 s is
    // half a nanosecond.
    const Case cases[] = {
        {"module", &rec, &rec, 2, 3, 1, 1, cb, 0, 0},
        {"no record", nullptr, nullptr, 2, 3, 1, 1, cb, 0, 0},
        {"delivery", nullptr, &rec, 1, 3, 1, 1, cb, 0, 0},
        {"kind", nullptr, &rec, 2, 2, 1, 1, cb, 0, 0},
        {"zero interval", nullptr, &rec, 2, 3, 0, 1000, cb, 0, 0},
        {"zero unit", nullptr, &rec, 2, 3, 1, 0, cb, 0, 0},
        {"below a nanosecond", nullptr, &rec, 2, 3, 1, 2000000000ul, cb, 0, 0},
        {"no callback", nullptr, &rec, 2, 3, 1, 1, nullptr, 0, 0},
        {"first", nullptr, &rec, 2, 3, 1, 1, cb, 1, 0},
        {"flags", nullptr, &rec, 2, 3, 1, 1, cb, 0, 1},
    };
    for (const auto &c : cases)
        EXPECT_EQ(ctimer_setup_internal(c.module, c.record, c.delivery, c.kind, c.interval, c.unit,
                                        c.callback, nullptr, c.first, c.flags),
                  -EINVAL)
            << c.what;
    // A record that was never set up gives -ENOENT.
    EXPECT_EQ(ctimer_unsetup_internal(nullptr, &rec), -ENOENT);
    ctimer_free_internal(nullptr, &rec); // unknown: nothing happens
}

TEST_F(SteppedLoop, TimerSetupFailsCleanlyWhenMemoryRunsOut) {
    int rec;
    Ticks t;
    t.record = &rec;
    slab_test_fail_nth(1);
    // The failed allocation gives -ENOMEM and leaves nothing registered, as the checks below
    // confirm.
    EXPECT_EQ(setup(t, CTIMER_ONCE, 10), -ENOMEM);
    slab_test_fail_nth(0);
    EXPECT_EQ(slab_test_live_count("ctimer"), 0);
    EXPECT_EQ(ctimer_unsetup_internal(nullptr, &rec), -ENOENT);
    csock_test_clock_run(100);
    EXPECT_TRUE(t.at_ms.empty());
}

TEST_F(SteppedLoop, SteppedClockNeverMakesTheLoopWaitForRealTime) {
    int rec;
    Ticks t;
    t.record = &rec;
    ASSERT_EQ(setup(t, CTIMER_ONCE, 3600000), 0); // an hour
    timespec a{}, b{};
    clock_gettime(CLOCK_MONOTONIC, &a);
    // The hour-long timer is far from due on the stepped clock, so the 50 ms pass must not wait in
    // real time either.
    EXPECT_EQ(csock_select(50), 0);
    clock_gettime(CLOCK_MONOTONIC, &b);
    double waited = static_cast<double>(b.tv_sec - a.tv_sec) + (b.tv_nsec - a.tv_nsec) / 1e9;
    EXPECT_LT(waited, 1.0);
    // Stepping a full hour makes the timer due, and it fires exactly once.
    EXPECT_EQ(csock_test_clock_run(3600000), 1);
    ctimer_free_internal(nullptr, &rec);
}

TEST(RealClockLoop, NextTimerBoundsTheWait) {
    int rec;
    bool fired = false;
    auto cb = [](void *, void *ctx) { *static_cast<bool *>(ctx) = true; };
    // Read the start before the timer is set: a preemption between the two
    // must not shorten the wait the test sees.
    timespec a{}, b{};
    clock_gettime(CLOCK_MONOTONIC, &a);
    // 20/1000 s gives a 20 ms timer on the real clock, since this test installs no stepped clock.
    ASSERT_EQ(ctimer_setup_internal(nullptr, &rec, 2, CTIMER_ONCE, 20, 1000, cb, &fired, 0, 0), 0);
    // No descriptor is ready; an unlimited pass must still end for the timer.
    for (int i = 0; i < 10 && !fired; ++i)
        csock_select(-1);
    clock_gettime(CLOCK_MONOTONIC, &b);
    EXPECT_TRUE(fired);
    double waited = static_cast<double>(b.tv_sec - a.tv_sec) + (b.tv_nsec - a.tv_nsec) / 1e9;
    // The timer cannot fire before 20 ms, so any shorter wait would mean it fired early.
    EXPECT_GE(waited, 0.0199); // floating-point slack only
    EXPECT_LT(waited, 2.0);
    ctimer_free_internal(nullptr, &rec);
}

TEST(Str2Inaddr, OnlyDottedQuadsAreAddresses) {
    struct Case {
        const char *text;
        int result;
        uint32_t host_order;
    };
    const Case cases[] = {
        {"192.168.77.1", 0, 0xC0A84D01},
        {"0.0.0.0", 0, 0},
        {"255.255.255.255", 0, 0xFFFFFFFF},
        {"1.2.3", -1, 0},
        {"1.2.3.4.5", -1, 0},
        {"256.1.1.1", -1, 0},
        {"1.2.3.4 ", -1, 0},
        {"", -1, 0},
        {"0x7f.0.0.1", -1, 0},
        {"fe80::1", -1, 0},
    };
    // Only exactly four decimal parts of at most 255 with nothing after them are accepted. Hex,
    // extra spaces, missing or extra parts and IPv6 forms all give -1.
    for (const auto &c : cases) {
        in_addr a{};
        EXPECT_EQ(csock_str2inaddr(c.text, &a), c.result) << c.text;
        if (c.result == 0) {
            EXPECT_EQ(ntohl(a.s_addr), c.host_order) << c.text;
        }
    }
    // A null output pointer still returns 0 for a valid address; a null text gives -1.
    EXPECT_EQ(csock_str2inaddr("10.0.0.1", nullptr), 0);
    EXPECT_EQ(csock_str2inaddr(nullptr, nullptr), -1);
}

} // namespace
