// Setup ring and status block, read back by an outside Python reader.
#include <coex/coex_utils.h>
#include <coex/plc_device.h>
#include <coex/setup_store.h>

#include <lineshm/lineshm.h>
#include <vekcsock/vekcsock_test.h>

#include <cstring>
#include <map>

#include "coex_fixture.h"

namespace {

// Checks setup_store::CSetupStore against the shared status block, as seen by the Python reader
// script that runs either once as a dump or as a line peer that can hold the block's lock. SetUp
// registers the shared memory before passing it to the store, and TearDown unregisters it. The
// store keeps a ring of setups, moved with get_next and get_previous. It also keeps counters and
// texts, and publish copies the device list into the current setup. The later tests cover deferred
// writes while the lock is held, log line format and the contents of a cleared setup.
const std::string kReader = COEX_TEST_DIR "/status_block.py";

// Runs the reader with "dump" and a setup index and parses each output line as a key, the first
// whitespace-delimited word, followed by the rest of the line as its value, e.g. "Dev0Mac
// 00:11:22:33:44:55".
std::map<std::string, std::string> dump(unsigned setup) {
    auto r = hgtest::run_python(kReader, {"dump", std::to_string(setup)});
    // EXPECT rather than ASSERT, so a failing reader still returns whatever it printed, with that
    // output shown in the failure.
    EXPECT_EQ(r.status, 0) << r.out;
    std::map<std::string, std::string> f;
    std::istringstream ss(r.out);
    std::string k, v;
    while (ss >> k) {
        std::getline(ss, v);
        // getline leaves the single separating space in front of the value, so it is dropped; a
        // line holding only a key gives an empty value.
        f[k] = v.empty() ? v : v.substr(1);
    }
    return f;
}

class StoreTest : public coextest::CoexTest {
protected:
    void SetUp() override {
        CoexTest::SetUp();
        // ASSERT stops the test before the store is given a handle that was never registered;
        // init's false leaves controlled measurements disabled in new setups.
        ASSERT_EQ(dsl_shared_memory_interface_register(COEX_STATUS_KEY, COEX_STATUS_SIZE, &shm), 0);
        store.init(shm, false);
    }
    void TearDown() override {
        dsl_shared_memory_interface_unregister(shm);
        CoexTest::TearDown();
    }
    SCoexStatusBlock *block() { return store.block(); }

    dsl_shm_if *shm = nullptr;
    setup_store::CSetupStore store;
    plc::CDeviceList devices;
};

// After get_next the current setup is 1, so the dump reads it: Setups 2, CrntSet 1, LastSet 0. The
// error text is cut at the field's length, so the reader sees only its first 31 characters. The
// controlled-measurement mask 0x00010002 comes from bits 1 and 16, while ctrl[0], never set, keeps
// its cleared value.
TEST_F(StoreTest, PythonReaderFindsCountersTextsAndSetupFieldsAtTheirOffsets) {
    plc::CDevice *d = devices.find_or_add({0x00, 0x11, 0x22, 0x33, 0x44, 0x55});
    d->set_local(1);
    d->set_product(40, 3);
    d->set_firmware("2.6.1.0-12");
    d->set_active(true);
    d->status.up = 4321;
    d->status.psd[0] = SCoexBand{1800000, 5, 18000000, 7};
    devices.find_or_add({0x00, 0x11, 0x22, 0x33, 0x44, 0x66});
    store.get_next();
    SCoexSetup &s = store.current();
    s.dur = 30;
    s.ctrl_en = 1;
    s.remaining = 110;
    s.act = 10;
    s.lst = 2;
    s.mad = -7;
    s.crd = 12;
    s.atd = 55000;
    s.ind_snrl = 1;
    s.global.ind = 9;
    s.global.crd = 77;
    s.global.atd = 99000;
    s.ctrl[1].mask = (1u << 1) | (1u << 16);
    s.ctrl[1].meas.ind = 4;
    for (int i = 0; i < 3; ++i)
        store.count(&SCoexStatusBlock::cmd_start);
    for (int i = 0; i < 2; ++i)
        store.count(&SCoexStatusBlock::state_p1);
    store.set_state_text("running_phase_one");
    store.set_error_text("error_insufficient_adapters_and_more_than_32");
    ASSERT_TRUE(store.publish(devices, "test"));
    auto f = dump(1);
    std::map<std::string, std::string> want = {
        {"Setups", "2"},
        {"CmdStart", "3"},
        {"StateP1", "2"},
        {"UiCtrl", "running_phase_one"},
        {"Error", "error_insufficient_adapters_and"},
        {"CrntSet", "1"},
        {"LastSet", "0"},
        {"Dur", "30"},
        {"Dev0Mac", "00:11:22:33:44:55"},
        {"Dev0Stat", "1"},
        {"Dev0Up", "4321"},
        {"Dev0Loc", "1"},
        {"Dev0Vek", "1"},
        {"Dev0Ccc", "1"},
        {"Dev0FW", "2.6.1.0-12"},
        {"Dev0Ven", "2"},
        {"Dev0PreNumTryAg", "3"},
        {"Dev0Psd0", "1800000:5:18000000:7"},
        {"Dev1Mac", "00:11:22:33:44:66"},
        {"Dev15Stat", "4"},
        {"GlobalInd", "9"},
        {"GlobalCrd", "77"},
        {"GlobalAtd", "99000"},
        {"CtrlEn", "1"},
        {"Ctrl0Mask", "0xffffffff"},
        {"Ctrl1Mask", "0x00010002"},
        {"Ctrl1Ind", "4"},
        {"Remaining", "110"},
        {"Act", "10"},
        {"Lst", "2"},
        {"Crd", "12"},
        {"Atd", "55000"},
        {"Mad", "-7"},
        {"IndSnrl", "1"},
    };
    // operator[] on f yields an empty string for a key the reader never printed, so a missing
    // field fails with its key name.
    for (const auto &[k, v] : want)
        EXPECT_EQ(f[k], v) << k;
}

// The peer holds the reader lock, so every write is deferred: the reader still sees the old block
// with Setups 1 and Dur 0. The log carries one line for the whole outage. Once the lock is
// released and the retry runs, everything appears together, including both cmd_start counts and
// Dur 40 in setup 0.
TEST_F(StoreTest, WritesMetByAnOutsideReadersLockComeThroughWholeOnceItIsReleased) {
    csock_test_clock_install(1000000);
    hgtest::LinePeer reader;
    ASSERT_TRUE(reader.start({PYTHON3, kReader, "peer"}));
    store.current().dur = 40;
    EXPECT_FALSE(store.publish(devices, "main"));
    store.count(&SCoexStatusBlock::cmd_start);
    store.set_state_text("running_phase_one");
    store.get_next();
    store.count(&SCoexStatusBlock::cmd_start);
    EXPECT_FALSE(store.copy_all("coex_shm_update"));
    EXPECT_TRUE(store.pending());
    EXPECT_EQ(reader.cmd("get Setups 0"), "1");
    EXPECT_EQ(reader.cmd("get CrntSet 0"), "0");
    EXPECT_EQ(reader.cmd("get CmdStart 0"), "0");
    EXPECT_EQ(reader.cmd("get Dur 0"), "0");
    std::string log = coextest::log_text();
    EXPECT_EQ(coextest::count_of(log, "shm writer lock failed"), 1u) << "once for the outage";
    EXPECT_NE(log.find("[coex_manager utils][ERR][main]: shm writer lock failed, write deferred"),
              std::string::npos)
        << log;
    // Three seconds of retries while the lock stays held must not give up or write anything.
    csock_test_clock_run(3000);
    EXPECT_EQ(reader.cmd("get CmdStart 0"), "0") << "retried, still held";
    EXPECT_EQ(reader.cmd("release"), "ok");
    csock_test_clock_run(1000); // the retry
    EXPECT_FALSE(store.pending());
    EXPECT_EQ(reader.cmd("get Setups 0"), "2");
    EXPECT_EQ(reader.cmd("get CrntSet 0"), "1");
    EXPECT_EQ(reader.cmd("get LastSet 0"), "0");
    EXPECT_EQ(reader.cmd("get CmdStart 0"), "2");
    EXPECT_EQ(reader.cmd("get UiCtrl 0"), "running_phase_one");
    EXPECT_EQ(reader.cmd("get Dur 0"), "40");
    reader.stop();
    csock_test_clock_restore();
}

// The peer process ends while it still holds the lock; the next publish has to succeed anyway.
TEST_F(StoreTest, ALockHeldByAProcessThatDiedIsFree) {
    {
        hgtest::LinePeer reader;
        ASSERT_TRUE(reader.start({PYTHON3, kReader, "peer"}));
        EXPECT_FALSE(store.publish(devices, "main"));
    } // ended without releasing
    EXPECT_TRUE(store.publish(devices, "main"));
}

// Each line is the module and level prefix followed by the message unchanged, with no newline
// added ("three" runs into the next line). Nothing is written after log_close.
TEST_F(StoreTest, LogLinesNameTheModuleAndTheLevel) {
    COEX_ERR(Main, "one %d\n", 1);
    coex::log(coex::EModule::Fsm, coex::ELevel::Force, "two\n");
    COEX_ERR(Measurement, "three");
    COEX_ERR(PlcDevice, "\n");
    COEX_ERR(PlcService, "\n");
    COEX_ERR(Utils, "\n");
    coex::log_close();
    COEX_ERR(Main, "not written\n");
    EXPECT_EQ(coextest::log_text(), "[coex_manager main][ERR]one 1\n"
                                    "[coex_manager fsm][FORCE]two\n"
                                    "[coex_manager measurement][ERR]three"
                                    "[coex_manager plcdevice][ERR]\n"
                                    "[coex_manager plcservice][ERR]\n"
                                    "[coex_manager utils][ERR]\n");
}

// Expected values after a step sequence: the store index, the block's last_set (the index before
// the last step) and its setups counter.
struct RingCase {
    const char *steps; // n: get_next, p: get_previous
    unsigned index;
    unsigned last;
    uint32_t setups;
};

// Derives from StoreTest, so each parameter gets a freshly registered block and store.
class RingTest : public StoreTest, public ::testing::WithParamInterface<RingCase> {};

TEST_P(RingTest, StepsMoveTheIndexAndTheBlockCounters) {
    const RingCase &c = GetParam();
    for (const char *p = c.steps; *p; ++p)
        (*p == 'n' ? store.get_next() : store.get_previous());
    EXPECT_EQ(store.index(), c.index);
    EXPECT_EQ(block()->crnt_set, c.index);
    EXPECT_EQ(block()->last_set, c.last);
    EXPECT_EQ(block()->setups, c.setups);
}

// The ring has four setups: "nnnn" wraps to 0 and "p" from 0 gives 3. setups starts at 1, rises on
// each step forward and falls on each step back, unsigned and unclamped: "nnnn" gives 5 and "pp"
// wraps to 0xFFFFFFFF.
INSTANTIATE_TEST_SUITE_P(Sequences, RingTest,
                         ::testing::Values(RingCase{"", 0, 0, 1}, RingCase{"n", 1, 0, 2},
                                           RingCase{"nnnn", 0, 3, 5}, RingCase{"p", 3, 0, 0},
                                           RingCase{"np", 0, 1, 1}, RingCase{"nnp", 1, 2, 2},
                                           RingCase{"pp", 2, 3, 0xFFFFFFFFu},
                                           RingCase{"ppn", 3, 2, 0}));

// A store without shared memory still hands out a cleared setup, for both values of ctrl_en.
TEST_F(StoreTest, AClearedSetupHasFreshAdaptersAndUnusedControlledMeasurements) {
    for (bool ctrl_en : {false, true}) {
        setup_store::CSetupStore s;
        s.init(nullptr, ctrl_en);
        SCoexSetup &c = *s.next_cleared();
        EXPECT_EQ(c.ctrl_en, ctrl_en ? 1 : 0);
        EXPECT_EQ(c.dur, 0u);
        for (const SCoexCtrlMeasurement &m : c.ctrl) {
            EXPECT_EQ(m.mask, COEX_MASK_UNUSED);
            EXPECT_EQ(m.meas.ind, 0u);
        }
        for (const SCoexDevStatus &d : c.dev) {
            EXPECT_EQ(d.stat, COEX_DEV_UNKNOWN);
            EXPECT_EQ(d.pre_num_try_ag, 3);
            EXPECT_EQ(d.pre_state, 0);
            EXPECT_EQ(d.loc, 0);
        }
    }
}

// Seventeen active devices, with the last MAC byte 0 to 16, go into the list, but only sixteen
// setup slots exist. The seventeenth stays in the list at index 16, and no slot holds its MAC.
TEST_F(StoreTest, PublishCopiesOnlyTheFirstSixteenAdapters) {
    for (int i = 0; i < 17; ++i)
        devices.find_or_add({0, 0, 0, 0, 1, static_cast<uint8_t>(i)})->set_active(true);
    ASSERT_TRUE(store.publish(devices, "main"));
    const SCoexSetup &s = block()->setup[0];
    EXPECT_EQ(s.dev[15].mac[5], 15);
    EXPECT_EQ(devices.find_by_index(16)->status.mac[5], 16);
    for (const SCoexDevStatus &d : s.dev)
        EXPECT_NE(d.mac[5], 16);
}

} // namespace
