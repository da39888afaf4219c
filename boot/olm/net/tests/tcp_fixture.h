// TCP in process: a block listening on a test port owned by a queue of the
// test, a scripted peer that builds segments and reads the loader's, and the
// board's virtual clock stepped by hand.
#ifndef OLM_NET_TESTS_TCP_FIXTURE_H
#define OLM_NET_TESTS_TCP_FIXTURE_H

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <vector>

#include "board/sim/sim.h"
#include "net/tcp.h"
#include "net/tests/net_fixture.h"
#include "net/tests/tcp_frames.h"
#include "start/start.h"

namespace nettest {

class TcpTest : public NetTest {
protected:
    void SetUp() override {
        NetTest::SetUp();
        olm::sim::clock_use_virtual(48000ull * 1000);
        olm::tcp_init();
        owner = {};
        block = {};
        olm::tcp_listen(&block, TEST_PORT, &owner);
    }

    // Nothing lost: the block gone, the owner's messages and every timer
    // given back, all buffers free.
    void TearDown() override {
        olm::tcp_abort(&block);
        for (int i = 0; i < 3; i++) {
            drain_owner();
            advance(300000);
            steps(4);
            sent();
        }
        EXPECT_EQ(free_buffers(), olm::MSG_BUFFER_COUNT);
        NetTest::TearDown();
    }

    // Milliseconds of the loader's clock (43/2^21 ms a tick).
    void advance(uint32_t ms) { olm::sim::clock_advance_ticks((uint64_t(ms) << 21) / 43 + 1); }

    void step() {
        olm::timer_task();
        olm::tcp_task();
        pass();
    }
    void steps(int n) {
        for (int i = 0; i < n; i++)
            step();
    }

    std::vector<Sent> segments() {
        std::vector<Sent> out;
        for (const Bytes &f : sent())
            if (auto s = read_segment(f)) {
                EXPECT_TRUE(s->checksum_ok);
                out.push_back(*s);
            }
        return out;
    }

    // Delivers one segment and gives the loader's answers of a few passes.
    std::vector<Sent> peer(const Tcp &t, const Ip &source = PEER_IP) {
        receive(tcp_frame(t, source));
        steps(6);
        return segments();
    }

    // Owner's side: data received (buffers given back as the FTP server
    // does), and the events other than data.
    std::vector<uint16_t> drain_owner(Bytes *data = nullptr) {
        std::vector<uint16_t> events;
        while (olm::msg_buffer *m = olm::Dequeue(&owner)) {
            if (m->code == olm::MSG_TCP_DATA) {
                if (data)
                    data->insert(data->end(), m->data, m->data + m->data_length);
                olm::Enqueue(&olm::tcp_Queue, m);
            } else {
                events.push_back(m->code);
                olm::Enqueue(&olm::free_Queue, m);
            }
        }
        return events;
    }

    // The block given up and listening again, for the next case.
    void relisten() {
        olm::tcp_abort(&block);
        drain_owner();
        sent();
        olm::tcp_listen(&block, TEST_PORT, &owner);
    }

    // The handshake from peer sequence `isn`; gives the loader's SYN|ACK.
    Sent connect(uint32_t isn = 1000, Bytes options = {}) {
        peer_seq = isn;
        Tcp syn{.seq = isn, .flags = 0x02};
        syn.options = options;
        auto r = peer(syn);
        EXPECT_EQ(r.size(), 1u);
        Sent synack = r.at(0);
        loader_seq = synack.seq + 1;
        peer_seq = isn + 1;
        EXPECT_TRUE(peer({.seq = peer_seq, .ack = loader_seq, .flags = 0x10}).empty());
        EXPECT_EQ(block.state, olm::TCP_ESTABLISHED);
        return synack;
    }

    olm::msg_queue owner;
    olm::tcp_block block;
    uint32_t peer_seq = 0;
    uint32_t loader_seq = 0;
};

} // namespace nettest

#endif
