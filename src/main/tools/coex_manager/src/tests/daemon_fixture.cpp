// The rig's failures as test failures.
#include "daemon_fixture.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <sstream>

#include <vekcsock/vekipc.h>

namespace coextest {

// The whole suite runs in one private IPC namespace, entered once before its first test; why
// explains a failure.
void DaemonTest::SetUpTestSuite() {
    std::string why;
    ASSERT_TRUE(hgtest::private_ipc(&why)) << why;
}

void DaemonTest::SetUp() {
    std::string why;
    // CRig::prepare readies the rig for each test; if it fails, the test stops here with its
    // reason.
    ASSERT_TRUE(prepare(&why)) << why;
}

void DaemonTest::TearDown() {
    // Each problem that finish() reports becomes its own non-fatal failure, so all of them are
    // shown.
    for (const std::string &p : finish())
        ADD_FAILURE() << p;
}

void DaemonTest::start_sims(bool two_adapters, bool plc) {
    // The DSL and config simulators are required, and a failing ASSERT returns at once. The
    // powerline simulator is started only when plc is true; otherwise the test starts it later
    // with start_plc.
    ASSERT_TRUE(start_dsl());
    ASSERT_TRUE(start_cfg());
    if (plc)
        start_plc(two_adapters);
}

void DaemonTest::start_daemon(const std::vector<std::string> &options, int stdin_fd) {
    std::string why;
    ASSERT_TRUE(CRig::start_daemon(options, stdin_fd, &why)) << why;
}

void DaemonTest::advance(double seconds) {
    // The log is attached to the failure because a rig that never came to rest usually shows why
    // in the daemon's log.
    ASSERT_TRUE(CRig::advance(seconds)) << "the daemon or a simulator never came to rest\n"
                                        << log();
}

void DaemonTest::settle() {
    ASSERT_TRUE(CRig::settle()) << "the daemon or a simulator never came to rest\n" << log();
}

void DaemonTest::send(const std::string &text) { ASSERT_TRUE(CRig::send(text)) << text; }

void DaemonTest::send_raw(const std::string &bytes) {
    // Sends the bytes exactly as given, with no terminator added, as one datagram to the daemon's
    // endpoint. The whole datagram must be accepted, and settle() then lets the daemon handle it.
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

std::map<std::string, std::string> DaemonTest::status(int setup) {
    auto f = CRig::status(setup);
    // An empty map means the status reader did not answer; every lookup through field() then
    // yields "".
    EXPECT_FALSE(f.empty()) << "the status block reader gave no answer";
    return f;
}

std::string DaemonTest::support(int *status, const std::vector<std::string> &options) {
    // -1 is a sentinel: if CRig::support leaves it unchanged, the -S client never ended.
    int st = -1;
    std::string out = CRig::support(&st, options);
    EXPECT_NE(st, -1) << "coex_manager -S did not end";
    if (status)
        *status = st;
    return out;
}

std::vector<pid_t> DaemonTest::adopted_children() {
    std::vector<pid_t> out;
    // The children file exists per thread, so it is read for the calling thread's id.
    std::string tid = std::to_string(gettid());
    std::istringstream ss(file_text("/proc/self/task/" + tid + "/children"));
    pid_t p;
    while (ss >> p) {
        std::string cmd = file_text("/proc/" + std::to_string(p) + "/cmdline");
        // Keeps only processes whose command line starts with the coex_manager binary, and leaves
        // out the daemon the rig started itself.
        if (cmd.rfind(COEX_MANAGER_PATH, 0) == 0 && p != daemon.pid())
            out.push_back(p);
    }
    return out;
}

} // namespace coextest
