// String, memory, character and number routines of the loader.
#include <gtest/gtest.h>

#include <cstring>

#include "core/rt.h"

namespace {

// stricmp returns the difference of the first differing characters, and a shorter string compares
// by its terminating zero, so "ab" against "abc" gives -'c'. str_nocase_mismatch gives the index
// of the first difference: 0 for strings equal apart from case, and 4 when "boot" is a prefix of
// "bootm".
TEST(Strings, CaseInsensitiveCompareAndMismatch) {
    EXPECT_EQ(olm::stricmp("Olm", "OLM"), 0);
    EXPECT_EQ(olm::stricmp("abc", "abd"), 'c' - 'd');
    EXPECT_EQ(olm::stricmp("ab", "abc"), -'c');
    EXPECT_EQ(olm::strnicmp("HWRevision", "hwrevisionX", 10), 0);
    EXPECT_EQ(olm::str_nocase_mismatch("mdio-read", "mdio-write"), 5u);
    EXPECT_EQ(olm::str_nocase_mismatch("Boot", "BOOT"), 0u);
    EXPECT_EQ(olm::str_nocase_mismatch("boot", "bootm"), 4u);
}

TEST(Strings, CopiesAndLengths) {
    char buf[8];
    std::memset(buf, 'x', sizeof buf);
    // With a short source, strncpy pads with zeros up to n and leaves the bytes past n untouched.
    // With a longer source, only the first n bytes are copied.
    olm::strncpy(buf, "ab", 6);
    EXPECT_EQ(std::memcmp(buf, "ab\0\0\0\0xx", 8), 0);
    olm::strncpy(buf, "abcdefgh", 3);
    EXPECT_EQ(std::memcmp(buf, "abc", 3), 0);
    // A null pointer has length 0, and strnlen never counts past its limit.
    EXPECT_EQ(olm::strlen(nullptr), 0u);
    EXPECT_EQ(olm::strnlen("abc", 8), 3u);
    EXPECT_EQ(olm::strnlen("abc", 3), 3u);
    EXPECT_EQ(olm::strnlen("abc", 2), 2u);
    char s[16] = "mtd";
    olm::strcat(s, "1");
    EXPECT_STREQ(s, "mtd1");
    EXPECT_EQ(olm::strspn("  \tx", " \t"), 3u);
    EXPECT_EQ(olm::strcspn("key=value", "="), 3u);
}

// memcmp must give only -1, 0 or 1, and it compares bytes as unsigned, since 0xF0 is above 0x03.
TEST(Strings, MemoryCompareGivesOneOrMinusOne) {
    EXPECT_EQ(olm::memcmp("\x01\x02", "\x01\x03", 2), -1);
    EXPECT_EQ(olm::memcmp("\x01\xF0", "\x01\x03", 2), 1);
    EXPECT_EQ(olm::memcmp("ab", "ab", 2), 0);
}

// Leading and repeated separators are skipped. After the last token, every further call keeps
// returning null.
TEST(Strings, TokenizerEndsAndStaysEnded) {
    char line[] = "  set  name value ";
    EXPECT_STREQ(olm::strtok(line, " "), "set");
    EXPECT_STREQ(olm::strtok(nullptr, " "), "name");
    EXPECT_STREQ(olm::strtok(nullptr, " "), "value");
    EXPECT_EQ(olm::strtok(nullptr, " "), nullptr);
    EXPECT_EQ(olm::strtok(nullptr, " "), nullptr);
}

// is_punct takes only part of ASCII punctuation: '"', '/' and '@' are in, while '!' and '[' are
// out. is_text_char accepts a newline but not a tab.
TEST(Characters, Classes) {
    EXPECT_FALSE(olm::is_punct('!'));
    EXPECT_TRUE(olm::is_punct('"'));
    EXPECT_TRUE(olm::is_punct('/'));
    EXPECT_TRUE(olm::is_punct('@'));
    EXPECT_FALSE(olm::is_punct('['));
    EXPECT_TRUE(olm::is_text_char('\n'));
    EXPECT_FALSE(olm::is_text_char('\t'));
    EXPECT_TRUE(olm::isxdigit('f'));
    EXPECT_FALSE(olm::isxdigit('g'));
    EXPECT_EQ(olm::toupper('z'), 'Z');
    EXPECT_EQ(olm::toupper('{'), '{');
}

// Digits above 9 are written in upper case, up to base 36, and the full 32-bit range is handled.
TEST(Numbers, TextOfNumbers) {
    char buf[40];
    EXPECT_STREQ(olm::number_to_text(0, buf, 10), "0");
    EXPECT_STREQ(olm::number_to_text(255, buf, 16), "FF");
    EXPECT_STREQ(olm::number_to_text(5, buf, 2), "101");
    EXPECT_STREQ(olm::number_to_text(4294967295u, buf, 10), "4294967295");
    EXPECT_STREQ(olm::number_to_text(35, buf, 36), "Z");
}

// parse_uint_auto skips leading blanks and stops at ',', ':' or a blank after the digits. It fails
// on another trailing letter or a bare "0x", and on failure the output keeps 0xEEEE. 4294967296
// wraps to 0 and still counts as success.
TEST(Numbers, ParseUintAuto) {
    struct Case {
        const char *text;
        int ok;
        uint32_t value;
    } cases[] = {
        {" 0x1F", 1, 31},  {"12,3", 1, 12}, {"12g", 0, 0}, {"", 0, 0},           {"7:8", 1, 7},
        {"0X10 x", 1, 16}, {"\t42", 1, 42}, {"0xg", 0, 0}, {"4294967296", 1, 0},
    };
    for (const auto &c : cases) {
        uint32_t v = 0xEEEE;
        EXPECT_EQ(olm::parse_uint_auto(c.text, &v), c.ok) << c.text;
        EXPECT_EQ(v, c.ok ? c.value : 0xEEEEu) << c.text;
    }
    uint32_t v = 0;
    EXPECT_EQ(olm::parse_uint_auto(nullptr, &v), 0);
    EXPECT_EQ(olm::parse_uint("ff", &v, 16), 1);
    EXPECT_EQ(v, 255u);
    EXPECT_EQ(olm::parse_uint("9", &v, 8), 0);
}

// str_to_long accepts a sign and a 0x prefix in base 16 and stops at the first digit outside the
// base, such as '9' in base 8. Null or empty text gives 0.
TEST(Numbers, StrToLong) {
    EXPECT_EQ(olm::str_to_long("  -0x10", 16), -16);
    EXPECT_EQ(olm::str_to_long("19", 8), 1);
    EXPECT_EQ(olm::str_to_long("+12abc", 10), 12);
    EXPECT_EQ(olm::str_to_long("7fffffff", 16), 0x7FFFFFFF);
    EXPECT_EQ(olm::str_to_long(nullptr, 10), 0);
    EXPECT_EQ(olm::str_to_long("", 10), 0);
    EXPECT_EQ(olm::atoi(" 42x"), 42);
}

// In base 0, 0x means hex and a leading 0 means octal. When "0x" has no hex digit after it, the
// end points at the 'x', since only the 0 was taken. Values past 32 bits wrap, so 4294967297 gives
// 1.
TEST(Numbers, StrToUlong) {
    const char *end = nullptr;
    EXPECT_EQ(olm::str_to_ulong("0x1Fz", &end, 0), 31u);
    EXPECT_EQ(*end, 'z');
    EXPECT_EQ(olm::str_to_ulong("017", &end, 0), 15u);
    EXPECT_EQ(olm::str_to_ulong("0xz", &end, 0), 0u);
    EXPECT_EQ(*end, 'x');
    EXPECT_EQ(olm::str_to_ulong("129", nullptr, 10), 129u);
    EXPECT_EQ(olm::str_to_ulong("4294967297", nullptr, 10), 1u);
    EXPECT_EQ(olm::str_to_ulonglong("0x123456789", &end, 0), 0x123456789ull);
    EXPECT_EQ(*end, 0);
}

} // namespace
