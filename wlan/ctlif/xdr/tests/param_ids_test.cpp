// The parameter union's table against the protocol's numbers: every id it
// carries has the number and the text its name stands for, and no other id is
// carried.
#include "param_kinds.h"

#include <radioctl/radioctl_str.h>

#include <gtest/gtest.h>

#include <cstdint>

namespace {

using radioctl_xdr::Kind;
using radioctl_xdr::param_id_max;
using radioctl_xdr::param_kind;

// One protocol parameter id: its number on the wire, the named constant and the text that should
// print for it, and the union arm that carries it.
struct Row {
    uint32_t number; // as it travels
    int32_t named; // the RADIOCTL_PARAM_ID_ constant
    const char *text;
    Kind kind;
};

// The name is pasted onto RADIOCTL_PARAM_ID_ for the constant and stringized for the text, so
// ROW(19, SSID, str8) expects RADIOCTL_PARAM_ID_SSID to be 19 and to print as "SSID".
#define ROW(number, name, kind)                                                                    \
    Row { number, RADIOCTL_PARAM_ID_##name, #name, Kind::kind }
// Numbers missing from this table (4, 18, 46 and others) must not be carried by the union, which
// first_unlisted_id_carried checks.
constexpr Row rows[] = {
    ROW(3, ROLE_LIST, role_list),
    ROW(5, ENABLED, u8),
    ROW(6, CONFIGURED, u8),
    ROW(7, FORCE_OFF, u8),
    ROW(8, WLAN_MODE, u32),
    ROW(9, CHANNEL_WIDTH, u16),
    ROW(10, CHANNEL, u32),
    ROW(11, CHANNEL_EX, channel_ex),
    ROW(12, AUTO_SETTINGS, u8),
    ROW(13, AUTOCHANNEL_PLUS, u8),
    ROW(14, STATION_TYPE, u8),
    ROW(15, ROLE_OPMODE, u8),
    ROW(16, POWER_LEVEL, u8),
    ROW(17, KEY_VAL, key_value),
    ROW(19, SSID, str8),
    ROW(20, MAC_LIST, mac_list),
    ROW(21, SECURITY, u8),
    ROW(22, OWE_TRANSITION_ACTIVE, u8),
    ROW(23, OWE_TRANSITION_BSSID, mac),
    ROW(24, OWE_TRANSITION_SSID, str8),
    ROW(25, OWE_TRANSITION_ROLE, i32),
    ROW(26, WPS_VERSION, u16),
    ROW(27, WPS_ENABLE, u8),
    ROW(28, WPS_MODE, u8),
    ROW(29, WPS_DEVICENAME, str8),
    ROW(30, WPS_DEVICE_PASSWORD, wps_password),
    ROW(31, WPS_UUID, uuid),
    ROW(32, WPS_CF_METHODS_SUP, u16),
    ROW(33, WPS_CF_METHODS_EN, u16),
    ROW(34, WPS_SETUP_LOCKED_STATE, u8),
    ROW(35, WPS_SETUP_LOCK, u8),
    ROW(36, WPS_CFG_STATE, u8),
    ROW(37, WPS_LAST_CFG_ERROR, u16),
    ROW(38, RSSI, i32),
    ROW(39, TIME_AGE, u32),
    ROW(40, TIME_BLOCKED, u32),
    ROW(41, RADIOBAND, u8),
    ROW(42, CAPABILITIES, u32),
    ROW(43, FREQUENCY, u32),
    ROW(44, QUALITY, u8),
    ROW(45, NOISE, i16),
    ROW(47, WDS_MASTER_MAC, mac),
    ROW(48, FEATURES, u64),
    ROW(49, TIMEOUT_ACTIVE, u8),
    ROW(50, TIMEOUT_MINUTES, u16),
    ROW(51, BRIDGE_MODE, u8),
    ROW(53, NETWORK_TYPE, u8),
    ROW(54, MAX_CLIENTS, u32),
    ROW(55, MIN_CLIENT_RSSI, u32),
    ROW(56, MAX_CLIENT_LOGIN_TIME, u32),
    ROW(57, MAX_CLIENT_IDLE_TIME, u32),
    ROW(58, MAX_CLIENT_TRAFFIC, u32),
    ROW(60, OPERATOR_FRIENDLY_NAME, str16),
    ROW(61, HOME_REALM, str16),
    ROW(62, HESSID, mac),
    ROW(63, ROAMING_CONSORTIUM, str8),
    ROW(64, VENUE_NAME, str16),
    ROW(65, VENUE_TYPE, u32),
    ROW(66, VENUE_GROUP, u32),
    ROW(67, ACCESS_NETWORK_TYPE, u32),
    ROW(68, INTERNET_ACCESS, u8),
    ROW(69, ASRA, u8),
    ROW(70, ESR, u8),
    ROW(71, UESA, u8),
    ROW(72, ROAMING_CONSORTIUM_LIST, str16),
    ROW(73, NAI_REALM_LIST, str8),
    ROW(74, CELLULAR_NETWORK_LIST, str8),
    ROW(75, DOMAIN_NAME_LIST, str8),
    ROW(76, NETWORK_AUTHENTICATION_TYPE, str8),
    ROW(77, IPADDR_TYPE_AVAILIBILITY, u32),
    ROW(78, CONNECTION_CAPABILITY, str16),
    ROW(79, WAN_METRICS, str16),
    ROW(80, DGAF, u8),
    ROW(81, AUTH_SERVER, radius),
    ROW(82, ACCT_SERVER, radius),
    ROW(83, ACCESS_CONTROL_MAX_CLIENTS, u32),
    ROW(84, AUTOCHANNEL_PLUS_11A, u8),
    ROW(86, MIMO_STREAMS, mimo),
    ROW(87, AVG_TX_RATE, u32),
    ROW(88, AVG_RX_RATE, u32),
    ROW(89, MAX_TX_RATE, u32),
    ROW(90, MAX_RX_RATE, u32),
    ROW(91, CONNECTED, u32),
    ROW(92, AUTO_UPDATE, u32),
    ROW(93, PMF_MODE, u8),
    ROW(94, MEDIUM_CHANNEL_LOAD, u8),
    ROW(95, RADIO_SUB_BAND, u8),
    ROW(125, MAC, mac),
    ROW(129, CHANNEL_INFO, channel_info),
    ROW(132, PUNCTURE_MAP, u16),
    ROW(133, MLO_LINK_ID, i32),
    ROW(134, MLO_MODES_SUPPORTED, u32),
};
#undef ROW

// Index of the first row that fails, or -1: the compiler shows the index.
constexpr int first_name_off_its_number() {
    // This is run by the compiler through the static_assert below, so a wrong row fails the build.
    for (int i = 0; i < static_cast<int>(std::size(rows)); ++i)
        if (static_cast<int32_t>(rows[i].number) != rows[i].named)
            return i;
    return -1;
}
static_assert(first_name_off_its_number() == -1,
              "a parameter id name does not have its protocol number");

// param_kind must be usable in constant expressions, because this check also runs at compile time.
constexpr int first_kind_off_its_row() {
    for (int i = 0; i < static_cast<int>(std::size(rows)); ++i)
        if (param_kind(rows[i].number) != rows[i].kind)
            return i;
    return -1;
}
static_assert(first_kind_off_its_row() == -1, "the union carries another value for a parameter id");

// A linear scan over rows, so the table's order does not matter.
constexpr bool listed(uint32_t id) {
    for (const Row &r : rows)
        if (r.number == id)
            return true;
    return false;
}

// Over the whole id range and past it, so a stray entry cannot hide.
constexpr int first_unlisted_id_carried() {
    // Scans up to 64 past RADIOCTL_PARAM_ID_IGNORE, so every id below that limit that is not in
    // rows must map to Kind::none.
    for (uint32_t id = 0; id <= RADIOCTL_PARAM_ID_IGNORE + 64u; ++id)
        if (!listed(id) && param_kind(id) != Kind::none)
            return static_cast<int>(id);
    return -1;
}
static_assert(first_unlisted_id_carried() == -1, "the union carries an id the table does not list");
// The highest carried id is 134, the last row. The next number and the largest 32-bit value both
// fall outside the union.
static_assert(param_id_max == 134 && param_kind(135) == Kind::none &&
              param_kind(0xffffffffu) == Kind::none);

// Checked at run time, since the string function need not be constexpr; streaming the number shows
// which row failed.
TEST(ParamIds, EveryCarriedIdPrintsAsTheNameItIsWrittenWith) {
    for (const Row &r : rows)
        EXPECT_STREQ(radioctl_str_param_id(static_cast<radioctl_param_id>(r.number)), r.text)
            << r.number;
}

} // namespace
