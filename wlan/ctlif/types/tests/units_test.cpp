// Units, small value types, status texts and the measurement conversions, the
// conversions against values computed independently by conversion_reference.py.
#include <radioctl/radioctl_types.h>

#include <gtest/gtest.h>

#include <bit>
#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <string>

#include "conversion_reference.h"

namespace {

// Distance in units in the last place between two finite floats of one sign.
long ulps(float a, float b) {
    // Reinterpreting each float's bits as a signed integer orders floats of one sign by value, so
    // the integer difference counts the representable floats between them; for example, 1.0f and
    // the next float above it differ by 1.
    return std::labs(static_cast<long>(std::bit_cast<int32_t>(a)) - std::bit_cast<int32_t>(b));
}

// The expectations fix the comparison order as primary, then centre, then width, then puncture
// map. A null pointer sorts before any channel, and two nulls are equal.
TEST(ChannelInfoCompare, OrdersFieldByFieldWithNullFirst) {
    radioctl_channel_info a{5180000, 5210000, 4, 0x0001}, b = a;
    EXPECT_EQ(radioctl_types_channel_info_compare(nullptr, nullptr), 0);
    EXPECT_EQ(radioctl_types_channel_info_compare(nullptr, &a), -1);
    EXPECT_EQ(radioctl_types_channel_info_compare(&a, nullptr), 1);
    EXPECT_EQ(radioctl_types_channel_info_compare(&a, &b), 0);
    // 0xffff must sort after 0x0001, so the map is compared as an unsigned value.
    b.puncture_map = 0xffff; // unsigned: after 0x0001
    EXPECT_EQ(radioctl_types_channel_info_compare(&a, &b), -1);
    // Width 2 is below a's width of 4, so a now sorts after b even though b's map is still larger.
    b.width = 2; // width decides before the map
    EXPECT_EQ(radioctl_types_channel_info_compare(&a, &b), 1);
    // 0xffffffff sorts above 5210000, which shows the centre is compared unsigned.
    b.centre = 0xffffffffu; // unsigned centre
    EXPECT_EQ(radioctl_types_channel_info_compare(&a, &b), -1);
    // Primary 1 is below 5180000 and is decided first, so the larger centre no longer counts.
    b.primary = 1;
    EXPECT_EQ(radioctl_types_channel_info_compare(&a, &b), 1);
}

// SSIDs compare by length first and then by bytes only up to the first zero. The 33-byte array is
// compared to its end when no zero occurs.
TEST(FixedTextCompare, LengthFirstThenTextUpToItsZero) {
    radioctl_ssid a{}, b{};
    a.len = b.len = 4;
    std::memcpy(a.ssid, "ab\0x", 4);
    std::memcpy(b.ssid, "ab\0y", 4);
    // Both texts read "ab" up to their zero, so the bytes after it are ignored.
    EXPECT_EQ(radioctl_types_ssid_compare(&a, &b), 0); // differ only after a zero
    b.len = 5;
    EXPECT_EQ(radioctl_types_ssid_compare(&a, &b), -1);
    b.len = 4;
    b.ssid[1] = 'c';
    EXPECT_LT(radioctl_types_ssid_compare(&a, &b), 0);
    EXPECT_EQ(radioctl_types_ssid_compare(nullptr, &b), -1);
    // A full 32-octet SSID without a zero compares all 33 bytes.
    std::memset(a.ssid, 'z', sizeof a.ssid);
    b = a;
    // Index 32 is the last byte of the 33-byte array; 'y' < 'z', so a sorts after b.
    b.ssid[32] = 'y';
    EXPECT_GT(radioctl_types_ssid_compare(&a, &b), 0);

    radioctl_key k1{}, k2{};
    k1.len = k2.len = 3;
    std::memcpy(k1.key, "abc", 3);
    std::memcpy(k2.key, "abd", 3);
    EXPECT_LT(radioctl_types_key_compare(&k1, &k2), 0);
    EXPECT_EQ(radioctl_types_key_compare(nullptr, nullptr), 0);
    radioctl_string s1{}, s2{};
    s1.len = 200;
    // If the length were read as a signed char, 200 would turn negative and sort first; here it
    // must sort after 100.
    s2.len = 100; // the length byte is unsigned
    EXPECT_EQ(radioctl_types_string_compare(&s1, &s2), 1);
    std::memset(s1.str, 'q', sizeof s1.str);
    s2 = s1;
    // Index 128 lies past any signed-byte limit, so the comparison must reach that far into str.
    s2.str[128] = 'r';
    EXPECT_LT(radioctl_types_string_compare(&s1, &s2), 0);
}

// Each mode either is refused and gives width 0, or is accepted and gives the widest width value
// it allows; valid and width are checked together for every case.
TEST(WlanMode, ValidSetsAndTheirWidestWidth) {
    struct Case {
        uint32_t mode;
        int valid;
        uint16_t width;
    };
    const Case cases[] = {
        {0, 0, 0},     {128, 0, 0},        {0x03, 0, 0},  {0x14, 0, 0}, {0x13, 0, 0},
        {0x38, 1, 16}, {0x4e, 1, 32},      {0x0c, 1, 2},  {0x02, 1, 1}, {0x41, 1, 32},
        {0x01, 1, 1},  {0x7f, 0, 0},       {0x29, 1, 16}, {0x08, 1, 2}, {0x100, 0, 0},
        {0x6a, 1, 32}, {0xffffffff, 0, 0},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(radioctl_wlan_mode_is_valid(c.mode), c.valid) << std::hex << c.mode;
        EXPECT_EQ(radioctl_get_highest_channel_width_from_mode(c.mode), c.width)
            << std::hex << c.mode;
    }
}

TEST(StatusText, NamesTheStatusWordsAndErrnoValues) {
    struct Case {
        int32_t status;
        const char *text;
    };
    const Case cases[] = {
        {0, "SUCCESS"},
        {1, "FINISHED"},
        {2, "PENDING"},
        {3, "READY"},
        {4, "CANCELED"},
        {5, "TIMEOUT"},
        {static_cast<int32_t>(0x80000001u), "FAIL_GENERAL"},
        {static_cast<int32_t>(0x80000002u), "FAIL_NOT_SUPPORTED"},
        {static_cast<int32_t>(0x80000003u), "FAIL_NOT_APPLICABLE"},
        {static_cast<int32_t>(0x80000004u), "FAIL_SUBORDINATED"},
        {static_cast<int32_t>(0x80000007u), "FAIL_PARSING"},
    };
    for (const Case &c : cases)
        EXPECT_STREQ(radioctl_str_status(c.status), c.text);
    // A negative errno value gives the same text as strerror of its positive value.
    EXPECT_EQ(std::string(radioctl_str_status(-EINVAL)), std::strerror(EINVAL));
    EXPECT_EQ(std::string(radioctl_str_status(-ENOMEM)), std::strerror(ENOMEM));
    // A failure-range word with no name takes the errno path: -(int32_t)0x80000005 equals
    // 0x7ffffffb, and strerror of that unknown number is expected.
    EXPECT_EQ(std::string(radioctl_str_status(static_cast<int32_t>(0x80000005u))),
              std::strerror(0x7ffffffb));
}

// Two unknown numbers in one log line keep their own texts.
TEST(StatusText, TextsOfUnknownNumbersOutliveTheNextCall) {
    // Both pointers are still read after the second call. Each text must therefore stay readable
    // and keep its own number, not be overwritten by a later call.
    const char *a = radioctl_str_status(-100000);
    const char *b = radioctl_str_status(-100001);
    EXPECT_NE(std::string(a), std::string(b));
    EXPECT_NE(std::string(a).find("100000"), std::string::npos);
    EXPECT_NE(std::string(b).find("100001"), std::string::npos);
}

// The most negative word has no positive counterpart; it must not overflow.
TEST(StatusText, MostNegativeWordGivesTheUnknownErrorText) {
    // Negating INT32_MIN cannot be done in int32_t, so the expected text is strerror of the word
    // itself.
    const char *text = radioctl_str_status(INT32_MIN);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(std::string(text), std::strerror(INT32_MIN));
}

// Results are compared by bit pattern, so each reference value must match exactly. RCPI and ANPI
// share one table, so both conversions must agree on every byte.
TEST(Conversions, MeasurementBytesToUnitsMatchTheReference) {
    for (const IntToFloat &c : kRsniValToDb)
        EXPECT_EQ(std::bit_cast<uint32_t>(radioctl_rsni_val_to_dB(c.in)), c.out) << c.in;
    for (const IntToFloat &c : kRcpiValToDbm) {
        auto v = static_cast<uint8_t>(c.in);
        EXPECT_EQ(std::bit_cast<uint32_t>(radioctl_rcpi_val_to_dBm(v)), c.out) << c.in;
        EXPECT_EQ(std::bit_cast<uint32_t>(radioctl_anpi_val_to_dBm(v)), c.out) << c.in;
    }
}

TEST(Conversions, UnitsToMeasurementBytesMatchTheReference) {
    for (const FloatToByte &c : kDbToRsni)
        EXPECT_EQ(dB_to_radioctl_rsni_val(c.in), c.out) << c.in;
    for (const FloatToByte &c : kDbmToRcpi) {
        EXPECT_EQ(dBm_to_radioctl_rcpi_val(c.in), c.out) << c.in;
        EXPECT_EQ(dBm_to_radioctl_anpi_val(c.in), c.out) << c.in;
    }
}

// The RCPI values fit 2*(dBm+110): 0 gives 220, -0.5 gives 219, -109.5 gives 1 and -110 gives 0.
// The RSNI values fit 2*(dB+10): 117 gives 254, and 117.5 also stays at 254 rather than 255.
TEST(Conversions, EdgeValuesOfTheByteConversions) {
    EXPECT_EQ(dB_to_radioctl_rsni_val(117.0f), 254);
    EXPECT_EQ(dB_to_radioctl_rsni_val(117.5f), 254);
    EXPECT_EQ(dB_to_radioctl_rsni_val(-10.0f), 0);
    EXPECT_EQ(dBm_to_radioctl_rcpi_val(-0.5f), 219);
    EXPECT_EQ(dBm_to_radioctl_rcpi_val(-109.5f), 1);
    EXPECT_EQ(dBm_to_radioctl_rcpi_val(-110.0f), 0);
    EXPECT_EQ(dBm_to_radioctl_rcpi_val(0.0f), 220);
}

TEST(Conversions, NotANumberGivesByteZero) {
    EXPECT_EQ(dB_to_radioctl_rsni_val(NAN), 0);
    EXPECT_EQ(dB_to_radioctl_rsni_val(-NAN), 0);
    EXPECT_EQ(dBm_to_radioctl_rcpi_val(NAN), 0);
    EXPECT_EQ(dBm_to_radioctl_anpi_val(-NAN), 0);
    // A NaN signal gives the lowest finite float, not NaN.
    EXPECT_EQ(radioctl_calculate_rsni_dB(NAN, 1.0f), -FLT_MAX);
}

// NaN, infinity and zero must match exactly. Every other result may differ from the reference by
// one ulp. The mW conversion must equal the factor conversion bit for bit.
TEST(Conversions, PowerFactorMatchesTheReferenceWithinOneUlp) {
    for (const FloatToFloat &c : kDbToFactor) {
        float f = radioctl_dB_to_factor(c.in), mw = radioctl_dBm_to_power_mW(c.in);
        if (std::isnan(c.out)) {
            EXPECT_TRUE(std::isnan(f)) << c.in;
            EXPECT_TRUE(std::isnan(mw)) << c.in;
        } else if (std::isinf(c.out) || c.out == 0.0f) {
            EXPECT_EQ(f, c.out) << c.in;
            EXPECT_EQ(mw, c.out) << c.in;
        } else {
            EXPECT_LE(ulps(f, c.out), 1) << c.in << ": " << f << " vs " << c.out;
            EXPECT_EQ(std::bit_cast<uint32_t>(mw), std::bit_cast<uint32_t>(f)) << c.in;
        }
    }
}

TEST(Conversions, RsniFromSignalAndNoiseMatchesTheReference) {
    for (const PairToFloat &c : kRsniDb) {
        float r = radioctl_calculate_rsni_dB(c.a, c.b);
        // Infinities and ±FLT_MAX are clamp results, so they are compared exactly rather than by
        // ulp distance.
        if (std::isinf(c.out) || std::fabs(c.out) == FLT_MAX) {
            EXPECT_EQ(r, c.out) << c.a << "/" << c.b;
        } else {
            EXPECT_LE(ulps(r, c.out), 1) << c.a << "/" << c.b << ": " << r << " vs " << c.out;
        }
    }
    // With zero noise, a positive signal gives FLT_MAX, while a zero or negative signal gives
    // -FLT_MAX.
    EXPECT_EQ(radioctl_calculate_rsni_dB(1.0f, 0.0f), FLT_MAX);
    EXPECT_EQ(radioctl_calculate_rsni_dB(0.0f, 0.0f), -FLT_MAX);
    EXPECT_EQ(radioctl_calculate_rsni_dB(-2.0f, 0.0f), -FLT_MAX);
}

} // namespace
