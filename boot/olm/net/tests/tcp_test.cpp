// TCP in process against a scripted peer: the state table, refusals, the
// MSS option, the out-of-order hold, retransmission, the close, sequence
// numbers across 2^32 and the discovery responder's address change.
#include <gtest/gtest.h>

#include <string>

#include "net/tests/tcp_fixture.h"

namespace nettest {
namespace {

using namespace olm;

constexpr uint8_t FIN = 0x01, SYN = 0x02, RST = 0x04, PSH = 0x08, ACK = 0x10;

class Tcp_ : public TcpTest {
protected:
    // Drives the block to `state` through the peer's segments and closes.
    void reach(uint16_t state) {
        if (state == TCP_LISTEN)
            return;
        if (state == TCP_SYN_RECEIVED) {
            peer_seq = 1000;
            loader_seq = peer({.seq = 1000, .flags = SYN}).at(0).seq + 1;
            peer_seq = 1001;
            return;
        }
        connect();
        switch (state) {
        case TCP_FIN_WAIT_1:
        case TCP_FIN_WAIT_2:
        case TCP_CLOSING:
        case TCP_TIME_WAIT:
            tcp_close(&block);
            steps(2);
            segments();
            loader_seq++;
            if (state == TCP_FIN_WAIT_2 || state == TCP_TIME_WAIT)
                peer({.seq = peer_seq, .ack = loader_seq, .flags = ACK});
            if (state == TCP_CLOSING)
                peer({.seq = peer_seq++, .ack = loader_seq - 1, .flags = FIN | ACK});
            if (state == TCP_TIME_WAIT)
                peer({.seq = peer_seq++, .ack = loader_seq, .flags = FIN | ACK});
            break;
        case TCP_LAST_ACK:
            peer({.seq = peer_seq++, .ack = loader_seq, .flags = FIN | ACK});
            loader_seq++;
            break;
        default: break;
        }
        drain_owner();
        ASSERT_EQ(block.state, state);
    }
};

enum class Seg {
    Syn,
    NewSyn,
    Ack,
    OldAck,
    WrongAck,
    Fin,
    FinAck,
    FinOldAck,
    Rst,
    RstAck,
    Data,
    FinAhead,
    DataFinAhead
};

// The state of the test's port: a handshake under way shows as SYN-RECEIVED
// (it lives in the half-open table while the block listens on).
uint16_t port_state(const tcp_block &b) {
    return b.state == TCP_LISTEN && tcp_half_open_count() == 1 ? uint16_t(TCP_SYN_RECEIVED)
                                                               : b.state;
}

struct Row {
    uint16_t before;
    Seg segment;
    int reply; // flags of the one answer, -1 for none
    uint16_t after;
};

TEST_F(Tcp_, StateTableGivesEachReplyAndNextState) {
    const Row rows[] = {
        {TCP_LISTEN, Seg::Syn, SYN | ACK, TCP_SYN_RECEIVED},
        {TCP_LISTEN, Seg::Ack, RST, TCP_LISTEN},
        {TCP_LISTEN, Seg::Fin, -1, TCP_LISTEN},
        {TCP_LISTEN, Seg::RstAck, -1, TCP_LISTEN},
        {TCP_SYN_RECEIVED, Seg::Ack, -1, TCP_ESTABLISHED},
        {TCP_SYN_RECEIVED, Seg::WrongAck, RST, TCP_SYN_RECEIVED},
        {TCP_SYN_RECEIVED, Seg::Syn, SYN | ACK, TCP_SYN_RECEIVED},
        {TCP_SYN_RECEIVED, Seg::Rst, -1, TCP_LISTEN},
        {TCP_SYN_RECEIVED, Seg::Fin, -1, TCP_SYN_RECEIVED},
        {TCP_ESTABLISHED, Seg::FinAck, FIN | ACK, TCP_LAST_ACK},
        {TCP_ESTABLISHED, Seg::FinAhead, ACK, TCP_ESTABLISHED},
        {TCP_ESTABLISHED, Seg::DataFinAhead, ACK, TCP_ESTABLISHED},
        {TCP_ESTABLISHED, Seg::Data, PSH | ACK, TCP_ESTABLISHED},
        {TCP_ESTABLISHED, Seg::NewSyn, ACK, TCP_ESTABLISHED},
        {TCP_ESTABLISHED, Seg::Syn, ACK, TCP_ESTABLISHED},
        {TCP_ESTABLISHED, Seg::Rst, -1, TCP_CLOSED},
        {TCP_FIN_WAIT_1, Seg::Ack, -1, TCP_FIN_WAIT_2},
        {TCP_FIN_WAIT_1, Seg::FinAck, ACK, TCP_TIME_WAIT},
        {TCP_FIN_WAIT_1, Seg::FinOldAck, ACK, TCP_CLOSING},
        {TCP_FIN_WAIT_2, Seg::FinAck, ACK, TCP_TIME_WAIT},
        {TCP_CLOSING, Seg::Ack, -1, TCP_TIME_WAIT},
        {TCP_LAST_ACK, Seg::Ack, -1, TCP_CLOSED},
        {TCP_LAST_ACK, Seg::OldAck, FIN | ACK, TCP_LAST_ACK},
        {TCP_TIME_WAIT, Seg::FinAck, ACK, TCP_TIME_WAIT},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(testing::Message()
                     << "state " << row.before << " segment " << int(row.segment));
        tcp_abort(&block);
        drain_owner();
        advance(TCP_HALF_OPEN_LIFETIME_MS + 100);
        steps(3);
        sent();
        tcp_listen(&block, TEST_PORT, &owner);
        reach(row.before);
        store_test::console();
        Tcp t{.seq = peer_seq, .ack = loader_seq};
        switch (row.segment) {
        case Seg::Syn:
            t.flags = SYN;
            t.seq = 1000;
            break;
        case Seg::NewSyn:
            t.flags = SYN;
            t.seq = peer_seq + 5000;
            break;
        case Seg::Ack: t.flags = ACK; break;
        case Seg::OldAck:
            t.flags = ACK;
            t.ack = loader_seq - 1;
            break;
        case Seg::WrongAck:
            t.flags = ACK;
            t.ack = loader_seq + 7;
            break;
        case Seg::Fin: t.flags = FIN; break;
        case Seg::FinAck: t.flags = FIN | ACK; break;
        case Seg::FinOldAck:
            t.flags = FIN | ACK;
            t.ack = loader_seq - 1;
            break;
        case Seg::Rst: t.flags = RST; break;
        case Seg::RstAck: t.flags = RST | ACK; break;
        case Seg::Data:
            t.flags = PSH | ACK;
            t.payload = pattern(10);
            break;
        case Seg::FinAhead:
            t.flags = FIN | ACK;
            t.seq = peer_seq + 10;
            break;
        case Seg::DataFinAhead:
            t.flags = FIN | PSH | ACK;
            t.seq = peer_seq + 10;
            t.payload = pattern(10);
            break;
        }
        auto r = peer(t);
        if (row.reply < 0) {
            EXPECT_TRUE(r.empty());
        } else {
            ASSERT_EQ(r.size(), 1u);
            EXPECT_EQ(r[0].flags, row.reply);
            // Never an acknowledgement of what did not come.
            if (row.segment == Seg::FinAhead || row.segment == Seg::DataFinAhead) {
                EXPECT_EQ(r[0].ack, peer_seq);
            }
        }
        EXPECT_EQ(port_state(block), row.after);
        store_test::console();
    }
}

// The owner's events name it; data without PSH waits 5 ms for one
// acknowledgement of it all; the window comes back with the buffers.
TEST_F(Tcp_, OwnerEventsNameTheOwnerAndUnpushedDataIsAckedOnceAfter5ms) {
    auto event = [this](uint16_t code) {
        msg_buffer *m = Dequeue(&owner);
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(m->code, code);
        EXPECT_EQ(m->param, reinterpret_cast<uintptr_t>(&owner));
        Enqueue(&free_Queue, m);
    };
    loader_seq = peer({.seq = 1000, .flags = SYN}).at(0).seq + 1;
    peer_seq = 1001;
    peer({.seq = peer_seq, .ack = loader_seq, .flags = ACK});
    event(MSG_TCP_CONNECTED);
    receive(tcp_frame({.seq = peer_seq, .ack = loader_seq, .flags = ACK, .payload = pattern(10)}));
    receive(tcp_frame(
        {.seq = peer_seq + 10, .ack = loader_seq, .flags = ACK, .payload = pattern(10, 2)}));
    steps(6);
    EXPECT_TRUE(segments().empty());
    advance(6);
    steps(2);
    auto r = segments();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].flags, ACK);
    EXPECT_EQ(r[0].ack, peer_seq + 20);
    EXPECT_EQ(r[0].window, TCP_WINDOW - 20);
    EXPECT_TRUE(drain_owner().empty());
    steps(4);
    EXPECT_EQ(block.rcv_window, TCP_WINDOW);
    tcp_abort(&block);
    event(MSG_TCP_CLOSED);
    segments();
}

// Every segment but a reset to a port nobody listens on is refused: to its
// sender's MAC, address and port, RST|ACK acknowledging its sequence + its
// payload + one for a SYN and one for a FIN, or RST at its acknowledgement
// when it has ACK; nothing is printed, whatever the acknowledgement.
TEST_F(Tcp_, ClosedPortRefusesEachSegmentToItsSenderWithoutAWord) {
    struct Case {
        const char *what;
        Tcp segment;
        int reply; // -1: none
        uint32_t seq, ack;
    } cases[] = {
        {"SYN", {.dport = 9, .seq = 5000, .flags = SYN}, RST | ACK, 0, 5001},
        {"stray ACK",
         {.dport = 9, .seq = 5000, .ack = 0x12345678, .flags = ACK},
         RST,
         0x12345678,
         0},
        {"FIN", {.sport = 1234, .dport = 9, .seq = 7000, .flags = FIN}, RST | ACK, 0, 7001},
        {"data without flags",
         {.dport = 9, .seq = 7000, .payload = pattern(10)},
         RST | ACK,
         0,
         7010},
        {"no flags", {.dport = 9, .seq = 0xFFFFFFFF}, RST | ACK, 0, 0xFFFFFFFF},
        {"PSH with data",
         {.dport = 9, .seq = 100, .flags = PSH, .payload = pattern(3)},
         RST | ACK,
         0,
         103},
        {"FIN with data",
         {.dport = 9, .seq = 100, .flags = FIN, .payload = pattern(3)},
         RST | ACK,
         0,
         104},
        {"FIN|ACK", {.dport = 9, .seq = 100, .ack = 77, .flags = FIN | ACK}, RST, 77, 0},
        {"RST", {.dport = 9, .seq = 1, .flags = RST}, -1, 0, 0},
        {"RST|ACK", {.dport = 9, .seq = 1, .ack = 5, .flags = RST | ACK}, -1, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        receive(tcp_frame(c.segment));
        steps(6);
        const std::vector<Bytes> frames = sent();
        EXPECT_EQ(store_test::console(), "");
        if (c.reply < 0) {
            EXPECT_TRUE(frames.empty());
            continue;
        }
        ASSERT_EQ(frames.size(), 1u);
        const Bytes &f = frames[0];
        EXPECT_EQ(Mac({f[0], f[1], f[2], f[3], f[4], f[5]}), PEER_MAC);
        EXPECT_EQ(Ip({f[30], f[31], f[32], f[33]}), PEER_IP);
        const std::optional<Sent> r = read_segment(f);
        ASSERT_TRUE(r);
        EXPECT_TRUE(r->checksum_ok);
        EXPECT_EQ(r->flags, c.reply);
        EXPECT_EQ(r->sport, 9);
        EXPECT_EQ(r->dport, c.segment.sport);
        EXPECT_EQ(r->seq, c.seq);
        if (c.reply & ACK) {
            EXPECT_EQ(r->ack, c.ack);
        }
    }
}

TEST_F(Tcp_, SecondSynWithNoListenerLeftIsReset) {
    connect();
    auto r = peer({.sport = PEER_PORT + 1, .seq = 77, .flags = SYN});
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].flags, RST | ACK);
    EXPECT_EQ(block.state, TCP_ESTABLISHED);
}

// A half-open peer's SYN again is a retransmission: the same SYN|ACK, no
// buffer kept, no longer life. Its SYN|ACK goes again on time 1 s and then
// 2 s after the last one, and the entry is forgotten 6 s after its first SYN;
// meanwhile another peer connects at once, and the old peer's late ACK is
// refused.
TEST_F(Tcp_, HalfOpenPeerRepeatsItsSynAndHoldsNeitherThePortNorABuffer) {
    const Sent first = peer({.sport = 5555, .seq = 100, .flags = SYN}).at(0);
    ASSERT_EQ(first.flags, SYN | ACK);
    EXPECT_EQ(free_buffers(), MSG_BUFFER_COUNT);
    std::vector<uint32_t> synacks; // ms after the first SYN
    for (uint32_t ms = 100; ms < TCP_HALF_OPEN_LIFETIME_MS; ms += 100) {
        advance(100);
        // Its SYN again at 300 ms and 4 s.
        const Tcp syn{.sport = 5555, .seq = 100, .flags = SYN};
        for (const Sent &s : ms == 300 || ms == 4000 ? peer(syn) : (steps(2), segments())) {
            ASSERT_EQ(s.flags, SYN | ACK);
            EXPECT_EQ(s.seq, first.seq);
            EXPECT_EQ(s.ack, 101u);
            synacks.push_back(ms);
        }
        EXPECT_EQ(free_buffers(), MSG_BUFFER_COUNT);
        if (ms == 2000) {
            // Another peer meanwhile.
            const Sent other = peer({.seq = 1000, .flags = SYN}).at(0);
            EXPECT_EQ(other.dport, PEER_PORT);
            EXPECT_TRUE(peer({.seq = 1001, .ack = other.seq + 1, .flags = ACK}).empty());
            EXPECT_EQ(block.state, TCP_ESTABLISHED);
            EXPECT_EQ(drain_owner(), std::vector<uint16_t>{MSG_TCP_CONNECTED});
        }
    }
    EXPECT_EQ(tcp_half_open_count(), 1u);
    advance(200);
    steps(1);
    EXPECT_EQ(tcp_half_open_count(), 0u) << "its SYNs made its life no longer";
    EXPECT_EQ(synacks, (std::vector<uint32_t>{300, 1300, 3300, 4000}));
    // The block is taken: the old peer's ACK and SYN get resets.
    EXPECT_EQ(peer({.sport = 5555, .seq = 100, .flags = SYN}).at(0).flags, RST | ACK);
    const std::vector<Sent> old =
        peer({.sport = 5555, .seq = 101, .ack = first.seq + 1, .flags = ACK});
    ASSERT_EQ(old.size(), 1u);
    EXPECT_EQ(old[0].flags, RST);
    EXPECT_EQ(block.state, TCP_ESTABLISHED);
}

// A SYN in the peer's name with a guessed number, before its own SYN or
// between its SYN and its ACK, leaves the handshake to the peer: its SYN
// gets a SYN|ACK for its own number, and its ACK connects at its numbers.
TEST_F(Tcp_, GuessedSynInThePeersNameLeavesItTheHandshake) {
    const struct {
        const char *name;
        uint32_t before, after; // guesses before its SYN, after its SYN|ACK
        bool resets; // the peer resets each SYN|ACK to a guess, as a stack does
    } rows[] = {
        {"one guess before its SYN", 1, 0, false},
        {"one guess after its SYN", 0, 1, false},
        {"three before and four after, each reset", 3, 4, true},
        {"seven after, each reset", 0, TCP_HALF_OPEN_SYNS - 1, true},
        {"seven after, unanswered", 0, TCP_HALF_OPEN_SYNS - 1, false},
        {"a flood after, unanswered", 0, 4 * TCP_HALF_OPEN_SYNS, false},
        {"many before, each reset", 2 * TCP_HALF_OPEN_SYNS, 0, true},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        uint32_t guessed = 0x9E3779B9;
        auto guess = [&] {
            guessed = guessed * 2654435761u + 12345;
            const Sent answer = peer({.sport = PEER_PORT, .seq = guessed, .flags = SYN}).at(0);
            EXPECT_EQ(answer.ack, guessed + 1);
            if (row.resets) {
                EXPECT_TRUE(peer({.seq = answer.ack, .flags = RST}).empty());
            }
        };
        for (uint32_t i = 0; i < row.before; i++)
            guess();
        const Sent synack = peer({.seq = 100, .flags = SYN}).at(0);
        EXPECT_EQ(synack.ack, 101u);
        for (uint32_t i = 0; i < row.after; i++)
            guess();
        const Bytes data = pattern(10);
        EXPECT_EQ(peer({.seq = 101, .ack = synack.seq + 1, .flags = ACK | PSH, .payload = data})
                      .at(0)
                      .ack,
                  111u);
        EXPECT_EQ(block.state, TCP_ESTABLISHED);
        EXPECT_EQ(block.rcv_nxt, 111u);
        Bytes got;
        drain_owner(&got);
        EXPECT_EQ(got, data);
        relisten();
    }
}

// Frames of ten hosts the loader never talks to leave the address of its
// connection's peer in the full cache: what the loader sends next still
// goes to it.
TEST_F(Tcp_, FramesOfStrangersKeepThePeersAddress) {
    connect();
    for (uint8_t i = 0; i < 10; i++)
        exchange(ping_frame(1, i, {}, LOADER_IP, LOADER_MAC, {192, 168, 77, uint8_t(100 + i)},
                            {0x02, 0, 0, 0, 1, i}));
    const Bytes data = pattern(10);
    ASSERT_EQ(tcp_send(&block, data.data(), 10), 10);
    tcp_flush(&block);
    steps(2);
    const std::vector<Bytes> out = sent();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_TRUE(std::equal(PEER_MAC.begin(), PEER_MAC.end(), out[0].begin()));
    EXPECT_EQ(be16(out[0], 12), 0x0800);
    peer({.seq = peer_seq, .ack = loader_seq + 10, .flags = ACK});
}

// One host's SYNs from ever new ports take no more than its share of the
// table: the handshake of another host under way meanwhile completes.
TEST_F(Tcp_, SynsOfOneHostLeaveAnotherHostsHandshakeInPlace) {
    const Sent synack = peer({.seq = 1000, .flags = SYN}).at(0);
    const Ip flooder = {192, 168, 77, 60};
    for (uint32_t i = 0; i < 200; i++) {
        receive(tcp_frame({.sport = uint16_t(20000 + i), .seq = i * 7919, .flags = SYN}, flooder));
        steps(2);
        sent();
    }
    EXPECT_EQ(tcp_half_open_count(), TCP_HALF_OPEN_PER_HOST + 1);
    EXPECT_TRUE(peer({.seq = 1001, .ack = synack.seq + 1, .flags = ACK}).empty());
    EXPECT_EQ(block.state, TCP_ESTABLISHED);
    drain_owner();
}

// SYNs from ever new ports and addresses never complete: each takes a slot,
// the oldest gives its slot up, no buffer is kept, and a peer that answers
// its SYN|ACK connects in the middle of them.
TEST_F(Tcp_, StreamOfSynsFromManyPeersLeavesTheListenerToTheOneThatAnswers) {
    uint16_t lowest = MSG_BUFFER_COUNT;
    for (uint32_t i = 0; i < 300; i++) {
        const Ip source = {192, 168, 77, uint8_t(10 + i % 200)};
        const Tcp syn{.sport = uint16_t(20000 + i), .seq = i * 7919, .flags = SYN};
        if (i % 3 == 0)
            advance(100);
        receive(tcp_frame(syn, source));
        steps(2);
        sent();
        lowest = std::min<uint16_t>(lowest, free_Queue.count);
        EXPECT_LE(tcp_half_open_count(), TCP_HALF_OPEN_SLOTS);
        if (i == 150) {
            const Sent synack = peer({.seq = 1000, .flags = SYN}).at(0);
            for (int j = 0; j < 10; j++) {
                receive(tcp_frame({.sport = uint16_t(30000 + j), .seq = 5, .flags = SYN}, source));
                steps(2);
            }
            sent();
            EXPECT_TRUE(peer({.seq = 1001, .ack = synack.seq + 1, .flags = ACK}).empty());
            EXPECT_EQ(block.state, TCP_ESTABLISHED);
            EXPECT_EQ(drain_owner(), std::vector<uint16_t>{MSG_TCP_CONNECTED});
            relisten();
        }
    }
    EXPECT_EQ(tcp_half_open_count(), TCP_HALF_OPEN_SLOTS);
    EXPECT_GE(lowest, MSG_BUFFER_COUNT - 2);
    advance(TCP_HALF_OPEN_LIFETIME_MS + 100);
    steps(2);
    sent();
    EXPECT_EQ(tcp_half_open_count(), 0u);
}

// One table of segments with a flag at an offset from rcv_nxt on an
// established connection: only a reset or a FIN right at rcv_nxt ends it; a
// reset elsewhere in the window and any SYN get an acknowledgement at
// rcv_nxt, a reset outside the window nothing. A segment acknowledging bytes
// never sent is acknowledged and dropped whole: its FIN and its data too.
TEST_F(Tcp_, FlagsAwayFromRcvNxtNeverEndTheConnection) {
    const struct {
        uint8_t flags;
        int64_t offset;
        int reply; // flags of the one answer, -1 for none
        bool ended;
        uint32_t unsent = 0; // bytes its ACK acknowledges past snd_nxt
        bool data = false; // 100 bytes of payload
    } cases[] = {
        {FIN | ACK, 0, ACK, false, 1},
        {FIN | ACK, 0, ACK, false, 5000},
        {FIN | ACK, 0, ACK, false, 1u << 30},
        {FIN | ACK, 1000, ACK, false, 1},
        {PSH | ACK, 0, ACK, false, 1, true},
        {PSH | ACK, 0, ACK, false, 100000, true},
        {FIN | PSH | ACK, 0, ACK, false, 1, true},
        {FIN | PSH | ACK, 0, FIN | ACK, true, 0, true},
        {RST, 0, -1, true},
        {RST, 1, ACK, false},
        {RST, 1000, ACK, false},
        {RST, 100000, -1, false},
        {RST, int64_t(1) << 31, -1, false},
        {RST, -1, -1, false},
        {RST | ACK, 0, -1, true},
        {RST | ACK, 1000, ACK, false},
        {SYN, 0, ACK, false},
        {SYN, 1000, ACK, false},
        {SYN, int64_t(1) << 31, ACK, false},
        {SYN, -1, ACK, false},
        {FIN | ACK, 0, FIN | ACK, true},
        {FIN | ACK, 1, ACK, false},
        {FIN | ACK, 1000, ACK, false},
        {FIN | ACK, 100000, ACK, false},
        {FIN | ACK, int64_t(1) << 31, ACK, false},
        {FIN | ACK, -1, ACK, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "flags " << int(c.flags) << " at " << c.offset);
        relisten();
        connect();
        drain_owner();
        Tcp t{.seq = uint32_t(peer_seq + c.offset), .ack = loader_seq + c.unsent, .flags = c.flags};
        if (c.data)
            t.payload = pattern(100);
        auto r = peer(t);
        const uint32_t taken = c.data && !c.unsent ? 100 : 0;
        if (c.reply < 0) {
            EXPECT_TRUE(r.empty());
        } else {
            ASSERT_EQ(r.size(), 1u);
            EXPECT_EQ(r[0].flags, c.reply);
            EXPECT_EQ(r[0].ack, peer_seq + taken + (c.flags & FIN && c.ended ? 1 : 0));
        }
        Bytes got;
        drain_owner(&got);
        EXPECT_EQ(got.size(), taken);
        EXPECT_EQ(block.state == TCP_ESTABLISHED, !c.ended) << block.state;
        store_test::console();
    }
}

// A FIN ahead of a gap, alone or behind data, waits with the data: the
// acknowledgement stays at the bytes received, and once the gap is filled
// everything comes in order, then the FIN, then the close, which says it
// was orderly.
TEST_F(Tcp_, FinAheadOfAGapCountsOnlyAfterEveryByteBeforeIt) {
    const Bytes data = pattern(300);
    for (bool fin_alone : {true, false}) {
        SCOPED_TRACE(fin_alone ? "FIN alone" : "FIN with data");
        relisten();
        connect();
        drain_owner();
        const uint32_t fin_at = peer_seq + 300;
        // Bytes 100 to 300 (with the FIN, or the FIN alone behind them).
        auto r = peer({.seq = peer_seq + 100,
                       .ack = loader_seq,
                       .flags = uint8_t(ACK | (fin_alone ? 0 : FIN)),
                       .payload = Bytes(data.begin() + 100, data.end())});
        if (fin_alone)
            for (const Sent &s : peer({.seq = fin_at, .ack = loader_seq, .flags = FIN | ACK}))
                r.push_back(s);
        ASSERT_FALSE(r.empty());
        for (const Sent &s : r) {
            EXPECT_EQ(s.flags, ACK);
            EXPECT_EQ(s.ack, peer_seq) << "never beyond the bytes received";
        }
        EXPECT_EQ(block.state, TCP_ESTABLISHED);
        Bytes got;
        EXPECT_TRUE(drain_owner(&got).empty());
        EXPECT_TRUE(got.empty());
        // The gap is filled.
        r = peer({.seq = peer_seq,
                  .ack = loader_seq,
                  .flags = PSH | ACK,
                  .payload = Bytes(data.begin(), data.begin() + 100)});
        steps(4);
        for (const Sent &s : segments())
            r.push_back(s);
        ASSERT_FALSE(r.empty());
        EXPECT_EQ(r.back().flags, FIN | ACK);
        EXPECT_EQ(r.back().ack, fin_at + 1);
        for (const Sent &s : r)
            EXPECT_FALSE(seq_after(s.ack, fin_at + 1));
        EXPECT_TRUE(drain_owner(&got).empty());
        EXPECT_EQ(got, data);
        EXPECT_EQ(block.state, TCP_LAST_ACK);
        peer({.seq = fin_at + 1, .ack = loader_seq + 1, .flags = ACK});
        msg_buffer *closed = Dequeue(&owner);
        ASSERT_NE(closed, nullptr);
        EXPECT_EQ(closed->code, MSG_TCP_CLOSED);
        EXPECT_EQ(closed->inline_payload[0], TCP_CLOSED_ORDERLY);
        Enqueue(&free_Queue, closed);
        store_test::console();
    }
}

// A block that asked for keep-alive probes a silent peer after 20 s, every
// 5 s, and resets it after the fourth unanswered probe (the close is not
// orderly); a peer that answers the probes keeps its connection.
TEST_F(Tcp_, SilentPeerIsProbedThenResetAndOneThatAnswersStays) {
    for (bool answers : {false, true}) {
        SCOPED_TRACE(answers ? "answers" : "silent");
        relisten();
        tcp_keep_alive(&block);
        connect();
        drain_owner();
        std::vector<uint32_t> probes, resets;
        for (uint32_t ms = 0; ms <= 70000; ms += 100) {
            advance(100);
            steps(1);
            for (const Sent &s : segments()) {
                if (s.flags == ACK && s.seq == loader_seq - 1 && s.payload.empty()) {
                    probes.push_back(ms);
                    if (answers)
                        peer({.seq = peer_seq, .ack = loader_seq, .flags = ACK});
                }
                if (s.flags & RST)
                    resets.push_back(ms);
            }
        }
        if (answers) {
            EXPECT_EQ(block.state, TCP_ESTABLISHED);
            EXPECT_EQ(probes.size(), 3u) << "one each 20 s of silence";
            EXPECT_TRUE(resets.empty());
        } else {
            ASSERT_EQ(probes.size(), TCP_KEEPALIVE_PROBES);
            EXPECT_NEAR(probes[0], TCP_KEEPALIVE_IDLE_MS, 200);
            EXPECT_NEAR(probes[3] - probes[0], 3 * TCP_KEEPALIVE_INTERVAL_MS, 200);
            ASSERT_EQ(resets.size(), 1u);
            EXPECT_NEAR(resets[0], TCP_KEEPALIVE_IDLE_MS + 4 * TCP_KEEPALIVE_INTERVAL_MS, 200);
            EXPECT_EQ(block.state, TCP_CLOSED);
            msg_buffer *closed = Dequeue(&owner);
            ASSERT_NE(closed, nullptr);
            EXPECT_EQ(closed->code, MSG_TCP_CLOSED);
            EXPECT_EQ(closed->inline_payload[0], 0);
            Enqueue(&free_Queue, closed);
        }
        store_test::console();
    }
}

TEST_F(Tcp_, SynAckCarriesOnlyMss1440AndWindow23040) {
    Sent synack = peer({.seq = 1, .flags = SYN}).at(0);
    EXPECT_EQ(synack.options, (Bytes{2, 4, 0x05, 0xA0}));
    EXPECT_EQ(synack.window, 23040);
    EXPECT_EQ(synack.ack, 2u);
    EXPECT_LT(synack.seq, 0x10000u);
}

TEST_F(Tcp_, PeerMssBelow1440LimitsSegmentsAndAboveLeaves1440) {
    for (uint16_t mss : {uint16_t(536), uint16_t(1460)}) {
        SCOPED_TRACE(mss);
        relisten();
        connect(1000, {2, 4, uint8_t(mss >> 8), uint8_t(mss)});
        Bytes data = pattern(2500);
        int32_t taken = tcp_send(&block, data.data(), uint32_t(data.size()));
        EXPECT_GT(taken, 0);
        tcp_flush(&block);
        steps(2);
        size_t total = 0, largest = 0;
        for (const Sent &s : segments()) {
            total += s.payload.size();
            largest = std::max(largest, s.payload.size());
        }
        EXPECT_EQ(total, size_t(taken));
        EXPECT_EQ(largest, std::min<size_t>(mss, 1440));
    }
}

TEST_F(Tcp_, SegmentAheadIsRejectedAckedWithOldRcvNxtAndDeliveredAfterTheGap) {
    connect();
    Bytes data = pattern(300);
    store_test::console();
    auto r = peer({.seq = peer_seq + 100,
                   .ack = loader_seq,
                   .flags = ACK,
                   .payload = Bytes(data.begin() + 100, data.end())});
    char text[32];
    // The loader's formatter writes hexadecimal in capitals.
    snprintf(text, sizeof text, "<REJECTED 0x%X>\r\n", peer_seq + 100);
    EXPECT_EQ(store_test::console(), text);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].ack, peer_seq);
    peer({.seq = peer_seq,
          .ack = loader_seq,
          .flags = PSH | ACK,
          .payload = Bytes(data.begin(), data.begin() + 100)});
    Bytes got;
    drain_owner(&got);
    EXPECT_EQ(got, data);
    EXPECT_EQ(block.rcv_nxt, peer_seq + 300);
}

TEST_F(Tcp_, OverlappingRetransmissionDeliversOnlyTheNewBytes) {
    connect();
    Bytes data = pattern(150);
    peer({.seq = peer_seq,
          .ack = loader_seq,
          .flags = PSH | ACK,
          .payload = Bytes(data.begin(), data.begin() + 100)});
    peer({.seq = peer_seq + 50,
          .ack = loader_seq,
          .flags = PSH | ACK,
          .payload = Bytes(data.begin() + 50, data.end())});
    Bytes got;
    drain_owner(&got);
    EXPECT_EQ(got, data);
}

TEST_F(Tcp_, PeerFinIsAnsweredByFinAckAtOnceAndOwnerToldWhenItIsAcked) {
    connect();
    drain_owner();
    auto r = peer({.seq = peer_seq, .ack = loader_seq, .flags = FIN | ACK});
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].flags, FIN | ACK);
    EXPECT_EQ(r[0].ack, peer_seq + 1);
    EXPECT_TRUE(drain_owner().empty());
    peer({.seq = peer_seq + 1, .ack = loader_seq + 1, .flags = ACK});
    EXPECT_EQ(drain_owner(), (std::vector<uint16_t>{MSG_TCP_CLOSED}));
    EXPECT_EQ(block.state, TCP_CLOSED);
}

TEST_F(Tcp_, FinIsSentAgainUntilItIsItselfAcknowledged) {
    connect();
    tcp_close(&block);
    steps(2);
    auto r = segments();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].flags, FIN | ACK);
    // The FIN is lost; the peer's acknowledgement of what came before it
    // leaves it to be sent again.
    EXPECT_TRUE(peer({.seq = peer_seq, .ack = loader_seq, .flags = ACK}).empty());
    EXPECT_EQ(block.state, TCP_FIN_WAIT_1);
    advance(TCP_INITIAL_RTO_MS + 100);
    steps(2);
    r = segments();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].flags, FIN | ACK);
    EXPECT_EQ(r[0].seq, loader_seq);
    peer({.seq = peer_seq, .ack = loader_seq + 1, .flags = ACK});
    EXPECT_EQ(block.state, TCP_FIN_WAIT_2);
    EXPECT_EQ(timer_Queue.count, 0);
}

TEST_F(Tcp_, ThirdDuplicateAckRetransmitsOnlyWithMoreThanTwoTimers) {
    for (uint32_t segments_out : {2u, 3u}) {
        SCOPED_TRACE(segments_out);
        relisten();
        connect(1000, {2, 4, 0x01, 0x00}); // MSS 256
        Bytes data = pattern(256 * segments_out);
        ASSERT_EQ(tcp_send(&block, data.data(), uint32_t(data.size())), int32_t(data.size()));
        tcp_flush(&block);
        steps(2);
        ASSERT_EQ(segments().size(), segments_out);
        size_t resent = 0;
        for (int i = 0; i < 3; i++)
            for (const Sent &s : peer({.seq = peer_seq, .ack = loader_seq, .flags = ACK}))
                resent += s.seq == loader_seq && s.payload.size() == 256;
        EXPECT_EQ(resent, segments_out > 2 ? 1u : 0u);
    }
}

TEST_F(Tcp_, UnansweredSegmentIsSentTenTimesInAbout102sThenReset) {
    connect();
    Bytes data = pattern(100);
    tcp_send(&block, data.data(), 100);
    std::vector<uint32_t> times;
    std::vector<uint32_t> resets;
    for (uint32_t ms = 0; ms <= 200000; ms += 100) {
        steps(1);
        for (const Sent &s : segments()) {
            if (s.payload.size() == 100)
                times.push_back(ms);
            if (s.flags == (RST | ACK))
                resets.push_back(ms);
        }
        advance(100);
    }
    // From the floor (the handshake's round trip is short): 0.2 s, doubling
    // to 51.2 s between them, then the last 60 s.
    ASSERT_EQ(times.size(), 10u);
    EXPECT_NEAR(times[9] - times[0], 102200, 1500);
    ASSERT_EQ(resets.size(), 1u);
    EXPECT_NEAR(resets[0] - times[0], 162200, 1500);
    EXPECT_EQ(block.state, TCP_CLOSED);
}

// Losses double the time-out; the next acknowledgement of new data takes
// it back to the measured round trip, so replies are fast again.
TEST_F(Tcp_, TimeOutComesBackDownAfterLossesThenACleanExchange) {
    connect();
    const uint32_t measured = block.rto;
    EXPECT_EQ(measured, TCP_RTO_MIN_MS);
    Bytes data = pattern(100);
    tcp_send(&block, data.data(), 100);
    tcp_flush(&block);
    steps(2);
    segments();
    for (int i = 0; i < 4; i++) {
        advance(block.rto + 10);
        steps(2);
        ASSERT_EQ(segments().size(), 1u);
    }
    EXPECT_EQ(block.rto, measured << 4);
    peer({.seq = peer_seq, .ack = loader_seq + 100, .flags = ACK});
    loader_seq += 100;
    EXPECT_EQ(block.rto, measured);
    // A reply lost now is sent again after the measured time-out.
    tcp_send(&block, data.data(), 100);
    tcp_flush(&block);
    steps(2);
    segments();
    advance(measured + 10);
    steps(2);
    EXPECT_EQ(segments().size(), 1u);
    peer({.seq = peer_seq, .ack = loader_seq + 100, .flags = ACK});
}

// A long transfer through a lossy wire recovers many segments. Only the
// retransmissions that ran out double the time-out, never beyond its bound,
// and the next new acknowledgement takes it back down: a time-out doubled
// past 2^32 ms was due at once, or 0, and every later segment was sent four
// times in a few passes and the connection reset.
TEST_F(Tcp_, ManyRecoveriesLeaveTheTimeOutBoundedAndTheConnectionUp) {
    const struct {
        bool fast; // recovered by duplicate acknowledgements, else by time-outs
    } cases[] = {{true}, {false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.fast ? "fast retransmissions" : "time-outs");
        relisten();
        connect(1000, {2, 4, 0x01, 0x00}); // MSS 256: three segments out at once
        for (int round = 0; round < 32; round++) {
            SCOPED_TRACE(round);
            Bytes data = pattern(768, uint8_t(round));
            ASSERT_EQ(tcp_send(&block, data.data(), 768), 768);
            tcp_flush(&block);
            steps(2);
            ASSERT_EQ(segments().size(), 3u);
            size_t resent = 0;
            if (c.fast) {
                for (int i = 0; i < 3; i++)
                    resent += peer({.seq = peer_seq, .ack = loader_seq, .flags = ACK}).size();
            } else {
                advance(block.rto + 10);
                steps(2);
                resent = segments().size();
            }
            ASSERT_GE(resent, 1u);
            for (const Sent &s : peer({.seq = peer_seq, .ack = loader_seq + 768, .flags = ACK}))
                EXPECT_FALSE(s.flags & RST);
            loader_seq += 768;
            ASSERT_EQ(block.state, TCP_ESTABLISHED);
        }
        const uint32_t rto = block.rto;
        EXPECT_LE(rto, 2 * TCP_RTO_MIN_MS);
        Bytes data = pattern(100);
        tcp_send(&block, data.data(), 100);
        tcp_flush(&block);
        std::vector<uint32_t> times;
        size_t resets = 0;
        for (uint32_t ms = 0; ms <= rto + 150; ms += 100) {
            steps(1);
            for (const Sent &s : segments()) {
                if (s.payload.size() == 100)
                    times.push_back(ms);
                resets += (s.flags & RST) != 0;
            }
            advance(100);
        }
        // Sent, then once more after the time-out; still connected.
        ASSERT_EQ(times.size(), 2u);
        EXPECT_NEAR(times[1] - times[0], rto, 200);
        EXPECT_EQ(resets, 0u);
        EXPECT_EQ(block.state, TCP_ESTABLISHED);
    }
}

TEST_F(Tcp_, TimeWaitReleasesAfter10ms) {
    reach(TCP_TIME_WAIT);
    advance(8);
    steps(3);
    EXPECT_EQ(block.state, TCP_TIME_WAIT);
    advance(4);
    steps(3);
    EXPECT_EQ(block.state, TCP_CLOSED);
    EXPECT_EQ(drain_owner(), (std::vector<uint16_t>{MSG_TCP_CLOSED}));
}

TEST_F(Tcp_, BadChecksumIsReportedAndNotAnswered) {
    store_test::console();
    EXPECT_TRUE(peer({.seq = 1, .flags = SYN, .bad_checksum = true}).empty());
    EXPECT_EQ(store_test::console(), "tcp_Packet <Checksum not correct!>\r\n");
    EXPECT_EQ(block.state, TCP_LISTEN);
}

TEST_F(Tcp_, OneByteSegmentsAheadAreHeldBoundedAndThePoolStaysWhole) {
    connect();
    for (uint32_t i = 1; i <= 60; i++)
        peer({.seq = peer_seq + i * 2, .ack = loader_seq, .flags = ACK, .payload = {uint8_t(i)}});
    EXPECT_LE(block.ooo_queue.count, TCP_HOLD_MAX);
    EXPECT_GE(free_buffers(), MSG_BUFFER_COUNT - TCP_HOLD_MAX - 2);
    store_test::console();
}

TEST_F(Tcp_, ListenOnAListedBlockNeverLinksItTwice) {
    connect();
    tcp_listen(&block, TEST_PORT, &owner);
    EXPECT_EQ(block.next, nullptr);
    EXPECT_EQ(tcp_any_active(), 0u);
    auto r = segments();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].flags, RST | ACK);
    connect();
    EXPECT_EQ(tcp_any_active(), 0x2000u);
}

// A transfer of 64 KiB in 1 KiB segments, each pair swapped, from the
// peer's initial number: every byte once, in order.
class TcpWrap : public Tcp_, public testing::WithParamInterface<uint32_t> {};

TEST_P(TcpWrap, SixtyFourKiBArriveOnceInOrderWhetherOrNotNumbersWrap) {
    connect(GetParam());
    Bytes data = pattern(65536, 3);
    Bytes got;
    for (uint32_t at = 0; at < data.size(); at += 2048) {
        for (uint32_t part : {1024u, 0u}) {
            Tcp t{.seq = peer_seq + at + part, .ack = loader_seq, .flags = ACK};
            t.payload.assign(data.begin() + at + part, data.begin() + at + part + 1024);
            peer(t);
        }
        drain_owner(&got);
        steps(2);
    }
    EXPECT_EQ(got.size(), data.size());
    EXPECT_TRUE(got == data);
    EXPECT_EQ(block.rcv_nxt, GetParam() + 1 + 65536);
    store_test::console();
}

INSTANTIATE_TEST_SUITE_P(Isn, TcpWrap, testing::Values(1000u, 0xFFFFF000u));

TEST_F(Tcp_, DiscoveryKeepsAddressWhileConnectedAndTakesItOnceNone) {
    connect();
    Ip wanted = {192, 168, 77, 9};
    exchange(discovery_frame(discovery_request(1, wanted)));
    // The request holds the autoload back by posting it anew; no kernel is
    // to be started while the fixture's clock runs on.
    timer_cancel(TIMER_AUTOBOOT);
    EXPECT_EQ(std::memcmp(&net_state.my_ip, LOADER_IP.data(), 4), 0);
    tcp_abort(&block);
    drain_owner();
    tcp_listen(&block, TEST_PORT, &owner);
    // A handshake under way (a host re-sending SYNs inside the entry's
    // lifetime) holds no address: it is dropped with the old one.
    peer({.seq = 0x7000, .flags = 0x02});
    ASSERT_EQ(tcp_half_open_count(), 1u);
    exchange(discovery_frame(discovery_request(1, wanted)));
    timer_cancel(TIMER_AUTOBOOT);
    EXPECT_EQ(std::memcmp(&net_state.my_ip, wanted.data(), 4), 0);
    EXPECT_EQ(block.local_ip, net_state.my_ip);
    EXPECT_EQ(tcp_half_open_count(), 0u);
    // Back, so that the fixture's peer still reaches the loader.
    net_state.my_ip = block.local_ip = 0;
    std::memcpy(&net_state.my_ip, LOADER_IP.data(), 4);
    block.local_ip = net_state.my_ip;
    store_test::console();
}

} // namespace
} // namespace nettest
