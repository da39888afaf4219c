// The Ethernet DMA engine: one transmit ring of 16-byte descriptors, one
// receive ring of free-slot addresses; the engine writes a 16-byte return
// record and the frame into each slot it fills.
#include <stdarg.h>
#include <stdio.h>

#include <unordered_map>

#include "board/sim/eth_model.h"
#include "board/sim/sim.h"
#include "drivers/edma.h"

namespace olm::sim {
namespace {

// All of the model's state lives in this one instance, so edma_model_reset restores every field
// below to its initializer by assigning a default Engine.
struct Engine {
    // An offset that was never written reads as 0 through plain.
    std::unordered_map<uint32_t, uint32_t> regs; // the plain ones, last value written
    // transmit and receive set bit 0 of the transmit and receive status for each frame they move;
    // writing to a status register clears the bits that are set in the written value; nothing in
    // this file sets misc_status.
    uint32_t rx_status = 0, tx_status = 0, misc_status = 0;
    // tx_producer is the index the loader wrote and tx_consumer is how far transmit has sent; the
    // ring is drained when the two are equal.
    uint32_t tx_producer = 0, tx_consumer = 0;
    // rx_producer is the loader's free-slot index and rx_index is the next slot the engine fills;
    // receive stops when they meet.
    uint32_t rx_producer = 0, rx_index = 0;
    // While set, a write of the transmit producer only records the index, and frames go out on
    // edma_send_pending.
    bool lazy = false;
    // A one-shot override of the next return record; receive uses it and clears it on the next
    // frame it stores.
    bool scripted = false;
    bool script_valid = true;
    uint32_t script_length = 0;
    EdmaCounters counters;
} engine;

// Ends the run with EXIT_BUS_FAULT after a loader programming error; the message gets the "edma: "
// prefix and is truncated to fit 200 bytes.
[[noreturn]] __attribute__((format(printf, 1, 2))) void refuse(const char *format, ...) {
    char text[200] = "edma: ";
    va_list ap;
    va_start(ap, format);
    ::vsnprintf(text + 6, sizeof text - 6, format, ap);
    va_end(ap);
    exit_with(EXIT_BUS_FAULT, text);
}

uint32_t plain(uint32_t offset) {
    auto it = engine.regs.find(offset);
    return it == engine.regs.end() ? 0 : it->second;
}

// The low 16 bits give a ring size in descriptors; the high 16 bits of EDMA_RX_DESC_CTRL give a
// slot length in bytes, so 0x06000100 means 256 slots of 1536 bytes.
uint32_t tx_ring_size() { return plain(EDMA_TX_RING_SIZE) & 0xFFFF; }
uint32_t rx_ring_size() { return plain(EDMA_RX_DESC_CTRL) & 0xFFFF; }
uint32_t rx_buffer_length() { return plain(EDMA_RX_DESC_CTRL) >> 16; }
bool tx_on() { return plain(EDMA_TX_QUEUE_CTRL) & EDMA_TXQ_ENABLE; }
bool rx_on() { return plain(EDMA_RXQ_CTRL) & EDMA_RXQ_ENABLE; }

// Maps a bus range to host memory; a null result ends the run here instead of being returned.
uint8_t *resolve(uint32_t bus, size_t n, const char *what) {
    uint8_t *p = bus_resolve(bus, n);
    if (!p)
        refuse("%s at bus address 0x%08x (%zu bytes) is no memory", what, bus, n);
    return p;
}

// Sends every descriptor from the engine's consumer up to the producer.
unsigned transmit() {
    unsigned sent = 0;
    uint32_t size = tx_ring_size();
    // A disabled queue or an empty ring sends nothing; the zero-size check also keeps the modulo
    // below from dividing by zero.
    if (!tx_on() || !size)
        return 0;
    if (engine.tx_producer >= size)
        refuse("transmit producer %u beyond the ring of %u", engine.tx_producer, size);
    // The whole ring, size descriptors long, must resolve before any descriptor is read.
    uint8_t *ring = resolve(plain(EDMA_TX_RING_BASE), size * sizeof(EdmaTxDesc), "transmit ring");
    // Drains from consumer to producer with wrap-around: with consumer 14, producer 2 and size 16
    // it sends descriptors 14, 15, 0 and 1.
    while (engine.tx_consumer != engine.tx_producer) {
        EdmaTxDesc d;
        dma_read(ring + engine.tx_consumer * sizeof d, &d, sizeof d);
        // A zero or oversized length, or any flags word other than EDMA_TX_DESC_FLAGS, ends the
        // run.
        if (d.length == 0 || d.length > EDMA_BUFFER_SIZE || d.flags != EDMA_TX_DESC_FLAGS)
            refuse("transmit descriptor %u: length %u, flags 0x%08x", engine.tx_consumer, d.length,
                   d.flags);
        Frame f(d.length);
        dma_read(resolve(d.buffer, d.length, "transmit buffer"), f.data(), f.size());
        // The copy goes into the far end's outgoing lane, which may lose, delay or duplicate it.
        far_end_deliver(f.data(), f.size());
        engine.tx_consumer = (engine.tx_consumer + 1) % size;
        engine.tx_status |= 1;
        engine.counters.tx_frames++;
        sent++;
    }
    // idle_activity is called once per call, and only when at least one frame went out.
    if (sent)
        idle_activity();
    return sent;
}

// Fills free slots with what the far end has, while the loader has given
// the engine slots beyond the one its producer index names.
void receive() {
    uint32_t size = rx_ring_size();
    if (!rx_on() || !size)
        return;
    if (engine.rx_producer >= size)
        refuse("receive producer %u beyond the ring of %u", engine.rx_producer, size);
    uint8_t *ring =
        resolve(plain(EDMA_RX_RING_BASE), size * sizeof(EdmaRxFreeDesc), "receive ring");
    // room covers the 16-byte return record plus the frame, since both go into one slot.
    const uint32_t room = rx_buffer_length();
    Frame f;
    // A frame dropped below does not use a slot, so the next frame the far end has tries the same
    // slot.
    while (engine.rx_index != engine.rx_producer && far_end_next(&f)) {
        // With room 1536, a 1521-byte frame needs 1537 bytes and is counted and dropped.
        if (f.size() + sizeof(EdmaRxReturn) > room) {
            engine.counters.rx_too_long++;
            continue;
        }
        EdmaRxFreeDesc d;
        dma_read(ring + engine.rx_index * sizeof d, &d, sizeof d);
        uint8_t *slot = resolve(d.buffer, room, "receive slot");
        uint32_t length = uint32_t(f.size());
        bool valid = true;
        // The override applies to this one frame only; the frame bytes are still written in full,
        // whatever length the record claims.
        if (engine.scripted) {
            engine.scripted = false;
            valid = engine.script_valid;
            length = engine.script_length;
        }
        EdmaRxReturn r{};
        // The 14-bit length goes low byte first into bytes 12 and 13: for 1514 (0x5EA) that is
        // 0xEA and then 0x05. Bit 7 of byte 15 is the valid flag, and every other byte stays zero.
        r.bytes[12] = uint8_t(length);
        r.bytes[13] = uint8_t((length >> 8) & 0x3F);
        r.bytes[15] = valid ? 0x80 : 0;
        dma_write(slot, &r, sizeof r);
        dma_write(slot + sizeof r, f.data(), f.size());
        engine.rx_index = (engine.rx_index + 1) % size;
        engine.rx_status |= 1;
        engine.counters.rx_frames++;
        idle_activity();
    }
}

} // namespace

// Status and index registers come from the engine's state; every other offset returns its last
// written value.
uint32_t edma_read(uint32_t offset) {
    switch (offset) {
    case EDMA_RX_ISR: return engine.rx_status;
    case EDMA_TX_ISR: return engine.tx_status;
    case EDMA_MISC_ISR: return engine.misc_status;
    case EDMA_TX_PRODUCER:
        // The engine's consumer sits above the loader's producer, so one read shows both indexes.
        return engine.tx_consumer << EDMA_TX_HW_CONSUMER_SHIFT | engine.tx_producer;
    case EDMA_RX_PRODUCER:
        // Reading this register is what runs receive: frames arrive only when the loader polls
        // here.
        receive();
        return (engine.rx_index & EDMA_INDEX_MASK) << EDMA_RX_HW_INDEX_SHIFT | engine.rx_producer;
    default: return plain(offset);
    }
}

void edma_write(uint32_t offset, uint32_t value) {
    switch (offset) {
    // Writing a status register clears the bits that are set in the written value.
    case EDMA_RX_ISR: engine.rx_status &= ~value; return;
    case EDMA_TX_ISR: engine.tx_status &= ~value; return;
    case EDMA_MISC_ISR: engine.misc_status &= ~value; return;
    case EDMA_TX_PRODUCER:
        // Only 16 bits are kept; transmit ends the run if the index is not inside the ring.
        engine.tx_producer = value & 0xFFFF;
        if (!engine.lazy)
            transmit();
        return;
    // Moving the receive producer does not receive anything; that waits for the next read of
    // EDMA_RX_PRODUCER.
    case EDMA_RX_PRODUCER: engine.rx_producer = value & EDMA_INDEX_MASK; return;
    default: engine.regs[offset] = value; return;
    }
}

void edma_model_reset() {
    engine = {};
    far_end_use_queue();
    // A default Impairment turns every impairment off and seeds the generator with 1.
    far_end_impair({});
}

void edma_set_lazy(bool lazy) { engine.lazy = lazy; }

// Runs transmit whether or not lazy is set.
unsigned edma_send_pending() { return transmit(); }

void edma_script_next_return(bool valid, uint32_t length) {
    engine.scripted = true;
    engine.script_valid = valid;
    // The mask keeps the 14 bits that receive can place in the record.
    engine.script_length = length & 0x3FFF;
}

const EdmaCounters &edma_counters() { return engine.counters; }

} // namespace olm::sim
