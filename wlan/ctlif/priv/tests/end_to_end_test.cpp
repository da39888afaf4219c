// The test daemon and test client over the real socket paths, a foreign peer in
// Python, and the failure paths between processes. Runs under test/isolate with
// a private /var/tmp.
#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>
#include <vector>

#include <dirent.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <testproc/process.h>

namespace {

// A child process with its standard input and output on pipes.
testproc::Process start(const std::vector<std::string> &argv) {
    testproc::Options o;
    o.in = testproc::Stream::Pipe;
    o.out = testproc::Stream::Pipe;
    testproc::Process p = testproc::Process::spawn(argv, o);
    EXPECT_TRUE(p.started()) << p.error();
    return p;
}

const std::string kDaemon = RADIOCTL_TEST_DAEMON;
const std::string kClient = RADIOCTL_TEST_CLIENT;
const std::string kPeer = RADIOCTL_FOREIGN_PEER;
const std::string kPython = "/usr/bin/python3";

class EndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        struct statfs fs {};
        ASSERT_TRUE(::statfs("/var/tmp", &fs) == 0 && fs.f_type == TMPFS_MAGIC)
            << "/var/tmp is not a private tmpfs: run this test under test/isolate";
        ASSERT_EQ(access(kPython.c_str(), X_OK), 0) << kPython << " is needed (scripts/deps)";
    }
    void TearDown() override {
        unlink("/var/tmp/radioctl_sync.socket");
        unlink("/var/tmp/radioctl_async.socket");
        unlink("/var/tmp/radiod_lock_file");
    }
    static testproc::Process start_daemon() {
        testproc::Process d = start({kDaemon});
        EXPECT_EQ(d.line(), "ready");
        return d;
    }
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
    struct stat st {};
    ASSERT_EQ(stat("/var/tmp/radioctl_sync.socket", &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0660u);
    ASSERT_EQ(stat("/var/tmp/radioctl_async.socket", &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0660u);
    ASSERT_EQ(stat("/var/tmp/radiod_lock_file", &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    int rc = -1;
    auto out = client("all", &rc);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(out, (std::vector<std::string>{"locked 1", "sync hello 42",
                                             "sync stations 1000 last rssi -49",
                                             "listener registered", "async hello 100",
                                             "async stations 1000", "event rssi 17", "exit 0"}));
    // The listener's socket file went with its clean-up.
    std::string left;
    if (DIR *d = opendir("/var/tmp")) {
        while (dirent *e = readdir(d))
            left += std::string(e->d_name) + " ";
        closedir(d);
    }
    EXPECT_EQ(left.find("radioctl_listener_"), std::string::npos) << left;
    d.signal(SIGTERM);
    EXPECT_EQ(d.wait(), 0);
    EXPECT_NE(access("/var/tmp/radioctl_sync.socket", F_OK), 0);
    EXPECT_NE(access("/var/tmp/radiod_lock_file", F_OK), 0);
}

TEST_F(EndToEnd, ListenerHearsTheDaemonEnd) {
    auto d = start_daemon();
    testproc::Process c = start({kClient, "wait-end"});
    EXPECT_EQ(c.line(), "locked 1");
    EXPECT_EQ(c.line(), "listener registered");
    d.signal(SIGTERM);
    EXPECT_EQ(d.wait(), 0);
    EXPECT_EQ(c.line(), "daemon terminated");
    EXPECT_EQ(c.wait(), 0);
}

TEST_F(EndToEnd, ForeignPeerGetsAReplyAndTheProgramMismatchReply) {
    auto d = start_daemon();
    testproc::Process known = start({kPython, kPeer, "/var/tmp/radioctl_sync.socket", "known"});
    EXPECT_EQ(known.line(), "reply success transaction 7 status 0 value 42");
    EXPECT_EQ(known.wait(), 0);
    testproc::Process wrong = start({kPython, kPeer, "/var/tmp/radioctl_sync.socket", "wrongvers"});
    EXPECT_EQ(wrong.line(), "reply prog_mismatch low 1 high 1");
    EXPECT_EQ(wrong.wait(), 0);
}

TEST_F(EndToEnd, HalfARecordDoesNotStopTheDaemonServingOthers) {
    auto d = start_daemon();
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

TEST_F(EndToEnd, NoDaemonMeansNoClientAndNoLock) {
    int rc = -1;
    auto out = client("hello", &rc);
    EXPECT_EQ(rc, 1);
    EXPECT_EQ(out, (std::vector<std::string>{"locked 0", "no daemon"}));
}

TEST_F(EndToEnd, DaemonGoingAwayMidRequestFailsTheCallNotTheClient) {
    auto d = start_daemon();
    int rc = -1;
    auto out = client("die", &rc);
    EXPECT_EQ(rc, 0);
    ASSERT_GE(out.size(), 2u);
    EXPECT_EQ(out[1], "die RPC: Unable to receive");
    EXPECT_EQ(d.wait(), 3);
    // A stale socket file is taken over by the next daemon.
    auto again = start_daemon();
    EXPECT_EQ(client("hello").at(1), "hello RPC: Success 2");
}

TEST_F(EndToEnd, SecondDaemonDoesNotTakeOverALiveSocket) {
    auto d = start_daemon();
    testproc::Process second = start({kDaemon});
    EXPECT_EQ(second.line(), std::nullopt);
    EXPECT_EQ(second.wait(), 2);
    EXPECT_EQ(client("hello").at(1), "hello RPC: Success 2");
}

} // namespace
