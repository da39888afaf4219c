// coex_manager as a process on the stepped clock.
#include "daemon_fixture.h"

#include <coex/coex_layout.h>
#include <lineshm/dsl_block.h>
#include <vekcsock/vekcsock_test.h>
#include <vekcsock/vekipc.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace coextest {

namespace {

constexpr const char *kClockPath = "/var/run/coex_test_clock";
constexpr int kSettleMs = 20000;

void pause_ms(int ms) {
    timespec t{ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&t, nullptr);
}

void mkdir_p(const std::string &path) {
    for (size_t i = 1; i <= path.size(); ++i)
        if (i == path.size() || path[i] == '/')
            mkdir(path.substr(0, i).c_str(), 0755);
}

// Everything a test left below a folder, so the next starts afresh.
void empty_dir(const std::string &dir) {
    DIR *d = opendir(dir.c_str());
    if (!d)
        return;
    while (dirent *e = readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == "..")
            continue;
        std::string path = dir + "/" + name;
        struct stat st {};
        if (lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            empty_dir(path);
            rmdir(path.c_str());
        } else {
            unlink(path.c_str());
        }
    }
    closedir(d);
}

} // namespace

std::string file_text(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

bool exists(const std::string &path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

size_t count_of(const std::string &hay, const std::string &needle) {
    size_t n = 0;
    for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1))
        ++n;
    return n;
}

void DaemonTest::SetUpTestSuite() {
    std::string why;
    ASSERT_TRUE(hgtest::private_ipc(&why)) << why;
}

void DaemonTest::SetUp() {
    for (const char *d : {"/var/dsl/pipe", "/var/log", "/var/run"}) {
        mkdir_p(d);
        empty_dir(d);
    }
    ASSERT_EQ(csock_test_clock_share(kClockPath, kStartMs), 0);
    setenv("CFGCLIENT_TIMEOUT_MS", "1000", 1);
}

void DaemonTest::TearDown() {
    if (daemon.running()) {
        daemon.signal(SIGTERM);
        if (end_of(daemon, 5000) < 0) {
            ADD_FAILURE() << "coex_manager did not end at SIGTERM";
            daemon.signal(SIGKILL);
            daemon.wait(std::chrono::milliseconds(5000));
        }
    }
    for (hgtest::LinePeer *p : {&plc_sim, &dsl_sim, &cfg_sim, &reader}) {
        if (p->running()) {
            EXPECT_EQ(p->stop(), 0);
        }
    }
    csock_test_clock_unshare();
    hgtest::sysv_remove(COEX_STATUS_KEY);
    hgtest::sysv_remove(DSL_BLOCK_KEY);
    EXPECT_EQ(hgtest::sysv_objects(), 0u);
}

void DaemonTest::start_sims(bool two_adapters, bool plc) {
    ASSERT_TRUE(dsl_sim.start({DSLD_SIM_PATH}));
    ASSERT_TRUE(cfg_sim.start({CFGMGR_SIM_PATH}));
    if (plc)
        start_plc(two_adapters);
}

void DaemonTest::start_plc(bool two_adapters) {
    ASSERT_TRUE(plc_sim.start({POWERLINED_SIM_PATH, "--log", kPlcLog}));
    if (daemon.running()) {
        ++loops_;
        for (int i = 0; i < 2000 && csock_test_clock_loops() < loops_; ++i)
            pause_ms(5);
    }
    if (two_adapters)
        add_adapters();
    if (daemon.running())
        settle();
}

void DaemonTest::stop_plc() {
    ASSERT_EQ(plc_sim.stop(), 0);
    if (daemon.running())
        --loops_;
    settle();
}

void DaemonTest::add_adapters() {
    plc(std::string("adapter ") + kLocal + " local=1 peers=" + kRemote);
    plc(std::string("adapter ") + kRemote + " peers=" + kLocal);
    plc(std::string("traffic ") + kRemote);
    if (daemon.running()) {
        plc(std::string("ind addremove ") + kLocal + " 1");
        plc(std::string("ind addremove ") + kRemote + " 1");
        settle();
    }
}

void DaemonTest::start_daemon(const std::vector<std::string> &options, int stdin_fd) {
    std::vector<std::string> argv{COEX_MANAGER_PATH};
    argv.insert(argv.end(), options.begin(), options.end());
    testproc::Options o;
    o.in = stdin_fd >= 0 ? testproc::Stream::Inherit : testproc::Stream::Null;
    if (stdin_fd >= 0)
        o.fds = {{0, stdin_fd}};
    o.out = testproc::Stream::Null;
    daemon = testproc::Process::spawn(argv, o);
    ASSERT_TRUE(daemon.started()) << daemon.error();
    unsigned want =
        (plc_sim.running() ? 1 : 0) + (dsl_sim.running() ? 1 : 0) + (cfg_sim.running() ? 1 : 0) + 1;
    loops_ = want;
    for (int i = 0; i < 2000 && csock_test_clock_loops() < want; ++i) {
        ASSERT_TRUE(daemon.running()) << "coex_manager ended at start, status "
                                      << testproc::exit_code(daemon.status()) << "\n"
                                      << log();
        pause_ms(5);
    }
    ASSERT_GE(csock_test_clock_loops(), want) << log();
    settle();
}

int DaemonTest::end_of(testproc::Process &p, int timeout_ms) {
    for (int waited = 0; p.running(); waited += 10) {
        if (waited >= timeout_ms)
            return -1;
        // The child may wait for the clock in its last pass.
        if (csock_test_clock_settle(0, 10) != 0)
            pause_ms(1);
    }
    return testproc::exit_code(p.status());
}

int DaemonTest::stop_daemon() {
    daemon.signal(SIGTERM);
    int st = end_of(daemon, 5000);
    loops_ = csock_test_clock_loops();
    return st;
}

void DaemonTest::advance(double seconds) {
    ASSERT_GE(csock_test_clock_advance(static_cast<uint64_t>(seconds * 1000), loops_, kSettleMs), 0)
        << "the daemon or a simulator never came to rest\n"
        << log();
}

void DaemonTest::settle() {
    ASSERT_EQ(csock_test_clock_settle(loops_, kSettleMs), 0)
        << "the daemon or a simulator never came to rest\n"
        << log();
}

void DaemonTest::send(const std::string &text) {
    std::string msg = text;
    msg.push_back('\0');
    ASSERT_EQ(vekipc_msg_send(nullptr, "coex_manager", msg.data(), msg.size()), 0) << text;
    settle();
}

void DaemonTest::send_raw(const std::string &bytes) {
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un to{};
    to.sun_family = AF_UNIX;
    std::snprintf(to.sun_path, sizeof to.sun_path, "%s/coex_manager", VEKIPC_DIR);
    ssize_t n =
        sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
    close(fd);
    ASSERT_EQ(n, static_cast<ssize_t>(bytes.size()));
    settle();
}

void DaemonTest::plc(const std::string &line) { ASSERT_EQ(plc_sim.cmd(line), "ok") << line; }
void DaemonTest::dsl(const std::string &line) {
    ASSERT_EQ(dsl_sim.cmd(line), "ok") << line;
    ASSERT_EQ(dsl_sim.cmd("write"), "ok");
}
void DaemonTest::cfg(const std::string &line) { ASSERT_EQ(cfg_sim.cmd(line), "ok") << line; }

std::string DaemonTest::support(int *status, const std::vector<std::string> &options) {
    std::vector<std::string> argv{COEX_MANAGER_PATH, "-S"};
    argv.insert(argv.end(), options.begin(), options.end());
    testproc::Options o;
    o.in = testproc::Stream::Null;
    o.out = testproc::Stream::Pipe;
    testproc::Process client = testproc::Process::spawn(argv, o);
    EXPECT_TRUE(client.started()) << client.error();
    for (int i = 0; i < 400 && client.running(); ++i) {
        if (daemon.running())
            csock_test_clock_advance(100, loops_, kSettleMs);
        else
            pause_ms(10);
    }
    EXPECT_FALSE(client.running()) << "coex_manager -S did not end";
    client.read_to_end();
    if (status)
        *status = testproc::exit_code(client.status());
    return client.output();
}

std::vector<pid_t> DaemonTest::adopted_children() {
    std::vector<pid_t> out;
    std::string tid = std::to_string(gettid());
    std::istringstream ss(file_text("/proc/self/task/" + tid + "/children"));
    pid_t p;
    while (ss >> p) {
        std::string cmd = file_text("/proc/" + std::to_string(p) + "/cmdline");
        if (cmd.rfind(COEX_MANAGER_PATH, 0) == 0 && p != daemon.pid())
            out.push_back(p);
    }
    return out;
}

std::map<std::string, std::string> DaemonTest::status(int setup) {
    // One outside reader for the whole test: a Python start is slow.
    if (!reader.running()) {
        EXPECT_TRUE(reader.start({PYTHON3, COEX_TEST_DIR "/status_block.py", "serve"}));
    }
    std::string line =
        reader.cmd(std::string("dump ") + (setup < 0 ? "current" : std::to_string(setup)));
    std::map<std::string, std::string> f;
    EXPECT_FALSE(line.empty()) << "the status block reader gave no answer";
    std::istringstream ss(line);
    std::string item;
    while (std::getline(ss, item, '\t')) {
        size_t sp = item.find(' ');
        if (sp != std::string::npos)
            f[item.substr(0, sp)] = item.substr(sp + 1);
    }
    return f;
}

} // namespace coextest
