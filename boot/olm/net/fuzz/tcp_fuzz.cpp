// TCP input on segments from outside: the input is a run of records, each
// {mode, length (2 bytes, big-endian), IPv4 packet with its TCP segment},
// received one after the other by a loader listening on port 7007 whose
// owner takes the data and gives the window back. Mode bit 0 mends the
// IPv4 header checksum, bit 1 the TCP checksum (so that segments get past
// them), bit 2 lets 20 s pass first. Whatever the segments hold, the run
// ends with every buffer back once the connection is aborted and its timers
// have run out.
#include <cstdint>
#include <cstring>

#include "board/sim/sim.h"
#include "core/queue.h"
#include "drivers/edma.h"
#include "drivers/serial.h"
#include "net/frame.h"
#include "net/net.h"
#include "net/tcp.h"
#include "start/start.h"

#include "fuzz_check.h"

namespace {

using namespace olm;

constexpr uint8_t MY_IP[4] = {192, 168, 77, 1};
constexpr uint8_t MY_MAC[6] = {2, 0x4B, 0x56, 0, 0, 1};
constexpr uint8_t PEER_MAC[6] = {2, 0, 0, 0, 0, 2};

tcp_block block;
msg_queue owner;

void advance_ms(uint32_t ms) { sim::clock_advance_ticks((uint64_t(ms) << 21) / 43 + 1); }

void pass() {
    timer_task();
    tcp_task();
    ip_receive_task();
    arp_task();
    icmp_task();
    while (msg_buffer *m = Dequeue(&owner))
        Enqueue(m->code == MSG_TCP_DATA ? &tcp_Queue : &free_Queue, m);
    while (msg_buffer *out = Dequeue(&net_state.tx_queue)) {
        CHECK(out->spare >= 60 && out->spare <= EDMA_BUFFER_SIZE);
        Enqueue(out->return_queue, out);
    }
}

void mend(uint8_t *ip, size_t n, uint8_t mode) {
    if (n < 20)
        return;
    size_t hl = size_t(ip[0] & 0x0F) * 4;
    if (hl < 20 || hl > n)
        return;
    if (mode & 1) {
        ip[10] = ip[11] = 0;
        uint16_t sum = ip_checksum(ip, uint32_t(hl), nullptr);
        std::memcpy(ip + 10, &sum, 2);
    }
    size_t total = size_t(ip[2]) << 8 | ip[3];
    if ((mode & 2) && total >= hl + 20 && total <= n) {
        uint8_t *tcp = ip + hl;
        uint32_t length = uint32_t(total - hl);
        PseudoHeader pseudo{};
        std::memcpy(pseudo.source, ip + 12, 4);
        std::memcpy(pseudo.dest, ip + 16, 4);
        pseudo.protocol = IP_PROTO_TCP;
        put_be16(pseudo.length, uint16_t(length));
        tcp[16] = tcp[17] = 0;
        uint16_t sum = ip_checksum(tcp, length, &pseudo);
        std::memcpy(tcp + 16, &sum, 2);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool started;
    if (!started) {
        sim::console_start_in_memory(48000ull * 1000);
        started = true;
    }
    queue_init_buffers();
    timer_init();
    for (msg_queue *q : {&arp_Queue, &icmp_Queue})
        *q = {};
    net_state = {};
    std::memcpy(&net_state.my_ip, MY_IP, 4);
    std::memcpy(net_state.my_mac, MY_MAC, 6);
    arp_init();
    icmp_init();
    tcp_init();
    discovery_init();
    owner = {};
    block = {};
    tcp_listen(&block, 7007, &owner);

    for (size_t at = 0; at + 3 <= size && free_Queue.count > MSG_RECEIVE_RESERVE;) {
        uint8_t mode = data[at];
        size_t n = size_t(data[at + 1]) << 8 | data[at + 2];
        at += 3;
        if (n > size - at)
            n = size - at;
        if (n > EDMA_RX_FRAME_MAX - sizeof(EthHeader))
            n = EDMA_RX_FRAME_MAX - sizeof(EthHeader);
        if (mode & 4)
            advance_ms(20000);
        msg_buffer *b = Dequeue(&free_Queue);
        uint8_t *frame = b->inline_payload;
        std::memcpy(frame, MY_MAC, 6);
        std::memcpy(frame + 6, PEER_MAC, 6);
        frame[12] = 0x08;
        frame[13] = 0x00;
        std::memcpy(frame + sizeof(EthHeader), data + at, n);
        mend(frame + sizeof(EthHeader), n, mode);
        b->spare = uint32_t(sizeof(EthHeader) + n);
        Enqueue(&net_state.rx_queue, b);
        at += n;
        for (int i = 0; i < 3; i++)
            pass();
    }
    tcp_abort(&block);
    for (int i = 0; i < 8; i++) {
        advance_ms(500000);
        for (int j = 0; j < 4; j++)
            pass();
    }
    CHECK(free_Queue.count == MSG_BUFFER_COUNT);
    sim::console_take_output();
    return 0;
}
