// Value maps, capability and flag bits, RSSI quality and channel spans.
#include "maps.h"

#include <algorithm>
#include <span>

#include <radioctl/radioctl_channel.h>
#include <radioctl/radioctl_str.h>

#include <airconf/airconf.h>

namespace airconf {
namespace {

// One mapping row: when any bit of from is set in the input, all bits of to are set in the output.
struct Bit {
    uint32_t from;
    uint32_t to;
};

// Input bits that no row names are dropped. Example: either WPA_PSK or WPA_ENT alone yields
// WLAN_CAP_WPA.
uint32_t map_bits(uint32_t in, std::span<const Bit> table) {
    uint32_t out = 0;
    for (const Bit &b : table)
        if (in & b.from)
            out |= b.to;
    return out;
}

constexpr Bit kCapabilities[] = {
    {RADIOCTL_CAPABILITY_WPA_PSK | RADIOCTL_CAPABILITY_WPA_ENT, WLAN_CAP_WPA},
    {RADIOCTL_CAPABILITY_WPA2_PSK | RADIOCTL_CAPABILITY_WPA2_ENT, WLAN_CAP_WPA2},
    {RADIOCTL_CAPABILITY_WPS, WLAN_CAP_WPS},
    {RADIOCTL_CAPABILITY_WME, WLAN_CAP_WME},
    {RADIOCTL_CAPABILITY_QCA, WLAN_CAP_QCA},
    {RADIOCTL_CAPABILITY_PRIVACY, WLAN_CAP_PRIV},
    {RADIOCTL_CAPABILITY_STBC, WLAN_CAP_STBC},
    {RADIOCTL_CAPABILITY_TXBF, WLAN_CAP_TXBF},
    {RADIOCTL_CAPABILITY_LDPC, WLAN_CAP_LDPC},
    {RADIOCTL_CAPABILITY_VEK, WLAN_CAP_VEK},
    {RADIOCTL_CAPABILITY_VEKWDS, WLAN_CAP_VEKWDS2},
    {RADIOCTL_CAPABILITY_MUMIMO, WLAN_CAP_MUMIMO},
    {RADIOCTL_CAPABILITY_2GHZ, WLAN_CAP_2GHZ},
    {RADIOCTL_CAPABILITY_5GHZ, WLAN_CAP_5GHZ},
    {RADIOCTL_CAPABILITY_RRM, WLAN_CAP_RRM},
    {RADIOCTL_CAPABILITY_FBT, WLAN_CAP_FBT},
    {RADIOCTL_CAPABILITY_BTM, WLAN_CAP_BTM},
    {RADIOCTL_CAPABILITY_11N_2G_256QAM, WLAN_CAP_256QAM},
    {RADIOCTL_CAPABILITY_WPA3_PSK, WLAN_CAP_WPA3},
    {RADIOCTL_CAPABILITY_OWE, WLAN_CAP_OWE},
    {RADIOCTL_CAPABILITY_OWE_TRANS, WLAN_CAP_OWE_TRANS},
    {RADIOCTL_CAPABILITY_11AC_1024QAM, WLAN_CAP_1024QAM},
    {RADIOCTL_CAPABILITY_6GHZ, WLAN_CAP_6GHZ},
};

// Station flag bits, one source bit per row; bits not listed do not reach the output.
constexpr Bit kStationFlags[] = {
    {0x20, 0x1},         {0x10, 0x2},         {0x20000000, 0x4},     {0x100, 0x10},
    {0x800, 0x20},       {0x200, 0x40},       {0x8000, 0x80},        {0x4000, 0x100},
    {0x2000, 0x200},     {0x1000, 0x400},     {0x400, 0x800},        {0x10000, 0x1000},
    {0x20000, 0x2000},   {0x40000, 0x4000},   {0x80000, 0x8000},     {0x100000, 0x10000},
    {0x200000, 0x20000}, {0x400000, 0x40000}, {0x4000000, 0x400000}, {0x8000000, 0x800000},
};

// Width of a channel block in channel numbers: 4 for 20 MHz up to 64 for 320 MHz; 80+80 counts
// like 160, and an unknown width gives 1.
int step_of(uint16_t width) {
    switch (width) {
    case RADIOCTL_CHANNEL_WIDTH_20: return 4;
    case RADIOCTL_CHANNEL_WIDTH_40: return 8;
    case RADIOCTL_CHANNEL_WIDTH_80: return 16;
    case RADIOCTL_CHANNEL_WIDTH_80P80: return 32;
    case RADIOCTL_CHANNEL_WIDTH_160: return 32;
    case RADIOCTL_CHANNEL_WIDTH_320: return 64;
    default: return 1;
    }
}

// Clamps to a byte: -2 becomes 0 and 300 becomes 255.
uint8_t to_byte(int v) { return static_cast<uint8_t>(std::clamp(v, 0, 255)); }

// Blocks of step channels on a grid whose first channel is first, kept inside
// [low, high].
ChannelSpan grid_span(int c, int step, int first, int low, int high) {
    // Example: channel 44 at step 8 on the grid from 36 gives block index (44-36)/8 = 1, lowest
    // 8+36-2 = 42, highest 50, so the span is 44, 42, 50. Channel 36 at step 4 gives 34, raised to
    // the bound 36.
    int lowest = step * ((c - first) / step) + first - 2;
    int highest = lowest + step;
    return {to_byte(c), to_byte(std::max(lowest, low)), to_byte(std::min(highest, high))};
}

// Three channels are added on the side given by side and two on the other, clamped to 1..13;
// channel 6 with side 1 gives 4..9, channel 1 with side -1 gives 1..3.
ChannelSpan span_2g(int c, int side) {
    int lowest = side < 0 ? c - 3 : c - 2;
    int highest = side > 0 ? c + 3 : c + 2;
    return {to_byte(c), to_byte(std::max(lowest, 1)), to_byte(std::min(highest, 13))};
}

} // namespace

// Unlisted states map to 1.
uint32_t map_station_state(uint32_t state) {
    switch (state) {
    case 1: return 0;
    case 2: return 0;
    case 3: return 4;
    case 4: return 5;
    case 5: return 0;
    default: return 1;
    }
}

// Any other station type maps to 0.
uint8_t map_station_type(uint8_t type) {
    switch (type) {
    case RADIOCTL_STATION_TYPE_VEK_STA: return 1;
    case RADIOCTL_STATION_TYPE_VEK_AP: return 2;
    case RADIOCTL_STATION_TYPE_VEK_AP_STALINK: return 3;
    default: return 0;
    }
}

// Unlisted security types map to 254.
uint8_t map_cipher(uint8_t security) {
    switch (security) {
    case RADIOCTL_SECURITY_NONE: return 6;
    case RADIOCTL_SECURITY_WPAPSK: return 1;
    case RADIOCTL_SECURITY_WPA2PSK: return 3;
    case RADIOCTL_SECURITY_OWE: return 3;
    default: return 254;
    }
}

uint8_t map_band(uint32_t band) {
    switch (band) {
    case RADIOCTL_RADIO_BAND_2_4GHZ: return WLAN_BAND_2_4GHZ;
    case RADIOCTL_RADIO_BAND_5GHZ: return WLAN_BAND_5GHZ;
    case RADIOCTL_RADIO_BAND_6GHZ: return WLAN_BAND_6GHZ;
    default: return WLAN_BAND_NONE;
    }
}

// Any value other than the three WLAN_BAND_* bands gives 5.
uint8_t map_band_to_interface(int band) {
    switch (band) {
    case WLAN_BAND_2_4GHZ: return RADIOCTL_RADIO_BAND_2_4GHZ;
    case WLAN_BAND_5GHZ: return RADIOCTL_RADIO_BAND_5GHZ;
    case WLAN_BAND_6GHZ: return RADIOCTL_RADIO_BAND_6GHZ;
    default: return 5;
    }
}

// Unknown widths report 20; 80+80 reports 160 like 160.
uint16_t map_width_to_mhz(uint16_t width) {
    switch (width) {
    case RADIOCTL_CHANNEL_WIDTH_40: return 40;
    case RADIOCTL_CHANNEL_WIDTH_80: return 80;
    case RADIOCTL_CHANNEL_WIDTH_80P80: return 160;
    case RADIOCTL_CHANNEL_WIDTH_160: return 160;
    case RADIOCTL_CHANNEL_WIDTH_320: return 320;
    default: return 20;
    }
}

uint32_t map_capabilities(uint32_t caps) { return map_bits(caps, kCapabilities); }

uint32_t map_station_flags(uint32_t flags) { return map_bits(flags, kStationFlags); }

// Piecewise linear in three ranges. Examples: 165 gives 0/100+1 = 1; 180 gives (56160-51480)/100+1
// = 47; 190 gives (38000-31200)/100+1 = 69; 201 gives (5226+3774)/100+1 = 91; 255 gives 105.
// Inputs below 165 give 0.
uint8_t rssi_quality(uint8_t a) {
    int m, k;
    if (a > 200) {
        m = 26;
        k = 3774;
    } else if (a >= 181) {
        m = 200;
        k = -31200;
    } else if (a >= 165) {
        m = 312;
        k = -51480;
    } else {
        return 0;
    }
    return static_cast<uint8_t>((m * a + k) / 100 + 1);
}

ChannelSpan channel_span(const radioctl_channel_info &ci) {
    int c = static_cast<int>(radioctl_frequency_to_channel(ci.primary));
    int step = step_of(ci.width);
    // side is 1 when the primary lies below the centre and -1 otherwise, including 20 MHz, where
    // primary and centre are equal.
    int side = ci.primary < ci.centre ? 1 : -1;
    switch (radioctl_frequency_to_radio_band(ci.primary)) {
    case RADIOCTL_RADIO_BAND_2_4GHZ: return span_2g(c, side);
    case RADIOCTL_RADIO_BAND_5GHZ:
        // Channels from 149 use the upper 5 GHz grid bounded by 177; lower ones use the grid from
        // 36, bounded by 140 except that channel 144 is allowed up to 144.
        if (c >= 149)
            return grid_span(c, step, 149, 149, 177);
        return grid_span(c, step, 36, 36, c == 144 ? 144 : 140);
    case RADIOCTL_RADIO_BAND_6GHZ: return grid_span(c, step, 1, 1, 233);
    // When the frequency's band is unknown, the channel number alone picks the rule; above 140 the
    // span is the channel itself on all three fields.
    default:
        if (c < 36)
            return span_2g(c, side);
        if (c <= 140)
            return grid_span(c, step, 36, 36, 140);
        return {to_byte(c), to_byte(c), to_byte(c)};
    }
}

} // namespace airconf
