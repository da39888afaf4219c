/* Counted tables of the WLAN control interface.
 *
 * A table is a u32 entry count followed by a pointer to a contiguous array that
 * the table owns, unless a table says otherwise. The entry layouts are public:
 * the RPC records have the same memory layout and whole entry arrays are copied
 * between the two, so every size and offset below is fixed for the 32-bit target.
 * A table whose count is above 0 but whose array is absent is refused wherever
 * its entries would be read. */
#ifndef RADIOCTL_TABLES_H
#define RADIOCTL_TABLES_H

#include <stddef.h>
#include <stdint.h>

#include <radioctl/radioctl_api.h>
#include <radioctl/radioctl_types.h>

RADIOCTL_BEGIN_DECLS

/* ---- Generic growable tables ---------------------------------------------- */

typedef struct radioctl_string_table {
    /* Number of slots in entries; a slot counts even when its pointer is absent, so count is not
       always the number of strings present. */
    uint32_t count;
    /* An array of count string pointers, each either a string or absent; on a 32-bit target the
       table itself is a 4-byte count and a 4-byte pointer, as asserted below. */
    char **entries; /* each entry may be absent */
} radioctl_string_table;

typedef struct radioctl_id_table {
    /* Entries are plain 32-bit values in one contiguous array of count elements, so 5 ids take 20
       bytes. */
    uint32_t count;
    uint32_t *entries; /* role or radio ids */
} radioctl_id_table;

typedef struct radioctl_mac_table {
    uint32_t count;
    /* A pointer to rows of RADIOCTL_MAC_ADDR_LEN bytes: entries[i] is the i-th address and
       entries[i][j] its j-th byte, so 3 addresses take 18 contiguous bytes. */
    uint8_t (*entries)[RADIOCTL_MAC_ADDR_LEN];
} radioctl_mac_table;

/* Declares the same nine operations for each generic kind by pasting kind into the name, so kind
   id_table yields radioctl_types_id_table_create, radioctl_types_id_table_add_entry and so on;
   value_t is the type that add_entry and contains_entry take. */
#define RADIOCTL_GENERIC_TABLE_OPS(kind, table_t, value_t)                                         \
    RADIOCTL_API table_t *radioctl_types_##kind##_create(uint32_t n);                              \
    RADIOCTL_API int radioctl_types_##kind##_init(table_t *t, uint32_t n);                         \
    RADIOCTL_API table_t *radioctl_types_##kind##_clone(const table_t *t);                         \
    RADIOCTL_API int radioctl_types_##kind##_copy(const table_t *src, table_t *dst);               \
    RADIOCTL_API table_t *radioctl_types_##kind##_clear(table_t *t);                               \
    RADIOCTL_API void radioctl_types_##kind##_free(table_t *t);                                    \
    RADIOCTL_API int radioctl_types_##kind##_add_entry(table_t *t, value_t value);                 \
    RADIOCTL_API int radioctl_types_##kind##_contains_entry(const table_t *t, value_t value);      \
    RADIOCTL_API int radioctl_types_##kind##_compare(const table_t *a, const table_t *b);

/* The string kind takes an entry as const char *, while the id and MAC kinds take a pointer to the
   value rather than the value itself. */
RADIOCTL_GENERIC_TABLE_OPS(string_table, radioctl_string_table, const char *)
RADIOCTL_GENERIC_TABLE_OPS(id_table, radioctl_id_table, const uint32_t *)
RADIOCTL_GENERIC_TABLE_OPS(mac_table, radioctl_mac_table, const uint8_t *)

/* ---- Radio environment ----------------------------------------------------- */

typedef struct radioctl_scan_entry {
    /* Per the assertions below, value at 4 and bssid at 5 to 10 pack with no padding and ssid
       fills 11 to 44; 3 padding bytes put channel on 48, and 2 more after rssi at 60 put
       capabilities on 64, for 68 bytes per entry. */
    uint32_t wlan_mode;
    uint8_t value;
    uint8_t bssid[RADIOCTL_MAC_ADDR_LEN];
    radioctl_ssid ssid;
    radioctl_channel_info channel;
    int16_t rssi; /* dBm */
    uint32_t capabilities;
} radioctl_scan_entry;

typedef struct radioctl_scan_table {
    /* The 64-bit last_scan_time is asserted at offset 8, so 4 padding bytes follow this field. */
    int32_t value;
    uint64_t last_scan_time; /* seconds since boot */
    /* With count at 16 and entries at 20, the header is 24 bytes on a 32-bit target, and n entries
       take 68*n bytes. */
    uint32_t count;
    radioctl_scan_entry *entries;
} radioctl_scan_table;

typedef struct radioctl_noisefloor_entry {
    uint32_t frequency; /* kHz */
    /* anpi at 4 and value at 5 leave 2 tail bytes, so each entry is 8 bytes and n entries take 8*n
       bytes. */
    uint8_t anpi;
    uint8_t value;
} radioctl_noisefloor_entry;

typedef struct radioctl_noisefloor_table {
    uint32_t count;
    radioctl_noisefloor_entry *entries;
} radioctl_noisefloor_table;

typedef struct radioctl_radar_event_entry {
    /* Each radar event is two 32-bit words, 8 bytes with no padding. */
    uint32_t frequency; /* kHz */
    uint32_t blocked_ms; /* how long the channel stays blocked */
} radioctl_radar_event_entry;

typedef struct radioctl_radar_event_table {
    uint32_t count;
    radioctl_radar_event_entry *entries;
} radioctl_radar_event_table;

typedef struct radioctl_channel_entry {
    uint32_t frequency; /* kHz */
    /* max_power at 4 and max_reg_power at 6 share one 32-bit word, so the three flag words land on
       8, 12 and 16 and an entry is 20 bytes. */
    int16_t max_power; /* dBm */
    int16_t max_reg_power;
    uint32_t capabilities; /* RADIOCTL_CHANNEL_CAP_* */
    uint32_t state; /* RADIOCTL_CHANNEL_STATE_* */
    uint32_t user_flags; /* RADIOCTL_CHANNEL_USER_* */
} radioctl_channel_entry;

typedef struct radioctl_channel_list {
    uint32_t count;
    radioctl_channel_entry *entries;
} radioctl_channel_list;

typedef struct radioctl_radio_load_entry {
    /* Two bytes per radio with no padding, so the entries array is 2*count bytes. */
    uint8_t rx_load;
    uint8_t tx_load;
} radioctl_radio_load_entry;

typedef struct radioctl_radio_load_table {
    uint32_t count;
    radioctl_radio_load_entry *entries;
} radioctl_radio_load_table;

typedef struct radioctl_radio_airtime_entry {
    /* Four single-precision floats, 16 bytes per entry. */
    float values[4];
} radioctl_radio_airtime_entry;

typedef struct radioctl_radio_airtime_table {
    /* With value at 0 and count at 4, entries sits at 8 for a 12-byte header on a 32-bit target. */
    int32_t value;
    uint32_t count;
    radioctl_radio_airtime_entry *entries;
} radioctl_radio_airtime_table;

/* ---- Stations ---------------------------------------------------------------- */

typedef struct radioctl_station_entry {
    /* The 100-byte station record pads around its byte fields: type at 4 is followed by 3 bytes so
       wlan_mode lands on 8, and cipher at 12 plus mac at 13 to 18 leave one byte before quality at
       20. */
    uint32_t state;
    uint8_t type;
    uint32_t wlan_mode;
    uint8_t cipher;
    uint8_t mac[RADIOCTL_MAC_ADDR_LEN];
    int16_t quality;
    /* channel starts at 24 after 2 padding bytes and, being 12 bytes, ends at 35, so rssi sits at
       36. */
    radioctl_channel_info channel;
    int16_t rssi; /* dBm */
    uint32_t values[6]; /* values[2] is the current rate */
    /* values spans 40 to 63 after 2 padding bytes, and the four stream and MU-MIMO bytes fill 64
       to 67 exactly, which keeps flags on 68. */
    uint8_t tx_streams;
    uint8_t rx_streams;
    uint8_t mu_mimo_group;
    uint8_t mu_mimo_position;
    uint32_t flags;
    uint32_t vendor_capabilities;
    /* mac2 fills 76 to 81 and 2 padding bytes place value1 on 84. */
    uint8_t mac2[RADIOCTL_MAC_ADDR_LEN];
    int32_t value1;
    uint32_t value2;
    int32_t value3;
    /* bytes occupies 96 to 98; one tail byte rounds the entry to 100. */
    uint8_t bytes[3];
} radioctl_station_entry;

typedef struct radioctl_station_table {
    /* A table of n stations holds 100*n bytes of entries; the single-entry clone and free declared
       below work on one such record apart from any table. */
    uint32_t count;
    radioctl_station_entry *entries;
} radioctl_station_table;

typedef struct radioctl_remote_client_entry {
    char *name; /* owned by whoever filled it; the table's free leaves it */
    /* Three 6-byte addresses fill 4 to 21 on a 32-bit target, and 2 padding bytes put value1 on
       24. */
    uint8_t macs[3][RADIOCTL_MAC_ADDR_LEN];
    int32_t value1;
    uint8_t value2;
    uint32_t value3;
    /* Mixed widths pad here: value2 at 28 leaves 3 bytes before value3 at 32, value4 at 36 leaves
       2 before value5 at 40, and value9 and value10 at 52 and 53 leave 2 before counters at 56. */
    uint16_t value4;
    uint32_t value5;
    int16_t value6;
    uint8_t value7;
    uint32_t value8;
    uint8_t value9;
    uint8_t value10;
    /* Eight counters span 56 to 87; value11 and value12 at 88 and 89 plus 2 tail bytes make the
       92-byte entry. */
    uint32_t counters[8];
    uint8_t value11;
    uint8_t value12;
} radioctl_remote_client_entry;

typedef struct radioctl_remote_client_table {
    uint32_t count;
    radioctl_remote_client_entry *entries;
} radioctl_remote_client_table;

typedef struct radioctl_remote_ap_entry {
    char *name; /* owned by whoever filled it; the table's free leaves it */
    /* After the 4-byte name pointer, value1 at 4 and mac at 5 to 10 leave one byte before value2
       at 12. */
    uint8_t value1;
    uint8_t mac[RADIOCTL_MAC_ADDR_LEN];
    int32_t value2;
    uint8_t value3;
    /* Five words at 20 to 39; value4 and value5 at 40 and 41 leave 2 bytes before channel at 44,
       which ends the 56-byte entry. */
    uint32_t values[5];
    uint8_t value4;
    uint8_t value5;
    radioctl_channel_info channel;
} radioctl_remote_ap_entry;

typedef struct radioctl_remote_ap_table {
    uint32_t count;
    radioctl_remote_ap_entry *entries;
} radioctl_remote_ap_table;

typedef struct radioctl_station_history_entry {
    /* mac at 0 to 5 and value1 at 6 share the first 8 bytes; the two 64-bit fields are asserted on
       16 and 24. */
    uint8_t mac[RADIOCTL_MAC_ADDR_LEN];
    uint8_t value1;
    uint32_t value2;
    int32_t value3;
    int64_t value4;
    int64_t value5;
    uint32_t value6;
    /* value7 at 36 leaves one byte before the 16-bit value8 at 38, and value10 at 44 leaves one
       before value11 at 46, which ends the record at exactly 48 bytes. */
    uint8_t value7;
    uint16_t value8;
    uint32_t value9;
    uint8_t value10;
    uint16_t value11;
} radioctl_station_history_entry;

typedef struct radioctl_station_history {
    /* values takes 0 to 11, 4 padding bytes put the 64-bit value on 16, and count and entries
       follow on 24 and 28 for a 32-byte header on a 32-bit target. */
    uint32_t values[3];
    uint64_t value;
    uint32_t count;
    radioctl_station_history_entry *entries;
} radioctl_station_history;

/* ---- Steering ------------------------------------------------------------------ */

/* One 802.11 neighbor report with its candidate preference. */
typedef struct radioctl_btm_candidate {
    /* bssid fills 0 to 5 and 2 padding bytes put bssid_info on 8; the four byte fields then occupy
       12 to 15 for a 16-byte candidate. */
    uint8_t bssid[RADIOCTL_MAC_ADDR_LEN];
    uint32_t bssid_info;
    uint8_t opclass;
    uint8_t channel;
    uint8_t phy_type;
    uint8_t preference;
} radioctl_btm_candidate;

typedef struct radioctl_btm_candidate_table {
    uint32_t count;
    radioctl_btm_candidate *entries;
} radioctl_btm_candidate_table;

/* length counts the operating class byte as the 802.11 element does: channels + 1.
 * The byte limits a report to 254 channels. */
#define RADIOCTL_AP_CHANNEL_REPORT_MAX_CHANNELS 254u

typedef struct radioctl_ap_channel_report {
    /* With n channels this holds n + 1, so 3 channels give 4, and the cap of 254 gives 255, the
       largest value the byte can hold. */
    uint8_t length;
    uint8_t opclass;
    /* channels starts at 4 after 2 padding bytes, so a report is 8 bytes on a 32-bit target;
       copying the struct copies this pointer, not the channel bytes. */
    uint8_t *channels;
} radioctl_ap_channel_report;

typedef struct radioctl_ap_channel_report_table {
    uint32_t count;
    radioctl_ap_channel_report *entries;
} radioctl_ap_channel_report_table;

typedef struct radioctl_beacon_report_vendor_element {
    /* A one-byte length beside a data pointer; on a 32-bit target the element is 8 bytes with data
       at 4. */
    uint8_t id;
    uint8_t length;
    uint8_t *data;
} radioctl_beacon_report_vendor_element;

/* Parameters of an 802.11k beacon-report request. */
typedef struct radioctl_beacon_report_rrm_req_params {
    /* value, opclass and channel take bytes 0 to 2; one padding byte puts randomization_interval
       on 4 and measurement_duration on 6, with measurement_mode on 8 and bssid on 9 to 14. */
    uint8_t value;
    uint8_t opclass;
    uint8_t channel;
    uint16_t randomization_interval;
    uint16_t measurement_duration;
    uint8_t measurement_mode;
    uint8_t bssid[RADIOCTL_MAC_ADDR_LEN];
    /* ssid is 34 bytes at 15 to 48, followed by bytes at 49 to 51 and request_element_len at 52. */
    radioctl_ssid ssid;
    uint8_t bytes[3];
    uint8_t request_element_len;
    /* The first pointer sits at 56 after 3 padding bytes; every offset before it is pointer-free
       and checked on all builds, while this one and later ones are checked under RADIOCTL_PTR32. */
    uint8_t *request_element_ids;
    /* An embedded counted table, a count and pointer taking 60 to 67, not a pointer to a table. */
    radioctl_ap_channel_report_table ap_channel_reports;
    /* A count and array pair kept as two loose fields at 68 and 72 rather than a table struct; the
       whole parameter block is 76 bytes. */
    uint32_t vendor_element_count;
    radioctl_beacon_report_vendor_element *vendor_elements;
} radioctl_beacon_report_rrm_req_params;

/* One 802.11k beacon report. */
typedef struct radioctl_beacon_report {
    /* bytes takes 0 to 2 and one padding byte puts value on 4; the 64-bit start time is asserted
       at 8. */
    uint8_t bytes[3];
    uint32_t value;
    uint64_t measurement_start_time;
    /* From 16 on the fields pack with no padding: frame info, rcpi and rsni at 18 to 20, bssid at
       21 to 26 and antenna_id at 27, so parent_tsf lands on 28 and the report is 32 bytes. */
    uint16_t measurement_duration;
    uint8_t reported_frame_info;
    uint8_t rcpi;
    uint8_t rsni;
    uint8_t bssid[RADIOCTL_MAC_ADDR_LEN];
    uint8_t antenna_id;
    uint32_t parent_tsf;
} radioctl_beacon_report;

typedef struct radioctl_beacon_report_table {
    uint32_t count;
    radioctl_beacon_report *entries;
} radioctl_beacon_report_table;

/* ---- Operations of the fixed-entry tables --------------------------------------- */

RADIOCTL_API radioctl_scan_table *radioctl_types_scan_table_create(uint32_t n);
/* Each fixed-entry kind pairs a create that takes the entry count with a free; clone is declared
   for some kinds and not for others. */
RADIOCTL_API void radioctl_types_scan_table_free(radioctl_scan_table *t);
RADIOCTL_API radioctl_scan_table *radioctl_types_scan_table_clone(const radioctl_scan_table *t);

RADIOCTL_API radioctl_noisefloor_table *radioctl_types_noisefloor_table_create(uint32_t n);
RADIOCTL_API void radioctl_types_noisefloor_table_free(radioctl_noisefloor_table *t);
RADIOCTL_API radioctl_noisefloor_table *
radioctl_types_noisefloor_table_clone(const radioctl_noisefloor_table *t);

RADIOCTL_API radioctl_radar_event_table *radioctl_types_radar_event_table_create(uint32_t n);
RADIOCTL_API void radioctl_types_radar_event_table_free(radioctl_radar_event_table *t);
RADIOCTL_API radioctl_radar_event_table *
radioctl_types_radar_event_table_clone(const radioctl_radar_event_table *t);

RADIOCTL_API radioctl_channel_list *radioctl_types_channel_list_create(uint32_t n);
RADIOCTL_API void radioctl_types_channel_list_free(radioctl_channel_list *t);
RADIOCTL_API radioctl_channel_list *
radioctl_types_channel_list_clone(const radioctl_channel_list *t);

RADIOCTL_API radioctl_radio_load_table *radioctl_types_radio_load_table_create(uint32_t n);
RADIOCTL_API void radioctl_types_radio_load_table_free(radioctl_radio_load_table *t);

RADIOCTL_API radioctl_radio_airtime_table *radioctl_types_radio_airtime_table_create(uint32_t n);
RADIOCTL_API void radioctl_types_radio_airtime_table_free(radioctl_radio_airtime_table *t);
RADIOCTL_API radioctl_radio_airtime_table *
radioctl_types_radio_airtime_table_clone(const radioctl_radio_airtime_table *t);

RADIOCTL_API radioctl_station_table *radioctl_types_station_table_create(uint32_t n);
RADIOCTL_API void radioctl_types_station_table_free(radioctl_station_table *t);
RADIOCTL_API radioctl_station_table *
radioctl_types_station_table_clone(const radioctl_station_table *t);
/* Clone and free for a single station record, separate from the table operations. */
RADIOCTL_API radioctl_station_entry *
radioctl_types_station_entry_clone(const radioctl_station_entry *e);
RADIOCTL_API void radioctl_types_station_entry_free(radioctl_station_entry *e);

RADIOCTL_API radioctl_remote_client_table *radioctl_types_remote_client_table_create(uint32_t n);
RADIOCTL_API void radioctl_types_remote_client_table_free(radioctl_remote_client_table *t);

RADIOCTL_API radioctl_remote_ap_table *radioctl_types_remote_ap_table_create(uint32_t n);
RADIOCTL_API void radioctl_types_remote_ap_table_free(radioctl_remote_ap_table *t);

RADIOCTL_API radioctl_station_history *radioctl_types_station_history_create(uint32_t n);
RADIOCTL_API void radioctl_types_station_history_free(radioctl_station_history *t);

RADIOCTL_API radioctl_btm_candidate_table *radioctl_types_btm_candidate_table_create(uint32_t n);
/* init takes a table the caller already holds and returns an int status, unlike create, which
   returns a table pointer. */
RADIOCTL_API int radioctl_types_btm_candidate_table_init(radioctl_btm_candidate_table *t,
                                                         uint32_t n);
RADIOCTL_API radioctl_btm_candidate_table *
radioctl_types_btm_candidate_table_clear(radioctl_btm_candidate_table *t);
RADIOCTL_API void radioctl_types_btm_candidate_table_free(radioctl_btm_candidate_table *t);

/* n above RADIOCTL_AP_CHANNEL_REPORT_MAX_CHANNELS is refused (-22, report cleared). */
RADIOCTL_API int radioctl_types_ap_channel_report_init(radioctl_ap_channel_report *r, uint32_t n);
/* Clear for a single report; the table functions after it manage an array of these reports. */
RADIOCTL_API radioctl_ap_channel_report *
radioctl_types_ap_channel_report_clear(radioctl_ap_channel_report *r);

RADIOCTL_API radioctl_ap_channel_report_table *
radioctl_types_ap_channel_report_table_create(uint32_t n);
RADIOCTL_API int radioctl_types_ap_channel_report_table_init(radioctl_ap_channel_report_table *t,
                                                             uint32_t n);
RADIOCTL_API radioctl_ap_channel_report_table *
radioctl_types_ap_channel_report_table_clear(radioctl_ap_channel_report_table *t);
RADIOCTL_API void radioctl_types_ap_channel_report_table_free(radioctl_ap_channel_report_table *t);

/* The request parameters get a clear; this header declares no create or free for them. */
RADIOCTL_API radioctl_beacon_report_rrm_req_params *
radioctl_types_beacon_report_rrm_req_params_clear(radioctl_beacon_report_rrm_req_params *p);

RADIOCTL_API radioctl_beacon_report_table *radioctl_types_beacon_report_table_create(uint32_t n);
RADIOCTL_API radioctl_beacon_report_table *
radioctl_types_beacon_report_table_clear(radioctl_beacon_report_table *t);
RADIOCTL_API void radioctl_types_beacon_report_table_free(radioctl_beacon_report_table *t);

/* ---- Layouts on the 32-bit target ------------------------------------------------ */

#define RADIOCTL_LAYOUT(type, size) RADIOCTL_STATIC_ASSERT(sizeof(type) == (size), #type " size")
#define RADIOCTL_AT(type, field, off)                                                              \
    RADIOCTL_STATIC_ASSERT(offsetof(type, field) == (off), #type "." #field " offset")

/* These checks sit outside the RADIOCTL_PTR32 block, so every build enforces them; no field before
   a checked offset here is a pointer. */
RADIOCTL_LAYOUT(radioctl_scan_entry, 68);
RADIOCTL_AT(radioctl_scan_entry, value, 4);
RADIOCTL_AT(radioctl_scan_entry, bssid, 5);
RADIOCTL_AT(radioctl_scan_entry, ssid, 11);
RADIOCTL_AT(radioctl_scan_entry, channel, 48);
RADIOCTL_AT(radioctl_scan_entry, rssi, 60);
RADIOCTL_AT(radioctl_scan_entry, capabilities, 64);
/* The scan table is checked here only up to count; its size and the entries offset depend on
   pointer width and are checked below. */
RADIOCTL_AT(radioctl_scan_table, last_scan_time, 8);
RADIOCTL_AT(radioctl_scan_table, count, 16);

RADIOCTL_LAYOUT(radioctl_noisefloor_entry, 8);
RADIOCTL_AT(radioctl_noisefloor_entry, anpi, 4);
RADIOCTL_AT(radioctl_noisefloor_entry, value, 5);
RADIOCTL_LAYOUT(radioctl_radar_event_entry, 8);
RADIOCTL_AT(radioctl_radar_event_entry, blocked_ms, 4);
RADIOCTL_LAYOUT(radioctl_channel_entry, 20);
RADIOCTL_AT(radioctl_channel_entry, max_power, 4);
RADIOCTL_AT(radioctl_channel_entry, max_reg_power, 6);
RADIOCTL_AT(radioctl_channel_entry, capabilities, 8);
RADIOCTL_AT(radioctl_channel_entry, state, 12);
RADIOCTL_AT(radioctl_channel_entry, user_flags, 16);
RADIOCTL_LAYOUT(radioctl_radio_load_entry, 2);
RADIOCTL_LAYOUT(radioctl_radio_airtime_entry, 16);

RADIOCTL_LAYOUT(radioctl_station_entry, 100);
RADIOCTL_AT(radioctl_station_entry, type, 4);
RADIOCTL_AT(radioctl_station_entry, wlan_mode, 8);
RADIOCTL_AT(radioctl_station_entry, cipher, 12);
RADIOCTL_AT(radioctl_station_entry, mac, 13);
RADIOCTL_AT(radioctl_station_entry, quality, 20);
RADIOCTL_AT(radioctl_station_entry, channel, 24);
RADIOCTL_AT(radioctl_station_entry, rssi, 36);
RADIOCTL_AT(radioctl_station_entry, values, 40);
RADIOCTL_AT(radioctl_station_entry, tx_streams, 64);
RADIOCTL_AT(radioctl_station_entry, mu_mimo_position, 67);
RADIOCTL_AT(radioctl_station_entry, flags, 68);
RADIOCTL_AT(radioctl_station_entry, vendor_capabilities, 72);
RADIOCTL_AT(radioctl_station_entry, mac2, 76);
RADIOCTL_AT(radioctl_station_entry, value1, 84);
RADIOCTL_AT(radioctl_station_entry, value2, 88);
RADIOCTL_AT(radioctl_station_entry, value3, 92);
RADIOCTL_AT(radioctl_station_entry, bytes, 96);

RADIOCTL_LAYOUT(radioctl_station_history_entry, 48);
RADIOCTL_AT(radioctl_station_history_entry, value1, 6);
RADIOCTL_AT(radioctl_station_history_entry, value2, 8);
RADIOCTL_AT(radioctl_station_history_entry, value3, 12);
RADIOCTL_AT(radioctl_station_history_entry, value4, 16);
RADIOCTL_AT(radioctl_station_history_entry, value5, 24);
RADIOCTL_AT(radioctl_station_history_entry, value6, 32);
RADIOCTL_AT(radioctl_station_history_entry, value7, 36);
RADIOCTL_AT(radioctl_station_history_entry, value8, 38);
RADIOCTL_AT(radioctl_station_history_entry, value9, 40);
RADIOCTL_AT(radioctl_station_history_entry, value10, 44);
RADIOCTL_AT(radioctl_station_history_entry, value11, 46);
RADIOCTL_AT(radioctl_station_history, value, 16);
RADIOCTL_AT(radioctl_station_history, count, 24);

RADIOCTL_LAYOUT(radioctl_btm_candidate, 16);
RADIOCTL_AT(radioctl_btm_candidate, bssid_info, 8);
RADIOCTL_AT(radioctl_btm_candidate, opclass, 12);
RADIOCTL_AT(radioctl_btm_candidate, preference, 15);

RADIOCTL_LAYOUT(radioctl_beacon_report, 32);
RADIOCTL_AT(radioctl_beacon_report, value, 4);
RADIOCTL_AT(radioctl_beacon_report, measurement_start_time, 8);
RADIOCTL_AT(radioctl_beacon_report, measurement_duration, 16);
RADIOCTL_AT(radioctl_beacon_report, reported_frame_info, 18);
RADIOCTL_AT(radioctl_beacon_report, rcpi, 19);
RADIOCTL_AT(radioctl_beacon_report, rsni, 20);
RADIOCTL_AT(radioctl_beacon_report, bssid, 21);
RADIOCTL_AT(radioctl_beacon_report, antenna_id, 27);
RADIOCTL_AT(radioctl_beacon_report, parent_tsf, 28);

RADIOCTL_AT(radioctl_beacon_report_rrm_req_params, randomization_interval, 4);
RADIOCTL_AT(radioctl_beacon_report_rrm_req_params, measurement_duration, 6);
RADIOCTL_AT(radioctl_beacon_report_rrm_req_params, measurement_mode, 8);
RADIOCTL_AT(radioctl_beacon_report_rrm_req_params, bssid, 9);
RADIOCTL_AT(radioctl_beacon_report_rrm_req_params, ssid, 15);
RADIOCTL_AT(radioctl_beacon_report_rrm_req_params, bytes, 49);
RADIOCTL_AT(radioctl_beacon_report_rrm_req_params, request_element_len, 52);

#if RADIOCTL_PTR32
/* Sizes that include a pointer: each counted table here is a 4-byte count and a 4-byte pointer, 8
   bytes, when pointers are 32 bits. */
RADIOCTL_LAYOUT(radioctl_string_table, 8);
RADIOCTL_LAYOUT(radioctl_id_table, 8);
RADIOCTL_LAYOUT(radioctl_mac_table, 8);
/* 24 bytes: the int32 value, 4 padding bytes, the 8-byte time, count at 16 and the pointer at 20. */
RADIOCTL_LAYOUT(radioctl_scan_table, 24);
RADIOCTL_AT(radioctl_scan_table, entries, 20);
RADIOCTL_LAYOUT(radioctl_noisefloor_table, 8);
RADIOCTL_LAYOUT(radioctl_radar_event_table, 8);
RADIOCTL_LAYOUT(radioctl_channel_list, 8);
RADIOCTL_LAYOUT(radioctl_radio_load_table, 8);
RADIOCTL_LAYOUT(radioctl_radio_airtime_table, 12);
RADIOCTL_AT(radioctl_radio_airtime_table, entries, 8);
RADIOCTL_LAYOUT(radioctl_station_table, 8);
/* Remote client and AP entries are checked only here, since their name pointer takes the first 4
   bytes. */
RADIOCTL_LAYOUT(radioctl_remote_client_entry, 92);
RADIOCTL_AT(radioctl_remote_client_entry, macs, 4);
RADIOCTL_AT(radioctl_remote_client_entry, value1, 24);
RADIOCTL_AT(radioctl_remote_client_entry, value2, 28);
RADIOCTL_AT(radioctl_remote_client_entry, value3, 32);
RADIOCTL_AT(radioctl_remote_client_entry, value4, 36);
RADIOCTL_AT(radioctl_remote_client_entry, value5, 40);
RADIOCTL_AT(radioctl_remote_client_entry, value6, 44);
RADIOCTL_AT(radioctl_remote_client_entry, value7, 46);
RADIOCTL_AT(radioctl_remote_client_entry, value8, 48);
RADIOCTL_AT(radioctl_remote_client_entry, value9, 52);
RADIOCTL_AT(radioctl_remote_client_entry, value10, 53);
RADIOCTL_AT(radioctl_remote_client_entry, counters, 56);
RADIOCTL_AT(radioctl_remote_client_entry, value11, 88);
RADIOCTL_AT(radioctl_remote_client_entry, value12, 89);
RADIOCTL_LAYOUT(radioctl_remote_client_table, 8);
RADIOCTL_LAYOUT(radioctl_remote_ap_entry, 56);
RADIOCTL_AT(radioctl_remote_ap_entry, value1, 4);
RADIOCTL_AT(radioctl_remote_ap_entry, mac, 5);
RADIOCTL_AT(radioctl_remote_ap_entry, value2, 12);
RADIOCTL_AT(radioctl_remote_ap_entry, value3, 16);
RADIOCTL_AT(radioctl_remote_ap_entry, values, 20);
RADIOCTL_AT(radioctl_remote_ap_entry, value4, 40);
RADIOCTL_AT(radioctl_remote_ap_entry, value5, 41);
RADIOCTL_AT(radioctl_remote_ap_entry, channel, 44);
RADIOCTL_LAYOUT(radioctl_remote_ap_table, 8);
/* 32 bytes: 12 bytes of values, 4 padding, the 8-byte value, count at 24 and the pointer at 28. */
RADIOCTL_LAYOUT(radioctl_station_history, 32);
RADIOCTL_AT(radioctl_station_history, entries, 28);
RADIOCTL_LAYOUT(radioctl_btm_candidate_table, 8);
RADIOCTL_LAYOUT(radioctl_ap_channel_report, 8);
RADIOCTL_AT(radioctl_ap_channel_report, channels, 4);
RADIOCTL_LAYOUT(radioctl_ap_channel_report_table, 8);
RADIOCTL_LAYOUT(radioctl_beacon_report_vendor_element, 8);
/* 76 bytes: the first pointer at 56, the embedded report table at 60, and the vendor count and
   pointer at 68 and 72. */
RADIOCTL_LAYOUT(radioctl_beacon_report_rrm_req_params, 76);
RADIOCTL_AT(radioctl_beacon_report_rrm_req_params, request_element_ids, 56);
RADIOCTL_AT(radioctl_beacon_report_rrm_req_params, ap_channel_reports, 60);
RADIOCTL_AT(radioctl_beacon_report_rrm_req_params, vendor_element_count, 68);
RADIOCTL_AT(radioctl_beacon_report_rrm_req_params, vendor_elements, 72);
RADIOCTL_LAYOUT(radioctl_beacon_report_table, 8);
#endif

/* Closes the block opened by RADIOCTL_BEGIN_DECLS; every declaration in this header lies between
   the two. */
RADIOCTL_END_DECLS

#endif
