// The socket-server stand-in: servers and accepted connections, callbacks
// from the select pass, the receive helpers, whole-message sends and close.
#include <veksoac/platform.h>
#include <veksoac/veksoac.h>

#include <vekcsock/vekcsock_test.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace {

// The library has no call that releases a list: the daemon keeps one for
// its whole life, and so does this test.
soac_SocketList *shared_list() {
    // One list serves every test, so a time-out one test changes stays for the next unless that
    // test sets it back; the tests that change it restore 2000 at their end.
    static soac_SocketList *list = soac_SocketList_Alloc();
    return list;
}

// Holds what the callbacks saw: accepted connection descriptors, each receive result, closed
// descriptors, and whether the descriptor was still open inside the close callback. A nonzero
// refuse is returned by on_accept as its refusal.
struct Events {
    std::vector<int> accepted;
    std::vector<int> received;
    std::vector<int> closed;
    bool fd_open_in_close = false;
    int refuse = 0;
};

// The servers bind port 0, so the kernel picks the port and getsockname reads it back in network
// order.
int port_of(int fd) {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &len);
    return ntohs(sa.sin_port);
}

// Reads from fd until n bytes are in or the stream ends.
std::string read_up_to(int fd, size_t n) {
    std::string got;
    char tmp[65536];
    while (got.size() < n) {
        ssize_t r = read(fd, tmp, sizeof tmp);
        if (r <= 0)
            break;
        got.append(tmp, static_cast<size_t>(r));
    }
    return got;
}

// connect completes against the listen backlog before the loop accepts, so the next select pass
// finds the listener readable.
int dial(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
    return fd;
}

// soac_RecvEx gives 0 when nothing is waiting and -1 at end of stream or error; on -1 the callback
// closes the socket itself, which runs on_close before the descriptor is released.
int on_receive(int sock, void *ctx) {
    auto *ev = static_cast<Events *>(ctx);
    char buf[64];
    int n = soac_RecvEx(sock, buf, sizeof buf);
    ev->received.push_back(n);
    if (n < 0)
        soac_Close(sock);
    return n;
}

void on_close(int sock, void *ctx) {
    auto *ev = static_cast<Events *>(ctx);
    ev->closed.push_back(sock);
    // soac_Close calls the close callback before close(), so F_GETFD still succeeds here; after
    // close() it would fail.
    ev->fd_open_in_close = fcntl(sock, F_GETFD) != -1;
}

// A nonzero return makes the library drop and close the new connection with no close callback. On
// zero, soac_ChangeAll gives it the receive and close callbacks, so later passes poll it for
// input.
int on_accept(int, int sock, void *ctx) {
    auto *ev = static_cast<Events *>(ctx);
    if (ev->refuse)
        return ev->refuse;
    ev->accepted.push_back(sock);
    soac_ChangeAll(sock, on_receive, on_close, ctx);
    return 0;
}

// One pass on the stepped clock while another thread moves it on by the
// last millisecond of a time-out (the pass watches the clock, not real time).
int select_over_the_last_millisecond(soac_SocketList *list) {
    // The 50 ms limit is also on the stepped clock, which moves by only 1 here, so only a due
    // close can end this pass. Each poll waits at most 20 ms of real time, so the step is seen
    // soon after it happens.
    soac_SocketList_SetTimeout(list, 50);
    std::thread stepper([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        csock_test_clock_step(1);
    });
    int n = soac_Select(list);
    stepper.join();
    return n;
}

class Soac : public ::testing::Test {
protected:
    soac_SocketList *list = shared_list();
    Events ev;
    int server = -1;
    void SetUp() override {
        // No close callback is given for the server, so closing it in TearDown leaves ev.closed
        // untouched.
        server = soac_ServerTCP("127.0.0.1", 0, on_accept, nullptr, &ev);
        ASSERT_GE(server, 0);
        // Adding an already known descriptor only sets its list; this puts the listener under this
        // list's passes.
        ASSERT_EQ(soac_SocketList_Add(list, server), 0);
        // With a limit, a pass that finds nothing returns 0 instead of blocking the test.
        soac_SocketList_SetTimeout(list, 2000);
    }
    void TearDown() override { soac_Close(server); }
    // The connection a client just dialled, as the server accepted it.
    int accept_one() {
        // Each pass counts one call per ready descriptor, so exactly one accept is expected for
        // one dial.
        EXPECT_EQ(soac_Select(list), 1);
        return ev.accepted.empty() ? -1 : ev.accepted.back();
    }
};

TEST_F(Soac, AcceptedConnectionGetsReceiveAndCloseCallbacks) {
    int c = dial(port_of(server));
    ASSERT_EQ(soac_Select(list), 1);
    ASSERT_EQ(ev.accepted.size(), 1u);
    int sock = ev.accepted[0];
    uint32_t peer = 0;
    EXPECT_EQ(soac_GetPeerAddr(sock, &peer), 0);
    // The address comes in network byte order, as stored in sin_addr.
    EXPECT_EQ(peer, htonl(INADDR_LOOPBACK));
    ASSERT_EQ(write(c, "abc", 3), 3);
    ASSERT_EQ(soac_Select(list), 1);
    ASSERT_EQ(ev.received.size(), 1u);
    EXPECT_EQ(ev.received[0], 3);
    close(c);
    ASSERT_EQ(soac_Select(list), 1);
    // The peer's close makes the socket readable; the read returns 0 bytes, which soac_RecvEx
    // reports as -1, and on_receive then closes the socket.
    EXPECT_EQ(ev.received.back(), -1) << "end of stream reads as -1";
    ASSERT_EQ(ev.closed.size(), 1u);
    EXPECT_TRUE(ev.fd_open_in_close) << "close callback runs before the descriptor is given back";
    // The registry no longer holds the socket, so a second close is refused.
    EXPECT_EQ(soac_Close(sock), -1) << "a closed socket is gone";
}

TEST_F(Soac, RefusedConnectionIsClosedWithoutCallbacks) {
    // Any nonzero value refuses; the client then reads end of stream, and no close callback runs.
    ev.refuse = static_cast<int>(0x80000003u);
    int c = dial(port_of(server));
    ASSERT_EQ(soac_Select(list), 1);
    char b;
    EXPECT_EQ(read(c, &b, 1), 0);
    EXPECT_TRUE(ev.closed.empty());
    close(c);
}

TEST_F(Soac, StopSelectFromAnotherThreadEndsThePass) {
    // Zero means no pass limit and no other deadline, so poll waits without end; only the wake
    // pipe written by soac_Stop_Select ends this pass, which then reports 0 calls.
    soac_SocketList_SetTimeout(list, 0); // would wait without limit
    std::thread t([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        soac_Stop_Select();
    });
    EXPECT_EQ(soac_Select(list), 0);
    t.join();
}

TEST_F(Soac, SendAtOneAndSendDataPutWholeMessagesOnTheWire) {
    int c = dial(port_of(server));
    int sock = accept_one();
    ASSERT_GE(sock, 0);
    std::string big(200000, 'x');
    // The head and data are copied into one buffer and queued as one message. Here total is 4 +
    // 200000, which matches the two parts.
    EXPECT_EQ(soac_SendAtOne(sock, 4 + big.size(), "head", 4, big.data(), big.size()), 0);
    void *buf = soac_AllocData(3);
    std::memcpy(buf, "end", 3);
    // The reader drains the client side on its own thread while the sends continue.
    std::thread reader([&] { EXPECT_EQ(read_up_to(c, 4 + big.size() + 3), "head" + big + "end"); });
    EXPECT_EQ(soac_SendData(sock, buf, 3), 0);
    reader.join();
    EXPECT_EQ(soac_SendAtOne(sock, 5, "a", 1, "b", 1), -1) << "total must match the parts";
    // soac_SendData frees its buffer on every path, including when -1 is not a known socket.
    EXPECT_EQ(soac_SendData(-1, soac_AllocData(1), 1), -1)
        << "a failed send still releases its buffer";
    close(c);
    soac_Close(sock);
}

TEST_F(Soac, RecvBlockAndRecvFullAssembleMessagesFromPieces) {
    int c = dial(port_of(server));
    int sock = accept_one();
    ASSERT_GE(sock, 0);
    unsigned char buf[16];
    DataStruct d;
    DataStructInitPointer(&d, buf, sizeof buf);
    // Nothing has arrived yet, so the non-blocking read gets 0 bytes and the call reports partial.
    EXPECT_EQ(soac_RecvBlock(sock, &d), SOAC_RECV_PARTIAL);
    // A block begins with its own length as two little-endian bytes that count the header: {6, 0}
    // is 6 bytes, 4 of them payload.
    const unsigned char block[6] = {6, 0, 'a', 'b', 'c', 'd'};
    // Three bytes complete the header and one payload byte. d.len keeps the 3, so the next call
    // asks only for the remaining 3.
    ASSERT_EQ(write(c, block, 3), 3);
    // Gives loopback delivery time before the non-blocking receive.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(soac_RecvBlock(sock, &d), SOAC_RECV_PARTIAL);
    ASSERT_EQ(write(c, block + 3, 3), 3);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(soac_RecvBlock(sock, &d), SOAC_RECV_COMPLETE);
    EXPECT_EQ(d.len, 6u);
    EXPECT_EQ(std::memcmp(buf, block, 6), 0);

    // Starts len again from zero, so the next block is read from its header.
    DataStructInitPointer(&d, buf, sizeof buf);
    // 17 exceeds the 16-byte buffer, so the call returns -1 without reading the body.
    const unsigned char huge[2] = {17, 0}; // longer than the buffer
    ASSERT_EQ(write(c, huge, 2), 2);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(soac_RecvBlock(sock, &d), -1);

    DataStructInitPointer(&d, buf, sizeof buf);
    // RecvFull reads until len reaches wanted, and refuses a wanted larger than size.
    d.wanted = 4;
    ASSERT_EQ(write(c, "wxyz", 4), 4);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(soac_RecvFull(sock, &d), SOAC_RECV_COMPLETE);
    EXPECT_EQ(std::memcmp(buf, "wxyz", 4), 0);
    close(c);
    soac_Close(sock);
}

// A peer that reads nothing: its receive buffer as small as the kernel allows.
int dial_silent(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    int small = 1;
    // The kernel raises 1 to its own minimum receive buffer, so output to this peer backs up
    // quickly.
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
    return fd;
}

// Fills the connection until it holds output the peer has not taken; what
// it sent.
std::string fill(int sock) {
    std::string chunk(65536, 'f'), sent;
    // This thread ran a select pass, so soac_Send never waits here; a nonzero queue means the
    // kernel refused part of a chunk. The loop stops after at most 200 chunks of 64 KiB.
    for (int i = 0; i < 200 && soac_Queued(sock) == 0; ++i) {
        EXPECT_EQ(soac_Send(sock, chunk.data(), chunk.size()), 0);
        sent += chunk;
    }
    EXPECT_GT(soac_Queued(sock), 0u);
    return sent;
}

TEST_F(Soac, SendFromTheLoopThreadNeverWaitsForAPeerThatDoesNotRead) {
    int c = dial_silent(port_of(server));
    int sock = accept_one();
    ASSERT_GE(sock, 0);
    fill(sock);
    // More than the kernel takes goes on the queue at once, up to the limit.
    std::string big(SOAC_SEND_ROOM * 2, 'b');
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(soac_Send(sock, big.data(), big.size()), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
    std::string huge(SOAC_SEND_LIMIT, 'h');
    // The connection is marked failed, its read side is shut down and the loop is woken; later
    // sends also get -1.
    EXPECT_EQ(soac_Send(sock, huge.data(), huge.size()), -1)
        << "beyond the limit the peer is given up";
    EXPECT_EQ(soac_Send(sock, "x", 1), -1);
    // The pass closes failed connections before polling and returns the number it closed; a failed
    // connection is reset on close.
    ASSERT_EQ(soac_Select(list), 1) << "the loop closes the given-up connection";
    EXPECT_EQ(ev.closed, std::vector<int>{sock});
    close(c);
}

TEST_F(Soac, QueuedOutputGoesOutWholeAndInOrderWhenThePeerReads) {
    int c = dial_silent(port_of(server));
    int sock = accept_one();
    ASSERT_GE(sock, 0);
    // Messages of distinct lengths and letters follow the filler, so a lost, repeated or reordered
    // message changes the bytes the reader gets.
    std::string expected = fill(sock);
    for (int i = 0; i < 64; ++i) {
        std::string m(10000 + i, static_cast<char>('A' + i % 26));
        expected += m;
        ASSERT_EQ(soac_Send(sock, m.data(), m.size()), 0);
    }
    std::atomic<bool> done{false};
    // The loop's passes flush the queue whenever poll reports room. soac_Stop_Select wakes the
    // pass that is running so the thread sees done.
    std::thread loop([&] {
        while (!done)
            soac_Select(list);
    });
    std::string got = read_up_to(c, expected.size());
    done = true;
    soac_Stop_Select();
    loop.join();
    EXPECT_TRUE(got == expected);
    EXPECT_EQ(soac_Queued(sock), 0u);
    close(c);
    soac_Close(sock);
}

TEST_F(Soac, OtherThreadWaitsForRoomAndCloseLetsItGo) {
    int c = dial_silent(port_of(server));
    int sock = accept_one();
    ASSERT_GE(sock, 0);
    fill(sock);
    std::string big(SOAC_SEND_ROOM * 2, 'w');
    auto sender =
        std::async(std::launch::async, [&] { return soac_Send(sock, big.data(), big.size()); });
    EXPECT_EQ(sender.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout)
        << "a sender beside the loop waits while the output is full";
    // The loop goes on meanwhile: a second connection is served.
    int c2 = dial(port_of(server));
    // The waiting sender has released the registry mutex, so the pass still accepts the second
    // client.
    ASSERT_EQ(soac_Select(list), 1);
    ASSERT_EQ(ev.accepted.size(), 2u);
    // Close marks the queue as closing and wakes waiters; the sender still has queued bytes, so it
    // gets -1.
    EXPECT_EQ(soac_Close(sock), 0);
    EXPECT_EQ(sender.get(), -1) << "closing the connection ends the wait";
    close(c);
    close(c2);
    soac_Close(ev.accepted[1]);
}

TEST_F(Soac, PeerThatTakesNothingIsClosedAfterTheSendTimeOutOnTheSteppedClock) {
    csock_test_clock_install(1000);
    // The time-out counts from the last time the peer took something, or from when the queue was
    // first filled.
    soac_SocketList_SetSendTimeout(list, 10000);
    int c = dial_silent(port_of(server));
    int sock = accept_one();
    ASSERT_GE(sock, 0);
    fill(sock);
    // Not read from while its output is full: its data waits.
    std::string more(2 * SOAC_SEND_ROOM, 'm');
    ASSERT_EQ(soac_Send(sock, more.data(), more.size()), 0);
    // Above SOAC_SEND_ROOM the connection is polled only for output, not for input.
    ASSERT_GT(soac_Queued(sock), SOAC_SEND_ROOM);
    ASSERT_EQ(write(c, "req", 3), 3);
    // 9999 plus the helper's final 1 brings the clock to the 10000 ms send time-out, since the
    // clock stood still while the queue filled.
    csock_test_clock_step(9999);
    EXPECT_EQ(select_over_the_last_millisecond(list), 1);
    EXPECT_TRUE(ev.received.empty()) << "a peer that does not take its output is not read from";
    EXPECT_EQ(ev.closed, std::vector<int>{sock});
    soac_SocketList_SetTimeout(list, 2000);
    csock_test_clock_restore();
    close(c);
}

TEST_F(Soac, CloseTimeOutClosesTheConnectionOnTheSteppedClockUnlessCleared) {
    csock_test_clock_install(1000);
    int timed = dial(port_of(server));
    int sock = accept_one();
    int cleared = dial(port_of(server));
    int other = accept_one();
    ASSERT_GE(sock, 0);
    ASSERT_GE(other, 0);
    // The close time is now plus 10000 on the stepped clock; setting 0 clears it.
    EXPECT_EQ(soac_SetCloseTimeout(sock, 10000), 0);
    EXPECT_EQ(soac_SetCloseTimeout(other, 10000), 0);
    EXPECT_EQ(soac_SetCloseTimeout(other, 0), 0);
    // Only connections have a close time; a listener has no output queue, so it is refused.
    EXPECT_EQ(soac_SetCloseTimeout(server, 10000), -1) << "a server is no connection";
    csock_test_clock_step(9999);
    EXPECT_EQ(select_over_the_last_millisecond(list), 1);
    EXPECT_EQ(ev.closed, std::vector<int>{sock})
        << "with its close callback; the cleared one stays";
    char b;
    // A connection that did not fail is flushed and closed normally, so its peer reads end of
    // stream.
    EXPECT_EQ(read(timed, &b, 1), 0);
    EXPECT_EQ(soac_Close(other), 0);
    soac_SocketList_SetTimeout(list, 2000);
    csock_test_clock_restore();
    close(timed);
    close(cleared);
}

TEST_F(Soac, SelectTimeOutFollowsTheSteppedClock) {
    csock_test_clock_install(0);
    soac_SocketList_SetTimeout(list, 5000);
    std::atomic<bool> returned{false};
    std::thread t([&] {
        EXPECT_EQ(soac_Select(list), 0);
        returned = true;
    });
    // Real time passes but the stepped clock does not, so the 5000 ms limit is not reached.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(returned) << "real time does not end the pass";
    csock_test_clock_step(4999);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(returned);
    // The clock now reaches the 5000 ms limit, so within one 20 ms poll slice the pass returns 0.
    csock_test_clock_step(1);
    t.join();
    EXPECT_TRUE(returned);
    soac_SocketList_SetTimeout(list, 2000);
    csock_test_clock_restore();
}

TEST_F(Soac, OwnDescriptorsAndWatchedOnesAreServedByThePass) {
    int own[2], other[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, own), 0);
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, other), 0);
    // An unknown open descriptor becomes a connection of this list. A watched one is served by the
    // pass of any list.
    ASSERT_EQ(soac_SocketList_Add(list, own[0]), 0);
    ASSERT_EQ(soac_ChangeAll(own[0], on_receive, on_close, &ev), 0);
    ASSERT_EQ(soac_Watch(other[0], on_receive, on_close, &ev), 0);
    ASSERT_EQ(write(own[1], "a", 1), 1);
    ASSERT_EQ(soac_Select(list), 1);
    ASSERT_EQ(write(other[1], "bc", 2), 2);
    ASSERT_EQ(soac_Select(list), 1);
    // One pass serves each pair; on_receive records the byte counts it read.
    EXPECT_EQ(ev.received, (std::vector<int>{1, 2}));
    // A watched descriptor has an output queue too, and two bytes go straight to the kernel.
    EXPECT_EQ(soac_Send(other[0], "zz", 2), 0);
    char buf[2];
    EXPECT_EQ(read(other[1], buf, 2), 2);
    // Refused because fcntl fails on that descriptor.
    EXPECT_EQ(soac_SocketList_Add(list, 12345), -1) << "not a descriptor";
    soac_Close(own[0]);
    soac_Close(other[0]);
    EXPECT_EQ(ev.closed.size(), 2u);
    close(own[1]);
    close(other[1]);
}

TEST(SoacLocal, LocalServerAcceptsOnItsPath) {
    // The pid in the path keeps concurrent runs apart; the server unlinks any old file at this
    // path before binding.
    std::string path = "/tmp/veksoac_test_" + std::to_string(getpid());
    soac_SocketList *list = shared_list();
    soac_SocketList_SetTimeout(list, 2000);
    Events ev;
    // A local server gets a close callback here, and it keeps a reserve descriptor for accepting
    // when the process runs out of descriptors.
    int server = soac_ServerLocal(path.c_str(), on_accept, on_close, &ev);
    ASSERT_GE(server, 0);
    soac_SocketList_Add(list, server);
    int c = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::strcpy(sa.sun_path, path.c_str());
    ASSERT_EQ(connect(c, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
    ASSERT_EQ(soac_Select(list), 1);
    EXPECT_EQ(ev.accepted.size(), 1u);
    soac_Close(ev.accepted.at(0));
    soac_Close(server);
    // One entry is the accepted connection and the other is the server.
    EXPECT_EQ(ev.closed.size(), 2u) << "the server's own close callback runs too";
    close(c);
    // soac_Close does not remove the socket file, so the test removes it.
    unlink(path.c_str());
}

} // namespace
