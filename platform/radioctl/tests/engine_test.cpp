// The client library's connections and requests against radiod_sim over the
// real sockets: registration answered at once or confirmed later, answers inside
// the call and on the listener, cancels, late answers, the library's own
// time-out (its clock interposed), a daemon that drops the connection and
// deinit with requests pending.
#include <string>
#include <vector>

#include <sys/select.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <clock_wrap/test_clock.h>
#include <radioctl/radioctl_client.h>
#include <radioctl/radioctl_priv_rpc.h>
#include <radiod_sim/drive.h>
#include <radiod_sim/process.h>

#include <fstream>

namespace {

using radiod_sim_test::Daemon;

// Every status passed to the state callback, in order. SetUp clears it, and the dropped-connection
// test clears it again after init so only the later report is left.
std::vector<radioctl_status_t> g_states;

void on_state(radioctl_handle *, radioctl_status_t status) { g_states.push_back(status); }

// What a request's callbacks saw. status starts at 12345, which no check expects, so a callback
// that never ran cannot pass for one that did.
struct Got {
    int calls = 0;
    radioctl_status_t status = 12345;
    bool with_result = false;
    uint32_t count = 0;
    std::vector<std::string> names;
};

void on_stations(radioctl_handle *, void *ctx, radioctl_status_t st,
                 const radioctl_station_table *t) {
    auto *g = static_cast<Got *>(ctx);
    ++g->calls;
    g->status = st;
    g->with_result = t != nullptr;
    g->count = t ? t->count : 0;
}

void on_stats(radioctl_handle *, void *ctx, radioctl_status_t st, const radioctl_statistics *s) {
    auto *g = static_cast<Got *>(ctx);
    ++g->calls;
    g->status = st;
    g->with_result = s != nullptr;
    // The stats callback reports tx.err_window through count; with this scenario's statistics the
    // late-answer test expects 28.
    g->count = s ? static_cast<uint32_t>(s->tx.err_window) : 0;
}

void on_roles(radioctl_handle *, void *ctx, radioctl_status_t st, const radioctl_role_list *l) {
    auto *g = static_cast<Got *>(ctx);
    ++g->calls;
    g->status = st;
    g->with_result = l != nullptr;
    // Names accumulate across callbacks, and the null check keeps a failure callback from
    // dereferencing a missing list.
    for (uint32_t i = 0; l && i < l->count; ++i)
        g->names.push_back(std::string(l->roles[i].ifname) + "/" + l->roles[i].radio_name);
}

// One radio, role 10 with three station entries (repeat 3) and 28 statistics, and role 11 with
// neither. faults is spliced in as the body of the faults object, so it must be JSON members or
// empty.
std::string scenario(const std::string &faults) {
    return R"({"radios": [{"id": 1, "name": "wifi0", "band": 1}],
  "roles": [{"id": 10, "ifname": "wlan0", "radio": "wifi0",
             "stations": [{"mac": "02:00:00:00:00:01", "repeat": 3}],
             "stats": [1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20,
                       21, 22, 23, 24, 25, 26, 27, 28]},
            {"id": 11, "ifname": "wlan1", "radio": "wifi0"}],
  "faults": {)" +
           faults + "}}";
}

class Engine : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(radiod_sim_test::private_var_tmp())
            << "/var/tmp is not a private tmpfs: run this test under test/isolate";
        g_states.clear();
        // The interposed clock is reset before and after each test, so an advance in one test
        // cannot shorten another's time-outs.
        test_clock::reset();
    }
    void TearDown() override {
        // The handle goes before the daemon, and h_ is cleared so the next test starts without
        // one.
        radioctl_deinit(h_);
        h_ = nullptr;
        daemon_.reset();
        test_clock::reset();
    }
    void start(const std::string &faults = "") {
        // The temporary stream is flushed and closed at the end of this statement, before the
        // daemon reads the file.
        std::ofstream("/var/tmp/scenario.json") << scenario(faults);
        daemon_ = std::make_unique<Daemon>("/var/tmp/scenario.json");
        ASSERT_TRUE(daemon_->up());
    }
    int init() {
        radioctl_connection_record rec{};
        rec.state_cb = on_state;
        std::snprintf(rec.name, sizeof rec.name, "engine_test");
        // On a failure h_ stays null, as the refusal test checks. On PENDING the handle exists,
        // but its connect fd stays negative until the listener confirms.
        return radioctl_init(RADIOCTL_CLIENT_VERSION, &rec, &h_);
    }
    // Drives the handle until done() or for passes of up to 100 ms; the last
    // action's result.
    template <class Done>
    int drive(Done done, int passes = 50) {
        return radiod_sim_test::drive_handle(h_, done, passes);
    }
    radioctl_handle *h_ = nullptr;
    std::unique_ptr<Daemon> daemon_;
};

TEST_F(Engine, RegistrationAnsweredAtOnceConnects) {
    start();
    EXPECT_EQ(init(), RADIOCTL_STATUS_SUCCESS);
    // Success (0) is reported through the state callback before init returns.
    EXPECT_EQ(g_states, std::vector<radioctl_status_t>{0});
    EXPECT_GE(radioctl_get_client_connect_fd(h_), 0);
    EXPECT_NE(daemon_->log().find("request sync register_listener tid="), std::string::npos);
}

TEST_F(Engine, PendingRegistrationIsConfirmedOnTheListener) {
    // Status 2 makes the daemon answer the registration as pending; the asynchronous tests treat
    // the same value as RADIOCTL_STATUS_PENDING.
    start(R"("register_listener": {"status": 2})");
    EXPECT_EQ(init(), RADIOCTL_STATUS_PENDING);
    EXPECT_TRUE(g_states.empty());
    EXPECT_LT(radioctl_get_client_connect_fd(h_), 0);
    EXPECT_EQ(drive([] { return !g_states.empty(); }), 0);
    EXPECT_EQ(g_states, std::vector<radioctl_status_t>{0});
    EXPECT_GE(radioctl_get_client_connect_fd(h_), 0);
}

TEST_F(Engine, RefusedRegistrationOrNoDaemonFails) {
    // No daemon has been started yet, so nothing answers the registration.
    EXPECT_EQ(init(), RADIOCTL_STATUS_FAIL_GENERAL);
    EXPECT_EQ(h_, nullptr);
    start(R"("register_listener": {"status": "0x80000003"})");
    EXPECT_EQ(init(), RADIOCTL_STATUS_FAIL_NOT_APPLICABLE);
    EXPECT_EQ(h_, nullptr);
    radioctl_connection_record rec{};
    EXPECT_EQ(radioctl_init(2, &rec, &h_), -22);
}

// Another process registers in advance every head value this process's next
// handles could be given if they followed from its pid: the handles are made
// all the same, under values nobody could take first.
TEST_F(Engine, HeadValuesRegisteredInAdvanceByAnotherProcessKeepNobodyOut) {
    start();
    const pid_t victim = getpid();
    int ready[2], hold[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(hold), 0);
    // ready carries the child's success count back. hold keeps the child, and with it its
    // registrations, alive until the parent closes hold[1].
    pid_t squatter = fork();
    if (squatter == 0) {
        close(ready[0]);
        close(hold[1]);
        radioctl_rpc_client *c = create_unix_rpc_client(sync_service, nullptr);
        radioctl_rpc_server *l = create_unix_rpc_callback_server(async_callback_service, nullptr);
        char taken = 0;
        // The daemon takes 8 listeners per connection: the first handles' values.
        for (uint32_t n = 1; c && l && n <= 8; ++n) {
            radioctl_arg_register_listener reg{};
            // Each value is the parent's pid shifted left by 8 and xored with n: pid 1000 gives
            // 256000 ^ 1 = 256001 for n = 1.
            reg.head.value = (static_cast<uint32_t>(victim) << 8) ^ n;
            reg.address = reinterpret_cast<sockaddr_un *>(l->address)->sun_path;
            reg.name = const_cast<char *>("squatter");
            radioctl_arg_cb_return_status res{};
            timeval tv{5, 0};
            taken += clnt_call(c->handle, RADIOCTL_PROC_REGISTER_LISTENER,
                               reinterpret_cast<xdrproc_t>(xdr_radioctl_arg_register_listener),
                               reinterpret_cast<char *>(&reg),
                               reinterpret_cast<xdrproc_t>(xdr_radioctl_arg_cb_return_status),
                               reinterpret_cast<char *>(&res), tv) == RPC_SUCCESS &&
                     res.status == RADIOCTL_STATUS_SUCCESS;
        }
        (void)!write(ready[1], &taken, 1);
        char b;
        // Returns only when read gets end-of-file, once the parent closes hold[1]; until then the
        // child's clients stay open.
        while (read(hold[0], &b, 1) > 0) {
        }
        // _exit runs no atexit handlers or destructors inherited from the parent's test process.
        _exit(0);
    }
    close(ready[1]);
    close(hold[0]);
    char taken = 0;
    ASSERT_EQ(read(ready[0], &taken, 1), 1);
    // All 8 must be registered, or the handles below would not be tested against them.
    EXPECT_EQ(taken, 8) << "the squatter could not register its values";
    // Each handle is deinitialised before the next, so five registrations in a row must each
    // succeed.
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(init(), RADIOCTL_STATUS_SUCCESS) << "handle " << i;
        radioctl_deinit(h_);
        h_ = nullptr;
    }
    // Closing hold[1] ends the child's read loop, and waitpid reaps it.
    close(hold[1]);
    close(ready[0]);
    waitpid(squatter, nullptr, 0);
}

TEST_F(Engine, SynchronousRequestsAnswerInsideTheCall) {
    start();
    ASSERT_EQ(init(), 0);
    Got g;
    uint32_t id = 77;
    EXPECT_EQ(radioctl_cfg_get_roles(h_, &g, on_roles, &id), RADIOCTL_STATUS_SUCCESS);
    // An answer inside the call leaves nothing to cancel, so the id out-parameter becomes 0.
    EXPECT_EQ(id, 0u);
    EXPECT_EQ(g.calls, 1);
    EXPECT_EQ(g.status, 0);
    EXPECT_EQ(g.names, (std::vector<std::string>{"wlan0/wifi0", "wlan1/wifi0"}));
    // A null callback is refused with -22 before anything is sent.
    EXPECT_EQ(radioctl_cfg_get_roles(h_, &g, nullptr, &id), -22);
}

TEST_F(Engine, AsynchronousRequestsAnswerOnTheListener) {
    start();
    ASSERT_EQ(init(), 0);
    Got g;
    uint32_t id = 0;
    EXPECT_EQ(radioctl_get_stations(h_, &g, 10, on_stations, &id), RADIOCTL_STATUS_PENDING);
    // A pending request gets a nonzero id that radioctl_request_cancel takes.
    EXPECT_NE(id, 0u);
    EXPECT_EQ(g.calls, 0);
    EXPECT_EQ(drive([&] { return g.calls > 0; }), 0);
    EXPECT_EQ(g.calls, 1);
    // 3, from the scenario's station entry repeated 3 times.
    EXPECT_EQ(g.count, 3u);
    // An unknown role: the daemon's status, no result.
    Got none;
    // Role 99 is not in the scenario. The call is still pending (2); the failure arrives on the
    // callback, with no table.
    EXPECT_EQ(radioctl_get_stations(h_, &none, 99, on_stations, nullptr), 2);
    drive([&] { return none.calls > 0; });
    EXPECT_EQ(none.status, RADIOCTL_STATUS_FAIL_GENERAL);
    EXPECT_FALSE(none.with_result);
    // id is the first request, already answered, so it is no longer pending and cancel returns -2.
    EXPECT_EQ(radioctl_request_cancel(h_, id), -2) << "answered requests are not pending";
}

TEST_F(Engine, CancelledRequestNeverCallsBackAndItsLateAnswerIsDropped) {
    start(R"("get_stats": {"late": true, "count": 1})");
    ASSERT_EQ(init(), 0);
    Got first, second;
    uint32_t id = 0;
    ASSERT_EQ(radioctl_get_stats(h_, &first, 10, on_stats, &id), 2);
    // The first cancel removes the request; the second finds nothing pending.
    EXPECT_EQ(radioctl_request_cancel(h_, id), 0);
    EXPECT_EQ(radioctl_request_cancel(h_, id), -2);
    ASSERT_EQ(radioctl_get_stats(h_, &second, 10, on_stats, nullptr), 2);
    EXPECT_EQ(drive([&] { return second.calls > 0; }), 0);
    EXPECT_EQ(second.count, 28u);
    // Three more passes let the late answer arrive and be discarded.
    drive([] { return false; }, 3);
    EXPECT_EQ(first.calls, 0);
    // The daemon's log shows the late answer was sent, so first.calls == 0 means the library
    // dropped it.
    EXPECT_NE(daemon_->log().find("late answer get_stats tid=" + std::to_string(id) + " sent"),
              std::string::npos);
}

TEST_F(Engine, OwnTimeoutEndsOldRequestsWithFiveOnce) {
    start(R"("get_stations": {"no_answer": true})");
    ASSERT_EQ(init(), 0);
    Got g;
    ASSERT_EQ(radioctl_get_stations(h_, &g, 10, on_stations, nullptr), 2);
    // The clock has not moved yet, so the request is not old enough to expire.
    radioctl_handle_timeout(h_);
    EXPECT_EQ(g.calls, 0);
    // Advancing by exactly RADIOCTL_REQUEST_TIMEOUT_MS is enough to expire the request.
    test_clock::advance_monotonic_ms(RADIOCTL_REQUEST_TIMEOUT_MS);
    radioctl_handle_timeout(h_);
    // A second check must not report the same request again: calls stays 1.
    radioctl_handle_timeout(h_);
    EXPECT_EQ(g.calls, 1);
    EXPECT_EQ(g.status, RADIOCTL_STATUS_TIMEOUT);
    EXPECT_FALSE(g.with_result);
}

TEST_F(Engine, DroppedConnectionFailsPendingRequestsAndReportsTheDaemonGone) {
    start(R"("get_stations": {"drop": true})");
    ASSERT_EQ(init(), 0);
    g_states.clear();
    Got g;
    ASSERT_EQ(radioctl_get_stations(h_, &g, 10, on_stations, nullptr), 2);
    // -107 is -ENOTCONN, the last result the drive loop saw.
    EXPECT_EQ(drive([&] { return g.calls > 0; }), -107);
    EXPECT_EQ(g.calls, 1);
    EXPECT_EQ(g.status, RADIOCTL_STATUS_FAIL_GENERAL);
    EXPECT_EQ(g_states, std::vector<radioctl_status_t>{RADIOCTL_STATUS_FAIL_GENERAL});
    // Once the connection is gone, the connect fd is negative and new requests fail at once
    // without a callback.
    EXPECT_LT(radioctl_get_client_connect_fd(h_), 0);
    Got after;
    EXPECT_EQ(radioctl_get_stats(h_, &after, 10, on_stats, nullptr), RADIOCTL_STATUS_FAIL_GENERAL);
    EXPECT_EQ(after.calls, 0);
}

TEST_F(Engine, DeinitDropsPendingCallbacks) {
    // The 50 ms delay makes the first answer come after the handle is gone.
    start(R"("get_stations": {"delay_ms": 50})");
    ASSERT_EQ(init(), 0);
    Got g;
    ASSERT_EQ(radioctl_get_stations(h_, &g, 10, on_stations, nullptr), 2);
    radioctl_deinit(h_);
    h_ = nullptr;
    // A second connection serves what arrives; the first one's answer finds nobody.
    ASSERT_EQ(init(), 0);
    Got other;
    ASSERT_EQ(radioctl_get_stats(h_, &other, 10, on_stats, nullptr), 2);
    // Only the new handle is driven; the old request's callback must never run.
    drive([&] { return other.calls > 0; });
    EXPECT_EQ(other.calls, 1);
    EXPECT_EQ(g.calls, 0);
}

} // namespace
