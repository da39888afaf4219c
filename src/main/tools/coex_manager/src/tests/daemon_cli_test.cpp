// coex_manager's command line and life cycle as processes: usage, option
// checks, the client without a daemon, FIFOs left behind, the log file,
// thresholds in the report, signals, running as a daemon, the watchdog and
// the crash handler.
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <functional>
#include <string>

#include <vekcsock/vekcsock_test.h>

#include "daemon_fixture.h"

namespace {

using coextest::exists;
using coextest::file_text;
using coextest::kAckPipe;
using coextest::kCmdPipe;

// The whole usage text is compared byte for byte with what coex_manager writes to standard error,
// so any change to the program's usage output must be made here too.
const std::string kUsage =
    "Usage: coex_manager [-C] [-K] [-S] [-T] [-U] [-V] [-W] [-D]\n\n"
    "  -C   Continuous DSL monitoring\n"
    "  -D   Run as a daemon\n"
    "  -K   Enable debug keyboard input\n"
    "  -E   UI: Controlled measurement always enabled\n"
    "  -S   Generate supportdata. Only possible if daemon is already running\n"
    "  -T   DSL Mean-SNR-threshold for interference warnings\n"
    "  -U   SNR loss notch threshold: Number of safe PLC-inband detections\n"
    "  -V   SNR loss notch threshold: Val\n"
    "  -W   SNR loss notch threshold: Weight\n"
    "  -X   CRC error threshold\n";
// While the daemon runs, this file holds "coex_manager <pid> feeds <n>"; the daemon removes it
// when it ends.
const std::string kWatchdog = "/var/run/vekwdt/coex_manager";

class Cli;
// One row of the command-line suite: name becomes the gtest test name through PrintTo and the
// instantiation below, and run receives the fixture.
struct Case {
    const char *name;
    std::function<void(Cli &)> run;
};

// Re-exports DaemonTest's protected members as public so that the lambdas in kCases, which are not
// members, can call them.
class Cli : public coextest::DaemonTest, public ::testing::WithParamInterface<Case> {
public:
    using DaemonTest::advance;
    using DaemonTest::daemon;
    using DaemonTest::field;
    using DaemonTest::log;
    using DaemonTest::send;
    using DaemonTest::settle;
    using DaemonTest::start_daemon;
    using DaemonTest::start_sims;
    using DaemonTest::stop_daemon;
    using DaemonTest::support;
    std::vector<pid_t> adopted() { return adopted_children(); }
    // Waits until the simulators and a daemon this test did not start itself
    // follow the clock and rest.
    void settle_with_daemon() {
        // Polls for up to 2000 × 5 ms = 10 s of real time until csock_test_clock_loops() reports
        // 4. loops_ is then set to 4 before settle(), because this test did not start the daemon
        // through start_daemon.
        for (int i = 0; i < 2000 && csock_test_clock_loops() < 4; ++i)
            usleep(5000);
        loops_ = 4;
        settle();
    }

    // coex_manager with these options, expected to end by itself (real time:
    // nothing here waits for the clock).
    int run(const std::vector<std::string> &options, std::string *err = nullptr) {
        // argv[0] is the built binary and the options follow it. Errors::Apart returns standard
        // error separately in r.err, and the run is bounded at 10 s of real time.
        std::vector<std::string> argv{COEX_MANAGER_PATH};
        argv.insert(argv.end(), options.begin(), options.end());
        testproc::Ran r = testproc::run(argv, testproc::Errors::Apart, std::nullopt,
                                        std::chrono::milliseconds(10000));
        if (err)
            *err = r.err;
        // The cases expect 1 for usage errors and refusals, 0 for a client timeout, and 5 for a
        // log that cannot be opened.
        return r.status;
    }
    // Creates both FIFOs with mode 0660 and no process behind them. The ASSERTs fail the test if
    // either path already exists, because mkfifo fails on an existing path.
    void make_fifo_pair() {
        ASSERT_EQ(mkfifo(kCmdPipe, 0660), 0);
        ASSERT_EQ(mkfifo(kAckPipe, 0660), 0);
    }
};

// A usage case must end with status 1, print exactly kUsage on standard error and leave the log
// file empty.
void expect_usage(Cli &t, const std::vector<std::string> &options) {
    std::string err;
    EXPECT_EQ(t.run(options, &err), 1);
    EXPECT_EQ(err, kUsage);
    EXPECT_EQ(t.log(), "") << "usage goes to standard error only";
}

const Case kCases[] = {
    {"HelpPrintsTheUsageAndEndsWith1", [](Cli &t) { expect_usage(t, {"-h"}); }},
    {"AnUnknownOptionPrintsTheUsage", [](Cli &t) { expect_usage(t, {"-Z"}); }},
    {"AMissingValuePrintsTheUsage", [](Cli &t) { expect_usage(t, {"-T"}); }},
    {"AnArgumentThatIsNoOptionPrintsTheUsage",
     [](Cli &t) {
         expect_usage(t, {"-C", "extra"});
     }},
    {"KeyboardAndDaemonTogetherAreRefusedInEitherOrder",
     [](Cli &t) {
         // Checks the two orders and the combined "-DK" form. Each must be refused with status 1
         // before any FIFO is made, as the check after the loop confirms.
         for (auto opts : {std::vector<std::string>{"-K", "-D"}, {"-D", "-K"}, {"-DK"}}) {
             std::string err;
             EXPECT_EQ(t.run(opts, &err), 1);
             EXPECT_EQ(err, "Cannot enable keyboard input when running as a daemon\n");
         }
         EXPECT_FALSE(exists(kCmdPipe));
     }},
    {"TheClientWithoutADaemonEndsWith1",
     [](Cli &t) {
         EXPECT_EQ(t.run({"-S"}), 1);
         EXPECT_EQ(t.log(), "[coex_manager main][ERR][-S] coex_manager must be started first "
                            "(pipes don't exist)\n");
     }},
    {"TheClientFacingAPairWithoutADaemonEndsAtOnce",
     [](Cli &t) {
         t.make_fifo_pair();
         // The FIFO pair exists but nobody reads the command FIFO, so the client must report the
         // failed open and end at once instead of blocking.
         EXPECT_EQ(t.run({"-S"}), 1) << "no reader of the command FIFO: no hang";
         EXPECT_EQ(t.log(), "[coex_manager main][ERR][-S] Can't open supportdata cmd pipe\n");
     }},
    {"TheClientWithoutAnAnswerTimesOutAndEndsWith0",
     [](Cli &t) {
         // A reader of the command FIFO that never answers (real time: the
         // client's own 5 s).
         t.make_fifo_pair();
         // On Linux, opening a FIFO O_RDWR succeeds without a peer and keeps a reader present. The
         // client can therefore open the command FIFO but never gets an answer, and it ends with 0
         // after its own timeout.
         int holder = open(kCmdPipe, O_RDWR | O_NONBLOCK);
         ASSERT_GE(holder, 0);
         EXPECT_EQ(t.run({"-S"}), 0);
         // The descriptor is closed only after the client has ended, so the reader exists for the
         // client's whole run.
         close(holder);
         EXPECT_EQ(t.log(), "[coex_manager main][ERR][-S] Timeout\n");
     }},
    // A pair nobody reads is a dead daemon's: replaced (a running daemon's
    // pair is kept, Support.ASecondStartLeavesTheFirstDaemonsFifos).
    {"AStalePairIsReplacedAndTheDaemonStarts",
     [](Cli &t) {
         t.make_fifo_pair();
         t.start_sims();
         t.start_daemon();
         // The banner alone in the log shows that replacing the stale pair logged no error.
         EXPECT_EQ(t.log(), "[coex_manager main][FORCE]Vek coex_manager v2.0\n");
         int st = -1;
         // rfind with position 0 succeeds only when the report begins with this text.
         EXPECT_EQ(t.support(&st).rfind("coex_manager v2.0", 0), 0u);
         EXPECT_EQ(st, 0);
     }},
    {"ARestartAfterSigkillStartsAtOnce",
     [](Cli &t) {
         t.start_sims();
         t.start_daemon();
         // No handler runs on SIGKILL, so the FIFOs stay behind, and wait reports 128 + 9 = 137.
         t.daemon.signal(SIGKILL);
         EXPECT_EQ(t.daemon.wait(std::chrono::milliseconds(10000)), 128 + SIGKILL);
         ASSERT_TRUE(exists(kCmdPipe)) << "left behind";
         t.start_daemon();
         EXPECT_EQ(t.log().find("Can't create supportdata pipes"), std::string::npos) << t.log();
         t.send("coex_ctrl stop");
         EXPECT_EQ(t.field("CmdStop"), "1") << "the new daemon serves";
         int st = -1;
         EXPECT_EQ(t.support(&st).rfind("coex_manager v2.0", 0), 0u);
         EXPECT_EQ(t.stop_daemon(), 0);
         EXPECT_FALSE(exists(kCmdPipe));
     }},
    {"AnUnwritableLogEndsWith5",
     [](Cli &t) {
         // A directory at the daemon's log path makes the log impossible to open. Both the daemon
         // and the -S client must then end with 5 before creating a FIFO.
         ASSERT_EQ(mkdir(coextest::kDaemonLog, 0755), 0);
         EXPECT_EQ(t.run({}), 5);
         EXPECT_EQ(t.run({"-S"}), 5);
         EXPECT_FALSE(exists(kCmdPipe));
     }},
    {"ThresholdsOfTheCommandLineOpenTheReport",
     [](Cli &t) {
         t.start_sims();
         t.start_daemon({"-T", "90", "-X", "5", "-i", "ignored"});
         int st = -1;
         std::string report = t.support(&st);
         EXPECT_EQ(st, 0);
         // Snr 90 and Crc 5 come from -T and -X; the other values in this line are not set on the
         // command line.
         EXPECT_EQ(report.substr(0, report.find('\n')),
                   "coex_manager v2.0 - Thresh Snr 90 Snrl 4 12 0 Crc 5 - Mptd 40");
     }},
    {"ControlledMeasurementAlwaysEnabledMarksEverySetup",
     [](Cli &t) {
         t.start_sims();
         t.start_daemon({"-E"});
         // -E must set CtrlEn on each of the four setups.
         for (int i = 0; i < 4; ++i)
             EXPECT_EQ(t.field("CtrlEn", i), "1") << "setup " << i;
     }},
    {"SighupIsIgnored",
     [](Cli &t) {
         t.start_sims();
         t.start_daemon();
         t.daemon.signal(SIGHUP);
         t.settle();
         EXPECT_TRUE(t.daemon.running());
         // A stop without a run is counted and has no effect.
         t.send("coex_ctrl stop");
         t.advance(10);
         EXPECT_EQ(t.field("CmdStop"), "1");
         EXPECT_EQ(t.field("StateStopped"), "0");
     }},
    {"SigtermEndsWith0AndRemovesBothFifos",
     [](Cli &t) {
         t.start_sims();
         t.start_daemon();
         ASSERT_TRUE(exists(kCmdPipe));
         struct stat st {};
         ASSERT_EQ(stat(kAckPipe, &st), 0);
         // Masking with 07777 keeps the permission, setuid, setgid and sticky bits, so the FIFO
         // must be exactly 0660.
         EXPECT_EQ(st.st_mode & 07777, 0660u);
         EXPECT_EQ(t.stop_daemon(), 0);
         EXPECT_FALSE(exists(kCmdPipe));
         EXPECT_FALSE(exists(kAckPipe));
         // The daemon's IPC endpoint under /var/run/vekipc must be removed along with both FIFOs.
         EXPECT_FALSE(exists("/var/run/vekipc/coex_manager"));
         EXPECT_EQ(t.log(), "[coex_manager main][FORCE]Vek coex_manager v2.0\n");
     }},
    {"AsADaemonTheStartReturns0AndTheDaemonRunsOn",
     [](Cli &t) {
         // As a child subreaper, this process adopts the daemon's forked descendant once the
         // starting process exits. The descendant then shows up in adopted() and can be reaped
         // with waitpid.
         ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
         t.start_sims();
         EXPECT_EQ(t.run({"-D"}), 0);
         std::vector<pid_t> kids;
         // Polls for up to 500 × 10 ms = 5 s for exactly one adopted coex_manager.
         for (int i = 0; i < 500 && (kids = t.adopted()).empty(); ++i)
             usleep(10000);
         ASSERT_EQ(kids.size(), 1u);
         t.settle_with_daemon(); // up and running its loop
         EXPECT_TRUE(exists(kCmdPipe));
         char cwd[256], theirs[256];
         // readlink does not add a NUL, so the buffer keeps one byte free and theirs[n] terminates
         // the string.
         ssize_t n = readlink(("/proc/" + std::to_string(kids[0]) + "/cwd").c_str(), theirs,
                              sizeof theirs - 1);
         ASSERT_GT(n, 0);
         theirs[n] = '\0';
         EXPECT_STREQ(theirs, getcwd(cwd, sizeof cwd)) << "the working directory is kept";
         kill(kids[0], SIGTERM);
         int st = 0;
         // Reaps the adopted daemon without blocking, for up to 5 s of real time.
         for (int i = 0; i < 500 && waitpid(kids[0], &st, WNOHANG) == 0; ++i)
             usleep(10000);
         EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
         EXPECT_FALSE(exists(kCmdPipe));
     }},
    {"TheWatchdogIsFedFromTheLoopAndReleasedAtTheEnd",
     [](Cli &t) {
         t.start_sims();
         t.start_daemon();
         std::string pid = std::to_string(t.daemon.pid());
         // The feed count is 0 right after start and 3 after 30 s of stepped clock, which shows
         // the feeding happens in the loop on the test clock.
         EXPECT_EQ(file_text(kWatchdog), "coex_manager " + pid + " feeds 0\n");
         t.advance(30);
         EXPECT_EQ(file_text(kWatchdog), "coex_manager " + pid + " feeds 3\n");
         EXPECT_EQ(t.stop_daemon(), 0);
         EXPECT_FALSE(exists(kWatchdog));
     }},
    {"WithoutAWatchdogTheDaemonStartsUnwatched",
     [](Cli &t) {
         // A regular file in place of /var/run/vekwdt makes the watchdog setup fail; the daemon
         // must log this and keep running.
         std::ofstream("/var/run/vekwdt") << "not a folder";
         t.start_sims();
         t.start_daemon();
         t.advance(4);
         EXPECT_NE(t.log().find("[coex_manager main][ERR]watchdog_csock_init() failed, starting "
                                "without watchdog\n"),
                   std::string::npos);
         EXPECT_EQ(t.field("UiCtrl"), "stopped");
     }},
    {"ACrashIsRecordedInTheCrashLogAndBothBlocks",
     [](Cli &t) {
         t.start_sims();
         t.start_daemon();
         std::string pid = std::to_string(t.daemon.pid());
         // wait must report 128 + 11. The crash handler must write one crashguard line and one
         // crash-log line for each of the two block keys, all carrying this pid.
         t.daemon.signal(SIGSEGV);
         EXPECT_EQ(t.daemon.wait(std::chrono::milliseconds(10000)), 128 + SIGSEGV);
         EXPECT_EQ(file_text("/var/log/crashguard.log"),
                   "crashguard coex_manager signal 11 pid " + pid + "\n");
         EXPECT_EQ(file_text(coextest::kCrashLog),
                   "lineshm crash key 20160122 kind 1 signal 11 pid " + pid +
                       "\nlineshm crash key 20130810 kind 1 signal 11 pid " + pid + "\n");
     }},
};

// Without this, gtest would print the row's raw bytes; with it, failure messages show the row's
// name.
void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

TEST_P(Cli, Runs) { GetParam().run(*this); }

// Test names come from Case::name, so every name must be unique and use only letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(CommandLineAndLifeCycle, Cli, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case> &i) {
                             return std::string(i.param.name);
                         });

} // namespace
