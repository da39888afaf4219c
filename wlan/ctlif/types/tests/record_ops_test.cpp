// One suite over the operation sets of every configuration record and generic
// table: copy, clone, compare order, clear, and copy and clone when each
// allocation in turn fails.
#include <radioctl/radioctl_cfg.h>
#include <vekcsock/slab.h>
#include <vekcsock/vekcsock_test.h>

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "record_kinds.h"

namespace {

// Reduces a compare result to -1, 0 or 1, because the checks below look only at its sign; for
// example sign(-37) gives -1 and sign(0) gives 0.
int sign(int v) { return (v > 0) - (v < 0); }

// A zeroed, suitably aligned place for one record.
struct Buffer {
    // Rounds the size up to whole 64-bit words, always one word more than size / 8, so a size of
    // 20 gives 3 words or 24 bytes. The vector value-initialises the words to zero, and its 8-byte
    // elements give the record its alignment.
    explicit Buffer(size_t size) : words(size / 8 + 1, 0), size(size) {}
    void *get() { return words.data(); }
    // Looks only at the record's own size bytes; the spare bytes of the last word are not checked.
    bool is_zero() const {
        auto *b = reinterpret_cast<const unsigned char *>(words.data());
        for (size_t i = 0; i < size; ++i)
            if (b[i])
                return false;
        return true;
    }
    std::vector<uint64_t> words;
    size_t size;
};

class RecordOps : public ::testing::TestWithParam<RecordKind> {
protected:
    // Disarms any failure still armed, then counts the live slab blocks before the base record
    // takes its owned parts. TearDown compares against this count to see whether a case left a
    // block allocated.
    void SetUp() override {
        slab_test_fail_nth(0);
        live_before = slab_test_live_count(nullptr);
        base = std::make_unique<Buffer>(GetParam().size);
        GetParam().fill(base->get());
    }
    // Disarms first so that clear and the checks run without an injected failure. Clear must
    // release everything fill took, and the live-count check then confirms it.
    void TearDown() override {
        slab_test_fail_nth(0);
        GetParam().clear(base->get());
        EXPECT_TRUE(base->is_zero());
        EXPECT_EQ(slab_test_live_count(nullptr), live_before) << "blocks left allocated";
    }
    // Returns a clone of the base with one member changed; the caller owns it and must free it.
    void *changed(const Change &c) {
        void *r = GetParam().clone(base->get());
        EXPECT_NE(r, nullptr);
        c.apply(r);
        return r;
    }
    long live_before = 0;
    std::unique_ptr<Buffer> base;
};

TEST_P(RecordOps, CopyThenCompareGivesZero) {
    const RecordKind &k = GetParam();
    Buffer dst(k.size);
    ASSERT_EQ(k.copy(base->get(), dst.get()), 0);
    // Both argument orders are checked, because an equal copy must compare as 0 whichever side it
    // is on.
    EXPECT_EQ(k.compare(base->get(), dst.get()), 0);
    EXPECT_EQ(k.compare(dst.get(), base->get()), 0);
    // A copy over an old value releases what the old value owned.
    ASSERT_EQ(k.copy(base->get(), dst.get()), 0);
    EXPECT_EQ(k.compare(base->get(), dst.get()), 0);
    // Releases what dst took, since TearDown counts live blocks against a start taken before dst
    // existed.
    k.clear(dst.get());
}

// Every field is filled in the base record, so a member the operations skip
// shows up as a byte that differs.
TEST_P(RecordOps, CopyOfARecordWithoutOwnedPartsIsByteIdentical) {
    const RecordKind &k = GetParam();
    if (!k.owns_nothing)
        return;
    Buffer dst(k.size);
    ASSERT_EQ(k.copy(base->get(), dst.get()), 0);
    EXPECT_EQ(std::memcmp(base->get(), dst.get(), k.size), 0);
}

TEST_P(RecordOps, CopyOntoItselfKeepsTheRecord) {
    const RecordKind &k = GetParam();
    void *c = k.clone(base->get());
    ASSERT_NE(c, nullptr);
    // The source and the target are the same record here, so its owned parts must still be
    // readable while they are being replaced; the compare below shows whether the value survived.
    EXPECT_EQ(k.copy(c, c), 0);
    EXPECT_EQ(k.compare(c, base->get()), 0);
    k.free(c);
}

TEST_P(RecordOps, CloneComparesEqual) {
    const RecordKind &k = GetParam();
    void *c = k.clone(base->get());
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(k.compare(base->get(), c), 0);
    k.free(c);
}

TEST_P(RecordOps, NullOrdersBeforeARecord) {
    const RecordKind &k = GetParam();
    // A null record compares equal to null and below any record; free and clear are only called on
    // null to show they return.
    EXPECT_EQ(k.compare(nullptr, nullptr), 0);
    EXPECT_EQ(k.compare(nullptr, base->get()), -1);
    EXPECT_EQ(k.compare(base->get(), nullptr), 1);
    k.free(nullptr);
    k.clear(nullptr);
}

TEST_P(RecordOps, EachMemberChangeDecidesTheCompare) {
    const RecordKind &k = GetParam();
    ASSERT_FALSE(k.changes.empty());
    for (const Change &c : k.changes) {
        void *r = changed(c);
        // A change with sign +1 must make compare(changed, base) positive and compare(base,
        // changed) negative; a change with sign 0 must compare equal both ways.
        EXPECT_EQ(sign(k.compare(r, base->get())), c.sign) << c.member;
        EXPECT_EQ(sign(k.compare(base->get(), r)), -c.sign) << c.member;
        k.free(r);
    }
}

TEST_P(RecordOps, AnEarlierMemberDecidesBeforeALaterOne) {
    const RecordKind &k = GetParam();
    for (size_t i = 0; i < k.changes.size(); ++i) {
        // Changes that leave the compare at 0 cannot decide an order, so they are skipped both as
        // the earlier and as the later member.
        if (k.changes[i].sign == 0)
            continue;
        for (size_t j = i + 1; j < k.changes.size(); ++j) {
            if (k.changes[j].sign == 0 || k.changes[j].member == k.changes[i].member)
                continue;
            void *a = changed(k.changes[i]);
            void *b = changed(k.changes[j]);
            // Record a differs from the base only at member i, and record b only at member j. At
            // member i, a stands to b as it stands to the base, so if compare looks at member i
            // first, the result takes change i's sign. For example, an i sign of -1 and a j sign
            // of +1 must give a negative result.
            EXPECT_EQ(sign(k.compare(a, b)), k.changes[i].sign)
                << k.changes[i].member << " before " << k.changes[j].member;
            k.free(a);
            k.free(b);
        }
    }
}

TEST_P(RecordOps, ClearLeavesAZeroedRecord) {
    const RecordKind &k = GetParam();
    Buffer dst(k.size);
    // The copy gives dst owned parts, so the clear below must both release them and zero every
    // byte.
    ASSERT_EQ(k.copy(base->get(), dst.get()), 0);
    k.clear(dst.get());
    EXPECT_TRUE(dst.is_zero());
}

TEST_P(RecordOps, CopyWithoutSourceOrTargetFails) {
    const RecordKind &k = GetParam();
    Buffer dst(k.size);
    ASSERT_EQ(k.copy(base->get(), dst.get()), 0);
    // Empties the test log so the contains checks see only the lines these two copies write.
    clogmod_test_log_clear();
    // -22 is the negated EINVAL.
    EXPECT_EQ(k.copy(nullptr, dst.get()), -22);
    EXPECT_TRUE(clogmod_test_log_contains("Invalid pointer src!"));
    EXPECT_EQ(k.copy(base->get(), nullptr), -22);
    EXPECT_TRUE(clogmod_test_log_contains("Invalid pointer dest!"));
    EXPECT_EQ(k.clone(nullptr), nullptr);
    k.clear(dst.get());
}

// Every allocation a copy makes is failed in turn: the copy gives -12, the
// target is left cleared and nothing stays allocated.
TEST_P(RecordOps, CopyFailingAtEachAllocationLeavesTargetClearedAndNoLeak) {
    const RecordKind &k = GetParam();
    Buffer dst(k.size);
    // Counted while dst owns nothing. After each failed copy dst is cleared again, so the count
    // must come back to this value.
    long live = slab_test_live_count(nullptr);
    unsigned n = 1;
    for (;; ++n) {
        // Stops the loop if the armed failure is still hit after a thousand allocations.
        ASSERT_LT(n, 1000u);
        ASSERT_EQ(k.copy(base->get(), dst.get()), 0); // an old value to be replaced
        slab_test_fail_nth(n);
        int r = k.copy(base->get(), dst.get());
        // If the armed failure is still pending after the copy, the copy made fewer than n
        // allocations. Every allocation point has then been failed once, and this copy must have
        // succeeded.
        bool reached = !slab_test_fail_pending();
        slab_test_fail_nth(0);
        if (!reached) {
            EXPECT_EQ(r, 0);
            EXPECT_EQ(k.compare(base->get(), dst.get()), 0);
            k.clear(dst.get());
            break;
        }
        // -12 is the negated ENOMEM.
        EXPECT_EQ(r, -12) << "allocation " << n;
        EXPECT_TRUE(dst.is_zero()) << "allocation " << n;
        EXPECT_EQ(slab_test_live_count(nullptr), live) << "allocation " << n;
    }
    EXPECT_EQ(slab_test_live_count(nullptr), live);
}

TEST_P(RecordOps, CloneFailingAtEachAllocationGivesNullAndNoLeak) {
    const RecordKind &k = GetParam();
    long live = slab_test_live_count(nullptr);
    for (unsigned n = 1;; ++n) {
        ASSERT_LT(n, 1000u);
        slab_test_fail_nth(n);
        void *c = k.clone(base->get());
        // The armed failure still pending means this clone made fewer than n allocations, so every
        // earlier n has failed one allocation point of clone.
        bool reached = !slab_test_fail_pending();
        slab_test_fail_nth(0);
        if (!reached) {
            ASSERT_NE(c, nullptr);
            EXPECT_EQ(k.compare(base->get(), c), 0);
            k.free(c);
            break;
        }
        EXPECT_EQ(c, nullptr) << "allocation " << n;
        EXPECT_EQ(slab_test_live_count(nullptr), live) << "allocation " << n;
    }
}

// Each record kind becomes its own instance of the suite, named by its name field; gtest accepts
// only letters, digits and underscores in such names.
INSTANTIATE_TEST_SUITE_P(AllKinds, RecordOps, ::testing::ValuesIn(record_kinds()),
                         [](const ::testing::TestParamInfo<RecordKind> &info) {
                             return info.param.name;
                         });

} // namespace
