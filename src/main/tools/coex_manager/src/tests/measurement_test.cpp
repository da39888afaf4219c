// DSL measurement against the DSL daemon simulator.
#include <coex/measurement.h>
#include <coex/plc_device.h>
#include <coex/plc_service.h>
#include <coex/setup_store.h>

#include <lineshm/lineshm.h>
#include <vekcsock/csock.h>
#include <vekcsock/vekcsock_test.h>
#include <vekevent/vek_event.h>

#include <fcntl.h>
#include <time.h>

#include <cstring>
#include <memory>
#include <vector>

#include "coex_fixture.h"

namespace {

// Starting time for both the loop's test clock and the simulator's clock. Block timestamps and
// loop time agree until a test moves one of them.
constexpr uint64_t kStart = 100000;

class MeasurementTest : public coextest::CoexTest {
protected:
    void SetUp() override {
        CoexTest::SetUp();
        // The loop clock and the simulator clock start at the same value, and the simulator writes
        // its block before dsl.init runs. The registered event is the channel update_dsl_data uses
        // to ask the simulator for fresh data, as the stale-block tests show.
        csock_test_clock_install(kStart);
        ASSERT_TRUE(sim.start({DSLD_SIM_PATH}));
        ASSERT_EQ(sim.cmd("clock " + std::to_string(kStart)), "ok");
        ASSERT_EQ(sim.cmd("write"), "ok");
        ASSERT_EQ(dsl.init(), 0);
        event = vek_event_register20("coex_dsl_stat", 1, 16);
        ASSERT_GE(event, 1);
        dsl.set_event_handle(event);
        store.init(nullptr, false);
    }
    void TearDown() override {
        // Teardown runs in reverse order: the measurement and its event go first, then the
        // simulator is stopped, then the real clock is restored.
        dsl.exit();
        vek_event_release(event);
        EXPECT_EQ(sim.stop(), 0);
        csock_test_clock_restore();
        CoexTest::TearDown();
    }
    // Sends each simulator line and fails naming the line that wasn't "ok". The batch ends with
    // "write", as in SetUp, so the next measure call reads the changed values.
    void script(const std::vector<std::string> &lines) {
        for (const auto &l : lines)
            ASSERT_EQ(sim.cmd(l), "ok") << l;
        ASSERT_EQ(sim.cmd("write"), "ok");
    }
    // The simulator's trigger count once it reaches at least n (or after 5 s).
    unsigned triggers_reaching(unsigned n) {
        unsigned seen = 0;
        // 500 polls of 10 ms give the 5 s bound. The answer is a word followed by the count, and
        // the last count read is returned even if it never reaches n.
        for (int i = 0; i < 500; ++i) {
            std::istringstream ss(sim.cmd("triggers"));
            std::string word;
            ss >> word >> seen;
            if (seen >= n)
                break;
            timespec t{0, 10000000};
            nanosleep(&t, nullptr);
        }
        return seen;
    }

    hgtest::LinePeer sim;
    dsl::CDslMeasurement dsl;
    dsl::SThresholds th;
    setup_store::CSetupStore store;
    int event = -1;
};

// One scenario: each inner list is a batch scripted before one measure call, and the word and the
// three counters are checked after the final call.
struct IndicatorCase {
    const char *name;
    std::vector<std::vector<std::string>> steps; // simulator lines before each measurement
    uint32_t ind; // indicator word after the last one
    uint32_t crc_count, synl_count, drds_count;
};

class IndicatorTest : public MeasurementTest,
                      public ::testing::WithParamInterface<IndicatorCase> {};

TEST_P(IndicatorTest, IndicatorWordAfterTheSteps) {
    const IndicatorCase &c = GetParam();
    // With a CRC threshold of 5 the comparison is strict: a rise of 5 leaves COEX_IND_CRC clear
    // and a rise of 6 sets it and counts once. Rate drops follow the same rule at 10000:
    // 100000→90000 stays clear, while 100000→89999 sets the drop bit.
    th.crc = 5;
    SCoexSetup &s = store.current();
    for (const auto &step : c.steps) {
        script(step);
        ASSERT_EQ(dsl.measure(s, th, false, 0, nullptr), 0);
    }
    EXPECT_EQ(s.global.ind, c.ind);
    EXPECT_EQ(s.global.ind_crc, c.crc_count);
    EXPECT_EQ(s.global.ind_synl, c.synl_count);
    EXPECT_EQ(s.global.ind_drds, c.drds_count);
}

// A single measurement only records the starting values. In LineStateNot6 the third batch leaves
// state 6, so its large CRC, rate and resync changes are not judged, and the bit set by the
// earlier +50 rise stays.
INSTANTIATE_TEST_SUITE_P(
    Cases, IndicatorTest,
    ::testing::Values(
        IndicatorCase{"CrcRiseOfX", {{"crc 100"}, {"crc +5"}}, 0, 0, 0, 0},
        IndicatorCase{"CrcRiseOfXPlusOne", {{"crc 100"}, {"crc +6"}}, COEX_IND_CRC, 1, 0, 0},
        IndicatorCase{"RateFallOfExactly10000", {{"rate 100000"}, {"rate 90000"}}, 0, 0, 0, 0},
        IndicatorCase{
            "RateFallOf10001", {{"rate 100000"}, {"rate 89999"}}, COEX_IND_RATE_DROP, 0, 0, 1},
        IndicatorCase{"ResyncCounterRise", {{}, {"resync +1"}}, COEX_IND_RESYNC, 0, 1, 0},
        IndicatorCase{"LineStateNot6LeavesTheWordAsItWas",
                      {{"crc 0"}, {"crc 50"}, {"state 3", "crc 500", "rate 1000", "resync +1"}},
                      COEX_IND_CRC,
                      1,
                      0,
                      0},
        IndicatorCase{"ShowtimeAfterALoss",
                      {{}, {"state 3", "resync +1"}, {"state 6"}},
                      COEX_IND_RESYNC,
                      0,
                      1,
                      0},
        IndicatorCase{
            "FirstMeasurementOnlyRecords", {{"crc 900", "resync 7", "rate 100"}}, 0, 0, 0, 0}),
    [](const auto &info) { return std::string(info.param.name); });

// Tone 100 traced: it reads 30 in showtime, then 10 while the state is 2, so the minimum still
// follows. On the return to state 6 the run minimum is reset to 127, and only the next measurement
// records 35.
TEST_F(MeasurementTest, ShowtimeAfterALossStartsTheRunMinimumAfresh) {
    SCoexSetup &s = store.current();
    script({"snr 0 511 30"});
    ASSERT_EQ(dsl.measure(s, th, false, 0, nullptr), 0);
    EXPECT_EQ(dsl.run_min()[100], 30);
    script({"state 2", "snr 0 511 10"});
    ASSERT_EQ(dsl.measure(s, th, false, 0, nullptr), 0);
    EXPECT_EQ(dsl.run_min()[100], 10);
    script({"state 6", "snr 0 511 35"});
    ASSERT_EQ(dsl.measure(s, th, false, 0, nullptr), 0);
    EXPECT_EQ(dsl.run_min()[100], 127);
    ASSERT_EQ(dsl.measure(s, th, false, 0, nullptr), 0);
    EXPECT_EQ(dsl.run_min()[100], 35);
}

// The depth limit lies between 12 and 19 dB. Tone 200 at 28 (12 dB under 40) doesn't count, and
// the later dip at tone 260 to 21 (19 dB deep) completes the needed dips.
TEST_F(MeasurementTest, SnrLossNeedsUPeaksOfKind2AtLeastVDeep) {
    // Four dips of 20 dB inside the powerline band, 60 tones apart (group 32:
    // tone t at t x 138 kHz), and one outside it (tone 26 at 3.6 MHz, a notch).
    SCoexSetup &s = store.current();
    // The baseline measurement: max and snr are both 40 on every tone.
    script({"max 0 511 40", "snr 0 511 40"});
    ASSERT_EQ(dsl.measure(s, th, false, 0, nullptr), 0);
    script({"snr 20 20 20", "snr 80 80 20", "snr 140 140 20", "snr 200 200 28", "snr 26 26 10"});
    ASSERT_EQ(dsl.measure(s, th, false, 0, nullptr), 0);
    EXPECT_EQ(s.global.ind & COEX_IND_SNR_LOSS, 0u) << "one of the four is only 12 dB deep";
    EXPECT_EQ(s.global.sln[0].v[0], 26u);
    EXPECT_EQ(s.global.sln[0].v[2], 1u) << "a notch is outside the powerline band";
    script({"snr 260 260 21"});
    ASSERT_EQ(dsl.measure(s, th, false, 0, nullptr), 0);
    EXPECT_EQ(s.global.ind & COEX_IND_SNR_LOSS, COEX_IND_SNR_LOSS);
    EXPECT_EQ(s.global.ind_snrl, 1);
    EXPECT_EQ(s.global.ind_snr, 1u);
}

// copy_dsl_data snapshots the counters as the run's start. The three controlled measurements go
// into slot 3 and OR their bits into its word. crd is the CRC rise since the start (20), atd holds
// the latest rate, and mad keeps -9, the lowest of -3, -9 and -5. The global word stays 0.
TEST_F(MeasurementTest, ControlledMeasurementOrsItsWordAndFillsTheSyncLossInformation) {
    SCoexSetup &s = store.current();
    dsl::SRunStart start;
    script({"crc 10 3", "resync 2", "rate 80000", "mad -3"});
    ASSERT_EQ(dsl.copy_dsl_data(&start), 0);
    EXPECT_EQ(start.crc_down, 10u);
    EXPECT_EQ(start.crc_up, 3u);
    EXPECT_EQ(start.resync, 2);
    ASSERT_EQ(dsl.measure(s, th, true, 3, &start), 0);
    script({"crc +20", "mad -9"});
    ASSERT_EQ(dsl.measure(s, th, true, 3, &start), 0);
    script({"resync +1", "rate 60000", "mad -5"});
    ASSERT_EQ(dsl.measure(s, th, true, 3, &start), 0);
    const SCoexMeasurement &m = s.ctrl[3].meas;
    EXPECT_EQ(m.ind, COEX_IND_CRC | COEX_IND_RESYNC | COEX_IND_RATE_DROP);
    EXPECT_EQ(m.cru, 3u);
    EXPECT_EQ(s.crd, 20u);
    EXPECT_EQ(s.resync_diff, 1u);
    EXPECT_EQ(s.atd, 60000u);
    EXPECT_EQ(s.mad, -9);
    EXPECT_EQ(s.global.ind, 0u);
}

TEST_F(MeasurementTest, ControlledIndexAbove15IsRefused) {
    // Slot 16 is one past the highest index accepted: measure returns 1 and logs, without
    // measuring.
    EXPECT_EQ(dsl.measure(store.current(), th, true, 16, nullptr), 1);
    EXPECT_NE(
        coextest::log_text().find("[coex_manager measurement][ERR]uiIndexControlled out of bounds"),
        std::string::npos);
}

TEST_F(MeasurementTest, AStaleBlockAsksForFreshDataWithoutWaiting) {
    // Staleness traced: 999 ms after the block's stamp, update_dsl_data returns 0. At 1000 ms it
    // returns 1 and posts a trigger to the simulator without waiting for the new block.
    csock_test_clock_step(999);
    EXPECT_EQ(dsl.update_dsl_data(), 0);
    csock_test_clock_step(1);
    EXPECT_EQ(dsl.update_dsl_data(), 1);
    EXPECT_EQ(triggers_reaching(1), 1u);
    // The refreshed block carries the simulator's time: fresh again.
    ASSERT_EQ(sim.cmd("clock " + std::to_string(kStart + 1000)), "ok");
    ASSERT_EQ(sim.cmd("hold 0"), "ok");
    csock_test_clock_step(1);
    EXPECT_EQ(dsl.update_dsl_data(), 1);
    EXPECT_EQ(triggers_reaching(2), 2u);
    EXPECT_EQ(dsl.update_dsl_data(), 0);
}

TEST_F(MeasurementTest, AStaleBlockWithoutEventChannelIsLogged) {
    // With handle 0 a stale block can't be signalled: update_dsl_data still returns 1 but logs
    // instead of triggering.
    dsl.set_event_handle(0);
    csock_test_clock_step(5000);
    EXPECT_EQ(dsl.update_dsl_data(), 1);
    EXPECT_NE(coextest::log_text().find(
                  "[coex_manager measurement][ERR]update_dsl_data: g_dslstat_event_handle <= 0\n"),
              std::string::npos);
}

TEST_F(MeasurementTest, ReadLineStateAndResetOfTheGlobalTables) {
    script({"state 5", "max 0 511 33", "min 0 511 -4"});
    uint8_t state = 0;
    ASSERT_TRUE(dsl.read_line_state(&state));
    EXPECT_EQ(state, 5);
    // The reset writes -128 into every max entry and 127 into every min entry, the extremes of
    // int8_t, so the next sample replaces both. The test checks this by mapping the block
    // directly.
    ASSERT_EQ(dsl.reset_global_snr_minmax_table(), 0);
    dsl_shm_if *h = nullptr;
    ASSERT_EQ(dsl_shared_memory_interface_register(DSL_BLOCK_KEY, DSL_BLOCK_SIZE, &h), 0);
    auto *b = static_cast<const int8_t *>(dsl_shared_memory_interface_address(h));
    for (unsigned t = 0; t < DSL_BLOCK_TONES; ++t) {
        ASSERT_EQ(b[DSL_OFF_SNR_MAX + t], -128);
        ASSERT_EQ(b[DSL_OFF_SNR_MIN + t], 127);
    }
    dsl_shared_memory_interface_unregister(h);
}

TEST_F(MeasurementTest, WithoutDslBlockNothingIsMeasured) {
    // After exit the block is detached. measure still returns 0 but leaves the word (set to 7)
    // untouched, while read_line_state and copy_dsl_data report failure.
    dsl.exit();
    SCoexSetup &s = store.current();
    s.global.ind = 7;
    EXPECT_EQ(dsl.measure(s, th, false, 0, nullptr), 0);
    EXPECT_EQ(s.global.ind, 7u);
    uint8_t state;
    EXPECT_FALSE(dsl.read_line_state(&state));
    dsl::SRunStart start;
    EXPECT_EQ(dsl.copy_dsl_data(&start), 1);
}

TEST_F(MeasurementTest, TheSnrDipsWhileTheNamedAdapterSendsTestTraffic) {
    hgtest::LinePeer plc;
    ASSERT_TRUE(plc.start({POWERLINED_SIM_PATH}));
    ASSERT_EQ(plc.cmd("clock " + std::to_string(kStart)), "ok");
    plc::CDeviceList devices;
    // This service has no setup store; it only needs the powerlined simulator to start traffic.
    // The connection is polled for up to 1000 loop passes of 5 ms.
    auto svc = std::make_unique<plc::CService>(devices, nullptr);
    svc->connect();
    for (int i = 0; i < 1000 && !svc->connected(); ++i)
        csock_select(5);
    ASSERT_TRUE(svc->connected());
    const coex::Mac remote{0x00, 0x0a, 0x00, 0x00, 0x00, 0x02};
    // Each dip is keyed by an adapter MAC and lowers a tone range by 25 dB while that adapter
    // sends traffic. The first dip is written in upper case and still matches remote.
    script({"dip 00:0A:00:00:00:02 100 110 25", "dip 00:0a:00:00:00:03 300 310 25"});
    SCoexSetup &s = store.current();
    ASSERT_EQ(dsl.measure(s, th, false, 0, nullptr), 0);
    EXPECT_EQ(dsl.run_min()[105], 40) << "no traffic yet";
    bool confirmed = false;
    ASSERT_TRUE(svc->set_generate_traffic(remote, 150, 13, [&](bool ok) { confirmed = ok; }));
    for (int i = 0; i < 1000 && !confirmed; ++i)
        csock_select(5);
    ASSERT_TRUE(confirmed);
    // Moving the simulator clock by 1000 ms puts the block a second into the traffic. Tone 105
    // falls from 40 to 15 (40 − 25), while tone 305 stays at 40 because only ...02 sends.
    script({"clock " + std::to_string(kStart + 1000)}); // a second into the traffic
    ASSERT_EQ(dsl.measure(s, th, false, 0, nullptr), 0);
    EXPECT_EQ(dsl.run_min()[105], 15);
    EXPECT_EQ(dsl.run_min()[305], 40) << "another adapter's dip";
    // The client goes before its simulator, as in the service tests.
    svc.reset();
    EXPECT_EQ(plc.stop(), 0);
}

struct GridCase {
    uint64_t hz;
    uint32_t grid;
};
class GridTest : public ::testing::TestWithParam<GridCase> {};
// Rounds to the nearest multiple of 200000, with ties going down (1900000 → 1800000, 100000 → 0).
// The result is clamped at 4294800000, the largest multiple of 200000 that fits 32 bits:
// 0xFFFFFFFF would round up past that, and 2^40 clamps the same way.
TEST_P(GridTest, RoundsToTheNearest200kHzAndHalfDown) {
    EXPECT_EQ(dsl::grid(GetParam().hz), GetParam().grid);
}
INSTANTIATE_TEST_SUITE_P(Cases, GridTest,
                         ::testing::Values(GridCase{1899999, 1800000}, GridCase{1900001, 2000000},
                                           GridCase{1900000, 1800000}, GridCase{0, 0},
                                           GridCase{100000, 0}, GridCase{100001, 200000},
                                           GridCase{4294800000u, 4294800000u},
                                           GridCase{4294899999u, 4294800000u},
                                           GridCase{0xFFFFFFFFu, 4294800000u},
                                           GridCase{1ull << 40, 4294800000u}));

} // namespace
