// Units, status words and the small value types.
#include <radioctl/radioctl_types.h>

#include <cfloat>
#include <cmath>
#include <cstring>

namespace {

template <typename T>
int order(T a, T b) {
    // Gives -1, 0 or 1, so chained comparisons below can test the result with if (int r = ...).
    return a < b ? -1 : (a > b ? 1 : 0);
}

// Length byte first, then the text as strncmp sees it (up to the first zero).
int compare_text(uint8_t la, const void *sa, uint8_t lb, const void *sb, size_t n) {
    // The length decides first, so a length of 3 sorts before 5 whatever the bytes. Equal lengths
    // compare up to the whole array size, so bytes past len count too, unless a zero byte ends
    // strncmp earlier.
    if (la != lb)
        return order(la, lb);
    return std::strncmp(static_cast<const char *>(sa), static_cast<const char *>(sb), n);
}

constexpr radioctl_wlan_mode kAllModes = 0x7f;
constexpr radioctl_wlan_mode k5GhzOnly = RADIOCTL_WLAN_MODE_11A | RADIOCTL_WLAN_MODE_11AC;
constexpr radioctl_wlan_mode k24GhzOnly = RADIOCTL_WLAN_MODE_11B | RADIOCTL_WLAN_MODE_11G;

// Float to byte by truncation; the caller has already ruled out values outside
// 0..255, so only not-a-number is left to catch.
uint8_t truncate_to_byte(float v) {
    // Also true for negative input, so everything below 0 becomes 0, not only not-a-number.
    if (!(v >= 0.0f))
        return 0;
    // The mask only keeps the cast in byte range; the callers have already limited v to 0..254.
    return static_cast<uint8_t>(static_cast<unsigned>(v) & 0xffu);
}

} // namespace

extern "C" {

int radioctl_types_channel_info_compare(const radioctl_channel_info *a,
                                        const radioctl_channel_info *b) {
    // A null record sorts before any other, and two nulls compare equal: order(false, true) is -1.
    if (!a || !b)
        return order(a != nullptr, b != nullptr);
    // Fields compare in the order primary, centre, width, puncture_map; the first that differs
    // decides.
    if (int r = order(a->primary, b->primary))
        return r;
    if (int r = order(a->centre, b->centre))
        return r;
    if (int r = order(a->width, b->width))
        return r;
    return order(a->puncture_map, b->puncture_map);
}

int radioctl_types_ssid_compare(const radioctl_ssid *a, const radioctl_ssid *b) {
    if (!a || !b)
        return order(a != nullptr, b != nullptr);
    return compare_text(a->len, a->ssid, b->len, b->ssid, sizeof a->ssid);
}

int radioctl_types_key_compare(const radioctl_key *a, const radioctl_key *b) {
    if (!a || !b)
        return order(a != nullptr, b != nullptr);
    return compare_text(a->len, a->key, b->len, b->key, sizeof a->key);
}

int radioctl_types_string_compare(const radioctl_string *a, const radioctl_string *b) {
    if (!a || !b)
        return order(a != nullptr, b != nullptr);
    return compare_text(a->len, a->str, b->len, b->str, sizeof a->str);
}

int radioctl_wlan_mode_is_valid(radioctl_wlan_mode mode) {
    // 0 and anything above kAllModes fail first. Then a mode that mixes a 5 GHz-only bit with a
    // 2.4 GHz-only bit fails, e.g. 11A | 11G gives 0.
    if (mode < 1 || mode > kAllModes)
        return 0;
    return ((mode & k5GhzOnly) && (mode & k24GhzOnly)) ? 0 : 1;
}

radioctl_channel_width radioctl_get_highest_channel_width_from_mode(radioctl_wlan_mode mode) {
    if (!radioctl_wlan_mode_is_valid(mode))
        return RADIOCTL_CHANNEL_WIDTH_INVALID;
    // The widest standard present wins: 11N | 11BE gives 320, 11N alone gives 40, and 11B | 11G
    // gives 20.
    if (mode & RADIOCTL_WLAN_MODE_11BE)
        return RADIOCTL_CHANNEL_WIDTH_320;
    if (mode & (RADIOCTL_WLAN_MODE_11AC | RADIOCTL_WLAN_MODE_11AX))
        return RADIOCTL_CHANNEL_WIDTH_160;
    if (mode & RADIOCTL_WLAN_MODE_11N)
        return RADIOCTL_CHANNEL_WIDTH_40;
    return RADIOCTL_CHANNEL_WIDTH_20;
}

// v 20 gives 0 dB and v 0 gives -10 dB; dB_to_radioctl_rsni_val below inverts it.
float radioctl_rsni_val_to_dB(int32_t v) { return static_cast<float>(v) / 2.0f - 10.0f; }

// v 220 gives 0 dBm and v 0 gives -110 dBm.
float radioctl_rcpi_val_to_dBm(uint8_t v) { return static_cast<float>(v) / 2.0f - 110.0f; }

float radioctl_anpi_val_to_dBm(uint8_t v) { return radioctl_rcpi_val_to_dBm(v); }

uint8_t dB_to_radioctl_rsni_val(float dB) {
    if (std::isnan(dB) || dB < -10.0f)
        return 0;
    // 117 dB maps to (117 + 10) * 2 = 254, so anything above is clamped to that; 3.7 dB gives
    // 27.4, truncated to 27.
    if (dB > 117.0f)
        return 254;
    return truncate_to_byte((dB + 10.0f) * 2.0f);
}

uint8_t dBm_to_radioctl_rcpi_val(float dBm) {
    if (std::isnan(dBm) || dBm < -109.5f)
        return 0;
    // 0 dBm and above give 220, the value that radioctl_rcpi_val_to_dBm maps back to 0 dBm; -109.5
    // dBm gives exactly 1.
    if (dBm >= 0.0f)
        return 220;
    return truncate_to_byte((dBm + 110.0f) * 2.0f);
}

uint8_t dBm_to_radioctl_anpi_val(float dBm) { return dBm_to_radioctl_rcpi_val(dBm); }

float radioctl_dB_to_factor(float dB) { return std::pow(10.0f, dB / 10.0f); }

// The same formula read against 1 mW: 0 dBm gives 1 mW and 20 dBm gives 100 mW.
float radioctl_dBm_to_power_mW(float dBm) { return radioctl_dB_to_factor(dBm); }

float radioctl_calculate_rsni_dB(float signal, float noise) {
    // With zero noise, any positive signal gives FLT_MAX, and zero or negative signal gives
    // -FLT_MAX.
    if (noise == 0.0f)
        return signal > 0.0f ? FLT_MAX : -FLT_MAX;
    // Signal 11 over noise 1 gives a ratio of 10, so 10 dB. A ratio of 0 or less, or not-a-number,
    // gives -FLT_MAX.
    float ratio = signal / noise - 1.0f;
    if (!(ratio > 0.0f))
        return -FLT_MAX;
    return 10.0f * std::log10(ratio);
}

} // extern "C"
