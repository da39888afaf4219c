// Channel list validation: per-entry checks, then the operating channel that
// the ACTIVE, PRI_CHAN and PUNCTURED entries describe.
#include <radioctl/radioctl_channel.h>
#include <radioctl/radioctl_str.h>
#include <radioctl/radioctl_validation.h>

#include <span>

#include "log.h"
#include "validate.h"

namespace radioctl {

namespace {

constexpr const char *kTag = "radioctl_types_validation";

constexpr const char *kErrorNames[16] = {
    "INVALID_PTR",         "INVALID_FREQ",       "RADIO_MISMATCH",        "DOUBLE_FREQUENCY",
    "INVALID_ORDER",       "INVALID_POWER",      "INVALID_DFS",           "NO_HT20",
    "STATE_FLAG_MISMATCH", "NO_PRIMARY_FLAG",    "ACTIVE_ON_NOT_CLEARED", "PRIMARY_WITHOUT_ACTIVE",
    "ACTIVE_GAP",          "MANY_PRIMARY_FLAGS", "INVALID_ACTIVE",        "INVALID_CHANNEL_INFO"};

struct StateRule {
    uint32_t flag;
    uint32_t forbidden;
    bool dfs_only;
};

constexpr StateRule kStateRules[] = {
    {RADIOCTL_CHANNEL_STATE_ACTIVE, 0x42c, false},
    {RADIOCTL_CHANNEL_STATE_PRI_CHAN, 0x42c, false},
    {RADIOCTL_CHANNEL_STATE_PRECAC_TODO, 0x31b, true},
    {RADIOCTL_CHANNEL_STATE_CAC_RUNNING, 0x037, true},
    {RADIOCTL_CHANNEL_STATE_DFS_CLEAR, 0x02c, true},
    {RADIOCTL_CHANNEL_STATE_RADAR_FOUND, 0x31b, true},
    {RADIOCTL_CHANNEL_STATE_INTERFERENCE_FOUND, 0x000, false},
    {RADIOCTL_CHANNEL_STATE_DFS_ONLY, 0x000, true},
    {RADIOCTL_CHANNEL_STATE_1_MINUTE_OFF, 0x224, false},
    {RADIOCTL_CHANNEL_STATE_10_MINUTES_OFF, 0x124, false},
    {RADIOCTL_CHANNEL_STATE_PUNCTURED, 0x003, false},
};

constexpr uint32_t kDfsCaps = RADIOCTL_CHANNEL_CAP_DFS | RADIOCTL_CHANNEL_CAP_DFS_WEATHER;
constexpr uint32_t kInUse = RADIOCTL_CHANNEL_STATE_ACTIVE | RADIOCTL_CHANNEL_STATE_PUNCTURED;
constexpr int kMaxPower = 40;

// Logs a finding where it is made and records its bit in the findings given.
#define FINDING(found, bit, ...)                                                                   \
    do {                                                                                           \
        RADIOCTL_LOG(kTag, __VA_ARGS__);                                                           \
        (found).errors |= (bit);                                                                   \
    } while (0)

const char *freq(uint32_t f) { return radioctl_str_wifi_freq(f); }

// A power limit outside 0..40 dBm; a negative one counts as out of range.
bool power_out_of_range(int16_t p) { return static_cast<uint16_t>(p) > kMaxPower; }

// What every entry is checked against: its neighbours and the whole list.
struct ListView {
    std::span<const radioctl_channel_entry> entries;
    uint32_t first_freq; // the first entry's, which sets the band
    radioctl_radio_band band;
    bool any_primary; // some entry has PRI_CHAN
};

// Frequency, band, duplicates and order of entry i.
void check_frequency(const ListView &list, size_t i, ChannelListFindings &found) {
    const auto entries = list.entries;
    const uint32_t f = entries[i].frequency;
    if (!radioctl_frequency_is_primary(f))
        FINDING(found, RADIOCTL_CHANNEL_LIST_INVALID_FREQ, "%s is not a valid primary frequency!",
                freq(f));
    if (radioctl_frequency_to_radio_band(f) != list.band)
        FINDING(found, RADIOCTL_CHANNEL_LIST_RADIO_MISMATCH,
                "In frequency %s: radio band is different to the radio band of the first "
                "frequency %s!",
                freq(f), freq(list.first_freq));
    for (size_t j = i + 1; j < entries.size(); ++j) {
        if (entries[j].frequency == f)
            FINDING(found, RADIOCTL_CHANNEL_LIST_DOUBLE_FREQUENCY,
                    "There are two entries with frequency %s in the list!", freq(f));
    }
    if (i + 1 < entries.size() && entries[i + 1].frequency < f)
        FINDING(found, RADIOCTL_CHANNEL_LIST_INVALID_ORDER,
                "In frequency %s: ascending order is violated, the following frequency %s is "
                "smaller!",
                freq(f), freq(entries[i + 1].frequency));
}

void check_power(const radioctl_channel_entry &e, ChannelListFindings &found) {
    const uint32_t f = e.frequency;
    if (power_out_of_range(e.max_power))
        FINDING(found, RADIOCTL_CHANNEL_LIST_INVALID_POWER,
                "In frequency %s: maxpower (%d) is out of range!", freq(f), e.max_power);
    if (power_out_of_range(e.max_reg_power))
        FINDING(found, RADIOCTL_CHANNEL_LIST_INVALID_POWER,
                "In frequency %s: maxregpower (%d) is out of range!", freq(f), e.max_reg_power);
    if (e.max_reg_power < e.max_power)
        FINDING(found, RADIOCTL_CHANNEL_LIST_INVALID_POWER,
                "In frequency %s: maxpower (%d) is higher than maxregpower (%d)!", freq(f),
                e.max_power, e.max_reg_power);
}

// The state flags of an entry against the rule table, on a channel whose DFS
// flags are plausible.
void check_states(const ListView &list, const radioctl_channel_entry &e,
                  ChannelListFindings &found) {
    const uint32_t f = e.frequency;
    const uint32_t s = e.state;
    const bool dfs_channel = (e.capabilities & kDfsCaps) != 0;
    for (const StateRule &rule : kStateRules) {
        if (!(s & rule.flag))
            continue;
        if (rule.dfs_only && !dfs_channel)
            FINDING(found, RADIOCTL_CHANNEL_LIST_STATE_FLAG_MISMATCH,
                    "In frequency %s: %s is set on non DFS channel!", freq(f),
                    radioctl_str_channel_state(rule.flag));
        if (s & rule.forbidden)
            FINDING(found, RADIOCTL_CHANNEL_LIST_STATE_FLAG_MISMATCH,
                    "In frequency %s: %s is set alongside of %s!", freq(f),
                    radioctl_str_channel_state(rule.flag),
                    radioctl_str_channel_state(s & rule.forbidden));
        if (rule.flag == RADIOCTL_CHANNEL_STATE_ACTIVE) {
            if (!list.any_primary)
                FINDING(found, RADIOCTL_CHANNEL_LIST_NO_PRIMARY_FLAG,
                        "In frequency %s: ACTIVE is set and PRIMARY is set nowhere!", freq(f));
            if (dfs_channel && !(s & RADIOCTL_CHANNEL_STATE_DFS_CLEAR))
                FINDING(found, RADIOCTL_CHANNEL_LIST_ACTIVE_ON_NOT_CLEARED,
                        "In frequency %s: DFS_CLEAR not set on ACTIVE DFS channel!", freq(f));
        }
        if (rule.flag == RADIOCTL_CHANNEL_STATE_PRI_CHAN && !(s & RADIOCTL_CHANNEL_STATE_ACTIVE))
            FINDING(found, RADIOCTL_CHANNEL_LIST_PRIMARY_WITHOUT_ACTIVE,
                    "In frequency %s: PRIMARY is set without ACTIVE!", freq(f));
    }
}

// Capabilities and state flags; a DFS flag outside 5 GHz ends the entry's
// flag checks.
void check_flags(const ListView &list, const radioctl_channel_entry &e,
                 ChannelListFindings &found) {
    const uint32_t f = e.frequency;
    const uint32_t caps = e.capabilities;
    if ((caps & kDfsCaps) && radioctl_frequency_to_radio_band(f) != RADIOCTL_RADIO_BAND_5GHZ) {
        FINDING(found, RADIOCTL_CHANNEL_LIST_INVALID_DFS,
                "In frequency %s: a DFS flag is set for a non 5GHz frequency!", freq(f));
        return;
    }
    if ((caps & kDfsCaps) == kDfsCaps)
        FINDING(found, RADIOCTL_CHANNEL_LIST_INVALID_DFS,
                "In frequency %s: DFS and DFS_WEATHER are both set!", freq(f));
    if (!(caps & RADIOCTL_CHANNEL_CAP_HT20))
        FINDING(found, RADIOCTL_CHANNEL_LIST_NO_HT20, "In frequency %s: HT20 is not set!", freq(f));
    check_states(list, e, found);
}

// The entries of the channel in use (ACTIVE or PUNCTURED), gathered in list
// order: their extent, the gaps between them and the punctured sub-channels.
struct ActiveExtent {
    size_t used = 0;
    uint32_t lo = 0, hi = 0;
    bool gap = false;
    size_t first_used = 0;
    uint16_t puncture_map = 0;

    void add(size_t i, const radioctl_channel_entry &e, ChannelListFindings &found) {
        const uint32_t f = e.frequency;
        if (e.state & kInUse) {
            if (used++ == 0) {
                lo = f;
                hi = f;
                first_used = i;
            }
            if (f > hi)
                hi = f;
            if (gap) {
                FINDING(found, RADIOCTL_CHANNEL_LIST_ACTIVE_GAP,
                        "In frequency %s: a gap of channels marked as ACTIVE is detected!",
                        freq(f));
                gap = false;
            }
        } else if (used > 0) {
            gap = true;
        }
        // Entries far past the channel's start name no sub-channel of the 16-bit map.
        if (used > 0 && i - first_used < 16 && (e.state & RADIOCTL_CHANNEL_STATE_PUNCTURED))
            puncture_map = static_cast<uint16_t>(puncture_map | (1u << (i - first_used)));
    }
};

// The first entry with PRI_CHAN; any further one is a finding.
struct Primary {
    bool found = false;
    uint32_t frequency = 0;
    size_t index = 0;

    void add(size_t i, const radioctl_channel_entry &e, ChannelListFindings &findings) {
        if (!(e.state & RADIOCTL_CHANNEL_STATE_PRI_CHAN))
            return;
        if (found) {
            FINDING(findings, RADIOCTL_CHANNEL_LIST_MANY_PRIMARY_FLAGS,
                    "In frequency %s: PRIMARY is already set on another channel!",
                    freq(e.frequency));
            return;
        }
        found = true;
        frequency = e.frequency;
        index = i;
    }
};

// A 2.4 GHz channel: checks the number of used 5 MHz steps and widens the
// extent to the channel's edges. False when nothing more is to be checked.
bool widen_to_channel_edges(const ListView &list, ActiveExtent &in_use, uint32_t p,
                            ChannelListFindings &found) {
    const size_t used = in_use.used;
    if (used < 3 || used > 9 || used == 6) {
        FINDING(found, RADIOCTL_CHANNEL_LIST_INVALID_ACTIVE,
                "%zu is not an allowed number of active channels!", used);
        return false;
    }
    // The used 5 MHz steps end short of the channel's edges where the band
    // ends; widen them, but only where no entry of the list lies in the
    // widened part (such an entry should have been in use). So channel 14
    // at the end of a list does not hide the band's end from channel 13.
    auto entry_within = [&](uint32_t from, uint32_t to) {
        for (const auto &e : list.entries)
            if (e.frequency >= from && e.frequency <= to)
                return true;
        return false;
    };
    uint32_t &lo = in_use.lo;
    uint32_t &hi = in_use.hi;
    auto widen_low = [&](uint32_t by) {
        uint32_t old = lo;
        lo -= by;
        if (entry_within(lo, old - 1))
            FINDING(found, RADIOCTL_CHANNEL_LIST_INVALID_ACTIVE,
                    "Frequency below channel list is used, but lowest channel is not active!");
    };
    auto widen_high = [&](uint32_t by) {
        uint32_t old = hi;
        hi += by;
        if (entry_within(old + 1, hi))
            FINDING(found, RADIOCTL_CHANNEL_LIST_INVALID_ACTIVE,
                    "Frequency above channel list is used, but highest channel is not active!");
    };
    if (lo == p || (used == 7 && lo + 20000 == p))
        widen_low(10000);
    else if (lo + 5000 == p || (used == 8 && lo + 25000 == p))
        widen_low(5000);
    else if (hi == p + 5000 || (used == 8 && hi == p + 25000))
        widen_high(5000);
    else if (hi == p || (used == 7 && hi == p + 20000))
        widen_high(10000);
    return true;
}

// The operating channel that the entries in use and the primary describe,
// checked in itself and against the primary's capabilities.
void derive_channel_info(const ListView &list, ActiveExtent in_use, const Primary &primary,
                         ChannelListFindings &found) {
    if (primary.frequency == 2484000) {
        if (in_use.used > 1)
            FINDING(found, RADIOCTL_CHANNEL_LIST_INVALID_ACTIVE,
                    "Channel 14 is set as primary and more than one channel is set as ACTIVE!");
        return;
    }
    const bool band_24 = list.band == RADIOCTL_RADIO_BAND_2_4GHZ;
    if (band_24 && !widen_to_channel_edges(list, in_use, primary.frequency, found))
        return;

    const uint32_t lo = in_use.lo, hi = in_use.hi;
    const uint32_t span = hi - lo;
    radioctl_channel_info ci = {primary.frequency, lo + span / 2,
                                radioctl_frequency_to_channel_width(band_24 ? span : span + 20000),
                                in_use.puncture_map};
    if (ci.width == RADIOCTL_CHANNEL_WIDTH_INVALID) {
        FINDING(found, RADIOCTL_CHANNEL_LIST_INVALID_ACTIVE,
                "Cannot determine channel width from lowest %u kHz and highest %u kHz!", lo, hi);
        return;
    }
    found.derived = ci;
    if (!radioctl_channel_info_is_valid(&ci))
        FINDING(found, RADIOCTL_CHANNEL_LIST_INVALID_CHANNEL_INFO,
                "Created channel info from list is invalid: %s", radioctl_str_channel_info(&ci));
    const radioctl_channel_width possible =
        radioctl_channel_capabilities_to_channel_width(list.entries[primary.index].capabilities);
    if (possible < ci.width)
        FINDING(found, RADIOCTL_CHANNEL_LIST_INVALID_ACTIVE,
                "Bandwidth %s is not possible on frequency %s!",
                radioctl_str_channel_width(ci.width), freq(primary.frequency));
}

} // namespace

ChannelListFindings check_channel_list(const radioctl_channel_list *list) {
    ChannelListFindings found;
    if (!list || (list->count > 0 && !list->entries)) {
        FINDING(found, RADIOCTL_CHANNEL_LIST_INVALID_PTR, kInvalidPointer, "obj");
        return found;
    }
    std::span<const radioctl_channel_entry> entries(list->entries, list->count);
    if (entries.empty())
        return found;

    ListView view{entries, entries.front().frequency,
                  radioctl_frequency_to_radio_band(entries.front().frequency), false};
    for (const auto &e : entries)
        view.any_primary |= (e.state & RADIOCTL_CHANNEL_STATE_PRI_CHAN) != 0;

    // One pass in list order, so the findings are logged entry by entry.
    ActiveExtent in_use;
    Primary primary;
    for (size_t i = 0; i < entries.size(); ++i) {
        check_frequency(view, i, found);
        check_power(entries[i], found);
        check_flags(view, entries[i], found);
        in_use.add(i, entries[i], found);
        primary.add(i, entries[i], found);
    }
    if (primary.found)
        derive_channel_info(view, in_use, primary, found);
    return found;
}

} // namespace radioctl

extern "C" int radioctl_validate_channel_list(const radioctl_channel_list *list,
                                              radioctl_string_table *names) {
    if (list && list->count == 0)
        return 1;
    radioctl::ChannelListFindings found = radioctl::check_channel_list(list);
    if (names) {
        radioctl_types_string_table_clear(names);
        for (unsigned bit = 0; bit < 16; ++bit) {
            if (found.errors & (1u << bit))
                radioctl_types_string_table_add_entry(names, radioctl::kErrorNames[bit]);
        }
    }
    return found.errors == 0 ? 1 : 0;
}
