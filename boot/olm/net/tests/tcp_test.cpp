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

enum class Seg { Syn, NewSyn, Ack, OldAck, WrongAck, Fin, FinAck, FinOldAck, Rst, RstAck, Data };

struct Row {
    uint16_t before;
    Seg segment;
    int reply; // flags of the one answer, -1 for none
    uint16_t after;
};

TEST_F(Tcp_, StateTableGivesEachReplyAndNextState) {
    const Row rows[] = {
        {TCP_LISTEN, Seg::Syn, SYN | ACK, TCP_SYN_RECEIVED},
        {TCP_LISTEN, Seg::Ack, RST, TCP_CLOSED},
        {TCP_LISTEN, Seg::Fin, -1, TCP_LISTEN},
        {TCP_LISTEN, Seg::RstAck, -1, TCP_LISTEN},
        {TCP_SYN_RECEIVED, Seg::Ack, -1, TCP_ESTABLISHED},
        {TCP_SYN_RECEIVED, Seg::WrongAck, RST, TCP_CLOSED},
        {TCP_SYN_RECEIVED, Seg::Syn, SYN | ACK, TCP_SYN_RECEIVED},
        {TCP_SYN_RECEIVED, Seg::Rst, -1, TCP_CLOSED},
        {TCP_SYN_RECEIVED, Seg::Fin, FIN | ACK, TCP_LAST_ACK},
        {TCP_ESTABLISHED, Seg::FinAck, FIN | ACK, TCP_LAST_ACK},
        {TCP_ESTABLISHED, Seg::Data, PSH | ACK, TCP_ESTABLISHED},
        {TCP_ESTABLISHED, Seg::NewSyn, RST | ACK, TCP_CLOSED},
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
        advance(1000);
        steps(3);
        sent();
        tcp_listen(&block, TEST_PORT, &owner);
        reach(row.before);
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
        }
        auto r = peer(t);
        if (row.reply < 0) {
            EXPECT_TRUE(r.empty());
        } else {
            ASSERT_EQ(r.size(), 1u);
            EXPECT_EQ(r[0].flags, row.reply);
        }
        EXPECT_EQ(block.state, row.after);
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
// sender's MAC, address and port, RST|ACK acknowledging its sequence + 1 +
// its payload, or RST at its acknowledgement when it has ACK; nothing is
// printed, whatever the acknowledgement.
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
         7011},
        {"no flags", {.dport = 9, .seq = 0xFFFFFFFF}, RST | ACK, 0, 0},
        {"PSH with data",
         {.dport = 9, .seq = 100, .flags = PSH, .payload = pattern(3)},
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

// A SYN the loader answered whose peer never completes the handshake holds
// the port from other peers only for a short while: their SYNs are dropped
// meanwhile (they send again), then the next one takes the block over; the
// half-open peer's SYN|ACK is not sent again, and a live peer completes.
TEST_F(Tcp_, HalfOpenConnectionGivesWayToAnotherPeerAfterAShortHold) {
    const Sent first = peer({.sport = 5555, .seq = 100, .flags = SYN}).at(0);
    ASSERT_EQ(first.flags, SYN | ACK);
    ASSERT_EQ(block.state, TCP_SYN_RECEIVED);
    advance(TCP_HALF_OPEN_HOLD_MS - 100);
    EXPECT_TRUE(peer({.seq = 1000, .flags = SYN}).empty()) << "dropped during the hold";
    EXPECT_EQ(block.remote_port, __builtin_bswap16(5555)) << "still the half-open peer";
    // The half-open peer's own SYN again restarts its handshake and its hold.
    advance(90);
    EXPECT_EQ(peer({.sport = 5555, .seq = 100, .flags = SYN}).at(0).flags, SYN | ACK);
    advance(TCP_HALF_OPEN_HOLD_MS - 100);
    EXPECT_TRUE(peer({.seq = 1000, .flags = SYN}).empty());
    advance(200);
    const std::vector<Sent> r = peer({.seq = 1000, .flags = SYN});
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].flags, SYN | ACK);
    EXPECT_EQ(r[0].dport, PEER_PORT);
    EXPECT_EQ(r[0].ack, 1001u);
    EXPECT_TRUE(peer({.seq = 1001, .ack = r[0].seq + 1, .flags = ACK}).empty());
    EXPECT_EQ(block.state, TCP_ESTABLISHED);
    EXPECT_EQ(drain_owner(), std::vector<uint16_t>{MSG_TCP_CONNECTED});
    // The given-up SYN|ACK never comes again; the old peer's ACK is refused.
    advance(TCP_INITIAL_RTO_MS + 1000);
    steps(3);
    for (const Sent &s : segments())
        EXPECT_NE(s.dport, 5555) << "flags " << int(s.flags);
    const std::vector<Sent> old =
        peer({.sport = 5555, .seq = 101, .ack = first.seq + 1, .flags = ACK});
    ASSERT_EQ(old.size(), 1u);
    EXPECT_EQ(old[0].flags, RST);
    EXPECT_EQ(block.state, TCP_ESTABLISHED);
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

TEST_F(Tcp_, UnansweredSegmentIsSentFiveTimesInAbout434sThenReset) {
    connect();
    Bytes data = pattern(100);
    tcp_send(&block, data.data(), 100);
    std::vector<uint32_t> times;
    std::vector<uint32_t> resets;
    for (uint32_t ms = 0; ms <= 450000; ms += 100) {
        steps(1);
        for (const Sent &s : segments()) {
            if (s.payload.size() == 100)
                times.push_back(ms);
            if (s.flags == (RST | ACK))
                resets.push_back(ms);
        }
        advance(100);
    }
    // 14 s, then 28, 56, 112 and 224 s between them.
    ASSERT_EQ(times.size(), 5u);
    EXPECT_NEAR(times[4] - times[0], 210000, 1000);
    ASSERT_EQ(resets.size(), 1u);
    EXPECT_NEAR(resets[0] - times[0], 434000, 1000);
    EXPECT_EQ(block.state, TCP_CLOSED);
}

// A long transfer through a lossy wire recovers many segments. Only the
// retransmissions that ran out double the time-out, and never beyond 224 s:
// a time-out doubled past 2^32 ms was due at once, or 0, and every later
// segment was sent four times in a few passes and the connection reset.
TEST_F(Tcp_, ManyRecoveriesLeaveTheTimeOutBoundedAndTheConnectionUp) {
    const struct {
        bool fast; // recovered by duplicate acknowledgements, else by time-outs
        uint32_t rto; // the time-out the connection has then
    } cases[] = {{true, TCP_INITIAL_RTO_MS}, {false, TCP_RTO_MAX_MS}};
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
                advance(block.rto / 4 + 10);
                steps(2);
                resent = segments().size();
            }
            ASSERT_GE(resent, 1u);
            for (const Sent &s : peer({.seq = peer_seq, .ack = loader_seq + 768, .flags = ACK}))
                EXPECT_FALSE(s.flags & RST);
            loader_seq += 768;
            ASSERT_EQ(block.state, TCP_ESTABLISHED);
        }
        Bytes data = pattern(100);
        tcp_send(&block, data.data(), 100);
        tcp_flush(&block);
        std::vector<uint32_t> times;
        size_t resets = 0;
        for (uint32_t ms = 0; ms <= c.rto / 4 + 1000; ms += 100) {
            steps(1);
            for (const Sent &s : segments()) {
                if (s.payload.size() == 100)
                    times.push_back(ms);
                resets += (s.flags & RST) != 0;
            }
            advance(100);
        }
        // Sent, then once more after a quarter of the time-out (it is
        // pushed); still connected.
        ASSERT_EQ(times.size(), 2u);
        EXPECT_NEAR(times[1] - times[0], c.rto / 4, 200);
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
    exchange(discovery_frame(discovery_request(1, wanted)));
    timer_cancel(TIMER_AUTOBOOT);
    EXPECT_EQ(std::memcmp(&net_state.my_ip, wanted.data(), 4), 0);
    EXPECT_EQ(block.local_ip, net_state.my_ip);
    // Back, so that the fixture's peer still reaches the loader.
    net_state.my_ip = block.local_ip = 0;
    std::memcpy(&net_state.my_ip, LOADER_IP.data(), 4);
    block.local_ip = net_state.my_ip;
    store_test::console();
}

} // namespace
} // namespace nettest
