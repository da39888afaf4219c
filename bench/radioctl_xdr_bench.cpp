// libradioctltirpc against rpcgen's routines for the same records: encode and
// decode of a 1000-entry station table and of a full parameter list (one
// parameter of every id the union carries), in records per second.
#include <radioctl/radioctl_rpc.h>

#include "reference.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Runs an XDR routine through the two-argument form every routine here takes, the stream and the
// record, and turns libtirpc's non-zero bool_t into true on success.
bool call(xdrproc_t p, XDR *x, void *rec) {
    return reinterpret_cast<bool_t (*)(XDR *, void *)>(p)(x, rec) != 0;
}

// One 4 MiB buffer (1 << 22 bytes) shared by every encode and decode. Each encode writes from
// offset 0, so a decode reads whatever the last encode left there, and a record larger than this
// fails to encode and ends the process.
std::vector<char> wire(1u << 22);

u_int encode(xdrproc_t p, void *rec) {
    XDR x;
    xdrmem_create(&x, wire.data(), static_cast<u_int>(wire.size()), XDR_ENCODE);
    if (!call(p, &x, rec)) {
        std::fprintf(stderr, "encoding failed\n");
        std::exit(1);
    }
    // The stream position after encoding is the number of bytes written, which compare checks and
    // later hands to decode as the length.
    u_int n = xdr_getpos(&x);
    xdr_destroy(&x);
    return n;
}

void decode(xdrproc_t p, void *rec, u_int len) {
    XDR x;
    // The stream covers only the first len bytes of wire, so the decoder cannot run on into bytes
    // left by an earlier, longer encoding.
    xdrmem_create(&x, wire.data(), len, XDR_DECODE);
    if (!call(p, &x, rec)) {
        std::fprintf(stderr, "decoding failed\n");
        std::exit(1);
    }
    xdr_destroy(&x);
    // Frees what the decode allocated for arrays and strings inside rec, so every timed decode
    // includes allocation and release and memory does not grow across calls.
    xdr_free(p, rec);
}

// Records per second of op over a message of `records` records, best of 5 runs.
template <class Op>
double rate(Op op, unsigned records) {
    double best = 0;
    // Each of five rounds repeats op until at least 0.1 s has passed and counts records rather
    // than calls: 2,000 table encodes of 1,000 entries in 0.1 s give 20,000,000 records/s.
    for (int round = 0; round < 5; round++) {
        unsigned n = 0;
        auto start = Clock::now();
        std::chrono::duration<double> spent{};
        do {
            op();
            n++;
            spent = Clock::now() - start;
        } while (spent.count() < 0.1);
        best = std::max(best, n * static_cast<double>(records) / spent.count());
    }
    return best;
}

template <class Rec, class Ref>
void compare(const char *what, Rec &rec, xdrproc_t ours, xdrproc_t gen, unsigned records) {
    // ref is a byte copy of rec, so pointers such as the entry and parameter arrays are shared and
    // both routines encode the same data; the sizes must match for the copy to cover the whole
    // record.
    static_assert(sizeof(Rec) == sizeof(Ref), "layouts differ");
    Ref ref;
    std::memcpy(&ref, &rec, sizeof ref);
    u_int len = encode(ours, &rec);
    // Only the encoded lengths are compared here, not the bytes themselves.
    if (encode(gen, &ref) != len) {
        std::fprintf(stderr, "%s: encodings differ\n", what);
        std::exit(1);
    }
    double enc_ours = rate([&] { encode(ours, &rec); }, records);
    double enc_gen = rate([&] { encode(gen, &ref); }, records);
    // The rpcgen timing loop wrote wire last; this puts our encoding back there, so both decoders
    // below are timed on the same bytes.
    encode(ours, &rec);
    double dec_ours = rate(
        [&] {
            // A fresh zeroed record on each call, so the decoder allocates the arrays itself and
            // decode frees them again.
            Rec out{};
            decode(ours, &out, len);
        },
        records);
    double dec_gen = rate(
        [&] {
            Ref out{};
            decode(gen, &out, len);
        },
        records);
    // A ratio above 1 means the library handles more records per second than the rpcgen routines.
    std::printf("%-34s encode %12.0f %12.0f %6.2f\n", what, enc_ours, enc_gen, enc_ours / enc_gen);
    std::printf("%-34s decode %12.0f %12.0f %6.2f\n", what, dec_ours, dec_gen, dec_ours / dec_gen);
}

} // namespace

int main() {
    std::vector<radioctl_rpc_station_entry> st(1000);
    for (unsigned i = 0; i < st.size(); i++) {
        auto &e = st[i];
        e.sm_state = 4;
        e.type = 3;
        e.wlan_mode = 0x38;
        e.mac.mac[5] = static_cast<uint8_t>(i);
        e.quality = 80;
        e.channel = {5180000, 5210000, 4, 0};
        e.rssi = -55;
        for (unsigned k = 0; k < 6; k++)
            e.values[k] = i * 7 + k;
        e.flags = 0x10;
        e.value1 = -static_cast<int32_t>(i);
    }
    radioctl_arg_cb_get_stations stations{};
    stations.entries_count = static_cast<uint32_t>(st.size());
    // stations points into st, which must stay alive for every encode.
    stations.entries = st.data();

    // One parameter of every id the union carries.
    static const uint32_t ids[] = {
        3,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15,  16,  17,  19,  20, 21, 22, 23,
        24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35,  36,  37,  38,  39, 40, 41, 42,
        43, 44, 45, 47, 48, 49, 50, 51, 53, 54, 55, 56,  57,  58,  60,  61, 62, 63, 64,
        65, 66, 67, 68, 69, 70, 71, 72, 73, 74, 75, 76,  77,  78,  79,  80, 81, 82, 83,
        84, 86, 87, 88, 89, 90, 91, 92, 93, 94, 95, 125, 129, 132, 133, 134};
    constexpr unsigned n_ids = sizeof ids / sizeof ids[0];
    // Value-initialized, so every union starts zeroed; only ids 3, 20, 81 and 82 get contents
    // below, with the role list and the MAC list pointing at the local arrays roles and macs.
    std::vector<radioctl_rpc_param> params(n_ids);
    int32_t roles[4] = {1, 2, 3, 4};
    radioctl_param_rpc_mac_addr macs[8]{};
    for (unsigned i = 0; i < n_ids; i++) {
        params[i].id = ids[i];
        if (ids[i] == 3)
            params[i].value.role_list = {{4, roles}};
        if (ids[i] == 20)
            params[i].value.mac_list = {1, 1, {8, macs}};
        if (ids[i] == 81 || ids[i] == 82)
            params[i].value.radius.addr.type = RADIOCTL_PARAM_RPC_IP_ADDR_TYPE_IPV4;
    }
    radioctl_arg_cb_cfg_get_role_config config{};
    config.params_count = n_ids;
    config.params = params.data();

    std::printf("%-34s %6s %12s %12s %6s\n", "records/s", "", "library", "rpcgen", "ratio");
    // records is 1,000, so the station figures are entries per second.
    compare<radioctl_arg_cb_get_stations, g_radioctl_arg_cb_get_stations>(
        "station table, 1000 entries", stations,
        reinterpret_cast<xdrproc_t>(xdr_radioctl_arg_cb_get_stations),
        reinterpret_cast<xdrproc_t>(xdr_g_radioctl_arg_cb_get_stations), 1000);
    char what[64];
    std::snprintf(what, sizeof what, "parameter list, %u parameters", n_ids);
    // records is n_ids, so these figures are parameters per second.
    compare<radioctl_arg_cb_cfg_get_role_config, g_radioctl_arg_cb_cfg_get_role_config>(
        what, config, reinterpret_cast<xdrproc_t>(xdr_radioctl_arg_cb_cfg_get_role_config),
        reinterpret_cast<xdrproc_t>(xdr_g_radioctl_arg_cb_cfg_get_role_config), n_ids);
    return 0;
}
