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
#include "start/start.h"

namespace nettest {

constexpr uint16_t TEST_PORT = 7007;
constexpr uint16_t PEER_PORT = 40001;

struct Tcp {
    uint16_t sport = PEER_PORT;
    uint16_t dport = TEST_PORT;
    uint32_t seq = 0;
    uint32_t ack = 0;
    uint8_t flags = 0;
    uint16_t window = 5760;
    Bytes options = {};
    Bytes payload = {};
    bool bad_checksum = false;
};

inline Bytes tcp_segment(const Ip &source, const Ip &dest, const Tcp &t) {
    Bytes s(20, 0);
    put16(s, 0, t.sport);
    put16(s, 2, t.dport);
    for (int i = 0; i < 4; i++) {
        s[4 + i] = uint8_t(t.seq >> (24 - 8 * i));
        s[8 + i] = uint8_t(t.ack >> (24 - 8 * i));
    }
    s[12] = uint8_t((20 + t.options.size()) / 4 << 4);
    s[13] = t.flags;
    put16(s, 14, t.window);
    append(s, t.options);
    append(s, t.payload);
    put16(s, 16,
          uint16_t(checksum(s, 0, s.size(), pseudo(source, dest, 6, s.size())) ^
                   (t.bad_checksum ? 0x0101 : 0)));
    return s;
}

inline Bytes tcp_frame(const Tcp &t, const Ip &source = PEER_IP) {
    return ether(LOADER_MAC, PEER_MAC, 0x0800,
                 ipv4(source, LOADER_IP, 6, tcp_segment(source, LOADER_IP, t)));
}

// A segment the loader sent, read from its frame.
struct Sent {
    uint16_t sport, dport;
    uint32_t seq, ack;
    uint8_t flags;
    uint16_t window;
    Bytes options;
    Bytes payload;
    bool checksum_ok;
};

inline uint32_t be32(const Bytes &b, size_t at) {
    return uint32_t(be16(b, at)) << 16 | be16(b, at + 2);
}

inline std::optional<Sent> read_segment(const Bytes &f) {
    if (f.size() < 54 || be16(f, 12) != 0x0800 || f[23] != 6)
        return std::nullopt;
    size_t ip = 14, hl = size_t(f[ip] & 0x0F) * 4, total = be16(f, ip + 2);
    size_t t = ip + hl, length = total - hl, header = size_t(f[t + 12] >> 4) * 4;
    Sent s;
    s.sport = be16(f, t);
    s.dport = be16(f, t + 2);
    s.seq = be32(f, t + 4);
    s.ack = be32(f, t + 8);
    s.flags = f[t + 13];
    s.window = be16(f, t + 14);
    s.options.assign(f.begin() + long(t + 20), f.begin() + long(t + header));
    s.payload.assign(f.begin() + long(t + header), f.begin() + long(t + length));
    Ip src = {f[ip + 12], f[ip + 13], f[ip + 14], f[ip + 15]};
    Ip dst = {f[ip + 16], f[ip + 17], f[ip + 18], f[ip + 19]};
    Bytes seg(f.begin() + long(t), f.begin() + long(t + length));
    s.checksum_ok = checksum(seg, 0, seg.size(), pseudo(src, dst, 6, seg.size())) == 0;
    return s;
}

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
