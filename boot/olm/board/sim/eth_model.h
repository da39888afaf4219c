// The Ethernet DMA engine of the simulated board and the far end of its
// wire: an in-process frame queue for tests, or a TAP device of the host
// (olm_sim --tap=NAME), with impairments on both directions
// (--net-impair=SPEC).
#ifndef OLM_BOARD_SIM_ETH_MODEL_H
#define OLM_BOARD_SIM_ETH_MODEL_H

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

namespace olm::sim {

using Frame = std::vector<uint8_t>;

// The engine's registers (offsets in its window at 0x0C080000). It fetches
// descriptors and moves frames through the cache model, at the bus
// addresses the loader names: the rings and buffers must lie in memory the
// bus resolves, cleaned before the engine reads them; what it writes the
// loader sees after invalidating. Anything the hardware would not do ends
// the run (status 70).
uint32_t edma_read(uint32_t offset);
void edma_write(uint32_t offset, uint32_t value);
// The engine as at power-on, the far end emptied and back to the queue.
void edma_model_reset();
// Lazy: transmit descriptors are sent only by edma_send_pending, not when
// the producer index moves. Gives the frames sent.
void edma_set_lazy(bool lazy);
unsigned edma_send_pending();
// The return record of the next frame the engine receives, as scripted: the
// valid bit as given, and the length field (14 bits) as given.
void edma_script_next_return(bool valid, uint32_t length);

struct EdmaCounters {
    uint64_t tx_frames = 0;
    uint64_t rx_frames = 0;
    uint64_t rx_too_long = 0; // longer than the programmed buffer: dropped
};
const EdmaCounters &edma_counters();

// Impairments of the wire, each direction on its own, drawn from one seeded
// generator: percentages of frames lost, duplicated and held back behind the
// next one, and a delay (ms of the board's clock) drawn from [min, max].
struct Impairment {
    unsigned loss = 0;
    unsigned duplicate = 0;
    unsigned reorder = 0;
    unsigned delay_min_ms = 0;
    unsigned delay_max_ms = 0;
    uint64_t seed = 1;
};
// SPEC: comma-separated "loss=P", "dup=P", "reorder=P", "delay=MS" or
// "delay=MIN-MAX", "seed=N". False, with the reason, for anything else.
bool impairment_parse(const std::string &spec, Impairment *out, std::string *error);
void far_end_impair(const Impairment &impairment);

// The far end: the in-process queue (the default) or a TAP device that
// exists already (its name), opened for frames without a packet header.
void far_end_use_queue();
bool far_end_use_tap(const std::string &name, std::string *error);
// Queue: frames toward the loader (at most FAR_END_QUEUE_MAX waiting, more
// are lost as on a busy wire), and the frames the loader sent (the newest
// FAR_END_QUEUE_MAX kept).
constexpr size_t FAR_END_QUEUE_MAX = 4096;
void far_end_to_loader(const Frame &frame);
std::vector<Frame> far_end_take_sent();
size_t far_end_waiting(); // toward the loader, not yet taken by the engine

// Between the engine and the far end: the next frame due for the loader, and
// a frame it sent.
bool far_end_next(Frame *frame);
void far_end_deliver(const uint8_t *bytes, size_t n);

} // namespace olm::sim

#endif
