// Parameter lists through the RPC union and back. The width table below is the
// protocol's, written out here: public value -> RPC record -> the library's
// encoding -> rpcgen's decoding (reference.x, the outside peer), values checked
// -> rpcgen's encoding -> the library's decoding -> the rebuilt list, whose
// values must have the table's widths, sign and zero extensions.
#include "reference.h"
#include "streams.h"

#include <radioctl/radioctl_rpc.h>
#include <radioctl/radioctl_typeconv.h>

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <set>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Width classes of the table. Each class fixes how a public value of its ids is read and rebuilt,
// as make_case and check_reference spell out.
enum class W {
    roles,
    u8,
    u8z32,
    u32,
    i16s32,
    i32s64,
    u16,
    b12,
    key,
    str8,
    str16,
    mac,
    wps,
    uuid,
    maclist,
    radius
};

// One width class and the ids that use it.
struct Row {
    W w;
    std::vector<uint32_t> ids;
};

// The first test checks that the ids of all rows together are exactly the ids that rpcgen's
// routine accepts.
const Row kTable[] = {
    {W::roles, {3}},
    {W::u8, {5,  6,  7,  12, 13, 14, 15, 16, 21, 22, 27, 28, 34, 35, 36,
             41, 44, 49, 51, 53, 68, 69, 70, 71, 80, 84, 93, 94, 95}},
    {W::u8z32, {65, 66, 67, 77, 92}},
    {W::u32, {8, 10, 25, 39, 40, 42, 43, 54, 55, 56, 57, 58, 83, 87, 88, 89, 90, 91, 133, 134}},
    {W::i16s32, {38}},
    {W::i32s64, {48}},
    {W::u16, {9, 26, 32, 33, 37, 45, 50, 86, 132}},
    {W::b12, {11, 129}},
    {W::key, {17}},
    {W::str8, {19, 24, 29, 63, 73, 74, 75, 76}},
    {W::str16, {60, 61, 64, 72, 78, 79}},
    {W::mac, {23, 47, 62, 125}},
    {W::wps, {30}},
    {W::uuid, {31}},
    {W::maclist, {20}},
    {W::radius, {81, 82}},
};

// Little-endian reads: le16 of {0x34, 0x12} is 0x1234, and le32 joins two such halves, the lower
// one first.
uint16_t le16(const uint8_t *p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t le32(const uint8_t *p) { return le16(p) | static_cast<uint32_t>(le16(p + 2)) << 16; }

// Bytes that change with both the seed and the position. With seed 8 the first two bytes are 0x88
// and 0xAD.
Bytes pattern(size_t n, uint8_t seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; i++)
        b[i] = static_cast<uint8_t>(seed + 37 * i + 0x80);
    return b;
}

// Layout of the 154-byte RADIUS value: a two-byte index, the address version at byte 4, 16 address
// bytes from byte 5, a two-byte port at 21, the secret's length at 23 and the secret from 25.
// 0x07, 0x01 read little-endian is 0x0107, which is 263.
Bytes radius_value(uint8_t version) {
    Bytes b(154, 0);
    b[0] = 0x07, b[1] = 0x01; // index 263
    b[4] = version;
    for (int i = 0; i < 16; i++)
        b[5 + i] = static_cast<uint8_t>(0xA0 + i);
    b[21] = 0x14, b[22] = 0x07; // port 1812
    b[23] = 6; // secret length
    std::memcpy(&b[25], "s3cr3t", 6);
    return b;
}

// The public value given for an id, and the value the rebuilt list must hold.
struct Case {
    uint32_t id;
    W w;
    Bytes in;
    Bytes out;
};

Case make_case(uint32_t id, W w) {
    // The seed is the id's low byte, so ids in the same class still get different values.
    const auto seed = static_cast<uint8_t>(id);
    Case c{id, w, {}, {}};
    auto same = [&c](Bytes b) { c.in = c.out = std::move(b); };
    switch (w) {
    case W::roles: same({1, 0, 0, 0, 0xFE, 0xFF, 0xFF, 0xFF, 0x10, 0x20, 0x30, 0x40}); break;
    case W::u8: // read: the first byte of a longer value
        // The high bit is set in the first byte, and the bytes after it are dropped on the way.
        c.in = {static_cast<uint8_t>(0x80 | seed), 0x55, 0x66};
        c.out = {c.in[0]};
        break;
    case W::u8z32:
        c.in = {0xF0, 0x11};
        // Only the first byte is kept and zero-extended to four bytes: {0xF0, 0x11} comes back as
        // 0xF0, 0, 0, 0.
        c.out = {0xF0, 0, 0, 0};
        break;
    case W::u32: same(pattern(4, seed)); break;
    case W::i16s32:
        c.in = {0x23, 0x81};
        // 0x8123 is negative as an int16, so the rebuilt four bytes carry 0xFF, 0xFF above it.
        c.out = {0x23, 0x81, 0xFF, 0xFF};
        break;
    case W::i32s64:
        c.in = {0x21, 0x43, 0x65, 0x87};
        // 0x87654321 is negative as an int32, so eight bytes come back with 0xFF in the top four.
        c.out = {0x21, 0x43, 0x65, 0x87, 0xFF, 0xFF, 0xFF, 0xFF};
        break;
    case W::u16: same(pattern(2, seed)); break;
    case W::b12: same(pattern(12, seed)); break;
    case W::key:
    case W::wps:
        same(pattern(66, seed));
        // The first byte is the length, 12, followed by 65 key or password bytes, 66 in all.
        c.in[0] = c.out[0] = 12;
        break;
    case W::str8:
        same(pattern(34, seed));
        // A length of 5 followed by 33 string bytes, 34 in all.
        c.in[0] = c.out[0] = 5;
        break;
    case W::str16: // the spare last byte is not carried
        c.in = pattern(132, seed);
        // A little-endian 16-bit length of 100, then 130 bytes of which the first 129 are carried;
        // the rebuilt list zeroes the last one.
        c.in[0] = 100, c.in[1] = 0;
        c.out = c.in;
        c.out[131] = 0;
        break;
    case W::mac: same(pattern(6, seed)); break;
    case W::uuid: same(pattern(16, seed)); break;
    case W::maclist:
        // Enabled 1, type 2, a four-byte little-endian count of 3, then three 6-byte MACs: 6 + 18
        // = 24 bytes.
        same({1, 2, 3, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18});
        break;
    case W::radius: same(radius_value(6)); break;
    }
    return c;
}

// The value as rpcgen's routines decoded it.
void check_reference(const Case &c, const g_radioctl_rpc_param &g) {
    // Compares each union member that rpcgen's routine decoded with the public bytes it came from,
    // for each width class.
    const auto &u = g.g_radioctl_rpc_param_u;
    const uint8_t *in = c.in.data();
    ASSERT_EQ(g.id, c.id);
    switch (c.w) {
    case W::roles:
        ASSERT_EQ(u.role_list.ids.ids_len, 3u);
        EXPECT_EQ(u.role_list.ids.ids_val[0], 1);
        EXPECT_EQ(u.role_list.ids.ids_val[1], -2);
        // The role list is read as three little-endian int32s: FE FF FF FF is -2 and 10 20 30 40
        // is 0x40302010.
        EXPECT_EQ(u.role_list.ids.ids_val[2], 0x40302010);
        break;
    case W::u8: EXPECT_EQ(u.u8, in[0]); break;
    case W::u8z32: EXPECT_EQ(u.u32, 0xF0u); break;
    case W::u32:
        // Ids 25 and 133 travel as signed values; the rest of the class travel as unsigned.
        if (c.id == 25 || c.id == 133)
            EXPECT_EQ(u.i32, static_cast<int32_t>(le32(in)));
        else
            EXPECT_EQ(u.u32, le32(in));
        break;
    // 0x8123 as an int16 is -32477, and the union's int32 holds it sign-extended.
    case W::i16s32: EXPECT_EQ(u.i32, static_cast<int16_t>(0x8123)); break;
    case W::i32s64: EXPECT_EQ(u.u64, 0xFFFFFFFF87654321ull); break;
    case W::u16:
        // Id 86 is carried as two separate bytes, tx then rx, and id 45 as a signed 16-bit value.
        if (c.id == 86) {
            EXPECT_EQ(u.mimo.tx, in[0]);
            EXPECT_EQ(u.mimo.rx, in[1]);
        } else if (c.id == 45) {
            EXPECT_EQ(u.i16, static_cast<int16_t>(le16(in)));
        } else {
            EXPECT_EQ(u.u16, le16(in));
        }
        break;
    case W::b12:
        // Id 11 splits its 12 bytes into three u32s; id 129 splits them into two u32s and two
        // u16s.
        if (c.id == 11) {
            EXPECT_EQ(u.channel_ex.lowest, le32(in));
            EXPECT_EQ(u.channel_ex.highest, le32(in + 4));
            EXPECT_EQ(u.channel_ex.primary, le32(in + 8));
        } else {
            EXPECT_EQ(u.channel_info.primary, le32(in));
            EXPECT_EQ(u.channel_info.center, le32(in + 4));
            EXPECT_EQ(u.channel_info.width, le16(in + 8));
            EXPECT_EQ(u.channel_info.puncture_map, le16(in + 10));
        }
        break;
    case W::key:
        EXPECT_EQ(u.key_value.len, 12);
        EXPECT_EQ(std::memcmp(u.key_value.key, in + 1, 65), 0);
        break;
    case W::wps:
        EXPECT_EQ(u.wps_password.len, 12);
        EXPECT_EQ(std::memcmp(u.wps_password.password, in + 1, 65), 0);
        break;
    case W::str8:
        EXPECT_EQ(u.str8.len, 5);
        EXPECT_EQ(std::memcmp(u.str8.str, in + 1, 33), 0);
        break;
    case W::str16:
        EXPECT_EQ(u.str16.len, 100);
        EXPECT_EQ(std::memcmp(u.str16.str, in + 2, 129), 0);
        break;
    case W::mac: EXPECT_EQ(std::memcmp(u.mac.mac, in, 6), 0); break;
    case W::uuid: EXPECT_EQ(std::memcmp(u.uuid, in, 16), 0); break;
    case W::maclist:
        EXPECT_EQ(u.mac_list.enabled, 1);
        EXPECT_EQ(u.mac_list.type, 2);
        ASSERT_EQ(u.mac_list.macs.macs_len, 3u);
        // The third MAC starts at byte 18, after six header bytes and two MACs.
        EXPECT_EQ(std::memcmp(u.mac_list.macs.macs_val[2].mac, in + 18, 6), 0);
        break;
    case W::radius:
        EXPECT_EQ(u.radius.index, 263u);
        EXPECT_EQ(u.radius.addr.type, G_IPV6);
        // Version byte 6 gives the IPv6 arm, whose 16 bytes are those from byte 5 of the value.
        EXPECT_EQ(std::memcmp(u.radius.addr.g_radioctl_param_rpc_ip_addr_u.v6, in + 5, 16), 0);
        EXPECT_EQ(u.radius.port, 1812);
        EXPECT_EQ(u.radius.secret.len, 6);
        EXPECT_EQ(std::memcmp(u.radius.secret.str, "s3cr3t", 6), 0);
        break;
    }
}

// Owns one public list for a test and destroys it when the holder goes out of scope; push asserts
// that the push succeeded.
struct ListHolder {
    radioctl_param_list *l = radioctl_param_list_create();
    ~ListHolder() { radioctl_param_list_destroy(l); }
    void push(uint32_t id, const Bytes &v) {
        ASSERT_EQ(radioctl_param_list_push(&l, static_cast<radioctl_param_id>(id),
                                           static_cast<uint16_t>(v.size()), v.data()),
                  0);
    }
};

// Copies a list's ids and value bytes in iteration order. If the iterator cannot be started, the
// vector is empty.
std::vector<std::pair<uint32_t, Bytes>> items_of(const radioctl_param_list *l) {
    std::vector<std::pair<uint32_t, Bytes>> out;
    radioctl_param_iterator it;
    if (radioctl_param_iterator_init(&it, l) != 0)
        return out;
    while (const radioctl_param *p = radioctl_param_iterator_next(&it))
        out.emplace_back(p->id, Bytes(p->value, p->value + p->length));
    return out;
}

// Encodes and decodes through the memory streams, taking a typed XDR routine and casting it once
// here.
template <class T>
xdr_test::Bytes encode(bool_t (*f)(XDR *, T *), T &rec) {
    bool ok = false;
    auto b = xdr_test::encode_mem(reinterpret_cast<xdrproc_t>(f), &rec, ok);
    EXPECT_TRUE(ok);
    return b;
}

template <class T>
bool decode(bool_t (*f)(XDR *, T *), T &rec, const xdr_test::Bytes &b) {
    return xdr_test::decode_mem(reinterpret_cast<xdrproc_t>(f), &rec, b);
}

// rpcgen's routine fails to encode an id outside its union, so the ids from 0 to 140 that encode
// are exactly the ids the union carries. The table must list that same set.
TEST(ParamWidths, TheTableCoversExactlyTheIdsTheUnionCarries) {
    std::set<uint32_t> table;
    for (const Row &r : kTable)
        table.insert(r.ids.begin(), r.ids.end());
    std::set<uint32_t> reference;
    for (uint32_t id = 0; id <= 140; id++) {
        g_radioctl_rpc_param g{};
        g.id = id;
        bool ok = false;
        xdr_test::encode_mem(reinterpret_cast<xdrproc_t>(xdr_g_radioctl_rpc_param), &g, ok);
        if (ok)
            reference.insert(id);
    }
    EXPECT_EQ(table, reference);
}

TEST(ParamWidths, EveryIdCrossesToTheOutsidePeerAndBackWithItsTableWidth) {
    std::vector<Case> cases;
    for (const Row &r : kTable)
        for (uint32_t id : r.ids)
            cases.push_back(make_case(id, r.w));
    ListHolder list;
    // The list mixes the table's ids with ids the union lacks (18, 100, 1 and 135). These must be
    // skipped so that params[i] still lines up with cases[i].
    for (const Case &c : cases) {
        list.push(c.id, c.in);
        // Ids the union does not carry are left out and not counted.
        if (c.id == 5)
            list.push(18, {1, 2, 3});
        if (c.id == 48)
            list.push(100, {});
    }
    list.push(1, {9});
    list.push(135, {9, 9, 9, 9});

    uint32_t count = 0;
    radioctl_rpc_param *params = nullptr;
    radioctl_typeconv_paramlist(list.l, &count, &params);
    // The count equals the number of table ids, which shows the four extra ids were left out.
    ASSERT_EQ(count, cases.size());
    ASSERT_NE(params, nullptr);

    std::vector<radioctl_rpc_param> back(count);
    for (uint32_t i = 0; i < count; i++) {
        const Case &c = cases[i];
        SCOPED_TRACE("param " + std::to_string(c.id));
        // The library's encoding of param i is decoded by rpcgen's routine and checked; rpcgen's
        // own encoding of that record must then be the same bytes.
        auto wire = encode(xdr_radioctl_rpc_param, params[i]);
        g_radioctl_rpc_param g{};
        ASSERT_TRUE(decode(xdr_g_radioctl_rpc_param, g, wire));
        check_reference(c, g);
        auto again = encode(xdr_g_radioctl_rpc_param, g);
        EXPECT_EQ(again, wire);
        // xdr_free releases the variable-length parts that rpcgen's decoding allocated in g.
        xdr_free(reinterpret_cast<xdrproc_t>(xdr_g_radioctl_rpc_param), &g);
        // back[i] is zeroed so the library's decoder starts from null pointers.
        std::memset(&back[i], 0, sizeof back[i]);
        ASSERT_TRUE(decode(xdr_radioctl_rpc_param, back[i], again));
    }
    // Released once every entry has been encoded; back holds its own records, decoded from the
    // bytes.
    radioctl_typeconv_paramlist_release(count, params);

    radioctl_param_list *rebuilt = nullptr;
    // The list rebuilt from the library's decoded records must hold the table's out bytes, id by
    // id and in the same order.
    ASSERT_EQ(radioctl_typeconv_regain_paramlist(count, back.data(), &rebuilt), 0);
    auto items = items_of(rebuilt);
    ASSERT_EQ(items.size(), cases.size());
    for (size_t i = 0; i < items.size(); i++) {
        SCOPED_TRACE("param " + std::to_string(cases[i].id));
        EXPECT_EQ(items[i].first, cases[i].id);
        EXPECT_EQ(items[i].second, cases[i].out);
    }
    radioctl_param_list_destroy(rebuilt);
    // back's records are freed with the library's XDR routine once the list has been rebuilt.
    for (auto &p : back)
        xdr_free(reinterpret_cast<xdrproc_t>(xdr_radioctl_rpc_param), &p);
}

// A value shorter than its id's width, and a MAC list whose count needs more
// bytes than it has, are left out: never read past.
TEST(ParamWidths, ValuesShorterThanTheirWidthAreSkippedAndNotCounted) {
    ListHolder list;
    // Each value is one byte short of its width, except the MAC lists. The first MAC list stops
    // inside its four-byte count. The second claims 2 MACs but carries 11 of their 12 bytes.
    const std::pair<uint32_t, Bytes> short_ones[] = {
        {5, {}},
        {10, {1, 2, 3}},
        {38, {1}},
        {48, {1, 2, 3}},
        {11, Bytes(11, 1)},
        {129, Bytes(11, 1)},
        {17, Bytes(65, 1)},
        {19, Bytes(33, 1)},
        {61, Bytes(131, 1)},
        {62, Bytes(5, 1)},
        {31, Bytes(15, 1)},
        {81, Bytes(153, 1)},
        {20, {1, 2, 0, 0, 0}},
        {20, {1, 2, 2, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}},
    };
    for (const auto &[id, v] : short_ones)
        list.push(id, v);
    list.push(6, {1});
    // count starts at 7 so the assertion shows the call wrote it. Only the valid id 6 is left.
    uint32_t count = 7;
    radioctl_rpc_param *params = nullptr;
    radioctl_typeconv_paramlist(list.l, &count, &params);
    ASSERT_EQ(count, 1u);
    EXPECT_EQ(params[0].id, 6u);
    radioctl_typeconv_paramlist_release(count, params);
}

TEST(ParamConversion, EmptyListsGiveNoArray) {
    ListHolder list;
    uint32_t count = 5;
    // params starts out non-null so the test can see the call set it to null.
    radioctl_rpc_param *params = reinterpret_cast<radioctl_rpc_param *>(&count);
    radioctl_typeconv_paramlist(list.l, &count, &params);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(params, nullptr);
    // Ids 18 and 100 are outside the union, so a list holding only them also gives count 0 and no
    // array.
    list.push(18, {1});
    list.push(100, {1});
    radioctl_typeconv_paramlist(list.l, &count, &params);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(params, nullptr);
    // A null list, or a null count pointer, makes the call return -22.
    EXPECT_EQ(radioctl_typeconv_call_args_param_list(nullptr, &count, &params), -22);
    EXPECT_EQ(radioctl_typeconv_call_args_param_list(list.l, nullptr, &params), -22);
}

struct RebuildCase {
    const char *name;
    radioctl_rpc_param param;
    Bytes value;
    Bytes added; // the list's item bytes after the value's, for the MAC list
};

// An RPC param of the given id with every other byte zeroed, so union members left unset read as
// zero.
radioctl_rpc_param rpc_param(uint32_t id) {
    radioctl_rpc_param p;
    std::memset(&p, 0, sizeof p);
    p.id = id;
    return p;
}

TEST(ParamRebuild, EdgeCasesPushTheTableWidths) {
    std::vector<RebuildCase> cases;
    auto hessid = rpc_param(62);
    std::memcpy(hessid.value.mac.mac, "\x01\x02\x03\x04\x05\x06", 6);
    cases.push_back({"HESSID pushes exactly 6 bytes", hessid, {1, 2, 3, 4, 5, 6}, {}});
    auto empty_acl = rpc_param(20);
    empty_acl.value.mac_list.enabled = 1;
    empty_acl.value.mac_list.type = 2;
    // With no entries, the rebuilt value is the two flag bytes, a zero count and one all-zero MAC:
    // 2 + 4 + 6 = 12 bytes.
    cases.push_back({"MAC list of no entries is 12 bytes with a zero MAC",
                     empty_acl,
                     {1, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
                     {}});
    auto v4 = rpc_param(81);
    // The IPv4 type is rebuilt with version byte 4 and the four address bytes from byte 5, in the
    // 154-byte layout.
    v4.value.radius.addr.type = RADIOCTL_PARAM_RPC_IP_ADDR_TYPE_IPV4;
    std::memcpy(v4.value.radius.addr.addr, "\xC0\x00\x02\x01", 4);
    Bytes v4_value(154, 0);
    v4_value[4] = 4;
    std::memcpy(&v4_value[5], "\xC0\x00\x02\x01", 4);
    cases.push_back({"IPv4 RADIUS server gets version byte 4", v4, v4_value, {}});
    auto bad_type = rpc_param(82);
    bad_type.value.radius.addr.type = 7;
    Bytes bad_value(154, 0);
    bad_value[4] = 4;
    // An address type of 7 also gets version 4, and no address bytes are written.
    cases.push_back({"an address type other than 1 gives version 4", bad_type, bad_value, {}});
    auto roles = rpc_param(3);
    cases.push_back({"an empty role list pushes no bytes", roles, {}, {}});

    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        radioctl_param_list *l = nullptr;
        ASSERT_EQ(radioctl_typeconv_regain_paramlist(1, &c.param, &l), 0);
        auto items = items_of(l);
        ASSERT_EQ(items.size(), 1u);
        EXPECT_EQ(items[0].first, c.param.id);
        EXPECT_EQ(items[0].second, c.value);
        radioctl_param_list_destroy(l);
    }
}

TEST(ParamRebuild, AppendsToAGivenListAndSkipsIdsOutsideTheUnion) {
    ListHolder list;
    list.push(5, {1});
    radioctl_rpc_param p[2] = {rpc_param(100), rpc_param(6)};
    p[1].value.u8 = 9;
    // The rebuild appends after the existing item and skips id 100, so the list ends with two
    // items: the pushed 5 and the rebuilt 6 holding 9.
    ASSERT_EQ(radioctl_typeconv_regain_paramlist(2, p, &list.l), 0);
    auto items = items_of(list.l);
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[1], (std::pair<uint32_t, Bytes>{6, {9}}));
    // A null output-list pointer gives -22.
    EXPECT_EQ(radioctl_typeconv_regain_paramlist(2, p, nullptr), -22);
    // With zero results and no array, the call still returns an empty list of length 0 rather than
    // null.
    radioctl_param_list *none = radioctl_typeconv_sync_result_get_param_list(0, nullptr);
    ASSERT_NE(none, nullptr);
    EXPECT_EQ(none->length, 0u);
    radioctl_param_list_destroy(none);
}

} // namespace
