// measurement: DSL line data, measurement records and interference bands.
#include <coex/measurement.h>

#include <coex/coex_log.h>
#include <coex/coex_utils.h>

#include <lineshm/dsl_block.h>
#include <lineshm/lineshm.h>
#include <linemath/linemath.h>
#include <vekevent/vek_event.h>

#include <algorithm>
#include <cstring>

namespace dsl {

namespace {

// Grid step in Hz: 200 kHz.
constexpr uint32_t kGrid = 200000;
// The largest multiple of kGrid below 2^32 (21474 x 200000), so q * kGrid in grid always fits 32
// bits.
constexpr uint32_t kGridMax = 4294800000u;
// Only tones whose grid frequency lies from 1.8 MHz to 67.5 MHz can form interference bands.
constexpr uint32_t kBandLow = 1800000;
constexpr uint32_t kBandHigh = 67500000;
// DSL data at least this old makes update_dsl_data ask for fresh statistics.
constexpr uint64_t kStaleMs = 1000;
constexpr uint32_t kPeakDistance = 40;
constexpr uint32_t kDslStatEvent = 16;

// memcpy reads a value at any offset of the block without alignment or aliasing trouble. The value
// keeps the host's byte order.
template <typename T>
T rd(const uint8_t *b, unsigned off) {
    T v;
    std::memcpy(&v, b + off, sizeof v);
    return v;
}

const uint8_t *bytes(dsl_shm_if *h) {
    return static_cast<const uint8_t *>(dsl_shared_memory_interface_address(h));
}

SLineParams read_params(const uint8_t *b) {
    SLineParams p;
    p.tone_param = b[DSL_OFF_TONE_PARAM];
    p.band_plan = b[DSL_OFF_BAND_PLAN];
    p.group_size = rd<uint16_t>(b, DSL_OFF_GROUP_SIZE);
    p.peak_param = rd<uint16_t>(b, DSL_OFF_PEAK_PARAM);
    return p;
}

} // namespace

// Rounds to the nearest 200 kHz, with an exact half going down. 1,900,000 gives 1,800,000;
// 1,900,001 gives 2,000,000. From kGridMax up, the result is kGridMax.
uint32_t grid(uint64_t hz) {
    if (hz >= kGridMax)
        return kGridMax;
    uint64_t q = hz / kGrid;
    if (hz % kGrid > kGrid / 2)
        ++q;
    return static_cast<uint32_t>(q * kGrid);
}

// Writes bands of in-band tones whose SNR loss (ref minus cur) exceeds half the largest loss. With
// largest 10, a loss of 6 counts (12 > 10) and 5 does not. Returns 1 when tone 0 is above its
// reference, leaving the table cleared, or when the table fills; otherwise 0.
int compute_interference_bands(std::span<const int8_t, kTones> cur,
                               std::span<const int8_t, kTones> ref, const SLineParams &p,
                               InterferenceTable &out) {
    out.fill(SInterferenceBand{});
    std::array<uint32_t, kTones> freq{};
    for (unsigned t = 0; t < kTones; ++t)
        dsl_utils_common_tone_to_freq_hz(p.tone_param, p.band_plan, p.group_size, t, &freq[t]);
    if (cur[0] > ref[0])
        return 1;
    // Threshold: half the largest loss; "loss above it" is 2 x loss > largest.
    int largest = 0;
    // Only tones at or below their reference count toward the largest loss. If none lost anything,
    // largest stays 0, and only a positive loss could open a band.
    for (unsigned t = 0; t < kTones; ++t)
        if (ref[t] >= cur[t])
            largest = std::max(largest, ref[t] - cur[t]);
    bool open = false;
    unsigned k = 0;
    uint32_t prev = 0; // grid frequency of the previous tone looked at
    for (unsigned t = 0; t < kTones; ++t) {
        uint32_t g = grid(freq[t]);
        if (g < kBandLow || g > kBandHigh)
            continue;
        int inband = 0;
        dsl_utils_coex_is_plc_inband(freq[t], &inband);
        int loss = ref[t] - cur[t];
        if (inband && 2 * loss > largest) {
            if (!open) {
                open = true;
                // A band that opens less than one grid step after the previous band's stop reopens
                // that band, so the two become one entry.
                if (k > 0 && g <= out[k - 1].stop && out[k - 1].stop - g < kGrid)
                    --k; // same grid step as the band before: it goes on
                else
                    out[k].start = g;
            }
        } else if (open && prev >= out[k].start + kGrid) {
            // A band closes at a failing tone only once it spans at least one grid step. Opened at
            // 2,000,000, it stays open until a failing tone follows a previous tone at 2,200,000
            // or higher.
            out[k].stop = prev;
            open = false;
            // Closing the last entry ends the scan: later tones are dropped and 1 is returned.
            if (k == out.size() - 1)
                return 1;
            ++k;
        }
        // prev follows only tones inside the range, because skipped tones never reach this line.
        prev = g;
    }
    if (open) {
        SInterferenceBand &b = out[k];
        b.stop = prev;
        // A band still open at the end gets the last in-range tone as its stop. If it is shorter
        // than one step, it is stretched back one step, or folded into the previous band when the
        // stretch would overlap it.
        if (b.stop - b.start < kGrid) {
            uint32_t start = b.stop - kGrid;
            if (k > 0 && start < out[k - 1].stop) {
                out[k - 1].stop = b.stop;
                b = SInterferenceBand{};
            } else {
                b.start = start;
            }
        }
    }
    return 0;
}

// The run minimum is reset even when registration fails. With block_ NULL, the later calls do
// nothing.
int CDslMeasurement::init() {
    reset_run_min();
    if (dsl_shared_memory_interface_register(DSL_BLOCK_KEY, DSL_BLOCK_SIZE, &block_) != 0) {
        block_ = nullptr;
        COEX_ERR(Measurement, "dsl_shared_memory_interface_register failed\n");
        return 1;
    }
    return 0;
}

void CDslMeasurement::exit() {
    dsl_shared_memory_interface_unregister(block_);
    block_ = nullptr;
}

// 127 is the largest int8 value, so the first std::min in measure takes the measured SNR.
void CDslMeasurement::reset_run_min() { run_min_.fill(127); }

void CDslMeasurement::clear_accumulators() {
    reset_run_min();
    bands_.fill(SInterferenceBand{});
}

// Reads the data timestamp under a reader lock and releases it before the event. Returns 1 when
// the data is at least 1 s old: at now 5000, data from 4500 gives 0 and data from 3900 triggers. A
// timestamp in the future gives 0.
int CDslMeasurement::update_dsl_data() {
    if (!block_)
        return 0;
    uint64_t data_ms;
    {
        utils::CShmLock lock(block_, "update_dsl_data", utils::CShmLock::Reader,
                             coex::EModule::Measurement);
        if (!lock.held()) {
            COEX_ERR(Measurement, "[%s]: shm reader lock failed, Error-Code: %i\n",
                     "update_dsl_data", lock.error());
            return 0;
        }
        data_ms = rd<uint64_t>(bytes(block_), DSL_OFF_DATA_TIME);
    }
    uint64_t now = dsl_utils_common_get_curr_timestamp_in_msecs();
    if (now < data_ms || now - data_ms < kStaleMs)
        return 0;
    if (event_ <= 0)
        COEX_ERR(Measurement, "%s: g_dslstat_event_handle <= 0\n", "update_dsl_data");
    else
        vek_event_trigger(event_, kDslStatEvent);
    return 1;
}

// Reads one byte of the block under a reader lock. False when there is no block or no lock, and
// then value is untouched.
bool CDslMeasurement::read_u8(unsigned offset, const char *tag, uint8_t *value) {
    if (!block_)
        return false;
    utils::CShmLock lock(block_, tag, utils::CShmLock::Reader, coex::EModule::Measurement);
    if (!lock.held()) {
        COEX_ERR(Measurement, "[%s]: shm reader lock failed\n", tag);
        return false;
    }
    *value = bytes(block_)[offset];
    return true;
}

// Line state first asks for fresh data if stale; the band plan is read as it is.
bool CDslMeasurement::read_line_state(uint8_t *state) {
    update_dsl_data();
    return read_u8(DSL_OFF_LINE_STATE, "read_line_state", state);
}

bool CDslMeasurement::read_band_plan(uint8_t *plan) {
    return read_u8(DSL_OFF_BAND_PLAN, "read_band_plan", plan);
}

// Takes the run's baseline counters, which measure subtracts for the controlled setup's totals.
// Returns 1 without a block or lock.
int CDslMeasurement::copy_dsl_data(SRunStart *start) {
    update_dsl_data();
    if (!block_)
        return 1;
    utils::CShmLock lock(block_, "copy_dsl_data", utils::CShmLock::Reader,
                         coex::EModule::Measurement);
    if (!lock.held()) {
        COEX_ERR(Measurement, "[%s]: shm reader lock failed\n", "copy_dsl_data");
        return 1;
    }
    const uint8_t *b = bytes(block_);
    start->crc_down = rd<uint32_t>(b, DSL_OFF_DS_CRC);
    start->crc_up = rd<uint32_t>(b, DSL_OFF_US_CRC);
    start->resync = rd<uint16_t>(b, DSL_OFF_RESYNC);
    return 0;
}

// Fills the controlled entry index of setup, or its global measurement. Without a block it returns
// 0 and leaves the record as it was.
int CDslMeasurement::measure(SCoexSetup &setup, const SThresholds &th, bool controlled,
                             unsigned index, const SRunStart *start) {
    if (controlled && index >= COEX_MAX_DEVICES) {
        COEX_ERR(Measurement, "uiIndexControlled out of bounds\n");
        return 1;
    }
    SCoexMeasurement &m = controlled ? setup.ctrl[index].meas : setup.global;
    update_dsl_data();
    if (!block_)
        return 0;
    uint8_t state;
    uint16_t resync;
    {
        utils::CShmLock lock(block_, "measure", utils::CShmLock::Reader,
                             coex::EModule::Measurement);
        if (!lock.held()) {
            COEX_ERR(Measurement, "[%s]: shm reader lock failed\n", "measure");
            return 1;
        }
        const uint8_t *b = bytes(block_);
        const auto *snr = reinterpret_cast<const int8_t *>(b + DSL_OFF_SNR);
        const auto *ref = reinterpret_cast<const int8_t *>(b + DSL_OFF_SNR_MAX);
        std::memcpy(m.mpd, b + DSL_OFF_MPD, sizeof m.mpd);
        std::memcpy(m.mpu, b + DSL_OFF_MPU, sizeof m.mpu);
        m.crd = rd<uint32_t>(b, DSL_OFF_DS_CRC);
        m.cru = rd<uint32_t>(b, DSL_OFF_US_CRC);
        m.atd = rd<uint32_t>(b, DSL_OFF_DS_RATE);
        m.mad = rd<int16_t>(b, DSL_OFF_MAD);
        resync = rd<uint16_t>(b, DSL_OFF_RESYNC);
        state = b[DSL_OFF_LINE_STATE];
        // The run minimum keeps each tone's lowest SNR over every measurement since its last
        // reset.
        for (unsigned t = 0; t < kTones; ++t)
            run_min_[t] = std::min(run_min_[t], snr[t]);
        SLineParams p = read_params(b);
        // The peaks are copied byte for byte into sln, which the static_assert keeps the same size
        // as the library's entries.
        static_assert(sizeof(SCoexPeak) == sizeof(dsl_snr_loss_peak), "peak entries");
        dsl_snr_loss_peak peaks[COEX_PEAKS];
        dsl_utils_coex_collect_snr_loss_peaks(run_min_.data(), ref, kTones, &p.tone_param,
                                              &p.band_plan, &p.group_size, &p.peak_param, peaks,
                                              COEX_PEAKS, kPeakDistance);
        std::memcpy(m.sln, peaks, sizeof m.sln);
    }
    // Indications come only in showtime. On entering showtime the run minimum is reset, which
    // takes effect from the next measurement: this call's peaks already used the older minimum.
    if (state == DSL_LINE_SHOWTIME) {
        if (seen_state_ && prev_state_ != DSL_LINE_SHOWTIME)
            reset_run_min();
        uint32_t ind = 0;
        uint32_t count = 0;
        // Each peak that passes the value and weight thresholds counts. Reaching th.peaks marks
        // SNR loss.
        for (const SCoexPeak &pk : m.sln)
            if (pk.v[2] == 2 && pk.v[3] >= th.value && pk.v[4] >= th.weight)
                ++count;
        if (count >= th.peaks) {
            m.ind_snrl = 1;
            ++m.ind_snr;
            ind |= COEX_IND_SNR_LOSS;
        }
        // The first measurement after start has nothing to compare against.
        if (have_prev_) {
            // Needs a rise above th.crc since the previous showtime measurement: 100 then 150 with
            // th.crc 40 counts, since 50 > 40. A counter that fell counts nothing.
            if (m.crd > prev_crc_down_ && m.crd - prev_crc_down_ > th.crc) {
                ++m.ind_crc;
                ind |= COEX_IND_CRC;
            }
            if (resync != prev_resync_) {
                ++m.ind_synl;
                ind |= COEX_IND_RESYNC;
            }
            if (m.atd < prev_rate_ && prev_rate_ - m.atd > th.rate_drop) {
                ++m.ind_drds;
                ind |= COEX_IND_RATE_DROP;
            }
        }
        // The comparison values are kept only from showtime measurements.
        prev_crc_down_ = m.crd;
        prev_resync_ = resync;
        prev_rate_ = m.atd;
        have_prev_ = true;
        // Controlled records gather indication bits over their run; the global record holds only
        // this measurement's bits.
        m.ind = controlled ? (m.ind | ind) : ind;
    }
    prev_state_ = state;
    seen_state_ = true;
    // For a controlled run, mad and atd keep the lowest value seen (0 meaning none yet). Resync
    // and CRC become differences from the run start, 0 when the counter fell below it.
    if (controlled && start) {
        if (setup.mad == 0 || m.mad < setup.mad)
            setup.mad = m.mad;
        setup.resync_diff =
            resync > start->resync ? static_cast<uint32_t>(resync - start->resync) : 0;
        setup.crd = m.crd > start->crc_down ? m.crd - start->crc_down : 0;
        if (setup.atd == 0 || m.atd < setup.atd)
            setup.atd = m.atd;
        setup.ind_snrl = m.ind_snrl;
    }
    return 0;
}

// Under the writer lock, the max table goes to -128 (0x80) and the min table to 127, so each
// table's next value replaces these start values.
int CDslMeasurement::reset_global_snr_minmax_table() {
    if (!block_)
        return 1;
    utils::CShmLock lock(block_, "reset_global_snr_minmax_table", utils::CShmLock::Writer,
                         coex::EModule::Measurement);
    if (!lock.held())
        return 1;
    auto *b = static_cast<uint8_t *>(dsl_shared_memory_interface_address(block_));
    std::memset(b + DSL_OFF_SNR_MAX, 0x80, kTones);
    std::memset(b + DSL_OFF_SNR_MIN, 127, kTones);
    return 0;
}

// Copies SNR, reference and parameters under the lock, then computes outside it. Returns
// compute_interference_bands's result, or 1 without a block or lock.
int CDslMeasurement::interference_bands() {
    if (!block_)
        return 1;
    std::array<int8_t, kTones> cur{}, ref{};
    SLineParams p;
    {
        utils::CShmLock lock(block_, "interference_bands", utils::CShmLock::Reader,
                             coex::EModule::Measurement);
        if (!lock.held()) {
            COEX_ERR(Measurement, "[%s]: shm reader lock failed\n", "interference_bands");
            return 1;
        }
        const uint8_t *b = bytes(block_);
        std::memcpy(cur.data(), b + DSL_OFF_SNR, kTones);
        std::memcpy(ref.data(), b + DSL_OFF_SNR_MAX, kTones);
        p = read_params(b);
    }
    return compute_interference_bands(cur, ref, p, bands_);
}

} // namespace dsl
