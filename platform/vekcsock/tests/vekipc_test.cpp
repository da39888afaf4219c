// Messages between named endpoints; runs with a private tmpfs over /var/run.
#include <vekcsock/csock.h>
#include <vekcsock/vekipc.h>
#include <vekcsock/vekcsock_test.h>

#include <gtest/gtest.h>
#include <testproc/process.h>

#include "run_until.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Records what collect receives, in arrival order, plus whether each buffer had a NUL one past its
// size.
struct Inbox {
    std::vector<std::string> messages;
    std::vector<std::string> senders;
    // Starts true and stays true only while every delivered buffer had '\0' at msg[size].
    bool nul_after = true;
    // When set, collect answers every named sender with the 3 bytes "ack".
    bool reply = false;
};

void collect(vekipc *ipc, void *ctx, char *msg, int size, const char *sender) {
    auto *in = static_cast<Inbox *>(ctx);
    ASSERT_GE(size, 0);
    // The receiver writes a NUL after the data, so msg[size] is readable even though size excludes
    // it.
    in->nul_after = in->nul_after && msg[size] == '\0';
    if (size > 0)
        msg[size - 1] = '\0'; // as a receiver that wants a text does: the buffer is ours
    // Stored with the full size: "coex_ctrl start" sent as sizeof text (16 bytes, its NUL
    // included) is kept as those 16 bytes, and "ack" arrives as "ac\0" because its last byte was
    // overwritten.
    in->messages.emplace_back(msg, static_cast<size_t>(size));
    in->senders.emplace_back(sender ? sender : "(none)");
    if (in->reply && sender)
        vekipc_msg_send(ipc, sender, "ack", 3);
}

bool exists(const std::string &path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

// SetUp records the loop's watch count, and TearDown requires the same count and no live "vekipc"
// slab objects, so every test must destroy each endpoint it creates.
class Vekipc : public ::testing::Test {
protected:
    void SetUp() override {
        struct stat st {};
        // Only the private tmpfs may be touched.
        ASSERT_EQ(stat("/var/run", &st), 0);
        watches_ = csock_test_watch_count();
    }
    void TearDown() override {
        EXPECT_EQ(csock_test_watch_count(), watches_);
        EXPECT_EQ(slab_test_live_count("vekipc"), 0);
    }
    size_t watches_ = 0;
};

// The peer retries its send while the receiver does not exist yet (-ENOENT), pumping its loop, for
// up to 5 s. Its exit codes tell the failures apart: 2 setup, 3 no receiver, 4 wrong or missing
// answer.
TEST_F(Vekipc, MessageFromAnotherProcessReachesTheHandlerWithItsSender) {
    // The other process: its own endpoint, one message, then wait for the answer.
    testproc::Process peer = testproc::Process::fork([] {
        vekipc *me = vekipc_create("peer");
        Inbox in;
        if (!me || vekipc_msg_register(me, collect, &in) != 0)
            return 2;
        const char text[] = "coex_ctrl start";
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (vekipc_msg_send(me, "coex_manager", text, sizeof text) == -ENOENT) {
            if (std::chrono::steady_clock::now() > end)
                return 3;
            csock_select(10);
        }
        bool ok = run_until([&] { return !in.messages.empty(); });
        vekipc_destroy(me);
        return ok && in.messages[0] == std::string("ac\0", 3) && in.senders[0] == "coex_manager"
                   ? 0
                   : 4;
    });
    ASSERT_TRUE(peer.started()) << peer.error();
    vekipc *ipc = vekipc_create("coex_manager");
    ASSERT_NE(ipc, nullptr);
    EXPECT_TRUE(exists("/var/run/vekipc/coex_manager"));
    Inbox in;
    in.reply = true;
    ASSERT_EQ(vekipc_msg_register(ipc, collect, &in), 0);
    EXPECT_TRUE(run_until([&] { return !in.messages.empty(); }));
    // The peer's answer goes out from this loop.
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // The reply was sent from collect while this loop ran. Keep pumping until the peer exits so it
    // is not stuck, but give up after 5 s.
    while (peer.running() && std::chrono::steady_clock::now() < end)
        csock_select(10);
    EXPECT_EQ(peer.wait(), 0);
    ASSERT_EQ(in.messages.size(), 1u);
    EXPECT_EQ(in.messages[0], std::string("coex_ctrl start\0", 16));
    EXPECT_EQ(in.senders[0], "peer");
    // Every delivered buffer carried a NUL after its data.
    EXPECT_TRUE(in.nul_after);
    vekipc_msg_unregister(ipc);
    vekipc_destroy(ipc);
    // Destroying the endpoint removes its socket file.
    EXPECT_FALSE(exists("/var/run/vekipc/coex_manager"));
}

TEST_F(Vekipc, NameOfARunningEndpointIsRefusedUntilItIsDestroyed) {
    vekipc *a = vekipc_create("dup");
    ASSERT_NE(a, nullptr);
    // The name is taken while its endpoint lives; after destroy it can be created again.
    EXPECT_EQ(vekipc_create("dup"), nullptr);
    vekipc_destroy(a);
    vekipc *b = vekipc_create("dup");
    EXPECT_NE(b, nullptr);
    vekipc_destroy(b);
}

TEST_F(Vekipc, SocketLeftByAnEndedProcessIsTakenOver) {
    vekipc *warm = vekipc_create("warmup_dir"); // creates the directory
    ASSERT_NE(warm, nullptr);
    // Leave a bound socket file behind, as a crashed receiver would.
    int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    strcpy(sa.sun_path, "/var/run/vekipc/stale");
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
    close(fd);
    vekipc *ipc = vekipc_create("stale");
    ASSERT_NE(ipc, nullptr);
    Inbox in;
    vekipc_msg_register(ipc, collect, &in);
    // A send with a null endpoint goes out from an unbound socket, so the handler gets no sender.
    EXPECT_EQ(vekipc_msg_send(nullptr, "stale", "hi", 2), 0);
    EXPECT_TRUE(run_until([&] { return !in.messages.empty(); }));
    EXPECT_EQ(in.senders.at(0), "(none)");
    vekipc_destroy(ipc);
    vekipc_destroy(warm);
}

TEST_F(Vekipc, FileThatIsNoSocketIsLeftAlone) {
    vekipc *keep = vekipc_create("keeper"); // makes sure the directory exists
    ASSERT_NE(keep, nullptr);
    int fd = open("/var/run/vekipc/plainfile", O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "data", 4), 4);
    close(fd);
    // A regular file at the path is not a socket, so creation fails and the file keeps its 4
    // bytes.
    EXPECT_EQ(vekipc_create("plainfile"), nullptr);
    struct stat st {};
    ASSERT_EQ(stat("/var/run/vekipc/plainfile", &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_size, 4);
    vekipc_destroy(keep);
}

TEST_F(Vekipc, EmptyMessagesArriveWithSizeZeroAndNoHandlerDropsThem) {
    vekipc *ipc = vekipc_create("quiet");
    ASSERT_NE(ipc, nullptr);
    int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    strcpy(sa.sun_path, "/var/run/vekipc/quiet");
    // vekipc_msg_send refuses size 0, so the empty datagram is sent by a raw socket.
    ASSERT_EQ(sendto(fd, "", 0, 0, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
    close(fd);
    EXPECT_EQ(vekipc_msg_send(nullptr, "quiet", "unheard", 7), 0);
    // With no handler registered, these passes read and drop both waiting messages.
    for (int i = 0; i < 3; ++i)
        csock_select(0);
    Inbox in;
    ASSERT_EQ(vekipc_msg_register(ipc, collect, &in), 0);
    // A second register while one handler is set gives -EEXIST.
    EXPECT_EQ(vekipc_msg_register(ipc, collect, &in), -EEXIST);
    fd = socket(AF_UNIX, SOCK_DGRAM, 0);
    ASSERT_EQ(sendto(fd, "", 0, 0, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
    close(fd);
    EXPECT_EQ(vekipc_msg_send(nullptr, "quiet", "heard", 5), 0);
    EXPECT_TRUE(run_until([&] { return in.messages.size() == 2; }));
    for (int i = 0; i < 3; ++i)
        csock_select(0);
    // The empty datagram arrives with size 0 and stays empty. "heard" (5 bytes) is kept as
    // "hear\0".
    EXPECT_EQ(in.messages, (std::vector<std::string>{"", std::string("hear\0", 5)}));
    vekipc_msg_unregister(ipc);
    EXPECT_EQ(vekipc_msg_send(nullptr, "quiet", "after", 5), 0);
    for (int i = 0; i < 3; ++i)
        csock_select(0);
    // After unregister, "after" is read and dropped, so the count stays 2.
    EXPECT_EQ(in.messages.size(), 2u);
    vekipc_destroy(ipc);
}

TEST_F(Vekipc, SendsToAFullQueueFailAtOnceInsteadOfBlocking) {
    vekipc *ipc = vekipc_create("slow");
    ASSERT_NE(ipc, nullptr);
    std::string big(4096, 'm');
    int r = 0;
    int sent = 0;
    auto start = std::chrono::steady_clock::now();
    // Nobody runs the loop, so the receive queue fills; non-blocking sends must then return
    // -EAGAIN well within 2 s instead of waiting.
    for (; sent < 100000; ++sent) {
        r = vekipc_msg_send(nullptr, "slow", big.data(), big.size());
        if (r != 0)
            break;
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    EXPECT_EQ(r, -EAGAIN);
    EXPECT_GT(sent, 0);
    vekipc_destroy(ipc);
}

TEST_F(Vekipc, BadArgumentsAreRefused) {
    for (const char *name : {"", ".hidden", "../etc", "a/b", "white space"})
        EXPECT_EQ(vekipc_create(name), nullptr) << name;
    EXPECT_EQ(vekipc_create(nullptr), nullptr);
    // 65 characters is refused.
    EXPECT_EQ(vekipc_create(std::string(65, 'n').c_str()), nullptr);
    EXPECT_EQ(vekipc_msg_send(nullptr, "nobody_here", "x", 1), -ENOENT);
    // The name check comes before any lookup, so "../x" gives -EINVAL, not -ENOENT.
    EXPECT_EQ(vekipc_msg_send(nullptr, "../x", "x", 1), -EINVAL);
    EXPECT_EQ(vekipc_msg_send(nullptr, "x", "", 0), -EINVAL);
    std::string huge(VEKIPC_MAX_MESSAGE + 1, 'h');
    // The size check runs before any socket is used.
    EXPECT_EQ(vekipc_msg_send(nullptr, "x", huge.data(), huge.size()), -EMSGSIZE);
    EXPECT_EQ(vekipc_msg_register(nullptr, collect, nullptr), -EINVAL);
    vekipc_destroy(nullptr);
}

TEST_F(Vekipc, LargestMessageArrivesWhole) {
    vekipc *ipc = vekipc_create("large");
    ASSERT_NE(ipc, nullptr);
    Inbox in;
    vekipc_msg_register(ipc, collect, &in);
    std::string big(VEKIPC_MAX_MESSAGE, 'L');
    int r = vekipc_msg_send(ipc, "large", big.data(), big.size());
    // Destroy before skipping so that TearDown still finds no watch and no live object.
    if (r == -EMSGSIZE) {
        vekipc_destroy(ipc);
        GTEST_SKIP() << "the kernel's datagram limit is below 64 KiB here";
    }
    ASSERT_EQ(r, 0);
    EXPECT_TRUE(run_until([&] { return !in.messages.empty(); }));
    EXPECT_EQ(in.messages.at(0).size(), big.size());
    // Sent through the endpoint's own bound socket, so the sender is its own name.
    EXPECT_EQ(in.senders.at(0), "large");
    vekipc_destroy(ipc);
}

TEST_F(Vekipc, DirectoryReplacedByASymbolicLinkIsRefused) {
    vekipc *a = vekipc_create("before_link");
    ASSERT_NE(a, nullptr);
    vekipc_destroy(a);
    ASSERT_EQ(rename("/var/run/vekipc", "/var/run/vekipc.real"), 0);
    ASSERT_EQ(symlink("/var/run/vekipc.real", "/var/run/vekipc"), 0);
    // The directory check uses lstat, so a symbolic link in its place makes creation fail, and
    // nothing is bound in the link's target.
    EXPECT_EQ(vekipc_create("through_link"), nullptr);
    EXPECT_FALSE(exists("/var/run/vekipc.real/through_link"));
    unlink("/var/run/vekipc");
    ASSERT_EQ(rename("/var/run/vekipc.real", "/var/run/vekipc"), 0);
}

TEST_F(Vekipc, AllocationFailureGivesNoEndpointAndLeavesNoSocket) {
    // The first slab allocation is the endpoint object, which comes before any socket, so no file
    // may be left behind.
    slab_test_fail_nth(1);
    EXPECT_EQ(vekipc_create("nomem"), nullptr);
    slab_test_fail_nth(0);
    EXPECT_FALSE(exists("/var/run/vekipc/nomem"));
    vekipc *ipc = vekipc_create("nomem");
    EXPECT_NE(ipc, nullptr);
    vekipc_destroy(ipc);
}

} // namespace
