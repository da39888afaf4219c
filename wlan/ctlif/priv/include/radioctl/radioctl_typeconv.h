/* Conversion between the records the daemon and the clients work with and the
 * RPC records.
 *
 * Daemon side (into RPC form): every output is first set empty (count 0, no
 * array); a NULL or empty input leaves it so; a failure logs, leaves it empty and
 * leaves nothing allocated. Entry arrays these functions allocate without a
 * release of their own are freed with free() (or by xdr_free on the result that
 * holds them).
 *
 * Client side (from RPC form): public tables are made with the radioctl_types_
 * creators and released with their free functions; role lists with
 * radioctl_role_list_release, parameter lists with radioctl_param_list_destroy.
 * The names in remote client and AP tables made from an RPC result point into
 * that result: such a table is usable while the result lives, and is released
 * with radioctl_types_remote_client_table_free or _remote_ap_table_free (which
 * leave the names), never with radioctl_cleanup_remote_client_table.
 *
 * The parameter conversions read each public value only within its length: a
 * value shorter than its parameter's width, or a MAC list whose count needs more
 * bytes than it has, is skipped with one log line. Values are little-endian. */
#ifndef RADIOCTL_TYPECONV_H
#define RADIOCTL_TYPECONV_H

#include <stddef.h>
#include <stdint.h>

#include <radioctl/radioctl_api.h>
#include <radioctl/radioctl_cfg.h>
#include <radioctl/radioctl_client.h>
#include <radioctl/radioctl_priv.h>
#include <radioctl/radioctl_rpc_records.h>
#include <radioctl/radioctl_tables.h>

RADIOCTL_BEGIN_DECLS

/* ---- Daemon side -------------------------------------------------------------------- */

RADIOCTL_API void radioctl_typeconv_get_scan(const radioctl_scan_table *in,
                                             radioctl_rpc_env_scan_table *out);
RADIOCTL_API void radioctl_typeconv_get_nf_scan(const radioctl_noisefloor_table *in,
                                                uint32_t *count,
                                                radioctl_rpc_env_nf_entry **entries);
RADIOCTL_API void radioctl_typeconv_station(const radioctl_station_entry *in,
                                            radioctl_rpc_station_entry *out);
RADIOCTL_API void radioctl_typeconv_stations(const radioctl_station_table *in, uint32_t *count,
                                             radioctl_rpc_station_entry **entries);
RADIOCTL_API void
radioctl_typeconv_disconnected_stations(const radioctl_mac_table *in, uint32_t *count,
                                        radioctl_rpc_disconnected_station_entry **entries);
RADIOCTL_API void radioctl_typeconv_station_history(const radioctl_priv_station_history *in,
                                                    radioctl_rpc_station_history *out);
RADIOCTL_API void radioctl_typeconv_sta_hist_table_release(radioctl_rpc_station_history *h);
RADIOCTL_API void radioctl_typeconv_radar_events(const radioctl_radar_event_table *in,
                                                 uint32_t *count,
                                                 radioctl_rpc_env_radar_event_entry **entries);
/* A load byte of 255 (no measurement) gives 0 in both bytes of its pair. */
RADIOCTL_API void radioctl_typeconv_radio_load_table(const radioctl_radio_load_table *in,
                                                     uint32_t *count,
                                                     radioctl_rpc_env_radio_load_entry **entries);
/* Count and entries only: the caller fills the RPC table's first member. */
RADIOCTL_API void radioctl_typeconv_radio_airtime_table(const radioctl_radio_airtime_table *in,
                                                        uint32_t *count,
                                                        radioctl_rpc_env_airtime_entry **entries);
RADIOCTL_API void radioctl_typeconv_channel_list(const radioctl_channel_list *in, uint32_t *count,
                                                 radioctl_rpc_env_channel_entry **entries);
RADIOCTL_API void radioctl_typeconv_stats(const radioctl_statistics *in,
                                          radioctl_rpc_statistics *out);

/* Arrays of count pointers to private records (a NULL pointer gives a zeroed
 * entry); every member goes back to the place of the entry it came from. */
RADIOCTL_API void radioctl_typeconv_remote_clients(const radioctl_remote_client_priv *const *in,
                                                   uint32_t in_count,
                                                   radioctl_rpc_remote_client_entry **out,
                                                   uint32_t *out_count);
RADIOCTL_API void radioctl_typeconv_remote_clients_release(radioctl_rpc_remote_client_entry *e,
                                                           uint32_t count);
RADIOCTL_API void radioctl_typeconv_remote_aps(const radioctl_remote_ap_priv *const *in,
                                               uint32_t in_count,
                                               radioctl_rpc_remote_ap_entry **out,
                                               uint32_t *out_count);
RADIOCTL_API void radioctl_typeconv_remote_aps_release(radioctl_rpc_remote_ap_entry *e,
                                                       uint32_t count);

RADIOCTL_API void radioctl_typeconv_radioctl_btm_candidate_table_to_rpc(
    const radioctl_btm_candidate_table *in, radioctl_rpc_btm_candidate **out, uint32_t *count);
RADIOCTL_API void radioctl_typeconv_rpc_btm_candidate_table_release(radioctl_rpc_btm_candidate *e);

/* ids: size_bytes / 4 role ids. 0, -22 or -12. */
RADIOCTL_API int radioctl_typeconv_role_list(const int32_t *ids, uint32_t size_bytes,
                                             radioctl_param_rpc_role_list *out);

/* The parameters whose ids the RPC union carries; the count written is the
 * number converted. */
RADIOCTL_API void radioctl_typeconv_paramlist(const radioctl_param_list *list, uint32_t *count,
                                              radioctl_rpc_param **params);
/* The same for a request's parameter member: 0, -22 for NULL outputs or a list
 * the iterator refuses, -12 when memory is short. */
RADIOCTL_API int radioctl_typeconv_call_args_param_list(const radioctl_param_list *list,
                                                        uint32_t *count,
                                                        radioctl_rpc_param **params);
RADIOCTL_API void radioctl_typeconv_paramlist_release(uint32_t count, radioctl_rpc_param *params);

/* A packed MAC list value of length bytes: 0, -22 (too short, or NULL) or -12. */
RADIOCTL_API int radioctl_typeconv_mac_acl(const uint8_t *value, uint32_t length,
                                           radioctl_param_rpc_mac_access_list *out);
RADIOCTL_API void radioctl_typeconv_release_mac_acl(radioctl_param_rpc_mac_access_list *acl);
RADIOCTL_API void radioctl_typeconv_radius_server_param(const radioctl_cfg_radius_server *in,
                                                        radioctl_param_rpc_radius_server *out);

/* 0 or -12 (everything built so far freed, out zeroed); -22 for NULL. */
RADIOCTL_API int radioctl_typeconv_beacon_report_request_params_to_rpc(
    const radioctl_beacon_report_rrm_req_params *in, radioctl_rpc_beacon_request *out);
RADIOCTL_API void
radioctl_typeconv_cleanup_radioctl_rpc_beacon_request(radioctl_rpc_beacon_request *r);
RADIOCTL_API void radioctl_typeconv_radioctl_beacon_report_table_to_rpc(
    const radioctl_beacon_report_table *in, radioctl_rpc_beacon_report **out, uint32_t *count);
RADIOCTL_API void radioctl_typeconv_rpc_beacon_report_table_release(radioctl_rpc_beacon_report *e);

/* Names duplicated; a NULL name becomes "<invalid>". */
RADIOCTL_API void radioctl_typeconv_radioctl_role(const radioctl_role *in, radioctl_rpc_role *out);
RADIOCTL_API void radioctl_typeconv_radioctl_role_release(radioctl_rpc_role *r);

RADIOCTL_API void radioctl_typeconv_acs_channel_weight(const radioctl_channel_weight_list *in,
                                                       radioctl_rpc_priv_acs_channel_weight **out,
                                                       uint32_t *count);
RADIOCTL_API void
radioctl_typeconv_acs_channel_weight_release(radioctl_rpc_priv_acs_channel_weight *w);

/* Events: 0, -22 for NULL, -12 when memory is short (out left empty). */
RADIOCTL_API int
radioctl_typeconv_ev_to_rpc_beacon_report_resp(const radioctl_ev_beacon_report_resp *in,
                                               radioctl_rpc_ev_beacon_report_resp *out);
RADIOCTL_API void
radioctl_typeconv_ev_to_rpc_beacon_report_resp_release(radioctl_rpc_ev_beacon_report_resp *ev);
RADIOCTL_API int radioctl_typeconv_ev_to_rpc_btm_response(const radioctl_ev_btm_resp *in,
                                                          radioctl_rpc_ev_btm_resp *out);
RADIOCTL_API void radioctl_typeconv_ev_to_rpc_btm_response_release(radioctl_rpc_ev_btm_resp *ev);
RADIOCTL_API void radioctl_typeconv_ev_to_rpc_rssi_update(const radioctl_ev_rssi_update *in,
                                                          radioctl_rpc_ev_rssi_update *out);
RADIOCTL_API void
radioctl_typeconv_ev_to_rpc_medium_load_update(const radioctl_ev_medium_load_update *in,
                                               radioctl_rpc_ev_medium_load_update *out);
RADIOCTL_API void radioctl_typeconv_ev_to_rpc_probe_request(const radioctl_ev_probe_request *in,
                                                            radioctl_rpc_ev_probe_request *out);

RADIOCTL_API int radioctl_typeconv_credentials_to_rpc(const radioctl_credentials *in,
                                                      radioctl_rpc_credentials *out);
RADIOCTL_API int radioctl_typeconv_radioctl_connect_info_to_rpc(const radioctl_connect_info *in,
                                                                radioctl_rpc_connect_info *out);
RADIOCTL_API int
radioctl_typeconv_radioctl_connect_stop_info_to_rpc(const radioctl_connect_stop_info *in,
                                                    radioctl_rpc_connect_stop_info *out);
/* 0, or -12 with out cleaned. */
RADIOCTL_API int
radioctl_typeconv_radioctl_connect_finished_to_rpc(const radioctl_connect_finished *in,
                                                   radioctl_rpc_connect_finished *out);

/* ---- Client side ------------------------------------------------------------------------ */

RADIOCTL_API radioctl_scan_table *
radioctl_typeconv_sync_result_get_scan(const radioctl_rpc_env_scan_table *in);
RADIOCTL_API radioctl_noisefloor_table *
radioctl_typeconv_sync_result_get_nf_scan(const radioctl_rpc_env_nf_entry *entries, uint32_t count);
RADIOCTL_API radioctl_radar_event_table *
radioctl_typeconv_sync_result_radar_events(const radioctl_rpc_env_radar_event_entry *entries,
                                           uint32_t count);
RADIOCTL_API radioctl_radio_load_table *
radioctl_typeconv_sync_result_radio_load(const radioctl_rpc_env_radio_load_entry *entries,
                                         uint32_t count);
RADIOCTL_API radioctl_channel_list *
radioctl_typeconv_sync_result_channel_list(const radioctl_rpc_env_channel_entry *entries,
                                           uint32_t count);
RADIOCTL_API radioctl_mac_table *radioctl_typeconv_sync_result_get_disconnected_stations(
    const radioctl_rpc_disconnected_station_entry *entries, uint32_t count);
RADIOCTL_API radioctl_remote_client_table *
radioctl_typeconv_sync_result_remote_clients(const radioctl_rpc_remote_client_entry *entries,
                                             uint32_t count);
RADIOCTL_API radioctl_remote_ap_table *
radioctl_typeconv_sync_result_remote_aps(const radioctl_rpc_remote_ap_entry *entries,
                                         uint32_t count);
/* The first of the three trailing bytes becomes 0 or 1. */
RADIOCTL_API void radioctl_typeconv_sync_result_station(const radioctl_rpc_station_entry *in,
                                                        radioctl_station_entry *out);
RADIOCTL_API radioctl_station_table *
radioctl_typeconv_sync_result_get_stations(const radioctl_rpc_station_entry *entries,
                                           uint32_t count);
RADIOCTL_API radioctl_station_history *
radioctl_typeconv_sync_result_get_station_history(const radioctl_rpc_station_history *in);
/* 0, -22 or -12 (target left zeroed). */
RADIOCTL_API int radioctl_typeconv_sync_result_deep_copy_role(const radioctl_rpc_role *in,
                                                              radioctl_role *out);
RADIOCTL_API void radioctl_typeconv_deep_copy_role_release(radioctl_role *r);
RADIOCTL_API radioctl_role_list *
radioctl_typeconv_sync_result_get_roles(const radioctl_rpc_role *roles, uint32_t count);
RADIOCTL_API radioctl_param_list *
radioctl_typeconv_sync_result_get_param_list(uint32_t count, const radioctl_rpc_param *params);
/* Appends the parameters to *list, creating it when NULL: 0, -22 for NULL
 * arguments, -12 when no list could be made. A parameter that cannot be pushed
 * is logged and skipped. */
RADIOCTL_API int radioctl_typeconv_regain_paramlist(uint32_t count,
                                                    const radioctl_rpc_param *params,
                                                    radioctl_param_list **list);
RADIOCTL_API void radioctl_typeconv_sync_result_stats(const radioctl_rpc_statistics *in,
                                                      radioctl_statistics *out);
RADIOCTL_API radioctl_channel_weight_list *
radioctl_typeconv_get_acs_channel_weight_list(const radioctl_rpc_priv_acs_channel_weight *weights,
                                              uint32_t count);
/* 0; -22 for NULL or a channel above 255; -12. */
RADIOCTL_API int radioctl_typeconv_rpc_btm_candidate_table_to_radioctl(
    const radioctl_rpc_btm_candidate *entries, uint32_t count, radioctl_btm_candidate_table *out);
/* 0 or a negative errno value, with the public record cleared. */
RADIOCTL_API int
radioctl_typeconv_beacon_report_request_params_from_rpc(const radioctl_rpc_beacon_request *in,
                                                        radioctl_beacon_report_rrm_req_params *out);
/* A new event block and its size in bytes (0 and NULL on failure). */
RADIOCTL_API radioctl_ev_beacon_report_resp *
radioctl_typeconv_rpc_to_ev_beacon_report_resp(const radioctl_rpc_ev_beacon_report_resp *in,
                                               size_t *size);
RADIOCTL_API radioctl_ev_btm_resp *
radioctl_typeconv_rpc_to_ev_btm_response(const radioctl_rpc_ev_btm_resp *in, size_t *size);

RADIOCTL_API int radioctl_typeconv_credentials_from_rpc(const radioctl_rpc_credentials *in,
                                                        radioctl_credentials *out);
RADIOCTL_API int
radioctl_typeconv_radioctl_connect_info_from_rpc(const radioctl_rpc_connect_info *in,
                                                 radioctl_connect_info *out);
RADIOCTL_API int
radioctl_typeconv_radioctl_connect_stop_info_from_rpc(const radioctl_rpc_connect_stop_info *in,
                                                      radioctl_connect_stop_info *out);
/* 0, or -12 with out cleaned by radioctl_connect_finished_cleanup. */
RADIOCTL_API int
radioctl_typeconv_radioctl_connect_finished_from_rpc(const radioctl_rpc_connect_finished *in,
                                                     radioctl_connect_finished *out);

RADIOCTL_API void radioctl_typeconv_cleanup_radioctl_rpc_credentials(radioctl_rpc_credentials *r);
RADIOCTL_API void radioctl_typeconv_cleanup_radioctl_rpc_connect_info(radioctl_rpc_connect_info *r);
RADIOCTL_API void
radioctl_typeconv_cleanup_radioctl_rpc_connect_stop_info(radioctl_rpc_connect_stop_info *r);
/* Frees the credentials, then zeroes the record. */
RADIOCTL_API void
radioctl_typeconv_cleanup_radioctl_rpc_connect_finished(radioctl_rpc_connect_finished *r);

/* The public and RPC forms these conversions copy as whole records. */
RADIOCTL_RPC_SAME(radioctl_rpc_credentials, radioctl_credentials);
RADIOCTL_RPC_SAME(radioctl_rpc_priv_acs_channel_weight, radioctl_channel_weight);
RADIOCTL_RPC_SAME(radioctl_rpc_statistics, radioctl_statistics);
RADIOCTL_RPC_SAME(radioctl_rpc_station_history_entry, radioctl_station_history_entry);

RADIOCTL_END_DECLS

#endif
