// Texts of values, the parsers, and the rotating buffer they print into.
#include <gtest/gtest.h>
#include <radioctl/radioctl_cfg.h>
#include <radioctl/radioctl_str.h>
#include <vekcsock/vekcsock_test.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "text_buffer.h"

namespace {

using Names = std::map<int64_t, std::string>;

// Builds the text the library gives for a value with no name: the value's 32 bits as eight hex
// digits. For example, -7 is passed as 0xfffffff9 and prints as "<invalid value: 0xfffffff9>".
std::string invalid_text(uint32_t v) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "<invalid value: 0x%08x>", v);
    return buf;
}

// Every value an enumeration names, written out here once more as the interface
// defines them, so a slip in the library's tables shows.
struct EnumCase {
    const char *label;
    const char *(*text)(int32_t);
    Names names;
};

const std::vector<EnumCase> &enum_cases() {
    // A function-local static, built once on first use, so the text tests and the parser tests
    // read the same expected names.
    static const std::vector<EnumCase> cases = {
        {"channel_change_reason",
         radioctl_str_channel_change_reason,
         {{0, "INVALID_MIN"},
          {1, "INTERFERENCE"},
          {2, "RADAR"},
          {3, "COEXISTENCE"},
          {5, "INVALID_MAX"}}},
        {"channel_width",
         radioctl_str_channel_width,
         {{0, "INVALID"},
          {1, "20 MHz"},
          {2, "40 MHz"},
          {4, "80 MHz"},
          {8, "80 + 80 MHz"},
          {16, "160 MHz"},
          {32, "320 MHz"}}},
        {"connect_method",
         radioctl_str_connect_method,
         {{0, "INVALID_MIN"}, {1, "PBC"}, {2, "INVALID_MAX"}}},
        {"connect_status",
         radioctl_str_connect_status,
         {{-6, "FAIL_OVERLAP"},
          {-5, "FAIL_DFS_RUNNING"},
          {-4, "FAIL_NOT_ALLOWED"},
          {-3, "FAIL_TERMINATE"},
          {-2, "FAIL_TIMEOUT"},
          {-1, "FAIL_GENERAL"},
          {0, "SUCCESS"},
          {1, "WALKING"},
          {2, "DPP_START"}}},
        {"device_class",
         radioctl_str_device_class,
         {{0, "INVALID_MIN"},
          {1, "ROUTER"},
          {2, "REPEATER"},
          {3, "POWERLINE"},
          {4, "CLIENT"},
          {5, "INVALID_MAX"}}},
        {"device_opmode",
         radioctl_str_device_opmode,
         {{0, "INVALID_MIN"},
          {1, "AP"},
          {2, "REPEATER"},
          {3, "ATA"},
          {5, "CLIENT"},
          {6, "INACTIVE"},
          {7, "INVALID_MAX"}}},
        {"enabled",
         radioctl_str_enabled,
         {{-1, "INVALID_MIN"}, {0, "OFF"}, {1, "ON"}, {2, "INVALID_MAX"}}},
        {"event",
         radioctl_str_event,
         {{0, "INVALID_MIN"},
          {1, "SCAN_FINISHED"},
          {2, "RADIOD_TERMINATED"},
          {3, "LOG_EVENT"},
          {4, "CLIENT_STATE_CHANGE"},
          {5, "BSS_TRANSITION_RESPONSE"},
          {6, "BEACON_REPORT_RESPONSE"},
          {7, "RSSI_UPDATE"},
          {8, "MEDIUM_LOAD_UPDATE"},
          {9, "PROBE_REQUEST_EVENT"},
          {10, "STA_ACTIVITY_UPDATE"},
          {11, "GREEN_AP"},
          {12, "RADAR_DETECTED"},
          {13, "RADAR_WAIT"},
          {14, "RADAR_PRECAC"},
          {15, "CHANNEL_CHANGE"},
          {16, "INTERFERENCE"},
          {17, "COEXISTENCE_SWITCH"},
          {18, "ROLE_STATE_CHANGE"},
          {19, "BSS_TRANSITION_QUERY"},
          {20, "CONNECT"}}},
        {"mac_access_type", radioctl_str_mac_access_type, {{1, "WHITELIST"}, {2, "BLACKLIST"}}},
        {"pmf_mode",
         radioctl_str_pmf_mode,
         {{0, "INVALID_MIN"},
          {1, "DISABLED"},
          {2, "SUPPORTED"},
          {3, "MANDATORY"},
          {4, "INVALID_MAX"}}},
        {"radar_type",
         radioctl_str_radar_type,
         {{0, "INVALID_MIN"},
          {1, "ETSI_UNKNOWN"},
          {2, "ETSI_1"},
          {3, "ETSI_2"},
          {4, "ETSI_3"},
          {5, "ETSI_4"},
          {6, "ETSI_5"},
          {7, "ETSI_6"},
          {8, "ETSI_MXL_NORMAL"},
          {9, "ETSI_MXL_HOPPING"},
          {10, "UNKNOWN"},
          {11, "INVALID_MAX"}}},
        {"radio_band",
         radioctl_str_radio_band,
         {{0, "INVALID_MIN"}, {1, "2.4 GHz"}, {2, "5 GHz"}, {4, "6 GHz"}, {5, "INVALID_MAX"}}},
        {"radio_sub_band",
         radioctl_str_radio_sub_band,
         {{0, "INVALID_MIN"}, {1, "FULL"}, {2, "HIGH"}, {3, "LOW"}, {4, "INVALID_MAX"}}},
        {"role_opmode",
         radioctl_str_role_opmode,
         {{0, "INVALID_MIN"},
          {1, "AP_HOME"},
          {2, "AP_GUEST"},
          {3, "ATACLIENT"},
          {6, "REPEATER"},
          {7, "AP_HOTSPOT"},
          {8, "AP_HOME_OWE"},
          {9, "AP_GUEST_OWE"},
          {10, "AP_HOTSPOT_OWE"},
          {11, "AP_HOME_MLD"},
          {12, "AP_GUEST_MLD"},
          {13, "AP_HOTSPOT_MLD"},
          {14, "REPEATER_MLD"},
          {15, "INVALID_MAX"}}},
        {"role_state",
         radioctl_str_role_state,
         {{0, "INVALID_MIN"},
          {1, "UNCONFIGURED"},
          {2, "CONFIGURING"},
          {3, "INACTIVE"},
          {4, "INITIATING"},
          {5, "SCANNING"},
          {6, "DFS_WAIT"},
          {7, "ACS_ACTIVE"},
          {8, "WAIT_FOR_UPLINK"},
          {9, "UPLINK_ESTABLISHED"},
          {10, "WPS_ACTIVE"},
          {11, "ON_AIR"},
          {12, "DEACTIVATED"},
          {13, "CONFIGURED_FINAL"},
          {14, "INVALID_MAX"}}},
        {"security",
         radioctl_str_security,
         {{0, "INVALID_MIN"},
          {1, "UNDEF"},
          {2, "NONE"},
          {5, "WPAPSK"},
          {6, "WPA2PSK"},
          {7, "WPA_MIXED"},
          {8, "WPAENT"},
          {9, "WPA2ENT"},
          {10, "WPA3PSK"},
          {11, "WPA2_WPA3"},
          {12, "OWE"},
          {13, "OWE_TRANS"},
          {14, "INVALID_MAX"}}},
        {"simulated_event_type",
         radioctl_str_simulated_event_type,
         {{0, "INVALID_MIN"}, {1, "RADAR"}, {2, "INTERFERENCE"}, {3, "INVALID_MAX"}}},
        {"special_handling_trigger",
         radioctl_str_special_handling_trigger,
         {{0, "INVALID_MIN"},
          {1, "CHANGE_CFG"},
          {2, "CHANGE_COUNTRY"},
          {3, "CHANGE_LANGUAGE"},
          {4, "CHANGE_FW"},
          {5, "INVALID_MAX"}}},
        {"sta_state",
         radioctl_str_sta_state,
         {{0, "INVALID_MIN"},
          {1, "DISCONNECTED"},
          {2, "AUTHENTICATED"},
          {3, "ASSOCIATED"},
          {4, "CONNECTED"},
          {5, "UNKNOWN"},
          {6, "INVALID_MAX"}}},
        {"station_type",
         radioctl_str_station_type,
         {{0, "INVALID_MIN"},
          {1, "AP"},
          {2, "WDS"},
          {3, "CLIENT"},
          {4, "ADHOC"},
          {5, "UNKNOWN"},
          {6, "VEK_STA"},
          {7, "VEK_AP"},
          {8, "VEK_AP_STALINK"},
          {9, "INVALID_MAX"}}},
    };
    return cases;
}

TEST(EnumText, EveryNamedValueGivesItsNameAndEveryOtherTheInvalidValueText) {
    for (const EnumCase &c : enum_cases()) {
        SCOPED_TRACE(c.label);
        // Every value from -300 to 300 is tried. This covers each listed name and the gaps between
        // them, such as 4 in channel_change_reason, and values below and above each bound.
        for (int32_t v = -300; v <= 300; ++v) {
            auto it = c.names.find(v);
            EXPECT_EQ(c.text(v),
                      it != c.names.end() ? it->second : invalid_text(static_cast<uint32_t>(v)))
                << v;
        }
        // The two ends of the int32 range must also fall back to the invalid-value text.
        EXPECT_EQ(c.text(INT32_MIN), invalid_text(0x80000000u));
        EXPECT_EQ(c.text(INT32_MAX), invalid_text(0x7fffffffu));
    }
}

TEST(EnumText, SpecialCasesShowTheirBounds) {
    // Values next to the bounds: 3 lies in the gap of security between NONE (2) and WPAPSK (5),
    // mac_access_type has no name for 0, and -7 is one below FAIL_OVERLAP and prints its
    // two's-complement bits.
    EXPECT_EQ(std::string(radioctl_str_security(3)), "<invalid value: 0x00000003>");
    EXPECT_STREQ(radioctl_str_security(14), "INVALID_MAX");
    EXPECT_STREQ(radioctl_str_security(0), "INVALID_MIN");
    EXPECT_STREQ(radioctl_str_enabled(-1), "INVALID_MIN");
    EXPECT_STREQ(radioctl_str_enabled(2), "INVALID_MAX");
    EXPECT_STREQ(radioctl_str_mac_access_type(0), "<invalid value: 0x00000000>");
    EXPECT_STREQ(radioctl_str_connect_status(-7), "<invalid value: 0xfffffff9>");
}

TEST(EnumText, ParameterIdsHaveTheirNamesAndTheGapsNone) {
    // Indexed by parameter id, with 138 entries for ids 0 to 137. A nullptr marks an id without a
    // name, such as 18, whose text must be the invalid-value text.
    const char *names[138] = {"INVALID_MIN",
                              "GROUP",
                              "CTL_LOGLVL",
                              "ROLE_LIST",
                              "ROLE_CONFIG",
                              "ENABLED",
                              "CONFIGURED",
                              "FORCE_OFF",
                              "WLAN_MODE",
                              "CHANNEL_WIDTH",
                              "CHANNEL",
                              "CHANNEL_EX",
                              "AUTO_SETTINGS",
                              "AUTOCHANNEL_PLUS",
                              "STATION_TYPE",
                              "ROLE_OPMODE",
                              "POWER_LEVEL",
                              "KEY_VAL",
                              nullptr,
                              "SSID",
                              "MAC_LIST",
                              "SECURITY",
                              "OWE_TRANSITION_ACTIVE",
                              "OWE_TRANSITION_BSSID",
                              "OWE_TRANSITION_SSID",
                              "OWE_TRANSITION_ROLE",
                              "WPS_VERSION",
                              "WPS_ENABLE",
                              "WPS_MODE",
                              "WPS_DEVICENAME",
                              "WPS_DEVICE_PASSWORD",
                              "WPS_UUID",
                              "WPS_CF_METHODS_SUP",
                              "WPS_CF_METHODS_EN",
                              "WPS_SETUP_LOCKED_STATE",
                              "WPS_SETUP_LOCK",
                              "WPS_CFG_STATE",
                              "WPS_LAST_CFG_ERROR",
                              "RSSI",
                              "TIME_AGE",
                              "TIME_BLOCKED",
                              "RADIOBAND",
                              "CAPABILITIES",
                              "FREQUENCY",
                              "QUALITY",
                              "NOISE",
                              nullptr,
                              "WDS_MASTER_MAC",
                              "FEATURES",
                              "TIMEOUT_ACTIVE",
                              "TIMEOUT_MINUTES",
                              "BRIDGE_MODE",
                              nullptr,
                              "NETWORK_TYPE",
                              "MAX_CLIENTS",
                              "MIN_CLIENT_RSSI",
                              "MAX_CLIENT_LOGIN_TIME",
                              "MAX_CLIENT_IDLE_TIME",
                              "MAX_CLIENT_TRAFFIC",
                              nullptr,
                              "OPERATOR_FRIENDLY_NAME",
                              "HOME_REALM",
                              "HESSID",
                              "ROAMING_CONSORTIUM",
                              "VENUE_NAME",
                              "VENUE_TYPE",
                              "VENUE_GROUP",
                              "ACCESS_NETWORK_TYPE",
                              "INTERNET_ACCESS",
                              "ASRA",
                              "ESR",
                              "UESA",
                              "ROAMING_CONSORTIUM_LIST",
                              "NAI_REALM_LIST",
                              "CELLULAR_NETWORK_LIST",
                              "DOMAIN_NAME_LIST",
                              "NETWORK_AUTHENTICATION_TYPE",
                              "IPADDR_TYPE_AVAILIBILITY",
                              "CONNECTION_CAPABILITY",
                              "WAN_METRICS",
                              "DGAF",
                              "AUTH_SERVER",
                              "ACCT_SERVER",
                              "ACCESS_CONTROL_MAX_CLIENTS",
                              "AUTOCHANNEL_PLUS_11A",
                              nullptr,
                              "MIMO_STREAMS",
                              "AVG_TX_RATE",
                              "AVG_RX_RATE",
                              "MAX_TX_RATE",
                              "MAX_RX_RATE",
                              "CONNECTED",
                              "AUTO_UPDATE",
                              "PMF_MODE",
                              "MEDIUM_CHANNEL_LOAD",
                              "RADIO_SUB_BAND",
                              "HW_ID",
                              "SSID_SET",
                              "IP_ADDR",
                              "PORT",
                              "ACCESS_CONTROL",
                              "ACCESS_CONTROL_ROLE",
                              "TIME_CONTROL",
                              "COUNTRY_CODE",
                              "VENDOR_ID",
                              "ACS_CONTROL",
                              "CHIP_TYPE",
                              "CFG_SECURITY",
                              nullptr,
                              "GUEST_MODE",
                              "IDENTIFIER",
                              "ROLE_STATIC",
                              "RADIO_STATIC",
                              "RADIUS_SECRET",
                              "RADIUS_SERVER",
                              "STRING",
                              "UPLINK",
                              "LANGUAGE",
                              "COUNTRY",
                              "DBG_SETTINGS",
                              "DEVICE_OPMODE",
                              "LOG_CONTROL",
                              "KCL",
                              "MESH_SETTINGS",
                              "REPEATING",
                              "MAC",
                              "DESCR",
                              "MAC_ADDR_INDEX",
                              "IF_NAME",
                              "CHANNEL_INFO",
                              nullptr,
                              nullptr,
                              "PUNCTURE_MAP",
                              "MLO_LINK_ID",
                              "MLO_MODES_SUPPORTED",
                              "HAL_ID_END",
                              "INVALID_MAX",
                              "IGNORE"};
    for (int id = -5; id < 300; ++id) {
        // Ids below 0 and from 138 up lie outside the table and must give the invalid text too;
        // for example -5 prints as 0xfffffffb.
        const char *want = id >= 0 && id < 138 ? names[id] : nullptr;
        EXPECT_EQ(radioctl_str_param_id(id),
                  want ? std::string(want) : invalid_text(static_cast<uint32_t>(id)))
            << id;
    }
    EXPECT_STREQ(radioctl_str_param_id(RADIOCTL_PARAM_ID_HAL_ID_END), "HAL_ID_END");
    EXPECT_STREQ(radioctl_str_param_id(18), "<invalid value: 0x00000012>");
    // 138 is one past the last entry, IGNORE, and 0x8a is 138 in hex.
    EXPECT_STREQ(radioctl_str_param_id(138), "<invalid value: 0x0000008a>");
}

TEST(EnumText, StatusWordsHaveNamesAndOtherValuesTheSystemErrorText) {
    const std::map<uint32_t, std::string> names = {{0, "SUCCESS"},
                                                   {1, "FINISHED"},
                                                   {2, "PENDING"},
                                                   {3, "READY"},
                                                   {4, "CANCELED"},
                                                   {5, "TIMEOUT"},
                                                   {0x80000001u, "FAIL_GENERAL"},
                                                   {0x80000002u, "FAIL_NOT_SUPPORTED"},
                                                   {0x80000003u, "FAIL_NOT_APPLICABLE"},
                                                   {0x80000004u, "FAIL_SUBORDINATED"},
                                                   {0x80000007u, "FAIL_PARSING"}};
    // Named status words include values with the top bit set; cast to int32 they are negative, yet
    // they keep their own names.
    for (auto [v, name] : names)
        EXPECT_EQ(radioctl_str_status(static_cast<int32_t>(v)), name);
    // A negative value without a name prints the system text of its negation, so -22 gives
    // strerror(22).
    for (int e : {22, 12, 34, 16, 11, 2})
        EXPECT_STREQ(radioctl_str_status(-e), std::strerror(e));
    // The system's text of an unknown number lives only until the next call: copy it first.
    std::string unknown = std::strerror(0x7ffffffb);
    // 0x80000005 has no name. As int32 it is -2147483643, and its negation 2147483643 is
    // 0x7ffffffb, so the expected text is the system text of that number.
    EXPECT_EQ(std::string(radioctl_str_status(static_cast<int32_t>(0x80000005u))), unknown);
}

// ---- Flag sets ------------------------------------------------------------------

struct FlagCase {
    const char *label;
    const char *(*text)(uint64_t);
    std::vector<std::pair<uint64_t, std::string>> flags; // printing order
};

// Adapts a 32-bit flag printer to the 64-bit signature FlagCase holds; the cast drops bits 32 to
// 63 before the printer sees the value.
template <const char *(*F)(uint32_t)>
const char *widen(uint64_t v) {
    return F(static_cast<uint32_t>(v));
}

const std::vector<FlagCase> &flag_cases() {
    // Each list is in the order the printer writes the names, which is not bit order. For example,
    // WPA3_PSK (0x800000) comes right after WPA2_ENT (0x8).
    static const std::vector<FlagCase> cases = {
        {"capabilities",
         widen<radioctl_str_capabilities>,
         {{0x1, "WPA_PSK"},
          {0x2, "WPA_ENT"},
          {0x4, "WPA2_PSK"},
          {0x8, "WPA2_ENT"},
          {0x800000, "WPA3_PSK"},
          {0x1000000, "OWE"},
          {0x2000000, "OWE_TRANS"},
          {0x1000, "PMF"},
          {0x80, "PRIVACY"},
          {0x10, "WPS"},
          {0x20000, "2GHZ"},
          {0x40000, "5GHZ"},
          {0x8000000, "6GHZ"},
          {0x20, "WME"},
          {0x100, "STBC"},
          {0x200, "LDPC"},
          {0x400, "WME_PS"},
          {0x800, "TXBF"},
          {0x2000, "AMSDU"},
          {0x4000, "AMPDU"},
          {0x8000, "UAPSD"},
          {0x10000, "MUMIMO"},
          {0x400000, "11N_2G_256QAM"},
          {0x4000000, "11AC_1024QAM"},
          {0x80000, "RRM"},
          {0x100000, "FBT"},
          {0x200000, "BTM"},
          {0x10000000, "MLO"},
          {0x40, "QCA"},
          {0x20000000, "MINI"},
          {0x80000000, "VEK"},
          {0x40000000, "VEKWDS"}}},
        {"channel_capabilities",
         widen<radioctl_str_channel_capabilities>,
         {{0x1, "HT20"},
          {0x2, "HT40"},
          {0x4, "HT80"},
          {0x8, "HT8080"},
          {0x10, "HT160"},
          {0x20, "HT320"},
          {0x40, "DFS"},
          {0x80, "DFS_WEATHER"}}},
        {"channel_state",
         widen<radioctl_str_channel_state>,
         {{0x1, "ACTIVE"},
          {0x2, "PRI_CHAN"},
          {0x4, "PRECAC_TODO"},
          {0x8, "CAC_RUNNING"},
          {0x10, "DFS_CLEAR"},
          {0x20, "RADAR_FOUND"},
          {0x40, "INTERFERENCE_FOUND"},
          {0x100, "1_MINUTE_OFF"},
          {0x200, "10_MINUTES_OFF"},
          {0x400, "PUNCTURED"}}},
        {"channel_user_flags",
         widen<radioctl_str_channel_user_flags>,
         {{0x1, "REMOTE_DISTURBER"}, {0x2, "PERFORMANCE_OPTIMIZATION"}, {0x4, "DEBUG"}}},
        {"event_log_control",
         widen<radioctl_str_event_log_control>,
         {{0x1, "INFO"}, {0x2, "WARNING"}, {0x4, "ERROR"}}},
        {"features",
         radioctl_str_features,
         {{0x1, "HIDDEN_SSID"},
          {0x2, "GREENMODE_ENABLED"},
          {0x4, "USER_ISOLATION"},
          {0x8, "AUTO_CHANNEL"},
          {0x10, "AUTO_CHANNEL_PLUS"},
          {0x20, "IPTV_OPTIMIZE"},
          {0x40, "TX_AUTOPOWER"},
          {0x80, "WDS"},
          {0x100, "BG_SCAN"},
          {0x200, "STICK_AND_SURF"},
          {0x400, "COEXISTENCE"},
          {0x800, "HOTSPOT2"},
          {0x1000, "ACCESS_CONTROL"},
          {0x2000, "ROLE_CONFIGURATION"},
          {0x4000, "CLIENT_STEERING"},
          {0x8000, "TIME_CONTROL"},
          {0x10000, "AIR_TIME_SUPPORT"},
          {0x20000, "DEVICE_CLASS"}}},
        {"mlo_mode",
         widen<radioctl_str_mlo_mode>,
         {{0x1, "AUTO"},
          {0x2, "MLSR"},
          {0x4, "EMLSR_STR"},
          {0x8, "EMLSR_NSTR"},
          {0x10, "MLMR_STR"},
          {0x20, "MLMR_NSTR"},
          {0x40, "EMLMR_STR"},
          {0x80, "EMLMR_NSTR"}}},
        {"wlan_mode",
         widen<radioctl_str_wlan_mode>,
         {{0x1, "11A"},
          {0x2, "11B"},
          {0x4, "11G"},
          {0x8, "11N"},
          {0x10, "11AC"},
          {0x20, "11AX"},
          {0x40, "11BE"}}},
    };
    return cases;
}

// Reads a flag text back into bits; fails the test on any word it does not know.
uint64_t parse_flags(const FlagCase &c, const std::string &text) {
    EXPECT_EQ(text.substr(0, 2), "[ ");
    EXPECT_EQ(text.back(), ']');
    // The text must start with "[ " and end with "]", and the part between them is split on
    // whitespace. For "[ ]" that part is empty and yields no word, so the result is 0.
    std::istringstream in(text.substr(2, text.size() - 3));
    uint64_t bits = 0;
    size_t last = 0;
    std::string word;
    while (in >> word) {
        size_t i = 0;
        // A linear search for the word; its index in the list is its place in printing order.
        while (i < c.flags.size() && c.flags[i].second != word)
            ++i;
        EXPECT_LT(i, c.flags.size()) << "unknown flag " << word;
        // Returns all bits set on an unknown word, so the caller's equality check fails as well as
        // this one.
        if (i == c.flags.size())
            return ~0ull;
        // Indices must not go down, so the names must come out in list order; an equal index still
        // passes.
        EXPECT_GE(i, last) << "out of order: " << word;
        last = i;
        bits |= c.flags[i].first;
    }
    return bits;
}

TEST(FlagText, EveryCombinationReadsBackToItsNamedBits) {
    for (const FlagCase &c : flag_cases()) {
        SCOPED_TRACE(c.label);
        uint64_t named = 0;
        // The union of all listed bits, used below to mask random values to the bits the printer
        // knows.
        for (auto &[bit, name] : c.flags)
            named |= bit;
        EXPECT_STREQ(c.text(0), "[ ]");
        // Every subset of a small set; a spread of patterns over the capability set.
        const size_t n = c.flags.size();
        // Sets of up to 10 flags are tried exhaustively, at most 1024 values. Capabilities (32
        // flags) and features (18 flags) get 0 combinations here and rely on the random patterns
        // below.
        const uint64_t combos = n <= 10 ? (1ull << n) : 0;
        for (uint64_t k = 0; k < combos; ++k) {
            uint64_t v = 0;
            // Bit i of k selects flag i of the list, so k = 5 picks the first and third flags.
            for (size_t i = 0; i < n; ++i)
                if (k & (1ull << i))
                    v |= c.flags[i].first;
            ASSERT_EQ(parse_flags(c, c.text(v)), v) << std::hex << v;
        }
        // Seeds a repeatable pseudo-random sequence: each step applies three shift-and-xor rounds
        // to the 64-bit state.
        uint64_t x = 0x9e3779b97f4a7c15ull;
        for (int i = 0; i < 3000; ++i) {
            x ^= x << 13, x ^= x >> 7, x ^= x << 17;
            // Only features takes a 64-bit value. The other printers go through widen, which drops
            // the high half, so their patterns are cut to 32 bits here.
            uint64_t v = c.text == radioctl_str_features ? x : (x & 0xffffffffu);
            // Bits without a name are left out of the text, so reading it back gives only the
            // named bits of v.
            ASSERT_EQ(parse_flags(c, c.text(v)), v & named) << std::hex << v;
        }
        for (auto &[bit, name] : c.flags)
            EXPECT_EQ(c.text(bit), "[ " + name + " ]");
    }
}

TEST(FlagText, FullSetsListEveryNameInOrder) {
    std::string all = radioctl_str_capabilities(0xffffffffu);
    // "VEKWDS ]" is 8 characters, so with every bit set the text must end with it. VEKWDS is last
    // in printing order although its bit, 0x40000000, lies below VEK's 0x80000000.
    EXPECT_EQ(all.rfind("VEKWDS ]"), all.size() - 8);
    EXPECT_EQ(all.find("[ WPA_PSK WPA_ENT WPA2_PSK WPA2_ENT WPA3_PSK OWE OWE_TRANS PMF "), 0u);
    // 0x80 has no name in channel_state, so it prints as the empty set.
    EXPECT_STREQ(radioctl_str_channel_state(0x080), "[ ]");
    // features keeps all 64 bits; the set bit 32 has no name and is dropped, which leaves only
    // HIDDEN_SSID.
    EXPECT_STREQ(radioctl_str_features(0x100000001ull), "[ HIDDEN_SSID ]");
    EXPECT_STREQ(radioctl_str_wlan_mode(0x7f), "[ 11A 11B 11G 11N 11AC 11AX 11BE ]");
}

// ---- Parsers ----------------------------------------------------------------------

TEST(EnumParse, EveryNameParsesToItsValueInAnyCaseAndPrintsBack) {
    struct Case {
        const char *label;
        int (*parse)(const char *, int64_t *);
        const char *(*text)(int32_t);
    };
    // The parsers write different output types, int32 or uint8. Each lambda widens the result into
    // an int64 so one loop can check them all.
    const Case cases[] = {
        {"connect_method",
         [](const char *s, int64_t *v) {
             int32_t o;
             int r = radioctl_connect_method_from_str(s, &o);
             *v = o;
             return r;
         },
         radioctl_str_connect_method},
        {"role_opmode",
         [](const char *s, int64_t *v) {
             uint8_t o;
             int r = radioctl_role_opmode_from_str(s, &o);
             *v = o;
             return r;
         },
         radioctl_str_role_opmode},
        {"simulated_event_type",
         [](const char *s, int64_t *v) {
             uint8_t o;
             int r = radioctl_simulated_event_type_from_str(s, &o);
             *v = o;
             return r;
         },
         radioctl_str_simulated_event_type},
        {"enabled",
         [](const char *s, int64_t *v) {
             uint8_t o;
             int r = radioctl_enabled_from_str(s, &o);
             *v = o;
             return r;
         },
         radioctl_str_enabled},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        // Finds this parser's names in enum_cases by label, so the text tables above also serve as
        // the expected parse results.
        const EnumCase *names = nullptr;
        for (const EnumCase &e : enum_cases())
            if (std::string(e.label) == c.label)
                names = &e;
        ASSERT_NE(names, nullptr);
        for (auto &[value, name] : names->names) {
            std::string lower = name;
            for (char &ch : lower)
                ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
            int64_t got = -100;
            // Names starting with INVALID_ are bounds: both the name and its number must be
            // refused with 0.
            if (name.rfind("INVALID_", 0) == 0) {
                // The bounds have no name to parse, and their numbers are outside.
                EXPECT_EQ(c.parse(name.c_str(), &got), 0);
                EXPECT_EQ(c.parse(std::to_string(value).c_str(), &got), 0);
                continue;
            }
            // Every other name must parse from its exact text, its lower-case text and its decimal
            // number. The parsed value must then print back as that same name.
            for (const std::string &form : {name, lower, std::to_string(value)}) {
                ASSERT_EQ(c.parse(form.c_str(), &got), 1) << form;
                EXPECT_EQ(got, value);
                EXPECT_EQ(c.text(static_cast<int32_t>(got)), name);
            }
        }
    }
    // The session ids have no text function; their names parse, the negative ones only by name.
    const std::pair<const char *, int32_t> session[] = {
        {"INVALID", 0}, {"ALL", -1}, {"UNDEF", -2}, {"LAST", -3}};
    for (auto [name, value] : session) {
        int32_t got = 99;
        ASSERT_EQ(radioctl_connect_session_id_from_str(name, &got), 1) << name;
        EXPECT_EQ(got, value);
    }
}

TEST(EnumParse, NumbersAreAcceptedStrictlyInsideTheBoundsAndNeverWrap) {
    struct Case {
        const char *text;
        int ok;
        int value;
    };
    // 14 (REPEATER_MLD) is accepted and 15 (INVALID_MAX) refused, and leading zeros as in "004"
    // are accepted. A sign, spaces and the empty text are refused. 4294967297 is 2^32 + 1, which
    // would wrap to 1 in 32 bits, and 256 would wrap to 0 in 8 bits; both are refused.
    const Case role[] = {{"ap_home", 1, 1},    {"AP_HOTSPOT_MLD", 1, 13},
                         {"4", 1, 4},          {"14", 1, 14},
                         {"15", 0, 0},         {"0", 0, 0},
                         {"-1", 0, 0},         {"", 0, 0},
                         {"4294967297", 0, 0}, {"256", 0, 0},
                         {"+4", 0, 0},         {" 4", 0, 0},
                         {"4 ", 0, 0},         {"INVALID_MIN", 0, 0},
                         {"004", 1, 4}};
    for (const Case &c : role) {
        uint8_t out = 77;
        EXPECT_EQ(radioctl_role_opmode_from_str(c.text, &out), c.ok) << c.text;
        // On refusal the output keeps its 77, so the parsers write the output only on success.
        EXPECT_EQ(out, c.ok ? c.value : 77) << c.text;
    }
    // Session ids take any number from 0 to INT32_MAX. 2147483648 is one above that and is
    // refused, and "-1" is refused as a number although the name ALL gives -1.
    const Case session[] = {{"all", 1, -1},
                            {"Undef", 1, -2},
                            {"LAST", 1, -3},
                            {"invalid", 1, 0},
                            {"12345", 1, 12345},
                            {"0", 1, 0},
                            {"2147483647", 1, INT32_MAX},
                            {"2147483648", 0, 0},
                            {"4294967297", 0, 0},
                            {"-1", 0, 0},
                            {"", 0, 0}};
    for (const Case &c : session) {
        int32_t out = 77;
        EXPECT_EQ(radioctl_connect_session_id_from_str(c.text, &out), c.ok) << c.text;
        EXPECT_EQ(out, c.ok ? c.value : 77) << c.text;
    }
    // 4294967296 is 2^32, which would wrap to 0 (OFF) in 32 bits; 2 is the INVALID_MAX of enabled.
    const Case enabled[] = {{"On", 1, 1},         {"off", 1, 0},       {"1", 1, 1},
                            {"0", 1, 0},          {"2", 0, 0},         {"-1", 0, 0},
                            {"4294967297", 0, 0}, {"4294967296", 0, 0}};
    for (const Case &c : enabled) {
        uint8_t out = 77;
        EXPECT_EQ(radioctl_enabled_from_str(c.text, &out), c.ok) << c.text;
        EXPECT_EQ(out, c.ok ? c.value : 77) << c.text;
    }
    const Case method[] = {
        {"pbc", 1, 1}, {"1", 1, 1}, {"2", 0, 0}, {"0", 0, 0}, {"4294967297", 0, 0}};
    for (const Case &c : method) {
        int32_t out = 77;
        EXPECT_EQ(radioctl_connect_method_from_str(c.text, &out), c.ok) << c.text;
        EXPECT_EQ(out, c.ok ? c.value : 77) << c.text;
    }
    // 3 is the INVALID_MAX of simulated_event_type, and 259 is refused as well.
    const Case simulated[] = {{"radar", 1, 1}, {"2", 1, 2}, {"3", 0, 0}, {"259", 0, 0}};
    for (const Case &c : simulated) {
        uint8_t out = 77;
        EXPECT_EQ(radioctl_simulated_event_type_from_str(c.text, &out), c.ok) << c.text;
        EXPECT_EQ(out, c.ok ? c.value : 77) << c.text;
    }
}

TEST(EnumParse, RefusalsAndAbsentArgumentsAreLogged) {
    clogmod_test_log_clear();
    uint8_t out;
    // The refusal's log line names the parameter and the text it was given.
    EXPECT_EQ(radioctl_role_opmode_from_str("15", &out), 0);
    EXPECT_TRUE(clogmod_test_log_contains("Invalid parameter value (ROLE_OPMODE=15)."));
    // Each log line names the absent argument. The trailing newline in the later checks makes them
    // match a line that ends right after that name, so "output\n" does not match the earlier
    // "str_param output" line.
    EXPECT_EQ(radioctl_enabled_from_str(nullptr, nullptr), 0);
    EXPECT_TRUE(clogmod_test_log_contains("Invalid param: str_param output"));
    EXPECT_EQ(radioctl_enabled_from_str("on", nullptr), 0);
    EXPECT_TRUE(clogmod_test_log_contains("Invalid param: output\n"));
    EXPECT_EQ(radioctl_mac_from_str(nullptr, &out), 0);
    EXPECT_TRUE(clogmod_test_log_contains("Invalid param: str_param\n"));
}

TEST(FrequencyParse, AcceptsDecimalDigitsWithinInt32Only) {
    struct Case {
        const char *text;
        int ok;
        int32_t value;
        const char *log;
    };
    // The empty text is accepted as 0 here, unlike in the enum parsers. 2147483648 is INT32_MAX +
    // 1. The log quotes the input as given, so " 5" shows its own space after the one behind the
    // colon.
    const Case cases[] = {{"5180000", 1, 5180000, nullptr},
                          {"", 1, 0, nullptr},
                          {"0", 1, 0, nullptr},
                          {"2147483647", 1, INT32_MAX, nullptr},
                          {"2147483648", 0, 0, "Input is out of range: 2147483648"},
                          {"4294967297", 0, 0, "Input is out of range: 4294967297"},
                          {"5180a", 0, 0, "Input is not a digit: 5180a"},
                          {"-5", 0, 0, "Input is not a digit: -5"},
                          {" 5", 0, 0, "Input is not a digit:  5"}};
    for (const Case &c : cases) {
        clogmod_test_log_clear();
        int32_t out = 77;
        EXPECT_EQ(radioctl_frequency_from_str(c.text, &out), c.ok) << c.text;
        EXPECT_EQ(out, c.ok ? c.value : 77) << c.text;
        if (c.log) {
            // On failure the whole test log is printed to show what was written instead.
            EXPECT_TRUE(clogmod_test_log_contains(c.log)) << clogmod_test_log();
        }
    }
}

TEST(MacParse, AcceptsThreeFormsAndNothingMore) {
    struct Case {
        const char *text;
        bool ok;
    };
    // Three forms are accepted: colons, hyphens, or 12 hex digits without separators. With
    // separators a group may be a single digit, but three digits, mixed separators, signs, spaces,
    // a seventh group or trailing characters are refused.
    const Case cases[] = {{"00:11:22:33:44:55", true},
                          {"00-11-22-33-44-55", true},
                          {"0011223344AA", true},
                          {"aa:BB:cc:DD:ee:FF", true},
                          {"0:1:2:3:4:5", true},
                          {"00:11:22:33:44", false},
                          {"00:11:22:33:44:55x", false},
                          {"00:11:22:33:44:55:66", false},
                          {"0011223344AA0", false},
                          {"0011223344A", false},
                          {"00:11-22:33:44:55", false},
                          {" 00:11:22:33:44:55", false},
                          {"+0:11:22:33:44:55", false},
                          {"0x:11:22:33:44:55", false},
                          {"", false},
                          {"001:11:22:33:44:55", false},
                          {"00:11:22:33:44:5g", false}};
    for (const Case &c : cases) {
        uint8_t mac[6] = {9, 9, 9, 9, 9, 9};
        EXPECT_EQ(radioctl_mac_from_str(c.text, mac), c.ok ? 1 : 0) << c.text;
        if (!c.ok) {
            // On refusal only the first byte is checked for being left at 9.
            EXPECT_EQ(mac[0], 9) << c.text;
        }
    }
    uint8_t mac[6];
    ASSERT_EQ(radioctl_mac_from_str("0011223344AA", mac), 1);
    // As these two show, the printer writes each byte as two upper-case hex digits joined by
    // colons, so "0:1:2:3:4:f" comes back as "00:01:02:03:04:0F".
    EXPECT_STREQ(radioctl_str_mac(mac), "00:11:22:33:44:AA");
    ASSERT_EQ(radioctl_mac_from_str("0:1:2:3:4:f", mac), 1);
    EXPECT_STREQ(radioctl_str_mac(mac), "00:01:02:03:04:0F");
}

TEST(MacParse, EveryByteValueRoundTripsThroughItsText) {
    for (int b = 0; b < 256; ++b) {
        // Bytes 0, 3 and 5 run through all 256 values while bytes 1, 2 and 4 stay fixed; each
        // printed text must parse back to the same six bytes.
        uint8_t mac[6] = {static_cast<uint8_t>(b),       0,    0xff,
                          static_cast<uint8_t>(255 - b), 0x5a, static_cast<uint8_t>(b ^ 0x3c)};
        uint8_t back[6];
        ASSERT_EQ(radioctl_mac_from_str(radioctl_str_mac(mac), back), 1);
        EXPECT_EQ(std::memcmp(mac, back, 6), 0);
    }
}

TEST(UuidParse, AcceptsTheHyphenatedFormOnlyAndRoundTrips) {
    uint8_t u[16];
    // The parser accepts mixed case; the printer writes upper case, as the next line shows.
    ASSERT_EQ(radioctl_uuid_from_str("12345678-9abc-DEF0-1234-56789abcdef0", u), 1);
    EXPECT_STREQ(radioctl_str_uuid(u), "12345678-9ABC-DEF0-1234-56789ABCDEF0");
    uint8_t back[16];
    ASSERT_EQ(radioctl_uuid_from_str(radioctl_str_uuid(u), back), 1);
    EXPECT_EQ(std::memcmp(u, back, 16), 0);
    // Refused in turn: a trailing space, one digit short, no hyphens, a hyphen moved one place, a
    // non-hex digit, and the empty text.
    for (const char *bad :
         {"12345678-9abc-def0-1234-56789abcdef0 ", "12345678-9abc-def0-1234-56789abcdef",
          "123456789abcdef0123456789abcdef0", "1234567-89abc-def0-1234-56789abcdef0",
          "12345678-9abc-def0-1234-56789abcdefg", ""}) {
        EXPECT_EQ(radioctl_uuid_from_str(bad, back), 0) << bad;
    }
}

TEST(FormattedText, AbsentAddressesGiveTheEmptyTextAndALogLine) {
    clogmod_test_log_clear();
    EXPECT_STREQ(radioctl_str_mac(nullptr), "");
    EXPECT_STREQ(radioctl_str_uuid(nullptr), "");
    EXPECT_TRUE(clogmod_test_log_contains("Invalid param: value"));
    EXPECT_STREQ(radioctl_str_channel_info(nullptr), "");
}

TEST(FormattedText, ChannelInfoShowsMHzWidthMapAndChannelRange) {
    // Fields in order are two frequencies in kHz, a width code from channel_width (4 is 80 MHz)
    // and a map printed as four hex digits. The text shows the frequencies in MHz, so 5180000
    // becomes 5180.
    radioctl_channel_info ci80 = {5180000, 5210000, 4, 0};
    EXPECT_STREQ(radioctl_str_channel_info(&ci80), "5180/5210/ 80/0000/ 34- 50");
    radioctl_channel_info ci160 = {5500000, 5570000, 16, 0x0002};
    EXPECT_STREQ(radioctl_str_channel_info(&ci160), "5500/5570/160/0002/ 98-130");
    radioctl_channel_info ci20 = {2412000, 2412000, 1, 0};
    EXPECT_STREQ(radioctl_str_channel_info(&ci20), "2412/2412/ 20/0000/  1-  3");
    // Width code 8 (80 + 80 MHz) prints as INV, and its channel range as 0-0.
    radioctl_channel_info ci8080 = {5180000, 5210000, 8, 0};
    EXPECT_STREQ(radioctl_str_channel_info(&ci8080), "5180/5210/INV/0000/  0-  0");
    radioctl_channel_info invalid = {0, 0, 0, 0xffff};
    EXPECT_STREQ(radioctl_str_channel_info(&invalid), "   0/   0/INV/ffff/  0-  0");
    // The frequency is shown in MHz with a channel number in brackets; 1000 kHz is 1 MHz, which
    // gets channel 0.
    EXPECT_STREQ(radioctl_str_wifi_freq(5180000), "5180 MHz (36)");
    EXPECT_STREQ(radioctl_str_wifi_freq(2484000), "2484 MHz (14)");
    EXPECT_STREQ(radioctl_str_wifi_freq(1000), "1 MHz (0)");
}

TEST(FormattedText, TimestampShowsLocalTimeAndUptime) {
    // Forces UTC, so the wall-clock part of the text does not depend on the machine's zone.
    setenv("TZ", "UTC0", 1);
    tzset();
    // Wall clock 1970-01-02 10:20:30.000 at monotonic 100 s; t = 40.5 s, 59.5 s before.
    const int64_t real_now = (34 * 3600 + 20 * 60 + 30) * 1000LL;
    // Times are in ms: 100000 - 40500 = 59500 ms before 10:20:30 gives 10:19:30.5, printed without
    // the fraction. The bracket shows the time itself, 40500 ms, as 40.500.
    EXPECT_STREQ(radioctl_str_timestamp(40500, 100000, real_now), "10:19:30/[40.500]");
    EXPECT_STREQ(radioctl_str_timestamp(0, 0, 0), "00:00:00/[0.000]");
    // A negative time, and below a time after the monotonic now, give the empty text.
    EXPECT_STREQ(radioctl_str_timestamp(-1, 100000, real_now), "");
    EXPECT_STREQ(radioctl_str_timestamp(INT64_MAX, INT64_MAX, INT64_MAX), "");
    EXPECT_STREQ(radioctl_str_timestamp(100001, 100000, real_now), "");
    EXPECT_STREQ(radioctl_str_timestamp(5, 100000, 99999), "");
    // Near the monotonic now the text is today's time; a time after now has none.
    std::string now = radioctl_uptime_to_timestamp(0);
    EXPECT_NE(now, "");
    EXPECT_NE(now.find("/[0.000]"), std::string::npos);
    EXPECT_STREQ(radioctl_uptime_to_timestamp(INT64_MAX / 2), "");
}

// ---- Rotating buffer ------------------------------------------------------------------

const char *print(radioctl::RotatingBuffer &b, const char *format, ...)
    __attribute__((format(printf, 2, 3)));
// Gathers the variadic arguments for vprint; the format attribute lets the compiler check them
// against the format string.
const char *print(radioctl::RotatingBuffer &b, const char *format, ...) {
    va_list args;
    va_start(args, format);
    const char *t = b.vprint(format, args);
    va_end(args);
    return t;
}

TEST(RotatingBuffer, TextsFollowEachOtherAndWrapWhenTheRestIsTooShort) {
    auto b = std::make_unique<radioctl::RotatingBuffer>();
    const char *first = print(*b, "%s", "abc");
    // Each text takes its characters plus a terminating NUL, so "abc" at 0 moves the position to
    // 4, and the next text starts there.
    EXPECT_EQ(first, b->data());
    EXPECT_EQ(b->position(), 4u);
    const char *second = print(*b, "%d", 12345);
    EXPECT_EQ(second, b->data() + 4);
    // Both texts remain readable after the second print.
    EXPECT_STREQ(first, "abc");
    EXPECT_STREQ(second, "12345");

    // A 4095-character text fills the buffer exactly; the position wraps to 0.
    std::string big(4095, 'x');
    b->set_position(0);
    // 4095 characters plus the NUL take the whole buffer, so the position wraps to 0.
    EXPECT_EQ(print(*b, "%s", big.c_str()), b->data());
    EXPECT_EQ(b->position(), 0u);

    // 100 characters do not fit behind position 4000: they start at 0.
    std::string hundred(100, 'y');
    b->set_position(4000);
    // 96 bytes remain from 4000, but 100 characters need 101, so the text restarts at 0 and the
    // position ends at 101.
    const char *t = print(*b, "%s", hundred.c_str());
    EXPECT_EQ(t, b->data());
    EXPECT_EQ(b->position(), 101u);
    EXPECT_EQ(std::string(t), hundred);

    // Exactly the rest of the buffer: stays in place and wraps the position.
    b->set_position(4000);
    std::string rest(95, 'z');
    // 95 characters plus the NUL use exactly the 96 bytes from 4000, so the text stays at 4000.
    EXPECT_EQ(print(*b, "%s", rest.c_str()), b->data() + 4000);
    EXPECT_EQ(b->position(), 0u);

    // Longer than the whole buffer: cut to 4095 characters at the start.
    std::string huge(5000, 'h');
    b->set_position(10);
    // 5001 characters do not fit even in an empty buffer: the text starts at 0 whatever the
    // position and is cut to 4095 characters.
    t = print(*b, "%s%d", huge.c_str(), 7);
    EXPECT_EQ(t, b->data());
    EXPECT_EQ(std::strlen(t), 4095u);
    EXPECT_EQ(b->position(), 0u);
}

// A lock whose results each case sets and which counts its calls, so print_text_with can be driven
// through a failing lock or unlock.
class FailingLock : public radioctl::TextLock {
public:
    int lock_result = 0;
    int unlock_result = 0;
    int locks = 0;
    int unlocks = 0;
    int lock() override {
        ++locks;
        return lock_result;
    }
    int unlock() override {
        ++unlocks;
        return unlock_result;
    }
};

const char *print_locked(radioctl::RotatingBuffer &b, radioctl::TextLock &l, const char *format,
                         ...) __attribute__((format(printf, 3, 4)));
const char *print_locked(radioctl::RotatingBuffer &b, radioctl::TextLock &l, const char *format,
                         ...) {
    va_list args;
    va_start(args, format);
    const char *t = radioctl::print_text_with(b, l, format, args);
    va_end(args);
    return t;
}

TEST(RotatingBuffer, WithoutTheLockNothingIsWrittenAndTheTextIsEmpty) {
    auto b = std::make_unique<radioctl::RotatingBuffer>();
    FailingLock lock;
    // A nonzero result from lock counts as failure.
    lock.lock_result = EINVAL;
    clogmod_test_log_clear();
    EXPECT_STREQ(print_locked(*b, lock, "%s", "text"), "");
    // Nothing is written: the position stays 0 and the first byte stays NUL.
    EXPECT_EQ(b->position(), 0u);
    EXPECT_EQ(b->data()[0], '\0');
    // A lock that failed is not unlocked.
    EXPECT_EQ(lock.unlocks, 0);
    EXPECT_TRUE(clogmod_test_log_contains("pthread_mutex_lock() failed!"));
}

TEST(RotatingBuffer, AFailedUnlockIsLoggedAndTheTextStillReturned) {
    auto b = std::make_unique<radioctl::RotatingBuffer>();
    FailingLock lock;
    lock.unlock_result = EPERM;
    clogmod_test_log_clear();
    // The unlock failure is only logged; the formatted text is still returned.
    EXPECT_STREQ(print_locked(*b, lock, "%s-%d", "text", 5), "text-5");
    EXPECT_EQ(lock.locks, 1);
    EXPECT_EQ(lock.unlocks, 1);
    EXPECT_TRUE(clogmod_test_log_contains("pthread_mutex_unlock() failed!"));
}

TEST(RotatingBuffer, SeveralTextsOfOneLogLineStayIntact) {
    uint8_t a[6] = {1, 2, 3, 4, 5, 6}, b[6] = {0xa, 0xb, 0xc, 0xd, 0xe, 0xf};
    // Each round prints at least 50 bytes, so 300 rounds go around the shared buffer several
    // times. All four texts are checked only after the last is printed, so a later text of the
    // same round must not overwrite an earlier one.
    for (int i = 0; i < 300; ++i) {
        const char *ta = radioctl_str_mac(a);
        const char *tf = radioctl_str_wifi_freq(5180000);
        const char *tb = radioctl_str_mac(b);
        const char *tc = radioctl_str_capabilities(0xffffffffu);
        ASSERT_STREQ(ta, "01:02:03:04:05:06");
        ASSERT_STREQ(tf, "5180 MHz (36)");
        ASSERT_STREQ(tb, "0A:0B:0C:0D:0E:0F");
        ASSERT_EQ(std::string(tc).substr(0, 9), "[ WPA_PSK");
    }
}

} // namespace
