/* Helpers the WLAN daemon and the client library share: HAL and hardware
 * information containers, channel weight lists, MCS counters, the daemon's
 * private remote client and AP records, radio-measurement and BSS-transition
 * requests, hash and key-size functions for the daemon's hash maps, address,
 * MAC and SSID helpers, the monotonic clock and the parameter dump.
 *
 * Everything allocates with the standard allocator; every _free accepts NULL.
 *
 * Remote client and AP tables: their entries' names are owned by whoever filled
 * them. radioctl_cleanup_remote_client_table and the _free_remote_ tables free
 * them; tables made from an RPC result (the sync_result conversions) point into
 * that result and must be released with radioctl_types_remote_client_table_free
 * or radioctl_types_remote_ap_table_free, never with these clean-ups. */
#ifndef RADIOCTL_PRIV_H
#define RADIOCTL_PRIV_H

#include <stddef.h>
#include <stdint.h>

#include <radioctl/radioctl_api.h>
#include <radioctl/radioctl_client.h>
#include <radioctl/radioctl_tables.h>
#include <radioctl/radioctl_types.h>

RADIOCTL_BEGIN_DECLS

/* ---- HAL and hardware information (content is the daemon's) --------------------- */

typedef struct radioctl_hal_configuration_entry {
    uint32_t words[11];
} radioctl_hal_configuration_entry;

typedef struct radioctl_hal_configuration {
    uint32_t word; /* the caller's */
    uint32_t count;
    radioctl_hal_configuration_entry *entries;
} radioctl_hal_configuration;

typedef struct radioctl_hal_radio_info_entry {
    uint32_t words[2];
} radioctl_hal_radio_info_entry;

typedef struct radioctl_hal_radio_info {
    uint32_t count;
    radioctl_hal_radio_info_entry *entries;
} radioctl_hal_radio_info;

typedef struct radioctl_hal_role_info_entry {
    uint32_t words[4];
} radioctl_hal_role_info_entry;

typedef struct radioctl_hal_role_info {
    uint32_t count;
    radioctl_hal_role_info_entry *entries;
} radioctl_hal_role_info;

typedef struct radioctl_hw_info_entry {
    uint8_t *buffer; /* owned, optional */
    uint32_t buffer_len;
    uint32_t words[12];
} radioctl_hw_info_entry;

typedef struct radioctl_hw_infos {
    uint32_t header[6];
    uint32_t entry_count;
    radioctl_hw_info_entry *entries;
    uint32_t word_count;
    uint32_t *words;
} radioctl_hw_infos;

RADIOCTL_API radioctl_hal_configuration *radioctl_hal_configuration_create(uint32_t count);
RADIOCTL_API void radioctl_hal_configuration_free(radioctl_hal_configuration *c);
RADIOCTL_API radioctl_hal_radio_info *radioctl_hal_radio_info_create(uint32_t count);
RADIOCTL_API void radioctl_hal_radio_info_free(radioctl_hal_radio_info *r);
RADIOCTL_API radioctl_hal_role_info *radioctl_hal_role_info_create(uint32_t count);
RADIOCTL_API void radioctl_hal_role_info_free(radioctl_hal_role_info *r);

/* Header h1, h2, h3, 0, h5, h6 and zeroed arrays; NULL when memory is short. */
RADIOCTL_API radioctl_hw_infos *radioctl_create_hw_infos(uint32_t h1, uint32_t h2, uint32_t h3,
                                                         uint32_t entry_count, uint32_t h5,
                                                         uint32_t h6, uint32_t word_count);
RADIOCTL_API void radioctl_free_hw_infos(radioctl_hw_infos *h);

/* ---- Channel weights and MCS counters ------------------------------------------------ */

#define RADIOCTL_CHANNEL_WEIGHT_DEFAULT 100u

typedef struct radioctl_channel_weight {
    uint32_t channel;
    uint8_t weight;
} radioctl_channel_weight;

typedef struct radioctl_channel_weight_list {
    uint32_t count;
    radioctl_channel_weight *entries;
} radioctl_channel_weight_list;

typedef struct radioctl_mcs_count_tables {
    uint32_t count1;
    uint32_t count2;
    uint32_t *counters1;
    uint32_t *counters2;
} radioctl_mcs_count_tables;

RADIOCTL_API radioctl_channel_weight_list *radioctl_priv_create_channel_weight_list(uint32_t count);
/* One entry per frequency of the list: its channel number and weight 100. */
RADIOCTL_API radioctl_channel_weight_list *
radioctl_priv_get_prepared_channel_weight_list(const radioctl_channel_list *frequencies);
RADIOCTL_API void radioctl_priv_reset_channel_weight_list(radioctl_channel_weight_list *list);
RADIOCTL_API void radioctl_priv_free_channel_weight_list(radioctl_channel_weight_list *list);

RADIOCTL_API radioctl_mcs_count_tables *radioctl_create_mcs_count_tables(uint32_t count1,
                                                                         uint32_t count2);
RADIOCTL_API void radioctl_free_mcs_count_tables(radioctl_mcs_count_tables *t);

/* ---- The daemon's station records ------------------------------------------------------ */

/* Station history as the daemon keeps it: the public head, and entries with two
 * members that do not travel. */
typedef struct radioctl_priv_station_history_entry {
    uint8_t mac[RADIOCTL_MAC_ADDR_LEN];
    uint8_t value1;
    uint32_t value2;
    int32_t value3;
    int64_t local1; /* not carried */
    int64_t value4;
    int64_t value5;
    uint32_t local2; /* not carried */
    uint32_t value6;
    uint8_t value7;
    uint16_t value8;
    uint32_t value9;
    uint8_t value10;
    uint16_t value11;
} radioctl_priv_station_history_entry;

typedef struct radioctl_priv_station_history {
    uint32_t values[3];
    uint64_t value;
    uint32_t count;
    radioctl_priv_station_history_entry *entries;
} radioctl_priv_station_history;

RADIOCTL_API void radioctl_free_station_history(radioctl_priv_station_history *h);
RADIOCTL_API void radioctl_free_disconnected_clients_table(radioctl_mac_table *t);
RADIOCTL_API void radioctl_dump_scan_results(const radioctl_scan_table *t);
/* One INFO line per station: its MAC and state. */
RADIOCTL_API void dump_client_list(const radioctl_station_table *t);

/* ---- Private remote client and AP records -----------------------------------------------
 * The client record keeps the remote client entry's members in its own order;
 * each member is named after the entry member it holds. */
typedef struct radioctl_remote_client_priv {
    char *name; /* owned */
    uint8_t macs[3][RADIOCTL_MAC_ADDR_LEN];
    int32_t value1;
    uint8_t value2;
    uint32_t value3;
    uint8_t value9;
    int16_t value6;
    uint8_t value7;
    uint32_t value8;
    uint32_t counter0;
    uint32_t counter1;
    uint32_t counter2;
    uint32_t counter3;
    uint32_t counter5;
    uint32_t counter6;
    uint32_t counter7;
    uint32_t counter4;
    uint8_t value10;
    uint8_t value12;
    uint8_t value11;
    uint16_t value4;
    uint32_t value5;
} radioctl_remote_client_priv;

typedef struct radioctl_remote_ap_priv {
    char *name; /* owned */
    uint8_t value1;
    uint8_t mac[RADIOCTL_MAC_ADDR_LEN];
    int32_t value2;
    uint8_t value3;
    uint32_t values[5];
    uint8_t value4;
    uint8_t value5;
    radioctl_channel_info channel;
} radioctl_remote_ap_priv;

RADIOCTL_API radioctl_remote_client_priv *
radioctl_conv_remote_client_to_priv(const radioctl_remote_client_entry *entry);
RADIOCTL_API radioctl_remote_ap_priv *
radioctl_conv_remote_ap_to_priv(const radioctl_remote_ap_entry *entry);
RADIOCTL_API void radioctl_free_remote_client_priv(radioctl_remote_client_priv *p);
RADIOCTL_API void radioctl_free_remote_ap_priv(radioctl_remote_ap_priv *p);
/* Value cleaners for maps of private records. */
RADIOCTL_API void map_free_remote_client_priv(void *p);
RADIOCTL_API void map_free_remote_ap_priv(void *p);

/* A table of count entries, not zeroed (none for 0), or NULL. */
RADIOCTL_API radioctl_remote_client_table *radioctl_alloc_remote_client_table(uint32_t count);
RADIOCTL_API radioctl_remote_ap_table *radioctl_alloc_remote_ap_table(uint32_t count);
/* Free and clear an entry's name; every entry's, and the array. */
RADIOCTL_API void radioctl_cleanup_remote_client(radioctl_remote_client_entry *e);
RADIOCTL_API void radioctl_cleanup_remote_ap(radioctl_remote_ap_entry *e);
RADIOCTL_API void radioctl_cleanup_remote_client_table(radioctl_remote_client_table *t);
RADIOCTL_API void radioctl_cleanup_remote_ap_table(radioctl_remote_ap_table *t);
RADIOCTL_API void radioctl_free_remote_client_table(radioctl_remote_client_table *t);
RADIOCTL_API void radioctl_free_remote_ap_table(radioctl_remote_ap_table *t);
/* A new table of the first table's entries, then the second's; the entries move
 * and both inputs are freed (their records and arrays, not the names). With a
 * NULL input the result is NULL and neither table is freed. */
RADIOCTL_API radioctl_remote_client_table *
radioctl_concat_client_tables_and_free(radioctl_remote_client_table *first,
                                       radioctl_remote_client_table *second);

/* ---- Radio-measurement and BSS-transition requests ------------------------------------ */

#define RADIOCTL_RM_TYPE_CHANNEL_LOAD 3u
#define RADIOCTL_RM_TYPE_NOISE_HISTOGRAM 4u
#define RADIOCTL_RM_TYPE_FRAME 6u
#define RADIOCTL_RM_TYPE_STA_STATISTICS 7u
#define RADIOCTL_RM_MEASUREMENT_DURATION 200u

/* The request fields of the measurement type, in 802.11k order. */
typedef struct radioctl_rm_channel_request {
    uint8_t opclass;
    uint8_t channel;
    uint16_t randomization_interval;
    uint16_t measurement_duration;
    uint8_t frame_request_type; /* frame requests only */
    uint8_t frame_mac[RADIOCTL_MAC_ADDR_LEN]; /* frame requests only */
} radioctl_rm_channel_request;

typedef struct radioctl_rm_sta_stats_request {
    uint8_t peer_mac[RADIOCTL_MAC_ADDR_LEN];
    uint16_t randomization_interval;
    uint16_t measurement_duration;
    uint8_t group_identity;
} radioctl_rm_sta_stats_request;

typedef struct radioctl_rm_req_params {
    uint8_t type;
    uint8_t mac[RADIOCTL_MAC_ADDR_LEN];
    uint8_t reserved;
    union {
        radioctl_rm_channel_request channel;
        radioctl_rm_sta_stats_request sta_stats;
        uint8_t raw[76];
    } request;
    void *data; /* optional, owned: set by the caller, freed with the request */
} radioctl_rm_req_params;

typedef struct radioctl_bss_transition_mgmt_req_params {
    uint8_t mac[RADIOCTL_MAC_ADDR_LEN];
    uint8_t request_mode;
    uint8_t value;
    uint16_t disassociation_timer;
    uint8_t validity;
    radioctl_btm_candidate_table candidates;
} radioctl_bss_transition_mgmt_req_params;

/* 0, or -12 with *out NULL. */
RADIOCTL_API int radioctl_create_channel_load_rm_req_params(radioctl_rm_req_params **out,
                                                            const uint8_t *mac, uint8_t opclass,
                                                            uint8_t channel);
RADIOCTL_API int radioctl_create_noise_histo_rm_req_params(radioctl_rm_req_params **out,
                                                           const uint8_t *mac, uint8_t opclass,
                                                           uint8_t channel);
RADIOCTL_API int radioctl_create_frame_report_rm_req_params(radioctl_rm_req_params **out,
                                                            const uint8_t *mac, uint8_t opclass,
                                                            uint8_t channel,
                                                            const uint8_t *frame_mac);
RADIOCTL_API int radioctl_create_sta_stats_rm_req_params(radioctl_rm_req_params **out,
                                                         const uint8_t *mac, uint8_t group_identity,
                                                         const uint8_t *peer_mac);
RADIOCTL_API void radioctl_free_channel_load_req_param(radioctl_rm_req_params *p);
RADIOCTL_API void radioctl_free_noise_histo_req_param(radioctl_rm_req_params *p);
RADIOCTL_API void radioctl_free_frame_report_req_param(radioctl_rm_req_params *p);
RADIOCTL_API void radioctl_free_sta_stats_req_param(radioctl_rm_req_params *p);

/* 0, -12, or the candidate table initialiser's error (with *out NULL). */
RADIOCTL_API int radioctl_create_bss_transition_mgmt_req_params(
    radioctl_bss_transition_mgmt_req_params **out, const uint8_t *mac, uint8_t request_mode,
    uint8_t value, uint16_t disassociation_timer, uint8_t validity,
    const radioctl_btm_candidate_table *candidates);
RADIOCTL_API void
radioctl_free_bss_transition_mgmt_req_params(radioctl_bss_transition_mgmt_req_params *p);

/* ---- Hash-map keys ------------------------------------------------------------------------ */

RADIOCTL_API radioctl_channel_width radioctl_map_channel_width(uint32_t mhz);
RADIOCTL_API uint32_t radioctl_hash_mac(const void *mac);
RADIOCTL_API uint32_t radioctl_hash_param(const void *key);
RADIOCTL_API uint32_t radioctl_hash_channel(const void *channel);
RADIOCTL_API uint32_t radioctl_hash_fd(const void *fd);
RADIOCTL_API uint32_t radioctl_get_channel_key_size(void);
RADIOCTL_API uint32_t radioctl_get_mac_key_size(void);
RADIOCTL_API uint32_t radioctl_get_fd_key_size(void);

/* ---- Addresses, MACs, SSIDs, time ------------------------------------------------------------ */

typedef struct radioctl_ip_addr {
    uint8_t version; /* 4 or 6 */
    uint8_t addr[16];
} radioctl_ip_addr;

/* A newly allocated text in inet_ntop form, or NULL. */
RADIOCTL_API char *radioctl_addr_to_str(const radioctl_ip_addr *ip);
/* 0 for 00:00:00:00:00:00 and 00:00:00:00:00:FF (and NULL), 1 for every other
 * address, the broadcast address included. */
RADIOCTL_API int is_valid_MAC(const uint8_t *mac);
RADIOCTL_API int ssid_equal(const radioctl_ssid *left, const radioctl_ssid *right);
RADIOCTL_API int ssid_empty(const radioctl_ssid *ssid);
/* Monotonic milliseconds; INT64_MAX when the clock cannot be read. */
RADIOCTL_API int64_t radioctl_uptime_get(void);
RADIOCTL_API uint32_t radioctl_channel_info_to_channel(const radioctl_channel_info *ci);
RADIOCTL_API radioctl_radio_band
radioctl_channel_info_to_radio_band(const radioctl_channel_info *ci);

/* INFO lines, one per parameter, bounded by each value's length; keys, WPS
 * device passwords and RADIUS secrets are shown as "<secret>". */
RADIOCTL_API void dump_radioctl_param_list(const radioctl_param_list *list);

/* ---- Layouts --------------------------------------------------------------------------------- */

RADIOCTL_LAYOUT(radioctl_hal_configuration_entry, 44);
RADIOCTL_LAYOUT(radioctl_hal_radio_info_entry, 8);
RADIOCTL_LAYOUT(radioctl_hal_role_info_entry, 16);
RADIOCTL_LAYOUT(radioctl_channel_weight, 8);
RADIOCTL_LAYOUT(radioctl_ip_addr, 17);
RADIOCTL_AT(radioctl_rm_req_params, request, 8);
RADIOCTL_AT(radioctl_rm_channel_request, randomization_interval, 2);
RADIOCTL_AT(radioctl_rm_channel_request, frame_request_type, 6);
RADIOCTL_AT(radioctl_rm_sta_stats_request, randomization_interval, 6);
RADIOCTL_AT(radioctl_rm_sta_stats_request, group_identity, 10);
RADIOCTL_AT(radioctl_bss_transition_mgmt_req_params, disassociation_timer, 8);
RADIOCTL_LAYOUT(radioctl_priv_station_history_entry, 64);
#if RADIOCTL_PTR32
RADIOCTL_LAYOUT(radioctl_rm_req_params, 88);
RADIOCTL_AT(radioctl_rm_req_params, data, 84);
RADIOCTL_LAYOUT(radioctl_hw_info_entry, 56);
RADIOCTL_LAYOUT(radioctl_hw_infos, 40);
RADIOCTL_LAYOUT(radioctl_hal_configuration, 12);
RADIOCTL_LAYOUT(radioctl_bss_transition_mgmt_req_params, 20);
RADIOCTL_AT(radioctl_bss_transition_mgmt_req_params, candidates, 12);
RADIOCTL_LAYOUT(radioctl_remote_client_priv, 92);
RADIOCTL_LAYOUT(radioctl_remote_ap_priv, 56);
RADIOCTL_LAYOUT(radioctl_priv_station_history, 32);
#endif

RADIOCTL_END_DECLS

#endif
