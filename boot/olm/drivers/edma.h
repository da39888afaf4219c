// The Ethernet DMA engine of the switch: one transmit and one receive ring,
// polled. Frames travel in message buffers: received ones go to the network
// layer's receive queue, frames to send come from its transmit queue.
#ifndef OLM_DRIVERS_EDMA_H
#define OLM_DRIVERS_EDMA_H

#include <stddef.h>
#include <stdint.h>

namespace olm {

constexpr uint32_t EDMA_BASE = 0x0C080000u;
constexpr uint32_t EDMA_WINDOW = 0x1000;
constexpr uint32_t EDMA_REG(uint32_t offset) { return EDMA_BASE + offset; }

// Registers, by offset.
enum : uint32_t {
    EDMA_RX_ISR = 0x200, // receive status, write 1 to clear
    EDMA_TX_ISR = 0x208, // transmit status, write 1 to clear
    EDMA_MISC_ISR = 0x210,
    EDMA_WOL_IMR = 0x214,
    EDMA_MISC_IMR = 0x218,
    EDMA_RX_CONSUMER = 0x220, // the loader's receive consumer index
    EDMA_TX_RECLAIM = 0x240, // the loader's transmit reclaim index
    EDMA_INTR_CTRL = 0x280,
    EDMA_INTR_CLEAR_TYPE = 0x284,
    EDMA_RX_IMR = 0x300,
    EDMA_TX_IMR = 0x340,
    EDMA_TXQ_CTRL = 0x400,
    EDMA_RXQ_CTRL = 0x404, // bit 5: receive on
    EDMA_VLAN_CTRL = 0x408,
    EDMA_TX_RING_SIZE = 0x41C,
    EDMA_TX_RING_BASE = 0x420,
    EDMA_TX_PRODUCER = 0x460, // low half: the loader's producer; high half: the engine's consumer
    EDMA_RSS_IDT = 0x840, // 16 words
    EDMA_RSS_TYPE = 0x894,
    EDMA_RX_RING_BASE = 0x950,
    EDMA_RX_PRODUCER = 0x9B0, // bits 0-11: the loader's producer; 16-27: the engine's index
    EDMA_RX_DESC_CTRL = 0xA10, // ring size | buffer length << 16
    EDMA_RX_QUEUE_CTRL = 0xA14,
    EDMA_TX_QUEUE_CTRL = 0xA18, // bits 8-15: transmit queues on
    EDMA_PORT_CTRL = 0xC08,
};

constexpr uint32_t EDMA_RXQ_ENABLE = 0x20;
constexpr uint32_t EDMA_TXQ_ENABLE = 0xFF00;
constexpr uint32_t EDMA_INDEX_MASK = 0xFFF;
constexpr uint32_t EDMA_RX_HW_INDEX_SHIFT = 16;
constexpr uint32_t EDMA_TX_HW_CONSUMER_SHIFT = 16;
constexpr uint32_t EDMA_RX_STATUS_MASK = 3;
constexpr uint32_t EDMA_TX_STATUS_MASK = 0xF;

constexpr uint32_t EDMA_TX_RING = 8;
constexpr uint32_t EDMA_RX_RING = 16;
constexpr uint32_t EDMA_BUFFER_SIZE = 2048;
constexpr uint32_t EDMA_RX_BUFFER_LENGTH = 0x604; // programmed into the engine
constexpr uint32_t EDMA_RX_FRAMES_PER_POLL = 16;

// In memory, as the engine reads and writes them (little-endian words).
struct EdmaTxDesc {
    uint16_t length;
    uint16_t zero;
    uint32_t flags; // EDMA_TX_DESC_FLAGS
    uint32_t buffer; // bus address
    uint32_t word3; // EDMA_TX_DESC_WORD3
};
static_assert(sizeof(EdmaTxDesc) == 16);
constexpr uint32_t EDMA_TX_DESC_FLAGS = 0x80000000u;
constexpr uint32_t EDMA_TX_DESC_WORD3 = 0x00F80000u;

struct EdmaRxFreeDesc {
    uint32_t buffer; // bus address of a receive slot
};
static_assert(sizeof(EdmaRxFreeDesc) == 4);

// The engine's record at the start of a filled receive slot; the frame
// follows it.
struct EdmaRxReturn {
    uint8_t bytes[16];
};
static_assert(sizeof(EdmaRxReturn) == 16);
constexpr uint32_t edma_rx_return_length(const EdmaRxReturn &r) {
    return uint32_t(r.bytes[12]) | uint32_t(r.bytes[13] & 0x3F) << 8;
}
constexpr bool edma_rx_return_valid(const EdmaRxReturn &r) { return r.bytes[15] & 0x80; }
// The longest frame a slot holds behind its return record.
constexpr uint32_t EDMA_RX_FRAME_MAX = EDMA_BUFFER_SIZE - sizeof(EdmaRxReturn);

// The memory the engine shares with the loader: whole cache lines, the
// slots on their own 2 KiB.
struct EdmaMemory {
    uint8_t rx_slot[EDMA_RX_RING][EDMA_BUFFER_SIZE];
    uint8_t tx_buffer[EDMA_TX_RING][EDMA_BUFFER_SIZE];
    alignas(64) EdmaTxDesc tx_ring[EDMA_TX_RING];
    alignas(64) EdmaRxFreeDesc rx_ring[EDMA_RX_RING];
};
static_assert(sizeof(EdmaMemory) % 64 == 0);

// The engine's set-up that the board start runs once per run: the engine
// stopped, its statuses cleared, and both rings given to it.
void edma_setup();
void edma_stop();
// All receive slots to the engine, transmit buffers set, receive and
// transmit on.
void edma_start();
// n more receive slots to the engine: 0, or -1 when n exceeds the ring.
int edma_rx_refill(uint32_t n);
// The driver as at power-on, its one-time set-up not yet done (tests).
void edma_power_on();
// Whether the engine runs (edma_start called since the last stop).
bool edma_running();

// One pass of receive and transmit; nothing while the engine is off.
void eth_poll();

} // namespace olm

#endif
