// The Vrex store on the chip model: format, scan, reading, writing,
// recycling, and what it does with damaged flash.
#include <cstring>

#include "store/tests/store_fixture.h"
#include "store/vrex_format.h"

namespace store_test {
namespace {

using namespace olm;

// Exercises the Vrex store on the in-memory NAND chip through its public init, read, write and
// reindex calls and through some internal helpers. Results are checked against the raw bytes on
// the chip and the chip's counters as well as against values read back. Most tests open the store
// on the fixture's fresh 16-block chip, write with put, and reopen with open_store to prove a scan
// rebuilds the same values. DamagedFlash programs pages by hand to plant headers and spare records
// that a scan must reject. The pool tests at the end use the fixed-size allocator directly and
// must leave it at its starting count.
TEST_F(StoreTest, FreshChipIsFormattedWithRisingSequencesInsideItsPartition) {
    ASSERT_EQ(open_store(), 0);
    // All eight partition blocks are free after formatting, each erased exactly once.
    EXPECT_EQ(count_free_blocks(&ctx()), 8);
    EXPECT_EQ(chip->counters().erases, 8u);
    // Blocks outside the partition are never touched.
    for (uint32_t b : {0u, 1u, 10u, 15u})
        EXPECT_EQ(chip->erase_counts()[b], 0u) << b;
    uint32_t last = 0;
    // Chip blocks 2 to 9 are the partition, and page 0 of each holds its block header.
    for (uint32_t b = 2; b < 10; b++) {
        const uint8_t *p = chip->raw(b * NandChip::PAGES_PER_BLOCK);
        ASSERT_EQ(std::memcmp(p, "VEK_VREX", 8), 0);
        const uint8_t words[8] = {0, 3, 0, 0, 0, 0, 0, 2};
        EXPECT_EQ(std::memcmp(p + 8, words, 8), 0);
        uint32_t seq = vrex::get_be32(p + 16);
        // Sequence numbers at offset 16 rise strictly with the block address.
        EXPECT_GT(seq, last);
        last = seq;
        EXPECT_EQ(vrex::get_be32(p + 20), 1u); // erase count
        EXPECT_EQ(vrex::get_be32(p + 24), 1u); // sectors per page
        EXPECT_EQ(vrex::get_be32(p + 28), 0u); // bad pages
        // The rest of the 64-byte header stays erased.
        for (int i = 32; i < 64; i++)
            EXPECT_EQ(p[i], 0xFF);
    }
}

TEST_F(StoreTest, EntryLayoutOnFlashHeaderDataPaddingAndSpareRecords) {
    ASSERT_EQ(open_store(), 0);
    // With 2048-byte pages, the first page takes the 24-byte header and 2024 value bytes, and the
    // second page takes the other 976.
    std::string v = text(3000, 1); // 24 + 3000 bytes: two pages
    ASSERT_EQ(put(0x42, v), 0);
    // The entry went into the first block with the lowest erase count: block 2.
    uint32_t page = 2 * NandChip::PAGES_PER_BLOCK + 1;
    const uint8_t *p = chip->raw(page);
    EXPECT_EQ(vrex::get_be32(p), 0x42u);
    EXPECT_EQ(vrex::get_be32(p + 4), 3000u);
    // Offset 8 of the entry header is zero, as DamagedFlash::header also writes it.
    EXPECT_EQ(vrex::get_be32(p + 8), 0u);
    EXPECT_EQ(vrex::get_be32(p + 12), 1u); // revision
    EXPECT_EQ(vrex::get_be32(p + 16), 0u); // segment
    EXPECT_EQ(vrex::get_be32(p + 20), 0u); // next
    EXPECT_EQ(std::memcmp(p + 24, v.data(), PS - 24), 0);
    // First page: three zero words in its free spare bytes.
    const uint8_t *spare = p + PS + sim::NAND_FREE_SPARE_OFFSET;
    for (int i = 0; i < 12; i++)
        EXPECT_EQ(spare[i], 0);
    EXPECT_EQ(p[PS], 0xFF); // marker position untouched
    // Last page: the rest, 0xFF padding, and {ID, Len, revision}.
    const uint8_t *q = chip->raw(page + 1);
    EXPECT_EQ(std::memcmp(q, v.data() + PS - 24, 3000 - (PS - 24)), 0);
    for (uint32_t i = 3000 - (PS - 24); i < PS; i++)
        ASSERT_EQ(q[i], 0xFF);
    spare = q + PS + sim::NAND_FREE_SPARE_OFFSET;
    EXPECT_EQ(vrex::get_be32(spare), 0x42u);
    EXPECT_EQ(vrex::get_be32(spare + 4), 3000u);
    EXPECT_EQ(vrex::get_be32(spare + 8), 1u);
}

// One value to store: a label for failure messages, its ID and its length.
struct RoundTrip {
    const char *name;
    uint32_t id;
    size_t size;
};

// Each size sits on a layout boundary. PS - 24 exactly fills the first page after the header, PS -
// 23 spills one byte into a second page, and LARGEST_ENTRY is the most one block's entry carries.
TEST_P(StoreOverBackends, ValuesOfEverySizeRoundTripOverRestarts) {
    const RoundTrip cases[] = {
        {"one byte", 0x100, 1},
        {"fills first page exactly", 0x101, PS - 24},
        {"one byte into second page", 0x102, PS - 23},
        {"several pages", 0x103, 5 * PS + 17},
        {"largest value one entry holds", 0x104, LARGEST_ENTRY},
        {"empty value with data", 0x105, 0},
    };
    ASSERT_EQ(open_store(), 0);
    for (const auto &c : cases)
        ASSERT_EQ(put(c.id, text(c.size, c.id)), 0) << c.name;
    // Three reopenings in a row show that a scan leaves the values as it finds them.
    for (int restart = 0; restart < 3; restart++) {
        ASSERT_EQ(open_store(), 0);
        for (const auto &c : cases)
            EXPECT_EQ(get(c.id), text(c.size, c.id)) << c.name << " after restart " << restart;
    }
    EXPECT_EQ(chip->counters().violations, 0u);
}

// The two instances are named Direct and Driver through backend_name.
INSTANTIATE_TEST_SUITE_P(Backends, StoreOverBackends,
                         ::testing::Values(Backend::DIRECT, Backend::DRIVER), backend_name);

TEST_F(StoreTest, ValueLargerThanAnyBlockIsRefusedAndOldValueStays) {
    ASSERT_EQ(open_store(), 0);
    ASSERT_EQ(put(7, "old"), 0);
    uint64_t programs = chip->counters().programs;
    // One byte over LARGEST_ENTRY is refused before any page is programmed.
    EXPECT_EQ(put(7, text(LARGEST_ENTRY + 1, 3)), -ENOSPC);
    EXPECT_EQ(chip->counters().programs, programs);
    EXPECT_EQ(get(7), "old");
}

TEST_F(StoreTest, ValueInSeveralSegmentsReadsWholeAndFinishedStateRefusesMore) {
    ASSERT_EQ(open_store(), 0);
    std::string a = text(5000, 1), b = text(100, 2), c = text(3000, 3);
    VrexWriteState st{};
    uint32_t w = 0;
    // A last argument of 0 leaves the value open for more segments; 1 finishes it.
    ASSERT_EQ(VREX3_NAND_Write(&vrex_handle, &st, 9, reinterpret_cast<const uint8_t *>(a.data()),
                               uint32_t(a.size()), &w, 0),
              0);
    EXPECT_EQ(w, a.size());
    // Not complete yet: no value.
    EXPECT_EQ(get(9), "error -2");
    ASSERT_EQ(VREX3_NAND_Write(&vrex_handle, &st, 9, reinterpret_cast<const uint8_t *>(b.data()),
                               uint32_t(b.size()), &w, 0),
              0);
    ASSERT_EQ(VREX3_NAND_Write(&vrex_handle, &st, 9, reinterpret_cast<const uint8_t *>(c.data()),
                               uint32_t(c.size()), &w, 1),
              0);
    // A state whose value is finished refuses any further write with VREX_EFINISHED.
    EXPECT_EQ(
        VREX3_NAND_Write(&vrex_handle, &st, 9, reinterpret_cast<const uint8_t *>("x"), 1, &w, 1),
        VREX_EFINISHED);
    EXPECT_EQ(get(9), a + b + c);
    // Reopening rebuilds the three segments into one value from flash alone.
    ASSERT_EQ(open_store(), 0);
    EXPECT_EQ(get(9), a + b + c);
}

TEST_F(StoreTest, RefusedWritesProgramNothingAndKeepTheValue) {
    ASSERT_EQ(open_store(), 0);
    ASSERT_EQ(put(9, "old"), 0);
    const uint8_t byte = 'x';
    // A zeroed handle stands for a store that is not open.
    VrexHandle closed{};
    // A value of two segments whose first one is written.
    auto begun = [&] {
        VrexWriteState st{};
        uint32_t w = 0;
        EXPECT_EQ(VREX3_NAND_Write(&vrex_handle, &st, 9, &byte, 1, &w, 0), 0);
        return st;
    };
    // FRESH uses a new state, BEGUN one whose first segment of ID 9 is on flash, and
    // BEGUN_BEFORE_REINDEX that same state after a reindex.
    enum State { FRESH, BEGUN, BEGUN_BEFORE_REINDEX };
    struct Case {
        const char *name;
        VrexHandle *handle;
        State state;
        bool no_state, no_count;
        uint32_t id;
        int want;
    } cases[] = {
        {"no store open", &closed, FRESH, false, false, 9, -ENODEV},
        {"no state", &vrex_handle, FRESH, true, false, 9, -EINVAL},
        {"no count", &vrex_handle, FRESH, false, true, 9, -EINVAL},
        {"ID 0", &vrex_handle, FRESH, false, false, 0, -EINVAL},
        {"ID 0xFFFFFFFF", &vrex_handle, FRESH, false, false, 0xFFFFFFFFu, -EINVAL},
        {"another ID goes on", &vrex_handle, BEGUN, false, false, 10, -EINVAL},
        {"begun before the last scan", &vrex_handle, BEGUN_BEFORE_REINDEX, false, false, 9,
         -EINVAL},
    };
    for (const auto &c : cases) {
        VrexWriteState st{};
        // begun() programs a page, so the program count is sampled only after it.
        if (c.state != FRESH)
            st = begun();
        if (c.state == BEGUN_BEFORE_REINDEX) {
            ASSERT_EQ(VREX3_NAND_Reindex(), 0) << c.name;
        }
        const uint64_t programs = chip->counters().programs;
        // 77 shows whether the count is written: a refused write sets a given count to 0 and
        // leaves it alone when the count is null.
        uint32_t w = 77;
        EXPECT_EQ(VREX3_NAND_Write(c.handle, c.no_state ? nullptr : &st, c.id, &byte, 1,
                                   c.no_count ? nullptr : &w, 1),
                  c.want)
            << c.name;
        EXPECT_EQ(w, c.no_count ? 77u : 0u) << c.name;
        EXPECT_EQ(chip->counters().programs, programs) << c.name;
        // The unfinished segment of ID 9 never hides the finished old value.
        EXPECT_EQ(get(9), "old") << c.name;
    }
}

TEST_F(StoreTest, DeleteMarkerMakesValueAbsentOverRestart) {
    ASSERT_EQ(open_store(), 0);
    ASSERT_EQ(put(5, "value"), 0);
    // erase writes a final segment of zero length with null data, which acts as a delete marker
    // over restarts.
    ASSERT_EQ(erase(5), 0);
    EXPECT_EQ(get(5), "error -2");
    ASSERT_EQ(open_store(), 0);
    EXPECT_EQ(get(5), "error -2");
    ASSERT_EQ(put(5, "again"), 0);
    ASSERT_EQ(open_store(), 0);
    EXPECT_EQ(get(5), "again");
}

TEST_F(StoreTest, InterruptedValueLeavesThePreviousRevisionActive) {
    ASSERT_EQ(open_store(), 0);
    ASSERT_EQ(put(3, "first"), 0);
    chip->power_cut_after(2); // two of the value's three pages
    // 5000 bytes plus the 24-byte header need three pages, so the cut comes before the last one
    // and the write reports failure.
    EXPECT_NE(put(3, text(5000, 4)), 0);
    ASSERT_EQ(open_store(), 0);
    EXPECT_EQ(get(3), "first");
    // The next revision is above the interrupted one.
    ASSERT_EQ(put(3, "second"), 0);
    ASSERT_EQ(open_store(), 0);
    EXPECT_EQ(get(3), "second");
}

TEST_F(StoreTest, RepeatedSetsInOneRunGiveTheirSpaceBack) {
    ASSERT_EQ(open_store(), 0);
    uint32_t objects = 0;
    // 3000 sets rotate over IDs 0x20 to 0x22 with sizes of 1500 to 2199 bytes, far more than eight
    // blocks hold, so space must be reclaimed repeatedly.
    for (int i = 0; i < 3000; i++) {
        std::string v = text(1500 + i % 700, uint32_t(i));
        ASSERT_EQ(put(0x20 + i % 3, v), 0) << "set " << i;
        ASSERT_EQ(get(0x20 + i % 3), v) << "set " << i;
        // The pool count after 101 sets is the baseline, which the end may exceed by at most 8.
        if (i == 100)
            objects = vrex_pool_in_use();
    }
    // The index does not grow with the number of sets.
    EXPECT_LE(vrex_pool_in_use(), objects + 8);
    EXPECT_EQ(chip->counters().violations, 0u);
    ASSERT_EQ(open_store(), 0);
    // Set 2999 went to ID 0x20 + 2 = 0x22 with 1500 + 199 = 1699 bytes.
    EXPECT_EQ(get(0x20 + 2999 % 3), text(1500 + 2999 % 700, 2999));
}

TEST_F(StoreTest, ReadUnderWayKeepsItsValueUntilItEndsThenTheSpaceIsGivenBack) {
    ASSERT_EQ(open_store(), 0);
    std::string old_value = text(9000, 1), new_value = text(300, 2);
    ASSERT_EQ(put(4, old_value), 0);
    // Pool objects in use while only the old value is indexed.
    const uint32_t objects = vrex_pool_in_use();
    VrexReadState st{};
    std::vector<uint8_t> buf(1000);
    uint32_t n = 1000;
    // Takes the first 1000 of 9000 bytes, so st now refers to the old value's entry.
    ASSERT_EQ(VREX3_NAND_Read(&vrex_handle, &st, 4, buf.data(), &n), 0);
    std::string got(reinterpret_cast<char *>(buf.data()), n);
    // Supersedes the value while st is still reading it.
    ASSERT_EQ(put(4, new_value), 0);
    EXPECT_EQ(get(4), new_value);
    // The superseded value is still whole for the read that began on it.
    for (;;) {
        n = 1000;
        ASSERT_EQ(VREX3_NAND_Read(&vrex_handle, &st, 4, buf.data(), &n), 0);
        if (n == 0)
            break;
        got.append(reinterpret_cast<char *>(buf.data()), n);
    }
    EXPECT_EQ(got, old_value);
    // Its end gave the reference back: only the new value's records remain.
    EXPECT_EQ(vrex_pool_in_use(), objects);
    VREX3_NAND_ReadEnd(&vrex_handle, &st); // ending twice is harmless
    EXPECT_EQ(vrex_pool_in_use(), objects);
    // A read ended early gives its reference back too.
    VrexReadState early{};
    n = 10;
    // Reads ten bytes of the value, which the next put supersedes before this read ends.
    ASSERT_EQ(VREX3_NAND_Read(&vrex_handle, &early, 4, buf.data(), &n), 0);
    ASSERT_EQ(put(4, old_value), 0);
    VREX3_NAND_ReadEnd(&vrex_handle, &early);
    EXPECT_EQ(vrex_pool_in_use(), objects);
}

TEST_F(StoreTest, RecyclingTurnsOverEveryBlockThatHoldsOnlyDeadData) {
    // Blocks whose every value was superseded long before the store filled
    // up are the best victims, not blocks to pass over.
    make_chip(24, 2, 20);
    ASSERT_EQ(open_store(), 0);
    ASSERT_EQ(put(0x99, text(20000, 1)), 0); // stays where it is
    // 4000 sets of ID 1, 1000 to 1899 bytes each, turn the other blocks over many times.
    for (int i = 0; i < 4000; i++)
        ASSERT_EQ(put(1, text(1000 + i % 900, uint32_t(i))), 0) << i;
    uint32_t lo = ~0u, hi = 0, cycled = 0;
    for (uint32_t b = 2; b < 22; b++) {
        uint32_t e = chip->erase_counts()[b];
        if (e <= 1)
            continue; // the block with the value that never changes
        cycled++;
        lo = e < lo ? e : lo;
        hi = e > hi ? e : hi;
    }
    // All 19 blocks besides the one holding ID 0x99 were recycled, each at least three times, and
    // no two differ by more than two erases.
    EXPECT_EQ(cycled, 19u);
    EXPECT_GE(lo, 3u);
    EXPECT_LE(hi - lo, 2u);
    EXPECT_EQ(get(0x99), text(20000, 1));
}

TEST_F(StoreTest, RecyclingEndsWithNoSpaceWhenEveryBlockHoldsLiveData) {
    ASSERT_EQ(open_store(), 0);
    // Live values of about a block each, until the store is full.
    int stored = 0, r = 0;
    for (uint32_t id = 1; id < 40; id++) {
        // Each value is LARGEST_ENTRY - 4 * PS bytes, so no block can hold two of them.
        r = put(id, text(LARGEST_ENTRY - 4 * PS, id));
        if (r != 0)
            break;
        stored++;
    }
    EXPECT_EQ(r, -ENOSPC);
    // At least five of the eight blocks hold a value when the store gives up.
    EXPECT_GE(stored, 5);
    // Recycling after the writes could not gain a block: it said so and
    // ended without erasing for nothing.
    EXPECT_NE(console().find("[recycle_blocks] no block can be freed"), std::string::npos);
    uint64_t erases = chip->counters().erases;
    // A direct call fails the same way and erases nothing.
    EXPECT_EQ(recycle_blocks(&ctx()), -ENOSPC);
    EXPECT_EQ(chip->counters().erases, erases);
    EXPECT_EQ(put(100, text(LARGEST_ENTRY - 4 * PS, 100)), -ENOSPC);
    for (int id = 1; id <= stored; id++)
        EXPECT_EQ(get(uint32_t(id)), text(LARGEST_ENTRY - 4 * PS, uint32_t(id)));
    ASSERT_EQ(open_store(), 0);
    for (int id = 1; id <= stored; id++)
        EXPECT_EQ(get(uint32_t(id)), text(LARGEST_ENTRY - 4 * PS, uint32_t(id)));
}

TEST_F(StoreTest, EntryLongerThanTheMoveBufferIsMovedWhole) {
    ASSERT_EQ(open_store(), 0);
    std::string big = text(40000, 77); // twenty pages, ten move buffers
    ASSERT_EQ(put(0x77, big), 0);
    VrexReadState st{};
    uint8_t one[1];
    uint32_t n = 1;
    ASSERT_EQ(VREX3_NAND_Read(&vrex_handle, &st, 0x77, one, &n), 0);
    // The entry's block address, so the loop below can tell whether recycling moved it.
    uint32_t first_block = st.entry->block->addr;
    VREX3_NAND_ReadEnd(&vrex_handle, &st);
    // Superseded values beside it give its block dead space; live values of
    // other IDs fill the other blocks, until its block is the one recycled.
    for (int i = 0; i < 13; i++)
        ASSERT_EQ(put(1, text(6000, uint32_t(i))), 0);
    uint64_t erases = chip->counters().erases;
    bool moved = false;
    // New 6000-byte IDs fill the store until recycling picks the big entry's block, with 256 IDs
    // as the bound on the search.
    for (uint32_t id = 0x200; id < 0x300 && !moved; id++) {
        ASSERT_EQ(put(id, text(6000, id)), 0);
        VrexReadState s2{};
        n = 1;
        ASSERT_EQ(VREX3_NAND_Read(&vrex_handle, &s2, 0x77, one, &n), 0);
        moved = s2.entry->block->addr != first_block;
        VREX3_NAND_ReadEnd(&vrex_handle, &s2);
    }
    ASSERT_TRUE(moved);
    // Moving the entry took at least one erase.
    EXPECT_GT(chip->counters().erases, erases);
    // The moved copy gives back all 40000 bytes, both now and after a rescan.
    EXPECT_EQ(get(0x77), big);
    ASSERT_EQ(open_store(), 0);
    EXPECT_EQ(get(0x77), big);
}

TEST_F(StoreTest, ReindexingFreesEachRecordOnceAndRebuildsTheSameIndex) {
    ASSERT_EQ(open_store(), 0);
    // Forty sets spread over IDs 1 to 9 as 1 + i % 9, sized 100 + 50 * i.
    for (uint32_t i = 0; i < 40; i++)
        ASSERT_EQ(put(1 + i % 9, text(100 + i * 50, i)), 0);
    // ID 5 ends with a delete marker.
    ASSERT_EQ(erase(5), 0);
    // The pool count before reindexing; each reindex must free and rebuild back to exactly this
    // count.
    uint32_t objects = vrex_pool_in_use();
    console();
    for (int i = 0; i < 3; i++) {
        ASSERT_EQ(VREX3_NAND_Reindex(), 0);
        EXPECT_EQ(vrex_pool_in_use(), objects);
    }
    std::string out = console();
    // These are kfree's refusal text and a bug report, neither of which may appear.
    EXPECT_EQ(out.find("ERROR: free"), std::string::npos) << out;
    EXPECT_EQ(out.find("BUG"), std::string::npos) << out;
    EXPECT_NE(out.find("[VREX3_NAND_Reindex] called"), std::string::npos);
    for (uint32_t k = 0; k < 9; k++) {
        if (k == 4) {
            EXPECT_EQ(get(1 + k), "error -2");
            continue;
        }
        // ID k + 1 was last set by i = k + 36 when that is at most 39, else by i = k + 27. For k =
        // 5 the sets are 5, 14, 23 and 32, so the last is 32.
        uint32_t last = k + 36 <= 39 ? k + 36 : k + 27;
        EXPECT_EQ(get(1 + k), text(100 + last * 50, last)) << k;
    }
    // IDs that a scan could never find are refused.
    EXPECT_EQ(put(0, "x"), -EINVAL);
    EXPECT_EQ(put(0xFFFFFFFFu, "x"), -EINVAL);
}

TEST_F(StoreTest, ReadBegunBeforeAReindexIsRefusedNotFollowed) {
    ASSERT_EQ(open_store(), 0);
    ASSERT_EQ(put(1, text(5000, 1)), 0);
    VrexReadState st{};
    uint8_t buf[100];
    uint32_t n = sizeof buf;
    // A read begun before the reindex.
    ASSERT_EQ(VREX3_NAND_Read(&vrex_handle, &st, 1, buf, &n), 0);
    ASSERT_EQ(VREX3_NAND_Reindex(), 0);
    n = sizeof buf;
    // The state from before the reindex is refused with -EIO, while a fresh get still returns the
    // whole value.
    EXPECT_EQ(VREX3_NAND_Read(&vrex_handle, &st, 1, buf, &n), -EIO);
    EXPECT_EQ(get(1), text(5000, 1));
}

TEST_F(StoreTest, ScanReadsEachSparePageAtMostOnce) {
    ASSERT_EQ(open_store(), 0);
    // Sixty values over eleven IDs give the scan many multi-page entries to parse.
    for (uint32_t i = 0; i < 60; i++)
        ASSERT_EQ(put(1 + i % 11, text(300 + i * 97, i)), 0);
    // Counters are cleared so that only the reopening's reads count.
    chip->reset_counters();
    ASSERT_EQ(open_store(), 0);
    uint32_t most = 0;
    for (uint32_t v : chip->spare_reads_per_page())
        most = v > most ? v : most;
    // No spare page is read twice by one scan, and the scan writes nothing.
    EXPECT_EQ(most, 1u);
    EXPECT_EQ(chip->counters().programs, 0u);
    EXPECT_EQ(chip->counters().erases, 0u);
}

// ---------------------------------------------------------------- damage

class DamagedFlash : public StoreTest {
protected:
    // Programs one page of the store's block `b` (in the partition) as the
    // store would, with data and the 12-byte spare record.
    void program(uint32_t b, uint32_t page, const std::vector<uint8_t> &data,
                 const uint8_t *record) {
        // The page starts erased and data overwrites its front, so the rest stays 0xFF.
        std::vector<uint8_t> d(PS, 0xFF);
        std::copy(data.begin(), data.end(), d.begin());
        uint8_t spare[NandChip::SPARE_SIZE];
        std::memset(spare, 0xFF, sizeof spare);
        // Without a record the whole spare stays 0xFF.
        if (record)
            std::memcpy(spare + sim::NAND_FREE_SPARE_OFFSET, record, 12);
        // Store block b is chip block 2 + b, because the partition starts at block 2.
        ASSERT_EQ(chip->program_page((2 + b) * NandChip::PAGES_PER_BLOCK + page, d.data(), spare),
                  NandChip::Status::OK);
    }

    static std::vector<uint8_t> header(uint32_t id, uint32_t len, uint32_t rev) {
        // The 24-byte entry header: ID at offset 0, Len at 4, revision at 12, and the other words
        // zero.
        std::vector<uint8_t> h(24, 0);
        vrex::put_be32(&h[0], id);
        vrex::put_be32(&h[4], len);
        vrex::put_be32(&h[12], rev);
        return h;
    }

    static void record(uint8_t *r, uint32_t id, uint32_t len, uint32_t rev) {
        vrex::put_be32(r, id);
        vrex::put_be32(r + 4, len);
        vrex::put_be32(r + 8, rev);
    }
};

struct BadRecord {
    const char *name;
    uint32_t oob_len; // Len in the spare record
    uint32_t header_len; // Len in the entry header
    uint32_t header_id;
    const char *message;
};

TEST_F(DamagedFlash, RecordsThatDoNotAddUpAreSkippedAndTheRestIsFound) {
    // 0xFFFFFF00 reaches far before the block's start. For 2 * PS, the header and data need three
    // pages, which counted back from the record's page 2 would begin at page 0, the block header.
    const BadRecord cases[] = {
        {"length reaching before the block", 0xFFFFFF00u, 0xFFFFFF00u, 0x61,
         "[parse_entry_oob] bogus oob entry"},
        {"length reaching the header page", 2 * PS, 2 * PS, 0x61,
         "[parse_entry_oob] bogus oob entry"},
        {"header and spare disagree on Len", 10, 11, 0x61,
         "[parse_entry_oob] mismatch between data and oob headers"},
        {"header and spare disagree on ID", 10, 10, 0x62,
         "[parse_entry_oob] mismatch between data and oob headers"},
        {"no header at the first page", 10, 10, 0xFFFFFFFFu,
         "[parse_entry_oob] empty entry header found"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts on a fresh chip so that one case's damage never meets the next.
        make_chip(16, 2, 8);
        ASSERT_EQ(open_store(), 0);
        ASSERT_EQ(put(0x60, "good"), 0); // page 1 of store block 0
        // The damaged one-page entry on page 2.
        uint8_t r[12];
        record(r, 0x61, c.oob_len, 1);
        // With no ID given, no header is programmed, and page 2 holds only 0xFF data under its
        // record.
        if (c.header_id != 0xFFFFFFFFu)
            program(0, 2, header(c.header_id, c.header_len, 1), r);
        else
            program(0, 2, {}, r);
        // Clears output before the reopen whose messages are checked.
        console();
        ASSERT_EQ(open_store(), 0);
        std::string out = console();
        EXPECT_NE(out.find(c.message), std::string::npos) << out;
        // The damaged entry is not indexed, but the good one beside it is.
        EXPECT_EQ(get(0x61), "error -2");
        EXPECT_EQ(get(0x60), "good");
        // The store goes on writing behind the damaged page.
        ASSERT_EQ(put(0x61, "new"), 0);
        ASSERT_EQ(open_store(), 0);
        EXPECT_EQ(get(0x61), "new");
        EXPECT_EQ(get(0x60), "good");
        EXPECT_EQ(chip->counters().violations, 0u);
    }
}

TEST_F(DamagedFlash, EntryClaimingMoreThanItsBlockHoldsIsDropped) {
    ASSERT_EQ(open_store(), 0);
    // A spare record on the block's last page whose Len covers every page
    // but the header: more than the block's room for entries.
    uint32_t last = NandChip::PAGES_PER_BLOCK - 1;
    // 63 * PS - 24 bytes plus the header fill pages 1 to 63, which is past LARGEST_ENTRY, that is
    // 59 * PS - 24.
    uint32_t len = (last)*PS - 24;
    uint8_t r[12];
    record(r, 0x70, len, 1);
    // The header on page 1 has no spare record; only the last page's record points back to it.
    program(1, 1, header(0x70, len, 1), nullptr);
    program(1, last, {}, r);
    console();
    ASSERT_EQ(open_store(), 0);
    std::string out = console();
    EXPECT_NE(out.find("[add_block_entry] bogus entry for ID 0x70"), std::string::npos) << out;
    EXPECT_EQ(get(0x70), "error -2");
}

TEST_F(DamagedFlash, BlockHeadersWithImpossibleBadPageListsAreLeftOut) {
    struct Case {
        const char *name;
        uint32_t count;
        uint64_t page;
    } cases[] = {
        {"more than four bad pages", 9, 2 * PS},
        {"bad page beyond the block", 1, 70 * uint64_t(PS)},
        {"bad page not on a page boundary", 1, 2 * PS + 5},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        make_chip(16, 2, 8);
        // Block 4 of the chip (store block 2) gets a header of its own.
        std::vector<uint8_t> h(64, 0xFF);
        std::memcpy(h.data(), "VEK_VREX", 8);
        const uint8_t words[8] = {0, 3, 0, 0, 0, 0, 0, 2};
        std::memcpy(&h[8], words, 8);
        // Sequence 50, erase count 3, one sector per page, then the bad-page count and the first
        // bad page's 64-bit offset.
        vrex::put_be32(&h[16], 50);
        vrex::put_be32(&h[20], 3);
        vrex::put_be32(&h[24], 1);
        vrex::put_be32(&h[28], c.count);
        vrex::put_be64(&h[32], c.page);
        program(2, 0, h, nullptr);
        ASSERT_EQ(open_store(), 0);
        std::string out = console();
        // Store block 2 starts at 2 * 0x20000 = 0x40000 in the partition.
        EXPECT_NE(out.find("Error scanning block at address 0x40000"), std::string::npos) << out;
        // The rejected block is left out, leaving seven of the eight.
        EXPECT_EQ(count_free_blocks(&ctx()), 7);
        // The rest of the store still takes writes.
        ASSERT_EQ(put(1, "works"), 0);
        EXPECT_EQ(get(1), "works");
    }
}

TEST_F(DamagedFlash, BlockOfAnotherSectorLayoutIsReformatted) {
    std::vector<uint8_t> h(64, 0xFF);
    std::memcpy(h.data(), "VEK_VREX", 8);
    // This header says S = 4 at offset 24, with sequence 5 and erase count 7, and leaves bytes 8
    // to 15 at 0xFF.
    vrex::put_be32(&h[16], 5);
    vrex::put_be32(&h[20], 7);
    vrex::put_be32(&h[24], 4); // S = 4
    vrex::put_be32(&h[28], 0);
    // Store block 3, at partition address 0x60000.
    program(3, 0, h, nullptr);
    ASSERT_EQ(open_store(), 0);
    EXPECT_NE(console().find("[scan_block] incompatible sector layout found in block at address "
                             "0x60000"),
              std::string::npos);
    // Once reformatted, the block counts as free again, so all eight are free.
    EXPECT_EQ(count_free_blocks(&ctx()), 8);
    // The new header records one sector per page.
    const uint8_t *p = chip->raw(5 * NandChip::PAGES_PER_BLOCK);
    EXPECT_EQ(vrex::get_be32(p + 24), 1u);
    EXPECT_EQ(vrex::get_be32(p + 20), 8u); // its erase count goes on
}

TEST_F(DamagedFlash, SameSegmentInTwoBlocksKeepsTheCopyOfTheNewerBlock) {
    ASSERT_EQ(open_store(), 0);
    // Block sequences rise with the address on a fresh chip: store block 5
    // is newer than block 1.
    uint8_t r[12];
    // Both copies are one-page entries of ID 0x33, Len 3 and revision 1, with the same spare
    // record.
    record(r, 0x33, 3, 1);
    auto older = header(0x33, 3, 1);
    older.insert(older.end(), {'o', 'l', 'd'});
    auto newer = header(0x33, 3, 1);
    newer.insert(newer.end(), {'n', 'e', 'w'});
    // The newer block is programmed first, so the choice follows block sequence, not programming
    // order.
    program(5, 1, newer, r);
    program(1, 1, older, r);
    ASSERT_EQ(open_store(), 0);
    EXPECT_EQ(get(0x33), "new");
}

// ---------------------------------------------------------------- bad blocks

TEST_F(StoreTest, FactoryBadBlocksInThePartitionAreLeftOut) {
    // Chip blocks 3 and 8 are store blocks 1 and 6, at partition addresses 0x20000 and 0xC0000.
    chip->make_factory_bad(3);
    chip->make_factory_bad(8);
    ASSERT_EQ(open_store(), 0);
    // Six of the eight blocks remain.
    EXPECT_EQ(count_free_blocks(&ctx()), 6);
    std::string out = console();
    EXPECT_NE(out.find("[scan_mtd] Error scanning block at address 0x20000"), std::string::npos);
    EXPECT_NE(out.find("[scan_mtd] Error scanning block at address 0xC0000"), std::string::npos)
        << out;
    // 200 values of 4000 to 4199 bytes over four IDs add up to more than six blocks hold, so the
    // store must reclaim space around the bad blocks.
    for (int i = 0; i < 200; i++)
        ASSERT_EQ(put(1 + i % 4, text(4000 + i, uint32_t(i))), 0) << i;
    ASSERT_EQ(open_store(), 0);
    // The last set of each ID, i = 196 to 199.
    for (int i = 196; i < 200; i++)
        EXPECT_EQ(get(1 + i % 4), text(4000 + i, uint32_t(i)));
    // Bad blocks are never erased, recycling included.
    EXPECT_EQ(chip->erase_counts()[3], 0u);
    EXPECT_EQ(chip->erase_counts()[8], 0u);
    EXPECT_EQ(chip->counters().violations, 0u);
}

TEST_F(StoreTest, PageThatFailsOnProgramIsListedBadAndSkippedFromThenOn) {
    ASSERT_EQ(open_store(), 0);
    ASSERT_EQ(put(1, "old"), 0);
    // The next write lands on page 2 of chip block 2.
    uint32_t page = 2 * NandChip::PAGES_PER_BLOCK + 2;
    chip->fail_program_page(page);
    console();
    // The failed program returns -EIO and leaves the old value active.
    EXPECT_EQ(put(1, "new"), -EIO);
    // Page 2 of store block 0 is 2 * PS = 0x1000 into the partition.
    EXPECT_NE(console().find("marking page at address 0x1000 as bad"), std::string::npos);
    EXPECT_EQ(get(1), "old");
    // The retry lands past the bad page.
    ASSERT_EQ(put(1, "new"), 0);
    EXPECT_EQ(get(1), "new");
    ASSERT_EQ(open_store(), 0);
    EXPECT_EQ(get(1), "new");
    EXPECT_EQ(chip->counters().violations, 0u);
}

TEST_F(StoreTest, KnownBadPageInsideARunIsPassedOverByWriteScanAndRead) {
    ASSERT_EQ(open_store(), 0);
    // Store block 0 learns of bad page 3 and is formatted with it listed.
    VrexBlock *b0 = reinterpret_cast<VrexBlock *>(ctx().blocks.next);
    ASSERT_EQ(b0->addr, 0u);
    b0->bad_pages[0] = 3 * PS;
    b0->bad_count = 1;
    // format_block rewrites the header with the one bad page listed, at a sequence above every
    // other block's.
    ASSERT_EQ(format_block(&ctx(), b0, ctx().max_sequence + 1), 0);
    const uint8_t *h = chip->raw(2 * NandChip::PAGES_PER_BLOCK);
    EXPECT_EQ(vrex::get_be32(h + 28), 1u);
    EXPECT_EQ(vrex::get_be64(h + 32), uint64_t(3 * PS));
    // Its erase count is now the highest, so steer the write there.
    for (ListHead *p = ctx().blocks.next; p != &ctx().blocks; p = p->next)
        reinterpret_cast<VrexBlock *>(p)->erase_count += 10;
    // Block 0 now has the lowest erase count, the block a write goes to first.
    b0->erase_count = 0;
    std::string v = text(3 * PS, 5); // four pages
    // The header and 3 * PS bytes need four pages, which from page 1 are pages 1, 2, 4 and 5, with
    // page 3 skipped.
    ASSERT_EQ(put(0x55, v), 0);
    VrexReadState st{};
    uint8_t one[1];
    uint32_t n = 1;
    ASSERT_EQ(VREX3_NAND_Read(&vrex_handle, &st, 0x55, one, &n), 0);
    EXPECT_EQ(st.entry->block, b0);
    // Offset PS means the entry starts on page 1. Span 5 * PS covers pages 1 to 5 including the
    // bad one, while size 4 * PS counts only the pages used.
    EXPECT_EQ(st.entry->offset, uint32_t(PS));
    EXPECT_EQ(st.entry->span, 5 * PS);
    EXPECT_EQ(st.entry->size, 4 * PS);
    VREX3_NAND_ReadEnd(&vrex_handle, &st);
    // The bad page stays untouched.
    const uint8_t *bad = chip->raw(2 * NandChip::PAGES_PER_BLOCK + 3);
    // The whole raw page, spare included, is still erased.
    for (uint32_t i = 0; i < NandChip::RAW_PAGE; i++)
        ASSERT_EQ(bad[i], 0xFF);
    EXPECT_EQ(get(0x55), v);
    ASSERT_EQ(open_store(), 0);
    EXPECT_EQ(get(0x55), v);
}

TEST_F(StoreTest, UncorrectablePageInsideAValueIsAnErrorNotDamagedData) {
    ASSERT_EQ(open_store(), 0);
    std::string v = text(5000, 9); // pages 1-3 of chip block 2
    ASSERT_EQ(put(0x10, v), 0);
    ASSERT_EQ(put(0x11, "neighbour"), 0);
    // Page 2, in the middle of value 0x10.
    chip->set_uncorrectable(2 * NandChip::PAGES_PER_BLOCK + 2);
    console();
    // The read fails with -74 instead of returning the page's bytes.
    EXPECT_EQ(get(0x10), "error -74");
    std::string out = console();
    // 0x41000 is the chip address of block 2's page 2, and 0x1000 is the partition address of the
    // same page.
    EXPECT_NE(out.find("NAND page read failed. page: 0x41000 status -74"), std::string::npos)
        << out;
    EXPECT_NE(out.find("[do_read] Flash read at address 0x1000 failed"), std::string::npos) << out;
    // ID 0x11, on a later page, reads fine.
    EXPECT_EQ(get(0x11), "neighbour");
    // A scan passes over the page; the value whose last page it is not
    // stays indexed, and the rest of the block is found.
    ASSERT_EQ(open_store(), 0);
    EXPECT_EQ(get(0x11), "neighbour");
    // Once the fault is cleared, the value that stayed indexed reads whole.
    chip->clear_read_faults();
    EXPECT_EQ(get(0x10), v);
}

TEST_F(StoreTest, CorrectedBitErrorsAreReportedAndTheDataIsGood) {
    ASSERT_EQ(open_store(), 0);
    std::string v = text(3000, 2);
    ASSERT_EQ(put(0x10, v), 0);
    // Three flipped bits on page 1 of block 2, at chip address 0x40800.
    chip->set_bit_errors(2 * NandChip::PAGES_PER_BLOCK + 1, 3);
    console();
    // The corrected read returns the right bytes.
    EXPECT_EQ(get(0x10), v);
    EXPECT_NE(console().find("NAND corrected 3 @ page: 0x40800"), std::string::npos);
}

TEST_F(StoreTest, OpeningAgainFindsTheSamePartition) {
    ASSERT_EQ(open_store(), 0);
    ASSERT_EQ(put(1, "one"), 0);
    // Init on a store already open neither reformats it nor loses the value.
    ASSERT_EQ(VREX_Init(), 0);
    ASSERT_EQ(VREX_Init(), 0);
    EXPECT_EQ(get(1), "one");
    // Seven of eight blocks are free; the one holding ID 1 is in use.
    EXPECT_EQ(count_free_blocks(&ctx()), 7);
}

TEST_F(StoreTest, OpeningRefusesAPartitionThatIsNotWholeBlocks) {
    // 0x1000 is not a block boundary.
    olm::loader_state.rows[3] = {0x1000, 4 * BS};
    EXPECT_EQ(open_store(), -EINVAL);
    // After a refused open no store is attached, so reads fail with -19.
    EXPECT_EQ(get(1), "error -19");
    olm::loader_state.rows[3] = {15 * BS, 2 * BS}; // beyond the chip
    EXPECT_EQ(open_store(), -EINVAL);
}

TEST(StorePool, HandsOutTheFirstFreeObjectZeroedAndIgnoresForeignPointers) {
    // Runs without a fixture, so it sets up the in-memory console itself.
    olm::sim::console_use_memory();
    olm::serial_init();
    uint32_t before = vrex_pool_in_use();
    auto *a = static_cast<uint8_t *>(kzalloc(68));
    auto *b = static_cast<uint8_t *>(kzalloc(68));
    ASSERT_NE(a, nullptr);
    // Objects come in address order from the first free one.
    ASSERT_LT(a, b);
    std::memset(a, 0x5A, 16);
    kfree(a);
    auto *c = static_cast<uint8_t *>(kzalloc(68));
    // The freed object is handed out again, zeroed.
    EXPECT_EQ(c, a);
    EXPECT_EQ(c[0], 0);
    int local;
    // A pointer from outside the pool. Whatever it prints is cleared, unchecked, by the next
    // console().
    kfree(&local);
    console();
    // A pointer into the middle of an object is refused with an error.
    kfree(c + 4);
    EXPECT_NE(console().find("{kfree} ERROR: free 0x"), std::string::npos);
    kfree(c);
    kfree(c); // a second free is refused
    EXPECT_NE(console().find("{kfree} ERROR: free 0x"), std::string::npos);
    kfree(b);
    // Every object taken here is back in the pool.
    EXPECT_EQ(vrex_pool_in_use(), before);
}

TEST(StorePool, RunsOutAfterItsFixedNumberOfObjects) {
    std::vector<void *> all;
    uint32_t before = vrex_pool_in_use();
    // Takes objects until kzalloc returns null.
    while (void *p = kzalloc(68))
        all.push_back(p);
    // The pool holds exactly VREX_POOL_OBJECTS, counting those already in use before the test.
    EXPECT_EQ(all.size() + before, VREX_POOL_OBJECTS);
    for (void *p : all)
        kfree(p);
    EXPECT_EQ(vrex_pool_in_use(), before);
}

} // namespace
} // namespace store_test
