// coex_manager run as a process against the three simulators, all on the
// clock this test steps (VEKCSOCK_TEST_CLOCK), in a private IPC namespace and
// under isolate with a tmpfs over /var: the rig, its failures as test failures.
#pragma once

#include <gtest/gtest.h>

#include "daemon_rig.h"

namespace coextest {

class DaemonTest : public ::testing::Test, public CRig {
public:
    static void SetUpTestSuite();

protected:
    void SetUp() override;
    void TearDown() override;

    // The three simulators; the powerline simulator with the two adapters
    // (local and remote, linked) unless told otherwise. plc false: the
    // powerline simulator is left for start_plc, after the daemon.
    void start_sims(bool two_adapters = true, bool plc = true);
    void start_plc(bool two_adapters = true) { ASSERT_TRUE(CRig::start_plc(two_adapters)); }
    void stop_plc() { ASSERT_TRUE(CRig::stop_plc()); }
    void add_adapters() { ASSERT_TRUE(CRig::add_adapters()) << log(); }
    void start_daemon(const std::vector<std::string> &options = {}, int stdin_fd = -1);

    // Moves the shared clock seconds forward, through every timer due.
    void advance(double seconds);
    // Waits until the daemon and the simulators have done what they can.
    void settle();
    // Start-up through config sync (the first 63 s) into monitoring.
    void to_monitoring() { advance(64); }

    // A message to the daemon's endpoint: the text and its terminator.
    void send(const std::string &text);
    void send_raw(const std::string &bytes);

    void plc(const std::string &line) { ASSERT_EQ(plc_sim.cmd(line), "ok") << line; }
    void dsl(const std::string &line) { ASSERT_EQ(CRig::dsl(line), "ok") << line; }
    void cfg(const std::string &line) { ASSERT_EQ(cfg_sim.cmd(line), "ok") << line; }

    std::map<std::string, std::string> status(int setup = -1);
    std::string field(const std::string &name, int setup = -1) { return status(setup)[name]; }

    std::string support(int *status = nullptr, const std::vector<std::string> &options = {});
    // The test's own children that it did not start itself (a daemon that
    // forked away: this process is their subreaper).
    std::vector<pid_t> adopted_children();

    std::string plc_rx() const { return file_text(kPlcLog); }
    std::string events() const { return file_text(kEventLog); }
    // The back-off requests the powerline simulator received, as bands.
    std::string last_bands() { return plc_sim.cmd("bands"); }
};

} // namespace coextest
