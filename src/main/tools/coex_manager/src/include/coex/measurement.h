// measurement: the DSL line data of the DSL daemon's block, the measurement
// records of a setup with their indicators, and the interference bands.
#pragma once

#include <coex/coex_layout.h>

#include <array>
#include <cstdint>
#include <span>

struct dsl_shm_if;

namespace dsl {

constexpr unsigned kTones = 512;

// The six thresholds, in the order of the command line: T, U, V, W, X and
// the data-rate drop.
struct SThresholds {
    uint32_t snr_mean = 80;
    uint32_t peaks = 4;
    uint32_t value = 12;
    uint32_t weight = 0;
    uint32_t crc = 0;
    uint32_t rate_drop = 10000;
};

// Counters at the start of a run (copy_dsl_data).
struct SRunStart {
    uint32_t crc_down = 0;
    uint32_t crc_up = 0;
    uint16_t resync = 0;
};

struct SInterferenceBand {
    uint32_t start = 0;
    uint32_t stop = 0; // 0: unused
};
using InterferenceTable = std::array<SInterferenceBand, 8>;

// Line parameters of the tone functions.
struct SLineParams {
    uint8_t tone_param = 1;
    uint8_t band_plan = 0;
    uint16_t group_size = 1;
    uint16_t peak_param = 0;
};

// A frequency on the 200-kHz grid (a remainder of exactly 100 kHz rounds down).
uint32_t grid(uint64_t hz);

// The interference bands of current against ref: 0, or 1 when the band table
// filled up or tone 0 is above its reference.
int compute_interference_bands(std::span<const int8_t, kTones> current,
                               std::span<const int8_t, kTones> ref, const SLineParams &params,
                               InterferenceTable &out);

class CDslMeasurement {
public:
    // dsl::init: the run minimum to its start value, the DSL block registered.
    // 0, or 1 when the block cannot be registered.
    int init();
    void exit();
    bool have_block() const { return block_ != nullptr; }
    dsl_shm_if *handle() const { return block_; }
    // The event channel "coex_dsl_stat" (registered by the state machine; <= 0: none).
    void set_event_handle(int handle) { event_ = handle; }

    // 1 when fresh data were asked for (the block is 1000 ms old or older), else 0.
    int update_dsl_data();
    // The line state; false without DSL block or when it cannot be read.
    bool read_line_state(uint8_t *state);
    // The band-plan value of the line; false without DSL block or when it
    // cannot be read.
    bool read_band_plan(uint8_t *plan);
    // Run start values: 0, or 1 when the block cannot be read.
    int copy_dsl_data(SRunStart *start);
    // One measurement into the setup's global or controlled (index) record.
    // 0 done or no DSL block, 1 failure.
    int measure(SCoexSetup &setup, const SThresholds &th, bool controlled, unsigned index,
                const SRunStart *start);
    // The global maximum and minimum tables of the DSL block back to their
    // start values (under its writer lock). 0 or 1.
    int reset_global_snr_minmax_table();
    // The run minimum table back to 127 everywhere.
    void reset_run_min();
    // The measurement accumulators: the run minimum and the previous values
    // the indicators compare against.
    void clear_accumulators();
    // Interference bands from the block's current SNR against its global
    // maximum, kept for band profile 4. 0, or 1 (no block, lock failure, or as
    // compute_interference_bands).
    int interference_bands();
    const InterferenceTable &bands() const { return bands_; }
    std::span<const int8_t, kTones> run_min() const { return run_min_; }

private:
    bool read_u8(unsigned offset, const char *tag, uint8_t *value);

    dsl_shm_if *block_ = nullptr;
    int event_ = 0;
    std::array<int8_t, kTones> run_min_{};
    InterferenceTable bands_{};
    bool have_prev_ = false;
    bool seen_state_ = false;
    uint8_t prev_state_ = 0;
    uint32_t prev_crc_down_ = 0;
    uint32_t prev_rate_ = 0;
    uint16_t prev_resync_ = 0;
};

} // namespace dsl
