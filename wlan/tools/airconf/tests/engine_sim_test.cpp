// libairconf's engine in this process against radiod_sim over the real sockets,
// through the real client library: back-off, the wall clock stepped back,
// answers inside the send, status overrides, no answer, a late answer and a
// dropped connection. The engine's clock reads are interposed; the client
// library's calls are counted on their way through (--wrap). Only the two
// cases that wait out the 2 s request time-out take real time.
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <airconf/airconf.h>
#include <radiod_sim/process.h>

#include "engine.h"
#include <clock_wrap/test_clock.h>

namespace {

// Each test starts from a torn-down engine and zeroed counters, writes a scenario with the faults
// it needs, starts the simulator daemon, and then drives the public wlan_* calls or a station
// request built by hand. It checks the return codes, the counters filled by the __wrap_ shims and
// lines in the daemon's log. Time moves only through test_clock, so reconnect back-off is judged
// against advance_monotonic_ms. The shims forward each call to its __real_ symbol and only count
// along the way. These counters are shared by all tests and SetUp zeroes them.
int g_inits = 0;
int g_deinits = 0;
int g_get_fds = 0;
// An entry is added after the real cancel returns, so a 0 in second means the library still held
// that id as pending.
std::vector<std::pair<uint32_t, int>> g_cancels; // id and the library's result

} // namespace

extern "C" {
int __real_radioctl_init(int, const radioctl_connection_record *, radioctl_handle **);
void __real_radioctl_deinit(radioctl_handle *);
int __real_radioctl_get_fds(radioctl_handle *, fd_set *, fd_set *, fd_set *, int *);
int __real_radioctl_request_cancel(radioctl_handle *, uint32_t);

__attribute__((visibility("default"))) int
__wrap_radioctl_init(int v, const radioctl_connection_record *r, radioctl_handle **h) {
    ++g_inits;
    return __real_radioctl_init(v, r, h);
}
__attribute__((visibility("default"))) void __wrap_radioctl_deinit(radioctl_handle *h) {
    // A null handle is passed on to the real deinit but not counted, so g_deinits counts only
    // tear-downs of a live connection.
    if (h)
        ++g_deinits;
    __real_radioctl_deinit(h);
}
__attribute__((visibility("default"))) int __wrap_radioctl_get_fds(radioctl_handle *h, fd_set *r,
                                                                   fd_set *w, fd_set *e, int *hi) {
    ++g_get_fds;
    return __real_radioctl_get_fds(h, r, w, e, hi);
}
__attribute__((visibility("default"))) int __wrap_radioctl_request_cancel(radioctl_handle *h,
                                                                          uint32_t id) {
    // The real cancel runs first so that its result can be stored next to the id.
    int r = __real_radioctl_request_cancel(h, id);
    g_cancels.emplace_back(id, r);
    return r;
}
}

namespace {

using radiod_sim_test::Daemon;

// wlan0 on a 2.4 GHz radio with two stations and counters; faults go in.
std::string scenario(const std::string &faults) {
    // The faults text is spliced raw into the "faults" object, so it must be empty or a
    // comma-separated list of JSON members. The tests expect this data to give station MACs ending
    // in 1 and 2 and a tx.err_window of 28.
    return R"({
  "radios": [
    {"id": 1, "name": "wifi0", "band": 1,
     "channels": [{"freq": 2412000, "repeat": 3, "freq_step": 5000, "max_power": 20}]}
  ],
  "roles": [
    {"id": 10, "ifname": "wlan0", "radio": "wifi0",
     "config": {"wlan_mode": 14, "radioband": 1},
     "state": {"channel_ex": [1, 5, 3], "mimo": [2, 2], "capabilities": "0x4"},
     "stations": [{"mac": "02:00:00:00:00:01", "repeat": 2, "rssi": -50,
                   "channel": {"primary": 2412000}}],
     "stats": [1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20,
               21, 22, 23, 24, 25, 26, 27, 28]}
  ],
  "faults": {)" +
           faults + R"(}
})";
}

class AgainstSim : public ::testing::Test {
protected:
    void SetUp() override {
        // The scenario goes to the fixed path /var/tmp/scenario.json, so each run needs its own
        // /var/tmp.
        ASSERT_TRUE(radiod_sim_test::private_var_tmp())
            << "/var/tmp is not a private tmpfs: run this test under test/isolate";
        test_clock::reset();
        // The clock is reset before the engine is torn down and reloaded, so no back-off time or
        // connection from the previous test carries over.
        airconf::tear_down();
        airconf::load_state();
        g_inits = g_deinits = g_get_fds = 0;
        g_cancels.clear();
    }
    void TearDown() override {
        airconf::tear_down();
        // The engine is torn down before the daemon is destroyed, so its connection closes while
        // the peer still runs.
        daemon_.reset();
        test_clock::reset();
    }
    void start(const std::string &faults = "") {
        // The temporary stream is flushed and closed at the end of this statement, before the
        // Daemon reads the file.
        std::ofstream("/var/tmp/scenario.json") << scenario(faults);
        daemon_ = std::make_unique<Daemon>("/var/tmp/scenario.json");
        ASSERT_TRUE(daemon_->up());
    }
    std::string log() { return daemon_->log(); }
    // Each search restarts one character past the last hit, so overlapping hits count: "aa" in
    // "aaa" gives 2.
    static int count(const std::string &text, const std::string &what) {
        int n = 0;
        for (std::size_t at = text.find(what); at != std::string::npos;
             at = text.find(what, at + 1))
            ++n;
        return n;
    }
    std::unique_ptr<Daemon> daemon_;
};

// The first call fails to connect. 9000 ms later it is still inside the back-off, so no second
// init happens. After 1000 ms more, 10 s have passed, the init runs again and it finds the daemon.
TEST_F(AgainstSim, TwoCallsWithinTenSecondsWithoutDaemonMakeOneInitThenTheDaemonIsFound) {
    wlan_sta_tbl t;
    EXPECT_EQ(wlan_get_sta_tbl("wlan0", &t), -1);
    test_clock::advance_monotonic_ms(9000);
    EXPECT_EQ(wlan_get_sta_tbl("wlan0", &t), -1);
    EXPECT_EQ(g_inits, 1);
    start();
    test_clock::advance_monotonic_ms(1000);
    EXPECT_EQ(wlan_get_sta_tbl("wlan0", &t), 0);
    EXPECT_EQ(g_inits, 2);
    EXPECT_EQ(t.entries[1].hwaddr[5], 2);
}

TEST_F(AgainstSim, WallClockSteppedBackDoesNotHoldReconnectsOff) {
    wlan_sta_tbl t;
    EXPECT_EQ(wlan_get_sta_tbl("wlan0", &t), -1);
    start();
    // Only monotonic time is advanced by the 10 s; the wall clock moving back a day must not make
    // the engine wait longer.
    test_clock::step_wall_s(-86400);
    test_clock::advance_monotonic_ms(10000);
    EXPECT_EQ(wlan_get_sta_tbl("wlan0", &t), 0);
    EXPECT_EQ(g_inits, 2);
}

TEST_F(AgainstSim, SynchronousAnswersArriveInsideTheSend) {
    start();
    ASSERT_EQ(airconf::ensure_connection(), 0);
    int polls = g_get_fds;
    uint32_t features = 0;
    EXPECT_EQ(wlan_get_features("wlan0", &features), 0);
    EXPECT_EQ(features, WLAN_CAP_WPA2);
    // An unchanged get_fds count shows the engine never polled, because the answer came inside the
    // send.
    EXPECT_EQ(g_get_fds, polls);
    EXPECT_EQ(count(log(), "request sync cfg_get_role_state"), 1);
}

TEST_F(AgainstSim, StatusOverridesReachTheCaller) {
    start(
        R"("get_stats": {"status": "0x80000001"}, "env_get_channel_list": {"status": "0x80000002"})");
    radioctl_statistics s{};
    EXPECT_EQ(wlan_airconfutil_get_statistics("wlan0", &s), -1);
    // The buffer holds the header plus ten entries, and count is set to those ten slots.
    std::vector<uint8_t> mem(sizeof(wlan_channel_list) + 10 * sizeof(wlan_channel_entry));
    auto *list = reinterpret_cast<wlan_channel_list *>(mem.data());
    list->count = 10;
    EXPECT_EQ(wlan_airconfutil_get_channel_list(WLAN_BAND_2_4GHZ, list), 2);
}

// A station request sent by hand, so the engine's own result shows.
int stations_request(airconf::Context &ctx) {
    airconf::init_context(ctx, "wlan0", nullptr, nullptr);
    if (airconf::ensure_connection() != 0 || airconf::find_role(&ctx) != 0)
        return -1;
    int r = radioctl_get_stations(
        airconf::handle(), &ctx, ctx.role_id,
        // A lost connection ends its requests with a failure while the wait
        // still runs; a request that timed out never calls back.
        [](radioctl_handle *, void *, radioctl_status_t status, const radioctl_station_table *) {
            EXPECT_EQ(status, RADIOCTL_STATUS_FAIL_GENERAL);
            airconf::set_status(status);
        },
        &ctx.request_id);
    // finish_request waits for the callback or the time-out and turns the outcome into the
    // engine's status.
    return airconf::finish_request(r, &ctx.request_id);
}

TEST_F(AgainstSim, NoAnswerTimesOutWithFiveAndIsCancelledThenTheNextCallIsServed) {
    // "count": 1 limits the fault to the first get_stations, so the later wlan_get_sta_tbl call is
    // answered.
    start(R"("get_stations": {"no_answer": true, "count": 1})");
    airconf::Context ctx;
    EXPECT_EQ(stations_request(ctx), airconf::kStatusTimeout);
    ASSERT_EQ(g_cancels.size(), 1u);
    EXPECT_NE(g_cancels[0].first, 0u);
    EXPECT_EQ(g_cancels[0].second, 0) << "the library had the request pending";
    // A time-out cancels only the request; the connection stays up.
    EXPECT_EQ(airconf::connection_state(), airconf::kStateConnected);
    wlan_sta_tbl t;
    EXPECT_EQ(wlan_get_sta_tbl("wlan0", &t), 0);
    EXPECT_EQ(t.entries[0].hwaddr[5], 1);
    EXPECT_EQ(count(log(), "-> no answer"), 1);
}

TEST_F(AgainstSim, LateAnswerAfterTheCancelIsDropped) {
    start(R"("get_stats": {"late": true, "count": 1})");
    radioctl_statistics s{};
    EXPECT_EQ(wlan_airconfutil_get_statistics("wlan0", &s), -1);
    ASSERT_EQ(g_cancels.size(), 1u);
    // The late answer travels first, for a request that is gone; then this one's.
    radioctl_statistics again{};
    EXPECT_EQ(wlan_airconfutil_get_statistics("wlan0", &again), 0);
    EXPECT_EQ(again.tx.err_window, 28u);
    // The block passed to the first call must still be zero after the late answer arrives.
    EXPECT_EQ(s.rx.unicast.bytes, 0u) << "the first call's block was written after it returned";
    std::string l = log();
    EXPECT_NE(l.find("late answer get_stats tid=" + std::to_string(g_cancels[0].first) + " sent"),
              std::string::npos)
        << l;
}

TEST_F(AgainstSim, DroppedConnectionGives97TearsDownAndBacksOff) {
    start(R"("get_stations": {"drop": true, "count": 1})");
    airconf::Context ctx;
    EXPECT_EQ(stations_request(ctx), airconf::kStatusLost);
    EXPECT_EQ(g_deinits, 1);
    EXPECT_EQ(airconf::connection_state(), airconf::kStateNone);
    wlan_sta_tbl t;
    // Right after the drop, the back-off holds the next call off without a new init (g_inits stays
    // 1); it takes 10 s of monotonic time before the reconnect.
    EXPECT_EQ(wlan_get_sta_tbl("wlan0", &t), -1);
    EXPECT_EQ(g_inits, 1);
    test_clock::advance_monotonic_ms(10000);
    EXPECT_EQ(wlan_get_sta_tbl("wlan0", &t), 0);
    EXPECT_EQ(g_inits, 2);
    EXPECT_EQ(count(log(), "-> dropped"), 1);
}

TEST_F(AgainstSim, DaemonEndingBetweenCallsFailsTheNextAndReconnectsLater) {
    start();
    wlan_sta_tbl t;
    EXPECT_EQ(wlan_get_sta_tbl("wlan0", &t), 0);
    EXPECT_EQ(daemon_->stop(), 0);
    // The first call after the daemon ends fails; it takes a restart and 10 s of monotonic time
    // before the next call succeeds.
    EXPECT_EQ(wlan_get_sta_tbl("wlan0", &t), -1);
    start();
    test_clock::advance_monotonic_ms(10000);
    EXPECT_EQ(wlan_get_sta_tbl("wlan0", &t), 0);
}

} // namespace
