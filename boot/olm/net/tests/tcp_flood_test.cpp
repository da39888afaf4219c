// TCP under floods of segments that come through the Ethernet driver from
// the engine model's frame queue, run in the poll loop's order: the receive
// reserve bounds the TCP input queue, the pool never drains below it, and
// the loader answers as before once the flood has passed.
#include <gtest/gtest.h>

#include <algorithm>

#include "board/sim/eth_model.h"
#include "drivers/edma.h"
#include "net/tests/tcp_fixture.h"

namespace nettest {
namespace {

using namespace olm;

constexpr uint8_t FIN = 0x01, SYN = 0x02, PSH = 0x08, ACK = 0x10;
// Receiving stops at the reserve; below it go only what the loader takes
// for itself: a delayed acknowledgement waiting in the send queue, an
// acknowledgement and a ping reply on their way out.
constexpr unsigned PASS_REPLIES = 3;

class TcpFlood : public TcpTest {
protected:
    void SetUp() override {
        TcpTest::SetUp();
        sim::cache_model_reset();
        sim::edma_model_reset();
        edma_power_on();
        edma_setup();
        edma_start();
        store_test::console();
    }

    void TearDown() override {
        for (int i = 0; i < 4; i++)
            poll();
        sim::far_end_take_sent();
        TcpTest::TearDown();
        for (int i = 0; i < 4; i++)
            eth_poll();
        std::string audit;
        for (const std::string &line : sim::cache_audit())
            audit += line + "\n";
        EXPECT_EQ(audit, "");
        edma_stop();
        sim::edma_model_reset();
        sim::cache_model_reset();
    }

    void note() {
        lowest = std::min<unsigned>(lowest, free_buffers());
        longest_input = std::max<unsigned>(longest_input, tcp_Queue.count);
    }

    // One poll pass, the pool looked at after every task.
    void poll() {
        timer_task();
        note();
        eth_poll();
        note();
        tcp_task();
        note();
        ip_receive_task();
        note();
        arp_task();
        icmp_task();
        note();
    }

    // The loader's answers, read from what the engine sent.
    std::vector<Sent> wire() {
        std::vector<Sent> out;
        for (const sim::Frame &f : sim::far_end_take_sent())
            if (auto s = read_segment(f))
                out.push_back(*s);
        return out;
    }

    // Connects through the driver: handshake from the peer's `isn`.
    void connect_on_wire(uint32_t isn, Bytes options = {}) {
        Tcp syn{.seq = isn, .flags = SYN};
        syn.options = std::move(options);
        sim::far_end_to_loader(tcp_frame(syn));
        for (int i = 0; i < 4; i++)
            poll();
        auto r = wire();
        ASSERT_EQ(r.size(), 1u);
        loader_seq = r[0].seq + 1;
        peer_seq = isn + 1;
        sim::far_end_to_loader(tcp_frame({.seq = peer_seq, .ack = loader_seq, .flags = ACK}));
        for (int i = 0; i < 4; i++)
            poll();
        ASSERT_EQ(block.state, TCP_ESTABLISHED);
        drain_owner();
    }

    bool idle() const {
        return !sim::far_end_waiting() && !net_state.rx_queue.count && !tcp_Queue.count &&
               !net_state.tx_queue.count && !icmp_Queue.count;
    }

    unsigned lowest = MSG_BUFFER_COUNT;
    unsigned longest_input = 0;
};

// The owner either gives every data buffer back at once or holds them all
// until the flood has passed (a task busy with the flash).
class TcpFloodOwner : public TcpFlood, public testing::WithParamInterface<bool> {};

TEST_P(TcpFloodOwner, MixedFloodKeepsTheReserveAndTheLoaderAnswersAfterwards) {
    const bool owner_holds = GetParam();
    connect_on_wire(5000);
    uint32_t next = peer_seq;
    for (uint32_t i = 0; i < 3000; i++) {
        switch (i % 5) {
        case 0: // the next byte in order
            sim::far_end_to_loader(tcp_frame(
                {.seq = next++, .ack = loader_seq, .flags = ACK, .payload = {uint8_t(i)}}));
            break;
        case 1: // a byte ahead of what the loader expects
            sim::far_end_to_loader(tcp_frame({.seq = next + 100 + i % 200,
                                              .ack = loader_seq,
                                              .flags = ACK,
                                              .payload = {uint8_t(i)}}));
            break;
        case 2: // an opening to a port nobody listens on
            sim::far_end_to_loader(
                tcp_frame({.sport = uint16_t(20000 + i), .dport = 9, .seq = i, .flags = SYN}));
            break;
        case 3: // a duplicate acknowledgement
            sim::far_end_to_loader(tcp_frame({.seq = next, .ack = loader_seq, .flags = ACK}));
            break;
        case 4: sim::far_end_to_loader(ping_frame(9, uint16_t(i), pattern(32))); break;
        }
    }
    store_test::console();
    size_t answers = 0;
    for (int pass = 0; pass < 6000 && !idle(); pass++) {
        poll();
        if (!owner_holds)
            drain_owner();
        answers += sim::far_end_take_sent().size();
        store_test::console();
    }
    Bytes held;
    drain_owner(&held);
    for (int pass = 0; pass < 6000 && !idle(); pass++) {
        poll();
        drain_owner(&held);
        answers += sim::far_end_take_sent().size();
        store_test::console();
    }
    EXPECT_TRUE(idle());
    EXPECT_GT(answers, 0u);
    EXPECT_GE(lowest + PASS_REPLIES, unsigned(MSG_RECEIVE_RESERVE)) << lowest;
    EXPECT_LE(longest_input, MSG_BUFFER_COUNT - MSG_RECEIVE_RESERVE);
    EXPECT_LE(block.ooo_queue.count, TCP_HOLD_MAX);

    // Afterwards: the connection takes the next bytes, a ping is answered,
    // a closed port still refuses.
    advance(1000);
    poll();
    wire();
    uint32_t at = block.rcv_nxt;
    sim::far_end_to_loader(
        tcp_frame({.seq = at, .ack = loader_seq, .flags = PSH | ACK, .payload = pattern(10)}));
    sim::far_end_to_loader(ping_frame(10, 1, pattern(32)));
    sim::far_end_to_loader(tcp_frame({.sport = 30001, .dport = 9, .seq = 1, .flags = SYN}));
    for (int i = 0; i < 8; i++)
        poll();
    Bytes got;
    drain_owner(&got);
    EXPECT_EQ(got, pattern(10));
    bool acked = false, refused = false, pinged = false;
    for (const sim::Frame &f : sim::far_end_take_sent()) {
        if (auto s = read_segment(f)) {
            acked |= s->dport == PEER_PORT && s->ack == at + 10;
            refused |= s->sport == 9 && s->flags == (0x04 | ACK);
        } else {
            pinged |= f.size() > 34 && f[23] == 1 && f[34] == 0;
        }
    }
    EXPECT_TRUE(acked);
    EXPECT_TRUE(refused);
    EXPECT_TRUE(pinged);
    EXPECT_EQ(block.state, TCP_ESTABLISHED);
    EXPECT_EQ(free_buffers() + timer_Queue.count + tcp_Queue.count + block.ooo_queue.count +
                  block.send_queue.count,
              MSG_BUFFER_COUNT);
}

INSTANTIATE_TEST_SUITE_P(Owner, TcpFloodOwner, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool> &p) {
                             return p.param ? "HoldsData" : "GivesBack";
                         });

// In LAST-ACK every segment is answered by the FIN again: the repeats go
// out, but only the first FIN is kept for retransmission.
TEST_F(TcpFlood, SegmentsInLastAckRepeatTheFinWithoutPinningABufferEach) {
    connect_on_wire(7000);
    sim::far_end_to_loader(tcp_frame({.seq = peer_seq, .ack = loader_seq, .flags = FIN | ACK}));
    for (int i = 0; i < 4; i++)
        poll();
    ASSERT_EQ(block.state, TCP_LAST_ACK);
    wire();
    peer_seq++;
    for (int i = 0; i < 1000; i++)
        sim::far_end_to_loader(tcp_frame({.seq = peer_seq, .ack = loader_seq, .flags = ACK}));
    size_t fins = 0;
    for (int pass = 0; pass < 3000 && !idle(); pass++) {
        poll();
        for (const Sent &s : wire())
            fins += s.flags == (FIN | ACK) && s.seq == loader_seq;
    }
    EXPECT_TRUE(idle());
    EXPECT_EQ(fins, 1000u);
    EXPECT_LE(timer_Queue.count, 2);
    EXPECT_GE(lowest, unsigned(MSG_RECEIVE_RESERVE));
    sim::far_end_to_loader(tcp_frame({.seq = peer_seq, .ack = loader_seq + 1, .flags = ACK}));
    for (int i = 0; i < 4; i++)
        poll();
    EXPECT_EQ(block.state, TCP_CLOSED);
    EXPECT_EQ(drain_owner(), (std::vector<uint16_t>{MSG_TCP_CLOSED}));
    EXPECT_EQ(free_buffers(), MSG_BUFFER_COUNT - timer_Queue.count);
}

// A peer announcing an MSS of one byte: a long send stops at the block's
// share of buffers, far short of the reserve, instead of taking the last
// buffer (which would reset the board), leaves room for the
// acknowledgements, and goes on as they come.
TEST_F(TcpFlood, TinyPeerMssLetsASendTakeNoMoreThanThePoolAboveTheReserve) {
    connect_on_wire(9000, {2, 4, 0, 1});
    Bytes data = pattern(3000);
    uint32_t taken = 0;
    Bytes echoed;
    for (int round = 0; round < 400 && echoed.size() < data.size(); round++) {
        int32_t n = tcp_send(&block, data.data() + taken, uint32_t(data.size() - taken));
        ASSERT_GE(n, 0);
        taken += uint32_t(n);
        note();
        advance(10);
        for (int i = 0; i < 4; i++)
            poll();
        // The peer takes everything sent in order and acknowledges it.
        uint32_t ack = 0;
        for (const Sent &s : wire())
            if (s.seq - loader_seq == echoed.size() && !s.payload.empty()) {
                echoed.insert(echoed.end(), s.payload.begin(), s.payload.end());
                ack = loader_seq + uint32_t(echoed.size());
            }
        if (ack)
            sim::far_end_to_loader(tcp_frame({.seq = peer_seq, .ack = ack, .flags = ACK}));
    }
    EXPECT_EQ(echoed.size(), data.size());
    EXPECT_TRUE(echoed == data);
    EXPECT_GE(lowest, unsigned(MSG_RECEIVE_RESERVE));
    EXPECT_GE(lowest, unsigned(MSG_BUFFER_COUNT - TCP_SEND_BUFFERS_MAX - 2));
    EXPECT_LE(lowest, unsigned(MSG_BUFFER_COUNT - TCP_SEND_BUFFERS_MAX));
}

} // namespace
} // namespace nettest
