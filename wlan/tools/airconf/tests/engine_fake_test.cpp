// libairconf's engine and calls on the scripted client library: connection and
// back-off on the monotonic clock, the wait, cancels and tear-downs, the role
// lookup, the parameter walker and the value maps. select() is interposed: the
// fake's descriptor is ready when it has something queued, otherwise the call
// "waits" by moving the monotonic clock, so nothing here costs real time.
#include <cstring>
#include <string>
#include <vector>

#include <sys/select.h>

#include <gtest/gtest.h>

#include <airconf/airconf.h>

#include "engine.h"
#include "le_bytes.h"
#include "maps.h"
#include "radioctl_fake.h"
#include <clock_wrap/test_clock.h>

// Scripts the fake through fake::script() with results, per-request-name answers and tables, calls
// the engine or an exported function, then checks fake::counts(), fake::requests() and the test
// clock. The Engine fixture freezes the monotonic clock, tears the engine down, steps past
// kRetryMs and scripts four roles with their configuration and state, so each test begins
// unconnected. RadioEnv adds a scan, a noise reading and a radar event. In __wrap_select a timeout
// of 1 s and 0 microseconds moves the clock by 1000 ms, parts below a millisecond are dropped, and
// a ready fake returns 1 with only its descriptor set.
extern "C" __attribute__((visibility("default"))) int __wrap_select(int, fd_set *r, fd_set *w,
                                                                    fd_set *e, timeval *tv) {
    if (r)
        FD_ZERO(r);
    if (w)
        FD_ZERO(w);
    if (e)
        FD_ZERO(e);
    if (fake::ready()) {
        FD_SET(fake::kFd, r);
        return 1;
    }
    test_clock::advance_monotonic_ms(static_cast<uint64_t>(tv->tv_sec) * 1000u +
                                     static_cast<uint64_t>(tv->tv_usec) / 1000u);
    return 0;
}

namespace {

using fake::Answer;

// These are status words the fake can return; as ints both are negative.
constexpr int kFail = static_cast<int>(0x80000001u);
constexpr int kNotSupported = static_cast<int>(0x80000002u);

std::vector<uint8_t> le32(uint32_t v) {
    std::vector<uint8_t> b(4);
    airconf::store_le32(b.data(), v);
    return b;
}

std::vector<uint8_t> words(std::initializer_list<uint32_t> ws) {
    std::vector<uint8_t> out;
    for (uint32_t w : ws) {
        auto b = le32(w);
        out.insert(out.end(), b.begin(), b.end());
    }
    return out;
}

// Primary and centre come first as little-endian words, then the 16-bit width, then two zero
// bytes; (2422000, 2432000, 2) is the SetUp state that the role details read back.
std::vector<uint8_t> channel_info_bytes(uint32_t primary, uint32_t centre, uint16_t width) {
    auto b = words({primary, centre});
    b.push_back(static_cast<uint8_t>(width));
    b.push_back(static_cast<uint8_t>(width >> 8));
    b.push_back(0);
    b.push_back(0);
    return b;
}

// The last MAC byte tells records apart, e.g. station(64) is the 64th of the seventy in
// SeventyStationsFillSixtyFourRecords.
radioctl_station_entry station(uint8_t last) {
    radioctl_station_entry s{};
    s.state = 4;
    s.type = 3;
    s.mac[0] = 2;
    s.mac[5] = last;
    s.channel = {2412000, 2412000, RADIOCTL_CHANNEL_WIDTH_20, 0};
    return s;
}

// The SSID bytes and the length byte are set independently, so a length byte can claim more than
// the 32 bytes copied; the BSSID's last byte is the primary in MHz cut to 8 bits.
radioctl_scan_entry ap(const char *ssid, uint8_t len, uint32_t primary, uint32_t centre,
                       uint16_t width, int16_t rssi) {
    radioctl_scan_entry e{};
    std::memcpy(e.ssid.ssid, ssid, std::min<std::size_t>(std::strlen(ssid), 32));
    e.ssid.len = len;
    e.channel = {primary, centre, width, 0};
    e.rssi = rssi;
    e.bssid[0] = 0x0a;
    e.bssid[5] = static_cast<uint8_t>(primary / 1000);
    return e;
}

class Engine : public ::testing::Test {
protected:
    void SetUp() override {
        fake::reset();
        test_clock::reset();
        // Well after boot unless a test says otherwise; it moves only when told.
        test_clock::freeze_monotonic_ms(1000000);
        airconf::tear_down();
        // Each test starts with no failed attempt behind it.
        test_clock::advance_monotonic_ms(airconf::kRetryMs);
        // Resetting again makes counts such as deinit begin after tear_down's own calls.
        fake::reset();
        auto &s = fake::script();
        s.roles = {{10, RADIOCTL_RADIO_BAND_2_4GHZ, "wlan0", "wifi0", 1},
                   {11, RADIOCTL_RADIO_BAND_5GHZ, "wlan1", "wifi1", 2},
                   {12, RADIOCTL_RADIO_BAND_5GHZ, "wlan10", "wifi2", 3},
                   {13, RADIOCTL_RADIO_BAND_6GHZ, "wlan3", "wifi3", 4}};
        // The configuration gives wlan mode 0x0e and the 2.4 GHz band; the channel_ex words are
        // read back as lowest 1, highest 5, primary 3, and the channel info as primary 2422000
        // with width 2.
        s.role_config = {{RADIOCTL_PARAM_ID_WLAN_MODE, le32(0x0e)},
                         {RADIOCTL_PARAM_ID_RADIOBAND, {RADIOCTL_RADIO_BAND_2_4GHZ}}};
        s.role_state = {{RADIOCTL_PARAM_ID_CHANNEL_EX, words({1, 5, 3})},
                        {RADIOCTL_PARAM_ID_MIMO_STREAMS, {2, 3}},
                        {RADIOCTL_PARAM_ID_CAPABILITIES,
                         le32(RADIOCTL_CAPABILITY_WPA2_PSK | RADIOCTL_CAPABILITY_6GHZ)},
                        {RADIOCTL_PARAM_ID_CHANNEL_INFO, channel_info_bytes(2422000, 2432000, 2)}};
    }
    void TearDown() override {
        airconf::tear_down();
        test_clock::reset();
    }
    // Counts the fake's recorded requests by name, showing whether a call was sent at all.
    static int requests_named(const std::string &name) {
        int n = 0;
        for (const auto &r : fake::requests())
            n += r.name == name;
        return n;
    }
};

// ---- Connection and back-off ----------------------------------------------------------

TEST_F(Engine, TwoCallsWithinTenSecondsWhileTheDaemonIsAbsentMakeOneInit) {
    // Three failures are scripted so every init here fails; at 9999 ms the second call fails
    // without an init, and one more millisecond lets the third call try again.
    fake::script().init_results = {kFail, kFail, kFail};
    wlan_sta_tbl t;
    EXPECT_EQ(wlan_get_sta_tbl("wlan0", &t), -1);
    test_clock::advance_monotonic_ms(9999);
    EXPECT_EQ(wlan_get_sta_tbl("wlan0", &t), -1);
    EXPECT_EQ(fake::counts().init, 1);
    test_clock::advance_monotonic_ms(1);
    EXPECT_EQ(wlan_get_sta_tbl("wlan0", &t), -1);
    EXPECT_EQ(fake::counts().init, 2);
}

// Only one failure is scripted, so the second init succeeds; an hour of wall clock set back must
// not make ten monotonic seconds look unexpired.
TEST_F(Engine, WallClockSteppedBackDoesNotHoldReconnectsOff) {
    fake::script().init_results = {kFail};
    wlan_sta_tbl t;
    EXPECT_EQ(wlan_get_sta_tbl("wlan0", &t), -1);
    test_clock::step_wall_s(-3600);
    test_clock::advance_monotonic_ms(10000);
    EXPECT_EQ(wlan_get_sta_tbl("wlan0", &t), 0);
    EXPECT_EQ(fake::counts().init, 2);
}

// With the wall clock an hour forward and one monotonic second passed, the back-off still holds,
// so there is no second init.
TEST_F(Engine, WallClockSteppedForwardDoesNotShortenTheBackOff) {
    fake::script().init_results = {kFail};
    wlan_sta_tbl t;
    EXPECT_EQ(wlan_get_sta_tbl("wlan0", &t), -1);
    test_clock::step_wall_s(3600);
    test_clock::advance_monotonic_ms(1000);
    EXPECT_EQ(wlan_get_sta_tbl("wlan0", &t), -1);
    EXPECT_EQ(fake::counts().init, 1);
}

// With the clock frozen at 3000 ms, under the ten-second interval, the first call still inits and
// connects, so having made no attempt means no back-off even that early.
TEST_F(Engine, FirstCallSecondsAfterBootConnects) {
    airconf::tear_down();
    airconf::load_state();
    fake::reset();
    fake::script().roles = {{10, RADIOCTL_RADIO_BAND_2_4GHZ, "wlan0", "wifi0", 1}};
    test_clock::freeze_monotonic_ms(3000);
    wlan_sta_tbl t;
    EXPECT_EQ(wlan_get_sta_tbl("wlan0", &t), 0);
    EXPECT_EQ(fake::counts().init, 1);
}

// With the clock at 4000 ms, a failed send still tears down and reconnects within the same call
// without waiting for any interval: two inits, and the state ends connected.
TEST_F(Engine, FailedSendSecondsAfterBootStillReconnectsAtOnce) {
    test_clock::freeze_monotonic_ms(4000);
    fake::script().rules["get_stats"].answer = Answer::send_fails;
    radioctl_statistics s{};
    EXPECT_EQ(wlan_airconfutil_get_statistics("wlan0", &s), -1);
    EXPECT_EQ(fake::counts().init, 2);
    EXPECT_EQ(airconf::connection_state(), airconf::kStateConnected);
}

// A row gives the init result, whether the fake confirms a pending init, the descriptor the fake
// reports, whether the connection should come up, and the init count after a second
// ensure_connection.
struct InitCase {
    const char *name;
    int init_result;
    bool confirm;
    int connect_fd;
    bool connected;
    int inits_after_second_try; // a state callback of 0 clears the failed attempt
};

class InitResults : public Engine, public ::testing::WithParamInterface<InitCase> {};

// A failed connection returns kFail whatever the init result, and the first try makes exactly one
// init.
TEST_P(InitResults, DecideWhetherTheConnectionIsUsable) {
    const InitCase &c = GetParam();
    fake::script().init_results = {c.init_result};
    fake::script().confirm_pending = c.confirm;
    fake::script().connect_fd = c.connect_fd;
    EXPECT_EQ(airconf::ensure_connection(), c.connected ? 0 : kFail);
    EXPECT_EQ(airconf::connection_state(),
              c.connected ? airconf::kStateConnected : airconf::kStateFailed);
    EXPECT_EQ(fake::counts().init, 1);
    // A failure backs off; a connection stays.
    airconf::ensure_connection();
    EXPECT_EQ(fake::counts().init, c.inits_after_second_try);
}

// Example rows: result 0 without a descriptor fails, yet the second try inits again (2); a pending
// init never confirmed fails and backs off (still 1).
INSTANTIATE_TEST_SUITE_P(
    Engine, InitResults,
    ::testing::Values(InitCase{"ConnectedAtOnce", 0, true, 7, true, 1},
                      InitCase{"ZeroWithoutDescriptor", 0, true, -1, false, 2},
                      InitCase{"PendingConfirmedInThePoll", 2, true, 7, true, 1},
                      InitCase{"PendingNeverConfirmed", 2, false, 7, false, 1},
                      InitCase{"PendingConfirmedWithoutDescriptor", 2, true, -1, false, 2},
                      InitCase{"Failure", kFail, true, 7, false, 1},
                      InitCase{"Refused", -111, true, 7, false, 1}),
    [](const auto &info) { return std::string(info.param.name); });

// An unconfirmed pending init gets a single poll: one descriptor fetch, one select timing out
// after exactly 1000 ms of fake clock and one timeout handling, then kFail.
TEST_F(Engine, PendingInitPollsOnceForASecond) {
    fake::script().init_results = {2};
    fake::script().confirm_pending = false;
    uint64_t before = test_clock::monotonic_ms();
    EXPECT_EQ(airconf::ensure_connection(), kFail);
    EXPECT_EQ(test_clock::monotonic_ms() - before, 1000u);
    EXPECT_EQ(fake::counts().get_fds, 1);
    EXPECT_EQ(fake::counts().handle_timeout, 1);
}

// The failed send costs one deinit and one fresh init within the call, which itself still returns
// -1.
TEST_F(Engine, FailedSendReconnectsAtOnce) {
    fake::script().rules["get_stations"].answer = Answer::send_fails;
    wlan_sta_tbl t;
    EXPECT_EQ(wlan_get_sta_tbl("wlan0", &t), -1);
    EXPECT_EQ(fake::counts().deinit, 1);
    EXPECT_EQ(fake::counts().init, 2);
    EXPECT_EQ(airconf::connection_state(), airconf::kStateConnected);
}

// init and deinit count references: a deinit at zero only prints, two inits need two deinits
// before the state is none, and the connection is deinited once.
TEST_F(Engine, DeinitAtZeroPrintsAndChangesNothing) {
    ::testing::internal::CaptureStdout();
    wlan_airconfutil_deinit();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "wlan_airconfutil_deinit: failed - ref counter is already 0\n");
    wlan_airconfutil_init();
    wlan_airconfutil_init();
    EXPECT_EQ(airconf::ensure_connection(), 0);
    wlan_airconfutil_deinit();
    EXPECT_EQ(airconf::connection_state(), airconf::kStateConnected);
    wlan_airconfutil_deinit();
    EXPECT_EQ(airconf::connection_state(), airconf::kStateNone);
    EXPECT_EQ(fake::counts().deinit, 1);
}

// ---- Waiting for results ----------------------------------------------------------------

TEST_F(Engine, CallbackInsideTheSendEndsTheWaitWithoutPolling) {
    // An answer delivered during the send means the wait never fetches descriptors to poll.
    ASSERT_EQ(airconf::ensure_connection(), 0);
    radioctl_statistics s{};
    EXPECT_EQ(wlan_airconfutil_get_statistics("wlan0", &s), 0);
    EXPECT_EQ(fake::counts().get_fds, 0);
}

// A deferred answer arrives through one poll and one handle_action, carrying the scripted byte
// count.
TEST_F(Engine, LaterCallbackArrivesThroughThePoll) {
    fake::script().rules["get_stats"].answer = Answer::later;
    fake::script().stats.rx.unicast.bytes = 1234;
    radioctl_statistics s{};
    EXPECT_EQ(wlan_airconfutil_get_statistics("wlan0", &s), 0);
    EXPECT_EQ(s.rx.unicast.bytes, 1234u);
    EXPECT_EQ(fake::counts().handle_action, 1);
}

// Each row sets only the callback's status word, and the 5 GHz channel always fits in room for
// ten, so each expected result follows from the status alone.
TEST_F(Engine, StatusWordOfTheCallbackIsTheResult) {
    struct Case {
        radioctl_status_t status;
        int channel_list_result;
    } cases[] = {{0, 0}, {kNotSupported, 2}, {kFail, 1}, {-7, 4}, {5, 1}};
    for (const Case &c : cases) {
        fake::script().rules["env_get_channel_list"].status = c.status;
        fake::script().channels[2] = {{5180000, 20, 20, 1, 1, 0}};
        std::vector<uint8_t> mem(sizeof(wlan_channel_list) + 10 * sizeof(wlan_channel_entry));
        auto *list = reinterpret_cast<wlan_channel_list *>(mem.data());
        list->count = 10;
        EXPECT_EQ(wlan_airconfutil_get_channel_list(WLAN_BAND_5GHZ, list), c.channel_list_result)
            << c.status;
    }
}

// The request is sent by hand to see its id: the send gives 2 with an id set, and the wait ends in
// kStatusTimeout after exactly 2000 ms. It cancels that id, clears request_id and keeps the
// connection; 2 * 8 means eight polls timed out in that time.
TEST_F(Engine, NoAnswerTimesOutAfterTwoSecondsAndIsCancelledById) {
    fake::script().rules["get_stations"].answer = Answer::never;
    ASSERT_EQ(airconf::ensure_connection(), 0);
    airconf::Context ctx;
    airconf::init_context(ctx, "wlan0", nullptr, nullptr);
    ASSERT_EQ(airconf::find_role(&ctx), 0);
    uint64_t before = test_clock::monotonic_ms();
    int r = radioctl_get_stations(
        airconf::handle(), &ctx, ctx.role_id,
        [](radioctl_handle *, void *, radioctl_status_t, const radioctl_station_table *) {
            FAIL();
        },
        &ctx.request_id);
    ASSERT_EQ(r, 2);
    uint32_t id = ctx.request_id;
    EXPECT_NE(id, 0u);
    EXPECT_EQ(airconf::finish_request(r, &ctx.request_id), airconf::kStatusTimeout);
    EXPECT_EQ(test_clock::monotonic_ms() - before, 2000u);
    EXPECT_EQ(fake::counts().cancelled, std::vector<uint32_t>{id});
    EXPECT_EQ(ctx.request_id, 0u);
    // Every poll that timed out told the library twice.
    EXPECT_EQ(fake::counts().handle_timeout, 2 * 8);
    EXPECT_EQ(airconf::connection_state(), airconf::kStateConnected);
}

// The first request is cancelled after its timeout; the second, answered later, fills entry 0 with
// station 1, and the empty queue shows nothing stale of the first was left.
TEST_F(Engine, LateAnswerOfACancelledRequestNeverReachesItsContext) {
    fake::script().rules["get_stations"].answer = Answer::never;
    wlan_sta_tbl t;
    EXPECT_EQ(wlan_get_sta_tbl("wlan0", &t), -1);
    ASSERT_EQ(fake::counts().cancelled.size(), 1u);
    // The next request is answered; nothing of the first is left to deliver.
    fake::script().rules["get_stations"].answer = Answer::later;
    fake::script().stations = {station(1)};
    EXPECT_EQ(wlan_get_sta_tbl("wlan0", &t), 0);
    EXPECT_EQ(t.entries[0].hwaddr[5], 1);
    EXPECT_EQ(fake::queued(), 0u);
}

TEST_F(Engine, TimedOutRequestWithoutIdClosesTheConnection) {
    // The statistics context lives on the caller's stack: with nothing to
    // cancel by, the connection goes, and its pending callback with it.
    fake::script().set_request_ids = false;
    fake::script().rules["get_stats"].answer = Answer::never;
    radioctl_statistics s{};
    EXPECT_EQ(wlan_airconfutil_get_statistics("wlan0", &s), -1);
    // With no id there is no cancel; instead there is one deinit and the state becomes none.
    EXPECT_TRUE(fake::counts().cancelled.empty());
    EXPECT_EQ(fake::counts().deinit, 1);
    EXPECT_EQ(airconf::connection_state(), airconf::kStateNone);
}

// A connection dropped during the wait gives kStatusLost, deinits once and leaves no connection;
// the test then checks that the next ensure_connection makes no new init.
TEST_F(Engine, DroppedConnectionWhileWaitingGives97AndTearsDown) {
    fake::script().rules["get_stations"].drop = true;
    ASSERT_EQ(airconf::ensure_connection(), 0);
    airconf::Context ctx;
    airconf::init_context(ctx, "wlan0", nullptr, nullptr);
    ASSERT_EQ(airconf::find_role(&ctx), 0);
    int r = radioctl_get_stations(
        airconf::handle(), &ctx, ctx.role_id,
        [](radioctl_handle *, void *, radioctl_status_t, const radioctl_station_table *) {
            FAIL();
        },
        &ctx.request_id);
    EXPECT_EQ(airconf::finish_request(r, &ctx.request_id), airconf::kStatusLost);
    EXPECT_EQ(fake::counts().deinit, 1);
    EXPECT_EQ(airconf::connection_state(), airconf::kStateNone);
    // A lost connection backs off like any failure.
    EXPECT_EQ(airconf::ensure_connection(), kFail);
    EXPECT_EQ(fake::counts().init, 1);
}

// ---- Roles and parameters --------------------------------------------------------------------

TEST_F(Engine, InterfacePatternsSelectRoles) {
    // Roles are searched in order, so a pattern with * takes the first match (wlan1* gives 11,
    // though wlan10 also matches). A pattern without * must match the whole name: wlan gives none,
    // and wlan1 gives 11, not 12. A radio name narrows the choice, and role_id is -1 when nothing
    // matches.
    struct Case {
        const char *pattern;
        const char *radio;
        int role; // -1: none
    } cases[] = {{"wlan0", nullptr, 10},  {"wlan1*", nullptr, 11}, {"wlan1", nullptr, 11},
                 {"wlan10", nullptr, 12}, {"*", nullptr, 10},      {"wlan", nullptr, -1},
                 {"*", "wifi2", 12},      {"wlan1*", "wifi2", 12}, {"wlan0", "wifi1", -1},
                 {"wlan3*", nullptr, 13}};
    ASSERT_EQ(airconf::ensure_connection(), 0);
    for (const Case &c : cases) {
        airconf::Context ctx;
        airconf::init_context(ctx, c.pattern, c.radio, nullptr);
        EXPECT_EQ(airconf::find_role(&ctx), c.role < 0 ? airconf::kNoRole : 0) << c.pattern;
        EXPECT_EQ(ctx.role_id, c.role) << c.pattern;
    }
}

// Each value read back comes from the SetUp script: mode and band from the configuration;
// channel_ex, MIMO streams, capabilities and channel info from the state. WPA2_PSK with 6GHZ maps
// to WLAN_CAP_WPA2 with WLAN_CAP_6GHZ.
TEST_F(Engine, RoleDetailsComeFromConfigurationAndState) {
    ASSERT_EQ(airconf::ensure_connection(), 0);
    airconf::Context ctx;
    airconf::init_context(ctx, "wlan0", nullptr, nullptr);
    ASSERT_EQ(airconf::find_role(&ctx), 0);
    ASSERT_EQ(airconf::fetch_role_details(&ctx), 0);
    EXPECT_EQ(ctx.wlan_mode, 0x0eu);
    EXPECT_EQ(ctx.band, RADIOCTL_RADIO_BAND_2_4GHZ);
    EXPECT_EQ(ctx.channel_ex.lowest, 1u);
    EXPECT_EQ(ctx.channel_ex.highest, 5u);
    EXPECT_EQ(ctx.channel_ex.primary, 3u);
    EXPECT_EQ(ctx.mimo[0], 2);
    EXPECT_EQ(ctx.mimo[1], 3);
    EXPECT_EQ(ctx.channel_info.primary, 2422000u);
    EXPECT_EQ(ctx.channel_info.width, 2);
    uint32_t features = 0;
    EXPECT_EQ(wlan_get_features("wlan0", &features), 0);
    EXPECT_EQ(features, WLAN_CAP_WPA2 | WLAN_CAP_6GHZ);
    int first = 0, second = 0;
    EXPECT_EQ(wlan_get_streams("wlan0", &first, &second), 0);
    EXPECT_EQ(first, 2);
    EXPECT_EQ(second, 3);
}

// A configuration answer without a parameter list fails the details with -22 before the state is
// ever requested.
TEST_F(Engine, ConfigurationWithoutParameterListFailsWith22) {
    fake::script().rules["cfg_get_role_config"].result = false;
    ASSERT_EQ(airconf::ensure_connection(), 0);
    airconf::Context ctx;
    airconf::init_context(ctx, "wlan0", nullptr, nullptr);
    ASSERT_EQ(airconf::find_role(&ctx), 0);
    EXPECT_EQ(airconf::fetch_role_details(&ctx), -22);
    EXPECT_EQ(requests_named("cfg_get_role_state"), 0);
}

// One walk case: the raw list, what the four-byte destination of id 8 holds afterwards (0xee where
// untouched), and whether its row ends up filled.
struct Walk {
    const char *name;
    std::vector<uint8_t> items; // raw item bytes
    std::vector<uint8_t> dest_after; // the 4-byte destination of id 8 afterwards
    bool filled;
};

// An item is a little-endian 32-bit id, a little-endian 16-bit length, then the value; e.g.
// item(8, {9, 9}) is 8 0 0 0 2 0 9 9.
std::vector<uint8_t> item(uint32_t id, std::vector<uint8_t> value) {
    std::vector<uint8_t> b = le32(id);
    b.push_back(static_cast<uint8_t>(value.size()));
    b.push_back(static_cast<uint8_t>(value.size() >> 8));
    b.insert(b.end(), value.begin(), value.end());
    return b;
}

std::vector<uint8_t> cat(std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> out;
    for (const auto &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

class ParamWalk : public ::testing::TestWithParam<Walk> {};

// The list is a radioctl_param_list head followed by the item bytes, with length giving their byte
// count; the rows are id 8 with four bytes and id 41 with one.
TEST_P(ParamWalk, FillsRowsFromTheFirstItemOfTheirIdWithinTheList) {
    const Walk &w = GetParam();
    std::vector<uint8_t> mem(sizeof(radioctl_param_list) + w.items.size());
    auto *list = reinterpret_cast<radioctl_param_list *>(mem.data());
    list->length = static_cast<uint32_t>(w.items.size());
    if (!w.items.empty())
        std::memcpy(mem.data() + sizeof *list, w.items.data(), w.items.size());
    uint8_t dest[4] = {0xee, 0xee, 0xee, 0xee};
    uint8_t other = 0;
    airconf::ParamRow rows[] = {{8, dest, sizeof dest, false}, {41, &other, 1, false}};
    airconf::walk_param_list(list, rows);
    EXPECT_EQ(std::vector<uint8_t>(dest, dest + 4), w.dest_after);
    EXPECT_EQ(rows[0].filled, w.filled);
}

// In these rows a value longer than the destination copies only the destination's size, and a
// shorter one leaves the rest. Only the first item of an id counts, and other ids are skipped. An
// item whose length runs past the list, or a tail shorter than a six-byte item head, ends the walk
// with nothing copied from it.
INSTANTIATE_TEST_SUITE_P(
    Engine, ParamWalk,
    ::testing::Values(
        Walk{"TwentyBytesFillFour",
             item(8, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20}),
             {1, 2, 3, 4},
             true},
        Walk{"SecondItemOfAnIdIsIgnored",
             cat({item(8, {1, 1, 1, 1}), item(8, {2, 2, 2, 2})}),
             {1, 1, 1, 1},
             true},
        Walk{"ShorterValueLeavesTheRest", item(8, {9, 9}), {9, 9, 0xee, 0xee}, true},
        Walk{"ItemPastTheEndStopsTheWalk",
             cat({item(41, {1}), std::vector<uint8_t>{8, 0, 0, 0, 10, 0, 1, 2, 3, 4}}),
             {0xee, 0xee, 0xee, 0xee},
             false},
        Walk{"FewerThanSixBytesLeftStopTheWalk",
             cat({item(41, {1}), {8, 0, 0, 0, 0}}),
             {0xee, 0xee, 0xee, 0xee},
             false},
        Walk{"OtherIdsAreSkipped",
             cat({item(99, {7, 7}), item(8, {4, 3, 2, 1})}),
             {4, 3, 2, 1},
             true},
        Walk{"EmptyList", {}, {0xee, 0xee, 0xee, 0xee}, false}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- Stations, channel lists, airtime, states --------------------------------------------------

TEST_F(Engine, SeventyStationsFillSixtyFourRecords) {
    // Seventy stations give success and a full table of the first 64 in order, so record 63 is
    // station 64.
    for (int i = 1; i <= 70; ++i)
        fake::script().stations.push_back(station(static_cast<uint8_t>(i)));
    wlan_sta_tbl t;
    EXPECT_EQ(wlan_get_sta_tbl("wlan0", &t), 0);
    EXPECT_EQ(t.entries[63].hwaddr[5], 64);
}

// Filling with 0x5a first shows that an empty answer clears the whole table.
TEST_F(Engine, NoStationsLeaveTheTableZeroed) {
    wlan_sta_tbl t;
    std::memset(&t, 0x5a, sizeof t);
    EXPECT_EQ(wlan_get_sta_tbl2("wlan0", &t), 0);
    wlan_sta_tbl zero{};
    EXPECT_EQ(std::memcmp(&t, &zero, sizeof t), 0);
}

// Each station sets the inputs for one group of mapped outputs checked below. For example, state 4
// gives 5, 3 gives 4 and 9 gives 1, and both the 160 and 80+80 widths give 160.
TEST_F(Engine, StationRecordsMapTheInterfaceValues) {
    auto &s = fake::script().stations;
    s = {station(1), station(2), station(3), station(4)};
    s[0].type = RADIOCTL_STATION_TYPE_VEK_AP; // AP flag, no vendor fields
    s[0].flags = 0;
    s[1].channel = {5180000, 5250000, RADIOCTL_CHANNEL_WIDTH_160, 0};
    s[1].vendor_capabilities = 0x40000000;
    s[1].type = RADIOCTL_STATION_TYPE_VEK_AP_STALINK;
    s[2].channel = {5180000, 5210000, RADIOCTL_CHANNEL_WIDTH_80P80, 0};
    s[2].state = 3;
    s[2].cipher = RADIOCTL_SECURITY_WPA2PSK;
    s[2].flags = 0x10000 | 0x20 | 0x8;
    s[2].values[2] = 866000;
    s[2].values[5] = 77;
    s[3].state = 9;
    s[3].cipher = RADIOCTL_SECURITY_WPA3PSK;
    s[3].type = RADIOCTL_STATION_TYPE_AP;
    wlan_sta_tbl t;
    ASSERT_EQ(wlan_get_sta_tbl("wlan0", &t), 0);
    const wlan_sta_entry *e = t.entries;
    EXPECT_EQ(e[0].flags, WLAN_STA_FLAG_AP);
    EXPECT_EQ(e[0].station_type, 0);
    EXPECT_EQ(e[0].capabilities, 0u);
    EXPECT_EQ(std::string(e[0].ssid), "unknown");
    EXPECT_EQ(e[0].value1, 1u);
    EXPECT_EQ(e[0].state, 5u);
    EXPECT_EQ(e[1].channel_width, 160);
    EXPECT_EQ(e[1].station_type, 3);
    EXPECT_EQ(e[1].capabilities, 1u);
    EXPECT_EQ(e[2].channel_width, 160);
    EXPECT_EQ(e[2].state, 4u);
    EXPECT_EQ(e[2].cipher, 3);
    EXPECT_EQ(e[2].flags, WLAN_STA_FLAG_MU_MIMO | 0x1u);
    EXPECT_EQ(e[2].wme, 1u);
    EXPECT_EQ(e[2].active_rate, 1732);
    EXPECT_EQ(e[2].rate, 866000u);
    EXPECT_EQ(e[2].counter1, 77u);
    EXPECT_EQ(e[2].counter2, 77u);
    EXPECT_EQ(e[2].freq, 5180);
    EXPECT_EQ(e[2].channel, 36);
    EXPECT_EQ(e[3].state, 1u);
    EXPECT_EQ(e[3].cipher, 254);
    EXPECT_EQ(e[3].flags, WLAN_STA_FLAG_AP);
}

// Channels are scripted per key: 2.4 GHz uses key 1, 5 GHz gathers keys 2 and 3, and 6 GHz uses
// key 4, as the counts, the entries and the last request's id show.
TEST_F(Engine, ChannelListsOfABand) {
    auto &s = fake::script();
    s.channels[1] = std::vector<radioctl_channel_entry>(13, {2412000, 20, 20, 1, 1, 0});
    s.channels[2] = {{5180000, 23, 23, 7, 1, 0}, {5200000, 23, 23, 7, 1, 0}};
    s.channels[3] = {{5500000, -4, 30, 0x5f, 0x11, 2}};
    s.channels[4] = {{5955000, 14, 14, 0x3f, 1, 0}};
    std::vector<uint8_t> mem(sizeof(wlan_channel_list) + 60 * sizeof(wlan_channel_entry));
    auto *list = reinterpret_cast<wlan_channel_list *>(mem.data());

    list->count = 10;
    // Thirteen channels in room for ten give 4 and a count of 0.
    EXPECT_EQ(wlan_airconfutil_get_channel_list(WLAN_BAND_2_4GHZ, list), 4);
    EXPECT_EQ(list->count, 0u);

    list->count = 60;
    EXPECT_EQ(wlan_airconfutil_get_channel_list(WLAN_BAND_5GHZ, list), 0);
    ASSERT_EQ(list->count, 3u);
    EXPECT_EQ(list->entries[0].channel, 36u);
    EXPECT_EQ(list->entries[1].freq, 5200u);
    EXPECT_EQ(list->entries[2].channel, 100u);
    EXPECT_EQ(list->entries[2].max_power, -4);
    EXPECT_EQ(list->entries[2].user_flags, 2u);

    list->count = 60;
    EXPECT_EQ(wlan_airconfutil_get_channel_list(WLAN_BAND_6GHZ, list), 0);
    ASSERT_EQ(list->count, 1u);
    EXPECT_EQ(fake::requests().back().id, 4);

    // An unknown band 7 succeeds with an empty list and sends no request.
    int lists_before = requests_named("env_get_channel_list");
    list->count = 60;
    EXPECT_EQ(wlan_airconfutil_get_channel_list(7, list), 0);
    EXPECT_EQ(list->count, 0u);
    EXPECT_EQ(requests_named("env_get_channel_list"), lists_before);
}

// Three pairs are loaded and the memory holds four, but only two are copied, so pair 2 keeps its
// 0xcc fill. The request carries the record's three words and id 2 for wifi1, and an unknown radio
// gives 1.
TEST_F(Engine, AirtimeCopiesAtMostTheRoomTheRecordNames) {
    fake::script().load = {{1, 2}, {3, 4}, {5, 6}};
    std::vector<uint8_t> mem(sizeof(wlan_airtime_log) + 4 * sizeof(wlan_airtime_pair), 0xcc);
    auto *rec = reinterpret_cast<wlan_airtime_log *>(mem.data());
    rec->words[0] = 9;
    rec->words[1] = 1;
    rec->words[2] = 2;
    EXPECT_EQ(wlan_airconfutil_get_airtime_log("wifi1", rec), 0);
    EXPECT_EQ(rec->pairs[1].rx_load, 3);
    EXPECT_EQ(rec->pairs[2].rx_load, 0xcc);
    const fake::Request &r = fake::requests().back();
    EXPECT_EQ(r.name, "env_get_radio_load");
    EXPECT_EQ(r.id, 2);
    EXPECT_EQ(r.words[0], 9);
    EXPECT_EQ(r.words[1], 1);
    EXPECT_EQ(r.words[2], 2);
    EXPECT_EQ(wlan_airconfutil_get_airtime_log("nosuchradio", rec), 1);
}

// A disconnect sends state 1, authorized 1 sends 2 and authorized 0 sends 3, each with the MAC; an
// unknown interface gives -1 and sends nothing.
TEST_F(Engine, StationStatesSentForDisconnectAndAuthorization) {
    const uint8_t mac[6] = {2, 0, 0, 0, 0, 9};
    EXPECT_EQ(wlan_station_disconnect("wlan0", mac), 0);
    EXPECT_EQ(wlan_station_authorized("wlan0", mac, 1), 0);
    EXPECT_EQ(wlan_station_authorized("wlan0", mac, 0), 0);
    EXPECT_EQ(wlan_station_authorized("nosuch", mac, 0), -1);
    std::vector<int> states;
    for (const auto &r : fake::requests())
        if (r.name == "set_station_state") {
            states.push_back(r.state);
            EXPECT_EQ(r.mac[5], 9);
        }
    EXPECT_EQ(states, (std::vector<int>{1, 2, 3}));
}

// The scan for wlan1 goes out with id 2. An unknown interface gives -1 or 1 depending on the call,
// and a failed scan status gives -38 or 1.
TEST_F(Engine, ScanResultsByCall) {
    EXPECT_EQ(wlan_set_scan("wlan1"), 0);
    EXPECT_EQ(fake::requests().back().id, 2);
    EXPECT_EQ(wlan_set_scan("nosuch"), -1);
    EXPECT_EQ(wlan_airconfutil_scan("nosuch"), 1);
    fake::script().rules["env_start_scan"].status = kFail;
    EXPECT_EQ(wlan_set_scan("wlan1"), -38);
    EXPECT_EQ(wlan_airconfutil_scan("wlan1"), 1);
}

// These calls answer without any init or request reaching the fake.
TEST_F(Engine, StubsAnswerWithoutTheDaemon) {
    const uint8_t mac[6] = {};
    int policy = 0;
    EXPECT_EQ(wlan_acl_add_mac("wlan0", mac), -1);
    EXPECT_EQ(wlan_acl_del_mac("wlan0", mac), -1);
    EXPECT_EQ(wlan_acl_get_policy("wlan0", &policy), -1);
    EXPECT_EQ(wlan_acl_set_policy("wlan0", 1), -1);
    EXPECT_EQ(wlan_set_wps_mode("wlan0", 1), -1);
    EXPECT_EQ(wlan_repeater_set_mode(2), 0);
    EXPECT_EQ(fake::counts().init, 0);
    EXPECT_TRUE(fake::requests().empty());
}

// ---- Radio environment -------------------------------------------------------------------------

class RadioEnv : public Engine {
protected:
    // The scan time's high word is 5 and its low word 7. One access point at 2437 MHz and -60 dBm,
    // one noise reading at 2412 MHz and one radar event at 5260 MHz give one entry of each kind
    // after the self entry.
    void SetUp() override {
        Engine::SetUp();
        auto &s = fake::script();
        s.scan_time = 0x0000000500000007ull;
        s.scan = {ap("Nachbar", 7, 2437000, 2447000, RADIOCTL_CHANNEL_WIDTH_40, -60)};
        s.noise_floor = {{2412000, 120, 0}};
        s.radar = {{5260000, 1800000}};
    }
    // Runs the report with a buffer of the given size and cuts the buffer to the size reported
    // back.
    std::vector<uint8_t> report(int *result, uint32_t size) {
        std::vector<uint8_t> buf(size);
        *result = wlan_airconfutil_get_radio_env("wlan0", buf.data(), &size);
        buf.resize(size);
        return buf;
    }
};

// With no buffer, the needed 125 bytes come back with 4; a buffer of exactly that size gives 0 and
// the same size. The header holds count 4 at offset 0, scan time 7 and 5 at 2 and 6, and entry
// bytes 111 at 10.
TEST_F(RadioEnv, SizeQueryThenReport) {
    uint32_t size = 0;
    EXPECT_EQ(wlan_airconfutil_get_radio_env("wlan0", nullptr, &size), 4);
    // SELF 5+5+3+6, AP 5+10+3+3+4+5+3+6+6+6+8, RADIO 5+5+3+4, RADAR 5+5+6
    EXPECT_EQ(size, 14u + 19u + 59u + 17u + 16u);
    std::vector<uint8_t> buf(size);
    uint32_t again = size;
    EXPECT_EQ(wlan_airconfutil_get_radio_env("wlan0", buf.data(), &again), 0);
    EXPECT_EQ(again, size);
    EXPECT_EQ(airconf::load_le16(&buf[0]), 4);
    EXPECT_EQ(airconf::load_le32(&buf[2]), 7u);
    EXPECT_EQ(airconf::load_le32(&buf[6]), 5u);
    EXPECT_EQ(airconf::load_le32(&buf[10]), size - 14u);
    // SELF: channel {primary, lowest, highest} of the extended channel.
    EXPECT_EQ(buf[14], WLAN_RADIO_ENV_SELF);
    // Bytes 19 and 20 are the channel param's head; 21 to 23 are primary 3, lowest 1 and highest
    // 5.
    EXPECT_EQ(std::vector<uint8_t>(buf.begin() + 19, buf.begin() + 24),
              (std::vector<uint8_t>{5, 3, 3, 1, 5}));
}

// Fourteen bytes fit the header alone: count 4, since every entry is counted, but 0 entry bytes,
// and result 4 with the full size.
TEST_F(RadioEnv, FourteenBytesHoldOnlyTheHeader) {
    int r = 0;
    uint32_t size = 14;
    std::vector<uint8_t> buf(14, 0xff);
    r = wlan_airconfutil_get_radio_env("wlan0", buf.data(), &size);
    EXPECT_EQ(r, 4);
    EXPECT_EQ(size, 14u + 19u + 59u + 17u + 16u);
    EXPECT_EQ(airconf::load_le16(&buf[0]), 4);
    EXPECT_EQ(airconf::load_le32(&buf[10]), 0u);
}

// 73 bytes hold the 19-byte self entry but not the 59-byte access point, whose params stop fitting
// at its age (72 then 78 bytes needed), so the entry bytes stay 19.
TEST_F(RadioEnv, TruncatedBufferEndsWithTheLastEntryThatFitted) {
    int r = 0;
    auto buf = report(&r, 14 + 19 + 40);
    EXPECT_EQ(r, 4);
    EXPECT_EQ(airconf::load_le32(&buf[10]), 19u);
}

// The first SSID param sits at 14 + 19 + 5, and length byte 200 still yields 32 characters and a
// zero. The second offset goes from the first entry's start over its head and its stored length to
// the next entry's first param, where length 0 gives one zero byte.
TEST_F(RadioEnv, SsidTakesAtMostThirtyTwoBytesWhateverItsLengthByte) {
    fake::script().scan = {ap("ABCDEFGHIJKLMNOPQRSTUVWXYZ012345", 200, 2412000, 2412000, 1, -50),
                           ap("", 0, 2412000, 2412000, 1, -50)};
    int r = 0;
    auto buf = report(&r, 4096);
    ASSERT_EQ(r, 0);
    std::size_t first = 14 + 19 + 5;
    EXPECT_EQ(buf[first], WLAN_RADIO_ENV_P_SSID);
    EXPECT_EQ(buf[first + 1], 33);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(&buf[first + 2])),
              "ABCDEFGHIJKLMNOPQRSTUVWXYZ012345");
    std::size_t second = first - 5 + 5 + airconf::load_le32(&buf[first - 4]) + 5;
    EXPECT_EQ(buf[second], WLAN_RADIO_ENV_P_SSID);
    EXPECT_EQ(buf[second + 1], 1);
    EXPECT_EQ(buf[second + 2], 0);
}

// A failed noise-floor request and no radar leave the self and access-point entries: count 2, 92
// bytes and result 0.
TEST_F(RadioEnv, RadioWithoutNoiseFloorOrRadarGivesSelfAndAccessPoints) {
    fake::script().rules["env_get_nf_scan"].status = kFail;
    fake::script().radar.clear();
    int r = 0;
    auto buf = report(&r, 4096);
    EXPECT_EQ(r, 0);
    EXPECT_EQ(airconf::load_le16(&buf[0]), 2);
    EXPECT_EQ(buf.size(), 14u + 19u + 59u);
}

// A failed scan status or an unknown interface gives 1, even for a size query.
TEST_F(RadioEnv, FailedScanRequestGivesOne) {
    fake::script().rules["env_get_scan"].status = kFail;
    uint32_t size = 0;
    EXPECT_EQ(wlan_airconfutil_get_radio_env("wlan0", nullptr, &size), 1);
    EXPECT_EQ(wlan_airconfutil_get_radio_env("nosuch", nullptr, &size), 1);
}

// The configuration holds only band 3, which maps to no band, so the self band comes from primary
// 2422000; the band param follows the entry head and the five-byte channel param.
TEST_F(RadioEnv, SelfBandFallsBackToThePrimaryFrequency) {
    fake::script().role_config = {{RADIOCTL_PARAM_ID_RADIOBAND, {3}}};
    int r = 0;
    auto buf = report(&r, 4096);
    ASSERT_EQ(r, 0);
    EXPECT_EQ(buf[14 + 5 + 5], WLAN_RADIO_ENV_P_BAND);
    EXPECT_EQ(buf[14 + 5 + 5 + 2], WLAN_BAND_2_4GHZ);
}

// ---- Maps ----------------------------------------------------------------------------------------------

TEST(Maps, QualityOfAnRssi) {
    // Each dBm is cast to a byte, as the report does, before it is rated; in these rows quality
    // rises with RSSI, from 0 at -92 to 100 at -20.
    struct Case {
        int dbm;
        int quality;
    } cases[] = {{-50, 92}, {-60, 81}, {-80, 35},  {-92, 0},
                 {-55, 91}, {-75, 51}, {-20, 100}, {-91, 1}};
    for (const Case &c : cases)
        EXPECT_EQ(airconf::rssi_quality(static_cast<uint8_t>(c.dbm)), c.quality) << c.dbm;
}

// 5955000 gives channel 1, read in the 6 GHz numbering, just as 2412000 gives 1 in 2.4 GHz; a 40
// MHz channel at 2437000 with centre 2447000 covers channels 4 to 9.
TEST(Maps, ChannelSpansByTheBandOfThePrimaryFrequency) {
    struct Case {
        uint32_t primary, centre;
        uint16_t width;
        uint8_t channel, lowest, highest;
    } cases[] = {
        {5180000, 5210000, RADIOCTL_CHANNEL_WIDTH_80, 36, 36, 50},
        {5500000, 5500000, RADIOCTL_CHANNEL_WIDTH_20, 100, 98, 102},
        {2412000, 2412000, RADIOCTL_CHANNEL_WIDTH_20, 1, 1, 3},
        {2437000, 2447000, RADIOCTL_CHANNEL_WIDTH_40, 6, 4, 9},
        {2462000, 2452000, RADIOCTL_CHANNEL_WIDTH_40, 11, 8, 13},
        {5700000, 5700000, RADIOCTL_CHANNEL_WIDTH_20, 140, 138, 140},
        {5720000, 5720000, RADIOCTL_CHANNEL_WIDTH_20, 144, 142, 144},
        {5720000, 5690000, RADIOCTL_CHANNEL_WIDTH_80, 144, 130, 144},
        {5745000, 5745000, RADIOCTL_CHANNEL_WIDTH_20, 149, 149, 151},
        {5765000, 5775000, RADIOCTL_CHANNEL_WIDTH_80, 153, 149, 163},
        {5885000, 5885000, RADIOCTL_CHANNEL_WIDTH_20, 177, 175, 177},
        {5955000, 5955000, RADIOCTL_CHANNEL_WIDTH_20, 1, 1, 3},
        {6135000, 6185000, RADIOCTL_CHANNEL_WIDTH_160, 37, 31, 63},
        {7115000, 7115000, RADIOCTL_CHANNEL_WIDTH_20, 233, 231, 233},
        {6415000, 6425000, RADIOCTL_CHANNEL_WIDTH_320, 93, 63, 127},
    };
    for (const Case &c : cases) {
        radioctl_channel_info ci{c.primary, c.centre, c.width, 0};
        airconf::ChannelSpan s = airconf::channel_span(ci);
        EXPECT_EQ(s.channel, c.channel) << c.primary;
        EXPECT_EQ(s.lowest, c.lowest) << c.primary;
        EXPECT_EQ(s.highest, c.highest) << c.primary;
    }
}

} // namespace
