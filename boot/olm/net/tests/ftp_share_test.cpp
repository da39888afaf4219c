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
    // Up to this much delay per frame each way: replies to a flood pile up
    // unacknowledged meanwhile.
    uint32_t delay_ms = 0;
};

class FtpShare : public ::testing::TestWithParam<HogRow> {};

TEST_P(FtpShare, ClientRetryingEverySecondIsServedWithinTheBound) {
    World w(7);
    w.up = w.down = Impair{0, 0, 0, GetParam().delay_ms};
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
                      HogRow{"logged_in_line_every_1ms", Hog::QUIET_LOGIN, 0, 2},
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
    for (uint64_t seed = 1; seed <= 4; seed++) {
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

// A logged-in session of one host, driven line by line.
class Session {
public:
    Session(World &w, Host &h) : w_(w), h_(h), ctl(h.connect(21, w.now())) {
        EXPECT_EQ(reply().substr(0, 3), "220");
        EXPECT_EQ(ask(std::string("USER ") + OLM_FTP_CREDENTIAL).substr(0, 3), "331");
        EXPECT_EQ(ask(std::string("PASS ") + OLM_FTP_CREDENTIAL).substr(0, 3), "230");
    }
    // The next reply line within `ms`; "" when none came.
    std::string reply(uint32_t ms = 5000) {
        w_.until([&] { return lines(ctl->in).size() > seen_; }, ms);
        const auto got = lines(ctl->in);
        return got.size() > seen_ ? got[seen_++] : "";
    }
    std::string ask(const std::string &line) {
        ctl->send(line + "\r\n");
        return reply();
    }
    // PASV and the data connection to the port it names, established.
    Conn *passive() {
        const std::string line = ask("PASV");
        const uint16_t port = pasv_port(line);
        if (!port) {
            ADD_FAILURE() << line;
            return nullptr;
        }
        Conn *data = h_.connect(port, w_.now());
        EXPECT_TRUE(w_.until([&] { return data->state == Conn::ESTABLISHED; }, 5000));
        return data;
    }

private:
    World &w_;
    Host &h_;

public:
    Conn *ctl;

private:
    size_t seen_ = 0;
};

// A transfer whose data stall past the idle bound is cut with "426" and
// nothing else: the session stays logged in and answers its next lines. A
// stalled RETR's steps left behind answer nothing more.
TEST(FtpData, StalledTransferEndsAloneTheSessionGoesOn) {
    for (const bool upload : {true, false}) {
        SCOPED_TRACE(upload ? "STOR" : "RETR");
        World w(5);
        Session s(w, w.host(2));
        EXPECT_FALSE(s.ask("MEDIA SDRAM").empty());
        EXPECT_FALSE(s.ask("TYPE I").empty());
        Conn *data = s.passive();
        ASSERT_TRUE(data);
        if (upload) {
            EXPECT_EQ(s.ask("STOR 0x84000000 4000").substr(0, 3), "150");
            data->send(std::string(100, 'x'));
        } else {
            data->stalled = true;
            EXPECT_EQ(s.ask("RETR CONFIG").substr(0, 3), "150");
        }
        EXPECT_EQ(s.reply(olm::FTP_IDLE_MS + 2000).substr(0, 3), "426");
        // The upload's data connection is reset (the RETR's reset lies past
        // what the stalled reader took, so it does not count there).
        if (upload) {
            EXPECT_TRUE(data->reset);
        }
        EXPECT_EQ(s.reply(3000), "");
        EXPECT_EQ(s.ctl->state, Conn::ESTABLISHED);
        EXPECT_EQ(s.ask("SYST").substr(0, 3), "215");
        // And a transfer after it runs as any.
        data = s.passive();
        ASSERT_TRUE(data);
        const std::string bytes = payload(3000, 9);
        EXPECT_EQ(s.ask("STOR 0x84000000 3000").substr(0, 3), "150");
        data->send(bytes);
        data->finish();
        EXPECT_EQ(s.reply(10000).substr(0, 3), "553");
        EXPECT_TRUE(ram_holds(bytes));
    }
}

// QUIT after a transfer line got "425" is answered and ends the session,
// though the data connection, come up after the "425", is established on
// the loader's side: left open, or closed by its client with the FIN lost.
TEST(FtpData, QuitAfterFailedDataConnectionIsAnswered) {
    for (const bool closed : {false, true}) {
        SCOPED_TRACE(closed ? "closed, FIN lost" : "left open");
        World w(6);
        Host &h = w.host(2);
        Session s(w, h);
        EXPECT_FALSE(s.ask("MEDIA SDRAM").empty());
        const std::string line = s.ask("PASV");
        EXPECT_EQ(s.ask("RETR CONFIG").substr(0, 3), "425");
        const uint16_t port = pasv_port(line);
        ASSERT_NE(port, 0) << line;
        Conn *data = h.connect(port, w.now());
        ASSERT_TRUE(w.until([&] { return data->state == Conn::ESTABLISHED; }, 5000));
        if (closed) {
            data->drop_out = [](const nettest::Tcp &) { return true; };
            data->finish();
        }
        EXPECT_EQ(s.ask("QUIT").substr(0, 3), "221");
        EXPECT_TRUE(w.until([&] { return s.ctl->peer_fin; }, 5000));
    }
}

} // namespace
