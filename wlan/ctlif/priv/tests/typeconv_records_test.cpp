// Tables, remote records, roles, beacon requests, events and connect records
// to and from their RPC form.
#include <radioctl/radioctl_typeconv.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Every byte of a record distinct, so a member put in another's place shows.
template <class T>
void fill_distinct(T &rec, uint8_t seed) {
    // Viewing the record as raw bytes lets the loop write every byte, padding included; byte i
    // gets seed + i cut to 8 bits, so seed 3 gives 3, 4, 5 and on, and the values only repeat in
    // records longer than 256 bytes.
    auto *p = reinterpret_cast<uint8_t *>(&rec);
    for (size_t i = 0; i < sizeof rec; i++)
        p[i] = static_cast<uint8_t>(seed + i);
}

// Members compared as bytes, the name (a pointer) aside. Padding is zero in
// both: the entries come from calloc and are filled member by member.
template <class A, class B>
bool same_but_name(const A &a, const B &b) {
    // The memcmp below spans sizeof copy of both records, so records of different size are refused
    // at compile time rather than read past their end.
    static_assert(sizeof(A) == sizeof(B));
    A copy;
    std::memcpy(static_cast<void *>(&copy), &a, sizeof a);
    // Putting b's name pointer into the copy of a takes the one member expected to differ out of
    // the comparison; its string is checked with EXPECT_STREQ instead.
    std::memcpy(static_cast<void *>(&copy.name), &b.name, sizeof copy.name);
    // True only when every byte matches, which needs the padding of both records to be equal as
    // well.
    return std::memcmp(&copy, &b, sizeof copy) == 0;
}

// Set member by member over zeroed memory, so padding compares equal.
void set_candidate(radioctl_btm_candidate &c, uint8_t last, uint32_t info, uint8_t channel) {
    // Zeroing first makes the padding zero, so candidates built here compare equal under memcmp in
    // the table and event tests.
    std::memset(&c, 0, sizeof c);
    std::memcpy(c.bssid, "\x09\x09\x09\x09\x09", 5);
    // Five equal bytes plus a chosen last byte make candidates differ only at the end of their
    // bssid, so a swapped pair shows.
    c.bssid[5] = last;
    c.bssid_info = info;
    c.opclass = 81;
    c.channel = channel;
    c.phy_type = 7;
    c.preference = 200;
}

// Filled in place over zeroed memory, so padding compares equal.
void client_entry(radioctl_remote_client_entry &e, uint8_t seed, char *name) {
    std::memset(&e, 0, sizeof e);
    // Each of the three MACs takes six consecutive bytes from the seed: seed 1 gives 1 to 6, 7 to
    // 12 and 13 to 18, so every MAC byte in an entry is distinct.
    for (int m = 0; m < 3; m++)
        for (int i = 0; i < 6; i++)
            e.macs[m][i] = static_cast<uint8_t>(seed + 6 * m + i);
    // Seed-dependent values keep two entries apart: seed 1 gives -1001 and seed 50 gives -1050.
    e.value1 = -1000 - seed;
    e.value2 = 21;
    e.value3 = 0x03030303u + seed;
    e.value4 = 0x0404;
    e.value5 = 0x05050505u;
    e.value6 = -606;
    e.value7 = 77;
    e.value8 = 0x08080808u;
    e.value9 = 99;
    e.value10 = 110;
    // Counter i is 0x10000000 * (i + 1) + seed, so with seed 1 counter 0 is 0x10000001 and counter
    // 7 is 0x80000001; each has its own top nibble, and a rotation of the last four would change
    // it.
    for (int i = 0; i < 8; i++)
        e.counters[i] = 0x10000000u * static_cast<uint32_t>(i + 1) + seed;
    e.value11 = 111;
    e.value12 = 122;
    // The pointer is stored as given, so the caller keeps the string: stack arrays, strdup copies
    // or nullptr in the tests below.
    e.name = name;
}

// The round trip is exact: every member (each with a value of its own) comes
// back to its place; the last four counters do not rotate, nor do the two
// trailing bytes swap, which peers may rely on.
TEST(RemoteClients, EntryToPrivateToRpcIsTheIdentity) {
    // Writable arrays are used because the entry's name member is a plain char pointer.
    char n0[] = "client-0", n1[] = "client-1";
    radioctl_remote_client_entry in[2];
    client_entry(in[0], 1, n0);
    client_entry(in[1], 50, n1);
    // The third slot is nullptr, so the conversion is handed a NULL record at index 2 and must
    // still produce a third entry for it.
    radioctl_remote_client_priv *priv[3] = {radioctl_conv_remote_client_to_priv(&in[0]),
                                            radioctl_conv_remote_client_to_priv(&in[1]), nullptr};
    ASSERT_NE(priv[0], nullptr);
    ASSERT_NE(priv[1], nullptr);
    // The private record must hold its own copy of the name, not the caller's pointer.
    EXPECT_NE(priv[0]->name, in[0].name) << "the name is duplicated";
    radioctl_rpc_remote_client_entry *out = nullptr;
    uint32_t count = 0;
    // Three private records go in; the RPC array is allocated by the call and its size written to
    // count.
    radioctl_typeconv_remote_clients(priv, 3, &out, &count);
    ASSERT_EQ(count, 3u);
    for (int i = 0; i < 2; i++) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(same_but_name(in[i], out[i]));
        // Each counter is also checked by itself, so a failure names the counter that moved
        // instead of only a byte mismatch.
        for (int c = 0; c < 8; c++)
            EXPECT_EQ(out[i].counters[c], in[i].counters[c]) << "counter " << c;
        EXPECT_EQ(out[i].value11, in[i].value11);
        EXPECT_EQ(out[i].value12, in[i].value12);
        EXPECT_STREQ(out[i].name, in[i].name);
        // The RPC entry's name must be a copy of its own as well, distinct from the private
        // record's.
        EXPECT_NE(out[i].name, priv[i]->name);
    }
    EXPECT_EQ(out[2].name, nullptr) << "a NULL record gives a zeroed entry";
    // The RPC array and the two private records are released separately, each with its own
    // function.
    radioctl_typeconv_remote_clients_release(out, count);
    radioctl_free_remote_client_priv(priv[0]);
    map_free_remote_client_priv(priv[1]);
}

TEST(RemoteAps, EntryToPrivateToRpcIsTheIdentityAndCarriesTheInt) {
    radioctl_remote_ap_entry in;
    // Zeroed so the padding matches when same_but_name compares the bytes.
    std::memset(&in, 0, sizeof in);
    in.value1 = 1;
    std::memcpy(in.mac, "\x0a\x0b\x0c\x0d\x0e\x0f", 6);
    // A negative value checks that the signed int keeps its sign through both conversions.
    in.value2 = -123456;
    in.value3 = 3;
    for (int i = 0; i < 5; i++)
        in.values[i] = 100u + static_cast<uint32_t>(i);
    in.value4 = 4;
    in.value5 = 5;
    in.channel = {5180000, 5210000, 4, 0x0001};
    char name[] = "ap";
    in.name = name;
    radioctl_remote_ap_priv *p = radioctl_conv_remote_ap_to_priv(&in);
    ASSERT_NE(p, nullptr);
    radioctl_rpc_remote_ap_entry *out = nullptr;
    uint32_t count = 0;
    // The address of the single pointer serves as a one-element array of private records.
    radioctl_typeconv_remote_aps(&p, 1, &out, &count);
    ASSERT_EQ(count, 1u);
    EXPECT_EQ(out[0].value2, -123456);
    EXPECT_TRUE(same_but_name(in, out[0]));
    EXPECT_STREQ(out[0].name, "ap");
    radioctl_typeconv_remote_aps_release(out, count);
    map_free_remote_ap_priv(p);
}

TEST(RemoteTables, FromAnRpcResultNamesPointIntoTheResult) {
    char name[] = "from-the-wire";
    radioctl_rpc_remote_client_entry e;
    std::memset(&e, 0, sizeof e);
    e.name = name;
    e.value8 = 8;
    // A table built from an RPC result; the test expects its entries to borrow the result's name
    // strings.
    radioctl_remote_client_table *t = radioctl_typeconv_sync_result_remote_clients(&e, 1);
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(t->count, 1u);
    // Pointer equality rather than string equality shows that no copy was made.
    EXPECT_EQ(t->entries[0].name, name);
    EXPECT_EQ(t->entries[0].value8, 8u);
    radioctl_types_remote_client_table_free(t); // leaves the name: it is the result's
}

TEST(RemoteTables, ConcatenationMovesEntriesAndFreesBothInputs) {
    radioctl_remote_client_table *a = radioctl_alloc_remote_client_table(2);
    radioctl_remote_client_table *b = radioctl_alloc_remote_client_table(3);
    ASSERT_TRUE(a && b);
    // The names are strdup copies named a0, a1 and b0 to b2, so their order in the result shows
    // how the entries were joined.
    for (uint32_t i = 0; i < 2; i++)
        client_entry(a->entries[i], static_cast<uint8_t>(i),
                     strdup(std::string("a").append(std::to_string(i)).c_str()));
    for (uint32_t i = 0; i < 3; i++)
        client_entry(b->entries[i], static_cast<uint8_t>(10 + i),
                     strdup(std::string("b").append(std::to_string(i)).c_str()));
    // Both inputs are handed over here; neither a nor b is used or freed afterwards.
    radioctl_remote_client_table *t = radioctl_concat_client_tables_and_free(a, b);
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(t->count, 5u);
    // The entries of a come first, then those of b, each in their own order.
    const char *want[] = {"a0", "a1", "b0", "b1", "b2"};
    for (uint32_t i = 0; i < 5; i++)
        EXPECT_STREQ(t->entries[i].name, want[i]);
    radioctl_free_remote_client_table(t);

    // Two empty tables still give a non-null table with a count of 0.
    radioctl_remote_client_table *e = radioctl_concat_client_tables_and_free(
        radioctl_alloc_remote_client_table(0), radioctl_alloc_remote_client_table(0));
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->count, 0u);
    radioctl_free_remote_client_table(e);

    // A NULL input frees neither table.
    radioctl_remote_client_table *keep = radioctl_alloc_remote_client_table(1);
    // The entry's name is nullptr, so the later free has no string to deal with.
    client_entry(keep->entries[0], 1, nullptr);
    EXPECT_EQ(radioctl_concat_client_tables_and_free(keep, nullptr), nullptr);
    EXPECT_EQ(radioctl_concat_client_tables_and_free(nullptr, keep), nullptr);
    // keep is still readable with a count of 1 after both calls, which shows neither call freed
    // it.
    EXPECT_EQ(keep->count, 1u);
    radioctl_free_remote_client_table(keep);
}

TEST(Tables, RadioLoadOf255BecomesZeroInBothBytes) {
    radioctl_radio_load_table *t = radioctl_types_radio_load_table_create(3);
    // A 255 in either byte zeroes both: entry 1 has rx 10 but tx 255 and comes out as 0 and 0,
    // while 10 and 20 pass unchanged.
    t->entries[0] = {255, 255};
    t->entries[1] = {10, 255};
    t->entries[2] = {10, 20};
    uint32_t count = 0;
    radioctl_rpc_env_radio_load_entry *e = nullptr;
    radioctl_typeconv_radio_load_table(t, &count, &e);
    ASSERT_EQ(count, 3u);
    EXPECT_EQ(e[0].rx_load, 0);
    EXPECT_EQ(e[0].tx_load, 0);
    EXPECT_EQ(e[1].rx_load, 0);
    EXPECT_EQ(e[1].tx_load, 0);
    EXPECT_EQ(e[2].rx_load, 10);
    EXPECT_EQ(e[2].tx_load, 20);
    // The RPC array is released with std::free, so the conversion's allocation must suit it.
    std::free(e);
    radioctl_types_radio_load_table_free(t);
}

TEST(Tables, EmptyOrNullInputsLeaveCountZeroAndNoArray) {
    // A non-zero count and, below, a non-null pointer aimed at count make the checks show that the
    // call writes both outputs rather than leaving them as they were.
    uint32_t count = 9;
    radioctl_rpc_station_entry *e = reinterpret_cast<radioctl_rpc_station_entry *>(&count);
    radioctl_typeconv_stations(nullptr, &count, &e);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(e, nullptr);
    // An empty table, unlike a null one, is a real object, and it too must give a count of 0 and
    // no array.
    radioctl_station_table *t = radioctl_types_station_table_create(0);
    radioctl_typeconv_stations(t, &count, &e);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(e, nullptr);
    radioctl_types_station_table_free(t);
}

TEST(Tables, ScanTableRoundTripsThroughItsRpcForm) {
    radioctl_scan_table *t = radioctl_types_scan_table_create(2);
    t->value = -3;
    // 0x123456789 needs more than 32 bits, so cutting it to 32 bits would show; the RPC side holds
    // it as signed 64-bit, as the ll comparison below reflects.
    t->last_scan_time = 0x123456789ull;
    for (uint32_t i = 0; i < 2; i++) {
        radioctl_scan_entry &s = t->entries[i];
        // Entry 0 gets mode 0x30 and first channel value 2412000, entry 1 gets 0x31 and 2417000,
        // so entries that trade places fail the memcmp.
        s.wlan_mode = 0x30 + i;
        s.value = 7;
        std::memcpy(s.bssid, "\x01\x02\x03\x04\x05\x06", 6);
        s.ssid.len = 4;
        std::memcpy(s.ssid.ssid, "home", 4);
        s.channel = {2412000 + 5000 * i, 2412000, 1, 0};
        s.rssi = -40;
        s.capabilities = 0x55;
    }
    radioctl_rpc_env_scan_table rpc;
    radioctl_typeconv_get_scan(t, &rpc);
    ASSERT_EQ(rpc.entries_count, 2u);
    EXPECT_EQ(rpc.last_scan_time, 0x123456789ll);
    radioctl_scan_table *back = radioctl_typeconv_sync_result_get_scan(&rpc);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->value, -3);
    EXPECT_EQ(back->last_scan_time, t->last_scan_time);
    // Both entries must come back byte for byte through the RPC form.
    EXPECT_EQ(std::memcmp(back->entries, t->entries, 2 * sizeof(radioctl_scan_entry)), 0);
    std::free(rpc.entries);
    radioctl_types_scan_table_free(back);
    radioctl_types_scan_table_free(t);
}

TEST(Tables, StationHistoryCarriesTwelveMembersAndComesBackWithItsCount) {
    // Value-initialised so the members left unset here are zero.
    radioctl_priv_station_history h{};
    radioctl_priv_station_history_entry e[2];
    std::memset(e, 0, sizeof e);
    for (int i = 0; i < 2; i++) {
        std::memcpy(e[i].mac, "\xaa\xbb\xcc\xdd\xee\xff", 6);
        e[i].value1 = 1;
        e[i].value2 = 2;
        e[i].value3 = -3;
        // The mac and value1 to value11 are the twelve members the test name counts; local1 and
        // local2 get 999 but are not checked here.
        e[i].local1 = 999;
        e[i].value4 = -4;
        e[i].value5 = 5;
        e[i].local2 = 999;
        e[i].value6 = 6;
        e[i].value7 = 7;
        e[i].value8 = 8;
        e[i].value9 = 9;
        e[i].value10 = 10;
        // value11 differs per entry (11 and 12), so reading 12 from entry 1 shows the entries keep
        // their order.
        e[i].value11 = static_cast<uint16_t>(11 + i);
    }
    h.values[0] = 100;
    h.value = 200;
    h.count = 2;
    h.entries = e;
    radioctl_rpc_station_history rpc;
    radioctl_typeconv_station_history(&h, &rpc);
    ASSERT_EQ(rpc.entries_count, 2u);
    EXPECT_EQ(rpc.entries[1].value4, -4);
    EXPECT_EQ(rpc.entries[1].value11, 12);
    // The public history is built from the RPC form, and its count must come back as 2.
    radioctl_station_history *pub = radioctl_typeconv_sync_result_get_station_history(&rpc);
    ASSERT_NE(pub, nullptr);
    EXPECT_EQ(pub->count, 2u);
    EXPECT_EQ(pub->values[0], 100u);
    EXPECT_EQ(pub->value, 200u);
    EXPECT_EQ(pub->entries[0].value6, 6u);
    radioctl_types_station_history_free(pub);
    // The public copy is freed first and on its own; releasing the RPC form then nulls its entries
    // pointer.
    radioctl_typeconv_sta_hist_table_release(&rpc);
    EXPECT_EQ(rpc.entries, nullptr);
}

TEST(Tables, StationFromRpcNormalisesTheFirstTrailingByte) {
    radioctl_rpc_station_entry r;
    // Distinct bytes from seed 3, then bytes[0] is set to 7 so the normalisation has something to
    // change.
    fill_distinct(r, 3);
    r.bytes[0] = 7;
    radioctl_station_entry s;
    radioctl_typeconv_sync_result_station(&r, &s);
    // 7 comes back as 1 while bytes[1] passes as it is.
    EXPECT_EQ(s.bytes[0], 1);
    EXPECT_EQ(s.bytes[1], r.bytes[1]);
    // Every byte before bytes matches, so the two layouts agree up to that member.
    EXPECT_EQ(std::memcmp(&s, &r, offsetof(radioctl_station_entry, bytes)), 0);
    radioctl_rpc_station_entry again;
    radioctl_typeconv_station(&s, &again);
    // The whole-record comparison means the way back to RPC copies bytes[0] unchanged, now as 1.
    EXPECT_EQ(std::memcmp(&again, &s, sizeof s), 0);
}

TEST(Tables, CandidatesWidenTheChannelAndRefuseOneAboveAByte) {
    radioctl_btm_candidate_table *t = radioctl_types_btm_candidate_table_create(1);
    set_candidate(t->entries[0], 1, 0xABCD, 149);
    // 255, the largest byte value, must survive the round trip.
    t->entries[0].preference = 255;
    radioctl_rpc_btm_candidate *r = nullptr;
    uint32_t count = 0;
    radioctl_typeconv_radioctl_btm_candidate_table_to_rpc(t, &r, &count);
    ASSERT_EQ(count, 1u);
    // The RPC channel member is wider; 149 fits in both.
    EXPECT_EQ(r[0].channel, 149u);
    EXPECT_EQ(r[0].preference, 255);
    radioctl_btm_candidate_table back{};
    // 0 is success; back was zero-initialised so only the conversion fills it.
    ASSERT_EQ(radioctl_typeconv_rpc_btm_candidate_table_to_radioctl(r, count, &back), 0);
    EXPECT_EQ(std::memcmp(back.entries, t->entries, sizeof(radioctl_btm_candidate)), 0);
    // Cleared so the failing conversions below start from an empty table.
    radioctl_types_btm_candidate_table_clear(&back);
    // 256 does not fit the byte-wide channel, so the conversion returns -22 rather than storing
    // it.
    r[0].channel = 256;
    EXPECT_EQ(radioctl_typeconv_rpc_btm_candidate_table_to_radioctl(r, count, &back), -22);
    // A null output table gives -22 too.
    EXPECT_EQ(radioctl_typeconv_rpc_btm_candidate_table_to_radioctl(r, count, nullptr), -22);
    radioctl_typeconv_rpc_btm_candidate_table_release(r);
    radioctl_types_btm_candidate_table_free(t);
}

TEST(Roles, NullNamesBecomeInvalidAndTheRoleComesBack) {
    // Value-initialised, so the name members are null, which is the case under test.
    radioctl_role role{};
    role.id = 7;
    role.value1 = -1;
    role.value2 = 2;
    role.value3 = 3;
    role.band = RADIOCTL_RADIO_BAND_5GHZ;
    role.radio_id = 1;
    role.value6 = 0x0606;
    std::memcpy(role.mac1, "\x01\x01\x01\x01\x01\x01", 6);
    radioctl_rpc_role r;
    // Each null name becomes the string "<invalid>" on the RPC side.
    radioctl_typeconv_radioctl_role(&role, &r);
    EXPECT_STREQ(r.name1, "<invalid>");
    EXPECT_STREQ(r.name2, "<invalid>");
    EXPECT_EQ(r.value4, RADIOCTL_RADIO_BAND_5GHZ) << "band is the third byte";
    EXPECT_EQ(r.value5, 1) << "radio id is the int after the names";
    // Back to a role list; the "<invalid>" strings count as names, so the role is kept and its
    // ifname reads "<invalid>".
    radioctl_role_list *list = radioctl_typeconv_sync_result_get_roles(&r, 1);
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->count, 1u);
    EXPECT_EQ(list->roles[0].id, 7);
    EXPECT_EQ(list->roles[0].band, RADIOCTL_RADIO_BAND_5GHZ);
    EXPECT_EQ(list->roles[0].value6, 0x0606);
    EXPECT_STREQ(list->roles[0].ifname, "<invalid>");
    // The list is released before the RPC role whose data it was built from.
    radioctl_role_list_release(list);
    radioctl_typeconv_radioctl_role_release(&r);
    // A null array with a count of 3, or a valid array with a count of 0, both give nullptr.
    EXPECT_EQ(radioctl_typeconv_sync_result_get_roles(nullptr, 3), nullptr);
    EXPECT_EQ(radioctl_typeconv_sync_result_get_roles(&r, 0), nullptr);
}

TEST(Roles, AMissingNameDropsTheWholeList) {
    char a[] = "wlan0", b[] = "wifi0";
    radioctl_rpc_role roles[2];
    // Zeroed, so roles[1].name2 stays null while every other name is set.
    std::memset(roles, 0, sizeof roles);
    roles[0].name1 = a;
    roles[0].name2 = b;
    roles[1].name1 = a;
    // One missing name in the second role makes the call return nullptr for the whole list rather
    // than a list of one.
    EXPECT_EQ(radioctl_typeconv_sync_result_get_roles(roles, 2), nullptr);
}

radioctl_beacon_report_rrm_req_params *beacon_request() {
    // The record is heap-allocated and zeroed by calloc, with the fixed members set below; the
    // caller frees it with std::free, and bytes[1] is left zero between 9 and 8.
    auto *p = static_cast<radioctl_beacon_report_rrm_req_params *>(
        std::calloc(1, sizeof(radioctl_beacon_report_rrm_req_params)));
    p->value = 1;
    p->opclass = 115;
    p->channel = 36;
    p->randomization_interval = 100;
    p->measurement_duration = 50;
    p->measurement_mode = 1;
    std::memcpy(p->bssid, "\xff\xff\xff\xff\xff\xff", 6);
    p->ssid.len = 3;
    std::memcpy(p->ssid.ssid, "abc", 3);
    p->bytes[0] = 9;
    p->bytes[2] = 8;
    return p;
}

TEST(BeaconRequest, CrossesToRpcAndBackWithElementsReportsAndTlvs) {
    // The public side as the RPC conversion makes it, with the types' allocator.
    radioctl_rpc_beacon_request rpc;
    std::memset(&rpc, 0, sizeof rpc);
    rpc.value = 1;
    rpc.opclass = 115;
    rpc.channel = 36;
    // The RPC side points at stack arrays; only pub and again are cleaned up at the end.
    uint8_t ids[] = {0, 221};
    rpc.elements.ids = ids;
    rpc.elements.ids_count = 2;
    uint8_t ch0[] = {36, 40, 44}, vendor[] = {0x00, 0x50, 0xf2};
    // The second report has no channels and a null pointer, to test the empty case.
    radioctl_rpc_ap_channel_report reports[2] = {{115, {3, ch0}}, {81, {0, nullptr}}};
    rpc.reports = reports;
    rpc.reports_count = 2;
    radioctl_rpc_tlv tlv[2] = {{221, {3, vendor}}, {7, {0, nullptr}}};
    rpc.vendor_specific = tlv;
    rpc.vendor_specific_count = 2;

    radioctl_beacon_report_rrm_req_params pub;
    ASSERT_EQ(radioctl_typeconv_beacon_report_request_params_from_rpc(&rpc, &pub), 0);
    EXPECT_EQ(pub.request_element_len, 2);
    EXPECT_EQ(pub.request_element_ids[1], 221);
    ASSERT_EQ(pub.ap_channel_reports.count, 2u);
    EXPECT_EQ(pub.ap_channel_reports.entries[0].length, 4) << "channels + 1";
    EXPECT_EQ(pub.ap_channel_reports.entries[0].channels[2], 44);
    // An empty report still gets a length of 1, its count of 0 plus one, and keeps its opclass 81.
    EXPECT_EQ(pub.ap_channel_reports.entries[1].length, 1);
    EXPECT_EQ(pub.ap_channel_reports.entries[1].opclass, 81);
    // TLV lengths carry no extra one: 3 data bytes give a length of 3.
    ASSERT_EQ(pub.vendor_element_count, 2u);
    EXPECT_EQ(pub.vendor_elements[0].length, 3);
    EXPECT_EQ(pub.vendor_elements[0].data[1], 0x50);

    radioctl_rpc_beacon_request again;
    // Back to RPC, the lengths turn into counts again: 4 gives 3 channels and 1 gives 0 with a
    // null pointer.
    ASSERT_EQ(radioctl_typeconv_beacon_report_request_params_to_rpc(&pub, &again), 0);
    EXPECT_EQ(again.opclass, 115);
    ASSERT_EQ(again.elements.ids_count, 2u);
    EXPECT_EQ(again.elements.ids[1], 221);
    ASSERT_EQ(again.reports_count, 2u);
    ASSERT_EQ(again.reports[0].channels_count, 3u);
    EXPECT_EQ(std::memcmp(again.reports[0].channels, ch0, 3), 0);
    EXPECT_EQ(again.reports[1].channels_count, 0u);
    EXPECT_EQ(again.reports[1].channels, nullptr);
    ASSERT_EQ(again.vendor_specific_count, 2u);
    EXPECT_EQ(again.vendor_specific[0].data_count, 3u);
    EXPECT_EQ(again.vendor_specific[1].data, nullptr);
    // The cleanup nulls the reports pointer, as the next check shows.
    radioctl_typeconv_cleanup_radioctl_rpc_beacon_request(&again);
    EXPECT_EQ(again.reports, nullptr);
    radioctl_types_beacon_report_rrm_req_params_clear(&pub);
}

TEST(BeaconRequest, FixedMembersAndSsidTravel) {
    radioctl_beacon_report_rrm_req_params *p = beacon_request();
    radioctl_rpc_beacon_request r;
    ASSERT_EQ(radioctl_typeconv_beacon_report_request_params_to_rpc(p, &r), 0);
    EXPECT_EQ(r.randomization_interval, 100);
    EXPECT_EQ(r.measurement_duration, 50);
    EXPECT_EQ(r.ssid.len, 3);
    EXPECT_EQ(r.bytes[2], 8);
    // No reports were set in the helper, so the RPC side has none.
    EXPECT_EQ(r.reports_count, 0u);
    radioctl_beacon_report_rrm_req_params back;
    ASSERT_EQ(radioctl_typeconv_beacon_report_request_params_from_rpc(&r, &back), 0);
    // Every member before request_element_len, the fixed ones and the SSID, must match byte for
    // byte; the arrays after it are not compared.
    EXPECT_EQ(
        std::memcmp(&back, p, offsetof(radioctl_beacon_report_rrm_req_params, request_element_len)),
        0);
    radioctl_typeconv_cleanup_radioctl_rpc_beacon_request(&r);
    std::free(p);
}

TEST(BeaconRequest, FromRpcRefusesWhatTheByteLengthsCannotHoldAndClears) {
    radioctl_rpc_beacon_request rpc;
    std::memset(&rpc, 0, sizeof rpc);
    // 300 zero bytes give room for the oversized counts below.
    uint8_t many[300] = {};
    // 255 channels would need a length of 256, one more than a byte holds, so the call returns
    // -22.
    radioctl_rpc_ap_channel_report rep{1, {255, many}};
    rpc.reports = &rep;
    rpc.reports_count = 1;
    radioctl_beacon_report_rrm_req_params pub;
    EXPECT_EQ(radioctl_typeconv_beacon_report_request_params_from_rpc(&rpc, &pub), -22);
    // pub was never initialised, so the null entries show that the call clears its output on
    // failure.
    EXPECT_EQ(pub.ap_channel_reports.entries, nullptr);
    rpc.reports_count = 0;
    rpc.elements.ids = many;
    // 256 ids do not fit the byte-wide request_element_len, so the call refuses them the same way.
    rpc.elements.ids_count = 256;
    EXPECT_EQ(radioctl_typeconv_beacon_report_request_params_from_rpc(&rpc, &pub), -22);
    EXPECT_EQ(pub.request_element_ids, nullptr);
}

TEST(Events, BeaconReportResponseBothWays) {
    const uint32_t n = 3;
    // The event is a fixed header followed by a trailing array of n reports.
    size_t size = sizeof(radioctl_ev_beacon_report_resp) + n * sizeof(radioctl_beacon_report);
    // The layout is pinned: a 16-byte header and 32-byte reports, so n = 3 gives 112 bytes.
    EXPECT_EQ(size, 16u + 32u * n);
    // calloc zeroes the padding so the whole-event memcmp can succeed.
    auto *ev = static_cast<radioctl_ev_beacon_report_resp *>(std::calloc(1, size));
    std::memcpy(ev->mac, "\x02\x03\x04\x05\x06\x07", 6);
    ev->count = n;
    for (uint32_t i = 0; i < n; i++) {
        ev->reports[i].measurement_start_time = 1000 + i;
        ev->reports[i].rcpi = static_cast<uint8_t>(i);
        ev->reports[i].parent_tsf = 0xF00D0000u + i;
    }
    radioctl_rpc_ev_beacon_report_resp rpc;
    ASSERT_EQ(radioctl_typeconv_ev_to_rpc_beacon_report_resp(ev, &rpc), 0);
    ASSERT_EQ(rpc.reports_count, n);
    size_t back_size = 0;
    radioctl_ev_beacon_report_resp *back =
        radioctl_typeconv_rpc_to_ev_beacon_report_resp(&rpc, &back_size);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back_size, size);
    EXPECT_EQ(std::memcmp(back, ev, size), 0);
    // The RPC form has its own release, while back and ev are plain allocations freed with
    // std::free.
    radioctl_typeconv_ev_to_rpc_beacon_report_resp_release(&rpc);
    std::free(back);
    std::free(ev);
}

TEST(Events, BssTransitionResponseBothWays) {
    const uint32_t n = 2;
    size_t size = sizeof(radioctl_ev_btm_resp) + n * sizeof(radioctl_btm_candidate);
    // A 20-byte header and 16-byte candidates, so n = 2 gives 52 bytes.
    EXPECT_EQ(size, 20u + 16u * n);
    auto *ev = static_cast<radioctl_ev_btm_resp *>(std::calloc(1, size));
    std::memcpy(ev->mac, "\x02\x03\x04\x05\x06\x07", 6);
    ev->bytes[0] = 1, ev->bytes[1] = 2, ev->bytes[2] = 3;
    std::memcpy(ev->target, "\x12\x13\x14\x15\x16\x17", 6);
    ev->count = n;
    // The candidates differ in the last bssid byte (0, 1) and in info (0x1234, 0x1235), all on
    // channel 6.
    for (uint32_t i = 0; i < n; i++)
        set_candidate(ev->candidates[i], static_cast<uint8_t>(i), 0x1234u + i, 6);
    radioctl_rpc_ev_btm_resp rpc;
    ASSERT_EQ(radioctl_typeconv_ev_to_rpc_btm_response(ev, &rpc), 0);
    ASSERT_EQ(rpc.candidates_count, n);
    // 0x1235 in slot 1 shows the candidates keep their order.
    EXPECT_EQ(rpc.candidates[1].bssid_info, 0x1235u);
    size_t back_size = 0;
    radioctl_ev_btm_resp *back = radioctl_typeconv_rpc_to_ev_btm_response(&rpc, &back_size);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back_size, size);
    EXPECT_EQ(std::memcmp(back, ev, size), 0);
    radioctl_typeconv_ev_to_rpc_btm_response_release(&rpc);
    std::free(back);
    std::free(ev);
}

TEST(Events, SmallEventsCopyEveryMember) {
    radioctl_ev_rssi_update rssi{{1, 2, 3, 4, 5, 6}, {7, 8, 9}};
    radioctl_rpc_ev_rssi_update r1;
    radioctl_typeconv_ev_to_rpc_rssi_update(&rssi, &r1);
    EXPECT_EQ(std::memcmp(r1.mac.mac, rssi.mac, 6), 0);
    EXPECT_EQ(r1.bytes[2], 9);
    // The four initialisers fill the members in order; the checks read id -5, value 77 and value2
    // from the fourth, 2.
    radioctl_ev_medium_load_update load{-5, 77, 1, 2};
    radioctl_rpc_ev_medium_load_update r2;
    radioctl_typeconv_ev_to_rpc_medium_load_update(&load, &r2);
    EXPECT_EQ(r2.id, -5);
    EXPECT_EQ(r2.value, 77u);
    EXPECT_EQ(r2.value2, 2);
    // The second MAC starts with 6, so reading 6 from bssid shows the two MACs were not swapped.
    radioctl_ev_probe_request probe{{1, 2, 3, 4, 5, 6}, {6, 5, 4, 3, 2, 1}, {1, 0, 1}};
    radioctl_rpc_ev_probe_request r3;
    radioctl_typeconv_ev_to_rpc_probe_request(&probe, &r3);
    EXPECT_EQ(r3.bssid.mac[0], 6);
    EXPECT_EQ(r3.bytes[2], 1);
}

TEST(Connect, FinishedWithAndWithoutCredentialsBothWays) {
    radioctl_credentials cred;
    // Distinct bytes from seed 40, so a credential member copied to the wrong place fails the
    // memcmp.
    fill_distinct(cred, 40);
    radioctl_connect_finished in{3, {1, 2, 3, 4, 5, 6}, &cred};
    radioctl_rpc_connect_finished rpc;
    // rpc.credentials must be non-null and byte-equal to cred.
    ASSERT_EQ(radioctl_typeconv_radioctl_connect_finished_to_rpc(&in, &rpc), 0);
    ASSERT_NE(rpc.credentials, nullptr);
    EXPECT_EQ(std::memcmp(rpc.credentials, &cred, sizeof cred), 0);
    radioctl_connect_finished back;
    ASSERT_EQ(radioctl_typeconv_radioctl_connect_finished_from_rpc(&rpc, &back), 0);
    EXPECT_EQ(back.status, 3);
    ASSERT_NE(back.credentials, nullptr);
    EXPECT_EQ(std::memcmp(back.credentials, &cred, sizeof cred), 0);
    // Each side is cleaned up separately; the RPC cleanup nulls credentials, which the next check
    // relies on.
    radioctl_connect_finished_cleanup(&back);
    radioctl_typeconv_cleanup_radioctl_rpc_connect_finished(&rpc);
    EXPECT_EQ(rpc.credentials, nullptr);
    // Without credentials the RPC form must carry a null pointer; rpc is reused after its cleanup.
    in.credentials = nullptr;
    ASSERT_EQ(radioctl_typeconv_radioctl_connect_finished_to_rpc(&in, &rpc), 0);
    EXPECT_EQ(rpc.credentials, nullptr);
}

TEST(Connect, InfoStopInfoCredentialsAndStatisticsCopyInOrder) {
    radioctl_connect_info ci{0x01020304, 'x', 9};
    radioctl_rpc_connect_info rci;
    EXPECT_EQ(radioctl_typeconv_radioctl_connect_info_to_rpc(&ci, &rci), 0);
    radioctl_connect_info ci2{};
    EXPECT_EQ(radioctl_typeconv_radioctl_connect_info_from_rpc(&rci, &ci2), 0);
    EXPECT_EQ(ci2.value1, ci.value1);
    EXPECT_EQ(ci2.value2, 'x');
    EXPECT_EQ(ci2.value3, 9);
    radioctl_typeconv_cleanup_radioctl_rpc_connect_info(&rci);
    // The cleanup resets value1 to 0.
    EXPECT_EQ(rci.value1, 0u);
    radioctl_connect_stop_info si{-3, 4};
    radioctl_rpc_connect_stop_info rsi;
    EXPECT_EQ(radioctl_typeconv_radioctl_connect_stop_info_to_rpc(&si, &rsi), 0);
    radioctl_connect_stop_info si2{};
    EXPECT_EQ(radioctl_typeconv_radioctl_connect_stop_info_from_rpc(&rsi, &si2), 0);
    EXPECT_EQ(si2.id, -3);
    EXPECT_EQ(si2.value, 4);
    radioctl_statistics st;
    // Distinct bytes, so a counter copied to the wrong slot shows.
    fill_distinct(st, 1);
    radioctl_rpc_statistics rst;
    radioctl_typeconv_stats(&st, &rst);
    // The mapping under test: rx multicast bytes go to general2, err_missed to rx values[6] and tx
    // err_window to tx values[4].
    EXPECT_EQ(rst.rx.general2.bytes, st.rx.multicast.bytes);
    EXPECT_EQ(rst.rx.values[6], st.rx.err_missed);
    EXPECT_EQ(rst.tx.values[4], st.tx.err_window);
    radioctl_statistics st2;
    radioctl_typeconv_sync_result_stats(&rst, &st2);
    // The round trip back to the public form must match every byte.
    EXPECT_EQ(std::memcmp(&st2, &st, sizeof st), 0);
}

TEST(ChannelWeights, CrossBothWays) {
    radioctl_channel_weight_list *l = radioctl_priv_create_channel_weight_list(2);
    l->entries[0] = {36, 100};
    l->entries[1] = {149, 200};
    radioctl_rpc_priv_acs_channel_weight *w = nullptr;
    uint32_t count = 0;
    // The list goes into a new RPC array, whose count is written back.
    radioctl_typeconv_acs_channel_weight(l, &w, &count);
    ASSERT_EQ(count, 2u);
    EXPECT_EQ(w[1].channel, 149u);
    // A new list is built from the RPC array and its count.
    radioctl_channel_weight_list *back = radioctl_typeconv_get_acs_channel_weight_list(w, count);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->entries[1].weight, 200);
    // The RPC array and both lists are released, each with its own function.
    radioctl_typeconv_acs_channel_weight_release(w);
    radioctl_priv_free_channel_weight_list(back);
    radioctl_priv_free_channel_weight_list(l);
}

} // namespace
