// The start-up step that finishes a block rewrite a power cut interrupted:
// a table of what the record and its spares hold, and what the start makes
// of the blocks, the spares and the record.
#include "store_fixture.h"

#include "core/byte_order.h"
#include "core/crc32.h"
#include "store/flash.h"
#include "store/spare_rewrite.h"

namespace {

using namespace store_test;

constexpr uint32_t PAGES = NandChip::PAGES_PER_BLOCK;
constexpr uint32_t BLOCKS[2] = {20, 21}, SPARES[2] = {24, 25};

enum class Record {
    GOOD,
    SPARE_MARKED_BAD,
    BLOCK_IN_BOOT_PARTITION,
    SPARE_IN_STORE,
    SHORT,
    BLOCK_TWICE
};
enum class Outcome { REWRITTEN, AS_BEFORE, NOT_USED };

struct StartCase {
    const char *name;
    uint32_t pairs;
    uint32_t spare_pages; // pages of the new content in the last pair's spare (PAGES: whole)
    bool blocks_done; // the blocks hold their new content already
    Record record;
    Outcome outcome;
};

constexpr Record GOOD = Record::GOOD;
constexpr Outcome REWRITTEN = Outcome::REWRITTEN, AS_BEFORE = Outcome::AS_BEFORE,
                  NOT_USED = Outcome::NOT_USED;

const StartCase start_cases[] = {
    {"AWholeSpareRewritesItsBlock", 1, PAGES, false, GOOD, REWRITTEN},
    {"ASpareCutShortLeavesItsBlock", 1, 3, false, GOOD, AS_BEFORE},
    {"ABlockRewrittenAlreadyIsNotErasedAgain", 1, PAGES, true, GOOD, REWRITTEN},
    {"TwoWholeSparesRewriteBothBlocks", 2, PAGES, false, GOOD, REWRITTEN},
    {"OneOfTwoSparesCutShortLeavesBothBlocks", 2, PAGES - 1, false, GOOD, AS_BEFORE},
    {"ASpareMarkedBadSinceLeavesItsBlock", 1, PAGES, false, Record::SPARE_MARKED_BAD, AS_BEFORE},
    {"ABlockInTheBootPartitionIsNotTouched", 1, PAGES, false, Record::BLOCK_IN_BOOT_PARTITION,
     NOT_USED},
    {"ASpareInTheStoreIsNotTouched", 1, PAGES, false, Record::SPARE_IN_STORE, NOT_USED},
    {"ARecordOfAnotherLengthIsNotUsed", 1, PAGES, false, Record::SHORT, NOT_USED},
    {"ABlockNamedTwiceIsNotUsed", 2, PAGES, false, Record::BLOCK_TWICE, NOT_USED},
};

class SpareRewriteAtStart : public StoreTest, public ::testing::WithParamInterface<StartCase> {
protected:
    void SetUp() override {
        make_chip(32, 2, 8);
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
        std::vector<uint8_t> v(BS);
        for (size_t i = 0; i < v.size(); i++)
            v[i] = uint8_t(i * 5 + i / 1999 + seed);
        return v;
    }
    static std::vector<uint8_t> new_content(uint32_t seed) {
        std::vector<uint8_t> v = old_content(seed);
        for (size_t i = BS - 16; i < BS - 8; i++)
            v[i] = uint8_t(0xA0 + i);
        return v;
    }

    void program_block(uint32_t block, const std::vector<uint8_t> &bytes, uint32_t pages) {
        for (uint32_t p = 0; p < pages; p++)
            ASSERT_EQ(chip->program_page(block * PAGES + p, bytes.data() + p * PS, nullptr),
                      flashchip::Chip::Status::OK);
    }

    std::vector<uint8_t> block(uint32_t b) {
        std::vector<uint8_t> out(BS);
        for (uint32_t p = 0; p < PAGES; p++)
            chip->read_page(b * PAGES + p, out.data() + p * PS, nullptr);
        return out;
    }

    static void put(std::vector<uint8_t> &r, size_t at, uint32_t v) {
        olm::put_be32(r.data() + at, v);
    }
};

TEST_P(SpareRewriteAtStart, FinishesOrUndoesTheRewriteAsItsSparesAllow) {
    const StartCase &c = GetParam();
    std::vector<uint8_t> record(sizeof(olm::SpareRewriteRecord), 0);
    put(record, 0, olm::SPARE_REWRITE_MAGIC);
    put(record, 4, c.pairs);
    for (uint32_t i = 0; i < c.pairs; i++) {
        program_block(BLOCKS[i], c.blocks_done ? new_content(i) : old_content(i), PAGES);
        program_block(SPARES[i], new_content(i), i + 1 == c.pairs ? c.spare_pages : PAGES);
        const std::vector<uint8_t> content = new_content(i);
        put(record, 8 + 12 * i, BLOCKS[i] * BS);
        put(record, 12 + 12 * i, SPARES[i] * BS);
        put(record, 16 + 12 * i, olm::crc32_range(content.data(), content.data() + BS));
    }
    switch (c.record) {
    case Record::GOOD: break;
    case Record::SPARE_MARKED_BAD: ASSERT_EQ(olm::nand_mark_bad(SPARES[0] * BS), 0); break;
    case Record::BLOCK_IN_BOOT_PARTITION: put(record, 8, BS); break;
    case Record::SPARE_IN_STORE: put(record, 12, 5 * BS); break;
    case Record::SHORT: record.pop_back(); break;
    case Record::BLOCK_TWICE: put(record, 20, BLOCKS[0] * BS); break;
    }
    ASSERT_EQ(olm::VREX_Write(olm::SPARE_REWRITE_ID, record.data(), uint32_t(record.size())), 0);
    const std::vector<uint32_t> erases_before = chip->erase_counts();
    console();
    chip->reset_counters();

    olm::spare_rewrite_at_start();

    const std::string out = console();
    const std::vector<uint32_t> erases = chip->erase_counts();
    EXPECT_EQ(chip->counters().violations, 0u);
    for (uint32_t i = 0; i < c.pairs; i++) {
        SCOPED_TRACE("pair " + std::to_string(i));
        const bool rewritten = c.outcome == REWRITTEN;
        EXPECT_TRUE(block(BLOCKS[i]) ==
                    (rewritten || c.blocks_done ? new_content(i) : old_content(i)));
        EXPECT_EQ(erases[BLOCKS[i]] - erases_before[BLOCKS[i]],
                  rewritten && !c.blocks_done ? 1u : 0u);
        if (c.outcome == NOT_USED || c.record == Record::SPARE_MARKED_BAD)
            continue;
        EXPECT_TRUE(block(SPARES[i]) == std::vector<uint8_t>(BS, 0xFF)) << "the spare erased";
    }
    if (c.outcome == NOT_USED) {
        EXPECT_NE(out.find("[spare_rewrite_at_start]<ERROR: record not used>"), std::string::npos)
            << out;
        EXPECT_EQ(chip->counters().programs + chip->counters().erases, 0u);
        EXPECT_EQ(get(olm::SPARE_REWRITE_ID), std::string(record.begin(), record.end()))
            << "the record stays";
    } else {
        EXPECT_EQ(get(olm::SPARE_REWRITE_ID), "error -2") << "the record removed";
    }
    // The next start finds nothing to do.
    ASSERT_EQ(open_store(), 0);
    chip->reset_counters();
    olm::spare_rewrite_at_start();
    if (c.outcome != NOT_USED) {
        EXPECT_EQ(chip->counters().programs + chip->counters().erases, 0u);
        EXPECT_EQ(console(), "");
    }
}

INSTANTIATE_TEST_SUITE_P(Records, SpareRewriteAtStart, ::testing::ValuesIn(start_cases),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
