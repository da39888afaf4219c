/* Public records and calls of the WLAN daemon's client library: parameter
 * lists, role lists, the connect and WPS records and the event blocks that
 * results and events arrive in; client connections and their requests.
 *
 * Everything here allocates with the standard allocator. */
#ifndef RADIOCTL_CLIENT_H
#define RADIOCTL_CLIENT_H

#include <stddef.h>
#include <stdint.h>
/* A freestanding build (the layout checks for the target) has no descriptor sets. */
#if !defined(__has_include) || __has_include(<sys/select.h>)
#include <sys/select.h>
#define RADIOCTL_HAVE_FD_SET 1
#endif

#include <radioctl/radioctl_api.h>
#include <radioctl/radioctl_str.h>
#include <radioctl/radioctl_tables.h>
#include <radioctl/radioctl_types.h>

RADIOCTL_BEGIN_DECLS

/* ---- Parameter lists ------------------------------------------------------------
 * One allocation: this head, then `length` bytes of items, each a u32 parameter
 * id, a u16 value length and that many value bytes, packed one after another,
 * all little-endian. `word` counts the items. A list grows in place, so the calls
 * that add to it take the list pointer by address and may move the list; on
 * failure the list is left as it was. */
typedef struct radioctl_param_list {
    uint32_t word;
    uint32_t length;
} radioctl_param_list;

/* One item as it lies in the list (unaligned: read its members by name only). */
typedef struct __attribute__((packed)) radioctl_param {
    uint32_t id;
    uint16_t length;
    uint8_t value[];
} radioctl_param;

#define RADIOCTL_PARAM_HEAD_LEN 6u

/* The item bytes of a list. */
#define RADIOCTL_PARAM_LIST_DATA(list) ((const uint8_t *)(list) + sizeof(radioctl_param_list))

typedef struct radioctl_param_iterator {
    const radioctl_param_list *list;
    uint32_t offset;
} radioctl_param_iterator;

/* An empty list, or NULL when memory is short. */
RADIOCTL_API radioctl_param_list *radioctl_param_list_create(void);
/* NULL is accepted. */
RADIOCTL_API void radioctl_param_list_destroy(radioctl_param_list *list);
/* Appends a parameter: 0; -22 without a list or with a NULL value of non-zero
 * length; -75 when the list would pass 4 GiB; -12 when memory is short. */
RADIOCTL_API int radioctl_param_list_push(radioctl_param_list **list, radioctl_param_id id,
                                          uint16_t length, const void *value);
/* Appends bytes to the value of the last parameter: 0; -22 without a list, on an
 * empty list or with a NULL value of non-zero length; -75 when that value would
 * pass 65535 bytes; -12 when memory is short. */
RADIOCTL_API int radioctl_param_list_add_value(radioctl_param_list **list, uint16_t length,
                                               const void *value);
/* 0, or -22 for a NULL iterator or list. */
RADIOCTL_API int radioctl_param_iterator_init(radioctl_param_iterator *it,
                                              const radioctl_param_list *list);
/* The next item, or NULL at the end. An item whose value would reach past the
 * list's length ends the walk: nothing outside the list is ever yielded. */
RADIOCTL_API const radioctl_param *radioctl_param_iterator_next(radioctl_param_iterator *it);

/* ---- Role lists -------------------------------------------------------------------
 * A role has the members of the RPC role in the same order. Of them, the role id
 * (the first int), the radio band (the third byte), the interface name (the first
 * text), the radio device name (the second text) and the radio id (the int after
 * the texts) are what callers use; the rest is passed on unchanged. */
typedef struct radioctl_role {
    int32_t id;
    int32_t value1;
    uint8_t value2;
    uint8_t value3;
    radioctl_radio_band band;
    char *ifname; /* owned */
    char *radio_name; /* owned */
    int32_t radio_id;
    uint16_t value6;
    uint8_t mac1[RADIOCTL_MAC_ADDR_LEN];
    uint8_t mac2[RADIOCTL_MAC_ADDR_LEN];
} radioctl_role;

typedef struct radioctl_role_list {
    uint32_t count;
    radioctl_role *roles;
} radioctl_role_list;

/* A list of count zeroed roles (none for 0), or NULL when memory is short. */
RADIOCTL_API radioctl_role_list *radioctl_role_list_create(uint32_t count);
/* Frees every role's names, the roles and the list; NULL is accepted. */
RADIOCTL_API void radioctl_role_list_release(radioctl_role_list *list);

/* ---- Connect and WPS records ------------------------------------------------------- */

typedef struct radioctl_credentials {
    radioctl_ssid ssid;
    radioctl_key key;
    uint8_t mac[RADIOCTL_MAC_ADDR_LEN];
    uint8_t value;
} radioctl_credentials;

typedef struct radioctl_connect_finished {
    int32_t status;
    uint8_t mac[RADIOCTL_MAC_ADDR_LEN];
    radioctl_credentials *credentials; /* owned, optional */
} radioctl_connect_finished;

typedef struct radioctl_connect_info {
    uint32_t value1;
    char value2;
    uint8_t value3;
} radioctl_connect_info;

typedef struct radioctl_connect_stop_info {
    int32_t id;
    uint8_t value;
} radioctl_connect_stop_info;

/* Frees the credentials and zeroes the record; NULL is accepted. */
RADIOCTL_API void radioctl_connect_finished_cleanup(radioctl_connect_finished *finished);

/* ---- Event blocks --------------------------------------------------------------------
 * One allocation each: the head, then count entries inline. */
typedef struct radioctl_ev_beacon_report_resp {
    uint8_t mac[RADIOCTL_MAC_ADDR_LEN];
    uint32_t count;
    radioctl_beacon_report reports[];
} radioctl_ev_beacon_report_resp;

typedef struct radioctl_ev_btm_resp {
    uint8_t mac[RADIOCTL_MAC_ADDR_LEN];
    uint8_t bytes[3];
    uint8_t target[RADIOCTL_MAC_ADDR_LEN];
    uint32_t count;
    radioctl_btm_candidate candidates[];
} radioctl_ev_btm_resp;

typedef struct radioctl_ev_rssi_update {
    uint8_t mac[RADIOCTL_MAC_ADDR_LEN];
    uint8_t bytes[3];
} radioctl_ev_rssi_update;

typedef struct radioctl_ev_medium_load_update {
    int32_t id;
    uint32_t value;
    uint8_t value1;
    uint8_t value2;
} radioctl_ev_medium_load_update;

typedef struct radioctl_ev_probe_request {
    uint8_t mac[RADIOCTL_MAC_ADDR_LEN];
    uint8_t bssid[RADIOCTL_MAC_ADDR_LEN];
    uint8_t bytes[3];
} radioctl_ev_probe_request;

/* ---- Interface statistics: 28 counters -------------------------------------------------- */

typedef struct radioctl_statistics_general {
    uint64_t bytes;
    uint64_t packets;
    uint64_t errors;
    uint64_t dropped;
} radioctl_statistics_general;

typedef struct radioctl_statistics {
    struct {
        radioctl_statistics_general unicast;
        radioctl_statistics_general multicast;
        uint64_t collisions;
        uint64_t err_length;
        uint64_t err_over;
        uint64_t err_crc;
        uint64_t err_frame;
        uint64_t err_fifo;
        uint64_t err_missed;
    } rx;
    struct {
        radioctl_statistics_general unicast;
        radioctl_statistics_general multicast;
        uint64_t err_aborted;
        uint64_t err_carrier;
        uint64_t err_fifo;
        uint64_t err_heartbeat;
        uint64_t err_window;
    } tx;
} radioctl_statistics;

/* ---- Client connections --------------------------------------------------------------
 * One handle per connection to the daemon: a client of each request program and a
 * listener on which the daemon calls back. All of a handle's calls come from one
 * thread; the library keeps no threads of its own. Callbacks run inside
 * radioctl_handle_action, radioctl_handle_timeout or, for requests the daemon
 * answers at once, inside the request call itself; they must not call
 * radioctl_deinit. */

typedef struct radioctl_handle radioctl_handle;

/* The only version radioctl_init accepts. */
#define RADIOCTL_CLIENT_VERSION 1
#define RADIOCTL_CLIENT_NAME_MAX 31u

/* Reports the listener's registration (0: connected) and, later, a failed
 * connection (any other status). */
typedef void (*radioctl_connection_state_cb)(radioctl_handle *handle, radioctl_status_t status);

/* What a client gives radioctl_init; copied there. The words are passed on
 * unchanged; the name (NUL-terminated) is announced with the listener. */
typedef struct radioctl_connection_record {
    radioctl_connection_state_cb state_cb;
    uint32_t words[4];
    char name[RADIOCTL_CLIENT_NAME_MAX + 1];
} radioctl_connection_record;

/* Connects and registers the listener through the synchronous program:
 * RADIOCTL_STATUS_SUCCESS (0) when the daemon took it at once (the state callback
 * has been given 0), RADIOCTL_STATUS_PENDING (2) when the daemon confirms it later
 * on the listener (the state callback reports the outcome), anything else for
 * failure (*handle NULL). The head of the registration and of every request
 * carries one value of the connection's own, by which the daemon finds the
 * listener for the results of asynchronous requests. */
RADIOCTL_API int radioctl_init(int version, const radioctl_connection_record *record,
                               radioctl_handle **handle);
/* Closes the connection; no pending callback runs afterwards. NULL is accepted. */
RADIOCTL_API void radioctl_deinit(radioctl_handle *handle);
#ifdef RADIOCTL_HAVE_FD_SET
/* Adds the handle's descriptors to the sets (the caller clears them) and writes
 * the highest one added, or -1, to *highest. 0, or -22 for absent arguments. */
RADIOCTL_API int radioctl_get_fds(radioctl_handle *handle, fd_set *read_set, fd_set *write_set,
                                  fd_set *except_set, int *highest);
/* Serves the ready descriptors (results, events). 0, or a negative errno value
 * (-107) once the daemon has gone away; never 5. */
RADIOCTL_API int radioctl_handle_action(radioctl_handle *handle, const fd_set *read_set,
                                        const fd_set *write_set, const fd_set *except_set);
#endif
/* Ends, with status 5 (TIMEOUT) and no result, the requests older than
 * RADIOCTL_REQUEST_TIMEOUT_MS. A second call right after does nothing more. */
RADIOCTL_API void radioctl_handle_timeout(radioctl_handle *handle);
/* The connection's descriptor while connected and registered, else -1. */
RADIOCTL_API int radioctl_get_client_connect_fd(radioctl_handle *handle);
/* Forgets a pending request: its callback never runs. 0, -2 when no request of
 * that id is pending on the handle, -22 without a handle. */
RADIOCTL_API int radioctl_request_cancel(radioctl_handle *handle, uint32_t request_id);

/* How long the library itself keeps a request of the asynchronous program and
 * waits for the reply of the synchronous one. */
#define RADIOCTL_REQUEST_TIMEOUT_MS 30000u
#define RADIOCTL_SYNC_REPLY_TIMEOUT_MS 2000u

/* ---- Requests ----------------------------------------------------------------------------
 * Every request returns 0 when its callback has already run (the synchronous
 * program answered inside the call; *request_id is then 0), 2 when it was sent
 * and its callback follows (*request_id, when given, holds its id for
 * radioctl_request_cancel), and any other value when it could not be sent (the
 * callback never runs). A callback gets the handle, the caller's context, the
 * status word (0 success, 5 when no answer came) and the result, which is NULL
 * unless the status is 0 and lives only until the callback returns. */

typedef void (*radioctl_status_cb)(radioctl_handle *handle, void *context, radioctl_status_t status,
                                   const void *result);
typedef void (*radioctl_roles_cb)(radioctl_handle *handle, void *context, radioctl_status_t status,
                                  const radioctl_role_list *roles);
typedef void (*radioctl_param_list_cb)(radioctl_handle *handle, void *context,
                                       radioctl_status_t status, const radioctl_param_list *list);
typedef void (*radioctl_scan_cb)(radioctl_handle *handle, void *context, radioctl_status_t status,
                                 const radioctl_scan_table *table);
typedef void (*radioctl_nf_scan_cb)(radioctl_handle *handle, void *context,
                                    radioctl_status_t status,
                                    const radioctl_noisefloor_table *table);
typedef void (*radioctl_radar_events_cb)(radioctl_handle *handle, void *context,
                                         radioctl_status_t status,
                                         const radioctl_radar_event_table *table);
typedef void (*radioctl_radio_load_cb)(radioctl_handle *handle, void *context,
                                       radioctl_status_t status,
                                       const radioctl_radio_load_table *table);
typedef void (*radioctl_channel_list_cb)(radioctl_handle *handle, void *context,
                                         radioctl_status_t status,
                                         const radioctl_channel_list *list);
typedef void (*radioctl_stations_cb)(radioctl_handle *handle, void *context,
                                     radioctl_status_t status, const radioctl_station_table *table);
typedef void (*radioctl_stats_cb)(radioctl_handle *handle, void *context, radioctl_status_t status,
                                  const radioctl_statistics *stats);

RADIOCTL_API int radioctl_cfg_get_roles(radioctl_handle *handle, void *context,
                                        radioctl_roles_cb callback, uint32_t *request_id);
RADIOCTL_API int radioctl_cfg_get_role_config(radioctl_handle *handle, void *context,
                                              int32_t role_id, radioctl_param_list_cb callback,
                                              uint32_t *request_id);
RADIOCTL_API int radioctl_cfg_get_role_state(radioctl_handle *handle, void *context,
                                             int32_t role_id, radioctl_param_list_cb callback,
                                             uint32_t *request_id);
RADIOCTL_API int radioctl_env_start_scan(radioctl_handle *handle, void *context, int32_t radio_id,
                                         radioctl_status_cb callback, uint32_t *request_id);
RADIOCTL_API int radioctl_env_get_scan(radioctl_handle *handle, void *context, int32_t radio_id,
                                       radioctl_scan_cb callback, uint32_t *request_id);
RADIOCTL_API int radioctl_env_get_nf_scan(radioctl_handle *handle, void *context, int32_t radio_id,
                                          radioctl_nf_scan_cb callback, uint32_t *request_id);
RADIOCTL_API int radioctl_env_get_radar_events(radioctl_handle *handle, void *context,
                                               radioctl_radar_events_cb callback,
                                               uint32_t *request_id);
/* The three words are the daemon's; they are passed on unchanged. */
RADIOCTL_API int radioctl_env_get_radio_load(radioctl_handle *handle, void *context,
                                             int32_t radio_id, int32_t word1, int32_t word2,
                                             int32_t word3, radioctl_radio_load_cb callback,
                                             uint32_t *request_id);
RADIOCTL_API int radioctl_env_get_channel_list(radioctl_handle *handle, void *context,
                                               int32_t radio_id, radioctl_channel_list_cb callback,
                                               uint32_t *request_id);
RADIOCTL_API int radioctl_get_stations(radioctl_handle *handle, void *context, int32_t role_id,
                                       radioctl_stations_cb callback, uint32_t *request_id);
RADIOCTL_API int radioctl_get_stats(radioctl_handle *handle, void *context, int32_t role_id,
                                    radioctl_stats_cb callback, uint32_t *request_id);
/* state: 1 disconnect, 2 authorized, 3 not authorized. */
RADIOCTL_API int radioctl_set_station_state(radioctl_handle *handle, void *context, int32_t role_id,
                                            const uint8_t mac[RADIOCTL_MAC_ADDR_LEN], uint8_t state,
                                            radioctl_status_cb callback, uint32_t *request_id);

RADIOCTL_LAYOUT(radioctl_param_list, 8);
RADIOCTL_LAYOUT(radioctl_param, 6);
RADIOCTL_AT(radioctl_param, length, 4);
RADIOCTL_LAYOUT(radioctl_credentials, 107);
RADIOCTL_AT(radioctl_credentials, key, 34);
RADIOCTL_AT(radioctl_credentials, mac, 100);
RADIOCTL_LAYOUT(radioctl_connect_info, 8);
RADIOCTL_LAYOUT(radioctl_connect_stop_info, 8);
RADIOCTL_LAYOUT(radioctl_ev_beacon_report_resp, 16);
RADIOCTL_AT(radioctl_ev_beacon_report_resp, count, 8);
RADIOCTL_LAYOUT(radioctl_ev_btm_resp, 20);
RADIOCTL_AT(radioctl_ev_btm_resp, target, 9);
RADIOCTL_AT(radioctl_ev_btm_resp, count, 16);
RADIOCTL_LAYOUT(radioctl_ev_rssi_update, 9);
RADIOCTL_LAYOUT(radioctl_ev_medium_load_update, 12);
RADIOCTL_LAYOUT(radioctl_ev_probe_request, 15);
RADIOCTL_LAYOUT(radioctl_statistics, 224);
#if RADIOCTL_PTR32
RADIOCTL_LAYOUT(radioctl_role, 40);
RADIOCTL_AT(radioctl_role, ifname, 12);
RADIOCTL_AT(radioctl_role, radio_id, 20);
RADIOCTL_AT(radioctl_role, mac2, 32);
RADIOCTL_LAYOUT(radioctl_role_list, 8);
RADIOCTL_LAYOUT(radioctl_connect_finished, 16);
RADIOCTL_LAYOUT(radioctl_connection_record, 52);
RADIOCTL_AT(radioctl_connection_record, name, 20);
#endif

RADIOCTL_END_DECLS

#endif
