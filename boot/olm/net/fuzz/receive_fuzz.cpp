// The network layer's receive path on frames from outside: the input is one
// received frame (as the Ethernet driver delivers it, at most a receive
// slot's worth) handed to IPv4 reception, ARP, ICMP and the discovery
// responder. Whatever it holds, every buffer comes back and whatever goes
// out stays inside its buffer.
#include <cstdint>
#include <cstring>
#include <memory>

#include "board/sim/nand_chip.h"
#include "board/sim/nand_direct.h"
#include "board/sim/sim.h"
#include "core/loader.h"
#include "core/queue.h"
#include "drivers/edma.h"
#include "drivers/serial.h"
#include "net/net.h"
#include "net/tcp.h"
#include "store/env.h"
#include "store/vrex.h"

#include "fuzz_check.h"

namespace {

using namespace olm;

// A store for the environment, which an address change writes.
void start_once() {
    static std::unique_ptr<sim::NandChip> chip;
    if (chip)
        return;
    sim::console_start_in_memory();
    chip = sim::NandChip::in_memory(16);
    sim::nand_attach(chip.get());
    loader_state.rows[3] = {2 * sim::NandChip::BLOCK_SIZE, 8 * sim::NandChip::BLOCK_SIZE};
    vrex_attach_device(nand_device_mtd());
    VREX_Init();
    EnvInit();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    start_once();
    queue_init_buffers();
    timer_init();
    for (msg_queue *q : {&tcp_Queue, &arp_Queue, &icmp_Queue})
        *q = {};
    net_state = {};
    const uint8_t my_ip[4] = {192, 168, 77, 1};
    std::memcpy(&net_state.my_ip, my_ip, 4);
    const uint8_t my_mac[6] = {2, 0x4B, 0x56, 0, 0, 1};
    std::memcpy(net_state.my_mac, my_mac, 6);
    arp_init();
    icmp_init();
    tcp_init();
    discovery_init();

    msg_buffer *b = Dequeue(&free_Queue);
    size_t n = size < EDMA_RX_FRAME_MAX ? size : EDMA_RX_FRAME_MAX;
    if (n)
        std::memcpy(b->inline_payload, data, n);
    b->spare = uint32_t(n);
    Enqueue(&net_state.rx_queue, b);
    for (int pass = 0; pass < 4; pass++) {
        tcp_task();
        ip_receive_task();
        arp_task();
        icmp_task();
    }
    while (msg_buffer *out = Dequeue(&net_state.tx_queue)) {
        CHECK(out->spare >= 60 && out->spare <= EDMA_BUFFER_SIZE);
        Enqueue(out->return_queue, out);
    }
    CHECK(free_Queue.count + timer_Queue.count == MSG_BUFFER_COUNT);
    sim::console_take_output();
    return 0;
}
