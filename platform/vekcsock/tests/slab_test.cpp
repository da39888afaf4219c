/*
 * Checks the tagged allocator: each block records a tag and a line, slab_test_live_count counts
 * the live blocks for one tag (or for all tags when given null), and debug_free_handles logs the
 * blocks still live, grouped by tag and line. The fixture clears the failure switch and the log
 * buffer before each test, and clears the switch again afterwards, so an injected failure that was
 * never used cannot reach another test. Where other code may hold blocks, counts are compared with
 * a value taken before the test.
 */
#include <vekcsock/slab.h>
#include <vekcsock/vekcsock_test.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

namespace {

class Slab : public ::testing::Test {
protected:
    void SetUp() override {
        slab_test_fail_nth(0);
        clogmod_test_log_clear();
    }
    void TearDown() override { slab_test_fail_nth(0); }
};

TEST_F(Slab, LiveCountFollowsEachTagThroughAllocationAndRelease) {
    // Other blocks may already be live, so the counts under tag_a and in total are measured
    // against these starting values.
    long before_a = slab_test_live_count("tag_a");
    long before_all = slab_test_live_count(nullptr);
    void *a1 = slab_dmalloc(10, "tag_a", 1);
    void *a2 = slab_dcalloc(3, 4, "tag_a", 2);
    char *b = slab_dstrdup("hello", "tag_b", 3);
    ASSERT_TRUE(a1 && a2 && b);
    EXPECT_EQ(slab_test_live_count("tag_a"), before_a + 2);
    EXPECT_EQ(slab_test_live_count("tag_b"), 1);
    EXPECT_EQ(slab_test_live_count(nullptr), before_all + 3);
    EXPECT_STREQ(b, "hello");
    // slab_dcalloc(3, 4) gives 3 × 4 = 12 bytes, and all of them must be zero.
    for (int i = 0; i < 12; ++i)
        EXPECT_EQ(static_cast<unsigned char *>(a2)[i], 0);
    slab_cbcontext_free(a1);
    slab_cbcontext_free(a2);
    slab_cbcontext_free(b);
    EXPECT_EQ(slab_test_live_count("tag_a"), before_a);
    EXPECT_EQ(slab_test_live_count("tag_b"), 0);
    EXPECT_EQ(slab_test_live_count(nullptr), before_all);
}

TEST_F(Slab, ReallocKeepsContentAndMovesTheBlockToTheNewTag) {
    char *p = static_cast<char *>(slab_dmalloc(4, "old_tag", 10));
    ASSERT_TRUE(p);
    std::memcpy(p, "abc", 4);
    // A realloc moves the block's count from the old tag to the new one, as well as keeping its
    // first bytes.
    char *q = static_cast<char *>(slab_drealloc(p, 4096, "new_tag", 11));
    ASSERT_TRUE(q);
    EXPECT_STREQ(q, "abc");
    EXPECT_EQ(slab_test_live_count("old_tag"), 0);
    EXPECT_EQ(slab_test_live_count("new_tag"), 1);
    slab_cbcontext_free(q);
    EXPECT_EQ(slab_test_live_count("new_tag"), 0);
}

TEST_F(Slab, ReallocOfNullAllocates) {
    void *p = slab_drealloc(nullptr, 8, "realloc_null", 1);
    ASSERT_TRUE(p);
    EXPECT_EQ(slab_test_live_count("realloc_null"), 1);
    slab_cbcontext_free(p);
}

TEST_F(Slab, StrndupCopiesAtMostNBytes) {
    char *p = slab_dstrndup("abcdef", 3, "ndup", 1);
    ASSERT_TRUE(p);
    EXPECT_STREQ(p, "abc");
    slab_cbcontext_free(p);
    char *q = slab_dstrndup("ab", 10, "ndup", 1);
    EXPECT_STREQ(q, "ab");
    slab_cbcontext_free(q);
    EXPECT_EQ(slab_dstrdup(nullptr, "ndup", 1), nullptr);
    EXPECT_EQ(slab_dstrndup(nullptr, 3, "ndup", 1), nullptr);
}

TEST_F(Slab, CallocWhoseSizeOverflowsFails) {
    // (SIZE_MAX / 2) × 3 does not fit in size_t, so the call must fail rather than wrap to a small
    // block, and nothing is counted.
    EXPECT_EQ(slab_dcalloc(SIZE_MAX / 2, 3, "overflow", 1), nullptr);
    EXPECT_EQ(slab_test_live_count("overflow"), 0);
}

TEST_F(Slab, FailSwitchFailsExactlyTheNthCall) {
    // The switch counts calls of every kind together, so the third call (the calloc) fails, and
    // the switch is used up after that.
    slab_test_fail_nth(3);
    EXPECT_TRUE(slab_test_fail_pending());
    void *a = slab_dmalloc(1, "nth", 1);
    char *b = slab_dstrdup("x", "nth", 2);
    void *c = slab_dcalloc(1, 1, "nth", 3);
    void *d = slab_dmalloc(1, "nth", 4);
    EXPECT_TRUE(a);
    EXPECT_TRUE(b);
    EXPECT_EQ(c, nullptr);
    EXPECT_TRUE(d);
    EXPECT_FALSE(slab_test_fail_pending());
    // Three blocks are live because the failed call counted nothing.
    EXPECT_EQ(slab_test_live_count("nth"), 3);
    slab_cbcontext_free(a);
    slab_cbcontext_free(b);
    slab_cbcontext_free(d);
}

TEST_F(Slab, FailedReallocLeavesTheOldBlockIntact) {
    char *p = slab_dstrdup("keep me", "realloc_fail", 1);
    ASSERT_TRUE(p);
    slab_test_fail_nth(1);
    // The injected failure hits the realloc, and the old block keeps both its content and its tag
    // count.
    EXPECT_EQ(slab_drealloc(p, 1 << 20, "realloc_fail", 2), nullptr);
    EXPECT_STREQ(p, "keep me");
    EXPECT_EQ(slab_test_live_count("realloc_fail"), 1);
    slab_cbcontext_free(p);
    EXPECT_EQ(slab_test_live_count("realloc_fail"), 0);
}

TEST_F(Slab, ReleaseOfNullIsAccepted) {
    long before = slab_test_live_count(nullptr);
    slab_cbcontext_free(nullptr);
    EXPECT_EQ(slab_test_live_count(nullptr), before);
    EXPECT_FALSE(clogmod_test_log_contains("BUG"));
}

TEST_F(Slab, DoubleReleaseIsReportedAndDoesNotCorruptTheTable) {
    void *p = slab_dmalloc(16, "double", 1);
    slab_cbcontext_free(p);
    // The second release is reported as a BUG line, and the count stays at 0 instead of going
    // negative.
    slab_cbcontext_free(p);
    EXPECT_TRUE(clogmod_test_log_contains("BUG: slab_cbcontext_free of"));
    EXPECT_EQ(slab_test_live_count("double"), 0);
    int local = 0;
    // A pointer that slab never handed out is refused and reported in the same way.
    EXPECT_EQ(slab_drealloc(&local, 8, "double", 2), nullptr);
    EXPECT_TRUE(clogmod_test_log_contains("BUG: slab_drealloc of"));
}

TEST_F(Slab, DebugFreeHandlesReportsEachTagAndLineStillHoldingBlocks) {
    void *a = slab_dmalloc(100, "leaky", 42);
    void *b = slab_dmalloc(20, "leaky", 42);
    void *c = slab_dmalloc(7, "leaky", 43);
    // The result counts every live block, so it is at least 3; sizes are summed per tag and line,
    // so 100 + 20 bytes at leaky:42 give "120 bytes in 2 blocks".
    int live = debug_free_handles();
    EXPECT_GE(live, 3);
    std::string log = clogmod_test_log();
    EXPECT_NE(log.find("slab: 120 bytes in 2 blocks still allocated by leaky:42\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("slab: 7 bytes in 1 blocks still allocated by leaky:43\n"),
              std::string::npos)
        << log;
    slab_cbcontext_free(a);
    slab_cbcontext_free(b);
    slab_cbcontext_free(c);
    clogmod_test_log_clear();
    // Once the blocks are released, the tag no longer appears in the report.
    debug_free_handles();
    EXPECT_FALSE(clogmod_test_log_contains("leaky"));
}

} // namespace
