// The EDMA rings on the engine model with the in-process frame queue as the
// far end: transmit, the ring's last free descriptor, receive records and
// lengths, and a flood. Every test ends with a clean cache audit.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "board/board.h"
#include "board/mmio.h"
#include "board/sim/eth_model.h"
#include "board/sim/sim.h"
#include "core/queue.h"
#include "drivers/edma.h"
#include "drivers/tests/driver_fixture.h"
#include "drivers/serial.h"
#include "net/net.h"
#include "net/tests/frames.h"

namespace {

using namespace olm;
using namespace nettest;
using driver_test::audit_text;

// Each test gets a fresh console, cache model and EDMA model, freshly initialised buffers and
// timer, and cleared protocol queues. The network state is reset to the loader's IP and MAC, and
// EDMA is powered, set up and started; the start-up messages are discarded.
class Edma : public ::testing::Test {
protected:
    void SetUp() override {
        sim::console_start_in_memory();
        sim::cache_model_reset();
        sim::edma_model_reset();
        queue_init_buffers();
        timer_init();
        // Cleared so that no message left by an earlier test reaches these queues.
        for (msg_queue *q : {&tcp_Queue, &arp_Queue, &icmp_Queue})
            *q = {};
        net_state = {};
        std::memcpy(&net_state.my_ip, LOADER_IP.data(), 4);
        std::memcpy(net_state.my_mac, LOADER_MAC.data(), 6);
        arp_init();
        icmp_init();
        edma_power_on();
        edma_setup();
        edma_start();
        sim::console_take_output();
    }

    void TearDown() override {
        // What the engine wrote and the loader has not taken yet stays
        // unseen: take it before the audit.
        for (int i = 0; i < 4; i++) {
            eth_poll();
            release_received();
        }
        EXPECT_EQ(audit_text(), "");
        // The engine is stopped only after the audit, so the audit checks the state the running
        // driver left.
        edma_stop();
        sim::edma_model_reset();
        sim::cache_model_reset();
    }

    // A frame of the network layer's transmit queue.
    void queue_frame(const Bytes &f) {
        // Takes a free buffer, copies the frame inline and keeps its length in `spare`, which is
        // what eth_poll sends from the transmit queue.
        msg_buffer *b = Dequeue(&free_Queue);
        std::memcpy(b->inline_payload, f.data(), f.size());
        b->spare = uint32_t(f.size());
        Enqueue(&net_state.tx_queue, b);
    }

    // Drains the receive queue into byte vectors of each buffer's `spare` length. Every buffer
    // goes back to free_Queue, so the later free-count checks balance.
    std::vector<Bytes> received() {
        std::vector<Bytes> out;
        while (msg_buffer *b = Dequeue(&net_state.rx_queue)) {
            out.emplace_back(b->inline_payload, b->inline_payload + b->spare);
            Enqueue(&free_Queue, b);
        }
        return out;
    }
    void release_received() { received(); }

    // Lets the engine take what waits at the far end, as a read of its index
    // by the driver would.
    static void engine_receives() { readl(EDMA_REG(EDMA_RX_PRODUCER)); }

    static std::string console() { return sim::console_take_output(); }
};

// A 14-byte packet comes out as one 60-byte frame addressed to the peer. Once it is sent, its
// buffer is back on free_Queue and the transmit queue is empty.
TEST_F(Edma, SixtyByteFrameUsesOneDescriptorAndItsBufferGoesBack) {
    msg_buffer *b;
    net_alloc_packet(&b, 14);
    eth_send(b, PEER_MAC.data(), 0x0806);
    eth_poll();
    auto sent = sim::far_end_take_sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].size(), 60u);
    EXPECT_EQ(Bytes(sent[0].begin(), sent[0].begin() + 6), Bytes(PEER_MAC.begin(), PEER_MAC.end()));
    EXPECT_EQ(sim::edma_counters().tx_frames, 1u);
    EXPECT_EQ(free_Queue.count, MSG_BUFFER_COUNT);
    EXPECT_EQ(net_state.tx_queue.count, 0);
}

// The lazy engine takes nothing, so seven frames fill the ring and the eighth is dropped with its
// message, its buffer returned. Byte 14, the first after the Ethernet header, carries each frame's
// index and shows frames 0 to 6 and then 9 went out in order. Only the ninth remains pending
// afterwards.
TEST_F(Edma, EighthFrameWaitsWhileSevenAreInFlightAndTheRingFreesUpAgain) {
    sim::edma_set_lazy(true);
    for (uint8_t i = 0; i < 8; i++)
        queue_frame(ether(PEER_MAC, LOADER_MAC, 0x0800, Bytes(46, i)));
    eth_poll();
    EXPECT_EQ(console(), "Not enough descriptors available");
    EXPECT_EQ(free_Queue.count, MSG_BUFFER_COUNT) << "a dropped frame's buffer goes back too";
    EXPECT_TRUE(sim::far_end_take_sent().empty());
    EXPECT_EQ(sim::edma_send_pending(), 7u);
    // The ring was full when the engine caught up; the next frame finds the
    // descriptors it sent free again.
    queue_frame(ether(PEER_MAC, LOADER_MAC, 0x0800, Bytes(46, 9)));
    eth_poll();
    EXPECT_EQ(console(), "");
    EXPECT_EQ(sim::edma_send_pending(), 1u);
    auto sent = sim::far_end_take_sent();
    ASSERT_EQ(sent.size(), 8u);
    for (uint8_t i = 0; i < 7; i++)
        EXPECT_EQ(sent[i][14], i);
    EXPECT_EQ(sent[7][14], 9);
}

// Lengths one over EDMA_BUFFER_SIZE, and MSG_PAYLOAD_MAX, are refused by their `spare` length
// alone with a message each. A frame of exactly EDMA_BUFFER_SIZE goes out, and every buffer is
// back.
TEST_F(Edma, FrameLongerThanADescriptorBufferIsNotSent) {
    for (uint32_t length : {EDMA_BUFFER_SIZE + 1, uint32_t(MSG_PAYLOAD_MAX)}) {
        msg_buffer *b = Dequeue(&free_Queue);
        b->spare = length;
        Enqueue(&net_state.tx_queue, b);
        eth_poll();
        EXPECT_EQ(console(),
                  "[eth_poll] frame of " + std::to_string(length) + " bytes not sent\r\n");
    }
    queue_frame(Bytes(EDMA_BUFFER_SIZE, 0x3C));
    eth_poll();
    auto sent = sim::far_end_take_sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].size(), EDMA_BUFFER_SIZE);
    EXPECT_EQ(free_Queue.count, MSG_BUFFER_COUNT);
}

// A 60-byte ping arrives unchanged, its length taken from the engine's return record.
TEST_F(Edma, ReceivedFrameReachesTheReceiveQueueWithItsLength) {
    Bytes f = ping_frame(1, 2, pattern(18));
    ASSERT_EQ(f.size(), 60u);
    sim::far_end_to_loader(f);
    eth_poll();
    auto got = received();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], f);
}

// The engine first takes a 100-byte frame. The next return record is scripted invalid with length
// 7, so the driver uses the previous record's 100: the second frame is 100 bytes, with its first
// 80 being the new data. An invalid record that is first in its pass has no length before it and
// gives an empty frame.
TEST_F(Edma, InvalidReturnRecordIsTakenWithTheLengthBeforeIt) {
    sim::far_end_to_loader(Bytes(100, 0x11));
    engine_receives();
    sim::edma_script_next_return(false, 7);
    sim::far_end_to_loader(Bytes(80, 0x22));
    eth_poll();
    auto got = received();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], Bytes(100, 0x11));
    ASSERT_EQ(got[1].size(), 100u);
    EXPECT_EQ(Bytes(got[1].begin(), got[1].begin() + 80), Bytes(80, 0x22));
    // First of its pass: length 0.
    sim::edma_script_next_return(false, 70);
    sim::far_end_to_loader(Bytes(70, 0x33));
    eth_poll();
    got = received();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(got[0].empty());
}

// Lengths over EDMA_RX_FRAME_MAX, up to 0x3FFF, are dropped, while exactly the maximum is
// delivered. The 40 frames that follow show the ring keeps advancing: all arrive within four
// polls, and every buffer returns.
TEST_F(Edma, LengthsBeyondTheSlotAreDroppedAndTheRingGoesOn) {
    for (uint32_t length : {EDMA_RX_FRAME_MAX + 1, 3000u, 0x3FFFu}) {
        sim::edma_script_next_return(true, length);
        sim::far_end_to_loader(Bytes(64, 0x44));
        eth_poll();
        EXPECT_TRUE(received().empty()) << length;
    }
    sim::edma_script_next_return(true, EDMA_RX_FRAME_MAX);
    sim::far_end_to_loader(Bytes(64, 0x55));
    eth_poll();
    auto got = received();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].size(), EDMA_RX_FRAME_MAX);
    // The ring keeps turning after them.
    for (int i = 0; i < 40; i++)
        sim::far_end_to_loader(Bytes(60, uint8_t(i)));
    for (int i = 0; i < 4; i++)
        eth_poll();
    EXPECT_EQ(received().size(), 40u);
    EXPECT_EQ(free_Queue.count, MSG_BUFFER_COUNT);
}

// Buffers are held back until only the receive reserve plus 3 remain free, so each poll takes just
// 3 frames. A second poll takes none, because nothing was freed. Once the buffers are returned,
// three polls deliver all 20 frames in arrival order.
TEST_F(Edma, FramesWaitInTheRingWhileBuffersAreShort) {
    std::vector<msg_buffer *> held;
    while (free_Queue.count > MSG_RECEIVE_RESERVE + 3)
        held.push_back(Dequeue(&free_Queue));
    for (int i = 0; i < 20; i++)
        sim::far_end_to_loader(Bytes(60, uint8_t(i)));
    eth_poll();
    EXPECT_EQ(net_state.rx_queue.count, 3);
    eth_poll();
    EXPECT_EQ(net_state.rx_queue.count, 3) << "the last buffers are left to timers and replies";
    for (msg_buffer *b : held)
        Enqueue(&free_Queue, b);
    for (int i = 0; i < 3; i++)
        eth_poll();
    auto got = received();
    ASSERT_EQ(got.size(), 20u);
    for (int i = 0; i < 20; i++)
        EXPECT_EQ(got[i][0], i) << "in order";
}

// 1000 pings go through polling and the IP, ARP and ICMP tasks, for at most 2000 passes and only
// while anything still waits. Replies may be fewer than pings but not zero, nothing stays at the
// far end, and every buffer is back.
TEST_F(Edma, FloodOfAThousandPingsLeavesTheLoaderRunningWithEveryBufferBack) {
    for (uint16_t i = 0; i < 1000; i++)
        sim::far_end_to_loader(ping_frame(7, i, pattern(56)));
    size_t replies = 0;
    for (int pass = 0; pass < 2000 && (sim::far_end_waiting() || net_state.rx_queue.count ||
                                       icmp_Queue.count || net_state.tx_queue.count);
         pass++) {
        eth_poll();
        ip_receive_task();
        arp_task();
        icmp_task();
        replies += sim::far_end_take_sent().size();
    }
    for (int i = 0; i < 4; i++)
        eth_poll();
    replies += sim::far_end_take_sent().size();
    EXPECT_EQ(sim::far_end_waiting(), 0u);
    EXPECT_GT(replies, 0u);
    EXPECT_LE(replies, 1000u);
    EXPECT_EQ(free_Queue.count, MSG_BUFFER_COUNT);
}

} // namespace
