// Tables, events and small records to and from their RPC form.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include <radiodcommon/sysprt.h>

#include "radioctl/radioctl_typeconv.h"

namespace {

// Entry arrays into RPC form: outputs empty first; count entries copied one by
// one with copy(); on failure outputs stay empty.
template <typename In, typename Out, typename Copy>
void entries_to_rpc(const In *in, uint32_t in_count, uint32_t *count, Out **entries, Copy copy,
                    const char *invalid = "Invalid param.") {
    if (!count || !entries) {
        sysprt_err(nullptr, "%s", invalid);
        return;
    }
    *count = 0;
    *entries = nullptr;
    if (!in || !in_count)
        return;
    auto *out = static_cast<Out *>(std::calloc(in_count, sizeof(Out)));
    if (!out) {
        sysprt_err(nullptr, "Insufficient memory");
        return;
    }
    for (uint32_t i = 0; i < in_count; i++)
        copy(in[i], out[i]);
    *count = in_count;
    *entries = out;
}

// Public tables from RPC entry arrays of the same layout, copied as a whole.
template <typename Table, typename Entry>
Table *table_from_rpc(Table *(*create)(uint32_t), const Entry *entries, uint32_t count) {
    static_assert(sizeof(Entry) == sizeof(*Table{}.entries));
    if (count && !entries)
        return nullptr;
    Table *t = create(count);
    if (t && count)
        std::memcpy(static_cast<void *>(t->entries), entries, count * sizeof(Entry));
    return t;
}

// RPC records that are plain copies of their public form.
template <typename Out, typename In>
int copy_same(const In *in, Out *out) {
    static_assert(sizeof(In) == sizeof(Out));
    if (!in || !out) {
        sysprt_err(nullptr, "Invalid param.");
        return -EINVAL;
    }
    std::memcpy(static_cast<void *>(out), in, sizeof(Out));
    return 0;
}

char *dup_or_null(const char *s) { return s ? strdup(s) : nullptr; }

// Arrays of pointers to private remote records into RPC entries: each name
// duplicated, the members by fill(); a NULL record gives a zeroed entry.
template <typename Priv, typename Entry, typename Fill>
void remotes_to_rpc(const Priv *const *in, uint32_t in_count, Entry **out, uint32_t *out_count,
                    void (*release)(Entry *, uint32_t), Fill fill) {
    if (!out || !out_count) {
        sysprt_err(nullptr, "Invalid param, (NULL Pointer)");
        return;
    }
    *out = nullptr;
    *out_count = 0;
    if (!in || !in_count)
        return;
    auto *e = static_cast<Entry *>(std::calloc(in_count, sizeof(Entry)));
    if (!e) {
        sysprt_err(nullptr, "Insufficient memory");
        return;
    }
    for (uint32_t i = 0; i < in_count; i++) {
        if (!in[i])
            continue;
        e[i].name = dup_or_null(in[i]->name);
        if (in[i]->name && !e[i].name) {
            sysprt_err(nullptr, "Insufficient memory");
            release(e, i);
            return;
        }
        fill(*in[i], e[i]);
    }
    *out = e;
    *out_count = in_count;
}

template <typename Entry>
void release_named(Entry *e, uint32_t count) {
    if (!e)
        return;
    for (uint32_t i = 0; i < count; i++)
        std::free(e[i].name);
    std::free(e);
}

} // namespace

extern "C" {

/* ---- Daemon side ----------------------------------------------------------------- */

void radioctl_typeconv_get_scan(const radioctl_scan_table *in, radioctl_rpc_env_scan_table *out) {
    if (!out) {
        sysprt_err(nullptr, "Invalid param.");
        return;
    }
    std::memset(out, 0, sizeof *out);
    if (!in)
        return;
    out->value = in->value;
    out->last_scan_time = static_cast<int64_t>(in->last_scan_time);
    entries_to_rpc(in->entries, in->count, &out->entries_count, &out->entries,
                   [](const radioctl_scan_entry &a, radioctl_rpc_env_scan_entry &b) {
                       const size_t n =
                           a.ssid.len < sizeof b.ssid.str ? a.ssid.len : sizeof b.ssid.str;
                       std::memcpy(b.ssid.str, a.ssid.ssid, n);
                       b.ssid.len = a.ssid.len;
                       b.channel = {a.channel.primary, a.channel.centre, a.channel.width,
                                    a.channel.puncture_map};
                       b.wlan_mode = a.wlan_mode;
                       b.value = a.value;
                       b.rssi = a.rssi;
                       b.capabilities = a.capabilities;
                       std::memcpy(b.bssid.mac, a.bssid, sizeof a.bssid);
                   });
}

void radioctl_typeconv_get_nf_scan(const radioctl_noisefloor_table *in, uint32_t *count,
                                   radioctl_rpc_env_nf_entry **entries) {
    entries_to_rpc(in ? in->entries : nullptr, in ? in->count : 0, count, entries,
                   [](const radioctl_noisefloor_entry &a, radioctl_rpc_env_nf_entry &b) {
                       b = {a.frequency, a.anpi, a.value};
                   });
}

void radioctl_typeconv_station(const radioctl_station_entry *in, radioctl_rpc_station_entry *out) {
    if (!in || !out) {
        sysprt_err(nullptr, "Invalid param.");
        return;
    }
    static_assert(sizeof *in == sizeof *out);
    // Every member, the four bytes after the six values included.
    std::memcpy(static_cast<void *>(out), in, sizeof *out);
}

void radioctl_typeconv_stations(const radioctl_station_table *in, uint32_t *count,
                                radioctl_rpc_station_entry **entries) {
    entries_to_rpc(in ? in->entries : nullptr, in ? in->count : 0, count, entries,
                   [](const radioctl_station_entry &a, radioctl_rpc_station_entry &b) {
                       radioctl_typeconv_station(&a, &b);
                   });
}

void radioctl_typeconv_disconnected_stations(const radioctl_mac_table *in, uint32_t *count,
                                             radioctl_rpc_disconnected_station_entry **entries) {
    using Mac = uint8_t[RADIOCTL_MAC_ADDR_LEN];
    entries_to_rpc(in ? in->entries : nullptr, in ? in->count : 0, count, entries,
                   [](const Mac &a, radioctl_rpc_disconnected_station_entry &b) {
                       std::memcpy(b.mac.mac, a, sizeof a);
                   });
}

void radioctl_typeconv_station_history(const radioctl_priv_station_history *in,
                                       radioctl_rpc_station_history *out) {
    if (!out) {
        sysprt_err(nullptr, "Invalid param.");
        return;
    }
    std::memset(out, 0, sizeof *out);
    if (!in)
        return;
    std::memcpy(out->values, in->values, sizeof out->values);
    out->value = static_cast<int64_t>(in->value);
    entries_to_rpc(
        in->entries, in->count, &out->entries_count, &out->entries,
        [](const radioctl_priv_station_history_entry &a, radioctl_rpc_station_history_entry &b) {
            std::memcpy(b.mac.mac, a.mac, sizeof a.mac);
            b.value1 = a.value1;
            b.value2 = a.value2;
            b.value3 = a.value3;
            b.value4 = a.value4;
            b.value5 = a.value5;
            b.value6 = a.value6;
            b.value7 = a.value7;
            b.value8 = a.value8;
            b.value9 = a.value9;
            b.value10 = a.value10;
            b.value11 = a.value11;
        });
}

void radioctl_typeconv_sta_hist_table_release(radioctl_rpc_station_history *h) {
    if (!h)
        return;
    std::free(h->entries);
    h->entries = nullptr;
    h->entries_count = 0;
}

void radioctl_typeconv_radar_events(const radioctl_radar_event_table *in, uint32_t *count,
                                    radioctl_rpc_env_radar_event_entry **entries) {
    entries_to_rpc(in ? in->entries : nullptr, in ? in->count : 0, count, entries,
                   [](const radioctl_radar_event_entry &a, radioctl_rpc_env_radar_event_entry &b) {
                       b = {a.frequency, a.blocked_ms};
                   });
}

void radioctl_typeconv_radio_load_table(const radioctl_radio_load_table *in, uint32_t *count,
                                        radioctl_rpc_env_radio_load_entry **entries) {
    entries_to_rpc(in ? in->entries : nullptr, in ? in->count : 0, count, entries,
                   [](const radioctl_radio_load_entry &a, radioctl_rpc_env_radio_load_entry &b) {
                       if (a.rx_load == 255 || a.tx_load == 255)
                           b = {0, 0};
                       else
                           b = {a.rx_load, a.tx_load};
                   });
}

void radioctl_typeconv_radio_airtime_table(const radioctl_radio_airtime_table *in, uint32_t *count,
                                           radioctl_rpc_env_airtime_entry **entries) {
    entries_to_rpc(in ? in->entries : nullptr, in ? in->count : 0, count, entries,
                   [](const radioctl_radio_airtime_entry &a, radioctl_rpc_env_airtime_entry &b) {
                       std::memcpy(b.values, a.values, sizeof b.values);
                   });
}

void radioctl_typeconv_channel_list(const radioctl_channel_list *in, uint32_t *count,
                                    radioctl_rpc_env_channel_entry **entries) {
    entries_to_rpc(in ? in->entries : nullptr, in ? in->count : 0, count, entries,
                   [](const radioctl_channel_entry &a, radioctl_rpc_env_channel_entry &b) {
                       b = {a.frequency,    a.max_power, a.max_reg_power,
                            a.capabilities, a.state,     a.user_flags};
                   });
}

void radioctl_typeconv_stats(const radioctl_statistics *in, radioctl_rpc_statistics *out) {
    if (!in || !out) {
        sysprt_err(nullptr, "Invalid param.");
        return;
    }
    std::memcpy(out, in, sizeof *out);
}

void radioctl_typeconv_remote_clients(const radioctl_remote_client_priv *const *in,
                                      uint32_t in_count, radioctl_rpc_remote_client_entry **out,
                                      uint32_t *out_count) {
    remotes_to_rpc(in, in_count, out, out_count, radioctl_typeconv_remote_clients_release,
                   [](const radioctl_remote_client_priv &p, radioctl_rpc_remote_client_entry &r) {
                       // Each member goes back to the place of the entry it came from.
                       std::memcpy(r.macs, p.macs, sizeof r.macs);
                       r.value1 = p.value1;
                       r.value2 = p.value2;
                       r.value3 = p.value3;
                       r.value4 = p.value4;
                       r.value5 = p.value5;
                       r.value6 = p.value6;
                       r.value7 = p.value7;
                       r.value8 = p.value8;
                       r.value9 = p.value9;
                       r.value10 = p.value10;
                       r.counters[0] = p.counter0;
                       r.counters[1] = p.counter1;
                       r.counters[2] = p.counter2;
                       r.counters[3] = p.counter3;
                       r.counters[4] = p.counter4;
                       r.counters[5] = p.counter5;
                       r.counters[6] = p.counter6;
                       r.counters[7] = p.counter7;
                       r.value11 = p.value11;
                       r.value12 = p.value12;
                   });
}

void radioctl_typeconv_remote_clients_release(radioctl_rpc_remote_client_entry *e, uint32_t count) {
    release_named(e, count);
}

void radioctl_typeconv_remote_aps(const radioctl_remote_ap_priv *const *in, uint32_t in_count,
                                  radioctl_rpc_remote_ap_entry **out, uint32_t *out_count) {
    remotes_to_rpc(in, in_count, out, out_count, radioctl_typeconv_remote_aps_release,
                   [](const radioctl_remote_ap_priv &p, radioctl_rpc_remote_ap_entry &r) {
                       r.value1 = p.value1;
                       std::memcpy(r.mac.mac, p.mac, sizeof p.mac);
                       r.value2 = p.value2;
                       r.value3 = p.value3;
                       std::memcpy(r.values, p.values, sizeof r.values);
                       r.value4 = p.value4;
                       r.value5 = p.value5;
                       r.channel = {p.channel.primary, p.channel.centre, p.channel.width,
                                    p.channel.puncture_map};
                   });
}

void radioctl_typeconv_remote_aps_release(radioctl_rpc_remote_ap_entry *e, uint32_t count) {
    release_named(e, count);
}

void radioctl_typeconv_radioctl_btm_candidate_table_to_rpc(const radioctl_btm_candidate_table *in,
                                                           radioctl_rpc_btm_candidate **out,
                                                           uint32_t *count) {
    entries_to_rpc(
        in ? in->entries : nullptr, in ? in->count : 0, count, out,
        [](const radioctl_btm_candidate &a, radioctl_rpc_btm_candidate &b) {
            std::memcpy(b.bssid.mac, a.bssid, sizeof a.bssid);
            b.bssid_info = a.bssid_info;
            b.opclass = a.opclass;
            b.channel = a.channel;
            b.phy_type = a.phy_type;
            b.preference = a.preference;
        },
        "Invalid param, (NULL Pointer)");
}

void radioctl_typeconv_rpc_btm_candidate_table_release(radioctl_rpc_btm_candidate *e) {
    std::free(e);
}

void radioctl_typeconv_radioctl_beacon_report_table_to_rpc(const radioctl_beacon_report_table *in,
                                                           radioctl_rpc_beacon_report **out,
                                                           uint32_t *count) {
    entries_to_rpc(
        in ? in->entries : nullptr, in ? in->count : 0, count, out,
        [](const radioctl_beacon_report &a, radioctl_rpc_beacon_report &b) {
            std::memcpy(static_cast<void *>(&b), &a, sizeof b);
        },
        "Invalid param, (NULL Pointer)");
}

void radioctl_typeconv_rpc_beacon_report_table_release(radioctl_rpc_beacon_report *e) {
    std::free(e);
}

void radioctl_typeconv_acs_channel_weight(const radioctl_channel_weight_list *in,
                                          radioctl_rpc_priv_acs_channel_weight **out,
                                          uint32_t *count) {
    entries_to_rpc(in ? in->entries : nullptr, in ? in->count : 0, count, out,
                   [](const radioctl_channel_weight &a, radioctl_rpc_priv_acs_channel_weight &b) {
                       b.channel = a.channel;
                       b.weight = static_cast<char>(a.weight);
                   });
}

void radioctl_typeconv_acs_channel_weight_release(radioctl_rpc_priv_acs_channel_weight *w) {
    std::free(w);
}

void radioctl_typeconv_radioctl_role(const radioctl_role *in, radioctl_rpc_role *out) {
    if (!in || !out) {
        sysprt_err(nullptr, "Invalid param.");
        return;
    }
    std::memset(out, 0, sizeof *out);
    out->id = in->id;
    out->value1 = in->value1;
    out->value2 = in->value2;
    out->value3 = in->value3;
    out->value4 = in->band;
    out->value5 = in->radio_id;
    out->value6 = in->value6;
    std::memcpy(out->mac1.mac, in->mac1, sizeof in->mac1);
    std::memcpy(out->mac2.mac, in->mac2, sizeof in->mac2);
    out->name1 = strdup(in->ifname ? in->ifname : "<invalid>");
    out->name2 = strdup(in->radio_name ? in->radio_name : "<invalid>");
    // A record with one name cannot be sent: none is left rather than half.
    if (!out->name1 || !out->name2) {
        sysprt_err(nullptr, "Insufficient memory");
        radioctl_typeconv_radioctl_role_release(out);
    }
}

void radioctl_typeconv_radioctl_role_release(radioctl_rpc_role *r) {
    if (!r)
        return;
    std::free(r->name1);
    std::free(r->name2);
    r->name1 = nullptr;
    r->name2 = nullptr;
}

int radioctl_typeconv_ev_to_rpc_beacon_report_resp(const radioctl_ev_beacon_report_resp *in,
                                                   radioctl_rpc_ev_beacon_report_resp *out) {
    if (!in || !out) {
        sysprt_err(nullptr, "Invalid param.");
        return -EINVAL;
    }
    std::memset(out, 0, sizeof *out);
    std::memcpy(out->mac.mac, in->mac, sizeof in->mac);
    if (!in->count)
        return 0;
    radioctl_beacon_report_table t{in->count, const_cast<radioctl_beacon_report *>(in->reports)};
    radioctl_typeconv_radioctl_beacon_report_table_to_rpc(&t, &out->reports, &out->reports_count);
    return out->reports ? 0 : -ENOMEM;
}

void radioctl_typeconv_ev_to_rpc_beacon_report_resp_release(
    radioctl_rpc_ev_beacon_report_resp *ev) {
    if (!ev)
        return;
    std::free(ev->reports);
    ev->reports = nullptr;
    ev->reports_count = 0;
}

int radioctl_typeconv_ev_to_rpc_btm_response(const radioctl_ev_btm_resp *in,
                                             radioctl_rpc_ev_btm_resp *out) {
    if (!in || !out) {
        sysprt_err(nullptr, "Invalid param.");
        return -EINVAL;
    }
    std::memset(out, 0, sizeof *out);
    std::memcpy(out->mac.mac, in->mac, sizeof in->mac);
    std::memcpy(out->bytes, in->bytes, sizeof in->bytes);
    std::memcpy(out->target.mac, in->target, sizeof in->target);
    if (!in->count)
        return 0;
    radioctl_btm_candidate_table t{in->count, const_cast<radioctl_btm_candidate *>(in->candidates)};
    radioctl_typeconv_radioctl_btm_candidate_table_to_rpc(&t, &out->candidates,
                                                          &out->candidates_count);
    return out->candidates ? 0 : -ENOMEM;
}

void radioctl_typeconv_ev_to_rpc_btm_response_release(radioctl_rpc_ev_btm_resp *ev) {
    if (!ev)
        return;
    std::free(ev->candidates);
    ev->candidates = nullptr;
    ev->candidates_count = 0;
}

void radioctl_typeconv_ev_to_rpc_rssi_update(const radioctl_ev_rssi_update *in,
                                             radioctl_rpc_ev_rssi_update *out) {
    if (!in || !out) {
        sysprt_err(nullptr, "Invalid param.");
        return;
    }
    std::memcpy(out->mac.mac, in->mac, sizeof in->mac);
    std::memcpy(out->bytes, in->bytes, sizeof in->bytes);
}

void radioctl_typeconv_ev_to_rpc_medium_load_update(const radioctl_ev_medium_load_update *in,
                                                    radioctl_rpc_ev_medium_load_update *out) {
    if (!in || !out) {
        sysprt_err(nullptr, "Invalid param.");
        return;
    }
    *out = {in->id, in->value, in->value1, in->value2};
}

void radioctl_typeconv_ev_to_rpc_probe_request(const radioctl_ev_probe_request *in,
                                               radioctl_rpc_ev_probe_request *out) {
    if (!in || !out) {
        sysprt_err(nullptr, "Invalid param.");
        return;
    }
    std::memcpy(out->mac.mac, in->mac, sizeof in->mac);
    std::memcpy(out->bssid.mac, in->bssid, sizeof in->bssid);
    std::memcpy(out->bytes, in->bytes, sizeof in->bytes);
}

int radioctl_typeconv_credentials_to_rpc(const radioctl_credentials *in,
                                         radioctl_rpc_credentials *out) {
    return copy_same(in, out);
}

int radioctl_typeconv_radioctl_connect_info_to_rpc(const radioctl_connect_info *in,
                                                   radioctl_rpc_connect_info *out) {
    if (!in || !out) {
        sysprt_err(nullptr, "Invalid param.");
        return 0;
    }
    *out = {in->value1, in->value2, in->value3};
    return 0;
}

int radioctl_typeconv_radioctl_connect_stop_info_to_rpc(const radioctl_connect_stop_info *in,
                                                        radioctl_rpc_connect_stop_info *out) {
    if (!in || !out) {
        sysprt_err(nullptr, "Invalid param.");
        return 0;
    }
    *out = {in->id, in->value};
    return 0;
}

int radioctl_typeconv_radioctl_connect_finished_to_rpc(const radioctl_connect_finished *in,
                                                       radioctl_rpc_connect_finished *out) {
    if (!in || !out) {
        sysprt_err(nullptr, "Invalid param.");
        return -EINVAL;
    }
    std::memset(out, 0, sizeof *out);
    out->status = in->status;
    std::memcpy(out->mac.mac, in->mac, sizeof in->mac);
    if (!in->credentials)
        return 0;
    out->credentials =
        static_cast<radioctl_rpc_credentials *>(std::malloc(sizeof(radioctl_rpc_credentials)));
    if (!out->credentials) {
        sysprt_err(nullptr, "Insufficient memory");
        radioctl_typeconv_cleanup_radioctl_rpc_connect_finished(out);
        return -ENOMEM;
    }
    return copy_same(in->credentials, out->credentials);
}

/* ---- Client side ------------------------------------------------------------------ */

radioctl_scan_table *radioctl_typeconv_sync_result_get_scan(const radioctl_rpc_env_scan_table *in) {
    if (!in || (in->entries_count && !in->entries))
        return nullptr;
    radioctl_scan_table *t =
        table_from_rpc(radioctl_types_scan_table_create, in->entries, in->entries_count);
    if (t) {
        t->value = in->value;
        t->last_scan_time = static_cast<uint64_t>(in->last_scan_time);
    }
    return t;
}

radioctl_noisefloor_table *
radioctl_typeconv_sync_result_get_nf_scan(const radioctl_rpc_env_nf_entry *entries,
                                          uint32_t count) {
    return table_from_rpc(radioctl_types_noisefloor_table_create, entries, count);
}

radioctl_radar_event_table *
radioctl_typeconv_sync_result_radar_events(const radioctl_rpc_env_radar_event_entry *entries,
                                           uint32_t count) {
    return table_from_rpc(radioctl_types_radar_event_table_create, entries, count);
}

radioctl_radio_load_table *
radioctl_typeconv_sync_result_radio_load(const radioctl_rpc_env_radio_load_entry *entries,
                                         uint32_t count) {
    return table_from_rpc(radioctl_types_radio_load_table_create, entries, count);
}

radioctl_channel_list *
radioctl_typeconv_sync_result_channel_list(const radioctl_rpc_env_channel_entry *entries,
                                           uint32_t count) {
    return table_from_rpc(radioctl_types_channel_list_create, entries, count);
}

radioctl_mac_table *radioctl_typeconv_sync_result_get_disconnected_stations(
    const radioctl_rpc_disconnected_station_entry *entries, uint32_t count) {
    return table_from_rpc(radioctl_types_mac_table_create, entries, count);
}

radioctl_remote_client_table *
radioctl_typeconv_sync_result_remote_clients(const radioctl_rpc_remote_client_entry *entries,
                                             uint32_t count) {
    return table_from_rpc(radioctl_types_remote_client_table_create, entries, count);
}

radioctl_remote_ap_table *
radioctl_typeconv_sync_result_remote_aps(const radioctl_rpc_remote_ap_entry *entries,
                                         uint32_t count) {
    return table_from_rpc(radioctl_types_remote_ap_table_create, entries, count);
}

void radioctl_typeconv_sync_result_station(const radioctl_rpc_station_entry *in,
                                           radioctl_station_entry *out) {
    if (!in || !out) {
        sysprt_err(nullptr, "Invalid param.");
        return;
    }
    std::memcpy(static_cast<void *>(out), in, sizeof *out);
    out->bytes[0] = out->bytes[0] ? 1 : 0;
}

radioctl_station_table *
radioctl_typeconv_sync_result_get_stations(const radioctl_rpc_station_entry *entries,
                                           uint32_t count) {
    radioctl_station_table *t = table_from_rpc(radioctl_types_station_table_create, entries, count);
    for (uint32_t i = 0; t && i < count; i++)
        radioctl_typeconv_sync_result_station(&entries[i], &t->entries[i]);
    return t;
}

radioctl_station_history *
radioctl_typeconv_sync_result_get_station_history(const radioctl_rpc_station_history *in) {
    if (!in || (in->entries_count && !in->entries))
        return nullptr;
    radioctl_station_history *h =
        table_from_rpc(radioctl_types_station_history_create, in->entries, in->entries_count);
    if (h) {
        std::memcpy(h->values, in->values, sizeof h->values);
        h->value = static_cast<uint64_t>(in->value);
    }
    return h;
}

int radioctl_typeconv_sync_result_deep_copy_role(const radioctl_rpc_role *in, radioctl_role *out) {
    if (!in || !out) {
        sysprt_err(nullptr, "Invalid param.");
        return -EINVAL;
    }
    std::memset(out, 0, sizeof *out);
    out->id = in->id;
    out->value1 = in->value1;
    out->value2 = in->value2;
    out->value3 = in->value3;
    out->band = in->value4;
    out->radio_id = in->value5;
    out->value6 = in->value6;
    std::memcpy(out->mac1, in->mac1.mac, sizeof out->mac1);
    std::memcpy(out->mac2, in->mac2.mac, sizeof out->mac2);
    out->ifname = dup_or_null(in->name1);
    out->radio_name = dup_or_null(in->name2);
    if ((in->name1 && !out->ifname) || (in->name2 && !out->radio_name)) {
        sysprt_err(nullptr, "Insufficient memory");
        radioctl_typeconv_deep_copy_role_release(out);
        return -ENOMEM;
    }
    return 0;
}

void radioctl_typeconv_deep_copy_role_release(radioctl_role *r) {
    if (!r)
        return;
    std::free(r->ifname);
    std::free(r->radio_name);
    r->ifname = nullptr;
    r->radio_name = nullptr;
}

radioctl_role_list *radioctl_typeconv_sync_result_get_roles(const radioctl_rpc_role *roles,
                                                            uint32_t count) {
    if (!roles || !count)
        return nullptr;
    radioctl_role_list *list = radioctl_role_list_create(count);
    if (!list) {
        sysprt_err(nullptr, "Insufficient memory");
        return nullptr;
    }
    for (uint32_t i = 0; i < count; i++) {
        if (radioctl_typeconv_sync_result_deep_copy_role(&roles[i], &list->roles[i]) != 0 ||
            !list->roles[i].ifname || !list->roles[i].radio_name) {
            radioctl_role_list_release(list);
            return nullptr;
        }
    }
    return list;
}

void radioctl_typeconv_sync_result_stats(const radioctl_rpc_statistics *in,
                                         radioctl_statistics *out) {
    if (!in || !out) {
        sysprt_err(nullptr, "Invalid param: NULL pointer");
        return;
    }
    std::memcpy(out, in, sizeof *out);
}

radioctl_channel_weight_list *
radioctl_typeconv_get_acs_channel_weight_list(const radioctl_rpc_priv_acs_channel_weight *weights,
                                              uint32_t count) {
    if (count && !weights)
        return nullptr;
    radioctl_channel_weight_list *l = radioctl_priv_create_channel_weight_list(count);
    for (uint32_t i = 0; l && i < count; i++) {
        l->entries[i].channel = weights[i].channel;
        l->entries[i].weight = static_cast<uint8_t>(weights[i].weight);
    }
    return l;
}

int radioctl_typeconv_rpc_btm_candidate_table_to_radioctl(const radioctl_rpc_btm_candidate *entries,
                                                          uint32_t count,
                                                          radioctl_btm_candidate_table *out) {
    if (!out || (count && !entries)) {
        sysprt_err(nullptr, "Invalid param.");
        return -EINVAL;
    }
    for (uint32_t i = 0; i < count; i++) {
        if (entries[i].channel > UINT8_MAX) {
            sysprt_err(nullptr, "Candidate channel %u out of range.", entries[i].channel);
            return -EINVAL;
        }
    }
    int rc = radioctl_types_btm_candidate_table_init(out, count);
    if (rc)
        return rc;
    for (uint32_t i = 0; i < count; i++) {
        radioctl_btm_candidate &c = out->entries[i];
        std::memcpy(c.bssid, entries[i].bssid.mac, sizeof c.bssid);
        c.bssid_info = entries[i].bssid_info;
        c.opclass = entries[i].opclass;
        c.channel = static_cast<uint8_t>(entries[i].channel);
        c.phy_type = entries[i].phy_type;
        c.preference = entries[i].preference;
    }
    return 0;
}

radioctl_ev_beacon_report_resp *
radioctl_typeconv_rpc_to_ev_beacon_report_resp(const radioctl_rpc_ev_beacon_report_resp *in,
                                               size_t *size) {
    if (size)
        *size = 0;
    if (!in || !size || (in->reports_count && !in->reports)) {
        sysprt_err(nullptr, "Invalid param.");
        return nullptr;
    }
    const size_t n = sizeof(radioctl_ev_beacon_report_resp) +
                     static_cast<size_t>(in->reports_count) * sizeof(radioctl_beacon_report);
    auto *ev = static_cast<radioctl_ev_beacon_report_resp *>(std::calloc(1, n));
    if (!ev) {
        sysprt_err(nullptr, "Insufficient memory");
        return nullptr;
    }
    std::memcpy(ev->mac, in->mac.mac, sizeof ev->mac);
    ev->count = in->reports_count;
    if (in->reports_count)
        std::memcpy(static_cast<void *>(ev->reports), in->reports,
                    in->reports_count * sizeof(radioctl_beacon_report));
    *size = n;
    return ev;
}

radioctl_ev_btm_resp *radioctl_typeconv_rpc_to_ev_btm_response(const radioctl_rpc_ev_btm_resp *in,
                                                               size_t *size) {
    if (size)
        *size = 0;
    if (!in || !size || (in->candidates_count && !in->candidates)) {
        sysprt_err(nullptr, "Invalid param.");
        return nullptr;
    }
    const size_t n = sizeof(radioctl_ev_btm_resp) +
                     static_cast<size_t>(in->candidates_count) * sizeof(radioctl_btm_candidate);
    auto *ev = static_cast<radioctl_ev_btm_resp *>(std::calloc(1, n));
    if (!ev) {
        sysprt_err(nullptr, "Insufficient memory");
        return nullptr;
    }
    std::memcpy(ev->mac, in->mac.mac, sizeof ev->mac);
    std::memcpy(ev->bytes, in->bytes, sizeof ev->bytes);
    std::memcpy(ev->target, in->target.mac, sizeof ev->target);
    ev->count = in->candidates_count;
    for (uint32_t i = 0; i < in->candidates_count; i++) {
        radioctl_btm_candidate &c = ev->candidates[i];
        std::memcpy(c.bssid, in->candidates[i].bssid.mac, sizeof c.bssid);
        c.bssid_info = in->candidates[i].bssid_info;
        c.opclass = in->candidates[i].opclass;
        c.channel = static_cast<uint8_t>(in->candidates[i].channel);
        c.phy_type = in->candidates[i].phy_type;
        c.preference = in->candidates[i].preference;
    }
    *size = n;
    return ev;
}

int radioctl_typeconv_credentials_from_rpc(const radioctl_rpc_credentials *in,
                                           radioctl_credentials *out) {
    return copy_same(in, out);
}

int radioctl_typeconv_radioctl_connect_info_from_rpc(const radioctl_rpc_connect_info *in,
                                                     radioctl_connect_info *out) {
    if (!in || !out) {
        sysprt_err(nullptr, "Invalid param.");
        return -EINVAL;
    }
    *out = {in->value1, in->value2, in->value3};
    return 0;
}

int radioctl_typeconv_radioctl_connect_stop_info_from_rpc(const radioctl_rpc_connect_stop_info *in,
                                                          radioctl_connect_stop_info *out) {
    if (!in || !out) {
        sysprt_err(nullptr, "Invalid param.");
        return -EINVAL;
    }
    *out = {in->id, in->value};
    return 0;
}

int radioctl_typeconv_radioctl_connect_finished_from_rpc(const radioctl_rpc_connect_finished *in,
                                                         radioctl_connect_finished *out) {
    if (!in || !out) {
        sysprt_err(nullptr, "Invalid param.");
        return -EINVAL;
    }
    std::memset(out, 0, sizeof *out);
    out->status = in->status;
    std::memcpy(out->mac, in->mac.mac, sizeof out->mac);
    if (!in->credentials)
        return 0;
    out->credentials =
        static_cast<radioctl_credentials *>(std::malloc(sizeof(radioctl_credentials)));
    if (!out->credentials) {
        sysprt_err(nullptr, "Insufficient memory");
        radioctl_connect_finished_cleanup(out);
        return -ENOMEM;
    }
    return copy_same(in->credentials, out->credentials);
}

void radioctl_typeconv_cleanup_radioctl_rpc_credentials(radioctl_rpc_credentials *r) {
    if (r)
        std::memset(r, 0, sizeof *r);
}

void radioctl_typeconv_cleanup_radioctl_rpc_connect_info(radioctl_rpc_connect_info *r) {
    if (r)
        std::memset(r, 0, sizeof *r);
}

void radioctl_typeconv_cleanup_radioctl_rpc_connect_stop_info(radioctl_rpc_connect_stop_info *r) {
    if (r)
        std::memset(r, 0, sizeof *r);
}

void radioctl_typeconv_cleanup_radioctl_rpc_connect_finished(radioctl_rpc_connect_finished *r) {
    if (!r)
        return;
    std::free(r->credentials);
    std::memset(r, 0, sizeof *r);
}

} // extern "C"
