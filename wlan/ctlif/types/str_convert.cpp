// Text forms of the interface's values and the parsers of a few.
#include <radioctl/radioctl_channel.h>
#include <radioctl/radioctl_str.h>

#include <strings.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <span>
#include <string_view>

#include "log.h"
#include "text_buffer.h"

namespace {

using radioctl::kEmptyText;
using radioctl::print_text;

// Tag that every log line written by this file carries, for both direct log_error calls and the
// RADIOCTL_LOG macro.
constexpr const char *kTag = "radioctl_types_str_convert";

// One value and its text. Tables of these are searched front to back and the first match wins. The
// 64-bit value holds both negative codes such as -6 and flag bits such as 0x80000000 without any
// sign trouble.
struct Name {
    int64_t value;
    const char *name;
};

// Values with no entry, such as 4 here, get no name, so enum_text renders them as the
// invalid-value text instead.
constexpr Name k_channel_change_reason[] = {
    {0, "INVALID_MIN"}, {1, "INTERFERENCE"}, {2, "RADAR"}, {3, "COEXISTENCE"}, {5, "INVALID_MAX"},
};

// The failure codes are negative. An int32_t argument of -1 widens to the int64_t -1, so it still
// matches FAIL_GENERAL.
constexpr Name k_connect_status[] = {
    {-6, "FAIL_OVERLAP"},   {-5, "FAIL_DFS_RUNNING"}, {-4, "FAIL_NOT_ALLOWED"},
    {-3, "FAIL_TERMINATE"}, {-2, "FAIL_TIMEOUT"},     {-1, "FAIL_GENERAL"},
    {0, "SUCCESS"},         {1, "WALKING"},           {2, "DPP_START"},
};

constexpr Name k_device_class[] = {
    {0, "INVALID_MIN"}, {1, "ROUTER"}, {2, "REPEATER"},
    {3, "POWERLINE"},   {4, "CLIENT"}, {5, "INVALID_MAX"},
};

constexpr Name k_device_opmode[] = {
    {0, "INVALID_MIN"}, {1, "AP"},       {2, "REPEATER"},    {3, "ATA"},
    {5, "CLIENT"},      {6, "INACTIVE"}, {7, "INVALID_MAX"},
};

constexpr Name k_event[] = {
    {0, "INVALID_MIN"},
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
    {20, "CONNECT"},
};

constexpr Name k_pmf_mode[] = {
    {0, "INVALID_MIN"}, {1, "DISABLED"}, {2, "SUPPORTED"}, {3, "MANDATORY"}, {4, "INVALID_MAX"},
};

constexpr Name k_radar_type[] = {
    {0, "INVALID_MIN"},     {1, "ETSI_UNKNOWN"},     {2, "ETSI_1"},   {3, "ETSI_2"},
    {4, "ETSI_3"},          {5, "ETSI_4"},           {6, "ETSI_5"},   {7, "ETSI_6"},
    {8, "ETSI_MXL_NORMAL"}, {9, "ETSI_MXL_HOPPING"}, {10, "UNKNOWN"}, {11, "INVALID_MAX"},
};

constexpr Name k_role_state[] = {
    {0, "INVALID_MIN"},     {1, "UNCONFIGURED"},       {2, "CONFIGURING"},  {3, "INACTIVE"},
    {4, "INITIATING"},      {5, "SCANNING"},           {6, "DFS_WAIT"},     {7, "ACS_ACTIVE"},
    {8, "WAIT_FOR_UPLINK"}, {9, "UPLINK_ESTABLISHED"}, {10, "WPS_ACTIVE"},  {11, "ON_AIR"},
    {12, "DEACTIVATED"},    {13, "CONFIGURED_FINAL"},  {14, "INVALID_MAX"},
};

constexpr Name k_security[] = {
    {0, "INVALID_MIN"}, {1, "UNDEF"},      {2, "NONE"},         {5, "WPAPSK"},   {6, "WPA2PSK"},
    {7, "WPA_MIXED"},   {8, "WPAENT"},     {9, "WPA2ENT"},      {10, "WPA3PSK"}, {11, "WPA2_WPA3"},
    {12, "OWE"},        {13, "OWE_TRANS"}, {14, "INVALID_MAX"},
};

constexpr Name k_special_handling_trigger[] = {
    {0, "INVALID_MIN"},     {1, "CHANGE_CFG"}, {2, "CHANGE_COUNTRY"},
    {3, "CHANGE_LANGUAGE"}, {4, "CHANGE_FW"},  {5, "INVALID_MAX"},
};

constexpr Name k_sta_state[] = {
    {0, "INVALID_MIN"}, {1, "DISCONNECTED"}, {2, "AUTHENTICATED"}, {3, "ASSOCIATED"},
    {4, "CONNECTED"},   {5, "UNKNOWN"},      {6, "INVALID_MAX"},
};

constexpr Name k_station_type[] = {
    {0, "INVALID_MIN"}, {1, "AP"},      {2, "WDS"},    {3, "CLIENT"},         {4, "ADHOC"},
    {5, "UNKNOWN"},     {6, "VEK_STA"}, {7, "VEK_AP"}, {8, "VEK_AP_STALINK"}, {9, "INVALID_MAX"},
};

constexpr Name k_radio_sub_band[] = {
    {0, "INVALID_MIN"}, {1, "FULL"}, {2, "HIGH"}, {3, "LOW"}, {4, "INVALID_MAX"},
};

constexpr Name k_radio_band[] = {
    {0, "INVALID_MIN"}, {1, "2.4 GHz"}, {2, "5 GHz"}, {4, "6 GHz"}, {5, "INVALID_MAX"},
};

// The values are single bits, but enum_text matches whole values only. A combined value such as 3
// therefore prints as "<invalid value: 0x00000003>", not as two widths.
constexpr Name k_channel_width[] = {
    {0, "INVALID"},     {1, "20 MHz"},   {2, "40 MHz"},   {4, "80 MHz"},
    {8, "80 + 80 MHz"}, {16, "160 MHz"}, {32, "320 MHz"},
};

// The table has no entry for 0, so 0 is rendered as the invalid-value text.
constexpr Name k_mac_access_type[] = {
    {1, "WHITELIST"},
    {2, "BLACKLIST"},
};

// Used by radioctl_str_param_id. Gaps in the numbering, such as 18, 46 or 130, have no name and
// render as the invalid-value text.
constexpr Name k_param_id[] = {
    {0, "INVALID_MIN"},
    {1, "GROUP"},
    {2, "CTL_LOGLVL"},
    {3, "ROLE_LIST"},
    {4, "ROLE_CONFIG"},
    {5, "ENABLED"},
    {6, "CONFIGURED"},
    {7, "FORCE_OFF"},
    {8, "WLAN_MODE"},
    {9, "CHANNEL_WIDTH"},
    {10, "CHANNEL"},
    {11, "CHANNEL_EX"},
    {12, "AUTO_SETTINGS"},
    {13, "AUTOCHANNEL_PLUS"},
    {14, "STATION_TYPE"},
    {15, "ROLE_OPMODE"},
    {16, "POWER_LEVEL"},
    {17, "KEY_VAL"},
    {19, "SSID"},
    {20, "MAC_LIST"},
    {21, "SECURITY"},
    {22, "OWE_TRANSITION_ACTIVE"},
    {23, "OWE_TRANSITION_BSSID"},
    {24, "OWE_TRANSITION_SSID"},
    {25, "OWE_TRANSITION_ROLE"},
    {26, "WPS_VERSION"},
    {27, "WPS_ENABLE"},
    {28, "WPS_MODE"},
    {29, "WPS_DEVICENAME"},
    {30, "WPS_DEVICE_PASSWORD"},
    {31, "WPS_UUID"},
    {32, "WPS_CF_METHODS_SUP"},
    {33, "WPS_CF_METHODS_EN"},
    {34, "WPS_SETUP_LOCKED_STATE"},
    {35, "WPS_SETUP_LOCK"},
    {36, "WPS_CFG_STATE"},
    {37, "WPS_LAST_CFG_ERROR"},
    {38, "RSSI"},
    {39, "TIME_AGE"},
    {40, "TIME_BLOCKED"},
    {41, "RADIOBAND"},
    {42, "CAPABILITIES"},
    {43, "FREQUENCY"},
    {44, "QUALITY"},
    {45, "NOISE"},
    {47, "WDS_MASTER_MAC"},
    {48, "FEATURES"},
    {49, "TIMEOUT_ACTIVE"},
    {50, "TIMEOUT_MINUTES"},
    {51, "BRIDGE_MODE"},
    {53, "NETWORK_TYPE"},
    {54, "MAX_CLIENTS"},
    {55, "MIN_CLIENT_RSSI"},
    {56, "MAX_CLIENT_LOGIN_TIME"},
    {57, "MAX_CLIENT_IDLE_TIME"},
    {58, "MAX_CLIENT_TRAFFIC"},
    {60, "OPERATOR_FRIENDLY_NAME"},
    {61, "HOME_REALM"},
    {62, "HESSID"},
    {63, "ROAMING_CONSORTIUM"},
    {64, "VENUE_NAME"},
    {65, "VENUE_TYPE"},
    {66, "VENUE_GROUP"},
    {67, "ACCESS_NETWORK_TYPE"},
    {68, "INTERNET_ACCESS"},
    {69, "ASRA"},
    {70, "ESR"},
    {71, "UESA"},
    {72, "ROAMING_CONSORTIUM_LIST"},
    {73, "NAI_REALM_LIST"},
    {74, "CELLULAR_NETWORK_LIST"},
    {75, "DOMAIN_NAME_LIST"},
    {76, "NETWORK_AUTHENTICATION_TYPE"},
    {77, "IPADDR_TYPE_AVAILIBILITY"},
    {78, "CONNECTION_CAPABILITY"},
    {79, "WAN_METRICS"},
    {80, "DGAF"},
    {81, "AUTH_SERVER"},
    {82, "ACCT_SERVER"},
    {83, "ACCESS_CONTROL_MAX_CLIENTS"},
    {84, "AUTOCHANNEL_PLUS_11A"},
    {86, "MIMO_STREAMS"},
    {87, "AVG_TX_RATE"},
    {88, "AVG_RX_RATE"},
    {89, "MAX_TX_RATE"},
    {90, "MAX_RX_RATE"},
    {91, "CONNECTED"},
    {92, "AUTO_UPDATE"},
    {93, "PMF_MODE"},
    {94, "MEDIUM_CHANNEL_LOAD"},
    {95, "RADIO_SUB_BAND"},
    {96, "HW_ID"},
    {97, "SSID_SET"},
    {98, "IP_ADDR"},
    {99, "PORT"},
    {100, "ACCESS_CONTROL"},
    {101, "ACCESS_CONTROL_ROLE"},
    {102, "TIME_CONTROL"},
    {103, "COUNTRY_CODE"},
    {104, "VENDOR_ID"},
    {105, "ACS_CONTROL"},
    {106, "CHIP_TYPE"},
    {107, "CFG_SECURITY"},
    {109, "GUEST_MODE"},
    {110, "IDENTIFIER"},
    {111, "ROLE_STATIC"},
    {112, "RADIO_STATIC"},
    {113, "RADIUS_SECRET"},
    {114, "RADIUS_SERVER"},
    {115, "STRING"},
    {116, "UPLINK"},
    {117, "LANGUAGE"},
    {118, "COUNTRY"},
    {119, "DBG_SETTINGS"},
    {120, "DEVICE_OPMODE"},
    {121, "LOG_CONTROL"},
    {122, "KCL"},
    {123, "MESH_SETTINGS"},
    {124, "REPEATING"},
    {125, "MAC"},
    {126, "DESCR"},
    {127, "MAC_ADDR_INDEX"},
    {128, "IF_NAME"},
    {129, "CHANNEL_INFO"},
    {132, "PUNCTURE_MAP"},
    {133, "MLO_LINK_ID"},
    {134, "MLO_MODES_SUPPORTED"},
    {135, "HAL_ID_END"},
    {136, "INVALID_MAX"},
    {137, "IGNORE"},
};

// The order of this table, not the bit order, decides the order of names in flags_text. For
// example, 0x800001 gives "[ WPA_PSK WPA3_PSK ]".
constexpr Name k_flags_capabilities[] = {
    {0x1, "WPA_PSK"},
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
    {0x40000000, "VEKWDS"},
};

constexpr Name k_flags_channel_capabilities[] = {
    {0x1, "HT20"},   {0x2, "HT40"},   {0x4, "HT80"}, {0x8, "HT8080"},
    {0x10, "HT160"}, {0x20, "HT320"}, {0x40, "DFS"}, {0x80, "DFS_WEATHER"},
};

// Bit 0x80 has no entry here, so flags_text leaves it out of the text.
constexpr Name k_flags_channel_state[] = {
    {0x1, "ACTIVE"},
    {0x2, "PRI_CHAN"},
    {0x4, "PRECAC_TODO"},
    {0x8, "CAC_RUNNING"},
    {0x10, "DFS_CLEAR"},
    {0x20, "RADAR_FOUND"},
    {0x40, "INTERFERENCE_FOUND"},
    {0x100, "1_MINUTE_OFF"},
    {0x200, "10_MINUTES_OFF"},
    {0x400, "PUNCTURED"},
};

constexpr Name k_flags_channel_user_flags[] = {
    {0x1, "REMOTE_DISTURBER"},
    {0x2, "PERFORMANCE_OPTIMIZATION"},
    {0x4, "DEBUG"},
};

constexpr Name k_flags_event_log_control[] = {
    {0x1, "INFO"},
    {0x2, "WARNING"},
    {0x4, "ERROR"},
};

constexpr Name k_flags_features[] = {
    {0x1, "HIDDEN_SSID"},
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
    {0x20000, "DEVICE_CLASS"},
};

constexpr Name k_flags_mlo_mode[] = {
    {0x1, "AUTO"},      {0x2, "MLSR"},       {0x4, "EMLSR_STR"},  {0x8, "EMLSR_NSTR"},
    {0x10, "MLMR_STR"}, {0x20, "MLMR_NSTR"}, {0x40, "EMLMR_STR"}, {0x80, "EMLMR_NSTR"},
};

constexpr Name k_flags_wlan_mode[] = {
    {0x1, "11A"},   {0x2, "11B"},   {0x4, "11G"},   {0x8, "11N"},
    {0x10, "11AC"}, {0x20, "11AX"}, {0x40, "11BE"},
};

constexpr Name k_desc_connect_method[] = {
    {1, "PBC"},
};

constexpr Name k_desc_on_off[] = {
    {0, "OFF"},
    {1, "ON"},
};

constexpr Name k_desc_simulated_event_type[] = {
    {1, "RADAR"},
    {2, "INTERFERENCE"},
};

constexpr Name k_desc_role_opmode[] = {
    {1, "AP_HOME"},      {2, "AP_GUEST"},      {3, "ATACLIENT"},       {6, "REPEATER"},
    {7, "AP_HOTSPOT"},   {8, "AP_HOME_OWE"},   {9, "AP_GUEST_OWE"},    {10, "AP_HOTSPOT_OWE"},
    {11, "AP_HOME_MLD"}, {12, "AP_GUEST_MLD"}, {13, "AP_HOTSPOT_MLD"}, {14, "REPEATER_MLD"},
};

// Paired with a descriptor whose bounds are both 0, so these names are the only way to parse a
// negative id. The numeric path accepts digits only, with no minus sign.
constexpr Name k_desc_connect_session_id[] = {
    {0, "INVALID"},
    {-1, "ALL"},
    {-2, "UNDEF"},
    {-3, "LAST"},
};

// param names the value in log lines. min and max are exclusive bounds for numeric parsing, and
// they are also the two values descriptor_text calls INVALID_MIN and INVALID_MAX. When both are 0,
// neither use applies.
struct Descriptor {
    const char *param;
    int32_t min;
    int32_t max;
    std::span<const Name> names;
};

// Numbers are accepted only strictly between 0 and 2, so "1" and "PBC" both give 1. The values 0
// and 2 print as INVALID_MIN and INVALID_MAX.
constexpr Descriptor kConnectMethod{"CONNECT_METHOD", 0, 2, k_desc_connect_method};
// With bounds -1 and 2, -1 prints as INVALID_MIN, 0 as OFF, 1 as ON and 2 as INVALID_MAX. Numeric
// input is limited to "0" and "1".
constexpr Descriptor kOnOff{"ON_OFF", -1, 2, k_desc_on_off};
constexpr Descriptor kSimulatedEventType{"SIMULATED_EVENT_TYPE", 0, 3, k_desc_simulated_event_type};
// Digits 1 to 14 are accepted, including 4 and 5, which have no name. Printing 4 gives the
// invalid-value text.
constexpr Descriptor kRoleOpmode{"ROLE_OPMODE", 0, 15, k_desc_role_opmode};
constexpr Descriptor kConnectSessionId{"CONNECT_SESSION_ID", 0, 0, k_desc_connect_session_id};

// Prints the low 32 bits in hex, so -1 becomes "<invalid value: 0xffffffff>".
const char *invalid_value(int64_t value) {
    return print_text("<invalid value: 0x%08x>",
                      static_cast<unsigned>(static_cast<uint32_t>(value)));
}

// Linear search. It returns nullptr when nothing matches, including for an empty span.
const char *lookup(std::span<const Name> names, int64_t value) {
    for (const Name &n : names)
        if (n.value == value)
            return n.name;
    return nullptr;
}

const char *enum_text(std::span<const Name> names, int64_t value) {
    const char *name = lookup(names, value);
    return name ? name : invalid_value(value);
}

// The bounds are checked before the table, so a bound value is named INVALID_MIN or INVALID_MAX
// even if the table has no entry for it. A descriptor with min equal to max skips this step and
// uses only its table.
const char *descriptor_text(const Descriptor &d, int32_t value) {
    if (d.min != d.max) {
        if (value == d.min)
            return "INVALID_MIN";
        if (value == d.max)
            return "INVALID_MAX";
    }
    return enum_text(d.names, value);
}

// "[ NAME NAME ]": composed on the stack, then copied into the shared buffer in one go.
const char *flags_text(std::span<const Name> flags, uint64_t value) {
    // The 640-byte scratch is filled by append, which copies at most the room left minus one byte.
    // len therefore never passes 639, the terminator always fits, and an over-long list is cut
    // short rather than overflowed.
    std::array<char, 640> text;
    size_t len = 0;
    auto append = [&](std::string_view s) {
        size_t n = std::min(s.size(), text.size() - 1 - len);
        std::memcpy(text.data() + len, s.data(), n);
        len += n;
    };
    append("[ ");
    // Each table entry whose bits meet value adds its name once. Set bits that have no entry are
    // dropped, and a value of 0 gives "[ ]".
    for (const Name &f : flags) {
        if (value & static_cast<uint64_t>(f.value)) {
            append(f.name);
            append(" ");
        }
    }
    append("]");
    text[len] = '\0';
    return print_text("%s", text.data());
}

// An empty text passes, because the loop never runs.
bool all_digits(const char *s) {
    for (; *s; ++s)
        if (*s < '0' || *s > '9')
            return false;
    return true;
}

// Decimal digits to a number no larger than limit. The range is checked digit
// by digit, so a long text fails instead of wrapping around.
bool digits_to_number(const char *s, int64_t limit, int64_t *out) {
    int64_t v = 0;
    for (; *s; ++s) {
        v = v * 10 + (*s - '0');
        if (v > limit)
            return false;
    }
    *out = v;
    return true;
}

// function and line come from the caller, so the log names the public parser. With both pointers
// null the line reads "Invalid param: str_param output".
bool check_args(const char *function, int line, const void *str, const void *out) {
    if (str && out)
        return true;
    radioctl::log_error(kTag, function, line, "Invalid param:%s%s", str ? "" : " str_param",
                        out ? "" : " output");
    return false;
}

// Names are tried first, case-insensitively, and are taken without any range check. Digits come
// next and must lie within limit and strictly between min and max, unless both bounds are 0. With
// kOnOff, "on" gives 1, "1" gives 1, and "2" is logged and rejected. An empty text fails without a
// log line.
bool parse_with(const Descriptor &d, const char *str, int64_t limit, int32_t *value) {
    if (!*str)
        return false;
    for (const Name &n : d.names) {
        if (strcasecmp(n.name, str) == 0) {
            *value = static_cast<int32_t>(n.value);
            return true;
        }
    }
    int64_t v;
    // For kRoleOpmode with limit 255, "15" fails because v must be below 15, and "300" fails at
    // the limit before the bounds are checked.
    if (all_digits(str) && digits_to_number(str, limit, &v) &&
        ((d.min == 0 && d.max == 0) || (d.min < v && v < d.max))) {
        *value = static_cast<int32_t>(v);
        return true;
    }
    RADIOCTL_LOG(kTag, "Invalid parameter value (%s=%s).", d.param, str);
    return false;
}

// Returns -1 for any character that is not a hex digit, the terminator included. That stops
// callers before they read past the end of the text.
int hex_digit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// count bytes of one or two hex digits each (exactly two when sep is 0),
// separated by sep; the text must end right after the last one.
bool parse_hex_groups(const char *s, char sep, uint8_t *out, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        if (i > 0 && sep) {
            if (*s != sep)
                return false;
            ++s;
        }
        int hi = hex_digit(s[0]);
        if (hi < 0)
            return false;
        // s[1] is read only after s[0] proved to be a digit, so this read never goes past the
        // terminator.
        int lo = hex_digit(s[1]);
        if (lo < 0) {
            if (!sep)
                return false;
            out[i] = static_cast<uint8_t>(hi);
            s += 1;
        } else {
            out[i] = static_cast<uint8_t>(hi << 4 | lo);
            s += 2;
        }
    }
    // Text after the last group is rejected, so a seventh group such as ":66" makes a MAC parse
    // fail.
    return *s == '\0';
}

} // namespace

extern "C" {

const char *radioctl_str_channel_change_reason(int32_t v) {
    return enum_text(k_channel_change_reason, v);
}
// Exact-value lookup, so only single width bits get a name.
const char *radioctl_str_channel_width(int32_t v) { return enum_text(k_channel_width, v); }
const char *radioctl_str_connect_method(int32_t v) { return descriptor_text(kConnectMethod, v); }
const char *radioctl_str_connect_status(int32_t v) { return enum_text(k_connect_status, v); }
const char *radioctl_str_device_class(int32_t v) { return enum_text(k_device_class, v); }
const char *radioctl_str_device_opmode(int32_t v) { return enum_text(k_device_opmode, v); }
// Goes through the kOnOff descriptor, so -1 and 2 print as INVALID_MIN and INVALID_MAX rather than
// as the invalid-value text.
const char *radioctl_str_enabled(int32_t v) { return descriptor_text(kOnOff, v); }
const char *radioctl_str_event(int32_t v) { return enum_text(k_event, v); }
const char *radioctl_str_mac_access_type(int32_t v) { return enum_text(k_mac_access_type, v); }
const char *radioctl_str_pmf_mode(int32_t v) { return enum_text(k_pmf_mode, v); }
const char *radioctl_str_radar_type(int32_t v) { return enum_text(k_radar_type, v); }
const char *radioctl_str_radio_band(int32_t v) { return enum_text(k_radio_band, v); }
const char *radioctl_str_radio_sub_band(int32_t v) { return enum_text(k_radio_sub_band, v); }
const char *radioctl_str_role_opmode(int32_t v) { return descriptor_text(kRoleOpmode, v); }
const char *radioctl_str_role_state(int32_t v) { return enum_text(k_role_state, v); }
const char *radioctl_str_security(int32_t v) { return enum_text(k_security, v); }
const char *radioctl_str_simulated_event_type(int32_t v) {
    return descriptor_text(kSimulatedEventType, v);
}
const char *radioctl_str_special_handling_trigger(int32_t v) {
    return enum_text(k_special_handling_trigger, v);
}
const char *radioctl_str_sta_state(int32_t v) { return enum_text(k_sta_state, v); }
const char *radioctl_str_station_type(int32_t v) { return enum_text(k_station_type, v); }
const char *radioctl_str_param_id(radioctl_param_id v) { return enum_text(k_param_id, v); }

const char *radioctl_str_capabilities(uint32_t f) { return flags_text(k_flags_capabilities, f); }
const char *radioctl_str_channel_capabilities(uint32_t f) {
    return flags_text(k_flags_channel_capabilities, f);
}
const char *radioctl_str_channel_state(uint32_t f) { return flags_text(k_flags_channel_state, f); }
const char *radioctl_str_channel_user_flags(uint32_t f) {
    return flags_text(k_flags_channel_user_flags, f);
}
const char *radioctl_str_event_log_control(uint32_t f) {
    return flags_text(k_flags_event_log_control, f);
}
// Only the low 32 bits are passed on, so higher feature bits never appear in the text.
const char *radioctl_str_features(uint64_t f) {
    return flags_text(k_flags_features, f & 0xffffffffu);
}
const char *radioctl_str_mlo_mode(uint32_t f) { return flags_text(k_flags_mlo_mode, f); }
const char *radioctl_str_wlan_mode(uint32_t f) { return flags_text(k_flags_wlan_mode, f); }

// Reads six bytes from m and prints them as upper-case hex joined by colons. A null m is logged
// and gives kEmptyText.
const char *radioctl_str_mac(const uint8_t *m) {
    if (!m) {
        RADIOCTL_LOG(kTag, "Invalid param: value");
        return kEmptyText;
    }
    return print_text("%02X:%02X:%02X:%02X:%02X:%02X", m[0], m[1], m[2], m[3], m[4], m[5]);
}

// Reads sixteen bytes and prints them in the 8-4-4-4-12 layout, in upper-case hex.
const char *radioctl_str_uuid(const uint8_t *u) {
    if (!u) {
        RADIOCTL_LOG(kTag, "Invalid param: value");
        return kEmptyText;
    }
    return print_text("%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", u[0],
                      u[1], u[2], u[3], u[4], u[5], u[6], u[7], u[8], u[9], u[10], u[11], u[12],
                      u[13], u[14], u[15]);
}

// Widths outside the five listed print as "INV". primary and centre are divided by 1000. For
// example, primary 5180000 and centre 5210000 at 80 MHz with map 0 begin "5180/5210/ 80/0000/".
const char *radioctl_str_channel_info(const radioctl_channel_info *ci) {
    if (!ci)
        return kEmptyText;
    const char *width;
    switch (ci->width) {
    case RADIOCTL_CHANNEL_WIDTH_20: width = "20"; break;
    case RADIOCTL_CHANNEL_WIDTH_40: width = "40"; break;
    case RADIOCTL_CHANNEL_WIDTH_80: width = "80"; break;
    case RADIOCTL_CHANNEL_WIDTH_160: width = "160"; break;
    case RADIOCTL_CHANNEL_WIDTH_320: width = "320"; break;
    default: width = "INV"; break;
    }
    // Set to 0 before the call so the printed range starts from defined values.
    uint32_t lowest = 0, highest = 0;
    radioctl_channel_info_to_lowest_and_highest_channel(ci, &lowest, &highest);
    return print_text("%4u/%4u/%3s/%04x/%3u-%3u", ci->primary / 1000, ci->centre / 1000, width,
                      static_cast<unsigned>(ci->puncture_map), lowest, highest);
}

// Divides kHz by 1000 with integer division, so 5180000 becomes "5180 MHz" followed by the channel
// number in parentheses.
const char *radioctl_str_wifi_freq(uint32_t khz) {
    return print_text("%u MHz (%u)", khz / 1000, radioctl_frequency_to_channel(khz));
}

// Takes monotonic milliseconds and shifts them onto the wall clock by the offset real_now -
// mono_now, then prints the local time of day followed by the raw value. t = 123456 gives a
// bracket of [123.456]. Inputs that are negative, in the future or out of order give kEmptyText.
const char *radioctl_str_timestamp(int64_t t, int64_t mono_now, int64_t real_now) {
    if (t < 0 || t == INT64_MAX || real_now < mono_now || t > mono_now)
        return kEmptyText;
    // 0 <= t <= mono_now <= real_now, so the sum stays within real_now.
    time_t seconds = static_cast<time_t>((real_now - mono_now + t) / 1000);
    struct tm local;
    if (!localtime_r(&seconds, &local))
        return kEmptyText;
    return print_text("%02u:%02u:%02u/[%lld.%03lld]", static_cast<unsigned>(local.tm_hour),
                      static_cast<unsigned>(local.tm_min), static_cast<unsigned>(local.tm_sec),
                      static_cast<long long>(t / 1000), static_cast<long long>(t % 1000));
}

// Reads both clocks and turns each into milliseconds, cutting off the sub-millisecond part. A t
// later than the monotonic reading gives kEmptyText.
const char *radioctl_uptime_to_timestamp(int64_t t) {
    struct timespec mono, real;
    if (clock_gettime(CLOCK_MONOTONIC, &mono) != 0)
        return kEmptyText;
    if (clock_gettime(CLOCK_REALTIME, &real) != 0)
        return kEmptyText;
    int64_t mono_ms = int64_t{mono.tv_sec} * 1000 + mono.tv_nsec / 1000000;
    int64_t real_ms = int64_t{real.tv_sec} * 1000 + real.tv_nsec / 1000000;
    if (t > mono_ms)
        return kEmptyText;
    return radioctl_str_timestamp(t, mono_ms, real_ms);
}

// out is written only when parsing succeeds. On failure it keeps its old value, and parse_with has
// already logged the reason.
int radioctl_connect_method_from_str(const char *str, int32_t *out) {
    if (!check_args(__func__, __LINE__, str, out))
        return 0;
    int32_t v;
    if (!parse_with(kConnectMethod, str, INT32_MAX, &v))
        return 0;
    *out = v;
    return 1;
}

// Both bounds of this descriptor are 0, so any digit string up to INT32_MAX is accepted. Negative
// ids come only from the names ALL, UNDEF and LAST.
int radioctl_connect_session_id_from_str(const char *str, int32_t *out) {
    if (!check_args(__func__, __LINE__, str, out))
        return 0;
    int32_t v;
    if (!parse_with(kConnectSessionId, str, INT32_MAX, &v))
        return 0;
    *out = v;
    return 1;
}

// The UINT8_MAX limit is looser than the descriptor's range of 1 to 14, which is the range that
// actually decides.
int radioctl_role_opmode_from_str(const char *str, uint8_t *out) {
    if (!check_args(__func__, __LINE__, str, out))
        return 0;
    int32_t v;
    if (!parse_with(kRoleOpmode, str, UINT8_MAX, &v))
        return 0;
    *out = static_cast<uint8_t>(v);
    return 1;
}

int radioctl_simulated_event_type_from_str(const char *str, uint8_t *out) {
    if (!check_args(__func__, __LINE__, str, out))
        return 0;
    int32_t v;
    if (!parse_with(kSimulatedEventType, str, UINT8_MAX, &v))
        return 0;
    *out = static_cast<uint8_t>(v);
    return 1;
}

// Any accepted value is normalised to 0 or 1 before it is stored.
int radioctl_enabled_from_str(const char *str, uint8_t *out) {
    if (!check_args(__func__, __LINE__, str, out))
        return 0;
    int32_t v;
    if (!parse_with(kOnOff, str, UINT8_MAX, &v))
        return 0;
    *out = v != 0 ? 1 : 0;
    return 1;
}

// Only a digits-only check and the INT32_MAX limit apply, and each failure is logged with its own
// reason. An empty text passes both checks and yields 0.
int radioctl_frequency_from_str(const char *str, int32_t *out) {
    if (!check_args(__func__, __LINE__, str, out))
        return 0;
    if (!all_digits(str)) {
        RADIOCTL_LOG(kTag, "Input is not a digit: %s", str);
        return 0;
    }
    int64_t v;
    if (!digits_to_number(str, INT32_MAX, &v)) {
        RADIOCTL_LOG(kTag, "Input is out of range: %s", str);
        return 0;
    }
    *out = static_cast<int32_t>(v);
    return 1;
}

// Tries colon, then hyphen, then no separator. "00:11:22:33:44:55", "00-11-22-33-44-55" and
// "001122334455" are all accepted, but mixed separators are not. A failure is not logged and
// leaves out untouched.
int radioctl_mac_from_str(const char *str, uint8_t out[RADIOCTL_MAC_ADDR_LEN]) {
    if (!check_args(__func__, __LINE__, str, out))
        return 0;
    uint8_t mac[RADIOCTL_MAC_ADDR_LEN];
    for (char sep : {':', '-', '\0'}) {
        if (parse_hex_groups(str, sep, mac, sizeof mac)) {
            std::memcpy(out, mac, sizeof mac);
            return 1;
        }
    }
    return 0;
}

// Each byte needs exactly two hex digits of either case, with hyphens only between the five
// groups. out is filled only after the whole text has been checked.
int radioctl_uuid_from_str(const char *str, uint8_t out[RADIOCTL_UUID_LEN]) {
    if (!check_args(__func__, __LINE__, str, out))
        return 0;
    // 8-4-4-4-12 digits: byte groups of 4, 2, 2, 2 and 6.
    constexpr size_t kGroups[] = {4, 2, 2, 2, 6};
    uint8_t uuid[RADIOCTL_UUID_LEN];
    const char *s = str;
    size_t at = 0;
    for (size_t g = 0; g < std::size(kGroups); ++g) {
        if (g > 0) {
            if (*s != '-')
                return 0;
            ++s;
        }
        // at walks the sixteen bytes across the groups (4 + 2 + 2 + 2 + 6). s[1] is read only when
        // s[0] was a hex digit.
        for (size_t i = 0; i < kGroups[g]; ++i, ++at, s += 2) {
            int hi = hex_digit(s[0]);
            int lo = hi < 0 ? -1 : hex_digit(s[1]);
            if (lo < 0)
                return 0;
            uuid[at] = static_cast<uint8_t>(hi << 4 | lo);
        }
    }
    // Any character after the twelfth digit of the last group makes the parse fail.
    if (*s != '\0')
        return 0;
    std::memcpy(out, uuid, sizeof uuid);
    return 1;
}

} // extern "C"
