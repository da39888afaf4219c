// XDR routines of the value, result and event records.
#include "records.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>

#include <rpcrt/vek_rpc.h>

using namespace radioctl_xdr;

// The build fails if this protocol's record bound and the transport's bound ever differ, so the
// two limits cannot drift apart.
static_assert(RADIOCTL_RPC_RECORD_MAX == VEK_RPC_MAX_RECORD,
              "decoding is bounded by the record bound of the transport");

namespace radioctl_xdr {

// This is the common exit for records that own heap members; on success the result passes straight
// through. self must be the routine of the same record type as rec, because vek_xdr_free runs it
// in free mode over the whole record. On a failed encode or free, nothing is released and FALSE is
// returned.
bool_t finish(XDR *x, void *rec, bool ok, xdrproc_t self) {
    if (ok)
        return TRUE;
    // Leave nothing behind: every pointer member is released and set to NULL.
    if (x->x_op == XDR_DECODE)
        vek_xdr_free(self, rec);
    return FALSE;
}

// Decodes a counted array into p and n. The count comes first and is refused above kMaxEntries.
// The first buffer holds at most 64 KiB of entries, at least one. It then doubles as entries
// actually arrive, so a large claimed count reserves memory only in step with data that is really
// in the stream.
bool decode_growing(XDR *x, void *&p, uint32_t &n, std::size_t size, xdrproc_t f) {
    u_int count = 0;
    // The limit is checked before anything is allocated. A count over kMaxEntries fails with p and
    // n untouched.
    if (!vek_xdr_u_int(x, &count) || count > kMaxEntries)
        return false;
    n = count;
    // An empty array sets n to 0 and returns success without allocating. p is left as it was.
    if (count == 0)
        return true;
    constexpr std::size_t kFirst = 64 * 1024;
    // For example, with size 48 and count 10000, cap = min(10000, max(1, 65536/48 = 1365)) = 1365.
    // Then it grows to 2730, 5460 and finally 10000. Any entry larger than 64 KiB starts with one
    // slot.
    std::size_t cap = std::min<std::size_t>(count, std::max<std::size_t>(1, kFirst / size));
    // calloc zeroes the buffer, so the pointer members of a partly decoded entry are null wherever
    // the element routine never reached. calloc also fails, rather than wrapping, when cap * size
    // would overflow.
    auto *buf = static_cast<char *>(std::calloc(cap, size));
    bool ok = buf != nullptr;
    // The entry whose decode failed still counts as used. That way the cleanup loop also frees
    // whatever that entry allocated before it failed.
    std::size_t used = 0; // entries touched, decoded or not
    while (ok && used < count) {
        if (used == cap) {
            // Doubling is clamped to count, so the last growth step never allocates past the
            // declared length.
            std::size_t more = std::min<std::size_t>(count, cap * 2);
            auto *grown = static_cast<char *>(std::realloc(buf, more * size));
            // A failed realloc leaves the old buffer valid, so the cleanup below still frees each
            // entry and then the buffer.
            if (!grown) {
                ok = false;
                break;
            }
            // realloc does not zero the added tail. Clearing it keeps the rule that untouched
            // entries hold only null pointers.
            std::memset(grown + cap * size, 0, (more - cap) * size);
            buf = grown;
            cap = more;
        }
        // Each entry is decoded in place at its slot. A failure ends the loop with used already
        // counting that slot.
        ok = f(x, buf + used * size);
        ++used;
    }
    if (ok) {
        // On success, ownership of the buffer moves to the record. A later free pass over the
        // record releases it.
        p = buf;
        return true;
    }
    for (std::size_t i = 0; i < used; ++i)
        vek_xdr_free(f, buf + i * size);
    std::free(buf);
    // p and n are reset so that the record no longer names the freed buffer when finish frees the
    // whole record.
    p = nullptr;
    n = 0;
    return false;
}

} // namespace radioctl_xdr

extern "C" {

// ---- Scalars ------------------------------------------------------------------

bool_t xdr_radioctl_id_t(XDR *x, radioctl_id_t *p) { return vek_xdr_int(x, p); }
// The alias gives this routine the same body as xdr_radioctl_id_t, so a status is coded exactly
// like an id, as one signed int. The alias target has to be defined in this same translation unit.
bool_t xdr_radioctl_status_t(XDR *x, radioctl_status_t *p)
    __attribute__((alias("xdr_radioctl_id_t")));
bool_t xdr_radioctl_connect_status_t(XDR *x, radioctl_connect_status_t *p)
    __attribute__((alias("xdr_radioctl_id_t")));

// Events are coded as an unsigned int. Channels below share this body through an alias.
bool_t xdr_radioctl_event(XDR *x, radioctl_event *p) { return vek_xdr_u_int(x, p); }
bool_t xdr_radioctl_channel(XDR *x, radioctl_channel *p)
    __attribute__((alias("xdr_radioctl_event")));

// The role state is coded as an unsigned short through vek_xdr_u_short.
bool_t xdr_radioctl_role_state(XDR *x, radioctl_role_state *p) { return vek_xdr_u_short(x, p); }

// This one-byte body is shared through aliases by every single-byte enum type that follows.
bool_t xdr_radioctl_station_state(XDR *x, radioctl_station_state *p) {
    return vek_xdr_u_char(x, p);
}
bool_t xdr_radioctl_opclass(XDR *x, radioctl_opclass *p)
    __attribute__((alias("xdr_radioctl_station_state")));
bool_t xdr_radioctl_sta_statistics_group_identity_t(XDR *x,
                                                    radioctl_sta_statistics_group_identity_t *p)
    __attribute__((alias("xdr_radioctl_station_state")));
bool_t xdr_radioctl_access_control_block_type(XDR *x, radioctl_access_control_block_type *p)
    __attribute__((alias("xdr_radioctl_station_state")));
bool_t xdr_radioctl_access_control_operation_type(XDR *x, radioctl_access_control_operation_type *p)
    __attribute__((alias("xdr_radioctl_station_state")));
bool_t xdr_radioctl_simulated_event_type(XDR *x, radioctl_simulated_event_type *p)
    __attribute__((alias("xdr_radioctl_station_state")));

// These two types go through vek_xdr_enum instead of a fixed-width integer routine.
bool_t xdr_radioctl_listener_type(XDR *x, radioctl_listener_type *p) { return vek_xdr_enum(x, p); }
bool_t xdr_radioctl_param_rpc_ip_addr_type(XDR *x, radioctl_param_rpc_ip_addr_type *p) {
    return vek_xdr_enum(x, p);
}

// ---- Head -----------------------------------------------------------------------

bool_t xdr_radioctl_rpc_transaction_id(XDR *x, radioctl_rpc_transaction_id *p) {
    // The id travels as one 64-bit hyper, with the high word in the upper half; for encoding it is
    // assembled from its halves. For example, high = 1 and low = 2 give 0x0000000100000002. When
    // decoding, this starting value is simply overwritten.
    u_quad_t v = (static_cast<u_quad_t>(p->high) << 32) | p->low;
    if (!vek_xdr_u_hyper(x, &v))
        return FALSE;
    // Only decoding writes the halves back. Encoding and freeing leave the struct unchanged.
    if (x->x_op == XDR_DECODE) {
        p->low = static_cast<uint32_t>(v);
        p->high = static_cast<uint32_t>(v >> 32);
    }
    return TRUE;
}

bool_t xdr_radioctl_arg_head(XDR *x, radioctl_arg_head *p) {
    // value goes first, then the transaction id. The && stops at the first unit that fails.
    return vek_xdr_u_int(x, &p->value) && xdr_radioctl_rpc_transaction_id(x, &p->transaction_id);
}

// ---- Value records ----------------------------------------------------------------

bool_t xdr_radioctl_param_rpc_mac_addr(XDR *x, radioctl_param_rpc_mac_addr *p) {
    return Stream{x}.bytes(p->mac);
}

bool_t xdr_radioctl_param_rpc_8bit_str(XDR *x, radioctl_param_rpc_8bit_str *p) {
    Stream v{x};
    // The length byte comes before the buffer, and the same order holds in both directions.
    return v.u8(p->len) && v.bytes(p->str);
}

bool_t xdr_radioctl_param_rpc_16bit_str(XDR *x, radioctl_param_rpc_16bit_str *p) {
    Stream v{x};
    // This has the same layout as the 8-bit string, except that the length is a 16-bit unit.
    return v.u16(p->len) && v.bytes(p->str);
}

bool_t xdr_radioctl_param_rpc_key_value(XDR *x, radioctl_param_rpc_key_value *p) {
    Stream v{x};
    // Unlike the string records, the key is coded through chars, not bytes.
    return v.u8(p->len) && v.chars(p->key);
}

bool_t xdr_radioctl_param_rpc_wps_device_password(XDR *x,
                                                  radioctl_param_rpc_wps_device_password *p) {
    Stream v{x};
    return v.u8(p->len) && v.bytes(p->password);
}

bool_t xdr_radioctl_param_rpc_ip_addr(XDR *x, radioctl_param_rpc_ip_addr *p) {
    Stream v{x};
    // The address type is coded first, because it decides how many address bytes follow.
    if (!v.enumeration(p->type))
        return FALSE;
    // An address owns no memory, so freeing ends once the type has been handled.
    if (x->x_op == XDR_FREE)
        return TRUE;
    unsigned n;
    // IPv4 takes 4 bytes and IPv6 takes 16. Any other type fails the record, whether encoding or
    // decoding.
    switch (p->type) {
    case RADIOCTL_PARAM_RPC_IP_ADDR_TYPE_IPV4: n = 4; break;
    case RADIOCTL_PARAM_RPC_IP_ADDR_TYPE_IPV6: n = 16; break;
    default: return FALSE;
    }
    // Each address byte is its own u8 unit, so an IPv6 address takes 16 units on the wire.
    for (unsigned i = 0; i < n; i++)
        if (!v.u8(p->addr[i]))
            return FALSE;
    return TRUE;
}

bool_t xdr_radioctl_param_rpc_radius_server(XDR *x, radioctl_param_rpc_radius_server *p) {
    Stream v{x};
    // The wire order is index, address, port, then secret. The address and the secret reuse the
    // routines above, so their rules apply here unchanged.
    return v.u32(p->index) && xdr_radioctl_param_rpc_ip_addr(x, &p->addr) && v.u16(p->port) &&
           xdr_radioctl_param_rpc_16bit_str(x, &p->secret);
}

bool_t xdr_radioctl_param_rpc_mac_access_list(XDR *x, radioctl_param_rpc_mac_access_list *p) {
    Stream v{x};
    // macs is the member that owns memory. If enabled or type fail, the array is never reached.
    bool ok = v.u8(p->enabled) && v.u8(p->type) &&
              v.array(p->macs, p->macs_count, xdr_radioctl_param_rpc_mac_addr);
    // finish receives this record's own routine, so a failed decode frees macs through the array
    // rule.
    return finish(x, p, ok, proc(xdr_radioctl_param_rpc_mac_access_list));
}

bool_t xdr_radioctl_param_rpc_role_list(XDR *x, radioctl_param_rpc_role_list *p) {
    Stream v{x};
    // Role ids are coded as signed ints through vek_xdr_int, and the array belongs to the record.
    bool ok = v.array(p->ids, p->ids_count, vek_xdr_int);
    return finish(x, p, ok, proc(xdr_radioctl_param_rpc_role_list));
}

bool_t xdr_radioctl_param_rpc_channel_ex(XDR *x, radioctl_param_rpc_channel_ex *p) {
    Stream v{x};
    // The wire order is lowest, highest, then primary, all unsigned 32-bit.
    return v.u32(p->lowest) && v.u32(p->highest) && v.u32(p->primary);
}

extern "C++" {
namespace {
// members lists the fields in wire order. It is templated on the visitor so that run can drive it
// with whatever V it supplies.
struct ChannelInfoRun {
    template <class V>
    static bool members(V &v, radioctl_rpc_channel_info &p) {
        return v.u32(p.primary) && v.u32(p.center) && v.u16(p.width) && v.u16(p.puncture_map);
    }
};
} // namespace
}

bool_t xdr_radioctl_rpc_channel_info(XDR *x, radioctl_rpc_channel_info *p) {
    return run<ChannelInfoRun, 4>(x, *p);
}

bool_t xdr_radioctl_rpc_mimo_streams(XDR *x, radioctl_rpc_mimo_streams *p) {
    Stream v{x};
    return v.u8(p->tx) && v.u8(p->rx);
}

bool_t xdr_radiod_log_level(XDR *x, radiod_log_level *p) {
    Stream v{x};
    // The name is a bounded string that the record owns. A failed decode therefore goes through
    // finish, which releases it.
    bool ok = v.i32(p->level) && v.string(p->name, RADIOCTL_RPC_SHORT_TEXT_MAX);
    return finish(x, p, ok, proc(xdr_radiod_log_level));
}

bool_t xdr_radioctl_rpc_param(XDR *x, radioctl_rpc_param *p) {
    // The id is coded before anything else, because it alone decides which union member follows.
    if (!vek_xdr_u_int(x, &p->id))
        return FALSE;
    if (x->x_op == XDR_FREE && p->id != 3 && p->id != 20)
        return TRUE; // only the role and MAC lists own memory
    Stream v{x};
    auto &u = p->value;
    bool ok;
    // The kind comes from the compile-time table. Ids above param_id_max, and ids that were never
    // listed, both land on none.
    switch (param_kind(p->id)) {
    case Kind::none:
        // Nothing was decoded into the value, so there is nothing to free.
        return x->x_op == XDR_FREE;
    // The two list kinds return directly, because their own routines already call finish and free
    // their arrays on a failed decode.
    case Kind::role_list: return xdr_radioctl_param_rpc_role_list(x, &u.role_list);
    case Kind::u8: ok = v.u8(u.u8); break;
    case Kind::u16: ok = v.u16(u.u16); break;
    case Kind::i16: ok = v.i16(u.i16); break;
    case Kind::u32: ok = v.u32(u.u32); break;
    case Kind::i32: ok = v.i32(u.i32); break;
    case Kind::u64: ok = v.u64(u.u64); break;
    case Kind::channel_ex: ok = xdr_radioctl_param_rpc_channel_ex(x, &u.channel_ex); break;
    case Kind::key_value: ok = xdr_radioctl_param_rpc_key_value(x, &u.key_value); break;
    case Kind::str8: ok = xdr_radioctl_param_rpc_8bit_str(x, &u.str8); break;
    case Kind::str16: ok = xdr_radioctl_param_rpc_16bit_str(x, &u.str16); break;
    case Kind::mac_list: return xdr_radioctl_param_rpc_mac_access_list(x, &u.mac_list);
    case Kind::mac: ok = xdr_radioctl_param_rpc_mac_addr(x, &u.mac); break;
    case Kind::wps_password:
        ok = xdr_radioctl_param_rpc_wps_device_password(x, &u.wps_password);
        break;
    case Kind::uuid: ok = v.bytes(u.uuid); break;
    case Kind::radius: ok = xdr_radioctl_param_rpc_radius_server(x, &u.radius); break;
    case Kind::mimo: ok = xdr_radioctl_rpc_mimo_streams(x, &u.mimo); break;
    case Kind::channel_info: ok = xdr_radioctl_rpc_channel_info(x, &u.channel_info); break;
    // This case is not reached for the listed kinds. It turns an unexpected value into failure
    // instead of leaving ok unset.
    default: ok = false;
    }
    return ok;
}

// ---- Radio environment -----------------------------------------------------------------

bool_t xdr_radioctl_rpc_env_scan_entry(XDR *x, radioctl_rpc_env_scan_entry *p) {
    Stream v{x};
    // The scan entry owns no memory, so it returns the plain result without finish.
    return v.u32(p->wlan_mode) && v.u8(p->value) && v.mac(p->bssid) &&
           xdr_radioctl_param_rpc_8bit_str(x, &p->ssid) && v.channel(p->channel) &&
           v.i16(p->rssi) && v.u32(p->capabilities);
}

bool_t xdr_radioctl_rpc_env_scan_table(XDR *x, radioctl_rpc_env_scan_table *p) {
    Stream v{x};
    // A failure in value or the scan time stops the record before the entries array is decoded.
    bool ok = v.i32(p->value) && v.i64(p->last_scan_time) &&
              v.array(p->entries, p->entries_count, xdr_radioctl_rpc_env_scan_entry);
    return finish(x, p, ok, proc(xdr_radioctl_rpc_env_scan_table));
}

bool_t xdr_radioctl_rpc_env_nf_entry(XDR *x, radioctl_rpc_env_nf_entry *p) {
    Stream v{x};
    // The wire order is frequency, ANPI, then value.
    return v.u32(p->frequency) && v.u8(p->anpi) && v.u8(p->value);
}

bool_t xdr_radioctl_rpc_env_radar_event_entry(XDR *x, radioctl_rpc_env_radar_event_entry *p) {
    Stream v{x};
    return v.u32(p->frequency) && v.u32(p->blocked_ms);
}

bool_t xdr_radioctl_rpc_env_radio_load_entry(XDR *x, radioctl_rpc_env_radio_load_entry *p) {
    Stream v{x};
    return v.u8(p->rx_load) && v.u8(p->tx_load);
}

extern "C++" {
namespace {
struct ChannelEntryRun {
    template <class V>
    static bool members(V &v, radioctl_rpc_env_channel_entry &p) {
        // The wire order is frequency, two signed 16-bit powers, then three 32-bit words.
        return v.u32(p.frequency) && v.i16(p.max_power) && v.i16(p.max_reg_power) &&
               v.u32(p.capabilities) && v.u32(p.state) && v.u32(p.user_flags);
    }
};
} // namespace
}

bool_t xdr_radioctl_rpc_env_channel_entry(XDR *x, radioctl_rpc_env_channel_entry *p) {
    return run<ChannelEntryRun, 6>(x, *p);
}

bool_t xdr_radioctl_rpc_env_airtime_entry(XDR *x, radioctl_rpc_env_airtime_entry *p) {
    Stream v{x};
    // The four floats are coded in index order, 0 through 3.
    return v.f32(p->values[0]) && v.f32(p->values[1]) && v.f32(p->values[2]) && v.f32(p->values[3]);
}

bool_t xdr_radioctl_rpc_env_airtime_table(XDR *x, radioctl_rpc_env_airtime_table *p) {
    Stream v{x};
    bool ok = v.i32(p->value) &&
              v.array(p->entries, p->entries_count, xdr_radioctl_rpc_env_airtime_entry);
    return finish(x, p, ok, proc(xdr_radioctl_rpc_env_airtime_table));
}

bool_t xdr_radioctl_rpc_priv_acs_channel_weight(XDR *x, radioctl_rpc_priv_acs_channel_weight *p) {
    Stream v{x};
    return v.u32(p->channel) && v.ch(p->weight);
}

bool_t xdr_radioctl_rpc_priv_acs_settings(XDR *x, radioctl_rpc_priv_acs_settings *p) {
    Stream v{x};
    // The leading value goes through ch. The weights array belongs to the record and is freed by
    // finish on a failed decode.
    bool ok = v.ch(p->value) &&
              v.array(p->weights, p->weights_count, xdr_radioctl_rpc_priv_acs_channel_weight);
    return finish(x, p, ok, proc(xdr_radioctl_rpc_priv_acs_settings));
}

// ---- Stations ------------------------------------------------------------------------------

extern "C++" {
namespace {
struct StationEntryRun {
    template <class V>
    static bool members(V &v, radioctl_rpc_station_entry &p) {
        // This fixes the station entry's wire order. Reordering these calls changes the format on
        // both ends.
        return v.u32(p.sm_state) && v.u8(p.type) && v.u32(p.wlan_mode) && v.u8(p.cipher) &&
               v.mac(p.mac) && v.i16(p.quality) && v.channel(p.channel) && v.i16(p.rssi) &&
               v.u32s(p.values) && v.u8(p.tx_streams) && v.u8(p.rx_streams) &&
               v.u8(p.mu_mimo_group) && v.u8(p.mu_mimo_position) && v.u32(p.flags) &&
               v.u32(p.vendor_capabilities) && v.mac(p.mac2) && v.i32(p.value1) &&
               v.u32(p.value2) && v.i32(p.value3) && v.bytes(p.bytes);
    }
};
} // namespace
}

bool_t xdr_radioctl_rpc_station_entry(XDR *x, radioctl_rpc_station_entry *p) {
    return run<StationEntryRun, 40>(x, *p);
}

bool_t xdr_radioctl_rpc_disconnected_station_entry(XDR *x,
                                                   radioctl_rpc_disconnected_station_entry *p) {
    // Only the MAC address of a disconnected station is carried.
    return xdr_radioctl_param_rpc_mac_addr(x, &p->mac);
}

bool_t xdr_radioctl_rpc_station_history_entry(XDR *x, radioctl_rpc_station_history_entry *p) {
    Stream v{x};
    // The history entry owns nothing and is coded field by field in this fixed order.
    return v.mac(p->mac) && v.u8(p->value1) && v.u32(p->value2) && v.i32(p->value3) &&
           v.i64(p->value4) && v.i64(p->value5) && v.u32(p->value6) && v.u8(p->value7) &&
           v.u16(p->value8) && v.u32(p->value9) && v.u8(p->value10) && v.u16(p->value11);
}

extern "C++" {
namespace {
struct HistoryHeadRun {
    template <class V>
    static bool members(V &v, radioctl_rpc_station_history &p) {
        return v.u32s(p.values) && v.i64(p.value);
    }
};
} // namespace
}

bool_t xdr_radioctl_rpc_station_history(XDR *x, radioctl_rpc_station_history *p) {
    Stream v{x};
    // The fixed head goes through run first, and the entries array follows only if it succeeded.
    bool ok = run<HistoryHeadRun, 5>(x, *p) &&
              v.array(p->entries, p->entries_count, xdr_radioctl_rpc_station_history_entry);
    return finish(x, p, ok, proc(xdr_radioctl_rpc_station_history));
}

extern "C++" {
namespace {
struct RemoteClientRun {
    template <class V>
    static bool members(V &v, radioctl_rpc_remote_client_entry &p) {
        return v.mac(p.macs[0]) && v.mac(p.macs[1]) && v.mac(p.macs[2]) && v.i32(p.value1) &&
               v.u8(p.value2) && v.u32(p.value3) && v.u16(p.value4) && v.u32(p.value5) &&
               v.i16(p.value6) && v.u8(p.value7) && v.u32(p.value8) && v.u8(p.value9) &&
               v.u8(p.value10) && v.u32s(p.counters) && v.u8(p.value11) && v.u8(p.value12);
    }
};

struct RemoteApRun {
    template <class V>
    static bool members(V &v, radioctl_rpc_remote_ap_entry &p) {
        return v.u8(p.value1) && v.mac(p.mac) && v.i32(p.value2) && v.u8(p.value3) &&
               v.u32s(p.values) && v.u8(p.value4) && v.u8(p.value5) && v.channel(p.channel);
    }
};
} // namespace
}

bool_t xdr_radioctl_rpc_remote_client_entry(XDR *x, radioctl_rpc_remote_client_entry *p) {
    // The owned name is coded before the fixed members. If any member fails, finish frees the
    // name.
    bool ok = Stream{x}.string(p->name, RADIOCTL_RPC_NAME_MAX) && run<RemoteClientRun, 38>(x, *p);
    return finish(x, p, ok, proc(xdr_radioctl_rpc_remote_client_entry));
}

bool_t xdr_radioctl_rpc_remote_ap_entry(XDR *x, radioctl_rpc_remote_ap_entry *p) {
    // This has the same pattern as the client entry: an owned name, then the fixed members through
    // run.
    bool ok = Stream{x}.string(p->name, RADIOCTL_RPC_NAME_MAX) && run<RemoteApRun, 20>(x, *p);
    return finish(x, p, ok, proc(xdr_radioctl_rpc_remote_ap_entry));
}

bool_t xdr_radioctl_rpc_statistics_general(XDR *x, radioctl_rpc_statistics_general *p) {
    Stream v{x};
    return v.u64(p->bytes) && v.u64(p->packets) && v.u64(p->errors) && v.u64(p->dropped);
}

bool_t xdr_radioctl_rpc_statistics_rx(XDR *x, radioctl_rpc_statistics_rx *p) {
    // The two general blocks come first, then the value array. The tx record below uses the same
    // layout.
    return xdr_radioctl_rpc_statistics_general(x, &p->general1) &&
           xdr_radioctl_rpc_statistics_general(x, &p->general2) && Stream{x}.u64s(p->values);
}

bool_t xdr_radioctl_rpc_statistics_tx(XDR *x, radioctl_rpc_statistics_tx *p) {
    return xdr_radioctl_rpc_statistics_general(x, &p->general1) &&
           xdr_radioctl_rpc_statistics_general(x, &p->general2) && Stream{x}.u64s(p->values);
}

bool_t xdr_radioctl_rpc_statistics(XDR *x, radioctl_rpc_statistics *p) {
    // Received statistics go first, then transmitted.
    return xdr_radioctl_rpc_statistics_rx(x, &p->rx) && xdr_radioctl_rpc_statistics_tx(x, &p->tx);
}

// ---- Roles -----------------------------------------------------------------------------------

bool_t xdr_radioctl_rpc_role(XDR *x, radioctl_rpc_role *p) {
    Stream v{x};
    // Both names are owned strings. A failure in any later member makes finish release whichever
    // names were already decoded.
    bool ok = v.i32(p->id) && v.i32(p->value1) && v.u8(p->value2) && v.u8(p->value3) &&
              v.u8(p->value4) && v.string(p->name1, RADIOCTL_RPC_NAME_MAX) &&
              v.string(p->name2, RADIOCTL_RPC_NAME_MAX) && v.i32(p->value5) && v.u16(p->value6) &&
              v.mac(p->mac1) && v.mac(p->mac2);
    return finish(x, p, ok, proc(xdr_radioctl_rpc_role));
}

bool_t xdr_radioctl_rpc_role_status(XDR *x, radioctl_rpc_role_status *p) {
    Stream v{x};
    // The role status owns nothing, so it has no finish.
    return v.i32(p->id) && v.i32(p->status);
}

extern "C++" {
namespace {
// One unit on the wire holding the target's 32-bit long: a wider value would
// be cut, so it is refused, and a decoded unit is taken as signed whatever the
// host's long is.
bool long_unit(XDR *x, long &v) {
    // A value outside the 32-bit range is refused before anything is written. For example,
    // 2147483648 in a 64-bit long fails here.
    if (x->x_op == XDR_ENCODE && (v < INT32_MIN || v > INT32_MAX))
        return false;
    if (!vek_xdr_long(x, &v))
        return false;
    // The unit is reread as signed 32-bit. A unit read as 4294967295 therefore becomes -1, on
    // hosts with either width of long.
    if (x->x_op == XDR_DECODE)
        v = static_cast<int32_t>(static_cast<uint32_t>(v));
    return true;
}
} // namespace
}

bool_t xdr_radioctl_rpc_timespec(XDR *x, radioctl_rpc_timespec *p) {
    // Seconds go first, then nanoseconds, each through the same range rule.
    return long_unit(x, p->seconds) && long_unit(x, p->nanoseconds);
}

// ---- Steering and measurement -------------------------------------------------------------------

bool_t xdr_radioctl_rpc_btm_candidate(XDR *x, radioctl_rpc_btm_candidate *p) {
    Stream v{x};
    // The candidate owns nothing, so it has no finish.
    return v.mac(p->bssid) && v.u32(p->bssid_info) && v.u8(p->opclass) && v.u32(p->channel) &&
           v.u8(p->phy_type) && v.u8(p->preference);
}

bool_t xdr_radioctl_rpc_ap_channel_report(XDR *x, radioctl_rpc_ap_channel_report *p) {
    Stream v{x};
    // The channel numbers are a byte array that the record owns.
    bool ok = v.u8(p->opclass) && v.array(p->channels, p->channels_count, vek_xdr_u_char);
    return finish(x, p, ok, proc(xdr_radioctl_rpc_ap_channel_report));
}

bool_t xdr_radioctl_rpc_tlv(XDR *x, radioctl_rpc_tlv *p) {
    Stream v{x};
    // The TLV payload is a byte array that the record owns, coded after its one-byte id.
    bool ok = v.u8(p->id) && v.array(p->data, p->data_count, vek_xdr_u_char);
    return finish(x, p, ok, proc(xdr_radioctl_rpc_tlv));
}

bool_t xdr_radioctl_rpc_request_element(XDR *x, radioctl_rpc_request_element *p) {
    // The id list is the only member, so a failure can only come from the array.
    bool ok = Stream{x}.array(p->ids, p->ids_count, vek_xdr_u_char);
    return finish(x, p, ok, proc(xdr_radioctl_rpc_request_element));
}

bool_t xdr_radioctl_rpc_beacon_request(XDR *x, radioctl_rpc_beacon_request *p) {
    Stream v{x};
    // The nested element list and the two arrays all own memory. A failure anywhere frees every
    // one of them that was already decoded, through this record's finish.
    bool ok = v.u8(p->value) && v.u8(p->opclass) && v.u8(p->channel) &&
              v.u16(p->randomization_interval) && v.u16(p->measurement_duration) &&
              v.u8(p->measurement_mode) && v.mac(p->bssid) &&
              xdr_radioctl_param_rpc_8bit_str(x, &p->ssid) && v.bytes(p->bytes) &&
              xdr_radioctl_rpc_request_element(x, &p->elements) &&
              v.array(p->reports, p->reports_count, xdr_radioctl_rpc_ap_channel_report) &&
              v.array(p->vendor_specific, p->vendor_specific_count, xdr_radioctl_rpc_tlv);
    return finish(x, p, ok, proc(xdr_radioctl_rpc_beacon_request));
}

bool_t xdr_radioctl_rpc_beacon_report(XDR *x, radioctl_rpc_beacon_report *p) {
    Stream v{x};
    // The report owns nothing, so it has no finish.
    return v.bytes(p->bytes) && v.u32(p->value) && v.u64(p->measurement_start_time) &&
           v.u16(p->measurement_duration) && v.u8(p->reported_frame_info) && v.u8(p->rcpi) &&
           v.u8(p->rsni) && v.mac(p->bssid) && v.u8(p->antenna_id) && v.u32(p->parent_tsf);
}

// ---- Connecting ------------------------------------------------------------------------------------

bool_t xdr_radioctl_rpc_credentials(XDR *x, radioctl_rpc_credentials *p) {
    Stream v{x};
    // The wire order is SSID, key, MAC, then a one-byte value.
    return xdr_radioctl_param_rpc_8bit_str(x, &p->ssid) &&
           xdr_radioctl_param_rpc_key_value(x, &p->key) && v.mac(p->mac) && v.u8(p->value);
}

bool_t xdr_radioctl_rpc_connect_finished(XDR *x, radioctl_rpc_connect_finished *p) {
    Stream v{x};
    // The credentials are optional, and when present they are owned. That is why this record needs
    // finish.
    bool ok = v.i32(p->status) && v.mac(p->mac) &&
              v.optional(p->credentials, xdr_radioctl_rpc_credentials);
    return finish(x, p, ok, proc(xdr_radioctl_rpc_connect_finished));
}

bool_t xdr_radioctl_rpc_connect_info(XDR *x, radioctl_rpc_connect_info *p) {
    Stream v{x};
    return v.u32(p->value1) && v.ch(p->value2) && v.u8(p->value3);
}

bool_t xdr_radioctl_rpc_connect_stop_info(XDR *x, radioctl_rpc_connect_stop_info *p) {
    Stream v{x};
    return v.i32(p->id) && v.u8(p->value);
}

// ---- Events ------------------------------------------------------------------------------------------

bool_t xdr_radioctl_rpc_ev_log_event(XDR *x, radioctl_rpc_ev_log_event *p) {
    Stream v{x};
    // The MAC goes through bytes here, not through mac.
    return v.u32(p->value1) && v.u32(p->value2) && v.bytes(p->mac) && v.u8(p->value3) &&
           v.u8(p->value4) && v.u32s(p->values);
}

extern "C++" {
namespace {
struct ClientStateChangeRun {
    template <class V>
    static bool members(V &v, radioctl_rpc_ev_client_state_change &p) {
        // text is coded last, through chars.
        return v.mac(p.mac) && v.i32(p.value1) && v.u32(p.value2) && v.u32(p.value3) &&
               v.mac(p.mac2) && v.chars(p.text);
    }
};
} // namespace
}

bool_t xdr_radioctl_rpc_ev_client_state_change(XDR *x, radioctl_rpc_ev_client_state_change *p) {
    return run<ClientStateChangeRun, 32>(x, *p);
}

bool_t xdr_radioctl_rpc_ev_btm_resp(XDR *x, radioctl_rpc_ev_btm_resp *p) {
    Stream v{x};
    // Only the candidates array owns memory. It is reached only after both MAC addresses and the
    // byte block have succeeded.
    bool ok = v.mac(p->mac) && v.bytes(p->bytes) && v.mac(p->target) &&
              v.array(p->candidates, p->candidates_count, xdr_radioctl_rpc_btm_candidate);
    return finish(x, p, ok, proc(xdr_radioctl_rpc_ev_btm_resp));
}

bool_t xdr_radioctl_rpc_ev_bsstrans_query(XDR *x, radioctl_rpc_ev_bsstrans_query *p) {
    Stream v{x};
    return v.mac(p->mac) && v.u8(p->value1) && v.u8(p->value2);
}

bool_t xdr_radioctl_rpc_ev_beacon_report_resp(XDR *x, radioctl_rpc_ev_beacon_report_resp *p) {
    Stream v{x};
    bool ok =
        v.mac(p->mac) && v.array(p->reports, p->reports_count, xdr_radioctl_rpc_beacon_report);
    return finish(x, p, ok, proc(xdr_radioctl_rpc_ev_beacon_report_resp));
}

bool_t xdr_radioctl_rpc_ev_rssi_update(XDR *x, radioctl_rpc_ev_rssi_update *p) {
    Stream v{x};
    return v.mac(p->mac) && v.bytes(p->bytes);
}

bool_t xdr_radioctl_rpc_ev_medium_load_update(XDR *x, radioctl_rpc_ev_medium_load_update *p) {
    Stream v{x};
    return v.i32(p->id) && v.u32(p->value) && v.u8(p->value1) && v.u8(p->value2);
}

bool_t xdr_radioctl_rpc_ev_probe_request(XDR *x, radioctl_rpc_ev_probe_request *p) {
    Stream v{x};
    return v.mac(p->mac) && v.mac(p->bssid) && v.bytes(p->bytes);
}

bool_t xdr_radioctl_rpc_station_activity_info(XDR *x, radioctl_rpc_station_activity_info *p) {
    Stream v{x};
    // The activity info owns nothing and is also used by the update event below.
    return v.mac(p->mac) && v.chars(p->text) && v.u8(p->value);
}

bool_t xdr_radioctl_rpc_ev_sta_activity_update(XDR *x, radioctl_rpc_ev_sta_activity_update *p) {
    return xdr_radioctl_rpc_station_activity_info(x, &p->info);
}

bool_t xdr_radioctl_rpc_ev_wps_session_finished(XDR *x, radioctl_rpc_ev_wps_session_finished *p) {
    Stream v{x};
    // The credentials are coded inline here, unlike the optional pointer in the connect-finished
    // record.
    return v.chars(p->text) && v.i32(p->value) && v.mac(p->mac) &&
           xdr_radioctl_rpc_credentials(x, &p->credentials);
}

bool_t xdr_radioctl_rpc_ev_wps_discovery(XDR *x, radioctl_rpc_ev_wps_discovery *p) {
    Stream v{x};
    return v.chars(p->text) && v.mac(p->mac);
}

extern "C++" {
namespace {
struct ConnectRun {
    template <class V>
    static bool members(V &v, radioctl_rpc_ev_connect &p) {
        return v.i32(p.value1) && v.u32(p.value2) && v.i32(p.value3);
    }
};
} // namespace
}

bool_t xdr_radioctl_rpc_ev_connect(XDR *x, radioctl_rpc_ev_connect *p) {
    // The optional finished record has its own finish. This outer finish then frees whatever
    // remains of the whole event.
    bool ok = run<ConnectRun, 3>(x, *p) &&
              Stream{x}.optional(p->finished, xdr_radioctl_rpc_connect_finished);
    return finish(x, p, ok, proc(xdr_radioctl_rpc_ev_connect));
}

bool_t xdr_radioctl_rpc_ev_green_ap(XDR *x, radioctl_rpc_ev_green_ap *p) {
    Stream v{x};
    return v.i32(p->id) && v.u8(p->value);
}

bool_t xdr_radioctl_rpc_ev_radar_wait(XDR *x, radioctl_rpc_ev_radar_wait *p) {
    Stream v{x};
    // The id and value come first, then the value array.
    return v.i32(p->id) && v.u8(p->value) && v.u32s(p->values);
}

bool_t xdr_radioctl_rpc_ev_radar_precac(XDR *x, radioctl_rpc_ev_radar_precac *p) {
    Stream v{x};
    return v.i32(p->id) && v.u32(p->value1) && v.u32(p->value2);
}

extern "C++" {
namespace {
struct RadarDetectedRun {
    template <class V>
    static bool members(V &v, radioctl_rpc_ev_radar_detected &p) {
        // A signed 16-bit value sits between the array and the last unsigned word.
        return v.i32(p.id) && v.i64(p.value) && v.u32s(p.values) && v.i16(p.value2) &&
               v.u32(p.value3);
    }
};
} // namespace
}

bool_t xdr_radioctl_rpc_ev_radar_detected(XDR *x, radioctl_rpc_ev_radar_detected *p) {
    return run<RadarDetectedRun, 8>(x, *p);
}

bool_t xdr_radioctl_rpc_ev_channel_change(XDR *x, radioctl_rpc_ev_channel_change *p) {
    Stream v{x};
    // The old channel comes before the new one, followed by the reason and a 64-bit time.
    return v.i32(p->id) && v.channel(p->old_channel) && v.channel(p->new_channel) &&
           v.u32(p->reason) && v.i64(p->time);
}

bool_t xdr_radioctl_rpc_ev_interference(XDR *x, radioctl_rpc_ev_interference *p) {
    Stream v{x};
    // The interference event owns nothing, so it has no finish.
    return v.i32(p->id) && v.u8(p->value1) && v.u8(p->value2) && v.u32(p->value3);
}

} // extern "C"
