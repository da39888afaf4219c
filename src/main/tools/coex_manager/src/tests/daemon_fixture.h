// coex_manager run as a process against the three simulators, all on the
// clock this test steps (VEKCSOCK_TEST_CLOCK), in a private IPC namespace and
// under isolate with a tmpfs over /var.
#pragma once

#include <gtest/gtest.h>

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

#include <testproc/process.h>

#include "peers.h"

namespace coextest {

constexpr const char *kLocal = "00:0a:00:00:00:01";
constexpr const char *kRemote = "00:0a:00:00:00:02";
constexpr const char *kThird = "00:0a:00:00:00:03";
constexpr const char *kCmdPipe = "/var/dsl/pipe/coex_cmd";
constexpr const char *kAckPipe = "/var/dsl/pipe/coex_ack";
constexpr const char *kDaemonLog = "/var/log/coex_manager.txt";
constexpr const char *kPlcLog = "/var/log/powerlined_rx.log";
constexpr const char *kEventLog = "/var/log/eventjournal.log";
constexpr const char *kCrashLog = "/var/log/lineshm_crash.log";
constexpr uint64_t kStartMs = 1000000;

std::string file_text(const std::string &path);
bool exists(const std::string &path);

class DaemonTest : public ::testing::Test {
public:
    static void SetUpTestSuite();

protected:
    void SetUp() override;
    void TearDown() override;

    // The three simulators; the powerline simulator with the two adapters
    // (local and remote, linked) unless told otherwise. plc false: the
    // powerline simulator is left for start_plc, after the daemon.
    void start_sims(bool two_adapters = true, bool plc = true);
    // The powerline simulator (with the two adapters unless told otherwise),
    // also while the daemon runs: it then follows the clock with the others.
    void start_plc(bool two_adapters = true);
    // Ends it while the daemon runs on.
    void stop_plc();
    // The two adapters into the powerline simulator, announced to its clients.
    void add_adapters();
    // coex_manager with these options (and standard input from stdin_fd);
    // waits until it follows the clock.
    void start_daemon(const std::vector<std::string> &options = {}, int stdin_fd = -1);
    // SIGTERM and the end: the exit status.
    int stop_daemon();
    // Waits (real time, the clock settling meanwhile) for the end of a child
    // that follows the clock: its exit code, or -1 while it still runs.
    int end_of(testproc::Process &p, int timeout_ms);

    // Moves the shared clock seconds forward, through every timer due.
    void advance(double seconds);
    // Waits until the daemon and the simulators have done what they can.
    void settle();
    // Start-up through config sync (the first 63 s) into monitoring.
    void to_monitoring() { advance(64); }

    // A message to the daemon's endpoint: the text and its terminator.
    void send(const std::string &text);
    void send_raw(const std::string &bytes);

    void plc(const std::string &line);
    void dsl(const std::string &line);
    void cfg(const std::string &line);

    // The status block read by an outside reader (the current setup, or the
    // one named): "name value" fields of status_block.py.
    std::map<std::string, std::string> status(int setup = -1);
    std::string field(const std::string &name, int setup = -1) { return status(setup)[name]; }

    // coex_manager -S while the clock moves on in 100-ms steps: its output
    // (status in *status).
    std::string support(int *status = nullptr, const std::vector<std::string> &options = {});
    // The test's own children that it did not start itself (a daemon that
    // forked away: this process is their subreaper).
    std::vector<pid_t> adopted_children();

    std::string log() const { return file_text(kDaemonLog); }
    std::string plc_rx() const { return file_text(kPlcLog); }
    std::string events() const { return file_text(kEventLog); }
    // The back-off requests the powerline simulator received, as bands.
    std::string last_bands() { return plc_sim.cmd("bands"); }

    // How many processes follow the clock while the daemon runs.
    unsigned loops_ = 4;
    hgtest::LinePeer plc_sim, dsl_sim, cfg_sim;
    hgtest::LinePeer reader; // status_block.py serve
    testproc::Process daemon;
};

// Counts the occurrences of needle in hay.
size_t count_of(const std::string &hay, const std::string &needle);

} // namespace coextest
