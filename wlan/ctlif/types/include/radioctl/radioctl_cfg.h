/* Configuration records of the WLAN daemon.
 *
 * Plain records with natural alignment (only the RADIUS server is packed). Owned
 * parts hang off pointers and are allocated with the slab allocator: strings,
 * string lists (array of pointers, then a u32 count), RADIUS server arrays
 * (pointer, then a u32 count), id and MAC tables, and nested records held by
 * pointer. Every kind has five operations:
 *   _compare(a, b)  NULL before non-NULL, then field by field; first difference decides
 *   _clear(r)       releases owned parts and zeroes the record; returns r
 *   _copy(src, dst) deep copy into dst (cleared first); 0 or a negative errno value,
 *                   after which dst is left cleared
 *   _free(r)        clear, then release the record; NULL is accepted
 *   _clone(src)     a new deep copy or NULL */
#ifndef RADIOCTL_CFG_H
#define RADIOCTL_CFG_H

#include <stddef.h>
#include <stdint.h>

#include <radioctl/radioctl_api.h>
#include <radioctl/radioctl_tables.h>
#include <radioctl/radioctl_types.h>

RADIOCTL_BEGIN_DECLS

/* Role operating modes. */
#define RADIOCTL_ROLE_OPMODE_AP_HOME 1u
#define RADIOCTL_ROLE_OPMODE_AP_GUEST 2u
#define RADIOCTL_ROLE_OPMODE_ATACLIENT 3u
#define RADIOCTL_ROLE_OPMODE_REPEATER 6u
#define RADIOCTL_ROLE_OPMODE_AP_HOTSPOT 7u
#define RADIOCTL_ROLE_OPMODE_AP_HOME_OWE 8u
#define RADIOCTL_ROLE_OPMODE_AP_GUEST_OWE 9u
#define RADIOCTL_ROLE_OPMODE_AP_HOTSPOT_OWE 10u
#define RADIOCTL_ROLE_OPMODE_AP_HOME_MLD 11u
#define RADIOCTL_ROLE_OPMODE_AP_GUEST_MLD 12u
#define RADIOCTL_ROLE_OPMODE_AP_HOTSPOT_MLD 13u
#define RADIOCTL_ROLE_OPMODE_REPEATER_MLD 14u

/* Auto-update rule types. */
#define RADIOCTL_AUTO_UPDATE_RULE_ROLE_OPMODE 1u
#define RADIOCTL_AUTO_UPDATE_RULE_FEATURE 2u

/* MAC filter types. */
#define RADIOCTL_MAC_ACCESS_WHITELIST 1u
#define RADIOCTL_MAC_ACCESS_BLACKLIST 2u

#define RADIOCTL_IFNAME_SIZE 17 /* 16 characters and a terminating zero */

typedef struct radioctl_cfg_feature {
    /* Natural alignment places the u64 first and leaves four padding bytes after string_count, so
       the record's size is not the sum of its fields. */
    uint64_t features;
    uint32_t value1;
    uint32_t value2;
    /* Owned string list whose length is string_count. The pointer and the count must be changed
       together, since clear and copy walk string_count entries of this array. */
    char **strings;
    uint32_t string_count;
} radioctl_cfg_feature;

/* string is the one owned part, so this record needs a real clear and copy even though trace_state
   is a plain number. */
typedef struct radioctl_cfg_debug_settings {
    uint32_t trace_state; /* 0..3 */
    char *string;
} radioctl_cfg_debug_settings;

typedef struct radioctl_cfg_meshd_settings {
    uint8_t value;
} radioctl_cfg_meshd_settings;

typedef struct radioctl_cfg_time_control {
    uint8_t value;
} radioctl_cfg_time_control;

typedef struct radioctl_cfg_repeating {
    uint8_t value;
} radioctl_cfg_repeating;

typedef struct radioctl_cfg_access_control_settings {
    uint8_t enabled;
    char **sources;
    uint32_t source_count;
    char **targets;
    uint32_t target_count;
} radioctl_cfg_access_control_settings;

/* The nested records are held by value, so global _clear and _copy must also cover their owned
   parts: the debug string and both access control lists. */
typedef struct radioctl_cfg_global_settings {
    uint8_t value1;
    uint8_t value2;
    uint8_t value3;
    uint8_t value4;
    uint8_t value5;
    /* The five u8 fields before this one sit at offsets 0..4, so alignment inserts three padding
       bytes and value6 starts at offset 8. */
    uint32_t value6;
    uint8_t value7;
    radioctl_cfg_debug_settings debug_settings;
    radioctl_cfg_meshd_settings meshd_settings;
    radioctl_cfg_time_control time_control;
    radioctl_cfg_repeating repeating;
    radioctl_cfg_access_control_settings access_control;
} radioctl_cfg_global_settings;

typedef struct radioctl_cfg_auto_update_role_opmode {
    uint8_t opmode;
} radioctl_cfg_auto_update_role_opmode;

typedef struct radioctl_cfg_auto_update_feature {
    uint64_t features;
} radioctl_cfg_auto_update_feature;

/* type selects the union member. RADIOCTL_AUTO_UPDATE_RULE_ROLE_OPMODE selects rule.role_opmode
   and RADIOCTL_AUTO_UPDATE_RULE_FEATURE selects rule.feature. As map keys, two FEATURE rules with
   equal features but different value compare equal, because the first byte takes no part. */
typedef struct radioctl_cfg_auto_update_rule {
    uint8_t value;
    uint32_t type; /* RADIOCTL_AUTO_UPDATE_RULE_* */
    /* Only the member named by type holds a meaningful value. A ROLE_OPMODE rule sets one byte of
       this eight-byte union, and reading rule.feature then mixes that byte with whatever the rest
       holds. */
    union {
        radioctl_cfg_auto_update_role_opmode role_opmode;
        radioctl_cfg_auto_update_feature feature;
    } rule;
} radioctl_cfg_auto_update_rule;

typedef struct radioctl_cfg_hw {
    int32_t value1;
    uint8_t value2;
    uint8_t value3;
    int32_t value4;
} radioctl_cfg_hw;

/* frequency is in kHz, as the channel functions expect. For example, 5 GHz channel 36 is 5180000. */
typedef struct radioctl_cfg_radio {
    int32_t id;
    /* The interface name lives inside the record rather than behind a pointer, so copying it
       allocates nothing. Names longer than 16 characters do not fit. */
    char ifname[RADIOCTL_IFNAME_SIZE];
    uint8_t value;
    int32_t hw_id;
    int32_t mac_addr_index;
    uint8_t band;
    uint8_t sub_band;
    uint8_t auto_channel;
    uint32_t frequency; /* kHz */
} radioctl_cfg_radio;

typedef struct radioctl_cfg_radio_dynamic {
    int32_t value1;
    uint8_t value2;
    uint8_t value3;
} radioctl_cfg_radio_dynamic;

/* uuid is a fixed RADIOCTL_UUID_LEN array, formatted by radioctl_str_uuid and parsed by
   radioctl_uuid_from_str. */
typedef struct radioctl_cfg_wlan_wps {
    uint8_t value;
    uint8_t uuid[RADIOCTL_UUID_LEN];
} radioctl_cfg_wlan_wps;

#define RADIOCTL_RADIUS_SECRET_MAX 128

/* Packed so the byte layout is fixed, as the static asserts below check: index 0..3, ip 4..20 (1 +
   16), port 21..22, secret 23..153 (2 + 129), which gives 154 bytes. port and secret.len sit at
   odd offsets, so their addresses are unaligned. */
typedef struct __attribute__((packed)) radioctl_cfg_radius_server {
    uint32_t index;
    struct __attribute__((packed)) {
        uint8_t version; /* 4 or 6 */
        /* Sixteen bytes hold an IPv6 address; an IPv4 address needs only four of them. */
        uint8_t addr[16];
    } ip;
    /* Stored little-endian whatever the host order, so a big-endian host must swap bytes before
       using the value. */
    uint16_t port; /* little-endian */
    struct __attribute__((packed)) {
        uint16_t len;
        /* Room for RADIOCTL_RADIUS_SECRET_MAX characters plus a terminating zero: 129 bytes in
           all. */
        char str[RADIOCTL_RADIUS_SECRET_MAX + 1];
    } secret;
} radioctl_cfg_radius_server;

typedef struct radioctl_cfg_wlan_security {
    uint8_t security_mode;
    uint8_t pmf_mode;
    radioctl_key key;
    radioctl_cfg_wlan_wps wps;
    /* The server records hold no pointers, so each array is one block of count records. Three
       servers, for example, take 3 × 154 = 462 bytes. */
    radioctl_cfg_radius_server *auth_servers;
    uint32_t auth_server_count;
    radioctl_cfg_radius_server *acct_servers;
    uint32_t acct_server_count;
} radioctl_cfg_wlan_security;

typedef struct radioctl_cfg_role_access_control {
    uint8_t mac_filter_enabled;
    uint8_t filter_type; /* RADIOCTL_MAC_ACCESS_* */
    /* macs is an owned MAC table. filter_type decides whether its entries are
       RADIOCTL_MAC_ACCESS_WHITELIST or RADIOCTL_MAC_ACCESS_BLACKLIST. */
    radioctl_mac_table macs;
    uint8_t limits_enabled;
    uint32_t max_clients;
    /* Signed, unlike the other limits, so negative values are representable. */
    int16_t min_client_rssi;
} radioctl_cfg_role_access_control;

typedef struct radioctl_cfg_role_ap_time_control {
    uint8_t timeout_enabled;
    uint32_t timeout_minutes;
    uint8_t value;
} radioctl_cfg_role_ap_time_control;

/* Hotspot 2.0 data: bytes and texts only, owns nothing. */
typedef struct radioctl_cfg_wlan_hs20_extended {
    uint8_t value1;
    uint8_t hessid[RADIOCTL_MAC_ADDR_LEN];
    radioctl_string home_realm;
    uint8_t value2;
    radioctl_string operator_friendly_name;
    radioctl_string wan_metrics;
    radioctl_string connection_capability;
    uint8_t venue_type;
    uint8_t venue_group;
    uint8_t access_network_type;
    uint8_t value3;
    uint8_t value4;
    uint8_t value5;
    uint8_t value6;
    radioctl_string venue_name;
    radioctl_string network_authentication_type;
    radioctl_string roaming_consortium;
    radioctl_string roaming_consortium_list;
    uint8_t ipaddr_type_availability;
    radioctl_string nai_realm_list;
    radioctl_string cellular_network_list;
    radioctl_string domain_name_list;
} radioctl_cfg_wlan_hs20_extended;

/* radioctl_cfg_role_config_guest is this same type, so the guest operations take the same records. */
typedef struct radioctl_cfg_role_config_ap {
    radioctl_ssid ssid;
    uint8_t value;
    uint64_t features;
    uint32_t acs_control;
    radioctl_cfg_role_access_control access_control;
    radioctl_cfg_role_ap_time_control time_control;
} radioctl_cfg_role_config_ap;

/* The guest configuration has the layout of the AP configuration. */
typedef radioctl_cfg_role_config_ap radioctl_cfg_role_config_guest;

typedef struct radioctl_cfg_role_config_hotspot {
    /* Because ap is the first member, a hotspot configuration begins at offset 0 with the layout
       of an AP configuration. */
    radioctl_cfg_role_config_ap ap;
    /* Held by pointer and may be NULL; compare orders a NULL hs20 before a present one. Copying a
       hotspot configuration therefore allocates a new hs20 record. */
    radioctl_cfg_wlan_hs20_extended *hs20;
} radioctl_cfg_role_config_hotspot;

typedef struct radioctl_cfg_role_config_sta_uplink {
    radioctl_ssid ssid;
    uint8_t bssid[RADIOCTL_MAC_ADDR_LEN];
} radioctl_cfg_role_config_sta_uplink;

typedef struct radioctl_cfg_role_config_sta {
    uint8_t value;
    uint8_t uplink_configured;
    radioctl_cfg_role_config_sta_uplink uplink;
    uint64_t features;
} radioctl_cfg_role_config_sta;

typedef struct radioctl_cfg_role_config_mld_ap {
    radioctl_ssid ssid;
    /* Owned id table; role_config_mld_sta keeps its roles the same way. */
    radioctl_id_table affiliated_roles;
} radioctl_cfg_role_config_mld_ap;

typedef struct radioctl_cfg_role_config_mld_sta {
    radioctl_id_table roles;
} radioctl_cfg_role_config_mld_sta;

typedef struct radioctl_cfg_role {
    int32_t role_id;
    int32_t radio_id;
    uint8_t value;
    int32_t mac_addr_index;
    char ifname[RADIOCTL_IFNAME_SIZE];
    /* The opmode constants skip 4 and 5, so a value range check alone does not prove the opmode is
       defined. */
    uint8_t opmode; /* RADIOCTL_ROLE_OPMODE_*; selects the kind of config */
    uint8_t power_level;
    uint32_t wlan_mode;
    uint16_t channel_width;
    radioctl_cfg_wlan_security security;
    /* The pointee's kind is known only from opmode, so role _copy, _clear and _compare depend on
       opmode to treat it. Changing opmode without replacing config leaves a pointer of the wrong
       kind. */
    void *config; /* radioctl_cfg_role_config_<kind> chosen by opmode, or none */
} radioctl_cfg_role;

typedef struct radioctl_cfg_owe_transition {
    int32_t value1;
    int32_t value2;
    uint8_t value3;
    radioctl_ssid ssid;
    uint8_t bssid[RADIOCTL_MAC_ADDR_LEN];
} radioctl_cfg_owe_transition;

typedef struct radioctl_cfg_role_dynamic {
    int32_t value1;
    uint8_t value2;
    uint8_t mac[RADIOCTL_MAC_ADDR_LEN];
    uint16_t value3;
    uint8_t value4;
    int32_t value5;
    int32_t value6;
    uint8_t bytes[4];
    /* Optional nested record: NULL when absent, otherwise owned and released by role_dynamic
       _clear. */
    radioctl_cfg_owe_transition *owe_transition;
    /* Owned id table, copied and released with the record. */
    radioctl_id_table ids;
    int32_t value7;
    uint32_t value8;
} radioctl_cfg_role_dynamic;

/* These checks fail the build if any field of the packed layout moves or the size changes from
   154. */
RADIOCTL_STATIC_ASSERT(sizeof(radioctl_cfg_radius_server) == 154, "radius server size");
RADIOCTL_STATIC_ASSERT(offsetof(radioctl_cfg_radius_server, ip) == 4, "radius server ip");
RADIOCTL_STATIC_ASSERT(offsetof(radioctl_cfg_radius_server, port) == 21, "radius server port");
RADIOCTL_STATIC_ASSERT(offsetof(radioctl_cfg_radius_server, secret) == 23, "radius server secret");

/* Expands to the five prototypes for one kind. For example, RADIOCTL_CFG_OPS(hw) declares
   radioctl_cfg_hw_compare, _clear, _copy, _free and _clone. kind must be the suffix of an existing
   typedef radioctl_cfg_<kind>. */
#define RADIOCTL_CFG_OPS(kind)                                                                     \
    RADIOCTL_API int radioctl_cfg_##kind##_compare(const radioctl_cfg_##kind *a,                   \
                                                   const radioctl_cfg_##kind *b);                  \
    RADIOCTL_API radioctl_cfg_##kind *radioctl_cfg_##kind##_clear(radioctl_cfg_##kind *r);         \
    RADIOCTL_API int radioctl_cfg_##kind##_copy(const radioctl_cfg_##kind *src,                    \
                                                radioctl_cfg_##kind *dst);                         \
    RADIOCTL_API void radioctl_cfg_##kind##_free(radioctl_cfg_##kind *r);                          \
    RADIOCTL_API radioctl_cfg_##kind *radioctl_cfg_##kind##_clone(const radioctl_cfg_##kind *src);

/* One expansion per record type. role_config_guest compiles only because of the typedef above, and
   a new record type needs its own line here. */
RADIOCTL_CFG_OPS(feature)
RADIOCTL_CFG_OPS(debug_settings)
RADIOCTL_CFG_OPS(meshd_settings)
RADIOCTL_CFG_OPS(time_control)
RADIOCTL_CFG_OPS(repeating)
RADIOCTL_CFG_OPS(access_control_settings)
RADIOCTL_CFG_OPS(global_settings)
RADIOCTL_CFG_OPS(auto_update_role_opmode)
RADIOCTL_CFG_OPS(auto_update_feature)
RADIOCTL_CFG_OPS(auto_update_rule)
RADIOCTL_CFG_OPS(hw)
RADIOCTL_CFG_OPS(radio)
RADIOCTL_CFG_OPS(radio_dynamic)
RADIOCTL_CFG_OPS(wlan_wps)
RADIOCTL_CFG_OPS(radius_server)
RADIOCTL_CFG_OPS(wlan_security)
RADIOCTL_CFG_OPS(role_access_control)
RADIOCTL_CFG_OPS(role_ap_time_control)
RADIOCTL_CFG_OPS(wlan_hs20_extended)
RADIOCTL_CFG_OPS(role_config_ap)
RADIOCTL_CFG_OPS(role_config_guest)
RADIOCTL_CFG_OPS(role_config_hotspot)
RADIOCTL_CFG_OPS(role_config_sta_uplink)
RADIOCTL_CFG_OPS(role_config_sta)
RADIOCTL_CFG_OPS(role_config_mld_ap)
RADIOCTL_CFG_OPS(role_config_mld_sta)
RADIOCTL_CFG_OPS(role)
RADIOCTL_CFG_OPS(owe_transition)
RADIOCTL_CFG_OPS(role_dynamic)

/* Order of rules as map keys: by type, then the value the type selects; the
 * first byte takes no part. NULL before non-NULL. */
RADIOCTL_API int
radioctl_cfg_auto_update_rule_map_key_compare(const radioctl_cfg_auto_update_rule *a,
                                              const radioctl_cfg_auto_update_rule *b);

RADIOCTL_END_DECLS

#endif
