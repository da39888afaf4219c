/*
 * Tests the stringlist calls against the slab allocator's test hooks. Each case reads the list by
 * walking its next links, then frees it and checks that the "stringlist" slab holds no live
 * objects. The failure test fails the nth allocation for n = 1, 2, … until a split finishes
 * without consuming the armed failure, so every allocation that split makes has been failed once.
 */
#include <vekcsock/stringlist.h>
#include <vekcsock/vekcsock_test.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// A null list gives an empty vector, which is how the cases with no words compare equal.
std::vector<std::string> words(const stringlist *l) {
    std::vector<std::string> out;
    for (; l; l = l->next)
        out.emplace_back(l->s);
    return out;
}

struct SplitCase {
    const char *text;
    const char *separators;
    std::vector<std::string> expected;
};

TEST(Stringlist, SplitDropsEmptyWords) {
    // A null separator set splits on the space like " \t" does, and runs of separators and leading
    // or trailing ones yield no empty words: "a,b,,c" gives three words.
    const SplitCase cases[] = {
        {"coex_ctrl start", nullptr, {"coex_ctrl", "start"}},
        {"  coex_ctrl \t\t stop  ", " \t", {"coex_ctrl", "stop"}},
        {"coex_shm_update", " \t", {"coex_shm_update"}},
        {"a,b,,c", ",", {"a", "b", "c"}},
        {"", " \t", {}},
        {" \t ", " \t", {}},
    };
    for (const auto &c : cases) {
        stringlist *l = stringlist_split(c.text, c.separators);
        EXPECT_EQ(words(l), c.expected) << "'" << c.text << "'";
        // No words must mean a null list, not a list holding one empty string.
        if (c.expected.empty()) {
            EXPECT_EQ(l, nullptr);
        }
        // stringlist_free takes the list's address and clears the caller's pointer, checked on the
        // next line.
        stringlist_free(&l);
        EXPECT_EQ(l, nullptr);
    }
    // Null text gives no list and allocates nothing.
    EXPECT_EQ(stringlist_split(nullptr, " "), nullptr);
    EXPECT_EQ(slab_test_live_count("stringlist"), 0);
}

TEST(Stringlist, PrependAndAppendCopyTheText) {
    stringlist *l = nullptr;
    std::string s = "2";
    ASSERT_EQ(stringlist_append_string(&l, s.c_str()), 0);
    // The source is overwritten after the append, yet the list still reads "2", so the append kept
    // its own copy.
    s = "changed";
    ASSERT_EQ(stringlist_append_string(&l, "3"), 0);
    ASSERT_EQ(stringlist_prepend_string(&l, "1"), 0);
    EXPECT_EQ(words(l), (std::vector<std::string>{"1", "2", "3"}));
    // A null list address or null text is refused with -1.
    EXPECT_EQ(stringlist_append_string(nullptr, "x"), -1);
    EXPECT_EQ(stringlist_append_string(&l, nullptr), -1);
    stringlist_free(&l);
    stringlist_free(nullptr);
    EXPECT_EQ(slab_test_live_count("stringlist"), 0);
}

TEST(Stringlist, EveryAllocationFailureLeavesNothingAllocated) {
    for (unsigned long n = 1;; ++n) {
        slab_test_fail_nth(n);
        stringlist *l = stringlist_split("one two three", " ");
        // The failure counts as hit when the split consumed it, that is when it is no longer
        // pending.
        bool hit = !slab_test_fail_pending();
        // Disarm before checking, so the checks and the final free are not affected by the armed
        // failure.
        slab_test_fail_nth(0);
        if (!hit) {
            EXPECT_EQ(words(l), (std::vector<std::string>{"one", "two", "three"}));
            stringlist_free(&l);
            break;
        }
        EXPECT_EQ(l, nullptr) << "failure at allocation " << n;
        EXPECT_EQ(slab_test_live_count("stringlist"), 0) << "failure at allocation " << n;
    }
    stringlist *l = nullptr;
    ASSERT_EQ(stringlist_append_string(&l, "kept"), 0);
    for (int n = 1; n <= 2; ++n) { // the element, then its text
        slab_test_fail_nth(n);
        // Each failed append or prepend must leave the existing list as it was, checked after the
        // loop.
        EXPECT_EQ(stringlist_append_string(&l, "lost"), -1);
        slab_test_fail_nth(n);
        EXPECT_EQ(stringlist_prepend_string(&l, "lost"), -1);
        slab_test_fail_nth(0);
    }
    EXPECT_EQ(words(l), (std::vector<std::string>{"kept"}));
    stringlist_free(&l);
    EXPECT_EQ(slab_test_live_count("stringlist"), 0);
}

} // namespace
