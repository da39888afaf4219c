// radiod_sim and the test client over the real socket paths, a foreign peer in
// Python, and the failure paths between processes. Runs under test/isolate with
// a private /var/tmp.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <dirent.h>
#include <linux/magic.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>
#include <zlib.h>

#include <gtest/gtest.h>
#include <radiod_sim/process.h>
#include <testproc/process.h>

#include <rpc/rpc.h>
#include <sys/socket.h>
#include <sys/un.h>

#include "reference.h"
#include "support_text.h"

namespace {

using radiod_sim_test::Daemon;

// A child process with its standard input and output on pipes.
testproc::Process start(const std::vector<std::string> &argv) {
    // Both standard streams are pipes, so a test can read the child's lines and write to or close
    // its input. A spawn that fails is a non-fatal failure carrying the child's error, and the
    // Process is still returned.
    testproc::Options o;
    o.in = testproc::Stream::Pipe;
    o.out = testproc::Stream::Pipe;
    testproc::Process p = testproc::Process::spawn(argv, o);
    EXPECT_TRUE(p.started()) << p.error();
    return p;
}

// The client takes a mode word as its one argument; the peer script is run by kPython with a
// socket path and a mode.
const std::string kClient = RADIOCTL_TEST_CLIENT_PATH;
const std::string kPeer = RADIOCTL_FOREIGN_PEER;
const std::string kPython = PYTHON3;

// The daemon's scenarios: role 1000 with 1000 stations, the last one of them
// apart; a daemon that ends with status 3 on the first hello.
const std::string kStations = SCENARIOS_DIR "/end_to_end.json";
const std::string kDiesInHello = SCENARIOS_DIR "/dies_in_hello.json";

class EndToEnd : public ::testing::Test {
protected:
    // The tests create and delete fixed names in /var/tmp, so they refuse to run unless it is a
    // tmpfs. The peer tests also need the interpreter to be executable.
    void SetUp() override {
        struct statfs fs {};
        ASSERT_TRUE(::statfs("/var/tmp", &fs) == 0 && fs.f_type == TMPFS_MAGIC)
            << "/var/tmp is not a private tmpfs: run this test under test/isolate";
        ASSERT_EQ(access(kPython.c_str(), X_OK), 0) << kPython << " is needed (scripts/deps)";
    }
    // Removes all three fixed files so a daemon that ended without cleaning up leaves no stale
    // socket or lock for the next test; unlink failing on an absent file is ignored.
    void TearDown() override {
        unlink("/var/tmp/radioctl_sync.socket");
        unlink("/var/tmp/radioctl_async.socket");
        unlink("/var/tmp/radiod_lock_file");
    }
    // Returns the daemon even when up() is false, after recording a non-fatal failure with its
    // errors.
    static std::unique_ptr<Daemon> start_daemon(const std::string &scenario = kStations,
                                                const std::vector<std::string> &options = {}) {
        auto d = std::make_unique<Daemon>(scenario, options);
        EXPECT_TRUE(d->up()) << d->errors();
        return d;
    }
    // Reads every output line before waiting for the exit status; the status is stored only when
    // rc is given.
    static std::vector<std::string> client(const std::string &mode, int *rc = nullptr) {
        testproc::Process c = start({kClient, mode});
        auto out = c.lines();
        int r = c.wait();
        if (rc)
            *rc = r;
        return out;
    }
};

TEST_F(EndToEnd, SyncAsyncResultsAndEventsTravelOverTheRealSockets) {
    auto d = start_daemon();
    // The permission bits are masked with 0777: both sockets must be 0660 and the lock file 0640.
    struct stat st {};
    ASSERT_EQ(stat("/var/tmp/radioctl_sync.socket", &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0660u);
    ASSERT_EQ(stat("/var/tmp/radioctl_async.socket", &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0660u);
    ASSERT_EQ(stat("/var/tmp/radiod_lock_file", &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    int rc = -1;
    // The "all" mode's lines must match exactly and in this order. The station count, the last
    // station's rssi and its mac come from the end_to_end scenario.
    auto out = client("all", &rc);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(out, (std::vector<std::string>{"locked 1", "sync hello 42",
                                             "sync stations 1000 last rssi -49 mac "
                                             "02:00:00:00:03:e7",
                                             "listener registered", "async hello 100",
                                             "async stations 1000", "event rssi 17", "exit 0"}));
    // The listener's socket file went with its clean-up.
    std::string left;
    // Collects every name in /var/tmp, separated by spaces, so a failure message shows what was
    // left behind.
    if (DIR *d = opendir("/var/tmp")) {
        while (dirent *e = readdir(d))
            left += std::string(e->d_name) + " ";
        closedir(d);
    }
    EXPECT_EQ(left.find("radioctl_listener_"), std::string::npos) << left;
    // A clean stop returns 0 and removes both the sync socket and the lock file.
    EXPECT_EQ(d->stop(), 0);
    EXPECT_NE(access("/var/tmp/radioctl_sync.socket", F_OK), 0);
    EXPECT_NE(access("/var/tmp/radiod_lock_file", F_OK), 0);
}

TEST_F(EndToEnd, ListenerHearsTheDaemonEnd) {
    auto d = start_daemon();
    // In wait-end mode the client keeps its listener open, so the daemon's own stop is what it
    // reports.
    testproc::Process c = start({kClient, "wait-end"});
    EXPECT_EQ(c.line(), "locked 1");
    EXPECT_EQ(c.line(), "listener registered");
    EXPECT_EQ(d->stop(), 0);
    EXPECT_EQ(c.line(), "daemon terminated");
    EXPECT_EQ(c.wait(), 0);
}

TEST_F(EndToEnd, ForeignPeerGetsAReplyAndTheProgramMismatchReply) {
    auto d = start_daemon();
    // The peer speaks the protocol without this system's libraries. "known" expects a success
    // reply carrying transaction 7 and value 42; "wrongvers" expects a program-mismatch reply
    // giving the version range 1 to 1.
    testproc::Process known = start({kPython, kPeer, "/var/tmp/radioctl_sync.socket", "known"});
    EXPECT_EQ(known.line(), "reply success transaction 7 status 0 value 42");
    EXPECT_EQ(known.wait(), 0);
    testproc::Process wrong = start({kPython, kPeer, "/var/tmp/radioctl_sync.socket", "wrongvers"});
    EXPECT_EQ(wrong.line(), "reply prog_mismatch low 1 high 1");
    EXPECT_EQ(wrong.wait(), 0);
}

TEST_F(EndToEnd, HalfARecordDoesNotStopTheDaemonServingOthers) {
    auto d = start_daemon();
    // On each socket in turn, a peer sends part of a record and keeps its connection open while a
    // fresh client's hello must still succeed. Closing the peer's input then lets it finish.
    for (const char *path : {"/var/tmp/radioctl_sync.socket", "/var/tmp/radioctl_async.socket"}) {
        testproc::Process half = start({kPython, kPeer, path, "half"});
        ASSERT_EQ(half.line(), "half sent");
        int rc = -1;
        auto out = client("hello", &rc);
        EXPECT_EQ(rc, 0) << path;
        ASSERT_GE(out.size(), 2u);
        EXPECT_EQ(out[1], "hello RPC: Success 2") << path;
        half.close_input();
        half.wait();
    }
}

// A peer that sends calls and reads no reply does not hold the daemon: the
// test client's calls, each with its 2-s limit, keep being answered.
TEST_F(EndToEnd, PeerThatReadsNoRepliesDoesNotHoldOthers) {
    auto d = start_daemon();
    // The peer keeps sending calls; four hello clients, run one after another, must each be
    // answered.
    testproc::Process flood = start({kPython, kPeer, "/var/tmp/radioctl_sync.socket", "flood"});
    ASSERT_EQ(flood.line(), "flooding");
    for (int i = 0; i < 4; ++i) {
        int rc = -1;
        auto out = client("hello", &rc);
        EXPECT_EQ(rc, 0) << i;
        ASSERT_GE(out.size(), 2u) << i;
        EXPECT_EQ(out[1], "hello RPC: Success 2") << i;
    }
    flood.close_input();
    flood.wait();
}

// Each listener costs the daemon a descriptor: one connection registers a
// bounded number, the rest are refused, and the daemon goes on serving.
TEST_F(EndToEnd, ListenersPastTheCapOfOneConnectionAreRefused) {
    auto d = start_daemon();
    // One connection asks for 40 listeners: 8 are registered and 32 refused. The log line names
    // the cap of 8.
    testproc::Process many =
        start({kPython, kPeer, "/var/tmp/radioctl_sync.socket", "listeners", "40"});
    EXPECT_EQ(many.line(), "registered 8 refused 32 connected 8");
    EXPECT_EQ(many.wait(), 0);
    EXPECT_NE(d->log().find("listener refused: 8 on this connection already"), std::string::npos)
        << d->log();
    int rc = -1;
    auto out = client("hello", &rc);
    EXPECT_EQ(rc, 0);
    ASSERT_GE(out.size(), 2u);
    EXPECT_EQ(out[1], "hello RPC: Success 2");
}

// A listener belongs to the client that registered it: another client naming
// its head value can neither let it go nor put its own in its place.
TEST_F(EndToEnd, AnotherClientCannotDropOrReplaceAListenerByItsHeadValue) {
    auto d = start_daemon();
    testproc::Process c = start({kClient, "wait-end"});
    ASSERT_EQ(c.line(), "locked 1");
    ASSERT_EQ(c.line(), "listener registered"); // under head value 0
    // The peer names head value 0, which the waiting client's listener uses. Its register status
    // and the two log lines show that both its unregister and its register were refused.
    testproc::Process other =
        start({kPython, kPeer, "/var/tmp/radioctl_sync.socket", "takeover", "0"});
    EXPECT_EQ(other.line(), "register status -2147483647 connected 0");
    EXPECT_EQ(other.wait(), 0);
    EXPECT_NE(d->log().find("unregister ignored: head value 0x00000000 is another client's"),
              std::string::npos)
        << d->log();
    EXPECT_NE(d->log().find("listener refused: head value 0x00000000 is another client's"),
              std::string::npos)
        << d->log();
    // The client's own listener still hears the daemon end.
    EXPECT_EQ(d->stop(), 0);
    EXPECT_EQ(c.line(), "daemon terminated");
    EXPECT_EQ(c.wait(), 0);
}

// One client floods event_trigger while another's listener reads nothing: the
// events it cannot take are dropped, its listener stays, and the word that the
// daemon ends still finds room beside them.
TEST_F(EndToEnd, AnotherClientsEventFloodCostsNoListener) {
    auto d = start_daemon();
    // In wait-end-held mode the client reads nothing until "go" is written to it, so its listener
    // falls behind during the flood.
    testproc::Process c = start({kClient, "wait-end-held"});
    ASSERT_EQ(c.line(), "locked 1");
    ASSERT_EQ(c.line(), "listener registered");
    testproc::Process flood =
        start({kPython, kPeer, "/var/tmp/radioctl_sync.socket", "trigger", "3000"});
    EXPECT_EQ(flood.line(), "triggered 3000");
    EXPECT_EQ(flood.wait(), 0);
    const std::string log = d->log();
    // No "listener gone" line means the listener survived, while the drop line shows events to
    // listener 0x00000000 were discarded. After the stop, releasing the client must still deliver
    // the termination notice.
    EXPECT_EQ(log.find("listener gone"), std::string::npos) << log;
    EXPECT_NE(log.find("event dropped: listener 0x00000000 is behind"), std::string::npos);
    EXPECT_EQ(d->stop(), 0);
    ASSERT_TRUE(c.write("go\n"));
    EXPECT_EQ(c.line(), "daemon terminated");
    EXPECT_EQ(c.wait(), 0);
}

TEST_F(EndToEnd, NoDaemonMeansNoClientAndNoLock) {
    int rc = -1;
    // With no daemon the client takes no lock, prints "no daemon" and exits with 1.
    auto out = client("hello", &rc);
    EXPECT_EQ(rc, 1);
    EXPECT_EQ(out, (std::vector<std::string>{"locked 0", "no daemon"}));
}

TEST_F(EndToEnd, DaemonGoingAwayMidRequestFailsTheCallNotTheClient) {
    // This scenario makes the daemon exit with 3 on the first hello. The client's call fails with
    // "Unable to receive", yet the client exits 0. The new daemon then starts over the socket file
    // that was left behind.
    auto d = start_daemon(kDiesInHello);
    int rc = -1;
    auto out = client("die", &rc);
    EXPECT_EQ(rc, 0);
    ASSERT_GE(out.size(), 2u);
    EXPECT_EQ(out[1], "die RPC: Unable to receive");
    EXPECT_EQ(d->wait(), 3);
    // A stale socket file is taken over by the next daemon.
    auto again = start_daemon();
    EXPECT_EQ(client("hello").at(1), "hello RPC: Success 2");
}

TEST_F(EndToEnd, SecondDaemonDoesNotTakeOverALiveSocket) {
    auto d = start_daemon();
    // A second daemon started while the first is serving does not come up and exits with 2; the
    // first keeps answering.
    Daemon second(kStations);
    EXPECT_FALSE(second.up());
    EXPECT_EQ(second.wait(), 2);
    EXPECT_EQ(client("hello").at(1), "hello RPC: Success 2");
}

} // namespace

namespace {

// A plain libtirpc client with rpcgen's routines of the test-only reference:
// nothing of this system's libraries, its fragments libtirpc's own (9000 bytes).
class ForeignClient {
public:
    // clnt_vc_create connects the stream socket to the address in nb for program 0x20000099,
    // version 1. Zero buffer sizes leave the sizes to libtirpc. A failed creation leaves cl_ null,
    // which every call below checks.
    ForeignClient() {
        fd_ = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strcpy(a.sun_path, "/var/tmp/radioctl_sync.socket");
        netbuf nb{sizeof a, sizeof a, &a};
        cl_ = clnt_vc_create(fd_, &nb, 0x20000099, 1, 0, 0);
        EXPECT_NE(cl_, nullptr) << clnt_spcreateerror("foreign client");
    }
    // The client handle is destroyed before the descriptor is closed here, since this class opened
    // the descriptor itself.
    ~ForeignClient() {
        if (cl_)
            clnt_destroy(cl_);
        close(fd_);
    }
    ForeignClient(const ForeignClient &) = delete;
    ForeignClient &operator=(const ForeignClient &) = delete;

    // Procedure 0 with void argument and result. xdr_void is cast through a plain function pointer
    // to fit xdrproc_t. Returns RPC_FAILED without a handle, so the test fails on the status
    // rather than crashing.
    clnt_stat null_call() {
        if (!cl_)
            return RPC_FAILED;
        timeval tv{10, 0};
        auto none = reinterpret_cast<xdrproc_t>(reinterpret_cast<void (*)()>(xdr_void));
        return clnt_call(cl_, 0, none, nullptr, none, nullptr, tv);
    }
    // Procedure 44 carries the two texts and value 1; text2 is always "end". Its 30-s limit leaves
    // room for multi-megabyte arguments.
    clnt_stat support_data(const std::string &text, uint64_t transaction,
                           g_radioctl_arg_cb_return_status *res) {
        if (!cl_)
            return RPC_FAILED;
        g_radioctl_arg_dbg_support_data arg{};
        arg.head.transaction_id = transaction;
        arg.text1 = const_cast<char *>(text.c_str());
        arg.value = 1;
        arg.text2 = const_cast<char *>("end");
        timeval tv{30, 0};
        return clnt_call(cl_, 44, reinterpret_cast<xdrproc_t>(xdr_g_radioctl_arg_dbg_support_data),
                         reinterpret_cast<char *>(&arg),
                         reinterpret_cast<xdrproc_t>(xdr_g_radioctl_arg_cb_return_status),
                         reinterpret_cast<char *>(res), tv);
    }

private:
    int fd_ = -1;
    CLIENT *cl_ = nullptr;
};

// How the daemon logs a text of a request: its length and CRC-32.
std::string logged_text(const char *what, const std::string &text) {
    // crc32(0, nullptr, 0) yields zlib's starting value, and crc32_z takes the length as size_t.
    // For a 1000-byte "text1" the result reads " text1=1000 bytes crc32 0x" followed by eight hex
    // digits.
    const uLong crc =
        crc32_z(crc32(0, nullptr, 0), reinterpret_cast<const Bytef *>(text.data()), text.size());
    char b[96];
    std::snprintf(b, sizeof b, " %s=%zu bytes crc32 0x%08lx", what, text.size(), crc);
    return b;
}

class ForeignClients : public EndToEnd {
protected:
    // Ignoring SIGPIPE makes a write to a connection the daemon closed fail with EPIPE instead of
    // killing the test process.
    void SetUp() override {
        EndToEnd::SetUp();
        // A connection the daemon closes must fail the call, not end the test.
        std::signal(SIGPIPE, SIG_IGN);
    }
};

TEST_F(ForeignClients, ArgumentsOfAnySizeUpToTheRecordBoundGetCorrectReplies) {
    auto d = start_daemon();
    ForeignClient c;
    // Each size gets transaction 1000 + size, for example 101000 for 100000, so every reply and
    // log line can be tied to its size.
    for (std::size_t size :
         {std::size_t{1000}, std::size_t{100000}, std::size_t{1000000}, std::size_t{3900000}}) {
        g_radioctl_arg_cb_return_status res{};
        const std::string text = support_text(size);
        ASSERT_EQ(c.support_data(text, 1000 + size, &res), RPC_SUCCESS) << size;
        EXPECT_EQ(res.status, 0) << size;
        EXPECT_EQ(res.head.transaction_id, 1000 + size);
        // Every byte of both texts arrived, in its place.
        const std::string logged =
            "request sync dbg_support_data tid=" + std::to_string(1000 + size) +
            logged_text("text1", text) + " value=1" + logged_text("text2", "end") +
            " -> status 0x00000000\n";
        EXPECT_NE(d->log().find(logged), std::string::npos) << logged << d->log();
    }
}

TEST_F(ForeignClients, RecordOverTheBoundClosesOnlyItsOwnConnection) {
    auto d = start_daemon();
    ForeignClient other;
    // The other connection proves it works first. Then "big", in its own scope, sends a
    // 4300000-byte text that must fail. Afterwards both the old connection and a new one must
    // still be served.
    ASSERT_EQ(other.null_call(), RPC_SUCCESS);
    {
        ForeignClient big;
        g_radioctl_arg_cb_return_status res{};
        EXPECT_NE(big.support_data(support_text(4300000), 1, &res), RPC_SUCCESS);
    }
    EXPECT_EQ(other.null_call(), RPC_SUCCESS);
    ForeignClient later;
    EXPECT_EQ(later.null_call(), RPC_SUCCESS);
}

TEST_F(ForeignClients, ThirtyTwoClientsThatCloseLeaveRoomForTheNext) {
    auto d = start_daemon();
    // Each round opens 32 clients, makes a call on each, and destroys all of them at the end of
    // the inner scope. Across five rounds, the next client must then be served every time.
    for (int round = 0; round < 5; ++round) {
        {
            std::vector<std::unique_ptr<ForeignClient>> clients;
            for (int i = 0; i < 32; ++i) {
                clients.push_back(std::make_unique<ForeignClient>());
                ASSERT_EQ(clients.back()->null_call(), RPC_SUCCESS) << round << " " << i;
            }
        }
        ForeignClient next;
        EXPECT_EQ(next.null_call(), RPC_SUCCESS) << round;
    }
}

TEST_F(ForeignClients, HalfRecordOnAQuietDaemonIsClosedAfterTheStallLimitWhileOthersAreServed) {
    // With --stepped-clock the daemon's time moves only through step_clock, so the stall limit is
    // crossed at an exact step.
    auto d = start_daemon(kStations, {"--stepped-clock"});
    int half = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, "/var/tmp/radioctl_sync.socket");
    ASSERT_EQ(connect(half, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    // A record mark announcing 40 bytes, then 8 of them.
    const unsigned char part[12] = {0x80, 0, 0, 40, 0, 0, 0, 1, 0, 0, 0, 0};
    ASSERT_EQ(send(half, part, sizeof part, 0), 12);
    // The connection counts as closed only when it becomes readable within wait_ms and a
    // nonblocking recv returns 0, meaning end of stream.
    auto closed = [&](int wait_ms) {
        pollfd p{half, POLLIN, 0};
        char b;
        return poll(&p, 1, wait_ms) == 1 && recv(half, &b, 1, MSG_DONTWAIT) == 0;
    };
    {
        ForeignClient c;
        EXPECT_EQ(c.null_call(), RPC_SUCCESS);
    }
    // A step of 9999 leaves the half record's connection open while another client is still
    // served. One more step, bringing the total to 10000, closes it.
    EXPECT_TRUE(d->step_clock(9999));
    EXPECT_FALSE(closed(100));
    {
        ForeignClient c;
        EXPECT_EQ(c.null_call(), RPC_SUCCESS);
    }
    EXPECT_TRUE(d->step_clock(1));
    EXPECT_TRUE(closed(5000));
    close(half);
}

} // namespace
