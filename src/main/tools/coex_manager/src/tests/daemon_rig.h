// coex_manager run as a process against the three simulators, all on the
// clock the caller steps (VEKCSOCK_TEST_CLOCK), with fixed paths below /var:
// the caller runs in a private IPC namespace and under isolate (or a tmpfs of
// its own over /var). The test fixture and the coex campaign share it; it
// reports failures as results, never by itself.
#pragma once

#include <sys/types.h>

#include <cstdint>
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
// Counts the occurrences of needle in hay.
size_t count_of(const std::string &hay, const std::string &needle);

class CRig {
public:
    // The folders below /var emptied and the clock shared: false (why set)
    // when the clock cannot be shared.
    bool prepare(std::string *why);
    // Everything ended (the daemon by SIGTERM, else SIGKILL) and the clock
    // unshared: what went wrong, one text each.
    std::vector<std::string> finish();

    bool start_dsl();
    bool start_cfg();
    // The powerline simulator (with the two adapters unless told otherwise),
    // also while the daemon runs: it then follows the clock with the others.
    bool start_plc(bool two_adapters = true);
    // Ends it while the daemon runs on.
    bool stop_plc();
    // The two adapters into the powerline simulator, announced to its clients.
    bool add_adapters();
    // coex_manager with these options (and standard input from stdin_fd);
    // waits until it follows the clock. why: what went wrong.
    bool start_daemon(const std::vector<std::string> &options, int stdin_fd, std::string *why);
    // SIGTERM and the end: the exit status (-1 when it did not end in time).
    int stop_daemon();
    // SIGKILL and the end.
    void kill_daemon();
    // Waits (real time, the clock settling meanwhile) for the end of a child
    // that follows the clock: its exit code, or -1 while it still runs.
    int end_of(testproc::Process &p, int timeout_ms);

    // Moves the shared clock seconds forward, through every timer due; false
    // when a process never came to rest.
    bool advance(double seconds);
    bool settle();
    // A message to the daemon's endpoint (the text and its terminator), from
    // the endpoint named (NULL: a nameless sender).
    bool send(const std::string &text, const char *from = nullptr);

    // A script line to a simulator: its answer.
    std::string plc(const std::string &line) { return plc_sim.cmd(line); }
    std::string dsl(const std::string &line);
    std::string cfg(const std::string &line) { return cfg_sim.cmd(line); }

    // The status block read by an outside reader (the current setup, or the
    // one named): "name value" fields of status_block.py.
    std::map<std::string, std::string> status(int setup = -1);
    // coex_manager -S while the clock moves on in 100-ms steps: its output
    // (status in *status).
    std::string support(int *status = nullptr, const std::vector<std::string> &options = {});

    std::string log() const { return file_text(kDaemonLog); }

    // How many processes follow the clock while the daemon runs.
    unsigned loops_ = 4;
    hgtest::LinePeer plc_sim, dsl_sim, cfg_sim;
    hgtest::LinePeer reader; // status_block.py serve
    testproc::Process daemon;
};

} // namespace coextest
