// Country handling: the table against Debian's iso-codes and phonenumbers,
// the calling-code rule, the sighting statistics and the dominating country,
// the active country, the support-data section through the real writer, and
// the information-element walk over buffers scapy built. Runs under
// test/isolate with a private /var/tmp.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <radiodcommon/dbg_support_data.h>

#include "console_capture.h"
#include "country_reference.h"
#include "radioctl/radioctl_country.h"

namespace {

using rdc_test::SinkRecord;

// One row of the product's table: the calling code with a leading 0, the numeric code, the alpha-2
// code and whether it is an ETSI country.
struct Row {
    const char *calling_code;
    int numeric;
    const char *alpha2;
    bool etsi;
};

// The product's country table, in its order.
constexpr Row kTable[] = {
    {"0234", 566, "NG", false}, {"0255", 834, "TZ", false}, {"0256", 800, "UG", false},
    {"0264", 516, "NA", false}, {"0267", 72, "BW", false},  {"027", 710, "ZA", false},
    {"030", 300, "GR", true},   {"031", 528, "NL", true},   {"032", 56, "BE", true},
    {"033", 250, "FR", true},   {"034", 724, "ES", true},   {"0351", 620, "PT", true},
    {"0352", 442, "LU", true},  {"0353", 372, "IE", true},  {"0357", 196, "CY", true},
    {"0358", 246, "FI", false}, {"036", 348, "HU", true},   {"0371", 428, "LV", true},
    {"0372", 233, "EE", true},  {"0376", 20, "AD", true},   {"0382", 499, "ME", true},
    {"0385", 191, "HR", true},  {"0386", 705, "SI", true},  {"0387", 70, "BA", true},
    {"0389", 807, "MK", true},  {"039", 380, "IT", true},   {"041", 756, "CH", true},
    {"0420", 203, "CZ", false}, {"0421", 703, "SK", true},  {"043", 40, "AT", true},
    {"044", 826, "GB", false},  {"045", 208, "DK", true},   {"046", 752, "SE", true},
    {"047", 578, "NO", true},   {"048", 616, "PL", true},   {"049", 276, "DE", true},
    {"054", 32, "AR", false},   {"061", 36, "AU", false},   {"064", 554, "NZ", false},
    {"066", 764, "TH", false},  {"0972", 376, "IL", false}, {"99", 900, "XA", false},
};

// Linear search of the reference list; returns null for a code it does not contain.
const ref::IsoCountry *iso(const std::string &alpha2) {
    for (const ref::IsoCountry &c : ref::kIsoCountries)
        if (alpha2 == c.alpha2)
            return &c;
    return nullptr;
}

class Country : public rdc_test::LoggingTest {
protected:
    // Deinit before init, so every test starts from fresh country state whatever the previous test
    // left; a failed init stops the test at once.
    void SetUp() override {
        LoggingTest::SetUp();
        radioctl_country_deinit();
        ASSERT_EQ(radioctl_country_init(), 0);
    }
    void TearDown() override { radioctl_country_deinit(); }

    // Records the code as sighted the given number of times.
    static void sight(const char *cc, int times) {
        for (int i = 0; i < times; ++i)
            radioctl_add_cc_hist_data(cc, 0);
    }
};

// ---- The table ------------------------------------------------------------------------------

TEST_F(Country, EveryRowMatchesIsoCodesAndPhonenumbers) {
    // Each row is checked in both directions: alpha-2 to numeric, numeric back to alpha-2, and
    // calling code to numeric.
    for (const Row &r : kTable) {
        SCOPED_TRACE(r.alpha2);
        EXPECT_EQ(radioctl_is_iso3166_alpha2_known(r.alpha2), 1);
        EXPECT_EQ(radioctl_is_iso3166_alpha2_etsi(r.alpha2), r.etsi ? 1 : 0);
        EXPECT_EQ(radioctl_get_iso3166_num_from_alpha2(r.alpha2), r.numeric);
        EXPECT_STREQ(radioctl_get_iso3166_alpha_from_num(r.numeric), r.alpha2);
        EXPECT_EQ(radioctl_telephone_code_to_iso3166_num(r.calling_code), r.numeric);
        const ref::IsoCountry *c = iso(r.alpha2);
        if (std::string(r.alpha2) == "XA") {
            // The placeholder: no country of ISO 3166-1 and no calling code.
            EXPECT_EQ(c, nullptr);
            continue;
        }
        ASSERT_NE(c, nullptr) << "not an ISO 3166-1 code";
        EXPECT_EQ(r.numeric, c->numeric);
        // The table's calling code is the reference calling code with a 0 in front: 49 becomes
        // "049".
        EXPECT_EQ(std::string(r.calling_code), "0" + std::to_string(c->calling_code));
    }
    // None of the valid lookups above may log an unknown-code warning.
    EXPECT_FALSE(logged("Unknown"));
}

TEST_F(Country, CodesOutsideTheTableAreUnknownAndGiveTheDefault) {
    int outside = 0;
    for (const ref::IsoCountry &c : ref::kIsoCountries) {
        bool in_table = false;
        for (const Row &r : kTable)
            in_table = in_table || std::string(r.alpha2) == c.alpha2;
        if (in_table)
            continue;
        ++outside;
        SCOPED_TRACE(c.alpha2);
        EXPECT_EQ(radioctl_is_iso3166_alpha2_known(c.alpha2), 0);
        // Any alpha-2 missing from the table yields 900, the numeric code of the XA placeholder
        // row.
        EXPECT_EQ(radioctl_get_iso3166_num_from_alpha2(c.alpha2), 900);
        EXPECT_EQ(radioctl_get_iso3166_alpha_from_num(c.numeric), nullptr);
    }
    // The table has 42 rows, and XA is not in the reference list, so 41 of the table's codes are
    // found there and every other reference code counts as outside.
    EXPECT_EQ(outside, static_cast<int>(std::size(ref::kIsoCountries)) - 41);
    EXPECT_TRUE(logged("[WRN]"));
    EXPECT_TRUE(logged("radioctl_get_iso3166_num_from_alpha2:"));
    // US is in the reference list but not in the table, so its lookup logs this warning.
    EXPECT_TRUE(logged("Unknown ISO 3166 alpha2: 'US', returning default country."));
}

TEST_F(Country, CallingCodesMatchOnFourCharactersAndShorterCodesExactly) {
    struct Case {
        const char *text;
        int numeric;
        bool warned;
    } cases[] = {
        {"049", 276, false},      {"0491", 900, true},  {"04912", 900, true},  {"99", 900, false},
        {"990", 900, true},       {"0351", 620, false}, {"03512", 620, false}, {"035", 900, true},
        {"04201234", 203, false}, {"0", 900, true},     {"", 900, true},       {"49", 900, true},
    };
    // Texts of four or more characters match on their first four: "03512" and "04201234" find
    // "0351" and "0420". Shorter texts must match a row exactly: "049" and "99" match, "035" and
    // "990" do not. "0491" finds no four-character row and does not fall back to "049".
    for (const Case &c : cases) {
        // Cleared before each case, so logged sees only this call's output.
        SinkRecord::reset();
        EXPECT_EQ(radioctl_telephone_code_to_iso3166_num(c.text), c.numeric) << c.text;
        EXPECT_EQ(logged("Unknown calling code: '" + std::string(c.text) +
                         "', returning default country."),
                  c.warned)
            << c.text;
    }
    SinkRecord::reset();
    // A null input logs both the invalid-input message and the unknown-code warning.
    EXPECT_EQ(radioctl_telephone_code_to_iso3166_num(nullptr), 900);
    EXPECT_TRUE(logged("radioctl_telephone_code_to_iso3166_num:"));
    EXPECT_TRUE(logged("Invalid NULL input."));
    EXPECT_TRUE(logged("Unknown calling code: '<null>', returning default country."));
}

// Only the first two characters are compared, without regard to case, so "DEU" is treated as DE
// while "D" and "" are unknown.
TEST_F(Country, AlphaCodesMatchTheirFirstTwoCharactersInAnyCase) {
    EXPECT_EQ(radioctl_get_iso3166_num_from_alpha2("de"), 276);
    EXPECT_EQ(radioctl_get_iso3166_num_from_alpha2("De"), 276);
    EXPECT_EQ(radioctl_get_iso3166_num_from_alpha2("DEU"), 276);
    EXPECT_EQ(radioctl_is_iso3166_alpha2_etsi("fi"), 0);
    EXPECT_EQ(radioctl_is_iso3166_alpha2_etsi("at"), 1);
    EXPECT_EQ(radioctl_is_iso3166_alpha2_known("D"), 0);
    EXPECT_EQ(radioctl_is_iso3166_alpha2_known(""), 0);
    // None of the non-null inputs above may log the null-input message.
    EXPECT_FALSE(logged("Invalid NULL input."));
    EXPECT_EQ(radioctl_is_iso3166_alpha2_known(nullptr), 0);
    EXPECT_TRUE(logged("Invalid NULL input."));
    EXPECT_EQ(radioctl_get_iso3166_num_from_alpha2(nullptr), 900);
    EXPECT_TRUE(logged("Unknown ISO 3166 alpha2: '<null>', returning default country."));
    // 4 has no row, so no alpha-2 is returned; 900 gives the placeholder XA.
    EXPECT_EQ(radioctl_get_iso3166_alpha_from_num(4), nullptr);
    EXPECT_STREQ(radioctl_get_iso3166_alpha_from_num(900), "XA");
}

// ---- Statistics -------------------------------------------------------------------------------

TEST_F(Country, DominatingCountryNeedsAtLeastHalfAndAHalfPercentOfKnownSightings) {
    // Worked thresholds: 51 of 100 and 101 of 200 (505 per mille) dominate, while 50 of 100 and
    // 101 of 201 (about 502 per mille) do not. The share is taken over known sightings only, so QZ
    // 90 with DE 1 still leaves DE at all of them. "de" 60 against "DE" 40 is a 60 percent code
    // that then converts to 276.
    struct Case {
        const char *name;
        std::vector<std::pair<const char *, int>> sightings;
        int expected;
    } cases[] = {
        {"51 to 49", {{"DE", 51}, {"FR", 49}}, 276},
        {"50 to 50", {{"DE", 50}, {"FR", 50}}, 900},
        {"101 to 99, 505 per mille", {{"DE", 101}, {"FR", 99}}, 276},
        {"the larger count wins in any order", {{"FR", 49}, {"DE", 51}}, 276},
        {"101 to 100 stays below", {{"DE", 101}, {"FR", 100}}, 900},
        {"lower case counts as its own code", {{"de", 60}, {"DE", 40}}, 276},
        {"special codes never dominate", {{"QZ", 90}, {"DE", 1}}, 276},
        {"every special code is left out",
         {{"  ", 5}, {"AA", 5}, {"QM", 5}, {"QZ", 5}, {"XA", 5}, {"XZ", 5}, {"ZZ", 5}},
         900},
        {"no known sightings", {{"QZ", 3}}, 900},
        {"no sightings", {}, 900},
        {"a dominating code outside the table", {{"YY", 3}}, 900},
    };
    for (const Case &c : cases) {
        // Resets the sighting statistics so that no counts carry over between cases; it returns 0
        // once the module is initialised.
        ASSERT_EQ(radioctl_init_cc_hist_data(), 0);
        for (auto [cc, n] : c.sightings)
            sight(cc, n);
        EXPECT_EQ(radioctl_get_dominating_cc(), c.expected) << c.name;
    }
    EXPECT_TRUE(logged("Unknown ISO 3166 alpha2: 'YY', returning default country."));
}

// Before init, sightings, setters and getters are all ignored: the getters return 0, and resetting
// the statistics reports an error.
TEST_F(Country, NothingHappensBeforeInitialisation) {
    radioctl_country_deinit();
    sight("DE", 3);
    radioctl_country_set_active_by_iso3166_num(276);
    radioctl_country_set_auto_detected(1);
    EXPECT_EQ(radioctl_get_dominating_cc(), 0);
    EXPECT_EQ(radioctl_country_get_active_iso3166_num(), 0);
    EXPECT_EQ(radioctl_country_get_auto_detected(), 0);
    EXPECT_EQ(radioctl_init_cc_hist_data(), -22);
    radioctl_country_deinit(); // twice is harmless

    ASSERT_EQ(radioctl_country_init(), 0);
    // With no sightings kept, the dominating code falls back to the 900 default.
    EXPECT_EQ(radioctl_get_dominating_cc(), 900); // the early sightings were not kept
    sight("DE", 2);
    radioctl_country_set_active_by_iso3166_num(276);
    // A second init keeps both the sighting made since the first init and the active country.
    ASSERT_EQ(radioctl_country_init(), 0); // a second init changes nothing
    EXPECT_EQ(radioctl_get_dominating_cc(), 276);
    EXPECT_EQ(radioctl_country_get_active_iso3166_num(), 276);
}

TEST_F(Country, ActiveCountryAndFlagAreForgottenByDeinit) {
    radioctl_country_set_active_by_tel_code("049");
    EXPECT_EQ(radioctl_country_get_active_iso3166_num(), 276);
    // 4 has no row, so the active country becomes the default 900 rather than 4.
    radioctl_country_set_active_by_iso3166_num(4);
    EXPECT_EQ(radioctl_country_get_active_iso3166_num(), 900);
    radioctl_country_set_active_by_iso3166_num(250);
    EXPECT_EQ(radioctl_country_get_active_iso3166_num(), 250);
    // "0491" is an unknown calling code, so the active country falls back to 900.
    radioctl_country_set_active_by_tel_code("0491");
    EXPECT_EQ(radioctl_country_get_active_iso3166_num(), 900);
    radioctl_country_set_auto_detected(1);
    EXPECT_EQ(radioctl_country_get_auto_detected(), 1);
    radioctl_country_deinit();
    ASSERT_EQ(radioctl_country_init(), 0);
    EXPECT_EQ(radioctl_country_get_active_iso3166_num(), 0);
    EXPECT_EQ(radioctl_country_get_auto_detected(), 0);
}

// ---- Support data -----------------------------------------------------------------------------

std::string g_written;
// printf-style sink that appends each formatted call to g_written. vsnprintf cuts the text at 511
// characters, yet the returned n is the full length the text would have had.
int capture(const char *format, ...) {
    char buf[512];
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(buf, sizeof buf, format, args);
    va_end(args);
    g_written += buf;
    return n;
}

TEST_F(Country, SectionTextMatchesTheExpectedFile) {
    // The sightings mix table codes, YY which no table knows, and the special codes QZ and XA, so
    // every way a code can be listed appears in the expected file.
    sight("DE", 51);
    sight("FR", 30);
    sight("YY", 2); // known to no table: listed without marks
    sight("FI", 17);
    sight("QZ", 3);
    sight("XA", 1);
    radioctl_country_set_active_by_iso3166_num(276);
    // Writes this section through the real support-data writer to its default path, then compares
    // the whole file against the stored expected text.
    ASSERT_EQ(dbg_support_data_write(nullptr, nullptr, "wlan_autocountry"), 0);
    std::string got = rdc_test::read_file(DBG_SUPPORT_DATA_DEFAULT_PATH);
    std::string expected =
        rdc_test::read_file(RADIOCTL_EXPECTED_DIR "/autocountry_support_data.txt");
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(got, expected);

    // Unregistered by deinit: the section is gone from the file.
    radioctl_country_deinit();
    ASSERT_EQ(dbg_support_data_write(nullptr, nullptr, "WLAN_AUTOCOUNTRY"), 0);
    EXPECT_EQ(rdc_test::read_file(DBG_SUPPORT_DATA_DEFAULT_PATH).find("WLAN_AUTOCOUNTRY"),
              std::string::npos);

    g_written.clear();
    // After deinit, the callback writes only the no-data line.
    radioctl_country_callback(capture, nullptr);
    EXPECT_EQ(g_written, "No data available\n");
}

TEST_F(Country, SectionWithoutSightingsHasOnlyItsHead) {
    g_written.clear();
    radioctl_country_callback(capture, nullptr);
    // Right after init, the section consists of its head and an active numeric code of 0.
    EXPECT_EQ(g_written, "Most frequent known countries during initial scan:\n"
                         "radioctl_global_iso3166_numeric=0\n");
}

// ---- Information elements -----------------------------------------------------------------

TEST_F(Country, ElementWalkStaysInsideTheBuffer) {
    for (const ref::IeBuffer &b : ref::kIeBuffers) {
        SCOPED_TRACE(b.name);
        // An exact-size copy, so a read past the end is caught.
        std::vector<uint8_t> buf(b.data, b.data + b.size);
        auto len = static_cast<uint16_t>(buf.size());
        // country_data is the offset of the Country element's payload inside the buffer, or
        // negative when the buffer has none.
        const uint8_t *found = radioctl_get_ie_element(buf.data(), len, RADIOCTL_IE_ID_COUNTRY);
        if (b.country_data < 0) {
            EXPECT_EQ(found, nullptr);
        } else {
            EXPECT_EQ(found, buf.data() + b.country_data);
        }
        char cc[2] = {};
        uint8_t env = 0xee;
        int rc = radioctl_get_cc_from_ie(buf.data(), len, cc, &env);
        // found[-1] is the element's length byte; three payload bytes are needed for the two code
        // characters and the environment.
        if (found && found[-1] >= 3) {
            EXPECT_EQ(rc, 0);
            EXPECT_EQ(cc[0], static_cast<char>(found[0]));
            EXPECT_EQ(cc[1], static_cast<char>(found[1]));
            EXPECT_EQ(env, found[2]);
        } else {
            EXPECT_EQ(rc, -1) << "a short or missing Country element";
            // 0xee is a sentinel: on failure the environment byte must stay untouched.
            EXPECT_EQ(env, 0xee);
        }
    }
}

TEST_F(Country, CountryElementGivesCodeAndEnvironment) {
    char cc[2];
    uint8_t env;
    ASSERT_EQ(radioctl_get_cc_from_ie(ref::kCountryFirst, sizeof ref::kCountryFirst, cc, &env), 0);
    EXPECT_EQ(std::string(cc, 2), "FR");
    EXPECT_EQ(env, 'O');
    ASSERT_EQ(radioctl_get_cc_from_ie(ref::kCountryFillsTheEnd, sizeof ref::kCountryFillsTheEnd, cc,
                                      &env),
              0);
    EXPECT_EQ(std::string(cc, 2), "DE");
    EXPECT_EQ(env, ' ');
    // The SSID element (id 0) is found before it.
    EXPECT_EQ(radioctl_get_ie_element(ref::kCountryFillsTheEnd, sizeof ref::kCountryFillsTheEnd, 0),
              ref::kCountryFillsTheEnd + 2);
    // A length cut inside the buffer hides the elements behind the cut.
    EXPECT_EQ(radioctl_get_ie_element(ref::kCountryFillsTheEnd, 19, RADIOCTL_IE_ID_COUNTRY),
              nullptr);
    EXPECT_FALSE(logged("Invalid NULL pointer"));
    // A null buffer returns null and logs under the function's name.
    EXPECT_EQ(radioctl_get_ie_element(nullptr, 10, 7), nullptr);
    EXPECT_TRUE(logged("radioctl_get_ie_element:"));
    // Cleared so the checks below see only the messages from radioctl_get_cc_from_ie.
    SinkRecord::reset();
    // A null output for either the code or the environment is rejected with -1.
    EXPECT_EQ(radioctl_get_cc_from_ie(ref::kCountryFirst, sizeof ref::kCountryFirst, nullptr, &env),
              -1);
    EXPECT_EQ(radioctl_get_cc_from_ie(ref::kCountryFirst, sizeof ref::kCountryFirst, cc, nullptr),
              -1);
    EXPECT_TRUE(logged("radioctl_get_cc_from_ie:"));
    EXPECT_TRUE(logged("Invalid NULL pointer"));
}

} // namespace
