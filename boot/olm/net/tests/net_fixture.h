// The network layer in process: a store for the environment, fresh buffers,
// timers and network state, frames handed in as the Ethernet driver would
// and taken from the transmit queue as it would.
#ifndef OLM_NET_TESTS_NET_FIXTURE_H
#define OLM_NET_TESTS_NET_FIXTURE_H

#include <cstring>
#include <string>
#include <vector>

#include "board/board.h"
#include "core/queue.h"
#include "net/net.h"
#include "net/tcp.h"
#include "net/tests/frames.h"
#include "store/tests/store_fixture.h"

namespace nettest {

class NetTest : public store_test::StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        olm::EnvInit();
        olm::queue_init_buffers();
        olm::timer_init();
        for (olm::msg_queue *q : {&olm::tcp_Queue, &olm::arp_Queue, &olm::icmp_Queue})
            *q = {};
        olm::net_state = {};
        std::memcpy(&olm::net_state.my_ip, LOADER_IP.data(), 4);
        std::memcpy(olm::net_state.my_mac, LOADER_MAC.data(), 6);
        olm::arp_init();
        olm::icmp_init();
        olm::tcp_init();
        olm::discovery_init();
        // Every buffer dirty, as after long use: nothing may leak out of it.
        for (size_t i = 0; i < olm::MSG_BUFFER_COUNT; i++) {
            olm::msg_buffer *b = olm::Dequeue(&olm::free_Queue);
            std::memset(b->inline_payload, 0xA5, sizeof b->inline_payload);
            olm::Enqueue(&olm::free_Queue, b);
        }
        store_test::console();
    }

    // A frame as the driver delivers it.
    void receive(const Bytes &frame) {
        olm::msg_buffer *b = olm::Dequeue(&olm::free_Queue);
        if (!frame.empty())
            std::memcpy(b->inline_payload, frame.data(), frame.size());
        b->spare = uint32_t(frame.size());
        olm::Enqueue(&olm::net_state.rx_queue, b);
    }

    // The network's tasks of one poll pass.
    void pass() {
        olm::tcp_task();
        olm::ip_receive_task();
        olm::arp_task();
        olm::icmp_task();
    }

    // What the driver would send now; the buffers go to their return queue.
    std::vector<Bytes> sent() {
        std::vector<Bytes> out;
        while (olm::msg_buffer *b = olm::Dequeue(&olm::net_state.tx_queue)) {
            out.emplace_back(b->inline_payload, b->inline_payload + b->spare);
            olm::Enqueue(b->return_queue, b);
        }
        return out;
    }

    // Receives one frame, runs passes until the network is idle, and gives
    // what it sent.
    std::vector<Bytes> exchange(const Bytes &frame) {
        receive(frame);
        for (int i = 0; i < 8; i++)
            pass();
        return sent();
    }

    static unsigned free_buffers() { return olm::free_Queue.count; }
};

} // namespace nettest

#endif
