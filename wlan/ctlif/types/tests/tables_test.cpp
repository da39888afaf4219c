// Generic tables at their limits and the fixed-entry tables.
#include <radioctl/radioctl_tables.h>
#include <vekcsock/slab.h>
#include <vekcsock/vekcsock_test.h>

#include "slab_checked.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace {

class Tables : public SlabChecked<> {
protected:
    // Turns the nonzero or zero result of the log search into a bool, so each check reads as a
    // plain condition.
    static bool logged(const char *text) { return clogmod_test_log_contains(text) != 0; }
};

// ---- generic tables ----

TEST_F(Tables, AddEntryRefusesTheLastCountAndCountsWhoseSizeOverflows) {
    // The array holds one slot while the count claims UINT32_MAX entries, so this refusal can only
    // come from the count check, before any entry is touched.
    uint32_t dummy[1] = {0};
    radioctl_id_table ids{UINT32_MAX, dummy};
    uint32_t id = 1;
    EXPECT_EQ(radioctl_types_id_table_add_entry(&ids, &id), -22);
    EXPECT_TRUE(logged("Maximum number of entries reached!"));
    // The next count, 1073741824, times four bytes per id reaches 2^32, one past UINT32_MAX, so
    // the grown size is refused before the table changes.
    ids.count = 1073741823;
    EXPECT_EQ(radioctl_types_id_table_add_entry(&ids, &id), -22);
    EXPECT_TRUE(logged("Overflow would occur!"));
    // A refused add leaves the count exactly as it was.
    EXPECT_EQ(ids.count, 1073741823u);

    uint8_t macs[1][6] = {};
    // The next count, 715827883, times six bytes per MAC is 4294967298, which is past UINT32_MAX,
    // so the MAC table reaches the overflow check at a lower count than the id table.
    radioctl_mac_table mt{715827882, macs};
    // Clears the log so the overflow message checked below can only come from the MAC table.
    clogmod_test_log_clear();
    uint8_t mac[6] = {1, 2, 3, 4, 5, 6};
    EXPECT_EQ(radioctl_types_mac_table_add_entry(&mt, mac), -22);
    EXPECT_TRUE(logged("Overflow would occur!"));
}

TEST_F(Tables, AddEntryGrowsByOneAndCopiesTheValue) {
    radioctl_mac_table *t = radioctl_types_mac_table_create(0);
    ASSERT_NE(t, nullptr);
    uint8_t a[6] = {1, 2, 3, 4, 5, 6}, b[6] = {6, 5, 4, 3, 2, 1};
    EXPECT_EQ(radioctl_types_mac_table_add_entry(t, a), 0);
    EXPECT_EQ(radioctl_types_mac_table_add_entry(t, b), 0);
    ASSERT_EQ(t->count, 2u);
    // The second entry holds the bytes of b, so each add stores a copy in the next slot rather
    // than overwriting the first.
    EXPECT_EQ(std::memcmp(t->entries[1], b, 6), 0);
    EXPECT_EQ(radioctl_types_mac_table_contains_entry(t, a), 1);
    uint8_t c[6] = {};
    EXPECT_EQ(radioctl_types_mac_table_contains_entry(t, c), 0);
    // A null value is refused with -22 and logged, while contains_entry on null just answers 0.
    EXPECT_EQ(radioctl_types_mac_table_add_entry(t, nullptr), -22);
    EXPECT_TRUE(logged("Invalid pointer entry!"));
    EXPECT_EQ(radioctl_types_mac_table_contains_entry(t, nullptr), 0);
    radioctl_types_mac_table_free(t);
}

TEST_F(Tables, StringTableKeepsAnAbsentEntryAndFindsIt) {
    radioctl_string_table *t = radioctl_types_string_table_create(0);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(radioctl_types_string_table_contains_entry(t, nullptr), 0);
    EXPECT_EQ(radioctl_types_string_table_add_entry(t, "name"), 0);
    // Unlike the MAC table, the string table accepts a null entry and stores it as a null slot.
    EXPECT_EQ(radioctl_types_string_table_add_entry(t, nullptr), 0);
    ASSERT_EQ(t->count, 2u);
    EXPECT_EQ(t->entries[1], nullptr);
    // Lookup of null matches the stored null slot, so absent entries can be searched for like
    // strings.
    EXPECT_EQ(radioctl_types_string_table_contains_entry(t, nullptr), 1);
    EXPECT_EQ(radioctl_types_string_table_contains_entry(t, "name"), 1);
    EXPECT_EQ(radioctl_types_string_table_contains_entry(t, "other"), 0);
    radioctl_types_string_table_free(t);
}

TEST_F(Tables, AddEntryFailuresLeaveTheCountUnchanged) {
    radioctl_string_table *t = radioctl_types_string_table_create(0);
    ASSERT_EQ(radioctl_types_string_table_add_entry(t, "a"), 0);
    slab_test_fail_nth(1); // the reallocation
    EXPECT_EQ(radioctl_types_string_table_add_entry(t, "b"), -12);
    EXPECT_TRUE(logged("No memory available!"));
    // After the failed reallocation the old array and its first string are still intact.
    EXPECT_EQ(t->count, 1u);
    EXPECT_STREQ(t->entries[0], "a");
    slab_test_fail_nth(2); // the copy of the string
    EXPECT_EQ(radioctl_types_string_table_add_entry(t, "b"), -12);
    EXPECT_TRUE(logged("Copy error!"));
    EXPECT_EQ(t->count, 1u);
    // Once no allocation is set to fail, the same add succeeds, so the earlier failures left the
    // table usable.
    EXPECT_EQ(radioctl_types_string_table_add_entry(t, "b"), 0);
    EXPECT_EQ(t->count, 2u);
    radioctl_types_string_table_free(t);
}

// The duplication reports the lack of memory once under its own name; the copy
// adds only that it failed.
TEST_F(Tables, CopyWhoseStringDuplicateFailsLogsNoMemoryOnceThenCopyError) {
    radioctl_string_table *src = radioctl_types_string_table_create(0);
    ASSERT_EQ(radioctl_types_string_table_add_entry(src, "a"), 0);
    ASSERT_EQ(radioctl_types_string_table_add_entry(src, "b"), 0);
    radioctl_string_table dst{};
    clogmod_test_log_clear();
    slab_test_fail_nth(3); // the entries, the first string, then the second string
    EXPECT_EQ(radioctl_types_string_table_copy(src, &dst), -12);
    // On failure the destination is emptied rather than left holding a partial copy.
    EXPECT_EQ(dst.count, 0u);
    EXPECT_EQ(dst.entries, nullptr);
    std::string log = clogmod_test_log();
    // Counts every occurrence of text in the log. The search restarts one byte after each match,
    // so overlapping matches are counted too.
    auto count = [&](const std::string &text) {
        size_t n = 0;
        for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1))
            ++n;
        return n;
    };
    EXPECT_EQ(count("No memory available!"), 1u) << log;
    // Each function name should appear in exactly one log line, which shows that the error is
    // reported once at each level rather than repeated.
    EXPECT_EQ(count("radioctl_types_generic_table_string_copy:"), 1u) << log;
    EXPECT_EQ(count("radioctl_types_generic_table_copy:"), 1u) << log;
    EXPECT_EQ(count("Copy error!"), 1u) << log;
    radioctl_types_string_table_free(src);
}

TEST_F(Tables, ClearOfATableWithoutArrayLeavesItsCount) {
    // A count of 3 with no array: clear returns the table but leaves the count alone.
    radioctl_mac_table t{3, nullptr};
    EXPECT_EQ(radioctl_types_mac_table_clear(&t), &t);
    EXPECT_EQ(t.count, 3u);
    // Clear and free both accept null, and clear returns it unchanged.
    EXPECT_EQ(radioctl_types_mac_table_clear(nullptr), nullptr);
    radioctl_types_mac_table_free(nullptr);
}

TEST_F(Tables, IdTablesCompareByTheirBytesInMemory) {
    uint32_t x[2] = {1, 256}, y[2] = {256, 1};
    radioctl_id_table a{2, x}, b{2, y};
    // On a little-endian host the first byte of 1 is 1 and the first byte of 256 is 0, so a sorts
    // after b even though 1 < 256 numerically.
    EXPECT_GT(radioctl_types_id_table_compare(&a, &b), 0);
    EXPECT_LT(radioctl_types_id_table_compare(&b, &a), 0);
    radioctl_id_table shorter{1, y};
    // With counts 1 and 2 the shorter table compares as -1 whatever its entries hold.
    EXPECT_EQ(radioctl_types_id_table_compare(&shorter, &a), -1);
    // A null table compares below a valid one.
    EXPECT_EQ(radioctl_types_id_table_compare(nullptr, &a), -1);
}

// A count whose array is missing is refused like a missing table, never read.
TEST_F(Tables, ATableWithCountButNoArrayIsRefused) {
    radioctl_id_table broken{2, nullptr};
    radioctl_id_table dst{};
    EXPECT_EQ(radioctl_types_id_table_copy(&broken, &dst), -22);
    EXPECT_TRUE(logged("Invalid pointer src!"));
    EXPECT_EQ(radioctl_types_id_table_clone(&broken), nullptr);
    uint32_t id = 4;
    EXPECT_EQ(radioctl_types_id_table_add_entry(&broken, &id), -22);
    // The refused add does not grow or reset the broken count.
    EXPECT_EQ(broken.count, 2u);
    EXPECT_EQ(radioctl_types_id_table_contains_entry(&broken, &id), 0);
    uint32_t one[1] = {4};
    radioctl_id_table valid{1, one};
    // A broken table sorts below a valid one, and swapping the arguments gives +1.
    EXPECT_EQ(radioctl_types_id_table_compare(&broken, &valid), -1);
    EXPECT_EQ(radioctl_types_id_table_compare(&valid, &broken), 1);

    radioctl_string_table sbroken{5, nullptr};
    EXPECT_EQ(radioctl_types_string_table_clone(&sbroken), nullptr);
    radioctl_mac_table mbroken{1, nullptr};
    radioctl_mac_table mdst{};
    EXPECT_EQ(radioctl_types_mac_table_copy(&mbroken, &mdst), -22);
    // init gives a usable table again
    EXPECT_EQ(radioctl_types_id_table_init(&broken, 0), 0);
    EXPECT_EQ(broken.count, 0u);
}

TEST_F(Tables, CopyOfAnEmptyTableEmptiesTheTargetWhateverItHeld) {
    radioctl_id_table *src = radioctl_types_id_table_create(0);
    // A count of 7 with no array stands in as leftover state in the destination, and copying an
    // empty source must clear it to 0 and null.
    radioctl_id_table dst{7, nullptr};
    EXPECT_EQ(radioctl_types_id_table_copy(src, &dst), 0);
    EXPECT_EQ(dst.count, 0u);
    EXPECT_EQ(dst.entries, nullptr);
    radioctl_types_id_table_free(src);
}

TEST_F(Tables, InitAndCreateGiveZeroedEntries) {
    // A null table is refused with -22 and logged under the name table.
    EXPECT_EQ(radioctl_types_id_table_init(nullptr, 1), -22);
    EXPECT_TRUE(logged("Invalid pointer table!"));
    radioctl_string_table *t = radioctl_types_string_table_create(3);
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(t->count, 3u);
    for (uint32_t i = 0; i < 3; ++i)
        EXPECT_EQ(t->entries[i], nullptr);
    radioctl_types_string_table_free(t);
    radioctl_id_table *e = radioctl_types_id_table_create(0);
    EXPECT_EQ(e->count, 0u);
    // Creating with 0 entries allocates no array at all.
    EXPECT_EQ(e->entries, nullptr);
    radioctl_types_id_table_free(e);
}

TEST_F(Tables, CreateFailingAtEitherAllocationGivesNull) {
    slab_test_fail_nth(1);
    EXPECT_EQ(radioctl_types_id_table_create(2), nullptr);
    // The first allocation fails, and create reports the lack of memory directly.
    EXPECT_TRUE(logged("No memory available!"));
    clogmod_test_log_clear();
    slab_test_fail_nth(2);
    EXPECT_EQ(radioctl_types_mac_table_create(2), nullptr);
    // When the second allocation fails, init fails inside create, and create logs Init error under
    // its own function name.
    EXPECT_TRUE(logged("Init error!"));
    EXPECT_TRUE(logged("radioctl_types_generic_table_create"));
}

TEST_F(Tables, StringTableCompareOrdersAbsentEntriesFirst) {
    char s1[] = "a", s2[] = "b";
    char *x[2] = {nullptr, s2}, *y[2] = {s1, s2}, *z[2] = {nullptr, s1};
    radioctl_string_table a{2, x}, b{2, y}, c{2, z};
    // x and y differ at their first entry, null against "a", and the null entry sorts first,
    // giving -1.
    EXPECT_EQ(radioctl_types_string_table_compare(&a, &b), -1);
    // The first entries of x and z are both null and compare equal, so the second entries decide:
    // "b" against "a" gives a positive result.
    EXPECT_GT(radioctl_types_string_table_compare(&a, &c), 0);
    EXPECT_EQ(radioctl_types_string_table_compare(&a, &a), 0);
}

// ---- fixed-entry tables ----

struct FixedKind {
    // The kind name serves as the test-name suffix and also picks out kinds that need special
    // cases.
    std::string name;
    std::function<void *(uint32_t)> create;
    std::function<void(void *)> free;
    // Kinds without a clone are left out of cloneable_kinds by testing this function for
    // emptiness.
    std::function<void *(const void *)> clone; // empty when the table has none
    // The word a clone logs in its "Invalid pointer ...!" message, which is not always the kind
    // name.
    std::string clone_name;
    size_t entry_size;
    // Returns a reference so a test can write a count directly, as the broken-array clone test
    // does.
    std::function<uint32_t &(void *)> count;
    // Exposes the typed entries pointer as void *& so tests can compare it and read its bytes.
    std::function<void *&(void *)> entries;
};

// Lets gtest print a parameter by its name instead of dumping the object's bytes.
void PrintTo(const FixedKind &k, std::ostream *os) { *os << k.name; }

// Wraps one table type's typed create, free and clone into type-erased functions, so every fixed
// table kind can share the same parameterized tests.
template <typename T>
FixedKind fixed(std::string name, T *(*create)(uint32_t), void (*free)(T *), T *(*clone)(const T *),
                std::string clone_name) {
    FixedKind k;
    k.name = std::move(name);
    k.create = [create](uint32_t n) -> void * { return create(n); };
    k.free = [free](void *t) { free(static_cast<T *>(t)); };
    // A null clone pointer leaves k.clone empty.
    if (clone)
        k.clone = [clone](const void *t) -> void * { return clone(static_cast<const T *>(t)); };
    k.clone_name = std::move(clone_name);
    // sizeof does not evaluate its operand, so declval gives the size of one entry without needing
    // a table object.
    k.entry_size = sizeof(*std::declval<T>().entries);
    k.count = [](void *t) -> uint32_t & { return static_cast<T *>(t)->count; };
    k.entries = [](void *t) -> void *& {
        return reinterpret_cast<void *&>(static_cast<T *>(t)->entries);
    };
    return k;
}

// Pastes the kind into the create and free function names, and stringizes it to give the kind
// name.
#define FIXED(kind, type, clone, clone_name)                                                       \
    fixed<type>(#kind, radioctl_types_##kind##_create, radioctl_types_##kind##_free, clone,        \
                clone_name)

// Lists the thirteen fixed-entry table kinds. Six have a clone, and the kinds passed nullptr are
// tested for create and free only.
std::vector<FixedKind> fixed_kinds() {
    return {
        FIXED(scan_table, radioctl_scan_table, radioctl_types_scan_table_clone, "scan_table"),
        FIXED(noisefloor_table, radioctl_noisefloor_table, radioctl_types_noisefloor_table_clone,
              "nf_table"),
        FIXED(radar_event_table, radioctl_radar_event_table, radioctl_types_radar_event_table_clone,
              "radar_event_table"),
        FIXED(channel_list, radioctl_channel_list, radioctl_types_channel_list_clone,
              "channel_list"),
        FIXED(radio_load_table, radioctl_radio_load_table, nullptr, ""),
        FIXED(radio_airtime_table, radioctl_radio_airtime_table,
              radioctl_types_radio_airtime_table_clone, "airtime_table"),
        FIXED(station_table, radioctl_station_table, radioctl_types_station_table_clone,
              "station_table"),
        FIXED(remote_client_table, radioctl_remote_client_table, nullptr, ""),
        FIXED(remote_ap_table, radioctl_remote_ap_table, nullptr, ""),
        FIXED(station_history, radioctl_station_history, nullptr, ""),
        FIXED(btm_candidate_table, radioctl_btm_candidate_table, nullptr, ""),
        FIXED(ap_channel_report_table, radioctl_ap_channel_report_table, nullptr, ""),
        FIXED(beacon_report_table, radioctl_beacon_report_table, nullptr, ""),
    };
}

// SlabChecked wraps TestWithParam, so each parameterized case runs with the same allocation
// tracking as the plain table tests.
class FixedTables : public SlabChecked<::testing::TestWithParam<FixedKind>> {};

TEST_P(FixedTables, CreateOfZeroGivesAnEmptyTableWithoutArray) {
    const FixedKind &k = GetParam();
    void *t = k.create(0);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(k.count(t), 0u);
    EXPECT_EQ(k.entries(t), nullptr);
    k.free(t);
    // Freeing null is accepted by every kind.
    k.free(nullptr);
}

TEST_P(FixedTables, CreateGivesZeroedEntries) {
    const FixedKind &k = GetParam();
    void *t = k.create(4);
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(k.count(t), 4u);
    auto *bytes = static_cast<unsigned char *>(k.entries(t));
    ASSERT_NE(bytes, nullptr);
    // Walks every byte of the four entries, so zeroing must cover the whole array and not only the
    // first entry.
    for (size_t i = 0; i < 4 * k.entry_size; ++i) {
        // AP channel reports start with their length byte at 1
        if (k.name == "ap_channel_report_table" && i % k.entry_size == 0) {
            // For these reports the check expects the first byte of each entry to be the length
            // byte.
            EXPECT_EQ(bytes[i], 1);
            continue;
        }
        ASSERT_EQ(bytes[i], 0) << "byte " << i;
    }
    k.free(t);
}

TEST_P(FixedTables, CreateFailingAtEitherAllocationLeavesNothing) {
    const FixedKind &k = GetParam();
    // Fails the first allocation and then the second. After each failure fail_nth(0) stops the
    // injection, and the live allocation count must be back to the baseline, so nothing from the
    // partial create remains.
    for (unsigned n = 1; n <= 2; ++n) {
        slab_test_fail_nth(n);
        EXPECT_EQ(k.create(3), nullptr) << "allocation " << n;
        slab_test_fail_nth(0);
        EXPECT_EQ(slab_test_live_count(nullptr), live);
    }
    EXPECT_TRUE(clogmod_test_log_contains("No memory available!"));
}

class FixedTableClones : public FixedTables {};

// Keeps only the kinds that have a clone. The temporary vector from fixed_kinds is moved from, so
// the parameters are not copied.
std::vector<FixedKind> cloneable_kinds() {
    std::vector<FixedKind> kinds;
    for (FixedKind &k : fixed_kinds())
        if (k.clone)
            kinds.push_back(std::move(k));
    return kinds;
}

TEST_P(FixedTableClones, CloneCopiesTheEntries) {
    const FixedKind &k = GetParam();
    void *t = k.create(3);
    auto *bytes = static_cast<unsigned char *>(k.entries(t));
    // Fills the entries with a nonzero pattern, so a clone that only zeroed its array would fail
    // the byte comparison.
    for (size_t i = 0; i < 3 * k.entry_size; ++i)
        bytes[i] = static_cast<unsigned char>(i * 7 + 1);
    void *c = k.clone(t);
    ASSERT_NE(c, nullptr);
    ASSERT_EQ(k.count(c), 3u);
    // The clone must have its own array, not share the source's.
    EXPECT_NE(k.entries(c), k.entries(t));
    EXPECT_EQ(std::memcmp(k.entries(c), k.entries(t), 3 * k.entry_size), 0);
    k.free(c);
    // A clone failing at either of its two allocations must return null. Leaks are caught by the
    // fixture, not here.
    for (unsigned n = 1; n <= 2; ++n) {
        slab_test_fail_nth(n);
        EXPECT_EQ(k.clone(t), nullptr) << "allocation " << n;
        slab_test_fail_nth(0);
    }
    k.free(t);
}

TEST_P(FixedTableClones, CloneRefusesAMissingTableOrArray) {
    const FixedKind &k = GetParam();
    EXPECT_EQ(k.clone(nullptr), nullptr);
    // Builds the expected message from clone_name, for example "Invalid pointer nf_table!" for the
    // noise floor table.
    EXPECT_TRUE(clogmod_test_log_contains(("Invalid pointer " + k.clone_name + "!").c_str()));
    void *t = k.create(0);
    // Puts the table in the broken state of a count without an array, which the clone must refuse.
    k.count(t) = 2; // a count without entries
    EXPECT_EQ(k.clone(t), nullptr);
    // Restores the count to zero so the table is freed in the state create gave it.
    k.count(t) = 0;
    k.free(t);
}

// The suffix function turns each kind name into the test-name suffix, so the names in fixed_kinds
// must be valid identifiers.
INSTANTIATE_TEST_SUITE_P(AllTables, FixedTables, ::testing::ValuesIn(fixed_kinds()),
                         [](const ::testing::TestParamInfo<FixedKind> &info) {
                             return info.param.name;
                         });
INSTANTIATE_TEST_SUITE_P(WithClone, FixedTableClones, ::testing::ValuesIn(cloneable_kinds()),
                         [](const ::testing::TestParamInfo<FixedKind> &info) {
                             return info.param.name;
                         });

TEST_F(Tables, ScanCloneKeepsTheHeaderAndAirtimeCloneDoesNot) {
    radioctl_scan_table *s = radioctl_types_scan_table_create(1);
    s->value = -3;
    // This value does not fit in 32 bits, so a clone that kept only the lower half would fail the
    // check below.
    s->last_scan_time = 0x100000002ull;
    s->entries[0].rssi = -40;
    radioctl_scan_table *sc = radioctl_types_scan_table_clone(s);
    ASSERT_NE(sc, nullptr);
    EXPECT_EQ(sc->value, -3);
    EXPECT_EQ(sc->last_scan_time, 0x100000002ull);
    EXPECT_EQ(sc->entries[0].rssi, -40);
    radioctl_types_scan_table_free(sc);
    radioctl_types_scan_table_free(s);

    radioctl_radio_airtime_table *a = radioctl_types_radio_airtime_table_create(2);
    a->value = 5;
    a->entries[1].values[3] = 0.25f;
    radioctl_radio_airtime_table *ac = radioctl_types_radio_airtime_table_clone(a);
    ASSERT_NE(ac, nullptr);
    // The airtime clone copies the entries but starts its value at 0 instead of taking the
    // source's 5.
    EXPECT_EQ(ac->value, 0);
    EXPECT_EQ(std::memcmp(ac->entries, a->entries, 2 * sizeof *a->entries), 0);
    radioctl_types_radio_airtime_table_free(ac);
    radioctl_types_radio_airtime_table_free(a);
}

TEST_F(Tables, StationEntryCloneIsACopy) {
    radioctl_station_entry e{};
    e.values[2] = 866000;
    e.mac[5] = 9;
    radioctl_station_entry *c = radioctl_types_station_entry_clone(&e);
    ASSERT_NE(c, nullptr);
    // The whole entry is compared byte by byte, padding included.
    EXPECT_EQ(std::memcmp(c, &e, sizeof e), 0);
    radioctl_types_station_entry_free(c);
    radioctl_types_station_entry_free(nullptr);
    EXPECT_EQ(radioctl_types_station_entry_clone(nullptr), nullptr);
    EXPECT_TRUE(logged("Invalid pointer station_entry!"));
    // A failure at the only allocation makes the clone return null.
    slab_test_fail_nth(1);
    EXPECT_EQ(radioctl_types_station_entry_clone(&e), nullptr);
}

TEST_F(Tables, BtmCandidateTableInitClearsAndAllocates) {
    EXPECT_EQ(radioctl_types_btm_candidate_table_init(nullptr, 1), -22);
    EXPECT_TRUE(logged("Invalid pointer candidate_table!"));
    radioctl_btm_candidate_table *t = radioctl_types_btm_candidate_table_create(2);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->count, 2u);
    // Init on a table that already has entries replaces them with a new array of 5.
    EXPECT_EQ(radioctl_types_btm_candidate_table_init(t, 5), 0);
    EXPECT_EQ(t->count, 5u);
    slab_test_fail_nth(1);
    EXPECT_EQ(radioctl_types_btm_candidate_table_init(t, 3), -12);
    // A failed init still releases the old entries and leaves the table empty, not holding its
    // previous count.
    EXPECT_EQ(t->count, 0u);
    EXPECT_EQ(t->entries, nullptr);
    // Gives the table one entry again, so the clear below has something to release.
    radioctl_types_btm_candidate_table_init(t, 1);
    EXPECT_EQ(radioctl_types_btm_candidate_table_clear(t), t);
    EXPECT_EQ(t->count, 0u);
    radioctl_types_btm_candidate_table_free(t);
}

TEST_F(Tables, ApChannelReportLengthCountsTheOperatingClass) {
    radioctl_ap_channel_report r{};
    EXPECT_EQ(radioctl_types_ap_channel_report_init(&r, 0), 0);
    // With no channels the length is 1, counting only the operating class.
    EXPECT_EQ(r.length, 1);
    EXPECT_EQ(r.channels, nullptr);
    EXPECT_EQ(radioctl_types_ap_channel_report_init(&r, 3), 0);
    // Three channels give length 4.
    EXPECT_EQ(r.length, 4);
    r.opclass = 115;
    EXPECT_EQ(radioctl_types_ap_channel_report_init(&r, 254), 0);
    EXPECT_EQ(r.length, 255);
    // Init also clears the operating class set before it, so it resets the whole report and not
    // only its channels.
    EXPECT_EQ(r.opclass, 0);
    EXPECT_EQ(radioctl_types_ap_channel_report_clear(&r), &r);
    EXPECT_EQ(r.length, 1);
    EXPECT_EQ(r.channels, nullptr);
    EXPECT_EQ(radioctl_types_ap_channel_report_init(nullptr, 1), -22);
    EXPECT_TRUE(logged("Invalid pointer ap_channel_report!"));
}

// The length byte would wrap at 255 channels: such a report is refused.
TEST_F(Tables, ApChannelReportOf255ChannelsOrMoreIsRefused) {
    radioctl_ap_channel_report r{};
    ASSERT_EQ(radioctl_types_ap_channel_report_init(&r, 2), 0);
    for (uint32_t n : {255u, 256u, 100000u}) {
        EXPECT_EQ(radioctl_types_ap_channel_report_init(&r, n), -22) << n;
        // The refused sizes release the previous two-channel report and leave it as an empty
        // report of length 1.
        EXPECT_EQ(r.length, 1);
        EXPECT_EQ(r.channels, nullptr);
    }
    slab_test_fail_nth(1);
    EXPECT_EQ(radioctl_types_ap_channel_report_init(&r, 2), -12);
    // An allocation failure also leaves the report empty with length 1.
    EXPECT_EQ(r.length, 1);
}

TEST_F(Tables, ApChannelReportTableInitAndClear) {
    EXPECT_EQ(radioctl_types_ap_channel_report_table_init(nullptr, 1), -22);
    radioctl_ap_channel_report_table *t = radioctl_types_ap_channel_report_table_create(2);
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(t->count, 2u);
    // Gives one entry channels of its own, so the clear below must release nested allocations as
    // well as the array.
    EXPECT_EQ(radioctl_types_ap_channel_report_init(&t->entries[1], 4), 0);
    EXPECT_EQ(radioctl_types_ap_channel_report_table_clear(t), t);
    EXPECT_EQ(t->count, 0u);
    EXPECT_EQ(t->entries, nullptr);
    ASSERT_EQ(radioctl_types_ap_channel_report_table_init(t, 1), 0);
    // The table is freed while its entry still holds channels, so free must release them too.
    radioctl_types_ap_channel_report_init(&t->entries[0], 2);
    radioctl_types_ap_channel_report_table_free(t);
    slab_test_fail_nth(2);
    // The second allocation fails inside init, and create logs Init error.
    EXPECT_EQ(radioctl_types_ap_channel_report_table_create(2), nullptr);
    EXPECT_TRUE(logged("Init error!"));
}

TEST_F(Tables, BeaconRequestClearReleasesOwnedPartsAndKeepsTheRest) {
    EXPECT_EQ(radioctl_types_beacon_report_rrm_req_params_clear(nullptr), nullptr);
    radioctl_beacon_report_rrm_req_params p{};
    p.opclass = 81;
    p.channel = 6;
    p.request_element_len = 2;
    // The owned parts are allocated with slab_dcalloc, so the fixture can tell whether clear
    // releases them all.
    p.request_element_ids = static_cast<uint8_t *>(slab_dcalloc(2, 1, "test", __LINE__));
    ASSERT_EQ(radioctl_types_ap_channel_report_table_init(&p.ap_channel_reports, 2), 0);
    radioctl_types_ap_channel_report_init(&p.ap_channel_reports.entries[0], 3);
    p.vendor_element_count = 2;
    p.vendor_elements = static_cast<radioctl_beacon_report_vendor_element *>(
        slab_dcalloc(2, sizeof(radioctl_beacon_report_vendor_element), "test", __LINE__));
    p.vendor_elements[0].length = 4;
    // Only the first vendor element has data. The second stays zeroed, with null data and length
    // 0, which clear must also accept.
    p.vendor_elements[0].data = static_cast<uint8_t *>(slab_dcalloc(4, 1, "test", __LINE__));
    EXPECT_EQ(radioctl_types_beacon_report_rrm_req_params_clear(&p), &p);
    EXPECT_EQ(p.request_element_ids, nullptr);
    EXPECT_EQ(p.request_element_len, 0);
    EXPECT_EQ(p.ap_channel_reports.count, 0u);
    EXPECT_EQ(p.vendor_elements, nullptr);
    EXPECT_EQ(p.vendor_element_count, 0u);
    // Clear keeps the plain fields opclass and channel and resets only the owned arrays and their
    // counts.
    EXPECT_EQ(p.opclass, 81);
    EXPECT_EQ(p.channel, 6);
}

TEST_F(Tables, BeaconReportTableClearZeroes) {
    radioctl_beacon_report_table *t = radioctl_types_beacon_report_table_create(3);
    ASSERT_NE(t, nullptr);
    // Clear on a freshly created table of three entries leaves count 0 and no array.
    EXPECT_EQ(radioctl_types_beacon_report_table_clear(t), t);
    EXPECT_EQ(t->count, 0u);
    EXPECT_EQ(t->entries, nullptr);
    radioctl_types_beacon_report_table_free(t);
}

} // namespace
