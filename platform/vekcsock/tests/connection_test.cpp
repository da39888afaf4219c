// Stream connections of the select loop against real listening sockets.
#include <vekcsock/csock.h>
#include <vekcsock/vekcsock_test.h>

#include <gtest/gtest.h>

#include "run_until.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

namespace {

// What the callbacks saw.
struct Events {
    // Counts of each callback; each test checks that the outcome was reported exactly once.
    int connected = 0;
    int failed = 0;
    int closed = 0;
    // What on_connected returns; a negative value makes the engine close the connection.
    int connected_result = 0;
    // The handle passed to the latest callback, which establish compares with csock_connect's
    // result.
    csock *conn = nullptr;
    std::string received;
    // Set to close the connection from inside the data callback while the loop is dispatching it.
    bool close_in_dataready = false;
};

// Reads at most 1024 bytes per call and appends them, so a longer message arrives over several
// calls and tests wait until the whole string is there.
int on_data(csock *c, void *ctx) {
    auto *e = static_cast<Events *>(ctx);
    char buf[1024];
    int n = csock_getdata(c, buf, sizeof buf);
    if (n > 0)
        e->received.append(buf, static_cast<size_t>(n));
    if (e->close_in_dataready)
        csock_close(c);
    return 0;
}

// Checks that closed() reports the same handle the connect callbacks saw.
void on_close(csock *c, void *ctx) {
    auto *e = static_cast<Events *>(ctx);
    EXPECT_EQ(c, e->conn);
    ++e->closed;
}

// Registers the data and close callbacks before returning; without csock_connection the
// established socket would have no handlers.
int on_connected(csock *c, void *ctx) {
    auto *e = static_cast<Events *>(ctx);
    ++e->connected;
    e->conn = c;
    EXPECT_EQ(csock_connection(c, on_data, on_close), 0);
    return e->connected_result;
}

// Keeps the handle so tests can check failure reports the handle csock_connect returned.
int on_failed(csock *c, void *ctx) {
    auto *e = static_cast<Events *>(ctx);
    ++e->failed;
    e->conn = c;
    return -1;
}

class Connection : public ::testing::Test {
protected:
    // Keeps the watch count so TearDown can prove nothing leaked. The path carries the pid, and
    // any stale file is unlinked, since bind fails on an existing path.
    void SetUp() override {
        watches_ = csock_test_watch_count();
        snprintf(path_, sizeof path_, "/tmp/vekcsock_conn_%d.sock", getpid());
        unlink(path_);
        listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(listener_, 0);
        sockaddr_un sa = addr();
        ASSERT_EQ(bind(listener_, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
        ASSERT_EQ(listen(listener_, 4), 0);
    }
    // Every test must leave the loop with its starting watch count and no live csock slab objects,
    // including after failures and closes.
    void TearDown() override {
        if (peer_ >= 0)
            close(peer_);
        close(listener_);
        unlink(path_);
        EXPECT_EQ(csock_test_watch_count(), watches_);
        EXPECT_EQ(slab_test_live_count("csock"), 0);
    }
    sockaddr_un addr() const {
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        // path_ has 108 bytes like sun_path here, and snprintf has already bounded it.
        strcpy(sa.sun_path, path_);
        return sa;
    }
    // Connects and accepts: the established connection's handle in e.conn.
    void establish(Events &e) {
        sockaddr_un sa = addr();
        csock *c = csock_connect(reinterpret_cast<sockaddr *>(&sa), sizeof sa, on_connected,
                                 on_failed, &e);
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(e.connected, 0) << "the outcome must come from the loop";
        ASSERT_TRUE(run_until([&] { return e.connected > 0; }));
        EXPECT_EQ(e.conn, c);
        peer_ = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        ASSERT_GE(peer_, 0);
    }
    char path_[108];
    int listener_ = -1;
    int peer_ = -1;
    size_t watches_ = 0;
};

TEST_F(Connection, DataFlowsBothWaysAndPeerCloseReportsClosedOnce) {
    Events e;
    establish(e);
    EXPECT_EQ(csock_bwrite(e.conn, "ping", 4), 4);
    char buf[16] = {};
    ASSERT_EQ(read(peer_, buf, sizeof buf), 4);
    EXPECT_STREQ(buf, "ping");
    ASSERT_EQ(write(peer_, "pong", 4), 4);
    ASSERT_TRUE(run_until([&] { return e.received == "pong"; }));
    close(peer_);
    peer_ = -1;
    ASSERT_TRUE(run_until([&] { return e.closed > 0; }));
    // Extra zero-timeout passes show that closed() is not reported a second time.
    for (int i = 0; i < 3; ++i)
        csock_select(0);
    EXPECT_EQ(e.closed, 1);
    EXPECT_EQ(e.failed, 0);
}

TEST_F(Connection, DataSentJustBeforeThePeerClosesIsDeliveredFirst) {
    Events e;
    establish(e);
    ASSERT_EQ(write(peer_, "last words", 10), 10);
    close(peer_);
    peer_ = -1;
    // The bytes written before the close must reach the data callback before closed() runs.
    ASSERT_TRUE(run_until([&] { return e.closed > 0; }));
    EXPECT_EQ(e.received, "last words");
}

TEST_F(Connection, ConnectionToAMissingSocketFailsFromTheLoop) {
    Events e;
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    strcpy(sa.sun_path, "/tmp/vekcsock_no_such_socket");
    csock *c =
        csock_connect(reinterpret_cast<sockaddr *>(&sa), sizeof sa, on_connected, on_failed, &e);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(e.failed, 0);
    ASSERT_TRUE(run_until([&] { return e.failed > 0; }));
    EXPECT_EQ(e.conn, c);
    for (int i = 0; i < 3; ++i)
        csock_select(0);
    EXPECT_EQ(e.failed, 1);
    EXPECT_EQ(e.connected, 0);
}

// Binding to port 0 takes a free ephemeral port; closing the socket leaves nothing listening
// there, so the connect is refused.
TEST_F(Connection, RefusedTcpConnectionFails) {
    // A port that was just free on the loopback: nothing listens on it.
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(s, reinterpret_cast<sockaddr *>(&sin), sizeof sin), 0);
    socklen_t len = sizeof sin;
    getsockname(s, reinterpret_cast<sockaddr *>(&sin), &len);
    close(s);
    Events e;
    csock *c =
        csock_connect(reinterpret_cast<sockaddr *>(&sin), sizeof sin, on_connected, on_failed, &e);
    ASSERT_NE(c, nullptr);
    ASSERT_TRUE(run_until([&] { return e.failed > 0; }));
    EXPECT_EQ(e.connected, 0);
}

// Backlog 0 and four non-blocking fillers occupy the queue so the handshake stays unanswered. With
// the test clock at 0, the attempt has not failed after 29000 and fails once 30000 have run.
TEST_F(Connection, UnansweredConnectionTimesOutOnTheLoopClock) {
    // A listener whose backlog is full never completes a TCP handshake for us.
    int l = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(l, reinterpret_cast<sockaddr *>(&sin), sizeof sin), 0);
    socklen_t len = sizeof sin;
    getsockname(l, reinterpret_cast<sockaddr *>(&sin), &len);
    ASSERT_EQ(listen(l, 0), 0);
    std::vector<int> fillers;
    for (int i = 0; i < 4; ++i) {
        int f = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        connect(f, reinterpret_cast<sockaddr *>(&sin), sizeof sin);
        fillers.push_back(f);
    }
    // The destructor restores the real clock and closes the sockets even when an ASSERT returns
    // early.
    struct Cleanup {
        std::vector<int> &fds;
        int listener;
        ~Cleanup() {
            csock_test_clock_restore();
            for (int f : fds)
                close(f);
            close(listener);
        }
    } cleanup{fillers, l};
    csock_test_clock_install(0);
    Events e;
    csock *c =
        csock_connect(reinterpret_cast<sockaddr *>(&sin), sizeof sin, on_connected, on_failed, &e);
    ASSERT_NE(c, nullptr);
    csock_select(100);
    ASSERT_EQ(e.connected, 0) << "the kernel completed the handshake despite the full backlog";
    csock_test_clock_run(29000);
    EXPECT_EQ(e.failed, 0);
    csock_test_clock_run(1000);
    EXPECT_EQ(e.failed, 1);
    EXPECT_EQ(e.connected, 0);
}

TEST_F(Connection, WriteToASlowReaderNeverBlocks) {
    Events e;
    establish(e);
    // The peer reads nothing: writes go on without blocking, far past what the
    // socket holds, until the connection's queue reaches its limit.
    std::string data;
    // Each 4096-byte stretch gets a letter that depends on the chunk index and the stretch, so
    // reordered or lost data changes the comparison.
    std::string chunk(64 * 1024, '\0');
    auto start = std::chrono::steady_clock::now();
    int r = 0;
    // The 64 MiB cap only bounds the loop; the test expects -ENOBUFS well before that and
    // everything accepted earlier to be sent.
    for (int i = 0; data.size() < (64u << 20); ++i) {
        for (size_t k = 0; k < chunk.size(); ++k)
            chunk[k] = static_cast<char>('a' + (i + k / 4096) % 26);
        r = csock_bwrite(e.conn, chunk.data(), chunk.size());
        if (r < 0)
            break;
        EXPECT_EQ(r, static_cast<int>(chunk.size()));
        data += chunk;
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    EXPECT_EQ(r, -ENOBUFS);
    EXPECT_GT(data.size(), 1u << 20) << "more than the queue alone holds was accepted";
    // The reader catches up; the loop sends everything accepted, in order.
    std::string got;
    std::string buf(256 * 1024, '\0');
    // MSG_DONTWAIT keeps the predicate from blocking, so run_until can keep driving the loop that
    // flushes the queue.
    ASSERT_TRUE(run_until([&] {
        ssize_t n = recv(peer_, buf.data(), buf.size(), MSG_DONTWAIT);
        if (n > 0)
            got.append(buf.data(), static_cast<size_t>(n));
        return got.size() >= data.size();
    }));
    EXPECT_TRUE(got == data);
    // Room again once drained.
    EXPECT_EQ(csock_bwrite(e.conn, chunk.data(), chunk.size()), static_cast<int>(chunk.size()));
    csock_close(e.conn);
    EXPECT_EQ(e.closed, 1) << "closed() runs for a connection the caller closes";
}

TEST_F(Connection, WriteAfterThePeerVanishedEndsInClosed) {
    Events e;
    establish(e);
    close(peer_);
    peer_ = -1;
    // The first writes may still be taken by the kernel; the loop notices the end.
    ASSERT_TRUE(run_until([&] {
        if (e.closed)
            return true; // the handle is gone after closed()
        csock_bwrite(e.conn, "data", 4);
        return false;
    }));
    EXPECT_EQ(e.closed, 1);
}

// A -1 from on_connected closes the connection, and the peer's read returning 0 shows the end
// reached it.
TEST_F(Connection, NegativeConnectedResultClosesTheConnection) {
    Events e;
    e.connected_result = -1;
    establish(e);
    EXPECT_EQ(e.closed, 1);
    char c;
    EXPECT_EQ(read(peer_, &c, 1), 0) << "the peer sees the end";
}

// Closing from within the data callback must still deliver the data once and report closed()
// exactly once.
TEST_F(Connection, CloseInsideDataReadyIsSafe) {
    Events e;
    e.close_in_dataready = true;
    establish(e);
    ASSERT_EQ(write(peer_, "bye", 3), 3);
    ASSERT_TRUE(run_until([&] { return e.closed > 0; }));
    EXPECT_EQ(e.received, "bye");
    EXPECT_EQ(e.closed, 1);
}

// other.conn is set first so on_close's handle check passes for the new context; a null handle is
// refused with -1.
TEST_F(Connection, ChangedCbdataReachesLaterCallbacks) {
    Events e, other;
    establish(e);
    other.conn = e.conn;
    EXPECT_EQ(csock_change_cbdata(e.conn, &other), 0);
    ASSERT_EQ(write(peer_, "to other", 8), 8);
    ASSERT_TRUE(run_until([&] { return other.received == "to other"; }));
    EXPECT_TRUE(e.received.empty());
    csock_close(e.conn);
    EXPECT_EQ(other.closed, 1);
    EXPECT_EQ(csock_change_cbdata(nullptr, &e), -1);
}

// Closing before the outcome is known suppresses connected, failed and closed alike.
TEST_F(Connection, ClosingAPendingAttemptReportsNothing) {
    Events e;
    sockaddr_un sa = addr();
    csock *c =
        csock_connect(reinterpret_cast<sockaddr *>(&sa), sizeof sa, on_connected, on_failed, &e);
    ASSERT_NE(c, nullptr);
    csock_close(c);
    for (int i = 0; i < 3; ++i)
        csock_select(0);
    EXPECT_EQ(e.connected + e.failed + e.closed, 0);
}

// Before the connection completes, writes give -ENOTCONN and reads -1; a null address, missing
// connected callback or unsupported family yields no handle.
TEST_F(Connection, WritesBeforeTheConnectionAndBadArgumentsAreRefused) {
    Events e;
    sockaddr_un sa = addr();
    csock *c =
        csock_connect(reinterpret_cast<sockaddr *>(&sa), sizeof sa, on_connected, on_failed, &e);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(csock_bwrite(c, "x", 1), -ENOTCONN);
    char buf[4];
    EXPECT_EQ(csock_getdata(c, buf, sizeof buf), -1);
    csock_close(c);
    EXPECT_EQ(csock_connect(nullptr, 0, on_connected, on_failed, &e), nullptr);
    EXPECT_EQ(csock_connect(reinterpret_cast<sockaddr *>(&sa), sizeof sa, nullptr, on_failed, &e),
              nullptr);
    sockaddr bad{};
    bad.sa_family = AF_PACKET;
    EXPECT_EQ(csock_connect(&bad, sizeof bad, on_connected, on_failed, &e), nullptr);
    EXPECT_EQ(csock_connection(nullptr, on_data, on_close), -1);
    EXPECT_EQ(csock_bwrite(nullptr, "x", 1), -EINVAL);
}

// Fails the nth allocation for growing n; once the injected failure is no longer pending, connect
// did fewer allocations than n and succeeded, which ends the loop. Each earlier failure must leave
// no handle, slab object or watch.
TEST_F(Connection, EveryAllocationFailureOfConnectGivesNoHandleAndLeavesNothing) {
    sockaddr_un sa = addr();
    Events e;
    for (unsigned long n = 1; n < 10; ++n) {
        slab_test_fail_nth(n);
        csock *c = csock_connect(reinterpret_cast<sockaddr *>(&sa), sizeof sa, on_connected,
                                 on_failed, &e);
        bool hit = !slab_test_fail_pending();
        slab_test_fail_nth(0);
        if (!hit) {
            ASSERT_NE(c, nullptr);
            csock_close(c);
            break;
        }
        EXPECT_EQ(c, nullptr);
        EXPECT_EQ(slab_test_live_count("csock"), 0);
        EXPECT_EQ(csock_test_watch_count(), watches_);
    }
    // Connections that were accepted by the kernel meanwhile are simply dropped.
}

} // namespace
