/*
 * These tests check the string helpers against fixed expectations. They cover strict UTF-8
 * validation, XML escaping, setters that own a text, null-tolerant checks and compares, formatting
 * into an allocated text, and the random source. The UTF-8 checker is also compared with a
 * separate table-driven reference, exhaustively for sequences up to three bytes and at range edges
 * for four-byte ones. Allocation is watched through slab_test_live_count per tag, and
 * slab_test_fail_nth makes one allocation fail so the failure paths can be checked.
 */
#include <vekcsock/cstr.h>
#include <vekcsock/slab.h>
#include <vekcsock/vekcsock_test.h>

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

namespace {

// valid is the expected result of is_utf8_string: 1 accepted, 0 refused; name labels a failing
// case in the output.
struct Utf8Case {
    const char *name;
    const char *text;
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
    for (const auto &c : kUtf8Cases)
        EXPECT_EQ(is_utf8_string(c.text), c.valid) << c.name;
    // A null pointer is refused, not treated as an empty text.
    EXPECT_EQ(is_utf8_string(nullptr), 0);
}

TEST(EscapeXml, EveryMarkupCharacterBecomesAnEntity) {
    // Every one of the five markup characters in the input must become its entity, and everything
    // else must be kept.
    char *out = MiniXML_escape_chars("Tom & Jerry <\"quoted\"> 'x'");
    ASSERT_TRUE(out);
    EXPECT_STREQ(out, "Tom &amp; Jerry &lt;&quot;quoted&quot;&gt; &apos;x&apos;");
    slab_cbcontext_free(out);
    // Text without markup, including a multi-byte sequence, must come back byte for byte.
    char *plain = MiniXML_escape_chars("plain M\xC3\xBCller");
    EXPECT_STREQ(plain, "plain M\xC3\xBCller");
    slab_cbcontext_free(plain);
    // Null input gives null output instead of an allocated empty text.
    EXPECT_EQ(MiniXML_escape_chars(nullptr), nullptr);
}

TEST(EscapeXml, NullWhenMemoryRunsOut) {
    slab_test_fail_nth(1);
    EXPECT_EQ(MiniXML_escape_chars("a&b"), nullptr);
    slab_test_fail_nth(0);
}

TEST(TextSetters, SetReplacesClearsAndKeepsOldValueOnFailure) {
    char *member = nullptr;
    // The member starts null; the tag "setter" lets the live count below verify ownership.
    EXPECT_EQ(str___set_text(&member, "first", "setter", 1), 0);
    EXPECT_STREQ(member, "first");
    EXPECT_EQ(str___set_text(&member, "second", "setter", 2), 0);
    EXPECT_STREQ(member, "second");
    // Replacing "first" with "second" must free the old copy, so only one allocation stays live.
    EXPECT_EQ(slab_test_live_count("setter"), 1);
    slab_test_fail_nth(1);
    // When the copy cannot be allocated the call returns -1 and the member keeps "second" instead
    // of being cleared.
    EXPECT_EQ(str___set_text(&member, "third", "setter", 3), -1);
    EXPECT_STREQ(member, "second");
    // Setting null frees the text and leaves the member null.
    EXPECT_EQ(str___set_text(&member, nullptr, "setter", 4), 0);
    EXPECT_EQ(member, nullptr);
    // The not-null variant turns null into an empty text, which str___clear_text must free; the
    // count of 0 below proves it.
    EXPECT_EQ(str___set_text_not_null(&member, nullptr, "setter", 5), 0);
    EXPECT_STREQ(member, "");
    str___clear_text(&member);
    EXPECT_EQ(member, nullptr);
    EXPECT_EQ(slab_test_live_count("setter"), 0);
    // A null member address is refused with -1, and clearing through a null address must simply
    // return.
    EXPECT_EQ(str___set_text(nullptr, "x", "setter", 6), -1);
    str___clear_text(nullptr);
}

TEST(TextHelpers, IsSetAndNullSafeCompare) {
    EXPECT_EQ(cstr_is_set(nullptr), 0);
    EXPECT_EQ(cstr_is_set(""), 0);
    EXPECT_EQ(cstr_is_set("a"), 1);
    EXPECT_EQ(strcmp_safe(nullptr, nullptr), 0);
    // Null sorts before every text, even the empty one, and two nulls compare equal.
    EXPECT_LT(strcmp_safe(nullptr, ""), 0);
    EXPECT_GT(strcmp_safe("", nullptr), 0);
    EXPECT_EQ(strcmp_safe("abc", "abc"), 0);
    EXPECT_LT(strcmp_safe("abc", "abd"), 0);
}

TEST(TextHelpers, AsprintfFormatsIntoAnAllocatedText) {
    char *s = cstr_asprintf("%s-%d-%05.1f", "x", 42, 3.14159);
    ASSERT_TRUE(s);
    // %05.1f rounds 3.14159 to 3.1 and pads it with zeros to width 5, giving 003.1.
    EXPECT_STREQ(s, "x-42-003.1");
    EXPECT_EQ(slab_test_live_count("cstr"), 1);
    slab_cbcontext_free(s);
    std::string big(1000, 'y');
    // A 1000-character result must come back complete.
    char *b = cstr_asprintf("%s", big.c_str());
    EXPECT_EQ(big, b);
    slab_cbcontext_free(b);
    EXPECT_EQ(slab_test_live_count("cstr"), 0);
}

TEST(Random, ValuesVaryAndCoverEveryLowByteBit) {
    std::set<unsigned> seen;
    // The OR collects every low-byte bit seen set and the AND keeps only bits never seen clear.
    // 0xFF and 0 together show that each of the eight low bits took both values.
    unsigned ored = 0, anded = 0xFF;
    for (int i = 0; i < 256; ++i) {
        unsigned v = utillib_random();
        seen.insert(v);
        ored |= v & 0xFF;
        anded &= v & 0xFF;
    }
    // More than 250 distinct values in 256 draws allows only a few repeats.
    EXPECT_GT(seen.size(), 250u);
    EXPECT_EQ(ored, 0xFFu);
    EXPECT_EQ(anded, 0u);
}

} // namespace

namespace {

// Well-formed sequences as the Unicode standard tabulates them, written
// independently of the decoder under test.
struct Range {
    // Inclusive byte range for one position of a sequence.
    unsigned char lo, hi;
};
// One row of the reference table: the sequence length and the allowed range for each of its len
// bytes.
struct Form {
    int len;
    Range bytes[4];
};
constexpr Range kCont{0x80, 0xBF};
const Form kForms[] = {
    {1, {{0x01, 0x7F}}},
    {2, {{0xC2, 0xDF}, kCont}},
    {3, {{0xE0, 0xE0}, {0xA0, 0xBF}, kCont}},
    {3, {{0xE1, 0xEC}, kCont, kCont}},
    {3, {{0xED, 0xED}, {0x80, 0x9F}, kCont}},
    {3, {{0xEE, 0xEF}, kCont, kCont}},
    {4, {{0xF0, 0xF0}, {0x90, 0xBF}, kCont, kCont}},
    {4, {{0xF1, 0xF3}, kCont, kCont, kCont}},
    {4, {{0xF4, 0xF4}, {0x80, 0x8F}, kCont, kCont}},
};

// A NUL-terminated text made only of well-formed sequences (lead ranges do not overlap).
bool well_formed(const unsigned char *s) {
    // Scanning stops at the first NUL, so the empty text counts as well formed and a zero byte can
    // never be a lead byte here.
    int n = static_cast<int>(strlen(reinterpret_cast<const char *>(s)));
    for (int i = 0; i < n;) {
        const Form *match = nullptr;
        for (const auto &f : kForms) {
            // Skips forms whose lead range does not contain this byte; since lead ranges do not
            // overlap, at most one form gets past this check.
            if (s[i] < f.bytes[0].lo || s[i] > f.bytes[0].hi)
                continue;
            // A sequence running past the end of the text is rejected before its bytes are read.
            bool all = i + f.len <= n;
            for (int k = 1; k < f.len && all; ++k)
                all = s[i + k] >= f.bytes[k].lo && s[i + k] <= f.bytes[k].hi;
            if (all)
                match = &f;
        }
        // No form matched, either because the lead byte is in no range or because a following byte
        // lies outside its range, so the text is refused.
        if (!match)
            return false;
        i += match->len;
    }
    return true;
}

TEST(Utf8, AgreesWithTheStandardsTableForEverySequenceUpToThreeBytes) {
    // Zeroed so each level only needs to write the terminator after its last byte.
    unsigned char s[5] = {};
    long mismatches = 0;
    // Bytes start at 1 because a zero byte would end the text early.
    for (int a = 1; a < 256; ++a) {
        s[0] = static_cast<unsigned char>(a);
        s[1] = 0;
        mismatches += is_utf8_string(reinterpret_cast<char *>(s)) != well_formed(s);
        for (int b = 1; b < 256; ++b) {
            s[1] = static_cast<unsigned char>(b);
            s[2] = 0;
            mismatches += is_utf8_string(reinterpret_cast<char *>(s)) != well_formed(s);
            // Only three-byte leads get a third byte, which keeps the loop at about 16 * 255 * 255
            // three-byte texts on top of all one- and two-byte ones.
            if (a < 0xE0 || a > 0xEF)
                continue; // three-byte leads only
            for (int c = 1; c < 256; ++c) {
                s[2] = static_cast<unsigned char>(c);
                s[3] = 0;
                mismatches += is_utf8_string(reinterpret_cast<char *>(s)) != well_formed(s);
            }
        }
    }
    EXPECT_EQ(mismatches, 0);
}

TEST(Utf8, AgreesWithTheStandardsTableForFourByteSequences) {
    // Values at and around the table's range boundaries, so each four-byte lead is tried with 10 *
    // 10 * 10 combinations, 16000 texts in all.
    const unsigned char edges[] = {0x01, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xFF};
    unsigned char s[6] = {};
    long mismatches = 0;
    for (int a = 0xF0; a < 256; ++a)
        for (unsigned char b : edges)
            for (unsigned char c : edges)
                for (unsigned char d : edges) {
                    s[0] = static_cast<unsigned char>(a), s[1] = b, s[2] = c, s[3] = d, s[4] = 0;
                    mismatches += is_utf8_string(reinterpret_cast<char *>(s)) != well_formed(s);
                }
    EXPECT_EQ(mismatches, 0);
}

} // namespace
