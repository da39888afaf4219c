/* Records of the WLAN control interface's RPC protocol, in memory: plain
 * structures of their members in wire order with natural alignment. The XDR
 * routines that move them are declared in radioctl_rpc.h. This header needs no
 * RPC headers, so the layouts can be checked for the 32-bit target. */
#ifndef RADIOCTL_RPC_RECORDS_H
#define RADIOCTL_RPC_RECORDS_H

#include <stddef.h>
#include <stdint.h>

#include <radioctl/radioctl_api.h>
#include <radioctl/radioctl_tables.h>
#include <radioctl/radioctl_types.h>

RADIOCTL_BEGIN_DECLS

/* ---- Bounds of the variable-length members ---------------------------------- */

/* The protocol's own bounds, applied when encoding and decoding. */
#define RADIOCTL_RPC_NAME_MAX 9000u /* role, remote client and AP names */
#define RADIOCTL_RPC_SHORT_TEXT_MAX 256u /* listener address, log module names */
/* Every other text (the support-data texts) and every counted array has no bound
 * when encoding. Decoding is bounded by the record bound of the transport (its
 * servers read no longer record): a text of at most RADIOCTL_RPC_RECORD_MAX
 * bytes, an array of at most RADIOCTL_RPC_RECORD_MAX / 4 entries (each takes one
 * 4-byte unit at least), grown as its entries arrive rather than allocated for
 * the count announced. */
#define RADIOCTL_RPC_RECORD_MAX (4u * 1024u * 1024u)

/* ---- Scalar types ---------------------------------------------------------------- */

typedef int32_t radioctl_id_t;
/* radioctl_status_t: radioctl_types.h */
typedef int32_t radioctl_connect_status_t;
typedef uint32_t radioctl_event;
typedef uint32_t radioctl_channel;
/* These 16-bit and 8-bit types keep their narrow width in memory, but each value still takes a
   full 4-byte unit on the wire. */
typedef uint16_t radioctl_role_state;
typedef uint8_t radioctl_station_state;
typedef uint8_t radioctl_opclass;
typedef uint8_t radioctl_sta_statistics_group_identity_t;
typedef uint8_t radioctl_access_control_block_type;
typedef uint8_t radioctl_access_control_operation_type;
typedef uint8_t radioctl_simulated_event_type;
/* Travels as one signed 32-bit unit, the form XDR gives an enum; its int32_t type keeps the same
   width in memory. */
typedef int32_t radioctl_listener_type; /* XDR enum */
typedef int32_t radioctl_param_rpc_ip_addr_type; /* XDR enum */
/* The type values radioctl_param_rpc_ip_addr accepts: 0 puts four address units on the wire, 1
   puts sixteen. */
#define RADIOCTL_PARAM_RPC_IP_ADDR_TYPE_IPV4 0
#define RADIOCTL_PARAM_RPC_IP_ADDR_TYPE_IPV6 1

/* One 64-bit value on the wire (high word first); laid out as a 64-bit member. */
typedef struct radioctl_rpc_transaction_id {
    /* low comes first in memory even though the high word goes first on the wire. The aligned(8)
       attribute gives the pair the alignment of a 64-bit member, which the offset 8 checked for
       radioctl_arg_head depends on. */
    uint32_t low;
    uint32_t high;
} __attribute__((aligned(8))) radioctl_rpc_transaction_id;

/* Leads every request and asynchronous result record. value occupies 0..3, four bytes of padding
   follow, and transaction_id starts at 8, for 16 bytes; its 8-byte alignment also carries over to
   every record that embeds it. */
typedef struct radioctl_arg_head {
    uint32_t value; /* passed through unchanged */
    radioctl_rpc_transaction_id transaction_id;
} radioctl_arg_head;

/* ---- Value records ------------------------------------------------------------------ */

typedef struct radioctl_param_rpc_mac_addr {
    /* Six bytes in memory but six 4-byte units, 24 bytes, on the wire, since each element of a
       fixed byte array takes one unit. */
    uint8_t mac[6];
} radioctl_param_rpc_mac_addr;

/* 34 bytes with byte alignment and no padding; on the wire len and the 33 elements take 34 units,
   136 bytes. */
typedef struct radioctl_param_rpc_8bit_str {
    uint8_t len;
    uint8_t str[33];
} radioctl_param_rpc_8bit_str;

/* len at 0 and str at 2 make 131 bytes, and the 2-byte alignment of len pads the record to 132. */
typedef struct radioctl_param_rpc_16bit_str {
    uint16_t len;
    uint8_t str[129];
} radioctl_param_rpc_16bit_str;

/* key holds plain chars, so each of its 65 elements travels as an unsigned byte in its own unit;
   with len the record is 66 bytes in memory. */
typedef struct radioctl_param_rpc_key_value {
    uint8_t len;
    char key[65];
} radioctl_param_rpc_key_value;

/* The same 66-byte layout as the key record, holding unsigned bytes instead of plain chars. */
typedef struct radioctl_param_rpc_wps_device_password {
    uint8_t len;
    uint8_t password[65];
} radioctl_param_rpc_wps_device_password;

/* type 0 carries addr[0..3], type 1 all 16 bytes; other types are refused. */
typedef struct radioctl_param_rpc_ip_addr {
    /* type at 0 and addr at 4, 20 bytes in all. */
    radioctl_param_rpc_ip_addr_type type;
    uint8_t addr[16];
} radioctl_param_rpc_ip_addr;

/* index 0..3, addr 4..23, port 24..25, then secret at 26, since it needs only 2-byte alignment,
   ending at 158. The 4-byte alignment of index pads the record to 160, which makes it the largest
   member of radioctl_rpc_param_value. */
typedef struct radioctl_param_rpc_radius_server {
    uint32_t index;
    radioctl_param_rpc_ip_addr addr;
    uint16_t port;
    radioctl_param_rpc_16bit_str secret;
} radioctl_param_rpc_radius_server;

/* enabled and type sit at 0 and 1. The counted pair then starts at its pointer's alignment, at 4
   on a 32-bit host and at 8 on a 64-bit one. */
typedef struct radioctl_param_rpc_mac_access_list {
    uint8_t enabled;
    uint8_t type;
    struct {
        uint32_t macs_count;
        /* On the wire each element takes six units, 24 bytes. */
        radioctl_param_rpc_mac_addr *macs;
    };
} radioctl_param_rpc_mac_access_list;

/* A counted array of 32-bit ids and nothing else: count and pointer make 8 bytes on a 32-bit host,
   and 16 with padding on a 64-bit one. */
typedef struct radioctl_param_rpc_role_list {
    struct {
        uint32_t ids_count;
        int32_t *ids;
    };
} radioctl_param_rpc_role_list;

/* Three 32-bit members, 12 bytes in memory and three units on the wire. */
typedef struct radioctl_param_rpc_channel_ex {
    uint32_t lowest;
    uint32_t highest;
    uint32_t primary;
} radioctl_param_rpc_channel_ex;

/* 12 bytes in memory, where width and puncture_map share the last four bytes. On the wire each of
   the four members takes its own unit, 16 bytes. The size is checked against radioctl_channel_info
   at the end of the header. */
typedef struct radioctl_rpc_channel_info {
    uint32_t primary; /* kHz */
    uint32_t center; /* kHz */
    uint16_t width; /* RADIOCTL_CHANNEL_WIDTH_* */
    uint16_t puncture_map;
} radioctl_rpc_channel_info;

/* Two bytes in memory, two units on the wire. */
typedef struct radioctl_rpc_mimo_streams {
    uint8_t tx;
    uint8_t rx;
} radioctl_rpc_mimo_streams;

typedef struct radiod_log_level {
    int32_t level;
    char *name; /* at most 256 bytes */
} radiod_log_level;

/* The parameter union: the value the id selects. */
typedef union radioctl_rpc_param_value {
    /* role_list and mac_list are the members holding a pointer. A decoded parameter that selects
       either one owns an array, which xdr_free with the record's routine releases. */
    radioctl_param_rpc_role_list role_list;
    uint8_t u8;
    uint16_t u16;
    int16_t i16;
    uint32_t u32;
    int32_t i32;
    /* One 64-bit value, two units on the wire. */
    uint64_t u64;
    radioctl_param_rpc_channel_ex channel_ex;
    radioctl_param_rpc_key_value key_value;
    radioctl_param_rpc_8bit_str str8;
    radioctl_param_rpc_16bit_str str16;
    radioctl_param_rpc_mac_access_list mac_list;
    radioctl_param_rpc_mac_addr mac;
    radioctl_param_rpc_wps_device_password wps_password;
    /* Sixteen units on the wire, one per byte. */
    uint8_t uuid[16];
    radioctl_param_rpc_radius_server radius;
    radioctl_rpc_mimo_streams mimo;
    radioctl_rpc_channel_info channel_info;
} radioctl_rpc_param_value;

/* id at 0, four bytes of padding, then value at 8 because the union needs 8-byte alignment, 168
   bytes in all. */
typedef struct radioctl_rpc_param {
    uint32_t id; /* radioctl_param_id */
    radioctl_rpc_param_value value;
} radioctl_rpc_param;

/* ---- Result and event records ---------------------------------------------------------- */

typedef struct radioctl_rpc_env_scan_entry {
    uint32_t wlan_mode;
    uint8_t value;
    radioctl_param_rpc_mac_addr bssid;
    radioctl_param_rpc_8bit_str ssid;
    radioctl_rpc_channel_info channel;
    int16_t rssi;
    uint32_t capabilities;
} radioctl_rpc_env_scan_entry;

/* last_scan_time takes two units on the wire. Its offset and that of entries_count come before the
   pointer and are checked on every host; the whole size is checked only in the RADIOCTL_PTR32
   block. */
typedef struct radioctl_rpc_env_scan_table {
    int32_t value;
    int64_t last_scan_time;
    struct {
        uint32_t entries_count;
        radioctl_rpc_env_scan_entry *entries;
    };
} radioctl_rpc_env_scan_table;

/* frequency 0, anpi 4, value 5, padded to 8 bytes; the wire form is three units. */
typedef struct radioctl_rpc_env_nf_entry {
    uint32_t frequency;
    uint8_t anpi;
    uint8_t value;
} radioctl_rpc_env_nf_entry;

/* Two 32-bit members, 8 bytes. */
typedef struct radioctl_rpc_env_radar_event_entry {
    uint32_t frequency;
    uint32_t blocked_ms;
} radioctl_rpc_env_radar_event_entry;

typedef struct radioctl_rpc_env_radio_load_entry {
    uint8_t rx_load;
    uint8_t tx_load;
} radioctl_rpc_env_radio_load_entry;

/* frequency 0, max_power 4, max_reg_power 6, capabilities 8, state 12, user_flags 16, 20 bytes. On
   the wire each of the six members takes one unit, 24 bytes, because each 16-bit power widens to a
   full unit. */
typedef struct radioctl_rpc_env_channel_entry {
    uint32_t frequency;
    int16_t max_power;
    int16_t max_reg_power;
    uint32_t capabilities;
    uint32_t state;
    uint32_t user_flags;
} radioctl_rpc_env_channel_entry;

/* Four floats, 16 bytes, each one unit on the wire. */
typedef struct radioctl_rpc_env_airtime_entry {
    float values[4];
} radioctl_rpc_env_airtime_entry;

typedef struct radioctl_rpc_env_airtime_table {
    int32_t value;
    struct {
        uint32_t entries_count;
        radioctl_rpc_env_airtime_entry *entries;
    };
} radioctl_rpc_env_airtime_table;

/* weight is a plain char and travels as an unsigned byte. channel at 0 and weight at 4 pad the
   record to 8 bytes. */
typedef struct radioctl_rpc_priv_acs_channel_weight {
    uint32_t channel;
    char weight;
} radioctl_rpc_priv_acs_channel_weight;

/* value is a plain char at 0, and the counted pair follows at the pointer's alignment. */
typedef struct radioctl_rpc_priv_acs_settings {
    char value;
    struct {
        uint32_t weights_count;
        radioctl_rpc_priv_acs_channel_weight *weights;
    };
} radioctl_rpc_priv_acs_settings;

/* The byte-sized members pack tightly, so mac sits at 13, quality at 20, channel at 24, values at
   40, tx_streams at 64, mac2 at 76 and bytes at 96, 100 bytes in all. Size and these offsets are
   checked against radioctl_station_entry. */
typedef struct radioctl_rpc_station_entry {
    uint32_t sm_state;
    uint8_t type;
    uint32_t wlan_mode;
    uint8_t cipher;
    radioctl_param_rpc_mac_addr mac;
    int16_t quality;
    radioctl_rpc_channel_info channel;
    int16_t rssi;
    uint32_t values[6];
    uint8_t tx_streams;
    uint8_t rx_streams;
    uint8_t mu_mimo_group;
    uint8_t mu_mimo_position;
    uint32_t flags;
    uint32_t vendor_capabilities;
    radioctl_param_rpc_mac_addr mac2;
    int32_t value1;
    uint32_t value2;
    int32_t value3;
    uint8_t bytes[3];
} radioctl_rpc_station_entry;

typedef struct radioctl_rpc_disconnected_station_entry {
    radioctl_param_rpc_mac_addr mac;
} radioctl_rpc_disconnected_station_entry;

/* mac 0..5, value1 6, value2 8, value3 12, value4 16, value5 24, value6 32, value7 36, value8 38,
   value9 40, value10 44, value11 46, 48 bytes. value4 lands on 16, a multiple of 8, for a 4-byte
   or an 8-byte alignment of int64_t alike. */
typedef struct radioctl_rpc_station_history_entry {
    radioctl_param_rpc_mac_addr mac;
    uint8_t value1;
    uint32_t value2;
    int32_t value3;
    int64_t value4;
    int64_t value5;
    uint32_t value6;
    uint8_t value7;
    uint16_t value8;
    uint32_t value9;
    uint8_t value10;
    uint16_t value11;
} radioctl_rpc_station_history_entry;

/* Only value and entries_count are checked against radioctl_station_history on every host; the
   full size is checked only under RADIOCTL_PTR32. */
typedef struct radioctl_rpc_station_history {
    uint32_t values[3];
    int64_t value;
    struct {
        uint32_t entries_count;
        radioctl_rpc_station_history_entry *entries;
    };
} radioctl_rpc_station_history;

/* name falls under RADIOCTL_RPC_NAME_MAX when encoding as well as decoding. The three macs take 18
   units on the wire. */
typedef struct radioctl_rpc_remote_client_entry {
    char *name;
    radioctl_param_rpc_mac_addr macs[3];
    int32_t value1;
    uint8_t value2;
    uint32_t value3;
    uint16_t value4;
    uint32_t value5;
    int16_t value6;
    uint8_t value7;
    uint32_t value8;
    uint8_t value9;
    uint8_t value10;
    uint32_t counters[8];
    uint8_t value11;
    uint8_t value12;
} radioctl_rpc_remote_client_entry;

/* name is bounded by RADIOCTL_RPC_NAME_MAX in both directions; channel lands at 4-byte alignment
   after the run of byte and word members. */
typedef struct radioctl_rpc_remote_ap_entry {
    char *name;
    uint8_t value1;
    radioctl_param_rpc_mac_addr mac;
    int32_t value2;
    uint8_t value3;
    uint32_t values[5];
    uint8_t value4;
    uint8_t value5;
    radioctl_rpc_channel_info channel;
} radioctl_rpc_remote_ap_entry;

/* Four 64-bit counters, 32 bytes; each counter takes two units on the wire. */
typedef struct radioctl_rpc_statistics_general {
    uint64_t bytes;
    uint64_t packets;
    uint64_t errors;
    uint64_t dropped;
} radioctl_rpc_statistics_general;

/* Two general blocks of 32 bytes and seven counters of 8 bytes, 120 bytes. */
typedef struct radioctl_rpc_statistics_rx {
    radioctl_rpc_statistics_general general1;
    radioctl_rpc_statistics_general general2;
    uint64_t values[7];
} radioctl_rpc_statistics_rx;

/* Two general blocks and five counters, 104 bytes. */
typedef struct radioctl_rpc_statistics_tx {
    radioctl_rpc_statistics_general general1;
    radioctl_rpc_statistics_general general2;
    uint64_t values[5];
} radioctl_rpc_statistics_tx;

/* 28 counters of 64 bits, 224 bytes in memory, and the same 224 bytes as 56 units on the wire. */
typedef struct radioctl_rpc_statistics {
    radioctl_rpc_statistics_rx rx;
    radioctl_rpc_statistics_tx tx;
} radioctl_rpc_statistics;

/* name1 and name2 fall under RADIOCTL_RPC_NAME_MAX, so a 9001-byte name fails to encode as well as
   to decode. A decoded role owns both strings. */
typedef struct radioctl_rpc_role {
    int32_t id;
    int32_t value1;
    uint8_t value2;
    uint8_t value3;
    uint8_t value4;
    char *name1; /* at most 9000 bytes */
    char *name2; /* at most 9000 bytes */
    int32_t value5;
    uint16_t value6;
    radioctl_param_rpc_mac_addr mac1;
    radioctl_param_rpc_mac_addr mac2;
} radioctl_rpc_role;

typedef struct radioctl_rpc_role_status {
    int32_t id;
    int32_t status;
} radioctl_rpc_role_status;

/* long is 4 or 8 bytes depending on the host but always one unit on the wire. On a 64-bit host a
   value that does not fit 32 bits makes the routine fail instead of being cut. */
typedef struct radioctl_rpc_timespec {
    long seconds;
    long nanoseconds;
} radioctl_rpc_timespec;

/* bssid 0..5, bssid_info 8, opclass 12, channel 16, phy_type 20, preference 21, padded to 24
   bytes. */
typedef struct radioctl_rpc_btm_candidate {
    radioctl_param_rpc_mac_addr bssid;
    uint32_t bssid_info;
    uint8_t opclass;
    uint32_t channel;
    uint8_t phy_type;
    uint8_t preference;
} radioctl_rpc_btm_candidate;

typedef struct radioctl_rpc_ap_channel_report {
    uint8_t opclass;
    struct {
        uint32_t channels_count;
        uint8_t *channels;
    };
} radioctl_rpc_ap_channel_report;

typedef struct radioctl_rpc_tlv {
    uint8_t id;
    struct {
        uint32_t data_count;
        uint8_t *data;
    };
} radioctl_rpc_tlv;

typedef struct radioctl_rpc_request_element {
    struct {
        uint32_t ids_count;
        uint8_t *ids;
    };
} radioctl_rpc_request_element;

/* Decoded memory reaches three levels: elements.ids, reports with each report's channels, and
   vendor_specific with each entry's data. One xdr_free with this record's routine releases all of
   them. */
typedef struct radioctl_rpc_beacon_request {
    uint8_t value;
    uint8_t opclass;
    uint8_t channel;
    uint16_t randomization_interval;
    uint16_t measurement_duration;
    uint8_t measurement_mode;
    radioctl_param_rpc_mac_addr bssid;
    radioctl_param_rpc_8bit_str ssid;
    uint8_t bytes[3];
    radioctl_rpc_request_element elements;
    struct {
        uint32_t reports_count;
        radioctl_rpc_ap_channel_report *reports;
    };
    struct {
        uint32_t vendor_specific_count;
        radioctl_rpc_tlv *vendor_specific;
    };
} radioctl_rpc_beacon_request;

/* bytes 0..2, value 4, measurement_start_time 8, measurement_duration 16, reported_frame_info 18,
   rcpi 19, rsni 20, bssid 21..26, antenna_id 27, parent_tsf 28, 32 bytes. The size and two offsets
   are checked against radioctl_beacon_report. */
typedef struct radioctl_rpc_beacon_report {
    uint8_t bytes[3];
    uint32_t value;
    uint64_t measurement_start_time;
    uint16_t measurement_duration;
    uint8_t reported_frame_info;
    uint8_t rcpi;
    uint8_t rsni;
    radioctl_param_rpc_mac_addr bssid;
    uint8_t antenna_id;
    uint32_t parent_tsf;
} radioctl_rpc_beacon_report;

/* key is the plain-char record, so its bytes travel as unsigned bytes; all members are
   byte-aligned, which leaves no padding. */
typedef struct radioctl_rpc_credentials {
    radioctl_param_rpc_8bit_str ssid;
    radioctl_param_rpc_key_value key;
    radioctl_param_rpc_mac_addr mac;
    uint8_t value;
} radioctl_rpc_credentials;

typedef struct radioctl_rpc_connect_finished {
    int32_t status;
    radioctl_param_rpc_mac_addr mac;
    /* Optional data. NULL is sent as absent; on decode, absent leaves NULL, and present allocates
       one record from the standard allocator that xdr_free releases. */
    radioctl_rpc_credentials *credentials; /* optional */
} radioctl_rpc_connect_finished;

typedef struct radioctl_rpc_connect_info {
    uint32_t value1;
    /* A plain char, carried as an unsigned byte in one unit. */
    char value2;
    uint8_t value3;
} radioctl_rpc_connect_info;

typedef struct radioctl_rpc_connect_stop_info {
    int32_t id;
    uint8_t value;
} radioctl_rpc_connect_stop_info;

typedef struct radioctl_rpc_ev_log_event {
    uint32_t value1;
    uint32_t value2;
    uint8_t mac[6];
    uint8_t value3;
    uint8_t value4;
    uint32_t values[3];
} radioctl_rpc_ev_log_event;

typedef struct radioctl_rpc_ev_client_state_change {
    radioctl_param_rpc_mac_addr mac;
    int32_t value1;
    uint32_t value2;
    uint32_t value3;
    radioctl_param_rpc_mac_addr mac2;
    /* 17 plain chars, 17 units on the wire, each an unsigned byte. */
    char text[17];
} radioctl_rpc_ev_client_state_change;

/* Each decoded candidate is a 24-byte radioctl_rpc_btm_candidate in one array that the record
   owns. */
typedef struct radioctl_rpc_ev_btm_resp {
    radioctl_param_rpc_mac_addr mac;
    uint8_t bytes[3];
    radioctl_param_rpc_mac_addr target;
    struct {
        uint32_t candidates_count;
        radioctl_rpc_btm_candidate *candidates;
    };
} radioctl_rpc_ev_btm_resp;

typedef struct radioctl_rpc_ev_bsstrans_query {
    radioctl_param_rpc_mac_addr mac;
    uint8_t value1;
    uint8_t value2;
} radioctl_rpc_ev_bsstrans_query;

/* Each report is the 32-byte layout shared with radioctl_beacon_report. */
typedef struct radioctl_rpc_ev_beacon_report_resp {
    radioctl_param_rpc_mac_addr mac;
    struct {
        uint32_t reports_count;
        radioctl_rpc_beacon_report *reports;
    };
} radioctl_rpc_ev_beacon_report_resp;

typedef struct radioctl_rpc_ev_rssi_update {
    radioctl_param_rpc_mac_addr mac;
    uint8_t bytes[3];
} radioctl_rpc_ev_rssi_update;

typedef struct radioctl_rpc_ev_medium_load_update {
    int32_t id;
    uint32_t value;
    uint8_t value1;
    uint8_t value2;
} radioctl_rpc_ev_medium_load_update;

typedef struct radioctl_rpc_ev_probe_request {
    radioctl_param_rpc_mac_addr mac;
    radioctl_param_rpc_mac_addr bssid;
    uint8_t bytes[3];
} radioctl_rpc_ev_probe_request;

typedef struct radioctl_rpc_station_activity_info {
    radioctl_param_rpc_mac_addr mac;
    char text[17];
    uint8_t value;
} radioctl_rpc_station_activity_info;

typedef struct radioctl_rpc_ev_sta_activity_update {
    radioctl_rpc_station_activity_info info;
} radioctl_rpc_ev_sta_activity_update;

typedef struct radioctl_rpc_ev_wps_session_finished {
    char text[17];
    int32_t value;
    radioctl_param_rpc_mac_addr mac;
    radioctl_rpc_credentials credentials;
} radioctl_rpc_ev_wps_session_finished;

typedef struct radioctl_rpc_ev_wps_discovery {
    char text[17];
    radioctl_param_rpc_mac_addr mac;
} radioctl_rpc_ev_wps_discovery;

typedef struct radioctl_rpc_ev_connect {
    int32_t value1;
    uint32_t value2;
    int32_t value3;
    /* Optional data that can itself hold optional credentials, so a decode can allocate at two
       levels. */
    radioctl_rpc_connect_finished *finished; /* optional */
} radioctl_rpc_ev_connect;

typedef struct radioctl_rpc_ev_green_ap {
    int32_t id;
    uint8_t value;
} radioctl_rpc_ev_green_ap;

typedef struct radioctl_rpc_ev_radar_wait {
    int32_t id;
    uint8_t value;
    uint32_t values[3];
} radioctl_rpc_ev_radar_wait;

typedef struct radioctl_rpc_ev_radar_precac {
    int32_t id;
    uint32_t value1;
    uint32_t value2;
} radioctl_rpc_ev_radar_precac;

/* value travels as one 64-bit value, two units. */
typedef struct radioctl_rpc_ev_radar_detected {
    int32_t id;
    int64_t value;
    uint32_t values[3];
    int16_t value2;
    uint32_t value3;
} radioctl_rpc_ev_radar_detected;

/* Each channel info takes four units on the wire and time takes two. */
typedef struct radioctl_rpc_ev_channel_change {
    int32_t id;
    radioctl_rpc_channel_info old_channel;
    radioctl_rpc_channel_info new_channel;
    uint32_t reason;
    int64_t time;
} radioctl_rpc_ev_channel_change;

typedef struct radioctl_rpc_ev_interference {
    int32_t id;
    uint8_t value1;
    uint8_t value2;
    uint32_t value3;
} radioctl_rpc_ev_interference;

/* ---- Requests ------------------------------------------------------------------------------ */

#define RADIOCTL_ARG_HEAD_ONLY(name)                                                               \
    typedef struct radioctl_arg_##name {                                                           \
        radioctl_arg_head head;                                                                    \
    } radioctl_arg_##name;
/* The id sits at 16, right after the 16-byte head. */
#define RADIOCTL_ARG_ID(name)                                                                      \
    typedef struct radioctl_arg_##name {                                                           \
        radioctl_arg_head head;                                                                    \
        radioctl_id_t id;                                                                          \
    } radioctl_arg_##name;
/* id at 16 and value at 20, 24 bytes. */
#define RADIOCTL_ARG_ID_U32(name)                                                                  \
    typedef struct radioctl_arg_##name {                                                           \
        radioctl_arg_head head;                                                                    \
        radioctl_id_t id;                                                                          \
        uint32_t value;                                                                            \
    } radioctl_arg_##name;
/* value at 16 after the head; the head's 8-byte alignment rounds the record to 24 bytes. */
#define RADIOCTL_ARG_U32(name)                                                                     \
    typedef struct radioctl_arg_##name {                                                           \
        radioctl_arg_head head;                                                                    \
        uint32_t value;                                                                            \
    } radioctl_arg_##name;

/* The head alone; every RADIOCTL_ARG_HEAD_ONLY record below has this layout and differs only in
   name. */
typedef struct radioctl_arg {
    radioctl_arg_head head;
} radioctl_arg;
RADIOCTL_ARG_HEAD_ONLY(unregister_listener)
RADIOCTL_ARG_HEAD_ONLY(cfg_get_roles)
RADIOCTL_ARG_HEAD_ONLY(env_get_radar_events)
RADIOCTL_ARG_HEAD_ONLY(get_disconnected_stations)
RADIOCTL_ARG_HEAD_ONLY(get_remote_stations)
RADIOCTL_ARG_HEAD_ONLY(dbg_prepare_trace)
RADIOCTL_ARG_HEAD_ONLY(dbg_dump_sysprt_modules)

typedef struct radioctl_arg_register_listener {
    radioctl_arg_head head;
    /* Falls under RADIOCTL_RPC_SHORT_TEXT_MAX when encoding as well as when decoding. */
    char *address; /* listener address, at most 256 bytes */
    char *name; /* at most 256 bytes */
    int32_t port;
    radioctl_listener_type type;
} radioctl_arg_register_listener;

typedef struct radioctl_arg_say_hello {
    radioctl_arg_head head;
    int32_t value;
} radioctl_arg_say_hello;

RADIOCTL_ARG_U32(event_trigger)

typedef struct radioctl_arg_set_log_lvl {
    radioctl_arg_head head;
    /* A log module name, bounded by RADIOCTL_RPC_SHORT_TEXT_MAX in both directions. */
    char *module; /* at most 256 bytes */
    int32_t level;
} radioctl_arg_set_log_lvl;

RADIOCTL_ARG_ID(cfg_get_role_config)
RADIOCTL_ARG_ID(cfg_get_role_state)
RADIOCTL_ARG_ID(connect_status)
RADIOCTL_ARG_ID(env_start_scan)
RADIOCTL_ARG_ID(env_get_scan)
RADIOCTL_ARG_ID(env_get_nf_scan)
RADIOCTL_ARG_ID(env_get_radio_airtime_week)
RADIOCTL_ARG_ID(env_get_channel_list)
RADIOCTL_ARG_ID(get_stations)
RADIOCTL_ARG_ID(get_stats)

typedef struct radioctl_arg_connect_start {
    /* connect_start and connect_start_pretrigger share this exact layout: head, then the connect
       info at 16. */
    radioctl_arg_head head;
    radioctl_rpc_connect_info info;
} radioctl_arg_connect_start;

typedef struct radioctl_arg_connect_start_pretrigger {
    radioctl_arg_head head;
    radioctl_rpc_connect_info info;
} radioctl_arg_connect_start_pretrigger;

typedef struct radioctl_arg_connect_stop {
    radioctl_arg_head head;
    radioctl_rpc_connect_stop_info info;
} radioctl_arg_connect_stop;

typedef struct radioctl_arg_env_get_radio_load {
    radioctl_arg_head head;
    radioctl_id_t id;
    int32_t value1;
    int32_t value2;
    int32_t value3;
} radioctl_arg_env_get_radio_load;

typedef struct radioctl_arg_env_set_qualified_channel_list {
    radioctl_arg_head head;
    radioctl_id_t id;
    struct {
        uint32_t channels_count;
        /* Decoding accepts at most RADIOCTL_RPC_RECORD_MAX / 4 = 1048576 entries. At six units, 24
           bytes, per entry on the wire, a 4 MiB record holds at most 174762. */
        radioctl_rpc_env_channel_entry *channels;
    };
} radioctl_arg_env_set_qualified_channel_list;

typedef struct radioctl_arg_remove_station {
    radioctl_arg_head head;
    radioctl_param_rpc_mac_addr mac;
} radioctl_arg_remove_station;

typedef struct radioctl_arg_get_station_history {
    radioctl_arg_head head;
    radioctl_param_rpc_mac_addr mac;
    uint32_t value;
} radioctl_arg_get_station_history;

RADIOCTL_ARG_ID_U32(get_role_history)
RADIOCTL_ARG_ID_U32(dbg_dump_successful_role_transitions)
RADIOCTL_ARG_ID_U32(dbg_dump_failed_role_transitions)

typedef struct radioctl_arg_set_station_state {
    radioctl_arg_head head;
    radioctl_id_t id;
    radioctl_param_rpc_mac_addr mac;
    /* One byte in memory, one unit on the wire. */
    radioctl_station_state state;
} radioctl_arg_set_station_state;

RADIOCTL_ARG_U32(dbg_set_power_rate)
RADIOCTL_ARG_U32(dbg_dump_cfg_sm_history)

typedef struct radioctl_arg_dbg_support_data {
    radioctl_arg_head head;
    /* text1 and text2 have no bound when encoding; decoding accepts at most
       RADIOCTL_RPC_RECORD_MAX bytes, 4194304, for each. */
    char *text1;
    uint8_t value;
    char *text2;
} radioctl_arg_dbg_support_data;

typedef struct radioctl_arg_register_event_listener {
    radioctl_arg_head head;
    radioctl_event event;
} radioctl_arg_register_event_listener;

typedef struct radioctl_arg_unregister_event_listener {
    radioctl_arg_head head;
    radioctl_event event;
} radioctl_arg_unregister_event_listener;

typedef struct radioctl_arg_request_beacon_report {
    radioctl_arg_head head;
    radioctl_param_rpc_mac_addr mac;
    radioctl_rpc_beacon_request request;
} radioctl_arg_request_beacon_report;

/* mac at 16, opclass at 22, channel at 24 after padding; the 8-byte alignment from head rounds the
   record to 32 bytes. */
typedef struct radioctl_arg_request_channel_load {
    radioctl_arg_head head;
    radioctl_param_rpc_mac_addr mac;
    radioctl_opclass opclass;
    radioctl_channel channel;
} radioctl_arg_request_channel_load;

typedef struct radioctl_arg_request_noise_histogram {
    radioctl_arg_head head;
    radioctl_param_rpc_mac_addr mac;
    radioctl_opclass opclass;
    radioctl_channel channel;
} radioctl_arg_request_noise_histogram;

typedef struct radioctl_arg_request_frame_report {
    radioctl_arg_head head;
    radioctl_param_rpc_mac_addr mac;
    radioctl_opclass opclass;
    radioctl_channel channel;
    radioctl_param_rpc_mac_addr bssid;
} radioctl_arg_request_frame_report;

typedef struct radioctl_arg_request_station_statistics {
    radioctl_arg_head head;
    radioctl_param_rpc_mac_addr mac;
    radioctl_sta_statistics_group_identity_t group;
    radioctl_param_rpc_mac_addr peer;
} radioctl_arg_request_station_statistics;

typedef struct radioctl_arg_request_bss_transition {
    radioctl_arg_head head;
    radioctl_param_rpc_mac_addr mac;
    uint8_t value1;
    uint8_t value2;
    uint16_t value3;
    uint8_t value4;
    struct {
        uint32_t candidates_count;
        radioctl_rpc_btm_candidate *candidates;
    };
} radioctl_arg_request_bss_transition;

typedef struct radioctl_arg_set_access_control {
    radioctl_arg_head head;
    radioctl_id_t id;
    radioctl_param_rpc_mac_addr mac;
    radioctl_access_control_block_type block_type;
    radioctl_access_control_operation_type operation_type;
    int64_t value;
} radioctl_arg_set_access_control;

typedef struct radioctl_arg_env_cac_enable {
    radioctl_arg_head head;
    /* An XDR bool is one 4-byte unit; int32_t gives it that width in memory too. */
    int32_t enable; /* XDR bool */
} radioctl_arg_env_cac_enable;

typedef struct radioctl_arg_env_channel_change_on_radar_enable {
    radioctl_arg_head head;
    int32_t enable; /* XDR bool */
} radioctl_arg_env_channel_change_on_radar_enable;

typedef struct radioctl_arg_listener_registration_role_state_change {
    radioctl_arg_head head;
    radioctl_id_t id;
    radioctl_event event;
} radioctl_arg_listener_registration_role_state_change;

/* ---- Asynchronous results ------------------------------------------------------------------ */

typedef struct radioctl_arg_cb_return_status {
    radioctl_arg_head head;
    radioctl_status_t status;
} radioctl_arg_cb_return_status;

typedef struct radioctl_arg_cb_say_hello {
    radioctl_arg_head head;
    radioctl_status_t status;
    int32_t value;
} radioctl_arg_cb_say_hello;

typedef struct radioctl_arg_cb_concurrency_test {
    radioctl_arg_head head;
    radioctl_status_t status;
    int32_t value;
} radioctl_arg_cb_concurrency_test;

/* Each decoded role owns two names, so releasing the result walks every role before the array
   itself. */
typedef struct radioctl_arg_cb_cfg_get_roles {
    radioctl_arg_head head;
    radioctl_status_t status;
    struct {
        uint32_t roles_count;
        radioctl_rpc_role *roles;
    };
} radioctl_arg_cb_cfg_get_roles;

/* Each parameter is 168 bytes in memory. A parameter whose id selects role_list or mac_list owns
   an array, so releasing the result must reach into params. */
typedef struct radioctl_arg_cb_cfg_get_role_config {
    radioctl_arg_head head;
    radioctl_status_t status;
    radioctl_id_t id;
    struct {
        uint32_t params_count;
        radioctl_rpc_param *params;
    };
} radioctl_arg_cb_cfg_get_role_config;

typedef struct radioctl_arg_cb_cfg_get_role_state {
    radioctl_arg_head head;
    radioctl_status_t status;
    radioctl_id_t id;
    radioctl_role_state state;
    struct {
        uint32_t params_count;
        radioctl_rpc_param *params;
    };
} radioctl_arg_cb_cfg_get_role_state;

typedef struct radioctl_arg_cb_connect_start_pretrigger {
    radioctl_arg_head head;
    radioctl_status_t status;
    radioctl_connect_status_t connect_status;
} radioctl_arg_cb_connect_start_pretrigger;

typedef struct radioctl_arg_cb_connect_start {
    radioctl_arg_head head;
    radioctl_status_t status;
    radioctl_connect_status_t connect_status;
    radioctl_id_t id;
} radioctl_arg_cb_connect_start;

typedef struct radioctl_arg_cb_connect_status {
    radioctl_arg_head head;
    radioctl_status_t status;
    radioctl_connect_status_t connect_status;
    radioctl_id_t id;
} radioctl_arg_cb_connect_status;

typedef struct radioctl_arg_cb_connect_stop {
    radioctl_arg_head head;
    radioctl_status_t status;
    radioctl_id_t id;
} radioctl_arg_cb_connect_stop;

typedef struct radioctl_arg_cb_env_get_scan {
    radioctl_arg_head head;
    radioctl_status_t status;
    radioctl_rpc_env_scan_table table;
} radioctl_arg_cb_env_get_scan;

/* Results whose only payload after head and status is one counted array with members entries_count
   and entries. */
#define RADIOCTL_ARG_CB_ENTRIES(name, entry_t)                                                     \
    typedef struct radioctl_arg_cb_##name {                                                        \
        radioctl_arg_head head;                                                                    \
        radioctl_status_t status;                                                                  \
        struct {                                                                                   \
            uint32_t entries_count;                                                                \
            entry_t *entries;                                                                      \
        };                                                                                         \
    } radioctl_arg_cb_##name;

RADIOCTL_ARG_CB_ENTRIES(env_get_nf_scan, radioctl_rpc_env_nf_entry)
RADIOCTL_ARG_CB_ENTRIES(env_get_radar_events, radioctl_rpc_env_radar_event_entry)
RADIOCTL_ARG_CB_ENTRIES(env_get_radio_load, radioctl_rpc_env_radio_load_entry)

typedef struct radioctl_arg_cb_env_get_radio_airtime_week {
    radioctl_arg_head head;
    radioctl_status_t status;
    radioctl_rpc_env_airtime_table table;
} radioctl_arg_cb_env_get_radio_airtime_week;

RADIOCTL_ARG_CB_ENTRIES(env_get_channel_list, radioctl_rpc_env_channel_entry)
RADIOCTL_ARG_CB_ENTRIES(get_stations, radioctl_rpc_station_entry)
RADIOCTL_ARG_CB_ENTRIES(get_disconnected_stations, radioctl_rpc_disconnected_station_entry)

typedef struct radioctl_arg_cb_get_station_history {
    radioctl_arg_head head;
    radioctl_status_t status;
    radioctl_rpc_station_history history;
} radioctl_arg_cb_get_station_history;

typedef struct radioctl_arg_cb_get_role_history {
    radioctl_arg_head head;
    radioctl_status_t status;
    radioctl_rpc_station_history history;
} radioctl_arg_cb_get_role_history;

/* Two independent counted arrays, each entry owning a name string. */
typedef struct radioctl_arg_cb_get_remote_stations {
    radioctl_arg_head head;
    radioctl_status_t status;
    struct {
        uint32_t clients_count;
        radioctl_rpc_remote_client_entry *clients;
    };
    struct {
        uint32_t aps_count;
        radioctl_rpc_remote_ap_entry *aps;
    };
} radioctl_arg_cb_get_remote_stations;

/* 224 bytes of 64-bit counters with no pointer, so decoding allocates nothing. */
typedef struct radioctl_arg_cb_get_stats {
    radioctl_arg_head head;
    radioctl_status_t status;
    radioctl_rpc_statistics stats;
} radioctl_arg_cb_get_stats;

/* ---- Events (no head) ------------------------------------------------------------------------ */

typedef struct radioctl_arg_ev_scan_finished {
    radioctl_status_t status;
    radioctl_rpc_env_scan_table table;
} radioctl_arg_ev_scan_finished;

typedef struct radioctl_arg_ev_radiod_terminated {
    radioctl_status_t status;
} radioctl_arg_ev_radiod_terminated;

/* Wraps one event record as the single member ev, so the argument has exactly that record's
   layout. */
#define RADIOCTL_ARG_EV(name, record)                                                              \
    typedef struct radioctl_arg_ev_##name {                                                        \
        radioctl_rpc_##record ev;                                                                  \
    } radioctl_arg_ev_##name;

RADIOCTL_ARG_EV(log_event, ev_log_event)
RADIOCTL_ARG_EV(client_state_change, ev_client_state_change)
RADIOCTL_ARG_EV(bss_transition_response, ev_btm_resp)
RADIOCTL_ARG_EV(bss_transition_query, ev_bsstrans_query)
RADIOCTL_ARG_EV(beacon_report_response, ev_beacon_report_resp)
RADIOCTL_ARG_EV(rssi_update, ev_rssi_update)
RADIOCTL_ARG_EV(medium_load_update, ev_medium_load_update)
RADIOCTL_ARG_EV(probe_request_event, ev_probe_request)
RADIOCTL_ARG_EV(sta_activity_update, ev_sta_activity_update)
RADIOCTL_ARG_EV(connect, ev_connect)
RADIOCTL_ARG_EV(green_ap, ev_green_ap)
RADIOCTL_ARG_EV(radar_detected, ev_radar_detected)
RADIOCTL_ARG_EV(radar_wait, ev_radar_wait)
RADIOCTL_ARG_EV(radar_precac, ev_radar_precac)
RADIOCTL_ARG_EV(channel_change, ev_channel_change)
RADIOCTL_ARG_EV(interference, ev_interference)

typedef struct radioctl_arg_ev_role_state_change {
    radioctl_id_t id;
    radioctl_role_state old_state;
    /* Both states are 16-bit in memory and take one unit each on the wire. */
    radioctl_role_state new_state;
} radioctl_arg_ev_role_state_change;

/* ---- Layouts ---------------------------------------------------------------------------------------- */

/* The entries shared with the public tables keep the public layouts. */
#define RADIOCTL_RPC_SAME(rpc, pub)                                                                \
    RADIOCTL_STATIC_ASSERT(sizeof(rpc) == sizeof(pub), #rpc " layout")
/* Compares a member offset of an RPC record with that of the public record. */
#define RADIOCTL_RPC_AT(rpc, f, pub, g)                                                            \
    RADIOCTL_STATIC_ASSERT(offsetof(rpc, f) == offsetof(pub, g), #rpc "." #f " offset")

/* value takes 0..3, and transaction_id needs 8-byte alignment and so starts at 8, ending at 16. */
RADIOCTL_LAYOUT(radioctl_arg_head, 16);
RADIOCTL_AT(radioctl_arg_head, transaction_id, 8);
RADIOCTL_LAYOUT(radioctl_param_rpc_mac_addr, 6);
/* 1 + 33 bytes, byte-aligned, no padding. */
RADIOCTL_LAYOUT(radioctl_param_rpc_8bit_str, 34);
/* 2 + 129 = 131, rounded up to 132 by the 2-byte alignment of len. */
RADIOCTL_LAYOUT(radioctl_param_rpc_16bit_str, 132);
/* 1 + 65 = 66, byte-aligned. */
RADIOCTL_LAYOUT(radioctl_param_rpc_key_value, 66);
RADIOCTL_LAYOUT(radioctl_param_rpc_wps_device_password, 66);
/* A 4-byte type plus 16 address bytes. */
RADIOCTL_LAYOUT(radioctl_param_rpc_ip_addr, 20);
/* Ends at 26 + 132 = 158 and is padded to 160 by the 4-byte alignment of index. */
RADIOCTL_LAYOUT(radioctl_param_rpc_radius_server, 160);
/* port follows the 20-byte addr that starts at 4. */
RADIOCTL_AT(radioctl_param_rpc_radius_server, port, 24);
/* secret needs only 2-byte alignment, so it follows port directly. */
RADIOCTL_AT(radioctl_param_rpc_radius_server, secret, 26);
/* 4 + 4 + 2 + 2 with no padding. */
RADIOCTL_LAYOUT(radioctl_rpc_channel_info, 12);
/* The 160-byte radius member is the largest, and 160 is already a multiple of the union's 8-byte
   alignment. */
RADIOCTL_LAYOUT(radioctl_rpc_param_value, 160);
/* The 4-byte id is padded up to the union's 8-byte alignment. */
RADIOCTL_AT(radioctl_rpc_param, value, 8);
/* 8 + 160. */
RADIOCTL_LAYOUT(radioctl_rpc_param, 168);
/* ssid 34 + key 66 + mac 6 + value 1 = 107; every member is byte-aligned, so nothing is padded. */
RADIOCTL_LAYOUT(radioctl_rpc_credentials, 107);

/* Records checked with RADIOCTL_RPC_SAME have the same size as their public counterparts, and the
   RADIOCTL_RPC_AT lines pin the members whose offsets must agree. */
RADIOCTL_RPC_SAME(radioctl_rpc_channel_info, radioctl_channel_info);
RADIOCTL_RPC_SAME(radioctl_rpc_env_scan_entry, radioctl_scan_entry);
RADIOCTL_RPC_AT(radioctl_rpc_env_scan_entry, bssid, radioctl_scan_entry, bssid);
RADIOCTL_RPC_AT(radioctl_rpc_env_scan_entry, ssid, radioctl_scan_entry, ssid);
RADIOCTL_RPC_AT(radioctl_rpc_env_scan_entry, channel, radioctl_scan_entry, channel);
RADIOCTL_RPC_AT(radioctl_rpc_env_scan_entry, rssi, radioctl_scan_entry, rssi);
RADIOCTL_RPC_AT(radioctl_rpc_env_scan_entry, capabilities, radioctl_scan_entry, capabilities);
/* These members come before the entries pointer, so their offsets can be compared on every host. */
RADIOCTL_RPC_AT(radioctl_rpc_env_scan_table, last_scan_time, radioctl_scan_table, last_scan_time);
RADIOCTL_RPC_AT(radioctl_rpc_env_scan_table, entries_count, radioctl_scan_table, count);
RADIOCTL_RPC_SAME(radioctl_rpc_env_nf_entry, radioctl_noisefloor_entry);
RADIOCTL_RPC_SAME(radioctl_rpc_env_radar_event_entry, radioctl_radar_event_entry);
RADIOCTL_RPC_SAME(radioctl_rpc_env_radio_load_entry, radioctl_radio_load_entry);
/* 20 bytes on both sides. */
RADIOCTL_RPC_SAME(radioctl_rpc_env_channel_entry, radioctl_channel_entry);
RADIOCTL_RPC_AT(radioctl_rpc_env_channel_entry, user_flags, radioctl_channel_entry, user_flags);
RADIOCTL_RPC_SAME(radioctl_rpc_env_airtime_entry, radioctl_radio_airtime_entry);
/* 100 bytes, as traced at the record. */
RADIOCTL_RPC_SAME(radioctl_rpc_station_entry, radioctl_station_entry);
RADIOCTL_RPC_AT(radioctl_rpc_station_entry, mac, radioctl_station_entry, mac);
RADIOCTL_RPC_AT(radioctl_rpc_station_entry, channel, radioctl_station_entry, channel);
RADIOCTL_RPC_AT(radioctl_rpc_station_entry, values, radioctl_station_entry, values);
RADIOCTL_RPC_AT(radioctl_rpc_station_entry, tx_streams, radioctl_station_entry, tx_streams);
RADIOCTL_RPC_AT(radioctl_rpc_station_entry, mac2, radioctl_station_entry, mac2);
RADIOCTL_RPC_AT(radioctl_rpc_station_entry, bytes, radioctl_station_entry, bytes);
/* 48 bytes, as traced at the record. */
RADIOCTL_RPC_SAME(radioctl_rpc_station_history_entry, radioctl_station_history_entry);
RADIOCTL_RPC_AT(radioctl_rpc_station_history_entry, value4, radioctl_station_history_entry, value4);
RADIOCTL_RPC_AT(radioctl_rpc_station_history_entry, value11, radioctl_station_history_entry,
                value11);
RADIOCTL_RPC_AT(radioctl_rpc_station_history, value, radioctl_station_history, value);
RADIOCTL_RPC_AT(radioctl_rpc_station_history, entries_count, radioctl_station_history, count);
/* 32 bytes, as traced at the record. */
RADIOCTL_RPC_SAME(radioctl_rpc_beacon_report, radioctl_beacon_report);
RADIOCTL_RPC_AT(radioctl_rpc_beacon_report, measurement_start_time, radioctl_beacon_report,
                measurement_start_time);
RADIOCTL_RPC_AT(radioctl_rpc_beacon_report, parent_tsf, radioctl_beacon_report, parent_tsf);
#if RADIOCTL_PTR32
/* Each record in this block holds a pointer, so its whole size depends on the pointer width; these
   checks apply only when RADIOCTL_PTR32 is true. */
RADIOCTL_RPC_SAME(radioctl_rpc_env_scan_table, radioctl_scan_table);
RADIOCTL_RPC_SAME(radioctl_rpc_env_airtime_table, radioctl_radio_airtime_table);
RADIOCTL_RPC_SAME(radioctl_rpc_station_history, radioctl_station_history);
RADIOCTL_RPC_SAME(radioctl_rpc_remote_client_entry, radioctl_remote_client_entry);
RADIOCTL_RPC_AT(radioctl_rpc_remote_client_entry, counters, radioctl_remote_client_entry, counters);
RADIOCTL_RPC_AT(radioctl_rpc_remote_client_entry, value12, radioctl_remote_client_entry, value12);
RADIOCTL_RPC_SAME(radioctl_rpc_remote_ap_entry, radioctl_remote_ap_entry);
RADIOCTL_RPC_AT(radioctl_rpc_remote_ap_entry, value2, radioctl_remote_ap_entry, value2);
RADIOCTL_RPC_AT(radioctl_rpc_remote_ap_entry, channel, radioctl_remote_ap_entry, channel);
#endif

RADIOCTL_END_DECLS

#endif
