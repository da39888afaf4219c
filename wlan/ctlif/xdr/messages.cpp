// XDR routines of the requests, asynchronous results and events.
#include "records.h"

using namespace radioctl_xdr;

namespace {

// Wraps the header routine so callers can pass the header by reference. Every request and result
// routine below processes it before any other field, so the header always leads the stream.
bool head(XDR *x, radioctl_arg_head &h) { return xdr_radioctl_arg_head(x, &h); }
// Result prefix: the common header followed by a status. Because && stops at the first false, the
// status is not processed once the header step fails.
bool head_status(XDR *x, radioctl_arg_head &h, radioctl_status_t &s) {
    return head(x, h) && xdr_radioctl_status_t(x, &s);
}

} // namespace

// The macros expand to complete routine definitions at the point of use. They are used only inside
// the extern "C" block, so the routines they generate get C linkage like the hand-written ones.
#define HEAD_ONLY(name)                                                                            \
    bool_t xdr_radioctl_arg_##name(XDR *x, radioctl_arg_##name *p) { return head(x, p->head); }
// Layout is the header, then a radioctl_id_t naming the target.
#define HEAD_ID(name)                                                                              \
    bool_t xdr_radioctl_arg_##name(XDR *x, radioctl_arg_##name *p) {                               \
        return head(x, p->head) && xdr_radioctl_id_t(x, &p->id);                                   \
    }
// Layout is the header, the id, then an unsigned value, in that order. For example,
// get_role_history goes on the wire as head, id, value.
#define HEAD_ID_U32(name)                                                                          \
    bool_t xdr_radioctl_arg_##name(XDR *x, radioctl_arg_##name *p) {                               \
        return head(x, p->head) && xdr_radioctl_id_t(x, &p->id) && vek_xdr_u_int(x, &p->value);    \
    }
// Layout is the header followed directly by an unsigned value, with no id between them.
#define HEAD_U32(name)                                                                             \
    bool_t xdr_radioctl_arg_##name(XDR *x, radioctl_arg_##name *p) {                               \
        return head(x, p->head) && vek_xdr_u_int(x, &p->value);                                    \
    }
// A result carrying one counted array of entries.
#define CB_ENTRIES(name, entry)                                                                    \
    bool_t xdr_radioctl_arg_cb_##name(XDR *x, radioctl_arg_cb_##name *p) {                         \
        bool ok = head_status(x, p->head, p->status) &&                                            \
                  Stream{x}.array(p->entries, p->entries_count, xdr_##entry);                      \
        return finish(x, p, ok, proc(xdr_radioctl_arg_cb_##name));                                 \
    }
// An event argument encoded exactly as its event record.
#define EV(name, record)                                                                           \
    bool_t xdr_radioctl_arg_ev_##name(XDR *x, radioctl_arg_ev_##name *p) {                         \
        return xdr_radioctl_rpc_##record(x, &p->ev);                                               \
    }

extern "C" {

// ---- Requests ---------------------------------------------------------------------

bool_t xdr_radioctl_arg(XDR *x, radioctl_arg *p) { return head(x, p->head); }
// These requests have no body. Their wire form is only the header, the same as the plain
// xdr_radioctl_arg routine above.
HEAD_ONLY(unregister_listener)
HEAD_ONLY(cfg_get_roles)
HEAD_ONLY(env_get_radar_events)
HEAD_ONLY(get_disconnected_stations)
HEAD_ONLY(get_remote_stations)
HEAD_ONLY(dbg_prepare_trace)
HEAD_ONLY(dbg_dump_sysprt_modules)

bool_t xdr_radioctl_arg_register_listener(XDR *x, radioctl_arg_register_listener *p) {
    // v wraps the same handle x that head and xdr_radioctl_listener_type use. The fields are
    // processed in exactly the order written, and that order is the wire layout both sides must
    // share.
    Stream v{x};
    // address and name are each passed RADIOCTL_RPC_SHORT_TEXT_MAX as their bound. If any step
    // fails, the later fields are skipped and ok is false.
    bool ok = head(x, p->head) && v.string(p->address, RADIOCTL_RPC_SHORT_TEXT_MAX) &&
              v.string(p->name, RADIOCTL_RPC_SHORT_TEXT_MAX) && v.i32(p->port) &&
              xdr_radioctl_listener_type(x, &p->type);
    // The chain's result and this routine, taken through proc, are handed to finish, and finish's
    // value is returned. Every routine in this file that carries a string or counted array follows
    // this pattern; the fixed-field routines return their chain directly.
    return finish(x, p, ok, proc(xdr_radioctl_arg_register_listener));
}

// The value is handled as a signed int, so HEAD_U32, which uses the unsigned routine, cannot
// generate this one.
bool_t xdr_radioctl_arg_say_hello(XDR *x, radioctl_arg_say_hello *p) {
    return head(x, p->head) && vek_xdr_int(x, &p->value);
}

// The header is followed by an unsigned trigger value.
HEAD_U32(event_trigger)

bool_t xdr_radioctl_arg_set_log_lvl(XDR *x, radioctl_arg_set_log_lvl *p) {
    // The module name comes first, then the signed level.
    Stream v{x};
    // The module name shares the same RADIOCTL_RPC_SHORT_TEXT_MAX bound as the listener strings.
    bool ok =
        head(x, p->head) && v.string(p->module, RADIOCTL_RPC_SHORT_TEXT_MAX) && v.i32(p->level);
    // Goes through finish because the argument holds a string.
    return finish(x, p, ok, proc(xdr_radioctl_arg_set_log_lvl));
}

// Each of these requests names its target only by id.
HEAD_ID(cfg_get_role_config)
HEAD_ID(cfg_get_role_state)
HEAD_ID(connect_status)
HEAD_ID(env_start_scan)
HEAD_ID(env_get_scan)
HEAD_ID(env_get_nf_scan)
HEAD_ID(env_get_radio_airtime_week)
HEAD_ID(env_get_channel_list)
HEAD_ID(get_stations)
HEAD_ID(get_stats)

bool_t xdr_radioctl_arg_connect_start(XDR *x, radioctl_arg_connect_start *p) {
    // The header is followed by the nested connect_info record.
    return head(x, p->head) && xdr_radioctl_rpc_connect_info(x, &p->info);
}

// Same layout as connect_start. It still needs its own routine because the argument struct type
// differs.
bool_t xdr_radioctl_arg_connect_start_pretrigger(XDR *x, radioctl_arg_connect_start_pretrigger *p) {
    return head(x, p->head) && xdr_radioctl_rpc_connect_info(x, &p->info);
}

// The header is followed by the stop info record rather than an id.
bool_t xdr_radioctl_arg_connect_stop(XDR *x, radioctl_arg_connect_stop *p) {
    return head(x, p->head) && xdr_radioctl_rpc_connect_stop_info(x, &p->info);
}

bool_t xdr_radioctl_arg_env_get_radio_load(XDR *x, radioctl_arg_env_get_radio_load *p) {
    // Three signed values follow the id in the fixed order value1, value2, value3. No array is
    // involved, so the chain is returned directly without finish.
    Stream v{x};
    return head(x, p->head) && xdr_radioctl_id_t(x, &p->id) && v.i32(p->value1) &&
           v.i32(p->value2) && v.i32(p->value3);
}

bool_t
xdr_radioctl_arg_env_set_qualified_channel_list(XDR *x,
                                                radioctl_arg_env_set_qualified_channel_list *p) {
    // The channel array and its count are handled together. They are reached only after both the
    // header and the id have succeeded.
    bool ok = head(x, p->head) && xdr_radioctl_id_t(x, &p->id) &&
              Stream{x}.array(p->channels, p->channels_count, xdr_radioctl_rpc_env_channel_entry);
    return finish(x, p, ok, proc(xdr_radioctl_arg_env_set_qualified_channel_list));
}

// A station is addressed by MAC alone, with no id.
bool_t xdr_radioctl_arg_remove_station(XDR *x, radioctl_arg_remove_station *p) {
    return head(x, p->head) && xdr_radioctl_param_rpc_mac_addr(x, &p->mac);
}

// The MAC comes before the unsigned value. Unlike get_role_history, there is no id.
bool_t xdr_radioctl_arg_get_station_history(XDR *x, radioctl_arg_get_station_history *p) {
    return head(x, p->head) && xdr_radioctl_param_rpc_mac_addr(x, &p->mac) &&
           vek_xdr_u_int(x, &p->value);
}

// Each of these shares the head, id, value layout.
HEAD_ID_U32(get_role_history)
HEAD_ID_U32(dbg_dump_successful_role_transitions)
HEAD_ID_U32(dbg_dump_failed_role_transitions)

bool_t xdr_radioctl_arg_set_station_state(XDR *x, radioctl_arg_set_station_state *p) {
    // Order on the wire is id, then MAC, then the new station state.
    return head(x, p->head) && xdr_radioctl_id_t(x, &p->id) &&
           xdr_radioctl_param_rpc_mac_addr(x, &p->mac) && xdr_radioctl_station_state(x, &p->state);
}

// Both debug requests carry only an unsigned value after the header.
HEAD_U32(dbg_set_power_rate)
HEAD_U32(dbg_dump_cfg_sm_history)

bool_t xdr_radioctl_arg_dbg_support_data(XDR *x, radioctl_arg_dbg_support_data *p) {
    Stream v{x};
    // The two texts surround a single byte, and each goes through Stream's text helper rather than
    // the bounded string helper.
    bool ok = head(x, p->head) && v.text(p->text1) && v.u8(p->value) && v.text(p->text2);
    return finish(x, p, ok, proc(xdr_radioctl_arg_dbg_support_data));
}

// Register and unregister share this layout, so one event value encodes either request.
bool_t xdr_radioctl_arg_register_event_listener(XDR *x, radioctl_arg_register_event_listener *p) {
    return head(x, p->head) && xdr_radioctl_event(x, &p->event);
}

bool_t xdr_radioctl_arg_unregister_event_listener(XDR *x,
                                                  radioctl_arg_unregister_event_listener *p) {
    return head(x, p->head) && xdr_radioctl_event(x, &p->event);
}

// The nested beacon request record follows the MAC, and the result goes through finish like the
// array-carrying routines.
bool_t xdr_radioctl_arg_request_beacon_report(XDR *x, radioctl_arg_request_beacon_report *p) {
    bool ok = head(x, p->head) && xdr_radioctl_param_rpc_mac_addr(x, &p->mac) &&
              xdr_radioctl_rpc_beacon_request(x, &p->request);
    return finish(x, p, ok, proc(xdr_radioctl_arg_request_beacon_report));
}

// Channel load, noise histogram and frame report all start with MAC, operating class, channel.
bool_t xdr_radioctl_arg_request_channel_load(XDR *x, radioctl_arg_request_channel_load *p) {
    return head(x, p->head) && xdr_radioctl_param_rpc_mac_addr(x, &p->mac) &&
           xdr_radioctl_opclass(x, &p->opclass) && xdr_radioctl_channel(x, &p->channel);
}

bool_t xdr_radioctl_arg_request_noise_histogram(XDR *x, radioctl_arg_request_noise_histogram *p) {
    return head(x, p->head) && xdr_radioctl_param_rpc_mac_addr(x, &p->mac) &&
           xdr_radioctl_opclass(x, &p->opclass) && xdr_radioctl_channel(x, &p->channel);
}

// The BSSID is a second MAC placed after the channel. Reordering the two MACs would swap the
// station and BSSID on the receiving side.
bool_t xdr_radioctl_arg_request_frame_report(XDR *x, radioctl_arg_request_frame_report *p) {
    return head(x, p->head) && xdr_radioctl_param_rpc_mac_addr(x, &p->mac) &&
           xdr_radioctl_opclass(x, &p->opclass) && xdr_radioctl_channel(x, &p->channel) &&
           xdr_radioctl_param_rpc_mac_addr(x, &p->bssid);
}

bool_t xdr_radioctl_arg_request_station_statistics(XDR *x,
                                                   radioctl_arg_request_station_statistics *p) {
    // The statistics group sits between the station MAC and the peer MAC.
    return head(x, p->head) && xdr_radioctl_param_rpc_mac_addr(x, &p->mac) &&
           xdr_radioctl_sta_statistics_group_identity_t(x, &p->group) &&
           xdr_radioctl_param_rpc_mac_addr(x, &p->peer);
}

bool_t xdr_radioctl_arg_request_bss_transition(XDR *x, radioctl_arg_request_bss_transition *p) {
    Stream v{x};
    // The MAC uses Stream's mac helper instead of xdr_radioctl_param_rpc_mac_addr. Four small
    // integers of widths 8, 8, 16 and 8 bits follow, then the counted candidate array.
    bool ok = head(x, p->head) && v.mac(p->mac) && v.u8(p->value1) && v.u8(p->value2) &&
              v.u16(p->value3) && v.u8(p->value4) &&
              v.array(p->candidates, p->candidates_count, xdr_radioctl_rpc_btm_candidate);
    return finish(x, p, ok, proc(xdr_radioctl_arg_request_bss_transition));
}

bool_t xdr_radioctl_arg_set_access_control(XDR *x, radioctl_arg_set_access_control *p) {
    // The signed 64-bit value comes last, after the block and operation types.
    return head(x, p->head) && xdr_radioctl_id_t(x, &p->id) &&
           xdr_radioctl_param_rpc_mac_addr(x, &p->mac) &&
           xdr_radioctl_access_control_block_type(x, &p->block_type) &&
           xdr_radioctl_access_control_operation_type(x, &p->operation_type) &&
           Stream{x}.i64(p->value);
}

// The header is followed by one boolean.
bool_t xdr_radioctl_arg_env_cac_enable(XDR *x, radioctl_arg_env_cac_enable *p) {
    return head(x, p->head) && vek_xdr_bool(x, &p->enable);
}

bool_t xdr_radioctl_arg_env_channel_change_on_radar_enable(
    XDR *x, radioctl_arg_env_channel_change_on_radar_enable *p) {
    return head(x, p->head) && vek_xdr_bool(x, &p->enable);
}

// The id precedes the event, so the registration is scoped to one role.
bool_t xdr_radioctl_arg_listener_registration_role_state_change(
    XDR *x, radioctl_arg_listener_registration_role_state_change *p) {
    return head(x, p->head) && xdr_radioctl_id_t(x, &p->id) && xdr_radioctl_event(x, &p->event);
}

// ---- Asynchronous results -------------------------------------------------------------------

bool_t xdr_radioctl_arg_cb_return_status(XDR *x, radioctl_arg_cb_return_status *p) {
    // A status-only result: nothing follows the header and status.
    return head_status(x, p->head, p->status);
}

bool_t xdr_radioctl_arg_cb_say_hello(XDR *x, radioctl_arg_cb_say_hello *p) {
    // The signed value follows the status, matching the signed field of the say_hello request.
    return head_status(x, p->head, p->status) && vek_xdr_int(x, &p->value);
}

bool_t xdr_radioctl_arg_cb_concurrency_test(XDR *x, radioctl_arg_cb_concurrency_test *p) {
    return head_status(x, p->head, p->status) && vek_xdr_int(x, &p->value);
}

bool_t xdr_radioctl_arg_cb_cfg_get_roles(XDR *x, radioctl_arg_cb_cfg_get_roles *p) {
    // The only body is the counted role array.
    bool ok = head_status(x, p->head, p->status) &&
              Stream{x}.array(p->roles, p->roles_count, xdr_radioctl_rpc_role);
    return finish(x, p, ok, proc(xdr_radioctl_arg_cb_cfg_get_roles));
}

bool_t xdr_radioctl_arg_cb_cfg_get_role_config(XDR *x, radioctl_arg_cb_cfg_get_role_config *p) {
    bool ok = head_status(x, p->head, p->status) && xdr_radioctl_id_t(x, &p->id) &&
              Stream{x}.array(p->params, p->params_count, xdr_radioctl_rpc_param);
    return finish(x, p, ok, proc(xdr_radioctl_arg_cb_cfg_get_role_config));
}

bool_t xdr_radioctl_arg_cb_cfg_get_role_state(XDR *x, radioctl_arg_cb_cfg_get_role_state *p) {
    // Same as role_config, with the role state inserted between the id and the parameter array.
    bool ok = head_status(x, p->head, p->status) && xdr_radioctl_id_t(x, &p->id) &&
              xdr_radioctl_role_state(x, &p->state) &&
              Stream{x}.array(p->params, p->params_count, xdr_radioctl_rpc_param);
    return finish(x, p, ok, proc(xdr_radioctl_arg_cb_cfg_get_role_state));
}

bool_t xdr_radioctl_arg_cb_connect_start_pretrigger(XDR *x,
                                                    radioctl_arg_cb_connect_start_pretrigger *p) {
    // The pretrigger result stops after the connect status. The start and status results add an id
    // after it.
    return head_status(x, p->head, p->status) &&
           xdr_radioctl_connect_status_t(x, &p->connect_status);
}

bool_t xdr_radioctl_arg_cb_connect_start(XDR *x, radioctl_arg_cb_connect_start *p) {
    return head_status(x, p->head, p->status) &&
           xdr_radioctl_connect_status_t(x, &p->connect_status) && xdr_radioctl_id_t(x, &p->id);
}

// Layout is identical to the connect_start result.
bool_t xdr_radioctl_arg_cb_connect_status(XDR *x, radioctl_arg_cb_connect_status *p) {
    return head_status(x, p->head, p->status) &&
           xdr_radioctl_connect_status_t(x, &p->connect_status) && xdr_radioctl_id_t(x, &p->id);
}

bool_t xdr_radioctl_arg_cb_connect_stop(XDR *x, radioctl_arg_cb_connect_stop *p) {
    return head_status(x, p->head, p->status) && xdr_radioctl_id_t(x, &p->id);
}

bool_t xdr_radioctl_arg_cb_env_get_scan(XDR *x, radioctl_arg_cb_env_get_scan *p) {
    // The body is one nested scan table record.
    bool ok = head_status(x, p->head, p->status) && xdr_radioctl_rpc_env_scan_table(x, &p->table);
    return finish(x, p, ok, proc(xdr_radioctl_arg_cb_env_get_scan));
}

// Each generated result is the header, the status, then one counted entry array, passed through
// finish.
CB_ENTRIES(env_get_nf_scan, radioctl_rpc_env_nf_entry)
CB_ENTRIES(env_get_radar_events, radioctl_rpc_env_radar_event_entry)
CB_ENTRIES(env_get_radio_load, radioctl_rpc_env_radio_load_entry)

bool_t
xdr_radioctl_arg_cb_env_get_radio_airtime_week(XDR *x,
                                               radioctl_arg_cb_env_get_radio_airtime_week *p) {
    bool ok =
        head_status(x, p->head, p->status) && xdr_radioctl_rpc_env_airtime_table(x, &p->table);
    return finish(x, p, ok, proc(xdr_radioctl_arg_cb_env_get_radio_airtime_week));
}

CB_ENTRIES(env_get_channel_list, radioctl_rpc_env_channel_entry)
CB_ENTRIES(get_stations, radioctl_rpc_station_entry)
CB_ENTRIES(get_disconnected_stations, radioctl_rpc_disconnected_station_entry)

bool_t xdr_radioctl_arg_cb_get_station_history(XDR *x, radioctl_arg_cb_get_station_history *p) {
    // The station history record is the whole body.
    bool ok =
        head_status(x, p->head, p->status) && xdr_radioctl_rpc_station_history(x, &p->history);
    return finish(x, p, ok, proc(xdr_radioctl_arg_cb_get_station_history));
}

bool_t xdr_radioctl_arg_cb_get_role_history(XDR *x, radioctl_arg_cb_get_role_history *p) {
    // The role history result reuses the station history record, so both results have the same
    // layout.
    bool ok =
        head_status(x, p->head, p->status) && xdr_radioctl_rpc_station_history(x, &p->history);
    return finish(x, p, ok, proc(xdr_radioctl_arg_cb_get_role_history));
}

bool_t xdr_radioctl_arg_cb_get_remote_stations(XDR *x, radioctl_arg_cb_get_remote_stations *p) {
    Stream v{x};
    // Two counted arrays follow back to back, clients first and then access points. Each count
    // travels with its own array.
    bool ok = head_status(x, p->head, p->status) &&
              v.array(p->clients, p->clients_count, xdr_radioctl_rpc_remote_client_entry) &&
              v.array(p->aps, p->aps_count, xdr_radioctl_rpc_remote_ap_entry);
    return finish(x, p, ok, proc(xdr_radioctl_arg_cb_get_remote_stations));
}

bool_t xdr_radioctl_arg_cb_get_stats(XDR *x, radioctl_arg_cb_get_stats *p) {
    // The statistics record follows the status with no finish step.
    return head_status(x, p->head, p->status) && xdr_radioctl_rpc_statistics(x, &p->stats);
}

// ---- Events -------------------------------------------------------------------------------------

bool_t xdr_radioctl_arg_ev_scan_finished(XDR *x, radioctl_arg_ev_scan_finished *p) {
    // Events carry no header. The status is the first field, followed here by the scan table.
    bool ok = xdr_radioctl_status_t(x, &p->status) && xdr_radioctl_rpc_env_scan_table(x, &p->table);
    return finish(x, p, ok, proc(xdr_radioctl_arg_ev_scan_finished));
}

bool_t xdr_radioctl_arg_ev_radiod_terminated(XDR *x, radioctl_arg_ev_radiod_terminated *p) {
    // The event body is only the status.
    return xdr_radioctl_status_t(x, &p->status);
}

// Each EV event is exactly its event record, with no header or status. For example,
// bss_transition_response is encoded purely as the ev_btm_resp record.
EV(log_event, ev_log_event)
EV(client_state_change, ev_client_state_change)
EV(bss_transition_response, ev_btm_resp)
EV(bss_transition_query, ev_bsstrans_query)
EV(beacon_report_response, ev_beacon_report_resp)
EV(rssi_update, ev_rssi_update)
EV(medium_load_update, ev_medium_load_update)
EV(probe_request_event, ev_probe_request)
EV(sta_activity_update, ev_sta_activity_update)
EV(connect, ev_connect)
EV(green_ap, ev_green_ap)
EV(radar_detected, ev_radar_detected)
EV(radar_wait, ev_radar_wait)
EV(radar_precac, ev_radar_precac)
EV(channel_change, ev_channel_change)
EV(interference, ev_interference)

bool_t xdr_radioctl_arg_ev_role_state_change(XDR *x, radioctl_arg_ev_role_state_change *p) {
    // The id comes first, then the old state, then the new state.
    return xdr_radioctl_id_t(x, &p->id) && xdr_radioctl_role_state(x, &p->old_state) &&
           xdr_radioctl_role_state(x, &p->new_state);
}

} // extern "C"
