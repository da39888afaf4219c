// Recycling keeps going when one block cannot be cleaned: the store goes on
// taking values around a block whose live value cannot be read, or whose
// bad pages are too many for another format.
#include "store/tests/store_fixture.h"

namespace store_test {
namespace {

using namespace olm;

class RecycleFault : public StoreTest {
protected:
    // Sets of a few variables; the first failing result, or 0.
    int churn(int rounds) {
        for (int i = 0; i < rounds; i++) {
            int r = put(1 + uint32_t(i) % 3, text(6000 + size_t(i % 5) * 100, uint32_t(i)));
            if (r != 0) {
                last_round = i;
                return r;
            }
        }
        return 0;
    }
    int last_round = -1;
};

TEST_F(RecycleFault, UnreadableLiveValueDoesNotStopRecyclingOfOtherBlocks) {
    ASSERT_EQ(open_store(), 0);
    std::string v = text(5000, 9); // pages 1-3 of chip block 2
    ASSERT_EQ(put(0x10, v), 0);
    chip->set_uncorrectable(2 * NandChip::PAGES_PER_BLOCK + 2);
    EXPECT_EQ(churn(400), 0) << "round " << last_round << "\n" << console();
    console();
    EXPECT_EQ(get(0x10), "error -74");
    chip->clear_read_faults();
    EXPECT_EQ(get(0x10), v);
    ASSERT_EQ(open_store(), 0);
    EXPECT_EQ(get(0x10), v);
}

TEST_F(RecycleFault, BlockWithTooManyBadPagesIsTakenOutOfUseNotRetried) {
    ASSERT_EQ(open_store(), 0);
    // Four pages of chip block 2 fail on program, one after the other.
    for (uint32_t k = 1; k <= 4; k++)
        chip->fail_program_page(2 * NandChip::PAGES_PER_BLOCK + k);
    int failures = 0;
    for (int i = 0; i < 8 && failures < 4; i++)
        if (put(0x20, text(100, uint32_t(i))) == -EIO)
            failures++;
    ASSERT_EQ(failures, 4);
    EXPECT_EQ(churn(400), 0) << "round " << last_round << "\n" << console();
    const std::string last = text(6000 + size_t(398 % 5) * 100, 398); // ID 3's last value
    EXPECT_TRUE(get(3) == last);
    ASSERT_EQ(open_store(), 0);
    EXPECT_TRUE(get(3) == last);
    EXPECT_EQ(chip->counters().violations, 0u);
}

TEST_F(RecycleFault, HeaderThatCannotBeWrittenIsReportedAsSuchAndTheBlockLeftOut) {
    chip->fail_program_page(5 * NandChip::PAGES_PER_BLOCK); // store block 3
    ASSERT_EQ(open_store(), 0);
    std::string out = console();
    EXPECT_NE(out.find("[format_block] writing the header of block at address 0x60000 failed"),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("erase operation"), std::string::npos) << out;
    EXPECT_NE(out.find("[scan_mtd] formatting block at address 0x60000 failed."),
              std::string::npos);
    EXPECT_EQ(count_free_blocks(&ctx()), 7);
}

} // namespace
} // namespace store_test
