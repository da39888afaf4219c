// Station table, channel list, airtime samples, statistics, features, scans,
// station states and the calls kept as stubs.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include <radioctl/radioctl_channel.h>

#include <airconf/airconf.h>

#include "engine.h"
#include "maps.h"

using namespace airconf;

namespace {

// ---- Station table ----------------------------------------------------------------------

struct StationsArea {
    // Destination table and how many of its entries on_stations has filled, never more than
    // WLAN_STA_TBL_ENTRIES.
    wlan_sta_tbl *table;
    uint32_t count;
};

// Converts one entry: values[2] / 500 gives the rate, so 54000 becomes 108; primary / 1000 gives
// freq, so 5180000 becomes 5180; wme is bit 3 of flags; the ssid is always "unknown" zero-padded;
// both counters copy values[5].
void fill_station(wlan_sta_entry &out, const radioctl_station_entry &in) {
    std::memcpy(out.hwaddr, in.mac, sizeof out.hwaddr);
    out.state = map_station_state(in.state);
    std::memset(out.ssid, 0, sizeof out.ssid);
    std::memcpy(out.ssid, "unknown", 7);
    out.active_rate = static_cast<uint16_t>(in.values[2] / 500);
    out.value1 = 1;
    out.value2 = 1;
    out.wme = (in.flags >> 3) & 1u;
    out.cipher = map_cipher(in.cipher);
    out.rssi = in.rssi;
    out.quality = static_cast<uint8_t>(in.quality);
    out.wlan_mode = in.wlan_mode;
    out.freq = static_cast<uint16_t>(in.channel.primary / 1000);
    out.channel = static_cast<uint16_t>(radioctl_frequency_to_channel(in.channel.primary));
    out.flags = map_station_flags(in.flags);
    // Both AP station types add the AP flag on top of whatever map_station_flags produced.
    if (in.type == RADIOCTL_STATION_TYPE_AP || in.type == RADIOCTL_STATION_TYPE_VEK_AP)
        out.flags |= WLAN_STA_FLAG_AP;
    out.flags_set = 0;
    out.rate = in.values[2];
    out.counter1 = in.values[5];
    out.counter2 = in.values[5];
    // capabilities (bit 30) and station_type are written only when vendor_capabilities is nonzero;
    // otherwise they keep the zero from the memset in station_table.
    if (in.vendor_capabilities) {
        out.capabilities = (in.vendor_capabilities >> 30) & 1u;
        out.station_type = map_station_type(in.type);
    }
    out.streams_rx = in.rx_streams;
    out.streams_tx = in.tx_streams;
    out.channel_width = map_width_to_mhz(in.channel.width);
    out.mu_mimo_group = in.mu_mimo_group;
    out.mu_mimo_position = in.mu_mimo_position;
}

// Appends after the entries already filled, so several deliveries accumulate; entries past
// WLAN_STA_TBL_ENTRIES are dropped without error, and the status is passed to set_status in every
// case.
void on_stations(radioctl_handle *, void *context, radioctl_status_t status,
                 const radioctl_station_table *stations) {
    auto *area = static_cast<StationsArea *>(static_cast<Context *>(context)->extra);
    if (status == RADIOCTL_STATUS_SUCCESS && stations && stations->entries) {
        for (uint32_t i = 0; i < stations->count && area->count < WLAN_STA_TBL_ENTRIES; ++i)
            fill_station(area->table->entries[area->count++], stations->entries[i]);
    }
    set_status(status);
}

// Returns -1 for null arguments and for connection, role or request failure, 1 when no context can
// be made, and 0 on success.
int station_table(const char *pattern, wlan_sta_tbl *table) {
    if (!pattern || !table)
        return -1;
    // Zeroing first means entries left unfilled, and fields fill_station skips, read as zero.
    std::memset(table, 0, sizeof *table);
    void *extra = nullptr;
    Context *ctx = create_context(pattern, nullptr, sizeof(StationsArea), nullptr, &extra);
    if (!ctx)
        return 1;
    // Constructs the area in the space create_context reserved for it, which on_stations reaches
    // through the context's extra pointer.
    new (extra) StationsArea{table, 0};
    int result = -1;
    if (ensure_connection() == 0 && find_role(ctx) == 0) {
        int r = radioctl_get_stations(handle(), ctx, ctx->role_id, on_stations, &ctx->request_id);
        if (finish_request(r, &ctx->request_id) == 0)
            result = 0;
    }
    destroy_context(ctx);
    return result;
}

// ---- Channel list -----------------------------------------------------------------------

struct ChannelListCall {
    Context ctx;
    uint8_t band;
    // The caller's list->count on entry, taken as how many entries the list can hold.
    uint32_t capacity;
    wlan_channel_list *list;
    // Distinct nonzero radio ids of the roles in the requested band, in the order first seen.
    std::vector<int32_t> radios;
};

// Collects each radio once, skipping radio 0 and ids already held; an allocation failure in
// push_back becomes status -12 rather than an exception leaving the callback.
void on_band_roles(radioctl_handle *, void *context, radioctl_status_t status,
                   const radioctl_role_list *roles) {
    auto *call = static_cast<ChannelListCall *>(static_cast<Context *>(context)->extra);
    if (status == RADIOCTL_STATUS_SUCCESS && roles && roles->roles) {
        try {
            for (uint32_t i = 0; i < roles->count; ++i) {
                const radioctl_role &r = roles->roles[i];
                if (r.band != call->band || r.radio_id == 0)
                    continue;
                bool seen = false;
                for (int32_t id : call->radios)
                    seen = seen || id == r.radio_id;
                if (!seen)
                    call->radios.push_back(r.radio_id);
            }
        } catch (const std::bad_alloc &) {
            status = -12;
        }
    }
    set_status(status);
}

void on_channel_list(radioctl_handle *, void *context, radioctl_status_t status,
                     const radioctl_channel_list *channels) {
    auto *call = static_cast<ChannelListCall *>(static_cast<Context *>(context)->extra);
    if (status == RADIOCTL_STATUS_SUCCESS && channels && channels->entries) {
        wlan_channel_list *list = call->list;
        // Tested as two comparisons so the unsigned subtraction cannot wrap: with capacity 10,
        // count 8 and 3 channels, 10 - 8 = 2 < 3 gives -7 and nothing of this batch is added.
        if (call->capacity < list->count || call->capacity - list->count < channels->count) {
            status = -7;
        } else {
            for (uint32_t i = 0; i < channels->count; ++i) {
                const radioctl_channel_entry &in = channels->entries[i];
                wlan_channel_entry &out = list->entries[list->count++];
                out.channel = radioctl_frequency_to_channel(in.frequency);
                out.freq = in.frequency / 1000;
                out.max_power = in.max_power;
                out.max_reg_power = in.max_reg_power;
                out.caps = in.capabilities;
                out.state = in.state;
                out.user_flags = in.user_flags;
            }
        }
    }
    set_status(status);
}

// Maps the walk's result to the caller's codes: 0 success, 4 when the list was too small, 2 when
// unsupported, 1 for anything else.
int channel_list_result(int r) {
    switch (r) {
    case 0: return 0;
    case -7: return 4;
    case kFailNotSupported: return 2;
    default: return 1;
    }
}

// ---- Airtime, statistics --------------------------------------------------------------------

void on_radio_load(radioctl_handle *, void *context, radioctl_status_t status,
                   const radioctl_radio_load_table *load) {
    auto *record = static_cast<wlan_airtime_log *>(static_cast<Context *>(context)->extra);
    if (status == RADIOCTL_STATUS_SUCCESS && load && load->entries) {
        // words[2] is also the count sent with the request, so no more pairs are copied than the
        // caller asked for.
        for (uint32_t i = 0; i < load->count && i < record->words[2]; ++i) {
            record->pairs[i].rx_load = load->entries[i].rx_load;
            record->pairs[i].tx_load = load->entries[i].tx_load;
        }
    }
    set_status(status);
}

void on_stats(radioctl_handle *, void *context, radioctl_status_t status,
              const radioctl_statistics *stats) {
    auto *block = static_cast<radioctl_statistics *>(static_cast<Context *>(context)->extra);
    // Copies the whole block only on success; on failure the caller's block is left untouched.
    if (status == RADIOCTL_STATUS_SUCCESS && stats)
        std::memcpy(block, stats, sizeof *block);
    set_status(status);
}

// Completion for requests that carry no data back: only the status matters.
void on_status(radioctl_handle *, void *, radioctl_status_t status, const void *) {
    set_status(status);
}

// A connection, a context and the role with its details: 0, or which failed.
enum class Details { ok, no_connection, no_memory, failed };

// *out is set as soon as a context exists, so after failed the caller holds a context it must
// destroy; after no_connection or no_memory it stays null.
Details role_details(const char *pattern, Context **out) {
    *out = nullptr;
    if (ensure_connection() != 0)
        return Details::no_connection;
    Context *ctx = create_context(pattern, nullptr, 0, nullptr, nullptr);
    if (!ctx)
        return Details::no_memory;
    *out = ctx;
    if (find_role(ctx) != 0 || fetch_role_details(ctx) != 0)
        return Details::failed;
    return Details::ok;
}

// One request for the role of a pattern: -38 without a connection, 1 when
// memory is short, -1 when no role matches, request_failed when the request
// fails, else 0. send(ctx) sends it.
template <class Send>
int role_request(const char *pattern, int request_failed, Send send) {
    if (ensure_connection() != 0)
        return -38;
    Context *ctx = create_context(pattern, nullptr, 0, nullptr, nullptr);
    if (!ctx)
        return 1;
    int result = -1;
    // A role that matches sends one request; its return and the request id go to finish_request,
    // and a nonzero outcome becomes the caller's request_failed.
    if (find_role(ctx) == 0)
        result = finish_request(send(ctx), &ctx->request_id) == 0 ? 0 : request_failed;
    destroy_context(ctx);
    return result;
}

// Addresses the role's radio rather than the role; a failed request reports -38, the same code as
// no connection.
int start_scan(const char *pattern) {
    return role_request(pattern, -38, [](Context *ctx) {
        return radioctl_env_start_scan(handle(), ctx, ctx->radio_id, on_status, &ctx->request_id);
    });
}

// A null mac sends nothing and hands -EINVAL to finish_request in place of the request call's
// return.
int station_state(const char *pattern, const uint8_t *mac, uint8_t state) {
    return role_request(pattern, -1, [mac, state](Context *ctx) {
        return mac ? radioctl_set_station_state(handle(), ctx, ctx->role_id, mac, state, on_status,
                                                &ctx->request_id)
                   : -EINVAL;
    });
}

} // namespace

extern "C" {

int wlan_get_sta_tbl(const char *pattern, wlan_sta_tbl *table) {
    return station_table(pattern, table);
}

int wlan_get_sta_tbl2(const char *pattern, wlan_sta_tbl *table) {
    return station_table(pattern, table);
}

// The caller passes capacity in list->count, which is reset and refilled; the roles come first,
// then one channel-list request per radio, stopping at the first failure.
int wlan_airconfutil_get_channel_list(int band, wlan_channel_list *list) {
    if (ensure_connection() != 0 || !list)
        return 1;
    // One context on the stack serves the roles request and every channel-list request, each
    // waited for before the next is sent.
    ChannelListCall call;
    init_context(call.ctx, nullptr, nullptr, &call);
    call.capacity = list->count;
    call.list = list;
    list->count = 0;
    call.band = map_band_to_interface(band);
    int r = radioctl_cfg_get_roles(handle(), &call.ctx, on_band_roles, &call.ctx.request_id);
    r = finish_request(r, &call.ctx.request_id);
    for (std::size_t i = 0; r == 0 && i < call.radios.size(); ++i) {
        int s = radioctl_env_get_channel_list(handle(), &call.ctx, call.radios[i], on_channel_list,
                                              &call.ctx.request_id);
        r = finish_request(s, &call.ctx.request_id);
    }
    return channel_list_result(r);
}

// words[0], words[1] and words[2] become the request's three arguments; the context matches every
// role on the named radio, and the record itself serves as extra for on_radio_load.
int wlan_airconfutil_get_airtime_log(const char *radio_name, wlan_airtime_log *record) {
    if (ensure_connection() != 0 || !record)
        return 1;
    Context *ctx = create_context("*", radio_name, 0, nullptr, nullptr);
    if (!ctx)
        return 1;
    ctx->extra = record;
    int result = 1;
    if (find_role(ctx) == 0 && fetch_role_details(ctx) == 0) {
        int r = radioctl_env_get_radio_load(
            handle(), ctx, ctx->radio_id, static_cast<int32_t>(record->words[0]),
            static_cast<int32_t>(record->words[1]), static_cast<int32_t>(record->words[2]),
            on_radio_load, &ctx->request_id);
        result = finish_request(r, &ctx->request_id) == 0 ? 0 : 1;
    }
    destroy_context(ctx);
    return result;
}

// Returns -1 without a connection, for a null block or for a failed request, and 1 when no role
// matches the pattern.
int wlan_airconfutil_get_statistics(const char *pattern, radioctl_statistics *block) {
    if (ensure_connection() != 0 || !block)
        return -1;
    Context ctx;
    init_context(ctx, pattern, nullptr, block);
    if (find_role(&ctx) != 0)
        return 1;
    int r = radioctl_get_stats(handle(), &ctx, ctx.role_id, on_stats, &ctx.request_id);
    return finish_request(r, &ctx.request_id) == 0 ? 0 : -1;
}

// A null flags is treated as a failure and no connection is attempted; every failure returns -1.
int wlan_get_features(const char *pattern, uint32_t *flags) {
    Context *ctx = nullptr;
    Details d = flags ? role_details(pattern, &ctx) : Details::failed;
    if (d == Details::ok)
        *flags = map_capabilities(ctx->capabilities);
    destroy_context(ctx);
    return d == Details::ok ? 0 : -1;
}

// Both pointers must be non-null; first and second come from the two mimo values of the role's
// details.
int wlan_get_streams(const char *pattern, int *first, int *second) {
    Context *ctx = nullptr;
    Details d = first && second ? role_details(pattern, &ctx) : Details::failed;
    if (d == Details::ok) {
        *first = ctx->mimo[0];
        *second = ctx->mimo[1];
    }
    destroy_context(ctx);
    return d == Details::ok ? 0 : -1;
}

int wlan_set_scan(const char *pattern) { return start_scan(pattern); }

// Collapses every nonzero code of start_scan to 1.
int wlan_airconfutil_scan(const char *pattern) { return start_scan(pattern) == 0 ? 0 : 1; }

// State 1 disconnects; wlan_station_authorized sends 2 to authorize and 3 to withdraw it.
int wlan_station_disconnect(const char *pattern, const uint8_t mac[6]) {
    return station_state(pattern, mac, 1);
}

int wlan_station_authorized(const char *pattern, const uint8_t mac[6], int authorized) {
    return station_state(pattern, mac, authorized ? 2 : 3);
}

// These calls do nothing and report -1 whatever their arguments.
int wlan_acl_get_policy(const char *, int *) { return -1; }

int wlan_acl_set_policy(const char *, int) { return -1; }

int wlan_acl_add_mac(const char *, const uint8_t[6]) { return -1; }

int wlan_acl_del_mac(const char *, const uint8_t[6]) { return -1; }

int wlan_set_wps_mode(const char *, int) { return -1; }

// Does nothing and reports 0.
int wlan_repeater_set_mode(int) { return 0; }

} // extern "C"
