// Channel arithmetic against the channel numbering of IEEE 802.11, building
// channel information, and the channel list helpers.
#include <gtest/gtest.h>
#include <radioctl/radioctl_channel.h>
#include <radioctl/radioctl_str.h>
#include <vekcsock/vekcsock_test.h>

#include <cstdarg>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

namespace {

// ---- IEEE 802.11 channel numbering, written out independently ------------------
//   2.4 GHz: channel n (1..13) at 2407 + 5n MHz, channel 14 at 2484 MHz
//   5 GHz:   channel n at 5000 + 5n MHz
//   6 GHz:   channel n at 5950 + 5n MHz (n = 1, 5, .. 233), channel 2 at 5935 MHz
//   60 GHz:  channel n (1..4 here) at 56160 + 2160n MHz
struct Numbered {
    // Frequency in kHz, the unit every function under test takes.
    uint32_t khz;
    // The channel number from the standard, derived independently of the code under test.
    uint32_t channel;
};

std::vector<Numbered> ieee_primaries_24() {
    std::vector<Numbered> v;
    // For example, n = 6 gives (2407 + 30) * 1000 = 2437000.
    for (uint32_t n = 1; n <= 13; ++n)
        v.push_back({(2407 + 5 * n) * 1000, n});
    v.push_back({2484000, 14});
    return v;
}

// The 20 MHz channels of the UNII bands in use: 36..64, 100..144, 149..177.
std::vector<Numbered> ieee_primaries_5() {
    std::vector<Numbered> v;
    // The three loops yield 8, 12 and 8 channels, which is the 28 checked below.
    for (uint32_t n = 36; n <= 64; n += 4)
        v.push_back({(5000 + 5 * n) * 1000, n});
    for (uint32_t n = 100; n <= 144; n += 4)
        v.push_back({(5000 + 5 * n) * 1000, n});
    for (uint32_t n = 149; n <= 177; n += 4)
        v.push_back({(5000 + 5 * n) * 1000, n});
    return v;
}

std::vector<Numbered> ieee_primaries_6() {
    std::vector<Numbered> v;
    // Stepping by 4 from 1 to 233 yields 59 channels; n = 1 gives 5955000.
    for (uint32_t n = 1; n <= 233; n += 4)
        v.push_back({(5950 + 5 * n) * 1000, n});
    return v;
}

TEST(ChannelNumbers, MatchTheStandardAtEveryPrimaryAndTheBandEdges) {
    // Every primary must map to its own number and be reported as primary. The edge table then
    // pins values just inside and just outside each band.
    for (auto list : {ieee_primaries_24(), ieee_primaries_5(), ieee_primaries_6()}) {
        for (const Numbered &c : list) {
            EXPECT_EQ(radioctl_frequency_to_channel(c.khz), c.channel) << c.khz;
            EXPECT_EQ(radioctl_frequency_is_primary(c.khz), 1) << c.khz;
        }
    }
    EXPECT_EQ(ieee_primaries_5().size(), 28u);
    EXPECT_EQ(ieee_primaries_6().size(), 59u);

    // 2407001 maps to 0 and 2483999 to 15, matching integer division of the offset from 2407000 by
    // 5000. 7124999 still maps to 234 while 7125000 maps to 0. For 60 GHz, 58320000 is 56160000 +
    // 2160000, channel 1.
    const Numbered edges[] = {
        {2407000, 0},   {2407001, 0},   {2412000, 1},   {2472000, 13},       {2483999, 15},
        {2484000, 14},  {2484001, 0},   {5000000, 0},   {5005000, 1},        {5180000, 36},
        {5885000, 177}, {5925000, 185}, {5929999, 185}, {5930000, 1},        {5935000, 2},
        {5954999, 5},   {5955000, 1},   {7115000, 233}, {7124999, 234},      {7125000, 0},
        {56160000, 0},  {56160001, 0},  {58320000, 1},  {60480000, 2},       {62640000, 3},
        {64800000, 4},  {64800001, 0},  {0, 0},         {5000000000u % 1, 0}};
    for (const Numbered &e : edges)
        EXPECT_EQ(radioctl_frequency_to_channel(e.khz), e.channel) << e.khz;
}

TEST(ChannelNumbers, FrequencyFromBandAndChannelIsTheInverse) {
    // The two converters take band and channel in opposite argument orders; both must return the
    // same frequency as the independent table.
    for (const Numbered &c : ieee_primaries_24()) {
        EXPECT_EQ(
            radioctl_radio_band_and_channel_to_frequency(RADIOCTL_RADIO_BAND_2_4GHZ, c.channel),
            c.khz);
        EXPECT_EQ(radioctl_frequency_from_channel_and_band(c.channel, RADIOCTL_RADIO_BAND_2_4GHZ),
                  c.khz);
        EXPECT_EQ(radioctl_channel_to_radio_band(c.channel), RADIOCTL_RADIO_BAND_2_4GHZ);
    }
    for (const Numbered &c : ieee_primaries_5()) {
        EXPECT_EQ(radioctl_radio_band_and_channel_to_frequency(RADIOCTL_RADIO_BAND_5GHZ, c.channel),
                  c.khz);
        EXPECT_EQ(radioctl_frequency_from_channel_and_band(c.channel, RADIOCTL_RADIO_BAND_5GHZ),
                  c.khz);
        EXPECT_EQ(radioctl_channel_to_radio_band(c.channel), RADIOCTL_RADIO_BAND_5GHZ);
    }
    for (const Numbered &c : ieee_primaries_6())
        EXPECT_EQ(radioctl_radio_band_and_channel_to_frequency(RADIOCTL_RADIO_BAND_6GHZ, c.channel),
                  c.khz);
    // 6 GHz channel 2 gives 5960000, the 5950 + 5n formula, not the 5935 MHz listed for channel 2
    // in the header.
    EXPECT_EQ(radioctl_radio_band_and_channel_to_frequency(RADIOCTL_RADIO_BAND_6GHZ, 2), 5960000u);
    // Band values 3 and 0 give 0 for any channel.
    EXPECT_EQ(radioctl_radio_band_and_channel_to_frequency(3, 36), 0u);
    EXPECT_EQ(radioctl_radio_band_and_channel_to_frequency(0, 1), 0u);
    // Channel numbers outside the 2.4 and 5 GHz lists map to no band; this includes 233, which
    // exists only in 6 GHz. 177 is the top 5 GHz channel.
    for (uint32_t ch : {0u, 15u, 35u, 178u, 233u})
        EXPECT_EQ(radioctl_channel_to_radio_band(ch), 0) << ch;
    EXPECT_EQ(radioctl_channel_to_radio_band(177), RADIOCTL_RADIO_BAND_5GHZ);
}

TEST(ChannelNumbers, OnlyTheStandardPrimariesArePrimary) {
    std::set<uint32_t> primaries;
    for (auto list : {ieee_primaries_24(), ieee_primaries_5(), ieee_primaries_6()})
        for (const Numbered &c : list)
            primaries.insert(c.khz);
    // Checks all 5001 frequencies from 2.3 to 7.3 GHz in 1 MHz steps, and ASSERT stops at the
    // first mismatch. 5935000 (channel 2), 5170000 (channel 34) and 2477000 are not primaries.
    for (uint32_t f = 2300000; f <= 7300000; f += 1000)
        ASSERT_EQ(radioctl_frequency_is_primary(f), primaries.count(f) ? 1 : 0) << f;
    for (uint32_t f : {2412001u, 5180500u, 5955001u, 5935000u, 5170000u, 2477000u, 0u, 0xffffffffu})
        EXPECT_EQ(radioctl_frequency_is_primary(f), 0) << f;
}

TEST(RadioBand, BandsAndSubBandsEndAtTheirEdges) {
    struct Case {
        uint32_t khz;
        radioctl_radio_band band;
        radioctl_radio_sub_band sub;
    };
    // The cases put each band edge just inside and just outside, and both edges are inclusive:
    // 2401000 and 2495000 are in, 2495001 is out. The gaps 5335000–5489999 and 5895001–5944999
    // give 0 for both band and sub-band.
    const Case cases[] = {{2400000, 0, 0}, {2401000, 1, 1}, {2495000, 1, 1}, {2495001, 0, 0},
                          {5169999, 0, 0}, {5170000, 2, 3}, {5330000, 2, 3}, {5335000, 0, 0},
                          {5489999, 0, 0}, {5490000, 2, 2}, {5895000, 2, 2}, {5895001, 0, 0},
                          {5944999, 0, 0}, {5945000, 4, 1}, {7125000, 4, 1}, {7125001, 0, 0},
                          {58320000, 0, 0}};
    for (const Case &c : cases) {
        EXPECT_EQ(radioctl_frequency_to_radio_band(c.khz), c.band) << c.khz;
        EXPECT_EQ(radioctl_frequency_to_radio_sub_band(c.khz), c.sub) << c.khz;
    }
}

TEST(Widths, ConversionsAndStepsFollowTheLadder) {
    // Width codes are bit values, and code 8 also converts to 80000. The reverse conversion never
    // yields 8, so an 80000 kHz width comes back as 4.
    const std::pair<radioctl_channel_width, uint32_t> bw[] = {
        {1, 20000}, {2, 40000}, {4, 80000}, {8, 80000}, {16, 160000}, {32, 320000}};
    for (auto [w, khz] : bw)
        EXPECT_EQ(radioctl_channel_width_to_frequency(w), khz);
    for (radioctl_channel_width w : {0, 3, 64, 0xffff})
        EXPECT_EQ(radioctl_channel_width_to_frequency(w), 0u);
    for (auto [w, khz] : bw) {
        if (w == 8)
            continue; // 80+80 is never the answer
        EXPECT_EQ(radioctl_frequency_to_channel_width(khz), w);
    }
    for (uint32_t khz : {0u, 10000u, 60000u, 100000u, 20001u})
        EXPECT_EQ(radioctl_frequency_to_channel_width(khz), 0);

    // The zeros at both ends make 32 step up to 0 and 1 step down to 0. Code 8 is off the ladder
    // in both directions.
    const radioctl_channel_width ladder[] = {0, 1, 2, 4, 16, 32, 0};
    for (int i = 1; i <= 5; ++i) {
        EXPECT_EQ(radioctl_channel_width_higher(ladder[i]), ladder[i + 1]);
        EXPECT_EQ(radioctl_channel_width_lower(ladder[i]), ladder[i - 1]);
    }
    EXPECT_EQ(radioctl_channel_width_higher(8), 0);
    EXPECT_EQ(radioctl_channel_width_lower(8), 0);

    // The width codes equal the capability bits, and the highest of bits 1, 2, 4, 16 and 32
    // decides. Bit 8 is ignored: 0x0f gives 4, 0x08 alone gives 0, and 0x0a gives 2. Bits 0x40 and
    // 0x80 give nothing.
    EXPECT_EQ(radioctl_channel_capabilities_to_channel_width(0x3f), 32);
    EXPECT_EQ(radioctl_channel_capabilities_to_channel_width(0x1f), 16);
    EXPECT_EQ(radioctl_channel_capabilities_to_channel_width(0x0f), 4);
    EXPECT_EQ(radioctl_channel_capabilities_to_channel_width(0x0a), 2);
    EXPECT_EQ(radioctl_channel_capabilities_to_channel_width(0x41), 1);
    EXPECT_EQ(radioctl_channel_capabilities_to_channel_width(0x08), 0);
    EXPECT_EQ(radioctl_channel_capabilities_to_channel_width(0xc0), 0);
    EXPECT_EQ(radioctl_channel_capabilities_match_width(0x05, 4), 1);
    EXPECT_EQ(radioctl_channel_capabilities_match_width(0x05, 2), 0);
    EXPECT_EQ(radioctl_channel_capabilities_match_width(0xc0, 0xc0), 0);
}

// ---- Puncturing ----------------------------------------------------------------------

const std::set<uint16_t> k80 = {1, 2, 4, 8};
const std::set<uint16_t> k160 = {1, 2, 4, 8, 0x10, 0x20, 0x40, 0x80, 3, 0xc, 0x30, 0xc0};
const std::set<uint16_t> k320 = {3,      0xc,    0x30,  0xc0,   0x300,  0xc00,  0x3000, 0xc000,
                                 0xf,    0xf0,   0xf00, 0xf000, 0xf003, 0xf00c, 0xf030, 0xf0c0,
                                 0xf300, 0xfc00, 0x3f,  0xcf,   0x30f,  0xc0f,  0x300f, 0xc00f};

TEST(Puncturing, OnlyTheListedPatternsOfEachWidthAreAllowed) {
    // Tries all 65536 maps. Without channel info, a map is valid when it is 0 or appears in any
    // width's list.
    for (uint32_t m = 0; m <= 0xffff; ++m) {
        auto map = static_cast<uint16_t>(m);
        bool any = m == 0 || k80.count(map) || k160.count(map) || k320.count(map);
        ASSERT_EQ(radioctl_puncture_map_is_valid(map, nullptr), any ? 1 : 0) << m;
        // A primary in a sub-channel no pattern touches: only the width's list decides.
        radioctl_channel_info ci80 = {0, 40000, 4, 0}; // primary index 0 ...
        // This puts the primary 60 MHz above the lower edge at 0 kHz, in the fourth 20 MHz
        // sub-channel.
        ci80.primary = ci80.centre + 20000; // ... moved to index 3
        radioctl_channel_info ci160 = {0, 80000, 16, 0};
        radioctl_channel_info ci320 = {0, 160000, 32, 0};
        // With channel info, a map is valid only if it is in that width's list and leaves the
        // primary's sub-channel bit clear. Bit 3 for ci80 and bit 0 for the others; a zero map is
        // always valid.
        bool p80 = m == 0 || (k80.count(map) && !(map & 8));
        bool p160 = m == 0 || (k160.count(map) && !(map & 1));
        bool p320 = m == 0 || (k320.count(map) && !(map & 1));
        ci160.primary = ci160.centre - 70000; // index 0
        ci320.primary = ci320.centre - 150000; // index 0
        ASSERT_EQ(radioctl_puncture_map_is_valid(map, &ci80), p80 ? 1 : 0) << m;
        ASSERT_EQ(radioctl_puncture_map_is_valid(map, &ci160), p160 ? 1 : 0) << m;
        ASSERT_EQ(radioctl_puncture_map_is_valid(map, &ci320), p320 ? 1 : 0) << m;
    }
    // A 40 MHz channel accepts only the empty map. A full map with no channel info is rejected.
    radioctl_channel_info ci40 = {5180000, 5190000, 2, 0};
    EXPECT_EQ(radioctl_puncture_map_is_valid(0, &ci40), 1);
    EXPECT_EQ(radioctl_puncture_map_is_valid(1, &ci40), 0);
    EXPECT_EQ(radioctl_puncture_map_is_valid(0xffff, nullptr), 0);
}

// ---- Building channel information --------------------------------------------------

TEST(CreateChannelInfo, KnownChannelsBuildAsExpected) {
    // Each case gives primary kHz, width code, which side to extend, puncture map, expected return
    // (1 builds, 0 fails) and expected centre.
    struct Case {
        uint32_t primary;
        radioctl_channel_width width;
        int ext_high;
        uint16_t map;
        int ok;
        uint32_t centre;
    };
    // Channel 36 at 80 MHz centres on 5210000 whichever side is asked. 6115000 at 320 MHz has two
    // blocks, 6105000 below and 6265000 above. Channel 1 cannot go low and channel 10 cannot go
    // high. Puncturing the primary's bit (0x0001 at 5500000) fails, while 0x0002 builds. Width 8
    // and widths 0 and 3 always fail.
    const Case cases[] = {
        {5180000, 4, 0, 0, 1, 5210000},  {5180000, 4, 1, 0, 1, 5210000},
        {6115000, 32, 0, 0, 1, 6105000}, {6115000, 32, 1, 0, 1, 6265000},
        {2412000, 2, 0, 0, 0, 0},        {2412000, 2, 1, 0, 1, 2422000},
        {2452000, 2, 1, 0, 1, 2462000},  {2457000, 2, 1, 0, 0, 0},
        {2432000, 2, 0, 0, 1, 2422000},  {2427000, 2, 0, 0, 0, 0},
        {5500000, 16, 0, 0x0001, 0, 0},  {5500000, 16, 0, 0x0002, 1, 5570000},
        {5180000, 8, 0, 0, 0, 0},        {5180000, 1, 0, 0, 1, 5180000},
        {5180000, 1, 0, 1, 0, 0},        {2484000, 1, 0, 0, 1, 2484000},
        {2484000, 2, 1, 0, 0, 0},        {2412000, 4, 1, 0, 0, 0},
        {5720000, 16, 0, 0, 0, 0},       {5720000, 4, 0, 0, 1, 5690000},
        {5180000, 32, 0, 0, 0, 0},       {7115000, 2, 0, 0, 0, 0},
        {7075000, 2, 0, 0, 1, 7085000},  {5935000, 1, 0, 0, 0, 0},
        {5180000, 4, 0, 0xffff, 0, 0},   {5180000, 2, 0, 1, 0, 0},
        {5180000, 0, 0, 0, 0, 0},        {5180000, 3, 0, 0, 0, 0},
    };
    for (const Case &c : cases) {
        // out is seeded with nonzero values so a failed build must visibly overwrite it with the
        // {0, 0, 0, 0xffff} marker checked below.
        radioctl_channel_info out = {1, 2, 3, 4};
        ASSERT_EQ(radioctl_create_channel_info(c.primary, c.width, c.ext_high, c.map, &out), c.ok)
            << c.primary << " w" << c.width << " h" << c.ext_high << " m" << c.map;
        if (c.ok) {
            radioctl_channel_info want = {c.primary, c.centre, c.width, c.map};
            EXPECT_EQ(radioctl_types_channel_info_compare(&out, &want), 0) << c.primary;
            EXPECT_EQ(radioctl_channel_info_is_valid(&out), 1);
        } else {
            radioctl_channel_info invalid = {0, 0, 0, 0xffff};
            EXPECT_EQ(radioctl_types_channel_info_compare(&out, &invalid), 0) << c.primary;
        }
    }
    // With no output record the build reports failure even for a valid channel.
    EXPECT_EQ(radioctl_create_channel_info(5180000, 1, 0, 0, nullptr), 0);
}

// Centre channel numbers of the wide channels in the standard's channelisation.
TEST(CreateChannelInfo, WideChannelsCentreOnTheStandardCentreChannels) {
    const std::set<uint32_t> c5_40 = {38,  46,  54,  62,  102, 110, 118,
                                      126, 134, 142, 151, 159, 167, 175};
    const std::set<uint32_t> c5_80 = {42, 58, 106, 122, 138, 155, 171};
    const std::set<uint32_t> c5_160 = {50, 114, 163};
    // The 6 GHz centre numbers are generated: for 40 MHz, 3, 11 … 227; for 320 MHz, 31, 63 … 191,
    // which is six blocks.
    std::set<uint32_t> c6_40, c6_80, c6_160, c6_320;
    for (uint32_t n = 3; n <= 227; n += 8)
        c6_40.insert(n);
    for (uint32_t n = 7; n <= 215; n += 16)
        c6_80.insert(n);
    for (uint32_t n = 15; n <= 207; n += 32)
        c6_160.insert(n);
    for (uint32_t n = 31; n <= 191; n += 32)
        c6_320.insert(n);

    // half_channels is half the width in 5 MHz channel numbers. For 80 MHz centred on 42 that is
    // 8, so the check allows primaries from 36 to 48. Every expected centre must be reached by
    // some primary, and no other centre may appear.
    auto check = [](const std::vector<Numbered> &primaries, radioctl_channel_width w,
                    const std::set<uint32_t> &centres, uint32_t half_channels) {
        std::set<uint32_t> seen;
        for (const Numbered &p : primaries) {
            for (int side = 0; side < 2; ++side) {
                radioctl_channel_info ci;
                if (!radioctl_create_channel_info(p.khz, w, side, 0, &ci))
                    continue;
                uint32_t c = radioctl_frequency_to_channel(ci.centre);
                EXPECT_TRUE(centres.count(c))
                    << "primary " << p.channel << " width " << w << " centre " << c;
                // The primary lies inside the channel.
                EXPECT_LE(c - half_channels + 2, p.channel);
                EXPECT_GE(c + half_channels - 2, p.channel);
                seen.insert(c);
            }
        }
        EXPECT_EQ(seen, centres) << "width " << w;
    };
    check(ieee_primaries_5(), 2, c5_40, 4);
    check(ieee_primaries_5(), 4, c5_80, 8);
    check(ieee_primaries_5(), 16, c5_160, 16);
    check(ieee_primaries_6(), 2, c6_40, 4);
    check(ieee_primaries_6(), 4, c6_80, 8);
    check(ieee_primaries_6(), 16, c6_160, 16);
    check(ieee_primaries_6(), 32, c6_320, 32);
}

TEST(CreateChannelInfo, AutoTriesTheOtherSideOnlyFor40MHzAt24GHz) {
    radioctl_channel_info out;
    // When the requested side cannot build, the auto variant uses the other side and returns 1.
    // Channel 1 asked for the lower side gets 2422000, and channel 13 asked for the upper side
    // gets 2462000.
    EXPECT_EQ(radioctl_create_channel_info_auto(2412000, 2, 0, 0, &out), 1);
    EXPECT_EQ(out.centre, 2422000u);
    EXPECT_EQ(radioctl_create_channel_info_auto(2472000, 2, 1, 0, &out), 1);
    EXPECT_EQ(out.centre, 2462000u);
    // Channel 6 builds on the requested upper side, so it returns 0 with centre 2447000.
    EXPECT_EQ(radioctl_create_channel_info_auto(2437000, 2, 1, 0, &out), 0);
    EXPECT_EQ(out.centre, 2447000u);
    clogmod_test_log_clear();
    // At 5 GHz the other side is not tried: 160 MHz at channel 144 fails and the message reports
    // the requested ext_high 0.
    EXPECT_EQ(radioctl_create_channel_info_auto(5720000, 16, 0, 0, &out),
              RADIOCTL_STATUS_FAIL_GENERAL);
    EXPECT_TRUE(
        clogmod_test_log_contains("Failed to create channel_info with params: freq '5720000' "
                                  "(channel '144') and cw '160 MHz', ext_high: 0."))
        << clogmod_test_log();
    // Channel 14 fails at 40 MHz on both sides, and the message reports ext_high 1, the side tried
    // last.
    EXPECT_EQ(radioctl_create_channel_info_auto(2484000, 2, 0, 0, &out),
              RADIOCTL_STATUS_FAIL_GENERAL);
    EXPECT_TRUE(clogmod_test_log_contains("(channel '14') and cw '40 MHz', ext_high: 1."));
}

// A record is valid only if rebuilding it from primary, width and side gives the same centre and
// map. For the upper 320 MHz block at 6115000 the primary is sub-channel 0, so 0x000c is accepted
// and 0x0003 is not.
TEST(ChannelInfo, ValidityNeedsAnExactRebuild) {
    radioctl_channel_info ci = {5180000, 5210000, 4, 0};
    EXPECT_EQ(radioctl_channel_info_is_valid(&ci), 1);
    EXPECT_EQ(radioctl_channel_info_is_valid(nullptr), 0);
    radioctl_channel_info wrong_centre = {5180000, 5190000, 4, 0};
    EXPECT_EQ(radioctl_channel_info_is_valid(&wrong_centre), 0);
    radioctl_channel_info upper = {6115000, 6265000, 32, 0x000c};
    EXPECT_EQ(radioctl_channel_info_is_valid(&upper), 1);
    radioctl_channel_info primary_punctured = {6115000, 6265000, 32, 0x0003};
    EXPECT_EQ(radioctl_channel_info_is_valid(&primary_punctured), 0);
}

TEST(ChannelInfo, LowestAndHighestChannelCoverTheChannel) {
    struct Case {
        radioctl_channel_info ci;
        int valid;
        uint32_t lo, hi;
    };
    // Bounds are centre ± half the width in channel numbers, with 2 added for 20 MHz, clipped at
    // channel 1. For example, 80 MHz at 42 gives 34..50, and 320 MHz at 31 gives 1..63. Channel 14
    // gives 14..14, and an invalid record gives 0 and both outputs zeroed.
    const Case cases[] = {
        {{2437000, 2437000, 1, 0}, 1, 4, 8},   {{5180000, 5210000, 4, 0}, 1, 34, 50},
        {{2472000, 2462000, 2, 0}, 1, 7, 13},  {{2412000, 2412000, 1, 0}, 1, 1, 3},
        {{2484000, 2484000, 1, 0}, 1, 14, 14}, {{5955000, 5955000, 1, 0}, 1, 1, 3},
        {{5955000, 6105000, 32, 0}, 1, 1, 63}, {{7115000, 7115000, 1, 0}, 1, 231, 235},
        {{5180000, 5190000, 4, 0}, 0, 0, 0},
    };
    for (const Case &c : cases) {
        uint32_t lo = 99, hi = 99;
        EXPECT_EQ(radioctl_channel_info_to_lowest_and_highest_channel(&c.ci, &lo, &hi), c.valid);
        EXPECT_EQ(lo, c.lo) << c.ci.primary;
        EXPECT_EQ(hi, c.hi) << c.ci.primary;
    }
    // A null hi pointer makes the call return 0 without writing lo.
    uint32_t lo = 99;
    EXPECT_EQ(radioctl_channel_info_to_lowest_and_highest_channel(&cases[0].ci, &lo, nullptr), 0);
    EXPECT_EQ(lo, 99u);
}

// ---- Channel lists --------------------------------------------------------------------

constexpr uint32_t kHt20To160 = 0x17;

// Owns the entries. list() returns a view holding only the count and data pointer, so edits made
// later through at() are seen by a view taken earlier, as long as the vector is not resized.
struct List {
    std::vector<radioctl_channel_entry> entries;
    radioctl_channel_list list() { return {static_cast<uint32_t>(entries.size()), entries.data()}; }
    // Looks up an entry by frequency. On a miss it records a test failure and returns the first
    // entry so the caller still has something to write.
    radioctl_channel_entry &at(uint32_t khz) {
        for (auto &e : entries)
            if (e.frequency == khz)
                return e;
        ADD_FAILURE() << "no entry " << khz;
        return entries.front();
    }
};

List five_ghz_list() {
    List l;
    for (const Numbered &c : ieee_primaries_5())
        l.entries.push_back({c.khz, 20, 23, kHt20To160, 0, 0});
    return l;
}

// The 80 MHz block from 5180 to 5240 holds four entries. The entry at 5220 lacks the 80 MHz
// capability, so the callback sees only three.
TEST(ChannelList, RangeCheckVisitsTheEntriesInsideTheChannelThatAllowItsWidth) {
    List l = five_ghz_list();
    l.at(5220000).capabilities = 0x03; // no HT80
    radioctl_channel_list list = l.list();
    radioctl_channel_info ci = {5180000, 5210000, 4, 0};
    std::vector<uint32_t> seen;
    auto collect = [](const radioctl_channel_entry *e, void *user) {
        static_cast<std::vector<uint32_t> *>(user)->push_back(e->frequency);
    };
    ASSERT_EQ(radioctl_channel_info_check_range(&list, &ci, collect, &seen), 0);
    EXPECT_EQ(seen, (std::vector<uint32_t>{5180000, 5200000, 5240000}));

    clogmod_test_log_clear();
    EXPECT_EQ(radioctl_channel_info_check_range(nullptr, &ci, collect, &seen), -22);
    EXPECT_TRUE(clogmod_test_log_contains("chan_list is NULL"));
    EXPECT_EQ(radioctl_channel_info_check_range(&list, nullptr, collect, &seen), -22);
    EXPECT_TRUE(clogmod_test_log_contains("channel_info is NULL"));
    EXPECT_EQ(radioctl_channel_info_check_range(&list, &ci, nullptr, &seen), -22);
    EXPECT_TRUE(clogmod_test_log_contains("No check function specified."));
    radioctl_channel_info bad = {5180000, 5190000, 4, 0};
    EXPECT_EQ(radioctl_channel_info_check_range(&list, &bad, collect, &seen), -22);
    EXPECT_TRUE(clogmod_test_log_contains("channel_info is not valid!"));
    // A count of 3 with no entry array is refused like a null list.
    radioctl_channel_list hollow = {3, nullptr};
    EXPECT_EQ(radioctl_channel_info_check_range(&hollow, &ci, collect, &seen), -22);
}

// Radar at 5260 lies outside the 80 MHz block from 5180 to 5240 but inside the 160 MHz block from
// 5180 to 5320, so clear is first 1, then 0.
TEST(ChannelList, ClearWhenNoEntryInsideHasTheStates) {
    List l = five_ghz_list();
    l.at(5260000).state = RADIOCTL_CHANNEL_STATE_RADAR_FOUND;
    radioctl_channel_list list = l.list();
    radioctl_channel_info ci80 = {5180000, 5210000, 4, 0};
    radioctl_channel_info ci160 = {5180000, 5250000, 16, 0};
    int clear = -1;
    EXPECT_EQ(radioctl_channel_is_clear(&list, &ci80, RADIOCTL_CHANNEL_STATE_RADAR_FOUND, &clear),
              0);
    EXPECT_EQ(clear, 1);
    EXPECT_EQ(radioctl_channel_is_clear(&list, &ci160, RADIOCTL_CHANNEL_STATE_RADAR_FOUND, &clear),
              0);
    EXPECT_EQ(clear, 0);
    clogmod_test_log_clear();
    EXPECT_EQ(radioctl_channel_is_clear(nullptr, &ci80, 1, nullptr), -22);
    EXPECT_TRUE(clogmod_test_log_contains("Invalid input param: chan_list  clear."));
    clear = -1;
    radioctl_channel_info bad = {5180000, 5190000, 4, 0};
    // An invalid channel record gives the general failure status, and clear is set to 0 rather
    // than left at -1.
    EXPECT_EQ(radioctl_channel_is_clear(&list, &bad, 1, &clear), RADIOCTL_STATUS_FAIL_GENERAL);
    EXPECT_EQ(clear, 0);
}

TEST(MaxClearChannel, NarrowsUntilTheChannelIsClear) {
    List l = five_ghz_list();
    const uint32_t busy = RADIOCTL_CHANNEL_STATE_RADAR_FOUND | RADIOCTL_CHANNEL_STATE_CAC_RUNNING;
    radioctl_channel_list list = l.list();
    radioctl_channel_info out;
    // With nothing busy, the result is the full 160 MHz block centred on 5250000. The fifth
    // argument set to 4 caps it at 80 MHz.
    ASSERT_EQ(radioctl_get_max_clear_channel_info(&list, 5180000, busy, 0, 0, &out), 0);
    EXPECT_EQ(out.centre, 5250000u);
    EXPECT_EQ(out.width, 16);
    ASSERT_EQ(radioctl_get_max_clear_channel_info(&list, 5180000, busy, 0, 4, &out), 0);
    EXPECT_EQ(out.width, 4);

    // Radar at 5300 blocks only the 160 MHz block, so the result narrows to 80 MHz. CAC at 5220
    // then blocks the 80 MHz block as well, leaving 40 MHz.
    l.at(5300000).state = RADIOCTL_CHANNEL_STATE_RADAR_FOUND;
    ASSERT_EQ(radioctl_get_max_clear_channel_info(&list, 5180000, busy, 0, 0, &out), 0);
    EXPECT_EQ(out.width, 4);
    l.at(5220000).state = RADIOCTL_CHANNEL_STATE_CAC_RUNNING;
    ASSERT_EQ(radioctl_get_max_clear_channel_info(&list, 5180000, busy, 0, 0, &out), 0);
    radioctl_channel_info want40 = {5180000, 5190000, 2, 0};
    EXPECT_EQ(radioctl_types_channel_info_compare(&out, &want40), 0);

    // Every channel busy: nothing is clear, out is zeroed.
    for (auto &e : l.entries)
        e.state = RADIOCTL_CHANNEL_STATE_CAC_RUNNING;
    // With every entry busy even 20 MHz fails, so the call returns -2 and zeroes out.
    EXPECT_EQ(radioctl_get_max_clear_channel_info(&list, 5180000, busy, 0, 0, &out), -2);
    radioctl_channel_info zero = {0, 0, 0, 0};
    EXPECT_EQ(radioctl_types_channel_info_compare(&out, &zero), 0);
}

TEST(MaxClearChannel, AClaimedWidthWithoutABlockFallsBackToTheNextNarrower) {
    // Channel 144 claims 160 MHz, but no 160 MHz block holds it.
    List l = five_ghz_list();
    radioctl_channel_list list = l.list();
    radioctl_channel_info out;
    // The result is 80 MHz centred on 5690000, the widest block that holds channel 144.
    ASSERT_EQ(radioctl_get_max_clear_channel_info(&list, 5720000, 0, 0, 0, &out), 0);
    radioctl_channel_info want = {5720000, 5690000, 4, 0};
    EXPECT_EQ(radioctl_types_channel_info_compare(&out, &want), 0);
    // Channel 14 claiming 40 MHz ends on 20 MHz.
    List l24;
    // Capabilities 0x03 claim 20 and 40 MHz, yet channel 14 has no 40 MHz block either way.
    l24.entries.push_back({2484000, 20, 20, 0x03, 0, 0});
    radioctl_channel_list list24 = l24.list();
    ASSERT_EQ(radioctl_get_max_clear_channel_info(&list24, 2484000, 0, 0, 0, &out), 0);
    EXPECT_EQ(out.width, 1);
}

TEST(MaxClearChannel, TriesBothSidesWhereTwoExist) {
    List l;
    for (const Numbered &c : ieee_primaries_24())
        if (c.channel <= 13)
            l.entries.push_back({c.khz, 20, 20, 0x03, 0, 0});
    l.at(2452000).state = RADIOCTL_CHANNEL_STATE_INTERFERENCE_FOUND;
    radioctl_channel_list list = l.list();
    radioctl_channel_info out;
    // Above channel 6 the interference on 2452 is inside; below is clear.
    ASSERT_EQ(radioctl_get_max_clear_channel_info(
                  &list, 2437000, RADIOCTL_CHANNEL_STATE_INTERFERENCE_FOUND, 1, 0, &out),
              0);
    EXPECT_EQ(out.centre, 2427000u);
    EXPECT_EQ(out.width, 2);
    // Channel 1 has only the upper side; the auto build turns there itself.
    ASSERT_EQ(radioctl_get_max_clear_channel_info(
                  &list, 2412000, RADIOCTL_CHANNEL_STATE_INTERFERENCE_FOUND, 0, 0, &out),
              0);
    EXPECT_EQ(out.centre, 2422000u);

    // All 6 GHz primaries claim widths up to 320 MHz. Channel 6035 lies in the lower 320 MHz block
    // (5945–6265) but not the upper one (6105–6425), so the upper block is chosen.
    List l6;
    for (const Numbered &c : ieee_primaries_6())
        l6.entries.push_back({c.khz, 20, 20, 0x37, 0, 0});
    l6.at(6035000).state = RADIOCTL_CHANNEL_STATE_RADAR_FOUND; // in the lower 320 MHz block only
    radioctl_channel_list list6 = l6.list();
    ASSERT_EQ(radioctl_get_max_clear_channel_info(&list6, 6115000,
                                                  RADIOCTL_CHANNEL_STATE_RADAR_FOUND, 0, 0, &out),
              0);
    radioctl_channel_info want = {6115000, 6265000, 32, 0};
    EXPECT_EQ(radioctl_types_channel_info_compare(&out, &want), 0);
}

TEST(MaxClearChannel, RefusesAbsentArgumentsAndUnknownPrimaries) {
    List l = five_ghz_list();
    radioctl_channel_list list = l.list();
    radioctl_channel_info out;
    clogmod_test_log_clear();
    // The message reports which of the two pointers is null.
    EXPECT_EQ(radioctl_get_max_clear_channel_info(nullptr, 5180000, 0, 0, 0, &out), -22);
    EXPECT_TRUE(
        clogmod_test_log_contains("Invalid NULL pointer: chan_list: NULL, channel_info: not NULL"));
    EXPECT_EQ(radioctl_get_max_clear_channel_info(&list, 5170000, 0, 0, 0, &out), -22);
    EXPECT_TRUE(
        clogmod_test_log_contains("No channel width applicable to primary freq '5170000'."));
    // An entry whose capabilities hold only the DFS bit offers no width, so the call fails the
    // same way as an unknown primary.
    l.at(5180000).capabilities = RADIOCTL_CHANNEL_CAP_DFS;
    EXPECT_EQ(radioctl_get_max_clear_channel_info(&list, 5180000, 0, 0, 0, &out), -22);

    // An entry whose frequency is no primary: no width builds there at all.
    List odd;
    odd.entries.push_back(
        {5190000, 20, 23, RADIOCTL_CHANNEL_CAP_HT20 | RADIOCTL_CHANNEL_CAP_HT40, 0, 0});
    radioctl_channel_list odd_list = odd.list();
    clogmod_test_log_clear();
    // out is seeded nonzero to show that the failure zeroes primary and width.
    out = {1, 1, 1, 1};
    EXPECT_EQ(radioctl_get_max_clear_channel_info(&odd_list, 5190000, 0, 0, 0, &out), -22);
    EXPECT_TRUE(clogmod_test_log_contains("Failed to create max clear channel info."));
    EXPECT_EQ(out.primary, 0u);
    EXPECT_EQ(out.width, 0u);
}

// Collects each formatted piece, appending '|' after every call, so the expected string shows
// where one print call ends and the next begins.
std::string printed;
int capture(const char *format, ...) __attribute__((format(printf, 1, 2)));
// A printf-style sink with a 512-byte buffer: longer output is truncated, and the return value is
// the length vsnprintf reports.
int capture(const char *format, ...) {
    char buf[512];
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(buf, sizeof buf, format, args);
    va_end(args);
    printed += buf;
    printed += '|';
    return n;
}

TEST(ChannelListPrint, PrintsOneLinePerEntryWithSignedPowers) {
    List l;
    // The powers -1 and -5 must print signed. Capability, state and user-flag bits print as
    // bracketed names, and an empty flag set prints as "[ ]".
    l.entries.push_back({5180000, 20, 23, 0x07, 0x03, 0x1});
    l.entries.push_back({5200000, -1, -5, 0x41, 0x10, 0});
    radioctl_channel_list list = l.list();
    printed.clear();
    radioctl_channel_list_print(&list, capture, 1);
    EXPECT_EQ(printed, "[FREQUENCY|MAX_POWER|MAX_REG_POWER|CAPS|STATE|USER_FLAGS]\n|"
                       "5180 MHz (36)   | 20 dBm | 23 dBm | [ HT20 HT40 HT80 ] [ ACTIVE PRI_CHAN ] "
                       "[ REMOTE_DISTURBER ]\n|"
                       "5200 MHz (40)   | -1 dBm | -5 dBm | [ HT20 DFS ] [ DFS_CLEAR ] [ ]\n|");
    printed.clear();
    // With the last argument 0, no newline is printed at all.
    radioctl_channel_list_print(&list, capture, 0);
    EXPECT_EQ(printed.find('\n'), std::string::npos);
    clogmod_test_log_clear();
    // Null list and null print function are reported in one message and nothing is printed.
    radioctl_channel_list_print(nullptr, nullptr, 0);
    EXPECT_TRUE(clogmod_test_log_contains("Invalid param: channel_list print_func"));
}

} // namespace
