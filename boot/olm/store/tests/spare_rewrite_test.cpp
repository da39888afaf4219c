// The start-up step that finishes a block rewrite a power cut interrupted:
// a table of what the record and its spares hold, and what the start makes
// of the blocks, the spares and the record.
#include "store_fixture.h"

#include <algorithm>

#include "core/byte_order.h"
#include "core/crc32.h"
#include "store/flash.h"
#include "store/spare_rewrite.h"

namespace {

using namespace store_test;

// Builds, for each table row, the flash a power cut leaves in the middle of a block rewrite, runs
// the start-up step once, and checks what it did to the blocks, the spares, the console and the
// record. Each case writes old content into blocks 20 and 21 and new content into spares 24 and
// 25. It also writes a record that names the pairs and holds checksums of both contents, then
// spoils one part of that setup as its Record and Block values say. Afterwards each block must
// hold the new bytes or its prior bytes as the Outcome says, erased only when its bytes had to
// change, and the record must be gone. A second start over the same chip must then program, erase
// and print nothing.
constexpr uint32_t PAGES = NandChip::PAGES_PER_BLOCK;
// The pairs sit side by side so that the window written at record offsets 8 and 12, from block 20
// to the end of block 25, covers every block and spare. SPARE_OUTSIDE_THE_WINDOW moves a spare to
// block 28, past that window.
constexpr uint32_t BLOCKS[2] = {20, 21}, SPARES[2] = {24, 25};

// Names which part of an otherwise good record or chip a case spoils. The switch in the test body
// makes each change after the good pairs are written.
enum class Record {
    GOOD,
    SPARE_MARKED_BAD,
    BLOCK_IN_BOOT_PARTITION,
    SPARE_IN_STORE,
    SPARE_OUTSIDE_THE_WINDOW,
    SHORT,
    BAD_MAGIC,
    COUNT_ZERO,
    COUNT_THREE,
    BLOCK_TWICE,
    BLOCK_FAILS_ERASE
};
// What the last pair's block holds when the start comes.
enum class Block { OLD, NEW, CUT_IN_ITS_REWRITE, OTHER };
// REWRITTEN: the blocks get their new content; AS_BEFORE: they stay as they
// were; NOT_USED, STALE: nothing is touched; BLOCK_BAD: the block is marked
// bad. The record is removed in every case.
enum class Outcome { REWRITTEN, AS_BEFORE, NOT_USED, STALE, BLOCK_BAD };

// One table row. pairs is both how many pairs are programmed and the count first written into the
// record, even where a Record value later overwrites that count.
struct StartCase {
    const char *name;
    uint32_t pairs;
    uint32_t spare_pages; // pages of the new content in the last pair's spare (PAGES: whole)
    Block block;
    Record record;
    Outcome outcome;
};

constexpr Record GOOD = Record::GOOD;
constexpr Block OLD = Block::OLD;
constexpr Outcome REWRITTEN = Outcome::REWRITTEN, AS_BEFORE = Outcome::AS_BEFORE,
                  NOT_USED = Outcome::NOT_USED, STALE = Outcome::STALE;

// Each row's name becomes its gtest name through the lambda at INSTANTIATE_TEST_SUITE_P, so names
// must be unique and valid identifiers. A spare_pages of 3 or PAGES - 1 leaves the spare without
// its last page, which is the only page where old and new content differ.
const StartCase start_cases[] = {
    {"AWholeSpareRewritesItsBlock", 1, PAGES, OLD, GOOD, REWRITTEN},
    {"ASpareCutShortLeavesItsBlock", 1, 3, OLD, GOOD, AS_BEFORE},
    {"ABlockRewrittenAlreadyIsNotErasedAgain", 1, PAGES, Block::NEW, GOOD, REWRITTEN},
    {"ABlockCutInItsRewriteIsRewritten", 1, PAGES, Block::CUT_IN_ITS_REWRITE, GOOD, REWRITTEN},
    {"TwoWholeSparesRewriteBothBlocks", 2, PAGES, OLD, GOOD, REWRITTEN},
    {"OneOfTwoSparesCutShortLeavesBothBlocks", 2, PAGES - 1, OLD, GOOD, AS_BEFORE},
    {"ASpareMarkedBadSinceLeavesItsBlock", 1, PAGES, OLD, Record::SPARE_MARKED_BAD, AS_BEFORE},
    {"ABlockWrittenSinceIsLeftAndTheRecordDropped", 1, PAGES, Block::OTHER, GOOD, STALE},
    {"ABlockWrittenSinceWithASpareCutShortIsLeft", 1, 3, Block::OTHER, GOOD, STALE},
    {"ABlockFailingItsEraseIsMarkedBad", 1, PAGES, OLD, Record::BLOCK_FAILS_ERASE,
     Outcome::BLOCK_BAD},
    {"ABlockInTheBootPartitionIsNotTouched", 1, PAGES, OLD, Record::BLOCK_IN_BOOT_PARTITION,
     NOT_USED},
    {"ASpareInTheStoreIsNotTouched", 1, PAGES, OLD, Record::SPARE_IN_STORE, NOT_USED},
    {"ASpareOutsideTheWindowIsNotTouched", 1, PAGES, OLD, Record::SPARE_OUTSIDE_THE_WINDOW,
     NOT_USED},
    {"ARecordOfAnotherLengthIsNotUsed", 1, PAGES, OLD, Record::SHORT, NOT_USED},
    {"ARecordWithAnotherMagicIsNotUsed", 1, PAGES, OLD, Record::BAD_MAGIC, NOT_USED},
    {"ARecordOfNoPairsIsNotUsed", 1, PAGES, OLD, Record::COUNT_ZERO, NOT_USED},
    {"ARecordOfThreePairsIsNotUsed", 1, PAGES, OLD, Record::COUNT_THREE, NOT_USED},
    {"ABlockNamedTwiceIsNotUsed", 2, PAGES, OLD, Record::BLOCK_TWICE, NOT_USED},
};

class SpareRewriteAtStart : public StoreTest, public ::testing::WithParamInterface<StartCase> {
protected:
    void SetUp() override {
        // A 32-block chip with the store in blocks 2 to 9, so blocks 20 to 28 lie past the store.
        // The store is opened here so that VREX_Write can hold the record.
        make_chip(32, 2, 8);
        // Row 2 covers blocks 0 and 1. BLOCK_IN_BOOT_PARTITION points the record's first block at
        // BS, inside this row, and TearDown clears the row again.
        olm::loader_state.rows[2] = {0, 2 * BS};
        olm::flash_current_device = olm::get_flash_device(olm::FLASH_TYPE_NAND);
        ASSERT_EQ(open_store(), 0);
    }
    void TearDown() override {
        olm::loader_state.rows[2] = {};
        StoreTest::TearDown();
    }

    // A block's old bytes, and its new ones: the old with 8 bytes of its
    // last page changed, as a trailer changes them.
    static std::vector<uint8_t> old_content(uint32_t seed) {
        // Each byte mixes its index, a slow step every 1999 bytes and the seed, so pages differ
        // from one another and pair 0 differs from pair 1. The uint8_t cast wraps the value modulo
        // 256.
        std::vector<uint8_t> v(BS);
        for (size_t i = 0; i < v.size(); i++)
            v[i] = uint8_t(i * 5 + i / 1999 + seed);
        return v;
    }
    static std::vector<uint8_t> new_content(uint32_t seed) {
        std::vector<uint8_t> v = old_content(seed);
        // Only bytes BS - 16 to BS - 9 change, so new and old content agree on every page but the
        // last. That is why a block cut partway through its rewrite still matches both in its
        // first pages.
        for (size_t i = BS - 16; i < BS - 8; i++)
            v[i] = uint8_t(0xA0 + i);
        return v;
    }

    void program_block(uint32_t block, const std::vector<uint8_t> &bytes, uint32_t pages) {
        for (uint32_t p = 0; p < pages; p++) {
            // All-0xFF pages are skipped, so a block with an erased tail gets no program on those
            // pages at all.
            if (std::all_of(bytes.begin() + p * PS, bytes.begin() + (p + 1) * PS,
                            [](uint8_t b) { return b == 0xFF; }))
                continue; // erased pages stay erased, as a writer leaves them
            ASSERT_EQ(chip->program_page(block * PAGES + p, bytes.data() + p * PS, nullptr),
                      flashchip::Chip::Status::OK);
        }
    }

    // Reads every page of block b into one BS-byte buffer. The read status is not checked.
    std::vector<uint8_t> block(uint32_t b) {
        std::vector<uint8_t> out(BS);
        for (uint32_t p = 0; p < PAGES; p++)
            chip->read_page(b * PAGES + p, out.data() + p * PS, nullptr);
        return out;
    }

    // Upper-case hex with no prefix, as the expected "mark block 0x... BAD" text needs after its
    // own "0x".
    static std::string hex(uint32_t v) {
        char text[16];
        std::snprintf(text, sizeof text, "%X", v);
        return text;
    }

    // Record fields are big-endian 32-bit words at fixed byte offsets.
    static void put(std::vector<uint8_t> &r, size_t at, uint32_t v) {
        olm::put_be32(r.data() + at, v);
    }
};

TEST_P(SpareRewriteAtStart, FinishesOrUndoesTheRewriteAsItsSparesAllow) {
    const StartCase &c = GetParam();
    // The record starts zeroed at the library struct's size. SHORT's pop_back therefore gives a
    // record exactly one byte short, and unused pair slots stay zero.
    std::vector<uint8_t> record(sizeof(olm::SpareRewriteRecord), 0);
    put(record, 0, olm::SPARE_REWRITE_MAGIC);
    put(record, 4, c.pairs);
    // Offsets 8 and 12 bound the window from the first block to the end of the last spare, one
    // block past SPARES[1].
    put(record, 8, BLOCKS[0] * BS);
    put(record, 12, (SPARES[1] + 1) * BS);
    std::vector<uint8_t> before[2];
    for (uint32_t i = 0; i < c.pairs; i++) {
        const bool last = i + 1 == c.pairs;
        std::vector<uint8_t> old = old_content(i);
        const std::vector<uint8_t> content = new_content(i);
        // The marker goes into the first page, which a failed erase left as
        // it was.
        if (c.record == Record::BLOCK_FAILS_ERASE)
            std::fill(old.begin(), old.begin() + PS, 0xFF);
        // before[i] is what the pair's block holds when the start comes. It is the old content,
        // except that only the last pair takes the Block variant.
        before[i] = last && c.block == Block::NEW ? content : old;
        if (last && c.block == Block::OTHER)
            before[i] = old_content(i + 7);
        if (last && c.block == Block::CUT_IN_ITS_REWRITE) {
            before[i] = content;
            // Pages 0 to 8 carry content and the rest are erased, as a rewrite cut after nine
            // pages would leave them.
            std::fill(before[i].begin() + 9 * PS, before[i].end(), 0xFF);
        }
        program_block(BLOCKS[i], before[i], PAGES);
        // Only the last pair's spare can be short; an earlier pair's spare is always whole.
        program_block(SPARES[i], content, last ? c.spare_pages : PAGES);
        put(record, 16 + 16 * i, BLOCKS[i] * BS);
        put(record, 20 + 16 * i, SPARES[i] * BS);
        // The checksums cover old and new content over the whole block. For BLOCK_FAILS_ERASE the
        // old checksum is taken after the first page is blanked, so it matches what the block
        // holds.
        put(record, 24 + 16 * i, olm::crc32_range(old.data(), old.data() + BS));
        put(record, 28 + 16 * i, olm::crc32_range(content.data(), content.data() + BS));
    }
    switch (c.record) {
    case Record::GOOD: break;
    // Spare 24 is marked bad after its content is written. That is why the loop below does not
    // expect it erased.
    case Record::SPARE_MARKED_BAD: ASSERT_EQ(olm::nand_mark_bad(SPARES[0] * BS), 0); break;
    case Record::BLOCK_IN_BOOT_PARTITION: put(record, 16, BS); break;
    // Block 5 lies inside the store's blocks 2 to 9.
    case Record::SPARE_IN_STORE: put(record, 20, 5 * BS); break;
    // 28 * BS is past the window's end at 26 * BS.
    case Record::SPARE_OUTSIDE_THE_WINDOW: put(record, 20, 28 * BS); break;
    case Record::SHORT: record.pop_back(); break;
    case Record::BAD_MAGIC: put(record, 0, olm::SPARE_REWRITE_MAGIC ^ 1); break;
    case Record::COUNT_ZERO: put(record, 4, 0); break;
    case Record::COUNT_THREE: put(record, 4, 3); break;
    // Offset 32 is pair 1's block slot, so both pairs name block 20.
    case Record::BLOCK_TWICE: put(record, 32, BLOCKS[0] * BS); break;
    // Armed after block 20 is programmed, so only the start's erase of it fails.
    case Record::BLOCK_FAILS_ERASE: chip->fail_erase(BLOCKS[0]); break;
    }
    ASSERT_EQ(olm::VREX_Write(olm::SPARE_REWRITE_ID, record.data(), uint32_t(record.size())), 0);
    // Per-block erase counts are taken after setup, and console output and chip counters are
    // cleared. What follows then measures only the start.
    const std::vector<uint32_t> erases_before = chip->erase_counts();
    console();
    chip->reset_counters();

    olm::spare_rewrite_at_start();

    const std::string out = console();
    const std::vector<uint32_t> erases = chip->erase_counts();
    EXPECT_EQ(chip->counters().violations, 0u);
    const bool untouched = c.outcome == NOT_USED || c.outcome == STALE;
    for (uint32_t i = 0; i < c.pairs; i++) {
        SCOPED_TRACE("pair " + std::to_string(i));
        if (c.outcome == Outcome::BLOCK_BAD) {
            olm::nand_device_changed();
            EXPECT_NE(olm::nand_block_is_bad(BLOCKS[i] * BS), 0);
            EXPECT_NE(out.find("<ERROR: mark block 0x" + hex(BLOCKS[i] * BS) + " BAD>"),
                      std::string::npos)
                << out;
            continue;
        }
        const bool rewritten = c.outcome == REWRITTEN;
        // A block left as it was must equal before[i] exactly, which covers the cut and
        // written-since variants.
        EXPECT_TRUE(block(BLOCKS[i]) == (rewritten ? new_content(i) : before[i]));
        // One erase only when the block had to change. A block that already holds the new content
        // is rewritten without any erase.
        EXPECT_EQ(erases[BLOCKS[i]] - erases_before[BLOCKS[i]],
                  rewritten && before[i] != new_content(i) ? 1u : 0u);
        if (untouched || c.record == Record::SPARE_MARKED_BAD)
            continue;
        // Every spare the start looked at is left erased, whether its block was rewritten or kept.
        EXPECT_TRUE(block(SPARES[i]) == std::vector<uint8_t>(BS, 0xFF)) << "the spare erased";
    }
    if (untouched) {
        // NOT_USED cases are refused on the record itself, STALE cases on a checksum that does not
        // match the block. Neither kind erases anything.
        EXPECT_NE(out.find(c.outcome == NOT_USED
                               ? "[spare_rewrite_at_start]<ERROR: record not used>"
                               : "[spare_rewrite_at_start]<ERROR: record does not match block"),
                  std::string::npos)
            << out;
        EXPECT_EQ(chip->counters().erases, 0u);
    }
    // The record is gone in every outcome, so get reports the same -2 that a deleted ID gives.
    EXPECT_EQ(get(olm::SPARE_REWRITE_ID), "error -2") << "the record removed";
    // The next start finds nothing to do.
    ASSERT_EQ(open_store(), 0);
    chip->reset_counters();
    olm::spare_rewrite_at_start();
    // No program or erase on the second start shows the record's removal survived the reopen.
    EXPECT_EQ(chip->counters().programs + chip->counters().erases, 0u);
    const std::string next = console();
    EXPECT_EQ(next.find("spare_rewrite"), std::string::npos) << next;
}

INSTANTIATE_TEST_SUITE_P(Records, SpareRewriteAtStart, ::testing::ValuesIn(start_cases),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
