// Which value the parameter union carries for each parameter id.
#pragma once

#include <array>
#include <cstdint>

#include <radioctl/radioctl_str.h>

namespace radioctl_xdr {

// Kind names the member of the parameter value union that an id selects, and the record routine
// switches on it. none comes first, so it is the zero value. Every slot that the table below
// leaves unset therefore reads as none.
enum class Kind : uint8_t {
    none, // not carried: the record is refused
    role_list,
    u8,
    u16,
    i16,
    u32,
    i32,
    u64,
    channel_ex,
    key_value,
    str8,
    str16,
    mac_list,
    mac,
    wps_password,
    uuid,
    radius,
    mimo,
    channel_info,
};

// Ids above the last one the union carries are refused without a look-up.
inline constexpr uint32_t param_id_max = RADIOCTL_PARAM_ID_MLO_MODES_SUPPORTED;

// The table is built once, during constant evaluation, by a lambda that runs as soon as it is
// defined. Its size is param_id_max + 1, so every id from 0 up to the last carried id has its own
// slot. Any id that is not named in a set call keeps Kind::none.
inline constexpr auto param_kinds = [] {
    // Value-initialisation zeroes every slot, which makes each one Kind::none until a set call
    // overwrites it.
    std::array<Kind, param_id_max + 1> k{};
    // set writes one kind into the slot of each listed id. If an id were named in two calls, the
    // later call would win, because the calls run in source order.
    auto set = [&k](Kind kind, std::initializer_list<uint32_t> ids) {
        // Nothing here checks the id against the array bound. In a constant evaluation, an id
        // above param_id_max would stop the table from being a constant, so the build fails
        // instead of writing out of range.
        for (auto id : ids)
            k[id] = kind;
    };
    set(Kind::role_list, {RADIOCTL_PARAM_ID_ROLE_LIST});
    set(Kind::u8, {RADIOCTL_PARAM_ID_ENABLED,
                   RADIOCTL_PARAM_ID_CONFIGURED,
                   RADIOCTL_PARAM_ID_FORCE_OFF,
                   RADIOCTL_PARAM_ID_AUTO_SETTINGS,
                   RADIOCTL_PARAM_ID_AUTOCHANNEL_PLUS,
                   RADIOCTL_PARAM_ID_STATION_TYPE,
                   RADIOCTL_PARAM_ID_ROLE_OPMODE,
                   RADIOCTL_PARAM_ID_POWER_LEVEL,
                   RADIOCTL_PARAM_ID_SECURITY,
                   RADIOCTL_PARAM_ID_OWE_TRANSITION_ACTIVE,
                   RADIOCTL_PARAM_ID_WPS_ENABLE,
                   RADIOCTL_PARAM_ID_WPS_MODE,
                   RADIOCTL_PARAM_ID_WPS_SETUP_LOCKED_STATE,
                   RADIOCTL_PARAM_ID_WPS_SETUP_LOCK,
                   RADIOCTL_PARAM_ID_WPS_CFG_STATE,
                   RADIOCTL_PARAM_ID_RADIOBAND,
                   RADIOCTL_PARAM_ID_QUALITY,
                   RADIOCTL_PARAM_ID_TIMEOUT_ACTIVE,
                   RADIOCTL_PARAM_ID_BRIDGE_MODE,
                   RADIOCTL_PARAM_ID_NETWORK_TYPE,
                   RADIOCTL_PARAM_ID_INTERNET_ACCESS,
                   RADIOCTL_PARAM_ID_ASRA,
                   RADIOCTL_PARAM_ID_ESR,
                   RADIOCTL_PARAM_ID_UESA,
                   RADIOCTL_PARAM_ID_DGAF,
                   RADIOCTL_PARAM_ID_AUTOCHANNEL_PLUS_11A,
                   RADIOCTL_PARAM_ID_PMF_MODE,
                   RADIOCTL_PARAM_ID_MEDIUM_CHANNEL_LOAD,
                   RADIOCTL_PARAM_ID_RADIO_SUB_BAND});
    set(Kind::u32, {RADIOCTL_PARAM_ID_WLAN_MODE,
                    RADIOCTL_PARAM_ID_CHANNEL,
                    RADIOCTL_PARAM_ID_TIME_AGE,
                    RADIOCTL_PARAM_ID_TIME_BLOCKED,
                    RADIOCTL_PARAM_ID_CAPABILITIES,
                    RADIOCTL_PARAM_ID_FREQUENCY,
                    RADIOCTL_PARAM_ID_MAX_CLIENTS,
                    RADIOCTL_PARAM_ID_MIN_CLIENT_RSSI,
                    RADIOCTL_PARAM_ID_MAX_CLIENT_LOGIN_TIME,
                    RADIOCTL_PARAM_ID_MAX_CLIENT_IDLE_TIME,
                    RADIOCTL_PARAM_ID_MAX_CLIENT_TRAFFIC,
                    RADIOCTL_PARAM_ID_VENUE_TYPE,
                    RADIOCTL_PARAM_ID_VENUE_GROUP,
                    RADIOCTL_PARAM_ID_ACCESS_NETWORK_TYPE,
                    RADIOCTL_PARAM_ID_IPADDR_TYPE_AVAILIBILITY,
                    RADIOCTL_PARAM_ID_ACCESS_CONTROL_MAX_CLIENTS,
                    RADIOCTL_PARAM_ID_AVG_TX_RATE,
                    RADIOCTL_PARAM_ID_AVG_RX_RATE,
                    RADIOCTL_PARAM_ID_MAX_TX_RATE,
                    RADIOCTL_PARAM_ID_MAX_RX_RATE,
                    RADIOCTL_PARAM_ID_CONNECTED,
                    RADIOCTL_PARAM_ID_AUTO_UPDATE,
                    RADIOCTL_PARAM_ID_MLO_MODES_SUPPORTED});
    set(Kind::u16, {RADIOCTL_PARAM_ID_CHANNEL_WIDTH, RADIOCTL_PARAM_ID_WPS_VERSION,
                    RADIOCTL_PARAM_ID_WPS_CF_METHODS_SUP, RADIOCTL_PARAM_ID_WPS_CF_METHODS_EN,
                    RADIOCTL_PARAM_ID_WPS_LAST_CFG_ERROR, RADIOCTL_PARAM_ID_TIMEOUT_MINUTES,
                    RADIOCTL_PARAM_ID_PUNCTURE_MAP});
    set(Kind::i32, {RADIOCTL_PARAM_ID_OWE_TRANSITION_ROLE, RADIOCTL_PARAM_ID_RSSI,
                    RADIOCTL_PARAM_ID_MLO_LINK_ID});
    set(Kind::i16, {RADIOCTL_PARAM_ID_NOISE});
    set(Kind::u64, {RADIOCTL_PARAM_ID_FEATURES});
    set(Kind::channel_ex, {RADIOCTL_PARAM_ID_CHANNEL_EX});
    set(Kind::key_value, {RADIOCTL_PARAM_ID_KEY_VAL});
    set(Kind::str8,
        {RADIOCTL_PARAM_ID_SSID, RADIOCTL_PARAM_ID_OWE_TRANSITION_SSID,
         RADIOCTL_PARAM_ID_WPS_DEVICENAME, RADIOCTL_PARAM_ID_ROAMING_CONSORTIUM,
         RADIOCTL_PARAM_ID_NAI_REALM_LIST, RADIOCTL_PARAM_ID_CELLULAR_NETWORK_LIST,
         RADIOCTL_PARAM_ID_DOMAIN_NAME_LIST, RADIOCTL_PARAM_ID_NETWORK_AUTHENTICATION_TYPE});
    set(Kind::str16, {RADIOCTL_PARAM_ID_OPERATOR_FRIENDLY_NAME, RADIOCTL_PARAM_ID_HOME_REALM,
                      RADIOCTL_PARAM_ID_VENUE_NAME, RADIOCTL_PARAM_ID_ROAMING_CONSORTIUM_LIST,
                      RADIOCTL_PARAM_ID_CONNECTION_CAPABILITY, RADIOCTL_PARAM_ID_WAN_METRICS});
    set(Kind::mac_list, {RADIOCTL_PARAM_ID_MAC_LIST});
    set(Kind::mac, {RADIOCTL_PARAM_ID_OWE_TRANSITION_BSSID, RADIOCTL_PARAM_ID_WDS_MASTER_MAC,
                    RADIOCTL_PARAM_ID_HESSID, RADIOCTL_PARAM_ID_MAC});
    set(Kind::wps_password, {RADIOCTL_PARAM_ID_WPS_DEVICE_PASSWORD});
    set(Kind::uuid, {RADIOCTL_PARAM_ID_WPS_UUID});
    set(Kind::radius, {RADIOCTL_PARAM_ID_AUTH_SERVER, RADIOCTL_PARAM_ID_ACCT_SERVER});
    set(Kind::mimo, {RADIOCTL_PARAM_ID_MIMO_STREAMS});
    set(Kind::channel_info, {RADIOCTL_PARAM_ID_CHANNEL_INFO});
    // The array is returned by value, so param_kinds is a plain constexpr std::array and needs no
    // runtime initialisation.
    return k;
}();

// The bound is checked before indexing, so any 32-bit id is accepted as input. For example,
// param_id_max + 1 yields none without reading the table, and the caller then refuses the record.
constexpr Kind param_kind(uint32_t id) { return id <= param_id_max ? param_kinds[id] : Kind::none; }

} // namespace radioctl_xdr
