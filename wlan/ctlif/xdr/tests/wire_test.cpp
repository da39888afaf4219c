// Wire forms fixed byte for byte, refused records and what a failed decode leaves.
#include "streams.h"

#include <radioctl/radioctl_rpc.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <string>
#include <vector>

namespace xdr_test {
namespace {

// Casts the typed routine to the generic xdrproc_t and encodes into the shared 16 MiB buffer of
// encode_mem; ok carries the routine's result, and the bytes come back only when it succeeded.
template <class T>
Bytes enc(bool_t (*f)(XDR *, T *), T &rec, bool &ok) {
    return encode_mem(reinterpret_cast<xdrproc_t>(f), &rec, ok);
}

// Decodes from a memory stream over exactly the given bytes, so a wire cut short runs out where
// the vector ends.
template <class T>
bool dec(bool_t (*f)(XDR *, T *), T &rec, const Bytes &wire) {
    return decode_mem(reinterpret_cast<xdrproc_t>(f), &rec, wire);
}

// Spells each word as one big-endian XDR unit, high byte first: 0x01020304 becomes the bytes 01 02
// 03 04, so a list of n words is 4n bytes.
Bytes units(std::initializer_list<uint32_t> words) {
    Bytes b;
    for (uint32_t w : words)
        for (int s = 24; s >= 0; s -= 8)
            b.push_back(static_cast<char>(w >> s));
    return b;
}

// The head's value goes first, then the 64-bit id as its high word and then its low word, 12 bytes
// in all; decoding the same bytes must restore all three fields.
TEST(Wire, TransactionIdTravelsHighWordFirstAfterTheHeadValue) {
    radioctl_arg_head h{};
    h.value = 0x01020304;
    h.transaction_id.low = 0x11223344;
    h.transaction_id.high = 0xaabbccdd;
    bool ok = false;
    Bytes b = enc(xdr_radioctl_arg_head, h, ok);
    ASSERT_TRUE(ok);
    EXPECT_EQ(b, units({0x01020304, 0xaabbccdd, 0x11223344}));

    radioctl_arg_head back{};
    ASSERT_TRUE(dec(xdr_radioctl_arg_head, back, b));
    EXPECT_EQ(back.value, 0x01020304u);
    EXPECT_EQ(back.transaction_id.low, 0x11223344u);
    EXPECT_EQ(back.transaction_id.high, 0xaabbccddu);
}

// Each byte of a fixed array widens to a full unit, so the 6-byte MAC takes 24 bytes, and the
// zeroed 8-bit and 16-bit string records come to 34 and 130 units.
TEST(Wire, FixedByteArraysTakeOneUnitPerByte) {
    bool ok = false;
    radioctl_param_rpc_mac_addr mac{{0xde, 0xad, 0xbe, 0xef, 0x00, 0xff}};
    EXPECT_EQ(enc(xdr_radioctl_param_rpc_mac_addr, mac, ok),
              units({0xde, 0xad, 0xbe, 0xef, 0x00, 0xff}));
    radioctl_param_rpc_8bit_str s8{};
    EXPECT_EQ(enc(xdr_radioctl_param_rpc_8bit_str, s8, ok).size(), 136u);
    radioctl_param_rpc_16bit_str s16{};
    EXPECT_EQ(enc(xdr_radioctl_param_rpc_16bit_str, s16, ok).size(), 520u);
}

// A char holding 0xff must go out as the unit 0x000000ff, not sign-extended to 0xffffffff, and
// must come back with the same low byte.
TEST(Wire, PlainCharTravelsAsUnsignedByte) {
    radioctl_rpc_connect_info ci{};
    ci.value1 = 7;
    ci.value2 = static_cast<char>(0xff);
    ci.value3 = 0x80;
    bool ok = false;
    EXPECT_EQ(enc(xdr_radioctl_rpc_connect_info, ci, ok), units({7, 0xff, 0x80}));
    radioctl_rpc_connect_info back{};
    ASSERT_TRUE(dec(xdr_radioctl_rpc_connect_info, back, units({7, 0xff, 0x80})));
    EXPECT_EQ(static_cast<unsigned char>(back.value2), 0xffu);
}

// A long takes one signed unit: -1 is 0xffffffff and INT32_MAX is 0x7fffffff; decoding 0x80000000
// gives INT32_MIN and 0xffffffff gives -1.
TEST(Wire, LongMembersTakeOneSignedUnitAndRefuseWiderValues) {
    radioctl_rpc_timespec t{-1, INT32_MAX};
    bool ok = false;
    EXPECT_EQ(enc(xdr_radioctl_rpc_timespec, t, ok), units({0xffffffff, 0x7fffffff}));
    EXPECT_TRUE(ok);
    radioctl_rpc_timespec back{};
    ASSERT_TRUE(dec(xdr_radioctl_rpc_timespec, back, units({0x80000000, 0xffffffff})));
    EXPECT_EQ(back.seconds, static_cast<long>(INT32_MIN));
    EXPECT_EQ(back.nanoseconds, -1L);
    // Only where long is wider than 4 bytes can a value such as 2^32 exist that no signed unit
    // holds, and the encoder must then report failure.
    if (sizeof(long) > 4) {
        radioctl_rpc_timespec wide{static_cast<long>(INT64_C(1) << 32), 0};
        enc(xdr_radioctl_rpc_timespec, wide, ok);
        EXPECT_FALSE(ok);
    }
}

// Every id in this list, plus 96 to 124, must fail to encode and must fail to decode when followed
// by seven zero units.
TEST(Wire, ParameterIdsOutsideTheUnionFailBothWays) {
    std::vector<uint32_t> refused = {0,   1,   2,   4,   18,  46,  52,  59,         85,
                                     126, 127, 128, 130, 131, 135, 136, 0xffffffffu};
    for (uint32_t id = 96; id <= 124; id++)
        refused.push_back(id);
    for (uint32_t id : refused) {
        radioctl_rpc_param p{};
        p.id = id;
        bool ok = true;
        enc(xdr_radioctl_rpc_param, p, ok);
        EXPECT_FALSE(ok) << id;
        radioctl_rpc_param back{};
        EXPECT_FALSE(dec(xdr_radioctl_rpc_param, back, units({id, 0, 0, 0, 0, 0, 0, 0}))) << id;
    }
    radioctl_rpc_param p{};
    p.id = 125; // MAC
    bool ok = false;
    // Id 125 is accepted and its whole parameter comes to 28 bytes, seven units.
    EXPECT_EQ(enc(xdr_radioctl_rpc_param, p, ok).size(), 28u);
    EXPECT_TRUE(ok);
}

// The address travels as the type unit followed by 4 units for IPv4 (here 0, 1, 2, 3, 4: only the
// first four bytes of addr) or 16 for IPv6 (17 units, 68 bytes); type 2 is refused both ways.
TEST(Wire, IpAddressCarriesFourOrSixteenUnitsAndRefusesOtherTypes) {
    radioctl_param_rpc_ip_addr a{};
    for (int i = 0; i < 16; i++)
        a.addr[i] = static_cast<uint8_t>(i + 1);
    bool ok = false;
    a.type = RADIOCTL_PARAM_RPC_IP_ADDR_TYPE_IPV4;
    EXPECT_EQ(enc(xdr_radioctl_param_rpc_ip_addr, a, ok), units({0, 1, 2, 3, 4}));
    a.type = RADIOCTL_PARAM_RPC_IP_ADDR_TYPE_IPV6;
    EXPECT_EQ(enc(xdr_radioctl_param_rpc_ip_addr, a, ok).size(), 68u);
    a.type = 2;
    enc(xdr_radioctl_param_rpc_ip_addr, a, ok);
    EXPECT_FALSE(ok);
    radioctl_param_rpc_ip_addr back{};
    EXPECT_FALSE(dec(xdr_radioctl_param_rpc_ip_addr, back, units({2, 1, 2, 3, 4})));
}

// With no credentials pointer the optional member encodes as one zero unit, which the last 4 of
// the 32 bytes must be.
TEST(Wire, ConnectFinishedWithoutCredentialsEndsInFalse) {
    radioctl_rpc_connect_finished f{};
    f.status = -2;
    bool ok = false;
    Bytes b = enc(xdr_radioctl_rpc_connect_finished, f, ok);
    ASSERT_TRUE(ok);
    ASSERT_EQ(b.size(), 32u);
    EXPECT_EQ(Bytes(b.end() - 4, b.end()), units({0}));
}

// Decoding is bounded by what one record of the transport can carry.
TEST(Wire, CountsAndTextsBeyondTheRecordBoundAreRefusedBeforeAnythingIsAllocated) {
    radioctl_arg_cb_get_stations r{};
    // Head, status, then a count one past the bound with no entries behind it.
    Bytes b = units({0, 0, 0, 0, RADIOCTL_RPC_RECORD_MAX / 4 + 1});
    EXPECT_FALSE(dec(xdr_radioctl_arg_cb_get_stations, r, b));
    EXPECT_EQ(r.entries, nullptr);
    radioctl_arg_dbg_support_data s{};
    // A text length of RECORD_MAX + 1 exceeds the decode bound of text, so text1 must remain null.
    b = units({0, 0, 0, RADIOCTL_RPC_RECORD_MAX + 1});
    EXPECT_FALSE(dec(xdr_radioctl_arg_dbg_support_data, s, b));
    EXPECT_EQ(s.text1, nullptr);
}

// A count within the bound announces entries that must still arrive: the array
// grows with them, and a short one keeps nothing (LeakSanitizer).
TEST(Wire, ArraysDecodeAsTheirEntriesArriveAndAShortOneKeepsNothing) {
    radioctl_arg_cb_get_stations full{};
    std::vector<radioctl_rpc_station_entry> entries(3000);
    for (std::size_t i = 0; i < entries.size(); ++i)
        entries[i].values[0] = static_cast<uint32_t>(i);
    full.entries = entries.data();
    full.entries_count = static_cast<uint32_t>(entries.size());
    bool ok = false;
    Bytes wire = enc(xdr_radioctl_arg_cb_get_stations, full, ok);
    ASSERT_TRUE(ok);
    radioctl_arg_cb_get_stations back{};
    ASSERT_TRUE(dec(xdr_radioctl_arg_cb_get_stations, back, wire));
    ASSERT_EQ(back.entries_count, 3000u);
    EXPECT_EQ(back.entries[2999].values[0], 2999u);
    xdr_free(reinterpret_cast<xdrproc_t>(xdr_radioctl_arg_cb_get_stations), &back);
    // The same entries under the largest count the bound allows.
    Bytes claim = wire;
    Bytes count = units({RADIOCTL_RPC_RECORD_MAX / 4});
    // Overwrites the count at offset 16 with the largest accepted count, while only 3000 entries
    // follow; decoding must fail at the end of the data and leave neither memory nor a count
    // behind.
    std::copy(count.begin(), count.end(), claim.begin() + 16);
    radioctl_arg_cb_get_stations short_one{};
    EXPECT_FALSE(dec(xdr_radioctl_arg_cb_get_stations, short_one, claim));
    EXPECT_EQ(short_one.entries, nullptr);
    EXPECT_EQ(short_one.entries_count, 0u);
    // Entries holding memory of their own, cut in the middle of one.
    radioctl_arg_cb_cfg_get_roles roles{};
    std::vector<radioctl_rpc_role> list(40);
    std::string name(100, 'r');
    for (auto &role : list)
        role.name1 = role.name2 = name.data();
    roles.roles = list.data();
    roles.roles_count = static_cast<uint32_t>(list.size());
    wire = enc(xdr_radioctl_arg_cb_cfg_get_roles, roles, ok);
    ASSERT_TRUE(ok);
    // Halving the wire stops the decode somewhere inside the 40 roles, after some names have
    // already been allocated.
    wire.resize(wire.size() / 2);
    radioctl_arg_cb_cfg_get_roles cut{};
    EXPECT_FALSE(dec(xdr_radioctl_arg_cb_cfg_get_roles, cut, wire));
    EXPECT_EQ(cut.roles, nullptr);
}

// A 20000-character text must round-trip, and xdr_free must both release the decoded copy and null
// the pointer.
TEST(Wire, SupportDataTextsLongerThanNamesAreCarried) {
    std::string t1(20000, 'x'), t2 = "y";
    radioctl_arg_dbg_support_data s{};
    s.text1 = t1.data();
    s.text2 = t2.data();
    bool ok = false;
    Bytes b = enc(xdr_radioctl_arg_dbg_support_data, s, ok);
    ASSERT_TRUE(ok);
    radioctl_arg_dbg_support_data back{};
    ASSERT_TRUE(dec(xdr_radioctl_arg_dbg_support_data, back, b));
    EXPECT_EQ(std::string(back.text1), t1);
    xdr_free(reinterpret_cast<xdrproc_t>(xdr_radioctl_arg_dbg_support_data), &back);
    EXPECT_EQ(back.text1, nullptr);
}

TEST(Wire, FailedDecodeLeavesEveryPointerMemberNull) {
    // Remote stations: two complete clients, then the AP array breaks off.
    char name[] = "client";
    radioctl_rpc_remote_client_entry clients[2]{};
    clients[0].name = name;
    clients[1].name = name;
    radioctl_arg_cb_get_remote_stations r{};
    r.clients_count = 2;
    r.clients = clients;
    radioctl_rpc_remote_ap_entry ap{};
    ap.name = name;
    r.aps_count = 1;
    r.aps = &ap;
    bool ok = false;
    Bytes b = enc(xdr_radioctl_arg_cb_get_remote_stations, r, ok);
    ASSERT_TRUE(ok);
    // Dropping the last 8 bytes cuts into the single AP entry, after both clients have decoded
    // fully; both arrays, the finished one included, must end up null.
    b.resize(b.size() - 8);
    radioctl_arg_cb_get_remote_stations back{};
    EXPECT_FALSE(dec(xdr_radioctl_arg_cb_get_remote_stations, back, b));
    EXPECT_EQ(back.clients, nullptr);
    EXPECT_EQ(back.aps, nullptr);

    // An event whose optional connect result breaks off inside the credentials.
    radioctl_rpc_credentials cred{};
    radioctl_rpc_connect_finished fin{};
    fin.credentials = &cred;
    radioctl_arg_ev_connect ev{};
    ev.ev.finished = &fin;
    b = enc(xdr_radioctl_arg_ev_connect, ev, ok);
    ASSERT_TRUE(ok);
    // Dropping the last unit breaks off inside the credentials that the optional connect result
    // points to, and the outer optional pointer must come back null.
    b.resize(b.size() - 4);
    radioctl_arg_ev_connect evback{};
    EXPECT_FALSE(dec(xdr_radioctl_arg_ev_connect, evback, b));
    EXPECT_EQ(evback.ev.finished, nullptr);
}

// Through memory: an optimising clang takes two named functions for distinct
// ones and would fold the comparison of their addresses to false.
template <class F>
void *address_of(F *f) {
    // Reading the address back through a volatile variable keeps the compiler from knowing the two
    // values and so from folding their comparison.
    void *volatile p = reinterpret_cast<void *>(f);
    return p;
}

// Each pair of routines must be one function at one address, not two copies with equal bodies.
TEST(Wire, AliasesShareOneBody) {
    EXPECT_EQ(address_of(xdr_radioctl_opclass), address_of(xdr_radioctl_station_state));
    EXPECT_EQ(address_of(xdr_radioctl_simulated_event_type),
              address_of(xdr_radioctl_station_state));
    EXPECT_EQ(address_of(xdr_radioctl_channel), address_of(xdr_radioctl_event));
    EXPECT_EQ(address_of(xdr_radioctl_connect_status_t), address_of(xdr_radioctl_id_t));
}

} // namespace
} // namespace xdr_test
