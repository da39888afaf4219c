#include <vekcsock/cstr.h>
#include <vekcsock/slab.h>
#include <vekcsock/vekcsock_test.h>

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

struct Utf8Case {
    const char* name;
    const char* text;
    int valid;
};

const Utf8Case kUtf8Cases[] = {
    {"empty", "", 1},
    {"ascii", "Hello, world", 1},
    {"two_byte", "M\xC3\xBCller", 1},
    {"three_byte_euro", "\xE2\x82\xAC", 1},
    {"four_byte_max", "\xF4\x8F\xBF\xBF", 1},
    {"last_before_surrogates", "\xED\x9F\xBF", 1},
    {"first_after_surrogates", "\xEE\x80\x80", 1},
    {"lone_continuation", "\x80", 0},
    {"truncated_two_byte", "\xC3", 0},
    {"truncated_three_byte", "\xE2\x82", 0},
    {"overlong_slash_two_byte", "\xC0\xAF", 0},
    {"overlong_c1", "\xC1\xBF", 0},
    {"overlong_three_byte", "\xE0\x80\xAF", 0},
    {"overlong_four_byte", "\xF0\x8F\xBF\xBF", 0},
    {"surrogate_high", "\xED\xA0\x80", 0},
    {"surrogate_low", "\xED\xBF\xBF", 0},
    {"above_max", "\xF4\x90\x80\x80", 0},
    {"five_byte_lead", "\xF8\x88\x80\x80\x80", 0},
    {"ff_byte", "ab\xFF", 0},
    {"bad_continuation", "\xC3\x28", 0},
};

TEST(Utf8, StrictCheckOfEachForm) {
    for (const auto& c : kUtf8Cases) EXPECT_EQ(is_utf8_string(c.text), c.valid) << c.name;
    EXPECT_EQ(is_utf8_string(nullptr), 0);
}

TEST(EscapeXml, EveryMarkupCharacterBecomesAnEntity) {
    char* out = MiniXML_escape_chars("Tom & Jerry <\"quoted\"> 'x'");
    ASSERT_TRUE(out);
    EXPECT_STREQ(out, "Tom &amp; Jerry &lt;&quot;quoted&quot;&gt; &apos;x&apos;");
    slab_cbcontext_free(out);
    char* plain = MiniXML_escape_chars("plain M\xC3\xBCller");
    EXPECT_STREQ(plain, "plain M\xC3\xBCller");
    slab_cbcontext_free(plain);
    EXPECT_EQ(MiniXML_escape_chars(nullptr), nullptr);
}

TEST(EscapeXml, NullWhenMemoryRunsOut) {
    slab_test_fail_nth(1);
    EXPECT_EQ(MiniXML_escape_chars("a&b"), nullptr);
    slab_test_fail_nth(0);
}

TEST(TextSetters, SetReplacesClearsAndKeepsOldValueOnFailure) {
    char* member = nullptr;
    EXPECT_EQ(str___set_text(&member, "first", "setter", 1), 0);
    EXPECT_STREQ(member, "first");
    EXPECT_EQ(str___set_text(&member, "second", "setter", 2), 0);
    EXPECT_STREQ(member, "second");
    EXPECT_EQ(slab_test_live_count("setter"), 1);
    slab_test_fail_nth(1);
    EXPECT_EQ(str___set_text(&member, "third", "setter", 3), -1);
    EXPECT_STREQ(member, "second");
    EXPECT_EQ(str___set_text(&member, nullptr, "setter", 4), 0);
    EXPECT_EQ(member, nullptr);
    EXPECT_EQ(str___set_text_not_null(&member, nullptr, "setter", 5), 0);
    EXPECT_STREQ(member, "");
    str___clear_text(&member);
    EXPECT_EQ(member, nullptr);
    EXPECT_EQ(slab_test_live_count("setter"), 0);
    EXPECT_EQ(str___set_text(nullptr, "x", "setter", 6), -1);
    str___clear_text(nullptr);
}

TEST(TextHelpers, IsSetAndNullSafeCompare) {
    EXPECT_EQ(cstr_is_set(nullptr), 0);
    EXPECT_EQ(cstr_is_set(""), 0);
    EXPECT_EQ(cstr_is_set("a"), 1);
    EXPECT_EQ(strcmp_safe(nullptr, nullptr), 0);
    EXPECT_LT(strcmp_safe(nullptr, ""), 0);
    EXPECT_GT(strcmp_safe("", nullptr), 0);
    EXPECT_EQ(strcmp_safe("abc", "abc"), 0);
    EXPECT_LT(strcmp_safe("abc", "abd"), 0);
}

TEST(TextHelpers, AsprintfFormatsIntoAnAllocatedText) {
    char* s = cstr_asprintf("%s-%d-%05.1f", "x", 42, 3.14159);
    ASSERT_TRUE(s);
    EXPECT_STREQ(s, "x-42-003.1");
    EXPECT_EQ(slab_test_live_count("cstr"), 1);
    slab_cbcontext_free(s);
    std::string big(1000, 'y');
    char* b = cstr_asprintf("%s", big.c_str());
    EXPECT_EQ(big, b);
    slab_cbcontext_free(b);
    EXPECT_EQ(slab_test_live_count("cstr"), 0);
}

TEST(Random, ValuesVaryAndCoverEveryLowByteBit) {
    std::set<unsigned> seen;
    unsigned ored = 0, anded = 0xFF;
    for (int i = 0; i < 256; ++i) {
        unsigned v = utillib_random();
        seen.insert(v);
        ored |= v & 0xFF;
        anded &= v & 0xFF;
    }
    EXPECT_GT(seen.size(), 250u);
    EXPECT_EQ(ored, 0xFFu);
    EXPECT_EQ(anded, 0u);
}

}  // namespace
