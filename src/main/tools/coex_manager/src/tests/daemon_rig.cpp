// coex_manager as a process on the stepped clock.
#include "daemon_rig.h"

#include <coex/coex_layout.h>
#include <lineshm/dsl_block.h>
#include <vekcsock/vekcsock_test.h>
#include <vekcsock/vekipc.h>

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace coextest {

namespace {

// The clock file sits in /var/run, which prepare empties before sharing the clock here from
// kStartMs, so no earlier run's clock survives.
constexpr const char *kClockPath = "/var/run/coex_test_clock";
// Real-time bound in milliseconds that settle, advance and support give every process following
// the clock to come to rest.
constexpr int kSettleMs = 20000;

// Splits milliseconds into seconds and nanoseconds: 1500 becomes {1, 500000000}.
void pause_ms(int ms) {
    timespec t{ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&t, nullptr);
}

// Creates each prefix that ends at a '/' or at the end of the text, so "/var/dsl/pipe" makes /var,
// /var/dsl and /var/dsl/pipe in turn. Starting at 1 skips the empty prefix before the leading
// slash, and errors such as an existing folder are ignored.
void mkdir_p(const std::string &path) {
    for (size_t i = 1; i <= path.size(); ++i)
        if (i == path.size() || path[i] == '/')
            mkdir(path.substr(0, i).c_str(), 0755);
}

// Everything a run left below a folder, so the next starts afresh.
void empty_dir(const std::string &dir) {
    // A folder that is missing or cannot be opened is left as it is, without an error.
    DIR *d = opendir(dir.c_str());
    if (!d)
        return;
    while (dirent *e = readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == "..")
            continue;
        std::string path = dir + "/" + name;
        struct stat st {};
        // lstat does not follow links, so a link to a folder is unlinked rather than emptied; real
        // folders are emptied depth first and then removed.
        if (lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            empty_dir(path);
            rmdir(path.c_str());
        } else {
            unlink(path.c_str());
        }
    }
    closedir(d);
}

// Waits until n processes follow the clock.
bool wait_loops(unsigned n) {
    // At most 2000 polls of 5 ms, about 10 s of real time, before giving up.
    for (int i = 0; i < 2000 && csock_test_clock_loops() < n; ++i)
        pause_ms(5);
    return csock_test_clock_loops() >= n;
}

} // namespace

// A file that cannot be opened gives an empty text.
std::string file_text(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

bool exists(const std::string &path) {
    struct stat st {};
    // lstat also counts a dangling link as present.
    return lstat(path.c_str(), &st) == 0;
}

// The next search starts one past the last hit, so overlapping hits count: "aa" occurs twice in
// "aaa". An empty needle matches at every position, size + 1 times.
size_t count_of(const std::string &hay, const std::string &needle) {
    size_t n = 0;
    for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1))
        ++n;
    return n;
}

bool CRig::prepare(std::string *why) {
    for (const char *d : {"/var/dsl/pipe", "/var/log", "/var/run"}) {
        mkdir_p(d);
        empty_dir(d);
    }
    // The folders are emptied first, so the FIFOs, logs and clock file of a previous run are gone
    // before the new clock is shared.
    if (csock_test_clock_share(kClockPath, kStartMs) != 0) {
        *why = "the clock cannot be shared";
        return false;
    }
    setenv("CFGCLIENT_TIMEOUT_MS", "1000", 1);
    return true;
}

std::vector<std::string> CRig::finish() {
    std::vector<std::string> problems;
    // The daemon is ended before the simulators. When it ignores SIGTERM for 5 s, end_of gives -1,
    // and SIGKILL follows.
    if (daemon.running()) {
        daemon.signal(SIGTERM);
        if (end_of(daemon, 5000) < 0) {
            problems.push_back("coex_manager did not end at SIGTERM");
            daemon.signal(SIGKILL);
            daemon.wait(std::chrono::milliseconds(5000));
        }
    }
    for (hgtest::LinePeer *p : {&plc_sim, &dsl_sim, &cfg_sim, &reader})
        if (p->running() && p->stop() != 0)
            problems.push_back("a simulator did not end well");
    // The clock is unshared and both System V keys are removed even after earlier problems, so one
    // broken run does not leave objects behind for the next.
    csock_test_clock_unshare();
    hgtest::sysv_remove(COEX_STATUS_KEY);
    hgtest::sysv_remove(DSL_BLOCK_KEY);
    if (hgtest::sysv_objects() != 0)
        problems.push_back("System V objects left behind");
    return problems;
}

bool CRig::start_dsl() { return dsl_sim.start({DSLD_SIM_PATH}); }
bool CRig::start_cfg() { return cfg_sim.start({CFGMGR_SIM_PATH}); }

bool CRig::start_plc(bool two_adapters) {
    if (!plc_sim.start({POWERLINED_SIM_PATH, "--log", kPlcLog}))
        return false;
    // With the daemon up, the new simulator is one more process on the clock, so loops_ grows
    // first and the rig waits for that count. Without the daemon the rig returns without settling.
    if (daemon.running() && !wait_loops(++loops_))
        return false;
    if (two_adapters && !add_adapters())
        return false;
    return !daemon.running() || settle();
}

bool CRig::stop_plc() {
    bool ok = plc_sim.stop() == 0;
    // Only the daemon-running case is adjusted here; start_daemon, stop_daemon and kill_daemon
    // recount loops_ themselves.
    if (daemon.running())
        --loops_;
    // The rig settles even when stop failed, and both must succeed.
    return settle() && ok;
}

bool CRig::add_adapters() {
    // Short-circuit order: the first answer other than "ok" stops the remaining commands.
    bool ok = plc(std::string("adapter ") + kLocal + " local=1 peers=" + kRemote) == "ok" &&
              plc(std::string("adapter ") + kRemote + " peers=" + kLocal) == "ok" &&
              plc(std::string("traffic ") + kRemote) == "ok";
    // The addremove indications are only sent while the daemon runs, and the rig then settles so
    // that it has handled them.
    if (ok && daemon.running())
        ok = plc(std::string("ind addremove ") + kLocal + " 1") == "ok" &&
             plc(std::string("ind addremove ") + kRemote + " 1") == "ok" && settle();
    return ok;
}

bool CRig::start_daemon(const std::vector<std::string> &options, int stdin_fd, std::string *why) {
    std::vector<std::string> argv{COEX_MANAGER_PATH};
    argv.insert(argv.end(), options.begin(), options.end());
    testproc::Options o;
    // A given stdin_fd becomes descriptor 0 of the child; otherwise standard input is null.
    o.in = stdin_fd >= 0 ? testproc::Stream::Inherit : testproc::Stream::Null;
    if (stdin_fd >= 0)
        o.fds = {{0, stdin_fd}};
    o.out = testproc::Stream::Null;
    daemon = testproc::Process::spawn(argv, o);
    if (!daemon.started()) {
        *why = daemon.error();
        return false;
    }
    // Every running simulator plus the daemon itself: with all three simulators up this is 4, the
    // default of loops_.
    unsigned want =
        (plc_sim.running() ? 1 : 0) + (dsl_sim.running() ? 1 : 0) + (cfg_sim.running() ? 1 : 0) + 1;
    loops_ = want;
    for (int i = 0; i < 2000 && csock_test_clock_loops() < want; ++i) {
        // A daemon that exits during start-up fails at once, with its exit code and log, instead
        // of using up the 10-s wait.
        if (!daemon.running()) {
            *why = "coex_manager ended at start, status " +
                   std::to_string(testproc::exit_code(daemon.status())) + "\n" + log();
            return false;
        }
        pause_ms(5);
    }
    if (csock_test_clock_loops() < want) {
        *why = "coex_manager does not follow the clock\n" + log();
        return false;
    }
    if (!settle()) {
        *why = "the daemon or a simulator never came to rest\n" + log();
        return false;
    }
    return true;
}

int CRig::end_of(testproc::Process &p, int timeout_ms) {
    // waited grows 10 per pass whatever the pass took, so timeout_ms is only roughly real time.
    // Each pass settles the clock with no required followers, for at most 10 ms.
    for (int waited = 0; p.running(); waited += 10) {
        if (waited >= timeout_ms)
            return -1;
        // The child may wait for the clock in its last pass.
        if (csock_test_clock_settle(0, 10) != 0)
            pause_ms(1);
    }
    return testproc::exit_code(p.status());
}

int CRig::stop_daemon() {
    daemon.signal(SIGTERM);
    int st = end_of(daemon, 5000);
    // After the daemon is gone, loops_ is taken from the clock's own count of followers.
    loops_ = csock_test_clock_loops();
    return st;
}

void CRig::kill_daemon() {
    daemon.signal(SIGKILL);
    daemon.wait(std::chrono::milliseconds(10000));
    // Without the daemon only the running simulators follow the clock.
    loops_ =
        (plc_sim.running() ? 1 : 0) + (dsl_sim.running() ? 1 : 0) + (cfg_sim.running() ? 1 : 0);
}

bool CRig::advance(double seconds) {
    // The fraction past the millisecond is dropped: 0.1 becomes 100 ms and 3.5 becomes 3500 ms.
    return csock_test_clock_advance(static_cast<uint64_t>(seconds * 1000), loops_, kSettleMs) >= 0;
}

bool CRig::settle() { return csock_test_clock_settle(loops_, kSettleMs) == 0; }

bool CRig::send(const std::string &text, const char *from) {
    std::string msg = text;
    // The terminating NUL is part of the message and of its size.
    msg.push_back('\0');
    // Without a sender name a null handle is passed to vekipc_msg_send.
    vekipc *ipc = from ? vekipc_create(from) : nullptr;
    int r = vekipc_msg_send(ipc, "coex_manager", msg.data(), msg.size());
    if (ipc)
        vekipc_destroy(ipc);
    return r == 0 && settle();
}

std::string CRig::dsl(const std::string &line) {
    std::string r = dsl_sim.cmd(line);
    // The simulator is told to write only after an "ok"; any other answer is returned unchanged.
    return r == "ok" ? dsl_sim.cmd("write") : r;
}

std::string CRig::support(int *status, const std::vector<std::string> &options) {
    std::vector<std::string> argv{COEX_MANAGER_PATH, "-S"};
    argv.insert(argv.end(), options.begin(), options.end());
    testproc::Options o;
    o.in = testproc::Stream::Null;
    o.out = testproc::Stream::Pipe;
    testproc::Process client = testproc::Process::spawn(argv, o);
    if (!client.started()) {
        if (status)
            *status = -1;
        return "";
    }
    // At most 400 passes: 40 s of clock in 100-ms steps while the daemon runs, or about 4 s of
    // real time in 10-ms pauses otherwise.
    for (int i = 0; i < 400 && client.running(); ++i) {
        if (daemon.running())
            csock_test_clock_advance(100, loops_, kSettleMs);
        else
            pause_ms(10);
    }
    // A client still running after the passes is killed and reported as status -1 with empty
    // output.
    if (client.running()) {
        client.signal(SIGKILL);
        client.wait(std::chrono::milliseconds(5000));
        if (status)
            *status = -1;
        return "";
    }
    // The whole output is read before the exit status is taken.
    client.read_to_end();
    if (status)
        *status = testproc::exit_code(client.status());
    return client.output();
}

std::map<std::string, std::string> CRig::status(int setup) {
    // One outside reader for the whole run: a Python start is slow.
    std::map<std::string, std::string> f;
    if (!reader.running() && !reader.start({PYTHON3, COEX_TEST_DIR "/status_block.py", "serve"}))
        return f;
    // A negative setup asks for "dump current"; otherwise it asks for the numbered setup.
    std::string line =
        reader.cmd(std::string("dump ") + (setup < 0 ? "current" : std::to_string(setup)));
    std::istringstream ss(line);
    std::string item;
    // Items are separated by tabs and split at their first space: "set 0\tstate 3" gives {set:
    // "0", state: "3"}. Items without a space are skipped, and a later duplicate name overwrites
    // an earlier one.
    while (std::getline(ss, item, '\t')) {
        size_t sp = item.find(' ');
        if (sp != std::string::npos)
            f[item.substr(0, sp)] = item.substr(sp + 1);
    }
    return f;
}

} // namespace coextest
