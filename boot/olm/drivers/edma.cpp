// The EDMA rings: set-up, refill, and the poll that moves frames between the
// rings and the network layer's queues. Every line the engine reads is
// cleaned first; a slot it wrote is invalidated before it is read.
#include "drivers/edma.h"

#include "board/board.h"
#include "board/cp15.h"
#include "board/mmio.h"
#include "core/queue.h"
#include "core/rt.h"
#include "net/net.h"

namespace olm {
namespace {

static_assert(sizeof(EdmaMemory) <= ETH_DMA_SIZE);

// The loader's record of a transmit descriptor.
struct TxShadow {
    uint32_t buffer;
    uint32_t length;
    uint32_t flags; // TX_IN_FLIGHT while the engine owns it
};
constexpr uint32_t TX_IN_FLIGHT = 3;

struct EdmaState {
    bool running;
    uint16_t tx_producer;
    uint16_t tx_consumer;
    uint16_t rx_consumer;
    uint16_t rx_fill;
    uint32_t rx_pending; // accumulated status bits
    uint32_t tx_pending;
    TxShadow tx_shadow[EDMA_TX_RING];
} edma;
bool setup_done;

EdmaMemory &memory() { return *static_cast<EdmaMemory *>(eth_dma_memory()); }

uint32_t reg(uint32_t offset) { return readl(EDMA_REG(offset)); }
void set_reg(uint32_t offset, uint32_t value) { writel(EDMA_REG(offset), value); }

template <typename T>
uint32_t bus_of(T *p, size_t n = sizeof(T)) {
    return bus_address(p, n);
}

void clean(const void *p, size_t n) {
    uintptr_t a = reinterpret_cast<uintptr_t>(p);
    flush_dcache_range(a, a + n);
}

uint32_t round_to_lines(uint32_t n) { return (n + 63) & ~63u; }

// Gives back every descriptor the engine has sent.
void tx_reclaim() {
    uint16_t hw = uint16_t((reg(EDMA_TX_PRODUCER) >> EDMA_TX_HW_CONSUMER_SHIFT) % EDMA_TX_RING);
    while (edma.tx_consumer != hw) {
        edma.tx_shadow[edma.tx_consumer].flags = 0;
        edma.tx_consumer = uint16_t((edma.tx_consumer + 1) % EDMA_TX_RING);
    }
    set_reg(EDMA_TX_RECLAIM, edma.tx_consumer);
}

uint32_t tx_free() {
    uint32_t free = uint32_t(edma.tx_consumer) - edma.tx_producer - 1;
    if (edma.tx_producer >= edma.tx_consumer)
        free += EDMA_TX_RING;
    return free;
}

void transmit(msg_buffer *b) {
    uint32_t length = b->spare;
    // A completed descriptor is reclaimed here even when nothing was sent
    // since, so that a ring once full frees up again.
    tx_reclaim();
    if (length > EDMA_BUFFER_SIZE) {
        printf("[%s] frame of %d bytes not sent\n", "eth_poll", int(length));
        return;
    }
    if (tx_free() == 0) {
        printf("Not enough descriptors available");
        return;
    }
    EdmaMemory &m = memory();
    uint16_t i = edma.tx_producer;
    uint8_t *buffer = m.tx_buffer[i];
    memcpy(buffer, b->inline_payload, length);
    TxShadow &s = edma.tx_shadow[i];
    s.buffer = bus_of(buffer, EDMA_BUFFER_SIZE);
    s.length = length;
    s.flags = TX_IN_FLIGHT;
    EdmaTxDesc &d = m.tx_ring[i];
    d.length = uint16_t(length);
    d.zero = 0;
    d.flags = EDMA_TX_DESC_FLAGS;
    d.buffer = s.buffer;
    d.word3 = EDMA_TX_DESC_WORD3;
    clean(buffer, round_to_lines(length));
    clean(m.tx_ring, sizeof m.tx_ring);
    edma.tx_producer = uint16_t((i + 1) % EDMA_TX_RING);
    set_reg(EDMA_TX_PRODUCER, edma.tx_producer);
    edma.tx_pending |= reg(EDMA_TX_ISR) & EDMA_TX_STATUS_MASK;
    tx_reclaim();
    set_reg(EDMA_TX_ISR, edma.tx_pending);
}

// Takes one filled slot into a message buffer on the receive queue; a
// length the slot cannot hold is dropped.
void receive_slot(uint16_t index, uint32_t *last_length) {
    uint8_t *slot = memory().rx_slot[index];
    uintptr_t a = reinterpret_cast<uintptr_t>(slot);
    v7_dcache_inval_range(a, a + EDMA_BUFFER_SIZE);
    EdmaRxReturn r;
    memcpy(&r, slot, sizeof r);
    // An invalid record is taken with the length before it, as the engine
    // has always been read.
    uint32_t length = edma_rx_return_valid(r) ? edma_rx_return_length(r) : *last_length;
    *last_length = length;
    if (length > EDMA_RX_FRAME_MAX)
        return;
    msg_buffer *b = Dequeue(&free_Queue);
    memcpy(b->inline_payload, slot + sizeof r, length);
    b->spare = length;
    Enqueue(&net_state.rx_queue, b);
}

uint16_t rx_hw_index() {
    return uint16_t(((reg(EDMA_RX_PRODUCER) >> EDMA_RX_HW_INDEX_SHIFT) & EDMA_INDEX_MASK) %
                    EDMA_RX_RING);
}

} // namespace

void edma_stop() {
    set_reg(EDMA_RX_IMR, 0);
    set_reg(EDMA_TX_IMR, 0);
    set_reg(EDMA_WOL_IMR, 0);
    set_reg(EDMA_MISC_IMR, 0);
    set_reg(EDMA_RX_ISR, 0xFF);
    set_reg(EDMA_TX_ISR, 0xFFFF);
    set_reg(EDMA_MISC_ISR, 0x1FFF);
    set_reg(EDMA_MISC_IMR, 1);
    set_reg(EDMA_TX_QUEUE_CTRL, reg(EDMA_TX_QUEUE_CTRL) & ~EDMA_TXQ_ENABLE);
    set_reg(EDMA_RXQ_CTRL, reg(EDMA_RXQ_CTRL) & ~EDMA_RXQ_ENABLE);
    edma.running = false;
}

void edma_setup() {
    if (!setup_done) {
        setup_done = true;
        edma_stop();
        set_reg(EDMA_INTR_CLEAR_TYPE, reg(EDMA_INTR_CLEAR_TYPE) & ~2u);
        set_reg(EDMA_RX_ISR, 0xFF);
        set_reg(EDMA_TX_ISR, 0xFFFF);
        set_reg(EDMA_MISC_ISR, 0x1FFF);
        set_reg(EDMA_MISC_IMR, 1);
        set_reg(EDMA_PORT_CTRL, 0);
        set_reg(EDMA_INTR_CTRL, 0x100C8);
        set_reg(EDMA_RXQ_CTRL, 0x01000105);
        set_reg(EDMA_RSS_TYPE, 1);
        set_reg(EDMA_RX_QUEUE_CTRL, 0x1008);
        set_reg(EDMA_TX_QUEUE_CTRL, 2);
    }
    EdmaMemory &m = memory();
    edma = {};
    set_reg(EDMA_TX_RING_BASE, bus_of(&m.tx_ring, sizeof m.tx_ring));
    uint16_t hw = uint16_t((reg(EDMA_TX_PRODUCER) >> EDMA_TX_HW_CONSUMER_SHIFT) % EDMA_TX_RING);
    edma.tx_producer = edma.tx_consumer = hw;
    set_reg(EDMA_TX_PRODUCER, hw);
    set_reg(EDMA_TX_RECLAIM, hw);
    set_reg(EDMA_TX_RING_SIZE, EDMA_TX_RING);
    set_reg(EDMA_RX_RING_BASE, bus_of(&m.rx_ring, sizeof m.rx_ring));
    set_reg(EDMA_RX_DESC_CTRL, EDMA_RX_RING | EDMA_RX_BUFFER_LENGTH << 16);
    set_reg(EDMA_VLAN_CTRL, 0);
    set_reg(EDMA_TXQ_CTRL, reg(EDMA_TXQ_CTRL) | 0x10000);
}

int edma_rx_refill(uint32_t n) {
    if (n > EDMA_RX_RING) {
        printf("Incorrect cleaned_count %d", int(n));
        return -1;
    }
    EdmaMemory &m = memory();
    for (uint32_t k = 0; k < n; k++) {
        uint8_t *slot = m.rx_slot[edma.rx_fill];
        // Cleaned, so that no line of the CPU's lands on what the engine
        // writes there.
        clean(slot, EDMA_BUFFER_SIZE);
        m.rx_ring[edma.rx_fill].buffer = bus_of(slot, EDMA_BUFFER_SIZE);
        edma.rx_fill = uint16_t((edma.rx_fill + 1) % EDMA_RX_RING);
    }
    clean(m.rx_ring, sizeof m.rx_ring);
    uint32_t producer = edma.rx_fill ? edma.rx_fill - 1u : EDMA_RX_RING - 1;
    set_reg(EDMA_RX_PRODUCER, producer & EDMA_INDEX_MASK);
    return 0;
}

void edma_start() {
    edma_rx_refill(EDMA_RX_RING);
    EdmaMemory &m = memory();
    for (uint32_t i = 0; i < EDMA_TX_RING; i++) {
        edma.tx_shadow[i] = {bus_of(m.tx_buffer[i], EDMA_BUFFER_SIZE), 0, 0};
        m.tx_ring[i] = {};
    }
    clean(m.tx_ring, sizeof m.tx_ring);
    for (uint32_t i = 0; i < 16; i++)
        set_reg(EDMA_RSS_IDT + 4 * i, 0x64206420);
    set_reg(EDMA_RXQ_CTRL, reg(EDMA_RXQ_CTRL) | EDMA_RXQ_ENABLE);
    set_reg(EDMA_TX_QUEUE_CTRL, reg(EDMA_TX_QUEUE_CTRL) | EDMA_TXQ_ENABLE);
    edma.running = true;
}

bool edma_running() { return edma.running; }

void edma_power_on() {
    edma = {};
    setup_done = false;
}

void eth_poll() {
    if (!edma.running)
        return;
    edma.rx_pending |= reg(EDMA_RX_ISR) & EDMA_RX_STATUS_MASK;
    uint32_t taken = 0;
    uint32_t last_length = 0;
    // With few buffers left, frames wait in the ring (and the engine drops
    // what does not fit) rather than take the last buffers.
    while (taken < EDMA_RX_FRAMES_PER_POLL && !queue_buffers_short() &&
           rx_hw_index() != edma.rx_consumer) {
        receive_slot(edma.rx_consumer, &last_length);
        edma.rx_consumer = uint16_t((edma.rx_consumer + 1) % EDMA_RX_RING);
        taken++;
    }
    if (taken) {
        edma_rx_refill(taken);
        set_reg(EDMA_RX_CONSUMER, edma.rx_consumer);
    }
    set_reg(EDMA_RX_ISR, edma.rx_pending);
    while (msg_buffer *b = Dequeue(&net_state.tx_queue)) {
        transmit(b);
        Enqueue(b->return_queue, b);
    }
}

} // namespace olm
