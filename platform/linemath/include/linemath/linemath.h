/* DSL tone and time helpers of the DSL subsystem. */
#ifndef LINEMATH_H
#define LINEMATH_H

#include <stdint.h>

#if defined(__GNUC__)
#define LINEMATH_API __attribute__((visibility("default")))
#else
#define LINEMATH_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The DSL carrier spacing in Hz times 10 (4312.5 Hz). */
#define LINEMATH_TONE_SPACING_DHZ 43125u

/* One SNR-loss peak as the peak search fills it. */
typedef struct dsl_snr_loss_peak {
    uint32_t tone; /* SNR table index of the peak */
    uint32_t freq_hz; /* its frequency */
    uint32_t kind; /* 0 empty, 1 outside the powerline band, 2 inside it */
    uint32_t loss; /* reference minus run minimum at the peak, dB */
    uint32_t width; /* neighbouring tones with at least half that loss, the peak included */
} dsl_snr_loss_peak;

/* Frequency of SNR table entry tone: tone x group x spacing x mult Hz, with
 * mult = tone_param and group = group_size (each 0 counts as 1); band_plan is
 * accepted for every value. 0, or -1 for a NULL result. */
LINEMATH_API int dsl_utils_common_tone_to_freq_hz(uint8_t tone_param, uint8_t band_plan,
                                                  uint16_t group_size, uint32_t tone,
                                                  uint32_t *freq_hz);

/* *inband := 1 when freq_hz lies in the powerline band (1.8 to 86.13 MHz
 * without the amateur-radio notches), else 0. 0, or -1 for a NULL result. */
LINEMATH_API int dsl_utils_coex_is_plc_inband(uint32_t freq_hz, int *inband);

/* Fills out[0..entries-1] with the SNR-loss peaks of run_min against ref over
 * tones entries: repeatedly the tone with the largest loss (ref - run_min, the
 * lowest tone among equals) that is at least min_distance tones away from
 * every peak taken so far, while a loss above 0 is left; unused entries are
 * zero. Tones whose run minimum is 127 (never measured) have no loss. width
 * counts at most *peak_param tones (0: no limit). The count of peaks, or -1
 * for NULL arguments. */
LINEMATH_API int dsl_utils_coex_collect_snr_loss_peaks(
    const int8_t *run_min, const int8_t *ref, uint32_t tones, const uint8_t *tone_param,
    const uint8_t *band_plan, const uint16_t *group_size, const uint16_t *peak_param,
    dsl_snr_loss_peak *out, uint32_t entries, uint32_t min_distance);

/* Milliseconds of the select loop's clock of libvekcsock (the monotonic clock,
 * or the test clock that its tests step). */
LINEMATH_API uint64_t dsl_utils_common_get_curr_timestamp_in_msecs(void);

#ifdef __cplusplus
}
#endif

#endif
