// The state machine of coex_manager run as a process against the three
// simulators on the stepped clock, one scenario per row, each checked on the
// status block, the powerline simulator's records, the event log and the log.
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <string>

#include "daemon_fixture.h"

namespace {

using coextest::DaemonTest;
using coextest::kLocal;
using coextest::kRemote;

const std::string kLocalAdapter = std::string("adapter ") + kLocal;
const std::string kRemoteAdapter = std::string("adapter ") + kRemote;
// The remote adapter's test traffic costs the line 20 dB in the powerline band.
const std::string kDip = std::string("dip ") + kRemote + " 100 400 20";
// Band profile 2 (band plan 9) on an adapter without a back-off yet.
const std::string kBand = "1800000:5:35000000:5";
const std::string kBandLowered = "1800000:0:35000000:0";

class Fsm;
struct Scenario {
    const char *name;
    bool two_adapters; // the simulator's local and remote adapter, linked
    std::function<void(Fsm &)> setup; // before the daemon starts
    std::vector<std::string> options;
    std::function<void(Fsm &)> run;
};

// The daemon's run as the rows reach it.
class FsmBase : public DaemonTest {
public:
    // Access for the rows.
    using DaemonTest::advance;
    using DaemonTest::cfg;
    using DaemonTest::dsl;
    using DaemonTest::events;
    using DaemonTest::field;
    using DaemonTest::last_bands;
    using DaemonTest::log;
    using DaemonTest::plc;
    using DaemonTest::plc_rx;
    using DaemonTest::send;
    using DaemonTest::settle;
    using DaemonTest::start_daemon;
    using DaemonTest::status;
    using DaemonTest::stop_daemon;
    using DaemonTest::to_monitoring;
    std::string requests() { return plc_sim.cmd("requests"); }
    // The two adapters, the remote one's traffic costing the line.
    void start_with_dip() {
        start_sims();
        dsl(kDip);
        start_daemon();
    }
    std::string sets() { return cfg_sim.cmd("sets"); }
};

class Fsm : public FsmBase, public ::testing::WithParamInterface<Scenario> {};

void with_dip(FsmBase &t) { t.dsl(kDip); }

// Into monitoring, then a run whose configuration succeeds: start, traffic,
// measurements, the back-off (confirmed 5 s later); configured at +28 s.
void start_and_configure(FsmBase &t) {
    t.to_monitoring();
    t.send("coex_ctrl start");
    t.advance(30);
    ASSERT_EQ(t.field("Dev0PreState"), "1") << t.log();
    ASSERT_EQ(t.last_bands(), "bands " + kBand);
}

// A start without a usable local adapter is answered with its error text
// and dropped: the daemon comes to rest (also runs meanwhile) instead of
// trying again at every step; once fix gives the simulator a usable adapter,
// the next start runs.
// The same run to its end.
void configured_run(FsmBase &t) {
    start_and_configure(t);
    t.advance(120);
    ASSERT_EQ(t.field("UiCtrl"), "stopped");
}

void answered_then_run(
    FsmBase &t, const char *error, const std::string &fix,
    const std::function<void()> &also = [] {}) {
    t.to_monitoring();
    t.send("coex_ctrl start");
    EXPECT_EQ(t.field("Error"), error);
    also();
    t.advance(30);
    EXPECT_EQ(t.field("StateP1"), "0");
    t.plc(fix);
    t.send("coex_ctrl start");
    EXPECT_EQ(t.field("StateP1"), "1");
}

// The commands in turn while the reset of a configured run waits for its
// back-off's answer and the start for its adapter data; default_after: a
// reset follows the run.
void start_during_a_reset(Fsm &t, const std::vector<std::string> &commands, bool default_after) {
    configured_run(t);
    t.plc("result backoff hold");
    t.plc("result data hold");
    for (const std::string &c : commands)
        t.send("coex_ctrl " + c);
    t.plc("answer data");
    t.settle();
    EXPECT_EQ(t.field("StateP1"), "2") << "the start ends the reset";
    t.plc("answer backoff");
    t.advance(300);
    auto s = t.status();
    EXPECT_EQ(s["StateStopped"], "2");
    EXPECT_EQ(s["StateDefault"], default_after ? "1" : "0");
    EXPECT_EQ(s["UiCtrl"], default_after ? "default" : "stopped");
    EXPECT_EQ(s["Dev0PreState"], default_after ? "0" : "1");
}

const Scenario kScenarios[] = {
    {"TwoLinkedAdaptersGiveARunOf110sThatConfiguresTheLocalBackOff",
     true,
     with_dip,
     {},
     [](Fsm &t) {
         t.to_monitoring();
         t.send("coex_ctrl start");
         auto s = t.status();
         EXPECT_EQ(s["Remaining"], "110");
         EXPECT_EQ(s["UiCtrl"], "running_phase_one");
         EXPECT_EQ(s["StateP1"], "1");
         EXPECT_EQ(s["CmdStart"], "1");
         t.advance(5); // published with the countdown
         EXPECT_EQ(t.field("Ctrl1Mask"), "0x00010002") << "remote adapter 1 sent to local 0";
         t.advance(195);
         s = t.status();
         EXPECT_EQ(s["UiCtrl"], "stopped");
         EXPECT_EQ(s["StateP2"], "1");
         EXPECT_EQ(s["StateStopped"], "1");
         EXPECT_EQ(s["Error"], "");
         EXPECT_EQ(s["Dev0PreState"], "1");
         EXPECT_EQ(s["Dev0Psd0"], kBand);
         EXPECT_EQ(s["CrntSet"], "1") << "the configuration made the next setup current";
         EXPECT_EQ(s["CtrlEn"], "1");
         EXPECT_EQ(t.last_bands(), "bands " + kBand);
         // On the wire: the local adapter's MAC, coupling 2, and the one band.
         std::string rx = t.plc_rx();
         EXPECT_NE(rx.find("002d000a00000001020000001b77400502160ec005"), std::string::npos) << rx;
         EXPECT_EQ(coextest::count_of(rx, "001d000100"), 2u) << "traffic in both passes";
         EXPECT_NE(t.sets().find("settings/coex_ctrl store"), std::string::npos);
     }},
    {"OneAdapterIsNotEnoughForARun",
     false,
     [](Fsm &f) { f.plc(kLocalAdapter + " local=1"); },
     {},
     [](Fsm &t) {
         t.to_monitoring();
         t.send("coex_ctrl start");
         t.advance(30);
         auto s = t.status();
         EXPECT_EQ(s["Error"], "error_insufficient_adapters");
         EXPECT_EQ(s["StateP1"], "0");
         EXPECT_EQ(s["UiCtrl"], "stopped");
     }},
    {"ABackOffNeverConfirmedIsTriedForTenRetriesThenTimesOut",
     true,
     [](Fsm &f) {
         f.dsl(kDip);
         f.plc("result backoff silent");
     },
     {},
     [](Fsm &t) {
         t.to_monitoring();
         t.send("coex_ctrl start");
         t.advance(23); // traffic and measurements done, configuring
         EXPECT_EQ(t.field("UiCtrl"), "running_phase_two");
         t.advance(44);
         EXPECT_EQ(t.field("UiCtrl"), "running_phase_two") << "still retrying";
         t.advance(2);
         auto s = t.status();
         EXPECT_EQ(s["UiCtrl"], "stopped");
         EXPECT_EQ(s["Error"], "error_adjust_adapter");
         EXPECT_EQ(s["Dev0Lst"], "1");
         std::string l = t.log();
         EXPECT_EQ(coextest::count_of(l, std::string("[coex_manager fsm][ERR]Timeout: Could not "
                                                     "set prescaler back-off for device ") +
                                             kLocal + "\n"),
                   1u)
             << l;
         EXPECT_EQ(coextest::count_of(t.requests(), " 28:"), 1u) << "sent once, then waited for";
     }},
    {"ThreeTryAgainResultsEndTheConfiguration",
     true,
     [](Fsm &f) {
         f.dsl(kDip);
         for (int i = 0; i < 3; ++i)
             f.plc("result backoff 375");
     },
     {},
     [](Fsm &t) {
         t.to_monitoring();
         t.send("coex_ctrl start");
         t.advance(60);
         auto s = t.status();
         EXPECT_EQ(s["UiCtrl"], "stopped");
         EXPECT_EQ(s["Error"], "error_adjust_adapter");
         EXPECT_EQ(s["Dev0Lst"], "1");
         EXPECT_NE(t.log().find(std::string("[coex_manager fsm][ERR]Too many tries: Could not set "
                                            "prescaler back-off for device ") +
                                kLocal + "\n"),
                   std::string::npos)
             << t.log();
         EXPECT_EQ(coextest::count_of(t.requests(), " 28:"), 3u);
     }},
    {"DslOutOfSyncAfterTheTrafficIsWaitedForFiveTimes30s",
     true,
     with_dip,
     {},
     [](Fsm &t) {
         t.to_monitoring();
         t.send("coex_ctrl start");
         t.advance(20);
         uint32_t before = std::stoul(t.field("Remaining"));
         t.dsl("state 3");
         t.advance(3.5); // the sync check at +23 s
         auto s = t.status();
         EXPECT_EQ(std::stoul(s["Remaining"]), before + 30);
         EXPECT_EQ(s["Ctrl1IndSynl"], "1");
         EXPECT_TRUE(std::stoul(s["Ctrl1Ind"]) & 8) << s["Ctrl1Ind"];
         EXPECT_EQ(s["UiCtrl"], "running_phase_one");
         t.advance(172 - 23.5); // retries at +53, +83, +113, +143
         EXPECT_EQ(t.field("UiCtrl"), "running_phase_one");
         t.advance(2); // +173: no tries left, the run goes on
         EXPECT_EQ(t.field("UiCtrl"), "running_phase_two");
     }},
    {"ASavedConfigurationOfAnotherLocalAdapterCancelsTheSync",
     true,
     [](Fsm &t) { t.cfg(std::string("saved ") + kRemote + " 1800000:5:18000000:5"); },
     {},
     [](Fsm &t) {
         t.to_monitoring();
         EXPECT_EQ(t.field("SyncCncl", 0), "1");
         auto s = t.status();
         EXPECT_EQ(s["CrntSet"], "1");
         EXPECT_EQ(s["CtrlEn"], "1");
         EXPECT_EQ(s["SyncCncl"], "0");
         EXPECT_NE(t.log().find("[coex_manager fsm][ERR]Local adapter differs from the previous "
                                "one; skipping sync...\n"),
                   std::string::npos);
         EXPECT_EQ(t.last_bands(), "bands");
         EXPECT_EQ(coextest::count_of(t.requests(), " 28:"), 0u);
     }},
    {"AStartDuringConfigSyncRunsOnceTheSyncHasEnded",
     true,
     [](Fsm &) {},
     {},
     [](Fsm &t) {
         t.advance(10);
         t.send("coex_ctrl start");
         t.advance(50);
         auto s = t.status();
         EXPECT_EQ(s["CmdStart"], "1");
         EXPECT_EQ(s["StateP1"], "0") << "deferred while the saved settings load";
         t.advance(4); // the second load at 63 s ends the sync
         s = t.status();
         EXPECT_EQ(s["StateP1"], "1");
         EXPECT_EQ(s["UiCtrl"], "running_phase_one");
     }},
    {"AStopDuringARunUndoesTheBackOff",
     true,
     with_dip,
     {},
     [](Fsm &t) {
         start_and_configure(t);
         t.send("coex_ctrl stop");
         t.advance(10);
         auto s = t.status();
         EXPECT_EQ(s["CmdStop"], "1");
         EXPECT_EQ(s["UiCtrl"], "stopped");
         EXPECT_EQ(s["Dev0PreState"], "0");
         EXPECT_EQ(s["Dev0Psd0"], kBandLowered);
         EXPECT_EQ(s["CrntSet"], "0") << "back to the setup before the configuration";
         EXPECT_EQ(t.field("Dev0Stat", 1), "4") << "the undone setup is cleared in the block too";
         EXPECT_EQ(t.last_bands(), "bands " + kBandLowered);
         // Nothing of the stopped run goes on.
         t.requests();
         t.advance(120);
         EXPECT_EQ(coextest::count_of(t.requests(), " 29:"), 0u);
         EXPECT_EQ(t.field("StateStopped"), "1");
     }},
    {"AResetToDefaultRemovesTheBackOff",
     true,
     with_dip,
     {},
     [](Fsm &t) {
         configured_run(t);
         t.sets();
         t.send("coex_ctrl default");
         t.advance(10);
         auto s = t.status();
         EXPECT_EQ(s["CmdDefault"], "1");
         EXPECT_EQ(s["UiCtrl"], "default");
         EXPECT_EQ(s["StateDefault"], "1");
         EXPECT_EQ(s["Dev0PreState"], "0");
         EXPECT_EQ(s["CtrlEn"], "1");
         EXPECT_EQ(t.last_bands(), "bands");
         EXPECT_NE(t.sets().find("settings/coex_ctrl store"), std::string::npos);
     }},
    {"AnAdapterLostAfterTheConfigurationUndoesIt",
     true,
     with_dip,
     {},
     [](Fsm &t) {
         start_and_configure(t);
         t.plc(kRemoteAdapter + " active=0");
         t.advance(70);
         auto s = t.status();
         EXPECT_EQ(s["Error"], "error_adapter_lost");
         EXPECT_EQ(s["UiCtrl"], "stopped");
         EXPECT_EQ(s["Dev1Lst"], "1");
         EXPECT_EQ(s["Dev0PreState"], "0");
         EXPECT_EQ(s["CrntSet"], "0");
         EXPECT_EQ(t.field("Dev0Stat", 1), "4") << "the undone setup is cleared in the block too";
         EXPECT_EQ(t.last_bands(), "bands " + kBandLowered);
     }},
    {"ARestartReappliesTheStoredSettings",
     true,
     with_dip,
     {},
     [](Fsm &t) {
         configured_run(t);
         ASSERT_EQ(t.stop_daemon(), 0);
         t.requests();
         t.start_daemon();
         t.advance(64);
         EXPECT_EQ(t.last_bands(), "bands " + kBand) << "the saved bands sent again";
         t.advance(61);
         auto s = t.status();
         EXPECT_EQ(s["Dev0PreState"], "1");
         EXPECT_EQ(s["Dev0PreSyncd"], "1");
         EXPECT_EQ(s["CtrlEn"], "1");
         EXPECT_EQ(coextest::count_of(t.requests(), " 28:"), 1u);
     }},
    {"NoLocalAdapterAnswersStartAndDefaultOnceAndALaterStartRuns",
     false,
     [](Fsm &f) {
         f.plc(kLocalAdapter + " peers=" + kRemote);
         f.plc(kRemoteAdapter + " peers=" + kLocal);
     },
     {},
     [](Fsm &t) {
         answered_then_run(t, "error_no_local_adapter", kLocalAdapter + " local=1", [&] {
             t.send("coex_ctrl default");
             auto s = t.status();
             EXPECT_EQ(s["StateDefault"], "0");
             EXPECT_EQ(s["CmdDefault"], "1");
         });
     }},
    {"ALocalAdapterOfAnotherMakerAnswersStartOnce",
     false,
     [](Fsm &f) {
         f.plc(kLocalAdapter + " local=1 product=10 peers=" + kRemote);
         f.plc(kRemoteAdapter + " peers=" + kLocal);
     },
     {},
     [](Fsm &t) {
         answered_then_run(t, "error_no_local_vek_adapter", kLocalAdapter + " product=40");
     }},
    {"TheDurationComesFromTheFirstLocalAdapterAsTheRunDoes",
     false,
     [](Fsm &f) {
         // A second local adapter that can adjust nothing must not shorten the run.
         f.plc(kLocalAdapter + " local=1 peers=" + kRemote);
         f.plc(std::string("adapter ") + coextest::kThird +
               " local=1 fw=1.0.0.0-1 pbo=0 psd=1:0:0:0:12 peers=" + kRemote);
         f.plc(kRemoteAdapter + " peers=" + kLocal);
         f.plc(std::string("traffic ") + kRemote);
     },
     {},
     [](Fsm &t) {
         t.to_monitoring();
         t.send("coex_ctrl start");
         EXPECT_EQ(t.field("Remaining"), "160") << "3 adapters: 50 x 2, and 60 to configure";
     }},
    {"SeventeenAdaptersGiveARunOf860sAndEveryRemoteOneSends",
     false,
     [](Fsm &f) {
         f.plc(kLocalAdapter + " local=1 peers=" + kRemote);
         for (int i = 2; i <= 17; ++i) {
             char mac[32];
             std::snprintf(mac, sizeof mac, "00:0a:00:00:00:%02x", i);
             f.plc(std::string("adapter ") + mac + " peers=" + kLocal);
         }
     },
     {},
     [](Fsm &t) {
         t.to_monitoring();
         t.requests();
         t.plc("result settraffic silent"); // the run waits at its first adapter
         t.send("coex_ctrl start");
         EXPECT_EQ(t.field("Remaining"), "860") << "50 x 16, and 60 to configure";
         t.advance(55);
         // No traffic result names its target: each further adapter fails at once.
         EXPECT_EQ(coextest::count_of(t.requests(), " 29:18"), 16u);
         auto s = t.status();
         EXPECT_EQ(s["UiCtrl"], "stopped");
         EXPECT_EQ(s["Error"], "error_insufficient_adapters");
     }},
    {"ARunWithoutInterferenceEndsWithoutConfiguration",
     true,
     [](Fsm &) {},
     {},
     [](Fsm &t) {
         t.to_monitoring();
         t.send("coex_ctrl start");
         t.advance(40);
         auto s = t.status();
         EXPECT_EQ(s["Error"], "error_no_interference");
         EXPECT_EQ(s["UiCtrl"], "stopped");
         EXPECT_EQ(s["StateP2"], "1");
         EXPECT_EQ(t.last_bands(), "bands");
     }},
    {"AStopDuringTheStartsRefreshEndsTheRunBeforeItBegins",
     true,
     with_dip,
     {},
     [](Fsm &t) {
         t.to_monitoring();
         t.plc("result data hold");
         t.send("coex_ctrl start");
         t.send("coex_ctrl stop");
         t.plc("answer data");
         t.advance(60);
         auto s = t.status();
         EXPECT_EQ(s["CmdStart"], "1");
         EXPECT_EQ(s["CmdStop"], "1");
         EXPECT_EQ(s["StateP1"], "0") << "no run after the stop";
         EXPECT_EQ(s["UiCtrl"], "stopped");
         EXPECT_EQ(coextest::count_of(t.requests(), " 28:"), 0u) << "nothing configured";
         t.send("coex_ctrl start");
         EXPECT_EQ(t.field("StateP1"), "1") << "the next start runs";
     }},
    {"ADefaultThenAStartDuringTheStartUpSyncRunInTurn",
     true,
     with_dip,
     {},
     [](Fsm &t) {
         t.advance(10);
         t.send("coex_ctrl default");
         t.send("coex_ctrl start");
         t.advance(50);
         EXPECT_EQ(t.field("StateDefault"), "0") << "kept while the saved settings load";
         t.advance(10); // the sync ends at 63 s, the reset's answer collected 5 s later
         auto s = t.status();
         EXPECT_EQ(s["CmdDefault"], "1");
         EXPECT_EQ(s["CmdStart"], "1");
         EXPECT_EQ(s["StateDefault"], "1");
         EXPECT_EQ(s["StateP1"], "1");
         EXPECT_EQ(s["UiCtrl"], "running_phase_one");
     }},
    // The later default joins the first: the start runs, then the reset.
    {"ADefaultAStartAndADefaultDuringTheStartUpSyncRunInTheOrderAsked",
     true,
     with_dip,
     {},
     [](Fsm &t) {
         t.advance(10);
         t.send("coex_ctrl default");
         t.send("coex_ctrl start");
         t.send("coex_ctrl default");
         t.advance(60);
         auto s = t.status();
         EXPECT_EQ(s["StateP1"], "1") << "the start first";
         EXPECT_EQ(s["StateDefault"], "0");
         t.advance(300);
         s = t.status();
         EXPECT_EQ(s["CmdDefault"], "2");
         EXPECT_EQ(s["StateStopped"], "1");
         EXPECT_EQ(s["StateDefault"], "1") << "then the default";
         EXPECT_EQ(s["UiCtrl"], "default");
         EXPECT_EQ(s["Dev0PreState"], "0");
     }},
    // A start gives up a reset that waits for its answer; a default asked
    // after the start is not the reset's and runs after the run, one asked
    // before it goes with the reset.
    {"ADefaultAfterAStartThatEndsAResetRunsAfterTheRun",
     true,
     with_dip,
     {},
     [](Fsm &t) {
         start_during_a_reset(t, {"default", "start", "default"}, true);
     }},
    {"TwoDefaultsThenAStartThatEndsTheResetLeaveTheRunsBackOff",
     true,
     with_dip,
     {},
     [](Fsm &t) {
         start_during_a_reset(t, {"default", "default", "start"}, false);
     }},
    {"ContinuousMonitoringReportsSnrLossAndResyncToTheEventLog",
     true,
     [](Fsm &t) { t.dsl("snr 100 400 20"); },
     {"-C"},
     [](Fsm &t) {
         t.to_monitoring();
         t.advance(60);
         EXPECT_EQ(t.events(), "coex_manager 7503\n");
         EXPECT_EQ(t.field("CtrlEn"), "1");
         t.advance(60);
         EXPECT_EQ(t.events(), "coex_manager 7503\n") << "each entry once";
         t.dsl("resync +1");
         t.advance(120);
         // The resync ends the SNR-loss entry; the loss that goes on is a new one.
         EXPECT_EQ(t.events(), "coex_manager 7503\ncoex_manager 7500\ncoex_manager 7503\n");
     }},
};

void PrintTo(const Scenario &s, std::ostream *os) { *os << s.name; }

// A confirmation the powerline daemon leaves unanswered once, or answers
// late, during a run or the start-up sync, also with a second start or a
// stop while it is awaited: the run begins and ends within its bounds, and
// the next run, with every confirmation given, configures the adapter.
enum class When {
    AtTheStart, // a start's waits
    AfterConfiguration, // the check's refresh
    AtTheCheck, // a second start while the check's refresh waits
    DuringStartUpSync, // a start while the start-up sync's refresh waits
    // A stop while the check's refresh of a second run waits, the local
    // adapter restarted since the run's start: the refresh after the stop
    // sees the restart in the check's answer and syncs the adapter.
    StopAtTheCheck,
    // A start 2 s after a reset to default whose back-off waits for its
    // answer: the run drops the reset and sends its own back-off.
    DuringAReset,
};
struct Silent {
    const char *name;
    const char *kind; // the simulator's confirmation kind
    When when;
    // Held and answered 3 s after the second start (10 s after the stop, once
    // it is undone), else never.
    bool late;
    double begins_by; // the run, seconds after the start
    double ends_by; // seconds after the start
    unsigned timeouts; // waits ended by the service's bound
    const char *error; // the run's error text
    const char *configured; // Dev0Sc once the run has ended
    const char *synced = "0"; // Dev0PreSyncd then
    unsigned ignored = 0; // confirmations nobody waits for any more
};

void PrintTo(const Silent &s, std::ostream *os) { *os << s.name; }

const Silent kSilent[] = {
    // Ten 5-s collects from the configuration at +23 s.
    {"BackOff", "backoff", When::AtTheStart, false, 0, 70, 0, "error_adjust_adapter", "0"},
    // The remote adapter's traffic fails after 50 s; no other adapter sends.
    {"SetTraffic", "settraffic", When::AtTheStart, false, 0, 52, 1, "error_insufficient_adapters",
     "0"},
    {"GetTraffic", "gettraffic", When::AtTheStart, false, 0, 52, 1, "error_insufficient_adapters",
     "0"},
    // The start's refresh gives up after 50 s and the run goes on with what is
    // known: a whole run of 150 s after it.
    {"AdapterDataOfTheStart", "data", When::AtTheStart, false, 0, 250, 1, "", "1"},
    // The check 60 s after the configuration sees no adapter: undone as for a
    // lost one, the undo confirmed at the first 5-s collect.
    {"AdapterDataOfTheCheck", "data", When::AfterConfiguration, false, 0, 145, 1,
     "error_adapter_lost", "2"},
    // Late: the check's answer comes 3 s after the second start, the start's
    // right after it; never: the start's answer serves the check too. Either
    // way the run goes on as without the start.
    {"AStartWhileTheCheckWaitsForALateAnswer", "data", When::AtTheCheck, true, 0, 150, 0, "", "1"},
    {"AStartWhileTheCheckWaitsForAnAnswerThatNeverComes", "data", When::AtTheCheck, false, 0, 150,
     0, "", "1"},
    // Late: the sync's answer comes 3 s after the start, the start's right
    // after it; never: the start's answer serves the sync's refresh too. The
    // saved settings are read 60 s after the answer and the start runs then.
    {"AStartDuringTheStartUpSyncsLateRefresh", "data", When::DuringStartUpSync, true, 64, 214, 0,
     "", "1"},
    {"AStartDuringTheStartUpSyncsRefreshNeverAnswered", "data", When::DuringStartUpSync, false, 61,
     211, 0, "", "1"},
    // The refresh after the stop takes the check's answer: config sync loads
    // the saved settings and sends them 60 s later, collected 60 s after that
    // (two runs, the undo and the sync).
    {"AStopWhileTheCheckWaitsForALateAnswer", "data", When::StopAtTheCheck, true, 0, 225, 0, "",
     "4", "1"},
    // It hears the failure with the check, 50 s after the check's request, and
    // goes on with what is known.
    {"AStopWhileTheCheckWaitsForAnAnswerThatNeverComes", "data", When::StopAtTheCheck, false, 0,
     140, 1, "", "3"},
    // The reset's answer, late or never, is the run's no more: the run's own
    // back-off is sent and configures; the reset is not reported.
    {"AStartDuringAResetWhoseBackOffIsAnsweredLate", "backoff", When::DuringAReset, true, 0, 150, 0,
     "", "1", "0", 1},
    {"AStartDuringAResetWhoseBackOffIsNeverAnswered", "backoff", When::DuringAReset, false, 0, 150,
     0, "", "1"},
};

class SilentTable : public FsmBase, public ::testing::WithParamInterface<Silent> {};

TEST_P(SilentTable, TheRunEndsWithinItsBoundAndTheNextRunConfigures) {
    const Silent &c = GetParam();
    start_with_dip();
    const std::string script = std::string("result ") + c.kind + (c.late ? " hold" : " silent");
    double at = 0; // since the start
    unsigned before = 0; // runs before the row's
    auto meanwhile = [&](const char *command, double answer_after) {
        send(command);
        if (c.late) {
            advance(answer_after);
            at += answer_after;
            plc(std::string("answer ") + c.kind);
        }
    };
    // Late: the second start's answer is held too, and both come in order.
    auto second_start = [&] {
        if (c.late && c.when != When::DuringAReset)
            plc(script);
        meanwhile("coex_ctrl start", 3);
    };
    switch (c.when) {
    case When::AtTheStart:
        to_monitoring();
        plc(script);
        send("coex_ctrl start");
        break;
    case When::AfterConfiguration:
        to_monitoring();
        start_and_configure(*this);
        at = 30;
        plc(script);
        break;
    case When::AtTheCheck:
        to_monitoring();
        start_and_configure(*this);
        plc(script);
        advance(59); // the check's refresh at +88 s waits
        at = 89;
        second_start();
        break;
    case When::DuringStartUpSync:
        plc(script);
        advance(4); // the sync's refresh at 3 s waits
        second_start();
        break;
    case When::StopAtTheCheck:
        configured_run(*this); // the stop steps back to this run's back-off
        before = 1;
        send("coex_ctrl start");
        advance(30);
        plc(script);
        // Restarted within the window of the refresh after the stop, not of
        // the later ones.
        plc(kLocalAdapter + " uptime=100");
        advance(59);
        at = 89;
        meanwhile("coex_ctrl stop", 10);
        break;
    case When::DuringAReset:
        to_monitoring();
        plc(script);
        send("coex_ctrl default");
        advance(2);
        second_start();
        EXPECT_EQ(field("UiCtrl"), "running_phase_one");
        break;
    }
    if (c.begins_by > 0) {
        advance(c.begins_by - at);
        at = c.begins_by;
        EXPECT_EQ(field("StateP1"), "1") << "begun";
    }
    advance(c.ends_by - at);
    auto s = status();
    EXPECT_EQ(s["UiCtrl"], "stopped");
    EXPECT_EQ(s["Error"], c.error);
    EXPECT_EQ(s["StateStopped"], std::to_string(before + 1));
    EXPECT_EQ(s["Dev0Sc"], c.configured);
    EXPECT_EQ(s["Dev0PreSyncd"], c.synced);
    EXPECT_EQ(s["StateDefault"], "0");
    EXPECT_EQ(coextest::count_of(log(), "no confirmation within"), c.timeouts) << log();
    EXPECT_EQ(coextest::count_of(log(), "ignored, no request waits for it"), c.ignored) << log();
    if (!*c.error) {
        std::string l = log();
        EXPECT_EQ(l.find("Error while send_set_prescaler_backoff"), std::string::npos) << l;
        EXPECT_EQ(l.find("Could not set prescaler back-off"), std::string::npos) << l;
    }

    send("coex_ctrl start");
    advance(200);
    s = status();
    EXPECT_EQ(s["StateP1"], std::to_string(before + 2));
    EXPECT_EQ(s["StateStopped"], std::to_string(before + 2));
    EXPECT_EQ(s["UiCtrl"], "stopped");
    EXPECT_EQ(std::stoul(s["Dev0Sc"]), std::stoul(c.configured) + 1) << "configured";
    EXPECT_EQ(s["Dev0PreState"], "1");
}

// The saved settings sent again at start-up, confirmed late but before config
// sync collects the result 60 s after sending: the adapter counts as synced.
// Confirmed after the collect, or never: the back-off failed (a late
// confirmation is ignored) and the saved bands are sent again at the next
// refresh, 900 s after the start.
class LateSyncConfirmation : public FsmBase, public ::testing::WithParamInterface<int> {};
constexpr int kNever = -1;

TEST_P(LateSyncConfirmation, TheAdapterIsSyncedInTimeOrAgainAtTheNextRefresh) {
    const int at = GetParam();
    start_with_dip();
    configured_run(*this);
    ASSERT_EQ(stop_daemon(), 0);
    requests();
    plc("result backoff hold");
    start_daemon();
    advance(63); // the saved settings, loaded at 3 s, are read and sent at 63 s
    ASSERT_EQ(coextest::count_of(requests(), " 28:"), 1u);
    if (at != kNever) {
        advance(at);
        plc("answer backoff");
    }
    advance(61 - std::max(at, 0));
    auto s = status();
    std::string l = log();
    EXPECT_EQ(l.find("no confirmation within"), std::string::npos) << l;
    if (at != kNever && at < 60) {
        EXPECT_EQ(s["Dev0PreState"], "1");
        EXPECT_EQ(s["Dev0PreSyncd"], "1");
        EXPECT_EQ(s["CtrlEn"], "1");
        EXPECT_EQ(l.find("Could not set prescaler back-off"), std::string::npos) << l;
        return;
    }
    EXPECT_EQ(s["Dev0PreState"], "3") << "failed";
    EXPECT_EQ(s["Dev0Uk"], "1");
    EXPECT_EQ(s["Dev0PreSyncd"], "0");
    EXPECT_EQ(coextest::count_of(l, "Error: Could not set prescaler back-off for device #0"), 1u)
        << l;
    EXPECT_EQ(coextest::count_of(l, "ignored, no request waits for it"), at == kNever ? 0u : 1u)
        << l;
    advance(900 - 124 + 61); // the refresh at 900 s, the settings loaded and sent at 960 s
    EXPECT_EQ(coextest::count_of(requests(), " 28:"), 1u) << "sent again";
    EXPECT_EQ(last_bands(), "bands " + kBand);
    advance(60);
    s = status();
    EXPECT_EQ(s["Dev0PreState"], "1") << log();
    EXPECT_EQ(s["Dev0PreSyncd"], "1");
}

INSTANTIATE_TEST_SUITE_P(Confirmations, LateSyncConfirmation,
                         ::testing::Values(30, 55, 59, 61, kNever),
                         [](const ::testing::TestParamInfo<int> &i) {
                             return i.param == kNever ? std::string("Never")
                                                      : "At" + std::to_string(i.param) + "s";
                         });

// The saved back-off of the local adapter while the powerline daemon or the
// adapters come late: sent when the adapters appear, confirmed at once and
// collected 60 s later; a start asked meanwhile runs after the sync, on the
// adapters then present.
struct LatePeer {
    const char *name;
    double plc_at; // the powerline daemon starts, after coex_manager (0: before)
    double adapters_at; // the two adapters appear
    double start_at; // a start
    double sent_at; // the saved bands are sent
};
void PrintTo(const LatePeer &c, std::ostream *os) { *os << c.name; }

class LatePeers : public FsmBase, public ::testing::WithParamInterface<LatePeer> {};

TEST_P(LatePeers, TheSavedBackOffIsAppliedAndTheStartRunsOnThePresentAdapters) {
    const LatePeer &c = GetParam();
    start_sims(false, c.plc_at == 0);
    dsl(kDip);
    cfg(std::string("saved ") + kLocal + " " + kBand);
    start_daemon();
    double at = 0;
    auto until = [&](double t) {
        advance(t - at);
        at = t;
    };
    std::vector<std::pair<double, std::function<void()>>> steps = {
        {c.plc_at,
         [&] {
             if (!plc_sim.running())
                 start_plc(false);
         }},
        {c.adapters_at, [&] { add_adapters(); }},
        {c.start_at, [&] { send("coex_ctrl start"); }},
    };
    std::stable_sort(steps.begin(), steps.end(),
                     [](const auto &x, const auto &y) { return x.first < y.first; });
    for (auto &[t, step] : steps) {
        if (t > at)
            until(t);
        step();
    }
    until(c.sent_at + 1);
    EXPECT_EQ(coextest::count_of(requests(), " 28:"), 1u) << log();
    EXPECT_EQ(last_bands(), "bands " + kBand);
    EXPECT_EQ(field("StateP1"), "0") << "kept for after the sync";
    until(c.sent_at + 62);
    auto s = status();
    EXPECT_EQ(s["Dev0PreSyncd"], "1");
    EXPECT_EQ(s["StateP1"], "1");
    EXPECT_EQ(s["Error"], "");
    EXPECT_EQ(s["UiCtrl"], "running_phase_one");
}

const LatePeer kLatePeers[] = {
    // Refused at 3 s, connected at 15 s; the settings read at 63 s.
    {"ThePowerlineDaemon10sAfterTheDaemon", 10, 10, 5, 63},
    // Announced during the start-up sync, walked at its end.
    {"AdaptersAt30s", 0, 30, 20, 63},
    // After the start-up sync: a sync of their own, loaded for 60 s.
    {"AdaptersAt90s", 0, 90, 95, 150},
};
INSTANTIATE_TEST_SUITE_P(Order, LatePeers, ::testing::ValuesIn(kLatePeers),
                         [](const ::testing::TestParamInfo<LatePeer> &i) {
                             return std::string(i.param.name);
                         });

// Two remote adapters with saved settings and no local one to differ from:
// the service takes one back-off at a time, so the second is sent right after
// the first one's collect, also when it appears once the first is synced.
struct SavedPair {
    const char *name;
    double third_at; // the second adapter appears (0: with the first)
    double sent_at; // its saved bands are sent
};
void PrintTo(const SavedPair &c, std::ostream *os) { *os << c.name; }

class SavedPairs : public FsmBase, public ::testing::WithParamInterface<SavedPair> {};

TEST_P(SavedPairs, EachSavedAdapterGetsItsBandsWithoutWaitingForTheRefresh) {
    const SavedPair &c = GetParam();
    const std::string third = std::string("adapter ") + coextest::kThird;
    const std::string band3 = "1800000:7:35000000:7";
    start_sims(false);
    plc(kRemoteAdapter + " peers=" + coextest::kThird);
    if (c.third_at == 0)
        plc(third + " peers=" + kRemote);
    cfg(std::string("saved ") + kRemote + " " + kBand);
    cfg(std::string("saved ") + coextest::kThird + " " + band3);
    start_daemon();
    advance(64);
    EXPECT_EQ(last_bands(), "bands " + kBand);
    if (c.third_at > 0) {
        advance(c.third_at - 64);
        plc(third + " peers=" + kRemote);
        plc(std::string("ind addremove ") + coextest::kThird + " 1");
        settle();
    }
    requests();
    advance(c.sent_at + 1 - std::max(c.third_at, 64.0));
    EXPECT_EQ(coextest::count_of(requests(), " 28:"), 1u) << log();
    EXPECT_EQ(last_bands(), "bands " + band3);
    advance(61);
    auto s = status();
    EXPECT_EQ(s["Dev0PreState"], "1");
    EXPECT_EQ(s["Dev1PreState"], "1") << log();
    EXPECT_EQ(s["Dev1PreSyncd"], "1");
    std::string l = log();
    EXPECT_EQ(l.find("Error while send_set_prescaler_backoff"), std::string::npos) << l;
    EXPECT_EQ(l.find("Could not set prescaler back-off"), std::string::npos) << l;
}

const SavedPair kSavedPairs[] = {
    // Sent at 63 s, collected at 123 s: the second is sent then.
    {"BothAtTheStart", 0, 123},
    // Announced at 200 s: a sync of its own, loaded for 60 s.
    {"TheSecondOnceTheFirstIsSynced", 200, 260},
};
INSTANTIATE_TEST_SUITE_P(Order, SavedPairs, ::testing::ValuesIn(kSavedPairs),
                         [](const ::testing::TestParamInfo<SavedPair> &i) {
                             return std::string(i.param.name);
                         });

// An outside reader that holds the block's lock across a run, a reset to
// default and a stop: once it lets go, the block shows every event.
TEST_F(FsmBase, ASlowReaderHoldingTheLockLosesNoCounterOrText) {
    start_with_dip();
    to_monitoring();
    hgtest::LinePeer holder;
    ASSERT_TRUE(holder.start({PYTHON3, COEX_TEST_DIR "/status_block.py", "peer"}));
    sets();
    send("coex_ctrl start");
    advance(200);
    EXPECT_EQ(coextest::count_of(sets(), "store"), 0u) << "the settings are not in the block yet";
    send("coex_ctrl default");
    advance(10);
    send("coex_ctrl stop");
    advance(1);
    auto s = status();
    EXPECT_EQ(s["CmdStart"], "0") << "held: nothing written";
    EXPECT_EQ(s["StateP1"], "0");
    EXPECT_EQ(holder.cmd("release"), "ok");
    advance(2);
    s = status();
    const std::map<std::string, std::string> want = {
        {"Setups", "3"},       {"CmdStart", "1"},     {"CmdStop", "1"},      {"CmdDefault", "1"},
        {"StateP1", "1"},      {"StateP2", "1"},      {"StateStopped", "1"}, {"StateDefault", "1"},
        {"UiCtrl", "default"}, {"Error", ""},         {"CrntSet", "2"},      {"LastSet", "1"},
        {"CtrlEn", "1"},       {"Dev0PreState", "0"}, {"Dev0Mac", kLocal},
    };
    for (const auto &[k, v] : want)
        EXPECT_EQ(s[k], v) << k;
    EXPECT_EQ(field("Dev0PreState", 1), "1") << "the configured setup";
    EXPECT_EQ(coextest::count_of(sets(), "store"), 1u) << "asked once the block holds them";
    EXPECT_EQ(coextest::count_of(log(), "shm writer lock failed"), 1u) << log();
    holder.stop();
}

// The daemon ends right after a stop whose write an outside reader's lock
// defers: its last attempt brings "stopped" and the store request once the
// reader lets go within the bound; a reader that holds on past it keeps the
// block as it was.
struct EndCase {
    const char *name;
    bool released; // within the bound
    const char *ui; // the state text then
    size_t stores; // store requests
};
void PrintTo(const EndCase &c, std::ostream *os) { *os << c.name; }

class EndWhileLocked : public FsmBase, public ::testing::WithParamInterface<EndCase> {};

TEST_P(EndWhileLocked, TheLastWriteWaitsForTheReaderWithinItsBound) {
    const EndCase &c = GetParam();
    start_with_dip();
    to_monitoring();
    send("coex_ctrl start");
    advance(5);
    EXPECT_EQ(field("UiCtrl"), "running_phase_one");
    hgtest::LinePeer holder;
    ASSERT_TRUE(holder.start({PYTHON3, COEX_TEST_DIR "/status_block.py", "peer"}));
    sets();
    send("coex_ctrl stop");
    advance(1);
    EXPECT_EQ(field("UiCtrl"), "running_phase_one") << "held: nothing written";
    daemon.signal(SIGTERM);
    settle();
    ASSERT_TRUE(daemon.running()) << "waits for its last write";
    if (c.released) {
        EXPECT_EQ(holder.cmd("release"), "ok");
    }
    loops_ = 3; // the simulators; the daemon ends meanwhile
    advance(c.released ? 1 : 3);
    EXPECT_EQ(end_of(daemon, 5000), 0);
    auto s = status();
    EXPECT_EQ(s["UiCtrl"], c.ui);
    EXPECT_EQ(s["CmdStop"], c.released ? "1" : "0");
    EXPECT_EQ(coextest::count_of(sets(), "settings/coex_ctrl store"), c.stores);
    EXPECT_EQ(coextest::count_of(log(), "last write given up"), c.released ? 0u : 1u) << log();
    holder.stop();
}

const EndCase kEnds[] = {
    {"ReleasedWithinTheBound", true, "stopped", 1},
    {"HeldPastTheBound", false, "running_phase_one", 0},
};
INSTANTIATE_TEST_SUITE_P(Stops, EndWhileLocked, ::testing::ValuesIn(kEnds),
                         [](const ::testing::TestParamInfo<EndCase> &i) {
                             return std::string(i.param.name);
                         });

INSTANTIATE_TEST_SUITE_P(Confirmations, SilentTable, ::testing::ValuesIn(kSilent),
                         [](const ::testing::TestParamInfo<Silent> &i) {
                             return std::string(i.param.name);
                         });

TEST_P(Fsm, Runs) {
    const Scenario &sc = GetParam();
    start_sims(sc.two_adapters);
    sc.setup(*this);
    start_daemon(sc.options);
    sc.run(*this);
}

INSTANTIATE_TEST_SUITE_P(Scenarios, Fsm, ::testing::ValuesIn(kScenarios),
                         [](const ::testing::TestParamInfo<Scenario> &i) {
                             return std::string(i.param.name);
                         });

} // namespace
