// The recovery FTP server in process against hosts of its own on the stepped
// clock: one session shared fairly between a real client and hostile hosts,
// an upload whose data handshake lost its last ACK, uploads over a lossy
// link.
#include <gtest/gtest.h>

#include "net/tests/ftp_world.h"
#include "start/autoload.h"

namespace {

using namespace ftpworld;

// A client retrying every second gets its "230" within this much of its
// first try, whatever one other host does on port 21.
constexpr uint32_t SERVED_BOUND_MS = olm::FTP_SHARE_MS + 5000;

struct HogRow {
    const char *name;
    Hog::Kind kind;
    uint32_t period;
};

class FtpShare : public ::testing::TestWithParam<HogRow> {};

TEST_P(FtpShare, ClientRetryingEverySecondIsServedWithinTheBound) {
    World w(7);
    Hog hog(w.host(3), GetParam().kind, GetParam().period);
    Client client(w.host(2), payload(20000, 5), 1000, 3000);
    w.scripts.push_back([&](uint32_t t) { hog.tick(t); });
    w.scripts.push_back([&](uint32_t t) { client.tick(t); });
    ASSERT_TRUE(w.until([&] { return client.phase == Client::DONE; }, 200000))
        << "tries " << client.tries << ", last " << client.last_failure;
    EXPECT_LE(client.served_ms - client.first_try_ms, SERVED_BOUND_MS) << client.tries;
    EXPECT_EQ(client.result.substr(0, 3), "553") << client.result; // whole, not an image
    EXPECT_TRUE(client.data_acked);
    EXPECT_TRUE(ram_holds(client.data));
    // The hog is served again afterwards: nobody is shut out for good.
    if (GetParam().kind == Hog::QUIET_LOGIN) {
        EXPECT_GE(hog.connects, 2u);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Hogs, FtpShare,
    ::testing::Values(HogRow{"reconnect_after_421", Hog::RECONNECT, 0},
                      HogRow{"logged_in_line_every_100s", Hog::QUIET_LOGIN, 100000},
                      HogRow{"logged_in_line_every_5s", Hog::QUIET_LOGIN, 5000},
                      HogRow{"syn_every_20ms", Hog::SYN_STORM, 20}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(FtpShareAutoload, ConnectionsWithoutLoginDoNotHoldItOff) {
    World w(3);
    ASSERT_EQ(olm::sys_setenv("autoload", "yes"), 0);
    olm::autoload_arm();
    Hog hog(w.host(3), Hog::RECONNECT, 0);
    w.scripts.push_back([&](uint32_t t) { hog.tick(t); });
    auto autoload_due = [] {
        for (olm::msg_buffer *b = olm::timer_Queue.head; b; b = b->next)
            if (b->code == olm::TIMER_AUTOBOOT)
                return b->due;
        return 0u;
    };
    const uint32_t due = autoload_due();
    ASSERT_NE(due, 0u);
    // Up to right before it fires (which would start the firmware): never
    // cancelled, never put off.
    while (int32_t(due - w.now()) > 5) {
        w.step();
        ASSERT_EQ(autoload_due(), due) << w.now();
    }
    EXPECT_GE(hog.connects, 1u);
}

TEST(FtpData, StoreWhoseDataHandshakeLostItsLastAckCompletes) {
    World w(11);
    Client client(w.host(2), payload(9000, 2), 1000, 0);
    bool dropped = false;
    // The data connection's first segment after the SYN: the handshake's ACK.
    client.drop_data = [&](const nettest::Tcp &t) {
        if (dropped || (t.flags & 0x02))
            return false;
        return dropped = true;
    };
    w.scripts.push_back([&](uint32_t t) { client.tick(t); });
    ASSERT_TRUE(w.until([&] { return client.phase == Client::DONE; }, 60000));
    EXPECT_TRUE(dropped);
    EXPECT_EQ(client.result.substr(0, 3), "553") << client.result;
    EXPECT_TRUE(ram_holds(client.data));
    EXPECT_EQ(client.tries, 1u) << client.last_failure;
}

// 512 KiB into RAM over a link that loses a tenth of the frames each way:
// the hold keeps all a lost segment's window behind it, so one
// retransmission fills each gap. Holding only 4 of the 16 segments took
// 15-21 s for each of these seeds.
constexpr uint32_t LOSSY_UPLOAD_MS = 10000;

TEST(FtpData, StoreAtTenPercentLossCompletesInTime) {
    for (uint64_t seed = 1; seed <= 8; seed++) {
        SCOPED_TRACE(seed);
        World w(seed);
        w.up.loss = w.down.loss = 100;
        Client client(w.host(2), payload(512 * 1024, seed), 1000, 0);
        w.scripts.push_back([&](uint32_t t) { client.tick(t); });
        ASSERT_TRUE(w.until([&] { return client.phase == Client::DONE; }, 120000))
            << client.tries << " " << client.last_failure;
        EXPECT_EQ(client.result.substr(0, 3), "553") << client.result;
        EXPECT_TRUE(ram_holds(client.data));
        EXPECT_EQ(client.tries, 1u) << client.last_failure;
        EXPECT_LE(client.result_ms - client.sending_ms, LOSSY_UPLOAD_MS);
    }
}

} // namespace
