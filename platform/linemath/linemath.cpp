// DSL tone arithmetic, the powerline band and the SNR-loss peak search.
#include <linemath/linemath.h>

#include <vekcsock/vekcsock_test.h>

#include <array>
#include <cstdlib>

namespace {

// Both ends of a range, in Hz, are part of it.
struct Notch {
    uint32_t from, to;
};

// Amateur-radio bands that powerline adapters leave out.
constexpr std::array<Notch, 8> kNotches{{{3500000, 4000000},
                                         {7000000, 7300000},
                                         {10100000, 10150000},
                                         {14000000, 14350000},
                                         {18068000, 18168000},
                                         {21000000, 21450000},
                                         {24890000, 24990000},
                                         {28000000, 29700000}}};
// Both limits are part of the powerline band.
constexpr uint32_t kPlcLow = 1800000;
constexpr uint32_t kPlcHigh = 86130000;

} // namespace

extern "C" {

// The band plan argument has no name and is never read. Example: tone 100, group 2, mult 1 gives
// 100 x 2 x 43125 = 8625000 in tenths of a Hz, which is 862500 Hz.
int dsl_utils_common_tone_to_freq_hz(uint8_t tone_param, uint8_t, uint16_t group_size,
                                     uint32_t tone, uint32_t *freq_hz) {
    if (!freq_hz)
        return -1;
    uint64_t mult = tone_param ? tone_param : 1;
    uint64_t group = group_size ? group_size : 1;
    uint64_t dhz = static_cast<uint64_t>(tone) * group * mult * LINEMATH_TONE_SPACING_DHZ;
    // The division drops the tenth, so tone 1 at group 1 and mult 1 gives 4312 Hz instead of
    // 4312.5; results above UINT32_MAX are held at UINT32_MAX.
    uint64_t hz = dhz / 10;
    *freq_hz = hz > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(hz);
    return 0;
}

int dsl_utils_coex_is_plc_inband(uint32_t freq_hz, int *inband) {
    if (!inband)
        return -1;
    // The notches are checked after the band test: 7.1 MHz lies inside the band but falls in the
    // 7.0 to 7.3 MHz notch, so the result is 0.
    bool in = freq_hz >= kPlcLow && freq_hz <= kPlcHigh;
    for (const auto &n : kNotches)
        if (freq_hz >= n.from && freq_hz <= n.to)
            in = false;
    *inband = in ? 1 : 0;
    return 0;
}

int dsl_utils_coex_collect_snr_loss_peaks(const int8_t *run_min, const int8_t *ref, uint32_t tones,
                                          const uint8_t *tone_param, const uint8_t *band_plan,
                                          const uint16_t *group_size, const uint16_t *peak_param,
                                          dsl_snr_loss_peak *out, uint32_t entries,
                                          uint32_t min_distance) {
    if (!run_min || !ref || !tone_param || !band_plan || !group_size || !peak_param || !out)
        return -1;
    // Every entry is zeroed first, so entries the search does not fill read as kind 0.
    for (uint32_t e = 0; e < entries; ++e)
        out[e] = dsl_snr_loss_peak{};
    // Loss never goes below 0, and a run minimum of 127 gives 0 whatever ref holds.
    auto loss = [&](uint32_t t) -> int {
        if (run_min[t] == 127)
            return 0;
        int l = ref[t] - run_min[t];
        return l > 0 ? l : 0;
    };
    uint32_t found = 0;
    // Each pass scans every tone. The strict > keeps the lowest tone among equal losses, and a
    // tone counts only if it is at least min_distance away from every peak found so far.
    while (found < entries) {
        int best = 0;
        uint32_t at = 0;
        for (uint32_t t = 0; t < tones; ++t) {
            int l = loss(t);
            if (l <= best)
                continue;
            bool near = false;
            for (uint32_t e = 0; e < found; ++e) {
                uint32_t d = t > out[e].tone ? t - out[e].tone : out[e].tone - t;
                if (d < min_distance)
                    near = true;
            }
            if (!near) {
                best = l;
                at = t;
            }
        }
        // The search stops when no eligible tone with a loss above 0 is left, so found can be less
        // than entries.
        if (best == 0)
            break;
        dsl_snr_loss_peak &p = out[found++];
        p.tone = at;
        // Both helpers get non-NULL result pointers here, so they return 0 and their return values
        // are ignored.
        dsl_utils_common_tone_to_freq_hz(*tone_param, *band_plan, *group_size, at, &p.freq_hz);
        int in = 0;
        dsl_utils_coex_is_plc_inband(p.freq_hz, &in);
        p.kind = in ? 2 : 1;
        p.loss = static_cast<uint32_t>(best);
        // Width counts outward from the peak while 2 x loss >= best, a test that needs no
        // division. Example: best 10, losses to the left of 6 then 4, to the right of 5: the left
        // side adds one tone (6 passes, 4 stops) and the right side adds one, giving a width of 3.
        uint32_t width = 1;
        uint32_t limit = *peak_param;
        // The form t-- > 0 handles tone 0 and then stops without the unsigned value wrapping. The
        // left side is counted first, so a limit can be used up before any tone to the right is
        // counted.
        for (uint32_t t = at; t-- > 0 && 2 * loss(t) >= best && (!limit || width < limit);)
            ++width;
        for (uint32_t t = at + 1; t < tones && 2 * loss(t) >= best && (!limit || width < limit);
             ++t)
            ++width;
        p.width = width;
    }
    return static_cast<int>(found);
}

// Reads the clock declared in the vekcsock test header, which tests can step.
uint64_t dsl_utils_common_get_curr_timestamp_in_msecs(void) { return csock_test_clock_now_ms(); }

} // extern "C"
