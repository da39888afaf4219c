// Tables, events and small records to and from their RPC form.
//
// What each RPC record carries is a member table: every member of the RPC
// record in order, with the member of the daemon's or client's record it
// carries. The table is checked at compile time to cover the RPC record's
// layout, so a member cannot be left out unnoticed; conversions in both
// directions read the same table.
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <type_traits>
#include <utility>

#include <radiodcommon/sysprt.h>

#include "radioctl/radioctl_typeconv.h"

namespace {

// Default text that given logs when a pointer is missing.
constexpr const char *kInvalid = "Invalid param.";
constexpr const char *kInvalidNull = "Invalid param, (NULL Pointer)";

// Every pointer given; else the text is logged under the exported function
// that called (and the line of its call).
bool given(std::initializer_list<const void *> pointers, const char *text = kInvalid,
           const char *fn = __builtin_FUNCTION(), int line = __builtin_LINE()) {
    // Stops at the first null pointer and logs once, under the caller's function and line.
    for (const void *p : pointers) {
        if (!p) {
            sysprt_err_at(fn, line, nullptr, "%s", text);
            return false;
        }
    }
    return true;
}

void no_memory(const char *fn, int line) {
    sysprt_err_at(fn, line, nullptr, "Insufficient memory");
}

// ---- member tables -------------------------------------------------------------

// A member of the RPC record and the member it carries. Members as wide as each
// other are copied as they are; a number of another width is carried as an
// unsigned value (widened, or cut to the narrower side). A member the
// conversion fills itself (a name, a bounded text) only holds its place.
struct Member {
    // Offset of the member in the RPC record.
    size_t rpc;
    // Byte width of the RPC member; the conversion copies this many bytes on the RPC side.
    size_t rpc_size;
    // Alignment of the RPC member's type, used to check that no member lies between this one and
    // the one before it.
    size_t rpc_align;
    // Offset in the daemon's or client's record. It is 0 for members filled by conversion.
    size_t own;
    // Byte width on the daemon's or client's side; when it differs from rpc_size the value is
    // widened or cut as a number.
    size_t own_size;
    // When true, carry skips the member and the caller fills it.
    bool by_conversion;
};

// Rounds v up to a multiple of a: align_up(5, 4) = 8 and align_up(8, 4) = 8.
constexpr size_t align_up(size_t v, size_t a) { return (v + a - 1) / a * a; }

// Every member of the RPC record in order, each where natural alignment puts it
// after the one before, the last ending where the record does; numbers only
// where the widths differ.
template <typename Pair>
constexpr bool covers_rpc_record() {
    size_t end = 0;
    for (const Member &m : Pair::members) {
        // Each member must start at the first aligned offset after the previous one ends. A u8 at
        // 0 ends at 1, so a following u32 must be listed at 4; a member left out leaves a gap and
        // fails the check.
        if (m.rpc != align_up(end, m.rpc_align))
            return false;
        // Members of different widths are only allowed as numbers of at most 8 bytes, the range
        // load_number and store_number handle.
        if (!m.by_conversion && m.rpc_size != m.own_size && (m.rpc_size > 8 || m.own_size > 8))
            return false;
        end = m.rpc + m.rpc_size;
    }
    // The last member's end, rounded up to the record's alignment, must equal sizeof the record,
    // so trailing members cannot be missing either. Only the RPC side is checked this way.
    return align_up(end, alignof(typename Pair::Rpc)) == sizeof(typename Pair::Rpc);
}

// memcpy reads from an unaligned address; the result is zero-extended into 64 bits.
template <typename T>
uint64_t load_as(const unsigned char *p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// The value is cut to the low sizeof(T) bytes before it is stored.
template <typename T>
void store_as(unsigned char *p, uint64_t v) {
    const auto n = static_cast<T>(v);
    std::memcpy(p, &n, sizeof n);
}

// Widths 1, 2 and 4 are read as unsigned numbers of that width; any other width is read as 8
// bytes.
uint64_t load_number(const unsigned char *p, size_t size) {
    return size == 1   ? *p
           : size == 2 ? load_as<uint16_t>(p)
           : size == 4 ? load_as<uint32_t>(p)
                       : load_as<uint64_t>(p);
}

void store_number(unsigned char *p, size_t size, uint64_t v) {
    if (size == 1)
        *p = static_cast<uint8_t>(v);
    else if (size == 2)
        store_as<uint16_t>(p, v);
    else if (size == 4)
        store_as<uint32_t>(p, v);
    else
        store_as<uint64_t>(p, v);
}

enum class Way { to_rpc, from_rpc };

template <typename Pair, Way way, typename From, typename To>
void carry(const From &from, To &to) {
    const auto *src = reinterpret_cast<const unsigned char *>(&from);
    auto *dst = reinterpret_cast<unsigned char *>(&to);
    for (const Member &m : Pair::members) {
        // Members filled by conversion are left as they are in the destination.
        if (m.by_conversion)
            continue;
        const bool out = way == Way::to_rpc;
        const size_t from_at = out ? m.own : m.rpc, from_size = out ? m.own_size : m.rpc_size;
        const size_t to_at = out ? m.rpc : m.own, to_size = out ? m.rpc_size : m.own_size;
        // Equal widths cover arrays and nested structs as well as numbers. Unequal widths go
        // through a 64-bit number. For example, a BtmCandidate channel of 36 widens to the 32-bit
        // value 36, while 300 coming back would be cut to 300 mod 256 = 44.
        if (from_size == to_size)
            std::memcpy(dst + to_at, src + from_at, to_size);
        else
            store_number(dst + to_at, to_size, load_number(src + from_at, from_size));
    }
}

// The members of a record into its RPC form, and back.
template <typename Pair>
void to_rpc(const typename Pair::Own &own, typename Pair::Rpc &rpc) {
    carry<Pair, Way::to_rpc>(own, rpc);
}

template <typename Pair>
void from_rpc(const typename Pair::Rpc &rpc, typename Pair::Own &own) {
    carry<Pair, Way::from_rpc>(rpc, own);
}

// Expands inside RPC_PAIR's struct, where Rpc and Own name the two record types. std::declval lets
// sizeof and alignof name a member without an object.
#define MEMBER(rpc_member, own_member)                                                             \
    Member {                                                                                       \
        offsetof(Rpc, rpc_member), sizeof(std::declval<Rpc &>().rpc_member),                       \
            alignof(decltype(std::declval<Rpc &>().rpc_member)), offsetof(Own, own_member),        \
            sizeof(std::declval<Own &>().own_member), false                                        \
    }
#define SAME(member) MEMBER(member, member)
#define BY_CONVERSION(rpc_member)                                                                  \
    Member {                                                                                       \
        offsetof(Rpc, rpc_member), sizeof(std::declval<Rpc &>().rpc_member),                       \
            alignof(decltype(std::declval<Rpc &>().rpc_member)), 0, 0, true                        \
    }
// The static_assert stops the build if a table skips, reorders or misplaces an RPC member.
#define RPC_PAIR(name, rpc_type, own_type, ...)                                                    \
    struct name {                                                                                  \
        using Rpc = rpc_type;                                                                      \
        using Own = own_type;                                                                      \
        static constexpr Member members[] = {__VA_ARGS__};                                         \
    };                                                                                             \
    static_assert(covers_rpc_record<name>(), "member table " #name " does not cover " #rpc_type)

// ssid is filled by radioctl_typeconv_get_scan's copy lambda, which bounds the length to the RPC
// buffer.
RPC_PAIR(ScanEntry, radioctl_rpc_env_scan_entry, radioctl_scan_entry, SAME(wlan_mode), SAME(value),
         SAME(bssid), BY_CONVERSION(ssid), SAME(channel), SAME(rssi), SAME(capabilities));
RPC_PAIR(NoiseFloor, radioctl_rpc_env_nf_entry, radioctl_noisefloor_entry, SAME(frequency),
         SAME(anpi), SAME(value));
RPC_PAIR(RadarEvent, radioctl_rpc_env_radar_event_entry, radioctl_radar_event_entry,
         SAME(frequency), SAME(blocked_ms));
RPC_PAIR(Airtime, radioctl_rpc_env_airtime_entry, radioctl_radio_airtime_entry, SAME(values));
RPC_PAIR(Channel, radioctl_rpc_env_channel_entry, radioctl_channel_entry, SAME(frequency),
         SAME(max_power), SAME(max_reg_power), SAME(capabilities), SAME(state), SAME(user_flags));
RPC_PAIR(HistoryEntry, radioctl_rpc_station_history_entry, radioctl_priv_station_history_entry,
         SAME(mac), SAME(value1), SAME(value2), SAME(value3), SAME(value4), SAME(value5),
         SAME(value6), SAME(value7), SAME(value8), SAME(value9), SAME(value10), SAME(value11));
// Each member goes back to the place of the public entry it came from.
RPC_PAIR(RemoteClient, radioctl_rpc_remote_client_entry, radioctl_remote_client_priv,
         BY_CONVERSION(name), SAME(macs), SAME(value1), SAME(value2), SAME(value3), SAME(value4),
         SAME(value5), SAME(value6), SAME(value7), SAME(value8), SAME(value9), SAME(value10),
         MEMBER(counters[0], counter0), MEMBER(counters[1], counter1),
         MEMBER(counters[2], counter2), MEMBER(counters[3], counter3),
         MEMBER(counters[4], counter4), MEMBER(counters[5], counter5),
         MEMBER(counters[6], counter6), MEMBER(counters[7], counter7), SAME(value11),
         SAME(value12));
RPC_PAIR(RemoteAp, radioctl_rpc_remote_ap_entry, radioctl_remote_ap_priv, BY_CONVERSION(name),
         SAME(value1), SAME(mac), SAME(value2), SAME(value3), SAME(values), SAME(value4),
         SAME(value5), SAME(channel));
// The channel is a byte here and a word on the wire.
RPC_PAIR(BtmCandidate, radioctl_rpc_btm_candidate, radioctl_btm_candidate, SAME(bssid),
         SAME(bssid_info), SAME(opclass), SAME(channel), SAME(phy_type), SAME(preference));
RPC_PAIR(ChannelWeight, radioctl_rpc_priv_acs_channel_weight, radioctl_channel_weight,
         SAME(channel), SAME(weight));
// value4 and value5 carry band and radio_id. Both names are filled by strdup in
// radioctl_typeconv_radioctl_role and by dup_or_null in the reverse direction.
RPC_PAIR(Role, radioctl_rpc_role, radioctl_role, SAME(id), SAME(value1), SAME(value2), SAME(value3),
         MEMBER(value4, band), BY_CONVERSION(name1), BY_CONVERSION(name2), MEMBER(value5, radio_id),
         SAME(value6), SAME(mac1), SAME(mac2));
RPC_PAIR(RssiUpdate, radioctl_rpc_ev_rssi_update, radioctl_ev_rssi_update, SAME(mac), SAME(bytes));
RPC_PAIR(MediumLoad, radioctl_rpc_ev_medium_load_update, radioctl_ev_medium_load_update, SAME(id),
         SAME(value), SAME(value1), SAME(value2));
RPC_PAIR(ProbeRequest, radioctl_rpc_ev_probe_request, radioctl_ev_probe_request, SAME(mac),
         SAME(bssid), SAME(bytes));
RPC_PAIR(ConnectInfo, radioctl_rpc_connect_info, radioctl_connect_info, SAME(value1), SAME(value2),
         SAME(value3));
RPC_PAIR(ConnectStopInfo, radioctl_rpc_connect_stop_info, radioctl_connect_stop_info, SAME(id),
         SAME(value));

#undef RPC_PAIR
#undef BY_CONVERSION
#undef SAME
#undef MEMBER

// ---- conversion skeletons ----------------------------------------------------------

// One record into another: both given, else "Invalid param." for the caller;
// fill does the rest.
template <typename In, typename Out, typename Fill>
bool convert(const In *in, Out *out, Fill fill, const char *fn = __builtin_FUNCTION(),
             int line = __builtin_LINE()) {
    // Logs under the exported caller's name and line, not under convert.
    if (!given({in, out}, kInvalid, fn, line))
        return false;
    fill(*in, *out);
    return true;
}

// Entry arrays into RPC form: outputs empty first; count entries copied one by
// one with copy(); on failure outputs stay empty. A copy that can run out of
// memory returns false for it, and undo(entries, done) releases what the
// copies before it made.
template <typename In, typename Out, typename Copy, typename Undo = std::nullptr_t>
void entries_to_rpc(const In *in, uint32_t in_count, uint32_t *count, Out **entries, Copy copy,
                    const char *invalid = kInvalid, Undo undo = nullptr,
                    const char *fn = __builtin_FUNCTION(), int line = __builtin_LINE()) {
    // The outputs are reset only after both pointers are checked, so a null count or entries is
    // logged and nothing is written.
    if (!given({count, entries}, invalid, fn, line))
        return;
    *count = 0;
    *entries = nullptr;
    // A null source or zero count is not an error; it just gives empty outputs.
    if (!in || !in_count)
        return;
    auto *out = static_cast<Out *>(std::calloc(in_count, sizeof(Out)));
    if (!out) {
        no_memory(fn, line);
        return;
    }
    for (uint32_t i = 0; i < in_count; i++) {
        // The copy's return type picks the path at compile time: a void copy cannot fail, while a
        // bool copy that returns false triggers undo.
        if constexpr (std::is_void_v<decltype(copy(in[i], out[i]))>) {
            copy(in[i], out[i]);
        } else if (!copy(in[i], out[i])) {
            no_memory(fn, line);
            // undo gets the i entries already filled and releases them along with the array, so
            // the outputs stay null and 0.
            undo(out, i);
            return;
        }
    }
    *count = in_count;
    *entries = out;
}

// The same for the entries of a public table.
template <typename Table, typename Out, typename Copy>
void table_to_rpc(const Table *in, uint32_t *count, Out **entries, Copy copy,
                  const char *invalid = kInvalid, const char *fn = __builtin_FUNCTION(),
                  int line = __builtin_LINE()) {
    // A null table passes a null pointer and a count of 0, which gives empty outputs with no
    // error.
    entries_to_rpc(in ? in->entries : nullptr, in ? in->count : 0, count, entries, copy, invalid,
                   nullptr, fn, line);
}

// Public tables from RPC entry arrays of the same layout, copied as a whole.
template <typename Table, typename Entry>
Table *table_from_rpc(Table *(*create)(uint32_t), const Entry *entries, uint32_t count) {
    // The two entry types only have to match in size; entries are copied as whole bytes.
    static_assert(sizeof(Entry) == sizeof(*Table{}.entries));
    // A nonzero count without entries gives null. A zero count still creates an empty table.
    if (count && !entries)
        return nullptr;
    Table *t = create(count);
    // create may return null, which is passed through; nothing is copied into a missing table.
    if (t && count)
        std::memcpy(static_cast<void *>(t->entries), entries, count * sizeof(Entry));
    return t;
}

// An event block from its RPC form: the head and count entries in one
// allocation, whose size goes to *size (0 on failure); fill copies the head's
// members and the entries.
template <typename Event, typename Entry, typename In, typename RpcEntry, typename Fill>
Event *event_from_rpc(const In *in, uint32_t count, const RpcEntry *entries, size_t *size,
                      Fill fill, const char *fn = __builtin_FUNCTION(),
                      int line = __builtin_LINE()) {
    // *size is zeroed first, so every failure below reports 0.
    if (size)
        *size = 0;
    if (!in || !size || (count && !entries)) {
        sysprt_err_at(fn, line, nullptr, "%s", kInvalid);
        return nullptr;
    }
    // The head and the count entries share one calloc, so a single free releases the whole event.
    const size_t n = sizeof(Event) + static_cast<size_t>(count) * sizeof(Entry);
    auto *ev = static_cast<Event *>(std::calloc(1, n));
    if (!ev) {
        no_memory(fn, line);
        return nullptr;
    }
    // count is set before fill, so fill can rely on it.
    ev->count = count;
    fill(*in, *ev);
    *size = n;
    return ev;
}

// RPC records that are plain copies of their public form.
template <typename Out, typename In>
int copy_same(const In *in, Out *out, const char *fn = __builtin_FUNCTION(),
              int line = __builtin_LINE()) {
    // Only the sizes of the two types are checked; the bytes are copied as they are.
    static_assert(sizeof(In) == sizeof(Out));
    if (!given({in, out}, kInvalid, fn, line))
        return -EINVAL;
    std::memcpy(static_cast<void *>(out), in, sizeof(Out));
    return 0;
}

// The credentials a connect record points to, or none: 0, or -ENOMEM with the
// record cleaned by cleanup.
template <typename Out, typename In, typename Record, typename Cleanup>
int copy_credentials(const In *in, Out **out, Record *record, Cleanup cleanup,
                     const char *fn = __builtin_FUNCTION(), int line = __builtin_LINE()) {
    // No credentials to copy is success, and *out keeps whatever the caller left there.
    if (!in)
        return 0;
    *out = static_cast<Out *>(std::malloc(sizeof(Out)));
    if (!*out) {
        no_memory(fn, line);
        // cleanup runs with *out still null, so it frees nothing and leaves the record zeroed.
        cleanup(record);
        return -ENOMEM;
    }
    // Both pointers are known to be non-null here, so this returns 0.
    return copy_same(in, *out, fn, line);
}

char *dup_or_null(const char *s) { return s ? strdup(s) : nullptr; }

// Arrays of pointers to private remote records into RPC entries: each name
// duplicated, the members by their table; a NULL record gives a zeroed entry.
template <typename Pair>
void remotes_to_rpc(const typename Pair::Own *const *in, uint32_t in_count,
                    typename Pair::Rpc **out, uint32_t *out_count,
                    void (*release)(typename Pair::Rpc *, uint32_t),
                    const char *fn = __builtin_FUNCTION(), int line = __builtin_LINE()) {
    using Own = typename Pair::Own;
    using Rpc = typename Pair::Rpc;
    entries_to_rpc(
        in, in_count, out_count, out,
        [](const Own *const &own, Rpc &rpc) {
            // A null record leaves its calloc'd entry all zero and counts as copied.
            if (!own)
                return true;
            rpc.name = dup_or_null(own->name);
            // A null name is not a failure; only a failed duplicate of an existing name is.
            if (own->name && !rpc.name)
                return false;
            to_rpc<Pair>(*own, rpc);
            return true;
        },
        kInvalidNull, release, fn, line);
}

template <typename Entry>
void release_named(Entry *e, uint32_t count) {
    if (!e)
        return;
    for (uint32_t i = 0; i < count; i++)
        std::free(e[i].name);
    std::free(e);
}

// An entry array a record holds, freed and forgotten.
template <typename Entry>
void release_entries(Entry **entries, uint32_t *count) {
    // The pointer and count are reset after freeing, so releasing again is harmless.
    std::free(*entries);
    *entries = nullptr;
    *count = 0;
}

template <typename T>
void clear(T *r) {
    if (r)
        std::memset(static_cast<void *>(r), 0, sizeof *r);
}

} // namespace

extern "C" {

/* ---- Daemon side ----------------------------------------------------------------- */

void radioctl_typeconv_get_scan(const radioctl_scan_table *in, radioctl_rpc_env_scan_table *out) {
    // out is zeroed before in is checked, so a null table gives an empty result.
    if (!given({out}))
        return;
    std::memset(out, 0, sizeof *out);
    if (!in)
        return;
    out->value = in->value;
    out->last_scan_time = static_cast<int64_t>(in->last_scan_time);
    table_to_rpc(in, &out->entries_count, &out->entries,
                 [](const radioctl_scan_entry &a, radioctl_rpc_env_scan_entry &b) {
                     to_rpc<ScanEntry>(a, b);
                     // At most sizeof b.ssid.str bytes are copied, the smaller of the source
                     // length and the RPC buffer.
                     const size_t n =
                         a.ssid.len < sizeof b.ssid.str ? a.ssid.len : sizeof b.ssid.str;
                     std::memcpy(b.ssid.str, a.ssid.ssid, n);
                     b.ssid.len = a.ssid.len;
                 });
}

void radioctl_typeconv_get_nf_scan(const radioctl_noisefloor_table *in, uint32_t *count,
                                   radioctl_rpc_env_nf_entry **entries) {
    table_to_rpc(in, count, entries, to_rpc<NoiseFloor>);
}

void radioctl_typeconv_station(const radioctl_station_entry *in, radioctl_rpc_station_entry *out) {
    // Every member, the four bytes after the six values included.
    copy_same(in, out);
}

void radioctl_typeconv_stations(const radioctl_station_table *in, uint32_t *count,
                                radioctl_rpc_station_entry **entries) {
    table_to_rpc(in, count, entries,
                 [](const radioctl_station_entry &a, radioctl_rpc_station_entry &b) {
                     radioctl_typeconv_station(&a, &b);
                 });
}

void radioctl_typeconv_disconnected_stations(const radioctl_mac_table *in, uint32_t *count,
                                             radioctl_rpc_disconnected_station_entry **entries) {
    using Mac = uint8_t[RADIOCTL_MAC_ADDR_LEN];
    // Each entry of a MAC table is a bare MAC array copied into the RPC entry's mac.
    table_to_rpc(in, count, entries, [](const Mac &a, radioctl_rpc_disconnected_station_entry &b) {
        std::memcpy(b.mac.mac, a, sizeof a);
    });
}

void radioctl_typeconv_station_history(const radioctl_priv_station_history *in,
                                       radioctl_rpc_station_history *out) {
    if (!given({out}))
        return;
    std::memset(out, 0, sizeof *out);
    if (!in)
        return;
    std::memcpy(out->values, in->values, sizeof out->values);
    out->value = static_cast<int64_t>(in->value);
    // values and value are copied by hand; only the entries go through the HistoryEntry table.
    table_to_rpc(in, &out->entries_count, &out->entries, to_rpc<HistoryEntry>);
}

void radioctl_typeconv_sta_hist_table_release(radioctl_rpc_station_history *h) {
    if (h)
        release_entries(&h->entries, &h->entries_count);
}

void radioctl_typeconv_radar_events(const radioctl_radar_event_table *in, uint32_t *count,
                                    radioctl_rpc_env_radar_event_entry **entries) {
    table_to_rpc(in, count, entries, to_rpc<RadarEvent>);
}

void radioctl_typeconv_radio_load_table(const radioctl_radio_load_table *in, uint32_t *count,
                                        radioctl_rpc_env_radio_load_entry **entries) {
    table_to_rpc(in, count, entries,
                 [](const radioctl_radio_load_entry &a, radioctl_rpc_env_radio_load_entry &b) {
                     // If either load is 255, both RPC loads are 0: rx 255 with tx 10 gives {0,
                     // 0}.
                     if (a.rx_load == 255 || a.tx_load == 255)
                         b = {0, 0};
                     else
                         b = {a.rx_load, a.tx_load};
                 });
}

void radioctl_typeconv_radio_airtime_table(const radioctl_radio_airtime_table *in, uint32_t *count,
                                           radioctl_rpc_env_airtime_entry **entries) {
    table_to_rpc(in, count, entries, to_rpc<Airtime>);
}

void radioctl_typeconv_channel_list(const radioctl_channel_list *in, uint32_t *count,
                                    radioctl_rpc_env_channel_entry **entries) {
    table_to_rpc(in, count, entries, to_rpc<Channel>);
}

void radioctl_typeconv_stats(const radioctl_statistics *in, radioctl_rpc_statistics *out) {
    copy_same(in, out);
}

void radioctl_typeconv_remote_clients(const radioctl_remote_client_priv *const *in,
                                      uint32_t in_count, radioctl_rpc_remote_client_entry **out,
                                      uint32_t *out_count) {
    // The release function doubles as the undo, so a failed name copy frees the names already
    // copied and the array.
    remotes_to_rpc<RemoteClient>(in, in_count, out, out_count,
                                 radioctl_typeconv_remote_clients_release);
}

void radioctl_typeconv_remote_clients_release(radioctl_rpc_remote_client_entry *e, uint32_t count) {
    release_named(e, count);
}

void radioctl_typeconv_remote_aps(const radioctl_remote_ap_priv *const *in, uint32_t in_count,
                                  radioctl_rpc_remote_ap_entry **out, uint32_t *out_count) {
    remotes_to_rpc<RemoteAp>(in, in_count, out, out_count, radioctl_typeconv_remote_aps_release);
}

void radioctl_typeconv_remote_aps_release(radioctl_rpc_remote_ap_entry *e, uint32_t count) {
    release_named(e, count);
}

void radioctl_typeconv_radioctl_btm_candidate_table_to_rpc(const radioctl_btm_candidate_table *in,
                                                           radioctl_rpc_btm_candidate **out,
                                                           uint32_t *count) {
    // The out and count arguments come in the opposite order to the other table functions; a
    // missing one logs kInvalidNull.
    table_to_rpc(in, count, out, to_rpc<BtmCandidate>, kInvalidNull);
}

void radioctl_typeconv_rpc_btm_candidate_table_release(radioctl_rpc_btm_candidate *e) {
    std::free(e);
}

void radioctl_typeconv_radioctl_beacon_report_table_to_rpc(const radioctl_beacon_report_table *in,
                                                           radioctl_rpc_beacon_report **out,
                                                           uint32_t *count) {
    table_to_rpc(
        in, count, out,
        [](const radioctl_beacon_report &a, radioctl_rpc_beacon_report &b) {
            // Each beacon report is copied as sizeof the RPC entry in raw bytes.
            std::memcpy(static_cast<void *>(&b), &a, sizeof b);
        },
        kInvalidNull);
}

void radioctl_typeconv_rpc_beacon_report_table_release(radioctl_rpc_beacon_report *e) {
    std::free(e);
}

void radioctl_typeconv_acs_channel_weight(const radioctl_channel_weight_list *in,
                                          radioctl_rpc_priv_acs_channel_weight **out,
                                          uint32_t *count) {
    table_to_rpc(in, count, out, to_rpc<ChannelWeight>);
}

void radioctl_typeconv_acs_channel_weight_release(radioctl_rpc_priv_acs_channel_weight *w) {
    std::free(w);
}

void radioctl_typeconv_radioctl_role(const radioctl_role *in, radioctl_rpc_role *out) {
    if (!given({in, out}))
        return;
    std::memset(out, 0, sizeof *out);
    to_rpc<Role>(*in, *out);
    // A missing name is sent as "<invalid>", never as null.
    out->name1 = strdup(in->ifname ? in->ifname : "<invalid>");
    out->name2 = strdup(in->radio_name ? in->radio_name : "<invalid>");
    // A record with one name cannot be sent: none is left rather than half.
    if (!out->name1 || !out->name2) {
        sysprt_err(nullptr, "Insufficient memory");
        // Frees both names and nulls them, so the caller never gets a half-filled pair.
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
    if (!given({in, out}))
        return -EINVAL;
    std::memset(out, 0, sizeof *out);
    std::memcpy(out->mac.mac, in->mac, sizeof in->mac);
    if (!in->count)
        return 0;
    // Wraps the event's reports in a temporary table so the table conversion can be reused. The
    // const_cast only fits the table's type; the reports are only read.
    radioctl_beacon_report_table t{in->count, const_cast<radioctl_beacon_report *>(in->reports)};
    radioctl_typeconv_radioctl_beacon_report_table_to_rpc(&t, &out->reports, &out->reports_count);
    // The count and out pointers are non-null here, so a null array after a nonzero count can only
    // mean the allocation failed.
    return out->reports ? 0 : -ENOMEM;
}

void radioctl_typeconv_ev_to_rpc_beacon_report_resp_release(
    radioctl_rpc_ev_beacon_report_resp *ev) {
    if (ev)
        release_entries(&ev->reports, &ev->reports_count);
}

int radioctl_typeconv_ev_to_rpc_btm_response(const radioctl_ev_btm_resp *in,
                                             radioctl_rpc_ev_btm_resp *out) {
    if (!given({in, out}))
        return -EINVAL;
    std::memset(out, 0, sizeof *out);
    std::memcpy(out->mac.mac, in->mac, sizeof in->mac);
    std::memcpy(out->bytes, in->bytes, sizeof in->bytes);
    std::memcpy(out->target.mac, in->target, sizeof in->target);
    if (!in->count)
        return 0;
    // Same wrapping as the beacon reports, for the BTM candidates.
    radioctl_btm_candidate_table t{in->count, const_cast<radioctl_btm_candidate *>(in->candidates)};
    radioctl_typeconv_radioctl_btm_candidate_table_to_rpc(&t, &out->candidates,
                                                          &out->candidates_count);
    // As with the beacon reports, a null candidates array after a nonzero count means the
    // allocation failed.
    return out->candidates ? 0 : -ENOMEM;
}

void radioctl_typeconv_ev_to_rpc_btm_response_release(radioctl_rpc_ev_btm_resp *ev) {
    if (ev)
        release_entries(&ev->candidates, &ev->candidates_count);
}

void radioctl_typeconv_ev_to_rpc_rssi_update(const radioctl_ev_rssi_update *in,
                                             radioctl_rpc_ev_rssi_update *out) {
    // A null record is logged by convert and leaves out untouched.
    convert(in, out, to_rpc<RssiUpdate>);
}

void radioctl_typeconv_ev_to_rpc_medium_load_update(const radioctl_ev_medium_load_update *in,
                                                    radioctl_rpc_ev_medium_load_update *out) {
    convert(in, out, to_rpc<MediumLoad>);
}

void radioctl_typeconv_ev_to_rpc_probe_request(const radioctl_ev_probe_request *in,
                                               radioctl_rpc_ev_probe_request *out) {
    convert(in, out, to_rpc<ProbeRequest>);
}

int radioctl_typeconv_credentials_to_rpc(const radioctl_credentials *in,
                                         radioctl_rpc_credentials *out) {
    return copy_same(in, out);
}

// These two give 0 for NULL records too.
int radioctl_typeconv_radioctl_connect_info_to_rpc(const radioctl_connect_info *in,
                                                   radioctl_rpc_connect_info *out) {
    // The bool from convert is ignored, so a null in or out is only logged.
    convert(in, out, to_rpc<ConnectInfo>);
    return 0;
}

int radioctl_typeconv_radioctl_connect_stop_info_to_rpc(const radioctl_connect_stop_info *in,
                                                        radioctl_rpc_connect_stop_info *out) {
    convert(in, out, to_rpc<ConnectStopInfo>);
    return 0;
}

int radioctl_typeconv_radioctl_connect_finished_to_rpc(const radioctl_connect_finished *in,
                                                       radioctl_rpc_connect_finished *out) {
    if (!given({in, out}))
        return -EINVAL;
    std::memset(out, 0, sizeof *out);
    out->status = in->status;
    std::memcpy(out->mac.mac, in->mac, sizeof in->mac);
    // On allocation failure, out->credentials is freed (still null) and the whole record is
    // zeroed.
    return copy_credentials(in->credentials, &out->credentials, out,
                            radioctl_typeconv_cleanup_radioctl_rpc_connect_finished);
}

/* ---- Client side ------------------------------------------------------------------ */

radioctl_scan_table *radioctl_typeconv_sync_result_get_scan(const radioctl_rpc_env_scan_table *in) {
    // A null record, or entries missing while a count is given, gives null.
    if (!in || (in->entries_count && !in->entries))
        return nullptr;
    radioctl_scan_table *t =
        table_from_rpc(radioctl_types_scan_table_create, in->entries, in->entries_count);
    if (t) {
        t->value = in->value;
        // The head members are set by hand; the entries were already copied in bulk.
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
    // The copy keeps raw bytes, then bytes[0] is squeezed to 0 or 1: 7 becomes 1.
    if (copy_same(in, out) == 0)
        out->bytes[0] = out->bytes[0] ? 1 : 0;
}

radioctl_station_table *
radioctl_typeconv_sync_result_get_stations(const radioctl_rpc_station_entry *entries,
                                           uint32_t count) {
    radioctl_station_table *t = table_from_rpc(radioctl_types_station_table_create, entries, count);
    // Entries were copied in bulk by table_from_rpc; each is copied again so bytes[0] is
    // normalized.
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
    if (!given({in, out}))
        return -EINVAL;
    std::memset(out, 0, sizeof *out);
    from_rpc<Role>(*in, *out);
    // Null names stay null and are not an error.
    out->ifname = dup_or_null(in->name1);
    out->radio_name = dup_or_null(in->name2);
    // Fails only when a name existed but could not be duplicated; both names are then freed.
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
    // An empty or missing array gives null, not an empty list.
    if (!roles || !count)
        return nullptr;
    radioctl_role_list *list = radioctl_role_list_create(count);
    if (!list) {
        sysprt_err(nullptr, "Insufficient memory");
        return nullptr;
    }
    for (uint32_t i = 0; i < count; i++) {
        // Roles whose names are null are refused too, so every role in a returned list has both
        // names; any failure releases the whole list.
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
    // Same copy as copy_same, with a different message for null pointers.
    if (given({in, out}, "Invalid param: NULL pointer"))
        std::memcpy(out, in, sizeof *out);
}

radioctl_channel_weight_list *
radioctl_typeconv_get_acs_channel_weight_list(const radioctl_rpc_priv_acs_channel_weight *weights,
                                              uint32_t count) {
    if (count && !weights)
        return nullptr;
    radioctl_channel_weight_list *l = radioctl_priv_create_channel_weight_list(count);
    // A null list from the create call ends the loop at once and is returned as is.
    for (uint32_t i = 0; l && i < count; i++)
        from_rpc<ChannelWeight>(weights[i], l->entries[i]);
    return l;
}

int radioctl_typeconv_rpc_btm_candidate_table_to_radioctl(const radioctl_rpc_btm_candidate *entries,
                                                          uint32_t count,
                                                          radioctl_btm_candidate_table *out) {
    if (!out || (count && !entries)) {
        sysprt_err(nullptr, "%s", kInvalid);
        return -EINVAL;
    }
    for (uint32_t i = 0; i < count; i++) {
        // Every channel is checked before out is touched: carry would cut 300 to 44 without
        // warning.
        if (entries[i].channel > UINT8_MAX) {
            sysprt_err(nullptr, "Candidate channel %u out of range.", entries[i].channel);
            return -EINVAL;
        }
    }
    // Errors from init are passed through unchanged.
    int rc = radioctl_types_btm_candidate_table_init(out, count);
    if (rc)
        return rc;
    for (uint32_t i = 0; i < count; i++)
        from_rpc<BtmCandidate>(entries[i], out->entries[i]);
    return 0;
}

radioctl_ev_beacon_report_resp *
radioctl_typeconv_rpc_to_ev_beacon_report_resp(const radioctl_rpc_ev_beacon_report_resp *in,
                                               size_t *size) {
    return event_from_rpc<radioctl_ev_beacon_report_resp, radioctl_beacon_report>(
        in, in ? in->reports_count : 0, in ? in->reports : nullptr, size,
        [](const radioctl_rpc_ev_beacon_report_resp &r, radioctl_ev_beacon_report_resp &ev) {
            std::memcpy(ev.mac, r.mac.mac, sizeof ev.mac);
            // Reports are copied as raw bytes into the space right after the head.
            if (r.reports_count)
                std::memcpy(static_cast<void *>(ev.reports), r.reports,
                            r.reports_count * sizeof(radioctl_beacon_report));
        });
}

radioctl_ev_btm_resp *radioctl_typeconv_rpc_to_ev_btm_response(const radioctl_rpc_ev_btm_resp *in,
                                                               size_t *size) {
    return event_from_rpc<radioctl_ev_btm_resp, radioctl_btm_candidate>(
        in, in ? in->candidates_count : 0, in ? in->candidates : nullptr, size,
        [](const radioctl_rpc_ev_btm_resp &r, radioctl_ev_btm_resp &ev) {
            std::memcpy(ev.mac, r.mac.mac, sizeof ev.mac);
            std::memcpy(ev.bytes, r.bytes, sizeof ev.bytes);
            std::memcpy(ev.target, r.target.mac, sizeof ev.target);
            // Each candidate goes through the BtmCandidate table, which cuts the 32-bit channel to
            // one byte.
            for (uint32_t i = 0; i < r.candidates_count; i++)
                from_rpc<BtmCandidate>(r.candidates[i], ev.candidates[i]);
        });
}

int radioctl_typeconv_credentials_from_rpc(const radioctl_rpc_credentials *in,
                                           radioctl_credentials *out) {
    return copy_same(in, out);
}

int radioctl_typeconv_radioctl_connect_info_from_rpc(const radioctl_rpc_connect_info *in,
                                                     radioctl_connect_info *out) {
    // Unlike the to-RPC direction, a null record gives -EINVAL here.
    return convert(in, out, from_rpc<ConnectInfo>) ? 0 : -EINVAL;
}

int radioctl_typeconv_radioctl_connect_stop_info_from_rpc(const radioctl_rpc_connect_stop_info *in,
                                                          radioctl_connect_stop_info *out) {
    return convert(in, out, from_rpc<ConnectStopInfo>) ? 0 : -EINVAL;
}

int radioctl_typeconv_radioctl_connect_finished_from_rpc(const radioctl_rpc_connect_finished *in,
                                                         radioctl_connect_finished *out) {
    if (!given({in, out}))
        return -EINVAL;
    std::memset(out, 0, sizeof *out);
    out->status = in->status;
    std::memcpy(out->mac, in->mac.mac, sizeof out->mac);
    // radioctl_connect_finished_cleanup is given the client record; credentials is still null when
    // it runs.
    return copy_credentials(in->credentials, &out->credentials, out,
                            radioctl_connect_finished_cleanup);
}

// Zeroing is all the cleanup there is; these records hold no pointers to free.
void radioctl_typeconv_cleanup_radioctl_rpc_credentials(radioctl_rpc_credentials *r) { clear(r); }

void radioctl_typeconv_cleanup_radioctl_rpc_connect_info(radioctl_rpc_connect_info *r) { clear(r); }

void radioctl_typeconv_cleanup_radioctl_rpc_connect_stop_info(radioctl_rpc_connect_stop_info *r) {
    clear(r);
}

void radioctl_typeconv_cleanup_radioctl_rpc_connect_finished(radioctl_rpc_connect_finished *r) {
    if (!r)
        return;
    std::free(r->credentials);
    // The whole record is zeroed after the free, so credentials is null and another cleanup is
    // harmless.
    std::memset(r, 0, sizeof *r);
}

} // extern "C"
