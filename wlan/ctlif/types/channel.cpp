// Channel arithmetic: frequencies, channel numbers, blocks, puncturing, and
// channel information against a channel list.
#include <radioctl/radioctl_channel.h>
#include <radioctl/radioctl_str.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <span>

#include "log.h"

namespace {

constexpr const char *kTag = "radioctl_types_util";

// Every create call writes this to the output before any check, so a failed call leaves a zeroed
// channel carrying the invalid puncture sentinel rather than stale data. Field order is primary,
// centre, width, puncture map.
constexpr radioctl_channel_info kInvalidChannel = {0, 0, 0,
                                                   RADIOCTL_CHANNEL_INFO_INVALID_PUNCTURE_MAP};

// The public functions take frequencies in kHz, while the tables below hold MHz; multiplying a
// table value by kMHz compares like with like, e.g. 5180 * 1000 = 5180000.
constexpr uint32_t kMHz = 1000;

// The 5 GHz primary channels (MHz).
constexpr std::array<uint16_t, 28> k5GhzPrimaries = {
    5180, 5200, 5220, 5240, 5260, 5280, 5300, 5320, 5500, 5520, 5540, 5560, 5580, 5600,
    5620, 5640, 5660, 5680, 5700, 5720, 5745, 5765, 5785, 5805, 5825, 5845, 5865, 5885};

// A block of adjacent 20 MHz channels by the primaries at its ends (MHz).
struct Block {
    // The ends are primary frequencies, not edges, so the centre is their midpoint: {5180, 5240}
    // gives 5210 MHz.
    uint16_t lowest;
    uint16_t highest;
};

// Only primaries inside one of these pairs can form a 5 GHz 40 MHz channel; blocks_for picks the
// table by band and width.
constexpr Block k5Ghz40[] = {{5180, 5200}, {5220, 5240}, {5260, 5280}, {5300, 5320}, {5500, 5520},
                             {5540, 5560}, {5580, 5600}, {5620, 5640}, {5660, 5680}, {5700, 5720},
                             {5745, 5765}, {5785, 5805}, {5825, 5845}, {5865, 5885}};
constexpr Block k5Ghz80[] = {{5180, 5240}, {5260, 5320}, {5500, 5560}, {5580, 5640},
                             {5660, 5720}, {5745, 5805}, {5825, 5885}};
// Each 160 MHz block holds eight primaries; the gap between 5320 and 5500 means no block spans it.
constexpr Block k5Ghz160[] = {{5180, 5320}, {5500, 5640}, {5745, 5885}};

// 6 GHz blocks follow from the channel raster: count blocks of a span, stepping by step.
template <size_t N>
constexpr std::array<Block, N> raster(uint16_t span, uint16_t step) {
    // Worked case: raster<6>(300, 160) at k = 5 gives lowest 5955 + 800 = 6755 and highest 7055,
    // so the centre is 6905 MHz.
    std::array<Block, N> blocks{};
    for (size_t k = 0; k < N; ++k) {
        blocks[k].lowest = static_cast<uint16_t>(5955 + step * k);
        blocks[k].highest = static_cast<uint16_t>(5955 + step * k + span);
    }
    return blocks;
}

constexpr auto k6Ghz40 = raster<29>(20, 40);
constexpr auto k6Ghz80 = raster<14>(60, 80);
constexpr auto k6Ghz160 = raster<7>(140, 160);
// The step of 160 is shorter than the 300 span, so neighbouring 320 MHz blocks share half their
// channels and one primary can sit in two blocks; create_channel_info settles that with ext_high.
constexpr auto k6Ghz320 = raster<6>(300, 160); // overlapping halves
// The raster's last blocks are pinned here: 5955 + 28 * 40 + 20 = 7095, and 5955 + 13 * 80 + 60 =
// 7055.
static_assert(k6Ghz40.back().highest == 7095 && k6Ghz80.back().highest == 7055);
static_assert(k6Ghz160.back().lowest == 6915 && k6Ghz320.back().lowest == 6755);

// Bit k of a puncture map stands for the k-th 20 MHz sub-channel counted from the low edge. For a
// given width, only the masks listed in its table are accepted.
constexpr uint16_t k80Patterns[] = {0x0001, 0x0002, 0x0004, 0x0008};
constexpr uint16_t k160Patterns[] = {0x0001, 0x0002, 0x0004, 0x0008, 0x0010, 0x0020,
                                     0x0040, 0x0080, 0x0003, 0x000c, 0x0030, 0x00c0};
constexpr uint16_t k320Patterns[] = {
    0x0003, 0x000c, 0x0030, 0x00c0, 0x0300, 0x0c00, 0x3000, 0xc000, 0x000f, 0x00f0, 0x0f00, 0xf000,
    0xf003, 0xf00c, 0xf030, 0xf0c0, 0xf300, 0xfc00, 0x003f, 0x00cf, 0x030f, 0x0c0f, 0x300f, 0xc00f};

bool contains(std::span<const uint16_t> list, uint16_t v) {
    return std::find(list.begin(), list.end(), v) != list.end();
}

// An empty span (2.4 GHz, 20 MHz or an unknown width) makes the block loop in create_channel_info
// find nothing, so centre stays 0 and creation fails.
std::span<const Block> blocks_for(radioctl_radio_band band, radioctl_channel_width width) {
    if (band == RADIOCTL_RADIO_BAND_5GHZ) {
        switch (width) {
        case RADIOCTL_CHANNEL_WIDTH_40: return k5Ghz40;
        case RADIOCTL_CHANNEL_WIDTH_80: return k5Ghz80;
        case RADIOCTL_CHANNEL_WIDTH_160: return k5Ghz160;
        default: return {};
        }
    }
    if (band == RADIOCTL_RADIO_BAND_6GHZ) {
        switch (width) {
        case RADIOCTL_CHANNEL_WIDTH_40: return k6Ghz40;
        case RADIOCTL_CHANNEL_WIDTH_80: return k6Ghz80;
        case RADIOCTL_CHANNEL_WIDTH_160: return k6Ghz160;
        case RADIOCTL_CHANNEL_WIDTH_320: return k6Ghz320;
        default: return {};
        }
    }
    return {};
}

// An empty list may have null entries, and span(nullptr, 0) then iterates nothing; a non-empty
// list needs storage.
bool list_usable(const radioctl_channel_list *list) {
    return list && (list->count == 0 || list->entries);
}

} // namespace

extern "C" {

// Primaries are 2.4 GHz channels 1 to 13 on the 5 MHz grid plus 2484000, the exact MHz values in
// the 5 GHz table, and every 20 MHz step from 5955000 in 6 GHz. The 0xffff bound stops the
// uint16_t cast from wrapping a huge value onto a table entry.
int radioctl_frequency_is_primary(uint32_t f) {
    if (f >= 2412000 && f <= 2472000)
        return (f - 2412000) % 5000 == 0;
    if (f == 2484000)
        return 1;
    if (f % kMHz == 0 && f / kMHz <= 0xffff &&
        contains(k5GhzPrimaries, static_cast<uint16_t>(f / kMHz)))
        return 1;
    if (f >= 5955000 && f <= 7124999)
        return (f - 5955000) % 20000 == 0;
    return 0;
}

// Each range subtracts its own base and divides by 5000, truncating off-grid values: 2437000 gives
// 6, 5180000 gives 36, 5955000 gives 1. In the 60 GHz range the step is 2160000, so 58320000 gives
// 1. Gaps and anything at or below 2407000 give 0.
uint32_t radioctl_frequency_to_channel(uint32_t f) {
    if (f <= 2407000)
        return 0;
    if (f <= 2483999)
        return (f - 2407000) / 5000;
    if (f == 2484000)
        return 14;
    if (f <= 5000000)
        return 0;
    if (f <= 5929999)
        return (f - 5000000) / 5000;
    if (f <= 5954999)
        return (f - 5925000) / 5000;
    if (f <= 7124999)
        return (f - 5950000) / 5000;
    if (f >= 56160001 && f <= 64800000)
        return (f - 56160000) / 2160000;
    return 0;
}

// Frequencies between 5330000 and 5490000, or between 5895000 and 5945000, belong to no band.
radioctl_radio_band radioctl_frequency_to_radio_band(uint32_t f) {
    if (f >= 2401000 && f <= 2495000)
        return RADIOCTL_RADIO_BAND_2_4GHZ;
    if ((f >= 5170000 && f <= 5330000) || (f >= 5490000 && f <= 5895000))
        return RADIOCTL_RADIO_BAND_5GHZ;
    if (f >= 5945000 && f <= 7125000)
        return RADIOCTL_RADIO_BAND_6GHZ;
    return RADIOCTL_RADIO_BAND_NONE;
}

// 2.4 and 6 GHz are not split, so they report FULL; only 5 GHz separates a low and a high part.
radioctl_radio_sub_band radioctl_frequency_to_radio_sub_band(uint32_t f) {
    if (f >= 5490000 && f <= 5895000)
        return RADIOCTL_RADIO_SUB_BAND_HIGH;
    if (f >= 5170000 && f <= 5330000)
        return RADIOCTL_RADIO_SUB_BAND_LOW;
    if ((f >= 2401000 && f <= 2495000) || (f >= 5945000 && f <= 7125000))
        return RADIOCTL_RADIO_SUB_BAND_FULL;
    return RADIOCTL_RADIO_SUB_BAND_NONE;
}

// 6 GHz channel numbers overlap both other ranges, so this never returns 6 GHz; 15 to 35 and above
// 177 give NONE.
radioctl_radio_band radioctl_channel_to_radio_band(uint32_t channel) {
    if (channel >= 1 && channel <= 14)
        return RADIOCTL_RADIO_BAND_2_4GHZ;
    if (channel >= 36 && channel <= 177)
        return RADIOCTL_RADIO_BAND_5GHZ;
    return RADIOCTL_RADIO_BAND_NONE;
}

uint32_t radioctl_frequency_from_channel_and_band(uint32_t channel, radioctl_radio_band band) {
    return radioctl_radio_band_and_channel_to_frequency(band, channel);
}

// There is no range check on channel, so any number maps linearly within the band, e.g. 5 GHz
// channel 36 gives 5180000. Only 2.4 GHz channel 14 breaks the linear rule.
uint32_t radioctl_radio_band_and_channel_to_frequency(radioctl_radio_band band, uint32_t channel) {
    switch (band) {
    case RADIOCTL_RADIO_BAND_2_4GHZ: return channel == 14 ? 2484000 : 2407000 + 5000 * channel;
    case RADIOCTL_RADIO_BAND_5GHZ: return 5000000 + 5000 * channel;
    case RADIOCTL_RADIO_BAND_6GHZ: return 5950000 + 5000 * channel;
    default: return 0;
    }
}

uint32_t radioctl_channel_width_to_frequency(radioctl_channel_width width) {
    switch (width) {
    case RADIOCTL_CHANNEL_WIDTH_20: return 20000;
    case RADIOCTL_CHANNEL_WIDTH_40: return 40000;
    case RADIOCTL_CHANNEL_WIDTH_80:
    // 80+80 reports the span of one 80 MHz segment, not the sum.
    case RADIOCTL_CHANNEL_WIDTH_80P80: return 80000;
    case RADIOCTL_CHANNEL_WIDTH_160: return 160000;
    case RADIOCTL_CHANNEL_WIDTH_320: return 320000;
    default: return 0;
    }
}

// Only exact kHz values match, and 80000 always maps back to plain 80, never to 80+80.
radioctl_channel_width radioctl_frequency_to_channel_width(uint32_t bandwidth) {
    switch (bandwidth) {
    case 20000: return RADIOCTL_CHANNEL_WIDTH_20;
    case 40000: return RADIOCTL_CHANNEL_WIDTH_40;
    case 80000: return RADIOCTL_CHANNEL_WIDTH_80;
    case 160000: return RADIOCTL_CHANNEL_WIDTH_160;
    case 320000: return RADIOCTL_CHANNEL_WIDTH_320;
    default: return RADIOCTL_CHANNEL_WIDTH_INVALID;
    }
}

// Width 320 and unknown values return INVALID, which ends any widening loop.
radioctl_channel_width radioctl_channel_width_higher(radioctl_channel_width width) {
    switch (width) {
    case RADIOCTL_CHANNEL_WIDTH_20: return RADIOCTL_CHANNEL_WIDTH_40;
    case RADIOCTL_CHANNEL_WIDTH_40: return RADIOCTL_CHANNEL_WIDTH_80;
    case RADIOCTL_CHANNEL_WIDTH_80: return RADIOCTL_CHANNEL_WIDTH_160;
    case RADIOCTL_CHANNEL_WIDTH_160: return RADIOCTL_CHANNEL_WIDTH_320;
    default: return RADIOCTL_CHANNEL_WIDTH_INVALID;
    }
}

// The widest-to-narrowest loop in radioctl_get_max_clear_channel_info stops when this returns
// INVALID after 20 MHz.
radioctl_channel_width radioctl_channel_width_lower(radioctl_channel_width width) {
    switch (width) {
    case RADIOCTL_CHANNEL_WIDTH_40: return RADIOCTL_CHANNEL_WIDTH_20;
    case RADIOCTL_CHANNEL_WIDTH_80: return RADIOCTL_CHANNEL_WIDTH_40;
    case RADIOCTL_CHANNEL_WIDTH_160: return RADIOCTL_CHANNEL_WIDTH_80;
    case RADIOCTL_CHANNEL_WIDTH_320: return RADIOCTL_CHANNEL_WIDTH_160;
    default: return RADIOCTL_CHANNEL_WIDTH_INVALID;
    }
}

// Caps may hold several width bits; the widest one set wins.
radioctl_channel_width radioctl_channel_capabilities_to_channel_width(uint32_t caps) {
    if (caps & RADIOCTL_CHANNEL_CAP_HT320)
        return RADIOCTL_CHANNEL_WIDTH_320;
    if (caps & RADIOCTL_CHANNEL_CAP_HT160)
        return RADIOCTL_CHANNEL_WIDTH_160;
    if (caps & RADIOCTL_CHANNEL_CAP_HT80)
        return RADIOCTL_CHANNEL_WIDTH_80;
    if (caps & RADIOCTL_CHANNEL_CAP_HT40)
        return RADIOCTL_CHANNEL_WIDTH_40;
    if (caps & RADIOCTL_CHANNEL_CAP_HT20)
        return RADIOCTL_CHANNEL_WIDTH_20;
    return RADIOCTL_CHANNEL_WIDTH_INVALID;
}

// Width values are compared bitwise against capability bits, so any shared bit among the low six
// counts as a match.
int radioctl_channel_capabilities_match_width(uint32_t caps, uint32_t widths) {
    return (caps & widths & 0x3fu) ? 1 : 0;
}

// An empty map is always accepted. Without ci, any pattern from any table passes. With ci, the map
// must come from the table for ci's width, and it must leave the primary's sub-channel
// unpunctured. Example: centre 5210000 and primary 5180000 at 80 MHz give offset -30000 + 40000 =
// 10000, so the index is 0. A map of 0x0001 is then rejected, while 0x0002 passes.
int radioctl_puncture_map_is_valid(uint16_t map, const radioctl_channel_info *ci) {
    if (map == 0)
        return 1;
    if (map == RADIOCTL_CHANNEL_INFO_INVALID_PUNCTURE_MAP)
        return 0;
    auto in_any = [map] {
        return contains(k80Patterns, map) || contains(k160Patterns, map) ||
               contains(k320Patterns, map);
    };
    if (!ci)
        return in_any() ? 1 : 0;
    bool allowed;
    switch (ci->width) {
    case RADIOCTL_CHANNEL_WIDTH_80: allowed = contains(k80Patterns, map); break;
    case RADIOCTL_CHANNEL_WIDTH_160: allowed = contains(k160Patterns, map); break;
    case RADIOCTL_CHANNEL_WIDTH_320: allowed = contains(k320Patterns, map); break;
    case RADIOCTL_CHANNEL_WIDTH_INVALID: allowed = in_any(); break;
    default: allowed = false; break;
    }
    if (!allowed)
        return 0;
    // The primary sub-channel must carry traffic. An index outside the map
    // names no sub-channel, so nothing there is punctured.
    int64_t offset = int64_t{ci->primary} - int64_t{ci->centre} +
                     int64_t{radioctl_channel_width_to_frequency(ci->width)} / 2;
    // Division truncates toward zero, so an offset of -10000 would still yield index 0; the offset
    // >= 0 test keeps such a primary from being matched against bit 0.
    int64_t index = offset / 20000;
    if (offset >= 0 && index < 16 && (map & (1u << index)))
        return 0;
    return 1;
}

// Returns 1 on success with out filled, and 0 otherwise with out left as kInvalidChannel. A 20 MHz
// channel is centred on its primary and cannot be punctured. Channel 14 cannot widen. At 2.4 GHz
// only 40 MHz is possible, with the centre 10 MHz to the chosen side.
int radioctl_create_channel_info(uint32_t primary, radioctl_channel_width width, int ext_high,
                                 uint16_t puncture_map, radioctl_channel_info *out) {
    if (!out)
        return 0;
    *out = kInvalidChannel;
    if (puncture_map == RADIOCTL_CHANNEL_INFO_INVALID_PUNCTURE_MAP)
        return 0;
    if (!radioctl_frequency_is_primary(primary))
        return 0;
    if (width == RADIOCTL_CHANNEL_WIDTH_20) {
        if (puncture_map != 0)
            return 0;
        *out = {primary, primary, RADIOCTL_CHANNEL_WIDTH_20, 0};
        return 1;
    }
    if (primary == 2484000)
        return 0;

    uint32_t centre = 0;
    radioctl_radio_band band = radioctl_frequency_to_radio_band(primary);
    if (band == RADIOCTL_RADIO_BAND_2_4GHZ) {
        if (width != RADIOCTL_CHANNEL_WIDTH_40)
            return 0;
        if (ext_high) {
            // Limits keep the secondary within channels 1 to 13: a primary above 2452000 has no
            // room above, and one below 2432000 has none below. Example: 2437000 with ext_high
            // gives centre 2447000.
            if (primary > 2452000)
                return 0;
            centre = primary + 10000;
        } else {
            if (primary < 2432000)
                return 0;
            centre = primary - 10000;
        }
    } else {
        // Where two blocks hold the primary (6 GHz 320 MHz), ext_high takes the upper one.
        for (const Block &b : blocks_for(band, width)) {
            if (b.lowest * kMHz <= primary && primary <= b.highest * kMHz) {
                if (centre == 0 || ext_high)
                    centre = (b.lowest + b.highest) * kMHz / 2;
            }
        }
        if (centre == 0)
            return 0;
    }
    radioctl_channel_info ci = {primary, centre, width, puncture_map};
    // The check runs again with the built channel, so the primary-sub-channel test uses the
    // computed centre.
    if (!radioctl_puncture_map_is_valid(puncture_map, &ci))
        return 0;
    *out = ci;
    return 1;
}

// Returns 0 when the requested side works and 1 when only the flipped side works, which is tried
// only for 2.4 GHz at 40 MHz; otherwise it returns FAIL_GENERAL. Example: 2412000 with ext_high 0
// fails the lower limit, and the retry upward gives centre 2422000 and returns 1. The log line
// shows ext_high after any flip.
radioctl_status_t radioctl_create_channel_info_auto(uint32_t primary, radioctl_channel_width width,
                                                    int ext_high, uint16_t puncture_map,
                                                    radioctl_channel_info *out) {
    if (radioctl_create_channel_info(primary, width, ext_high, puncture_map, out))
        return 0;
    if (width == RADIOCTL_CHANNEL_WIDTH_40 &&
        radioctl_frequency_to_radio_band(primary) == RADIOCTL_RADIO_BAND_2_4GHZ) {
        ext_high = !ext_high;
        if (radioctl_create_channel_info(primary, width, ext_high, puncture_map, out))
            return 1;
    }
    RADIOCTL_LOG(kTag,
                 "Failed to create channel_info with params: freq '%d' (channel '%d') and cw "
                 "'%s', ext_high: %d.",
                 static_cast<int>(primary),
                 static_cast<int>(radioctl_frequency_to_channel(primary)),
                 radioctl_str_channel_width(width), ext_high);
    return RADIOCTL_STATUS_FAIL_GENERAL;
}

// The side is inferred from where the centre lies, then the channel is rebuilt and compared. For
// 320 MHz the lower block's centre (6265000) lies below primary 6275000 and selects the first
// match, while the upper one (6425000) selects the last, so both rebuild to themselves.
int radioctl_channel_info_is_valid(const radioctl_channel_info *ci) {
    if (!ci)
        return 0;
    radioctl_channel_info rebuilt;
    if (!radioctl_create_channel_info(ci->primary, ci->width, ci->centre >= ci->primary,
                                      ci->puncture_map, &rebuilt))
        return 0;
    return radioctl_types_channel_info_compare(ci, &rebuilt) == 0;
}

// The ends are the channel edges expressed as channel numbers: d is half the width in 5 MHz steps.
// An 80 MHz centre of 5210000 (channel 42) with d = 8 gives 34 to 50. A 2.4 GHz 40 MHz centre of
// 2422000 (channel 3) gives -1 to 7, which is clamped to 1 to 7. The 2.4 GHz top is capped at 13.
int radioctl_channel_info_to_lowest_and_highest_channel(const radioctl_channel_info *ci,
                                                        uint32_t *lowest, uint32_t *highest) {
    if (!ci || !lowest || !highest)
        return 0;
    if (!radioctl_channel_info_is_valid(ci)) {
        *lowest = 0;
        *highest = 0;
        return 0;
    }
    if (ci->primary == 2484000) {
        *lowest = 14;
        *highest = 14;
        return 1;
    }
    int64_t c = radioctl_frequency_to_channel(ci->centre);
    int64_t d = radioctl_channel_width_to_frequency(ci->width) / 10000;
    int64_t hi = c + d;
    int64_t lo = std::max<int64_t>(c - d, 1);
    if (radioctl_frequency_to_radio_band(ci->primary) == RADIOCTL_RADIO_BAND_2_4GHZ)
        hi = std::min<int64_t>(hi, 13);
    *lowest = static_cast<uint32_t>(lo);
    *highest = static_cast<uint32_t>(hi);
    return 1;
}

// Returns -22 on bad input or an inconsistent channel, else 0. The callback sees every entry whose
// capabilities share a bit with the width and whose frequency lies within the channel's edges,
// inclusive. For 80 MHz at 5210000 that is 5170000 to 5250000. Entries lacking the width bit are
// skipped without a call.
int radioctl_channel_info_check_range(const radioctl_channel_list *list,
                                      const radioctl_channel_info *ci,
                                      radioctl_channel_check_func check, void *user) {
    if (!list_usable(list)) {
        RADIOCTL_LOG(kTag, "chan_list is NULL");
        return -22;
    }
    if (!ci) {
        RADIOCTL_LOG(kTag, "channel_info is NULL");
        return -22;
    }
    if (!check) {
        RADIOCTL_LOG(kTag, "No check function specified.");
        return -22;
    }
    if (!radioctl_channel_info_is_valid(ci)) {
        RADIOCTL_LOG(kTag, "channel_info is not valid!");
        return -22;
    }
    uint32_t half = radioctl_channel_width_to_frequency(ci->width) / 2;
    uint32_t low = ci->centre - half;
    uint32_t high = ci->centre + half;
    for (const radioctl_channel_entry &e : std::span(list->entries, list->count)) {
        if (!radioctl_channel_capabilities_match_width(e.capabilities, ci->width))
            continue;
        if (e.frequency < low || e.frequency > high)
            continue;
        check(&e, user);
    }
    return 0;
}

namespace {

struct ClearCheck {
    // Bit mask of entry states that make a channel busy.
    uint32_t states;
    // Starts at 1; any entry in range with one of those states sets it to 0.
    int clear;
};

void check_clear(const radioctl_channel_entry *e, void *user) {
    auto *c = static_cast<ClearCheck *>(user);
    if (e->state & c->states)
        c->clear = 0;
}

} // namespace

// Returns -22 on missing inputs and FAIL_GENERAL, with clear set to 0, when the range check
// refuses the channel.
int radioctl_channel_is_clear(const radioctl_channel_list *list, const radioctl_channel_info *ci,
                              uint32_t states, int *clear) {
    if (!list_usable(list) || !ci || !clear) {
        RADIOCTL_LOG(kTag, "Invalid input param: %s %s %s.", list_usable(list) ? "" : "chan_list",
                     ci ? "" : "channel_info", clear ? "" : "clear");
        return -22;
    }
    ClearCheck c{states, 1};
    if (radioctl_channel_info_check_range(list, ci, check_clear, &c) != 0) {
        *clear = 0;
        return RADIOCTL_STATUS_FAIL_GENERAL;
    }
    *clear = c.clear;
    return 0;
}

// The primary's list entry gives the widest width its capabilities allow, capped by max_width
// unless that is 0. The cap compares enum values, so it relies on wider widths having larger
// values. Widths are then tried from widest down, with no puncturing, until a clear channel is
// found. Returns 0 with out set, -22 on bad input or when nothing could be built, -2 when
// everything built was busy, and FAIL_GENERAL when a clearance check fails.
int radioctl_get_max_clear_channel_info(const radioctl_channel_list *list, uint32_t primary,
                                        uint32_t states, int ext_high,
                                        radioctl_channel_width max_width,
                                        radioctl_channel_info *out) {
    if (!list_usable(list) || !out) {
        RADIOCTL_LOG(kTag, "Invalid NULL pointer: chan_list: %s, channel_info: %s",
                     list_usable(list) ? "not NULL" : "NULL", out ? "not NULL" : "NULL");
        return -22;
    }
    std::span entries(list->entries, list->count);
    auto it =
        std::find_if(entries.begin(), entries.end(),
                     [primary](const radioctl_channel_entry &e) { return e.frequency == primary; });
    radioctl_channel_width width =
        it == entries.end() ? RADIOCTL_CHANNEL_WIDTH_INVALID
                            : radioctl_channel_capabilities_to_channel_width(it->capabilities);
    if (width == RADIOCTL_CHANNEL_WIDTH_INVALID) {
        RADIOCTL_LOG(kTag, "No channel width applicable to primary freq '%d'.",
                     static_cast<int>(primary));
        return -22;
    }
    if (max_width != 0 && max_width < width)
        width = max_width;

    radioctl_radio_band band = radioctl_frequency_to_radio_band(primary);
    bool any_built = false;
    for (; width != RADIOCTL_CHANNEL_WIDTH_INVALID; width = radioctl_channel_width_lower(width)) {
        // Only these cases have two possible centres for one primary, so both sides are tried,
        // starting with ext_high.
        bool two_sides =
            (width == RADIOCTL_CHANNEL_WIDTH_40 && band == RADIOCTL_RADIO_BAND_2_4GHZ) ||
            (width == RADIOCTL_CHANNEL_WIDTH_320 && band == RADIOCTL_RADIO_BAND_6GHZ);
        int side = ext_high;
        for (int attempt = 0; attempt < (two_sides ? 2 : 1); ++attempt, side = !side) {
            *out = {};
            radioctl_status_t built =
                radioctl_create_channel_info_auto(primary, width, side, 0, out);
            // A capability the list claims for a width without a block at this
            // primary (channel 144 at 160 MHz, say) is no reason to give up:
            // the narrower widths may still fit.
            if (built == RADIOCTL_STATUS_FAIL_GENERAL)
                break;
            any_built = true;
            int clear = 0;
            if (radioctl_channel_is_clear(list, out, states, &clear) != 0) {
                RADIOCTL_LOG(kTag, "Clearance detection failed.");
                *out = {};
                return RADIOCTL_STATUS_FAIL_GENERAL;
            }
            if (clear)
                return 0;
            // A result of 1 means the auto builder already fell back to the other side, so trying
            // it again would only repeat the same channel.
            if (built == 1)
                break;
        }
    }
    *out = {};
    // Not even a 20 MHz channel stands on this primary: the list is wrong, not busy.
    if (!any_built) {
        RADIOCTL_LOG(kTag, "Failed to create max clear channel info.");
        return -22;
    }
    // At least one channel was built, but every width tried was busy.
    return -2;
}

// Prints a header and then one row per entry through the caller's printf-style function; newline
// adds "\n" to every line.
void radioctl_channel_list_print(const radioctl_channel_list *list, radioctl_print_func print,
                                 int newline) {
    if (!list_usable(list) || !print) {
        RADIOCTL_LOG(kTag, "Invalid param:%s%s", list_usable(list) ? "" : " channel_list",
                     print ? "" : " print_func");
        return;
    }
    const char *end = newline ? "\n" : "";
    print("[FREQUENCY|MAX_POWER|MAX_REG_POWER|CAPS|STATE|USER_FLAGS]%s", end);
    for (const radioctl_channel_entry &e : std::span(list->entries, list->count)) {
        // Powers are signed dBm: a negative limit prints as such.
        print("%-15s | %2d dBm | %2d dBm | %s %s %s%s", radioctl_str_wifi_freq(e.frequency),
              static_cast<int>(e.max_power), static_cast<int>(e.max_reg_power),
              radioctl_str_channel_capabilities(e.capabilities),
              radioctl_str_channel_state(e.state), radioctl_str_channel_user_flags(e.user_flags),
              end);
    }
}

} // extern "C"
