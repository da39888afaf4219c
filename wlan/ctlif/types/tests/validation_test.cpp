// Channel list validation: the findings one by one, and a sweep over every
// valid channel that marks it on a full list, validates it, and then breaks
// one thing at a time.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <radioctl/radioctl_channel.h>
#include <radioctl/radioctl_str.h>
#include <radioctl/radioctl_validation.h>
#include <unistd.h>
#include <vekcsock/vekcsock_test.h>

#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "validate.h"

namespace {

// Short names for the library's state and capability bits, used in the list setups below.
constexpr uint32_t ACTIVE = RADIOCTL_CHANNEL_STATE_ACTIVE;
constexpr uint32_t PRI = RADIOCTL_CHANNEL_STATE_PRI_CHAN;
constexpr uint32_t PUNCTURED = RADIOCTL_CHANNEL_STATE_PUNCTURED;
constexpr uint32_t DFS_CLEAR = RADIOCTL_CHANNEL_STATE_DFS_CLEAR;
constexpr uint32_t CAC_RUNNING = RADIOCTL_CHANNEL_STATE_CAC_RUNNING;
constexpr uint32_t DFS = RADIOCTL_CHANNEL_CAP_DFS;
constexpr uint32_t DFS_WEATHER = RADIOCTL_CHANNEL_CAP_DFS_WEATHER;

// Owns the entries of a test list; list() hands out a non-owning view that is only good while
// entries is not resized. Entries store kHz, while at() and set() take MHz.
struct List {
    std::vector<radioctl_channel_entry> entries;
    radioctl_channel_list list() { return {static_cast<uint32_t>(entries.size()), entries.data()}; }
    radioctl_channel_entry &at(uint32_t mhz) {
        for (auto &e : entries)
            if (e.frequency == mhz * 1000)
                return e;
        // A missing frequency records a failure but returns the first entry, so the test keeps
        // running instead of crashing.
        ADD_FAILURE() << "no entry " << mhz;
        return entries.front();
    }
    // ORs the state into every entry whose frequency lies in the inclusive MHz range, keeping the
    // flags already set.
    void set(uint32_t from_mhz, uint32_t to_mhz, uint32_t state) {
        for (auto &e : entries)
            if (e.frequency >= from_mhz * 1000 && e.frequency <= to_mhz * 1000)
                e.state |= state;
    }
};

List list_of(std::initializer_list<uint32_t> mhz, uint32_t caps) {
    List l;
    for (uint32_t f : mhz)
        l.entries.push_back({f * 1000, 20, 23, caps, 0, 0});
    return l;
}

// Holds 13 entries 5 MHz apart, from 2412 to 2472 MHz, plus 2484 MHz when channel 14 is wanted.
List band_24(bool with_channel_14) {
    List l;
    for (uint32_t f = 2412; f <= 2472; f += 5)
        l.entries.push_back({f * 1000, 20, 20, 0x03, 0, 0});
    if (with_channel_14)
        l.entries.push_back({2484000, 20, 20, 0x01, 0, 0});
    return l;
}

// The 5 GHz band with its DFS channels (weather radar on 120..128) already cleared.
List band_5() {
    const uint32_t mhz[] = {5180, 5200, 5220, 5240, 5260, 5280, 5300, 5320, 5500, 5520,
                            5540, 5560, 5580, 5600, 5620, 5640, 5660, 5680, 5700, 5720,
                            5745, 5765, 5785, 5805, 5825, 5845, 5865, 5885};
    List l;
    // DFS runs on 5260..5320 and 5500..5720; 5600..5640 carry the weather flag instead of the
    // plain DFS flag. Marking these ACTIVE later passes the DFS_CLEAR check because they start
    // cleared.
    for (uint32_t f : mhz) {
        uint32_t caps = 0x17;
        uint32_t state = 0;
        if ((f >= 5260 && f <= 5320) || (f >= 5500 && f <= 5720)) {
            caps |= (f >= 5600 && f <= 5640) ? DFS_WEATHER : DFS;
            state = DFS_CLEAR;
        }
        l.entries.push_back({f * 1000, 20, 23, caps, state, 0});
    }
    return l;
}

// Holds 59 entries 20 MHz apart, from 5955 to 7115 MHz.
List band_6() {
    List l;
    for (uint32_t f = 5955; f <= 7115; f += 20)
        l.entries.push_back({f * 1000, 20, 23, 0x37, 0, 0});
    return l;
}

// Null table entries show as "(none)", so a null pointer cannot end the copy early.
std::vector<std::string> names_of(const radioctl_string_table &t) {
    std::vector<std::string> v;
    for (uint32_t i = 0; i < t.count; ++i)
        v.push_back(t.entries[i] ? t.entries[i] : "(none)");
    return v;
}

// Validates through the exported call and gives the names it reports.
std::vector<std::string> validate(List &l, int *result = nullptr) {
    radioctl_string_table names{};
    radioctl_channel_list list = l.list();
    // Names are copied out before the table is cleared, since clearing frees its entries.
    int r = radioctl_validate_channel_list(&list, &names);
    std::vector<std::string> v = names_of(names);
    radioctl_types_string_table_clear(&names);
    // Result 1 must come exactly when no finding is named.
    EXPECT_EQ(r, v.empty() ? 1 : 0);
    if (result)
        *result = r;
    return v;
}

using Names = std::vector<std::string>;

// With primary 5180 on 5180..5240, the derived centre is the midpoint 5210 MHz and the width value
// is 4.
TEST(Validation, AnActive80MHzChannelIsValidAndDerived) {
    List l = list_of({5180, 5200, 5220, 5240}, 0x07);
    l.set(5180, 5240, ACTIVE);
    l.at(5180).state |= PRI;
    EXPECT_EQ(validate(l), Names{});
    radioctl_channel_list list = l.list();
    radioctl::ChannelListFindings f = radioctl::check_channel_list(&list);
    radioctl_channel_info want = {5180000, 5210000, 4, 0};
    EXPECT_EQ(radioctl_types_channel_info_compare(&f.derived, &want), 0);

    // Plain assignment replaces ACTIVE with PUNCTURED; 5200 is the second 20 MHz part, so bit 1
    // gives 0x0002.
    l.at(5200).state = PUNCTURED;
    EXPECT_EQ(validate(l), Names{});
    f = radioctl::check_channel_list(&list);
    EXPECT_EQ(f.derived.puncture_map, 0x0002);
}

// Five entries from 2427 to 2447 MHz, all within 10 MHz of primary 2437, derive one 20 MHz channel
// at 2437.
TEST(Validation, TwoPointFourGHzChannelsWidenToTheirEdges) {
    List l = band_24(false);
    l.set(2427, 2447, ACTIVE);
    l.at(2437).state |= PRI;
    EXPECT_EQ(validate(l), Names{});
    radioctl_channel_list list = l.list();
    radioctl_channel_info want = {2437000, 2437000, 1, 0};
    radioctl::ChannelListFindings f = radioctl::check_channel_list(&list);
    EXPECT_EQ(radioctl_types_channel_info_compare(&f.derived, &want), 0);

    // A sixth active entry at 2452 MHz is one too many for a 20 MHz channel.
    l.at(2452).state = ACTIVE;
    clogmod_test_log_clear();
    EXPECT_EQ(validate(l), Names{"INVALID_ACTIVE"});
    EXPECT_TRUE(clogmod_test_log_contains("6 is not an allowed number of active channels!"));

    // Channel 1 may use spectrum below the list's first entry without any log line at all.
    List low = band_24(false);
    low.set(2412, 2422, ACTIVE);
    low.at(2412).state |= PRI;
    clogmod_test_log_clear();
    EXPECT_EQ(validate(low), Names{});
    EXPECT_EQ(clogmod_test_log(), "");
    list = low.list();
    want = {2412000, 2412000, 1, 0};
    f = radioctl::check_channel_list(&list);
    EXPECT_EQ(radioctl_types_channel_info_compare(&f.derived, &want), 0);
}

// Here the active set starts at 2422 while the list's lowest entry, 2412, stays inactive. The same
// happens mirrored at the top end.
TEST(Validation, WideningOverAnInactiveEntryOfTheListIsRefused) {
    List below = band_24(false);
    below.set(2422, 2432, ACTIVE);
    below.at(2422).state |= PRI;
    clogmod_test_log_clear();
    EXPECT_EQ(validate(below), Names{"INVALID_ACTIVE"});
    EXPECT_TRUE(clogmod_test_log_contains(
        "Frequency below channel list is used, but lowest channel is not active!"));

    List above = band_24(false);
    above.set(2452, 2462, ACTIVE);
    above.at(2462).state |= PRI;
    clogmod_test_log_clear();
    EXPECT_EQ(validate(above), Names{"INVALID_ACTIVE"});
    EXPECT_TRUE(clogmod_test_log_contains(
        "Frequency above channel list is used, but highest channel is not active!"));
}

// Channel 13 as the top of a channel stays valid when channel 14 follows it in the list.
TEST(Validation, ChannelFourteenAtTheEndDoesNotHideTheBandEdgeOfChannelThirteen) {
    List l = band_24(true);
    l.set(2462, 2472, ACTIVE);
    l.at(2472).state |= PRI;
    EXPECT_EQ(validate(l), Names{});

    List ch14 = band_24(true);
    ch14.at(2484).state = ACTIVE | PRI;
    EXPECT_EQ(validate(ch14), Names{});
    // Channel 14 must be the only active entry.
    ch14.at(2472).state = ACTIVE;
    clogmod_test_log_clear();
    EXPECT_EQ(validate(ch14), Names{"INVALID_ACTIVE"});
    EXPECT_TRUE(clogmod_test_log_contains(
        "Channel 14 is set as primary and more than one channel is set as ACTIVE!"));
}

// One conflict is logged from each flag's side, once per side. The assignment also drops the
// DFS_CLEAR that band_5 set, which adds ACTIVE_ON_NOT_CLEARED.
TEST(Validation, StateFlagRulesReportEachSideOfAConflict) {
    List l = band_5();
    l.at(5260).state = ACTIVE | PRI | CAC_RUNNING;
    clogmod_test_log_clear();
    EXPECT_EQ(validate(l), (Names{"STATE_FLAG_MISMATCH", "ACTIVE_ON_NOT_CLEARED"}));
    EXPECT_TRUE(clogmod_test_log_contains(
        "In frequency 5260 MHz (52): [ ACTIVE ] is set alongside of [ CAC_RUNNING ]!"));
    EXPECT_TRUE(clogmod_test_log_contains(
        "In frequency 5260 MHz (52): [ CAC_RUNNING ] is set alongside of [ ACTIVE PRI_CHAN ]!"));
    EXPECT_TRUE(clogmod_test_log_contains(
        "In frequency 5260 MHz (52): [ PRI_CHAN ] is set alongside of [ CAC_RUNNING ]!"));
    EXPECT_TRUE(clogmod_test_log_contains(
        "In frequency 5260 MHz (52): DFS_CLEAR not set on ACTIVE DFS channel!"));

    List non_dfs = band_5();
    non_dfs.at(5180).state = DFS_CLEAR;
    clogmod_test_log_clear();
    EXPECT_EQ(validate(non_dfs), Names{"STATE_FLAG_MISMATCH"});
    EXPECT_TRUE(clogmod_test_log_contains(
        "In frequency 5180 MHz (36): [ DFS_CLEAR ] is set on non DFS channel!"));

    List off = band_5();
    off.at(5180).state =
        RADIOCTL_CHANNEL_STATE_1_MINUTE_OFF | RADIOCTL_CHANNEL_STATE_10_MINUTES_OFF;
    EXPECT_EQ(validate(off), Names{"STATE_FLAG_MISMATCH"});

    // A primary without ACTIVE also leaves no channel info to derive, hence the second name.
    List without_active = band_5();
    without_active.at(5180).state = PRI;
    clogmod_test_log_clear();
    EXPECT_EQ(validate(without_active), (Names{"PRIMARY_WITHOUT_ACTIVE", "INVALID_CHANNEL_INFO"}));
    EXPECT_TRUE(
        clogmod_test_log_contains("In frequency 5180 MHz (36): PRIMARY is set without ACTIVE!"));
}

// Both powers must lie in 0..40 inclusive, and the power may not exceed the regulatory power. Each
// case breaks one rule and gives one INVALID_POWER name with its own log line.
TEST(Validation, PowersOutsideZeroToFortyAndAboveTheRegulatoryLimitAreRefused) {
    struct Case {
        int16_t max, reg;
        const char *log;
    };
    const Case cases[] = {
        {41, 41, "In frequency 5180 MHz (36): maxpower (41) is out of range!"},
        {20, 17, "In frequency 5180 MHz (36): maxpower (20) is higher than maxregpower (17)!"},
        {20, 41, "In frequency 5180 MHz (36): maxregpower (41) is out of range!"},
        {-3, 20, "In frequency 5180 MHz (36): maxpower (-3) is out of range!"},
        {-3, -2, "In frequency 5180 MHz (36): maxregpower (-2) is out of range!"}};
    for (const Case &c : cases) {
        List l = band_5();
        l.at(5180).max_power = c.max;
        l.at(5180).max_reg_power = c.reg;
        clogmod_test_log_clear();
        EXPECT_EQ(validate(l), Names{"INVALID_POWER"}) << c.log;
        EXPECT_TRUE(clogmod_test_log_contains(c.log)) << clogmod_test_log();
    }
    // Both ends of the range, 0 and 40, are accepted.
    List edge = band_5();
    edge.at(5180).max_power = 0;
    edge.at(5180).max_reg_power = 40;
    EXPECT_EQ(validate(edge), Names{});
}

TEST(Validation, CapabilityFindings) {
    List dfs24 = band_24(false);
    dfs24.at(2412).capabilities |= DFS;
    // Only INVALID_DFS is expected, so DFS_CLEAR on this entry adds no second finding.
    dfs24.at(2412).state = DFS_CLEAR; // not looked at once the DFS flag is refused
    clogmod_test_log_clear();
    EXPECT_EQ(validate(dfs24), Names{"INVALID_DFS"});
    EXPECT_TRUE(clogmod_test_log_contains(
        "In frequency 2412 MHz (1): a DFS flag is set for a non 5GHz frequency!"));

    List both = band_5();
    // The plain DFS flag and the weather flag on one entry are refused together.
    both.at(5260).capabilities |= DFS_WEATHER;
    EXPECT_EQ(validate(both), Names{"INVALID_DFS"});
    List no_ht20 = band_5();
    no_ht20.at(5300).capabilities &= ~RADIOCTL_CHANNEL_CAP_HT20;
    clogmod_test_log_clear();
    EXPECT_EQ(validate(no_ht20), Names{"NO_HT20"});
    EXPECT_TRUE(clogmod_test_log_contains("In frequency 5300 MHz (60): HT20 is not set!"));
}

TEST(Validation, ListShapeFindings) {
    List mixed = band_24(false);
    mixed.entries.push_back({5180000, 20, 20, 0x01, 0, 0});
    clogmod_test_log_clear();
    EXPECT_EQ(validate(mixed), Names{"RADIO_MISMATCH"});
    EXPECT_TRUE(clogmod_test_log_contains("In frequency 5180 MHz (36): radio band is different to "
                                          "the radio band of the first frequency 2412 MHz (1)!"));

    // Bits 1 and 3 are named lowest first.
    List l = list_of({5180, 5190, 5200, 5200}, 0x01);
    clogmod_test_log_clear();
    EXPECT_EQ(validate(l), (Names{"INVALID_FREQ", "DOUBLE_FREQUENCY"}));
    EXPECT_TRUE(clogmod_test_log_contains("5190 MHz (38) is not a valid primary frequency!"));
    EXPECT_TRUE(clogmod_test_log_contains(
        "There are two entries with frequency 5200 MHz (40) in the list!"));

    List order = list_of({5200, 5180}, 0x01);
    clogmod_test_log_clear();
    EXPECT_EQ(validate(order), Names{"INVALID_ORDER"});
    EXPECT_TRUE(
        clogmod_test_log_contains("In frequency 5200 MHz (40): ascending order is violated, the "
                                  "following frequency 5180 MHz (36) is smaller!"));
}

// Other findings may come along with two primaries, so only presence is checked.
TEST(Validation, PrimaryFlagFindings) {
    List two = band_5();
    two.set(5180, 5200, ACTIVE | PRI);
    clogmod_test_log_clear();
    Names found = validate(two);
    EXPECT_NE(std::find(found.begin(), found.end(), "MANY_PRIMARY_FLAGS"), found.end());
    EXPECT_TRUE(clogmod_test_log_contains(
        "In frequency 5200 MHz (40): PRIMARY is already set on another channel!"));

    // One line is expected per active entry, so 5180..5240 gives 4.
    List none = band_5();
    none.set(5180, 5240, ACTIVE);
    clogmod_test_log_clear();
    EXPECT_EQ(validate(none), Names{"NO_PRIMARY_FLAG"});
    std::string log = clogmod_test_log();
    size_t lines = 0;
    for (size_t at = 0;
         (at = log.find("ACTIVE is set and PRIMARY is set nowhere!", at)) != std::string::npos;
         ++at)
        ++lines;
    EXPECT_EQ(lines, 4u);
}

// 5200 sits unused between active 5180 and 5220, so ACTIVE_GAP must be named first.
TEST(Validation, ActiveSetsThatFormNoChannel) {
    List gap = band_5();
    gap.set(5180, 5180, ACTIVE | PRI);
    gap.set(5220, 5240, ACTIVE);
    clogmod_test_log_clear();
    Names found = validate(gap);
    EXPECT_EQ(found.front(), "ACTIVE_GAP");
    EXPECT_TRUE(clogmod_test_log_contains(
        "In frequency 5220 MHz (44): a gap of channels marked as ACTIVE is detected!"));

    // Three entries span 40 MHz between their outer frequencies, and no width fits that.
    List sixty = band_5();
    sixty.set(5180, 5220, ACTIVE);
    sixty.at(5180).state |= PRI;
    clogmod_test_log_clear();
    EXPECT_EQ(validate(sixty), Names{"INVALID_ACTIVE"});
    EXPECT_TRUE(clogmod_test_log_contains(
        "Cannot determine channel width from lowest 5180000 kHz and highest 5220000 kHz!"));

    // The four entries 5200..5260 give an 80 MHz span around 5230 MHz, and the library refuses
    // that channel info.
    List off_block = band_5();
    off_block.set(5200, 5260, ACTIVE);
    off_block.at(5200).state |= PRI;
    clogmod_test_log_clear();
    EXPECT_EQ(validate(off_block), Names{"INVALID_CHANNEL_INFO"});
    EXPECT_TRUE(clogmod_test_log_contains(
        "Created channel info from list is invalid: 5200/5230/ 80/0000/  0-  0"));

    // These are the same entries as the first valid 80 MHz test, with capabilities 0x03 instead of
    // 0x07.
    List narrow = list_of({5180, 5200, 5220, 5240}, 0x03);
    narrow.set(5180, 5240, ACTIVE);
    narrow.at(5180).state |= PRI;
    clogmod_test_log_clear();
    EXPECT_EQ(validate(narrow), Names{"INVALID_ACTIVE"});
    EXPECT_TRUE(
        clogmod_test_log_contains("Bandwidth 80 MHz is not possible on frequency 5180 MHz (36)!"));
}

// The last 6 GHz entry is punctured while lying far from the primary. The findings must be a gap
// and an invalid active set rather than a bit placed beyond the 16-bit map.
TEST(Validation, EntriesFarFromTheChannelStayOutsideThePunctureMap) {
    // 59 entries after the first used one: their bits would lie far beyond 16.
    List l = band_6();
    l.entries.front().state = ACTIVE | PRI;
    l.entries.back().state = PUNCTURED;
    radioctl_channel_list list = l.list();
    radioctl::ChannelListFindings f = radioctl::check_channel_list(&list);
    EXPECT_TRUE(f.errors & RADIOCTL_CHANNEL_LIST_ACTIVE_GAP);
    EXPECT_TRUE(f.errors & RADIOCTL_CHANNEL_LIST_INVALID_ACTIVE);
}

// An absent list or entry array gives 0 and replaces the table's old contents with INVALID_PTR.
TEST(Validation, AbsentAndEmptyLists) {
    radioctl_string_table names{};
    radioctl_types_string_table_add_entry(&names, "stale");
    clogmod_test_log_clear();
    EXPECT_EQ(radioctl_validate_channel_list(nullptr, &names), 0);
    EXPECT_EQ(names_of(names), Names{"INVALID_PTR"});
    EXPECT_TRUE(clogmod_test_log_contains("Invalid pointer obj!"));
    radioctl_channel_list hollow = {2, nullptr};
    EXPECT_EQ(radioctl_validate_channel_list(&hollow, &names), 0);
    EXPECT_EQ(names_of(names), Names{"INVALID_PTR"});

    // An empty list is valid and does not touch the table.
    radioctl_channel_list empty = {0, nullptr};
    EXPECT_EQ(radioctl_validate_channel_list(&empty, &names), 1);
    EXPECT_EQ(names_of(names), Names{"INVALID_PTR"}); // left untouched
    // A null table pointer is accepted; only the result is returned.
    EXPECT_EQ(radioctl_validate_channel_list(nullptr, nullptr), 0);
    radioctl_types_string_table_clear(&names);
}

// ---- Every valid channel on a full list ------------------------------------------------

// Keeps the thousands of findings of the broken lists off the terminal; the
// log buffer still receives them.
class QuietStderr {
public:
    // dup keeps the real stderr, and dup2 points descriptor 2 at /dev/null until the destructor
    // puts the saved one back.
    QuietStderr() : saved_(dup(STDERR_FILENO)) {
        int null = open("/dev/null", O_WRONLY);
        dup2(null, STDERR_FILENO);
        close(null);
    }
    ~QuietStderr() {
        dup2(saved_, STDERR_FILENO);
        close(saved_);
    }

private:
    int saved_;
};

// The allowed puncture patterns of a width, read from the library once per width.
const std::vector<uint16_t> &patterns(radioctl_channel_width w) {
    // The cache is static, so each width's full scan of maps runs once per test process.
    static std::map<radioctl_channel_width, std::vector<uint16_t>> cache;
    auto [it, fresh] = cache.try_emplace(w);
    if (!fresh)
        return it->second;
    std::vector<uint16_t> &p = it->second;
    // The unpunctured map 0 is added by hand; the loop tries 1..0xfffe.
    p.push_back(0);
    // The primary far below the centre: outside every map, so only the width's list decides.
    radioctl_channel_info probe = {0, 0x10000000, w, 0};
    for (uint32_t m = 1; m < 0xffff; ++m)
        if (radioctl_puncture_map_is_valid(static_cast<uint16_t>(m), &probe))
            p.push_back(static_cast<uint16_t>(m));
    return p;
}

// Every entry is tried with every width, every allowed map and both sides. Combinations the
// library cannot build are skipped, and duplicates reached from several entries or sides are kept
// once.
std::vector<radioctl_channel_info> valid_channels(const List &band) {
    std::set<std::tuple<uint32_t, uint32_t, uint16_t, uint16_t>> seen;
    std::vector<radioctl_channel_info> out;
    for (const auto &e : band.entries) {
        for (radioctl_channel_width w : {1, 2, 4, 16, 32}) {
            for (uint16_t map : patterns(w)) {
                for (int side = 0; side < 2; ++side) {
                    radioctl_channel_info ci;
                    if (!radioctl_create_channel_info(e.frequency, w, side, map, &ci))
                        continue;
                    if (seen.insert({ci.primary, ci.centre, ci.width, ci.puncture_map}).second)
                        out.push_back(ci);
                }
            }
        }
    }
    return out;
}

// Marks the channel: entries inside it ACTIVE (PUNCTURED where its map says so), the primary PRI_CHAN.
List mark(List l, const radioctl_channel_info &ci, bool band_24) {
    // Sub-channel index = distance from the lower edge / 20 MHz. For example, centre 5210000 at 80
    // MHz gives half 40000 and bottom 5170000, so 5200000 gets index 1.
    uint32_t half = radioctl_channel_width_to_frequency(ci.width) / 2;
    uint32_t bottom = ci.centre - half;
    for (auto &e : l.entries) {
        if (e.frequency < bottom || e.frequency > ci.centre + half)
            continue;
        uint32_t sub = (e.frequency - bottom) / 20000;
        // On 2.4 GHz no entry is punctured; every entry within the width, 5 MHz apart, becomes
        // ACTIVE.
        e.state |= (!band_24 && (ci.puncture_map >> sub) & 1) ? PUNCTURED : ACTIVE;
        if (e.frequency == ci.primary)
            e.state |= PRI;
    }
    return l;
}

bool in_use(const radioctl_channel_entry &e) { return e.state & (ACTIVE | PUNCTURED); }

uint16_t errors_of(List &l) {
    radioctl_channel_list list = l.list();
    return radioctl::check_channel_list(&list).errors;
}

struct SweepCount {
    size_t channels = 0;
    size_t gaps = 0;
};

// Each channel must validate with no findings and derive exactly itself. Then copies of its list
// each break one rule, and only that rule's finding may come back.
SweepCount sweep(const List &band, bool band_24) {
    SweepCount count;
    std::vector<radioctl_channel_info> channels = valid_channels(band);
    QuietStderr quiet;
    for (const radioctl_channel_info &ci : channels) {
        SCOPED_TRACE(radioctl_str_channel_info(&ci));
        // This clears the log buffer before each channel so it never grows full.
        clogmod_test_log_clear(); // a full log buffer would slow every line down
        List l = mark(band, ci, band_24);
        radioctl_channel_list list = l.list();
        EXPECT_EQ(radioctl_validate_channel_list(&list, nullptr), 1);
        radioctl::ChannelListFindings f = radioctl::check_channel_list(&list);
        EXPECT_EQ(f.errors, 0);
        if (ci.primary == 2484000) {
            // Channel 14 stands alone: nothing is derived from it.
            EXPECT_EQ(f.derived.width, 0);
        } else {
            EXPECT_EQ(radioctl_types_channel_info_compare(&f.derived, &ci), 0)
                << radioctl_str_channel_info(&f.derived);
        }
        ++count.channels;

        std::vector<size_t> used;
        size_t primary = 0;
        for (size_t i = 0; i < l.entries.size(); ++i) {
            if (in_use(l.entries[i]))
                used.push_back(i);
            if (l.entries[i].state & PRI)
                primary = i;
        }

        // A gap: an inner entry of the channel no longer in use.
        for (size_t k = 1; k + 1 < used.size(); ++k) {
            size_t i = used[k];
            if (i == primary)
                continue;
            List gap = l;
            bool exact = !band_24 && gap.entries[i].state & ACTIVE;
            gap.entries[i].state &= ~(ACTIVE | PUNCTURED);
            uint16_t e = errors_of(gap);
            EXPECT_TRUE(e & RADIOCTL_CHANNEL_LIST_ACTIVE_GAP) << std::hex << e;
            if (exact) {
                EXPECT_EQ(e, RADIOCTL_CHANNEL_LIST_ACTIVE_GAP);
            }
            ++count.gaps;
            break;
        }

        // A duplicate and a wrong order, both outside the channel.
        size_t spare = in_use(l.entries.back()) ? 0 : l.entries.size() - 1;
        EXPECT_FALSE(in_use(l.entries[spare]));
        List dup = l;
        dup.entries.insert(dup.entries.begin() + static_cast<long>(spare) + 1, dup.entries[spare]);
        EXPECT_EQ(errors_of(dup), RADIOCTL_CHANNEL_LIST_DOUBLE_FREQUENCY);

        // The first pair of adjacent unused entries is swapped, which leaves the channel itself
        // intact.
        for (size_t i = 0; i + 1 < l.entries.size(); ++i) {
            if (in_use(l.entries[i]) || in_use(l.entries[i + 1]))
                continue;
            List swapped = l;
            std::swap(swapped.entries[i], swapped.entries[i + 1]);
            EXPECT_EQ(errors_of(swapped), RADIOCTL_CHANNEL_LIST_INVALID_ORDER);
            break;
        }

        // A power over 40 on one entry, somewhere else for every channel.
        List power = l;
        // The index moves with the channel count, so different channels put the bad power on
        // different entries.
        power.entries[count.channels % power.entries.size()].max_reg_power = 41;
        EXPECT_EQ(errors_of(power), RADIOCTL_CHANNEL_LIST_INVALID_POWER);

        // The primary flag gone.
        List no_primary = l;
        no_primary.entries[primary].state &= ~PRI;
        EXPECT_EQ(errors_of(no_primary), RADIOCTL_CHANNEL_LIST_NO_PRIMARY_FLAG);

        // Stops after the first channel with failures instead of repeating them for thousands
        // more.
        if (::testing::Test::HasFailure())
            break; // one channel's failures tell enough
    }
    return count;
}

TEST(ValidationSweep, Every24GHzChannelOnAFullListIsValidAndEachBreakIsNamed) {
    SweepCount c = sweep(band_24(true), true);
    // This counts 14 channels of 20 MHz, plus 40 MHz channels with the secondary above channels
    // 1..9 and below channels 5..13.
    EXPECT_EQ(c.channels, 14u + 18u); // 14 channels of 20 MHz, 40 MHz above 1..9 and below 5..13
    EXPECT_GT(c.gaps, 0u);
}

TEST(ValidationSweep, Every5GHzChannelOnAFullListIsValidAndEachBreakIsNamed) {
    SweepCount c = sweep(band_5(), false);
    // Every pattern that spares the primary: 3 of 4 at 80 MHz, 10 of 12 at 160 MHz.
    EXPECT_EQ(c.channels, 28u + 28u + 28u * (1 + 3) + 24u * (1 + 10));
}

TEST(ValidationSweep, Every6GHzChannelOnAFullListIsValidAndEachBreakIsNamed) {
    // The 6 GHz count is only bounded from below, since it depends on the patterns the library
    // allows.
    SweepCount c = sweep(band_6(), false);
    EXPECT_GT(c.channels, 2000u);
}

} // namespace
