/*
 * Table-driven tests of format_text: each case formats into a buffer eight bytes longer than the
 * size passed and pre-filled with '#'. It then checks the returned length, the text, the
 * terminator, and that the extra bytes stay untouched.
 */
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "text_format.h"

namespace {

using bootcopy::format_text;
using bootcopy::FormatArg;

struct FormatCase {
    const char *name;
    const char *fmt;
    std::vector<FormatArg> args;
    size_t size;
    std::string want;
};

class TextFormat : public testing::TestWithParam<FormatCase> {};

TEST_P(TextFormat, FormatsBoundedAndTerminated) {
    const FormatCase &c = GetParam();
    // The eight guard bytes past c.size catch any write beyond the declared size, including for
    // size 0.
    std::string buf(c.size + 8, '#');
    const size_t n = format_text(buf.data(), c.size, c.fmt, c.args.data(), c.args.size());
    EXPECT_EQ(c.want.size(), n);
    EXPECT_EQ(c.want, std::string(buf.data(), n));
    if (c.size) {
        // n is at most size - 1, so the NUL always lies inside the declared buffer.
        EXPECT_EQ('\0', buf[n]);
    }
    EXPECT_EQ(std::string(8, '#'), buf.substr(c.size)) << "wrote past the buffer";
}

// Truncation keeps size - 1 characters: a size of 6 leaves room for 5, so "v=11581" becomes
// "v=115".
const FormatCase format_cases[] = {
    {"selected_line",
     "Selected Olm%d: %d (%s)",
     {FormatArg::of_int(1), FormatArg::of_int(11580), FormatArg::of_text("0:APPSBL_B")},
     512,
     "Selected Olm1: 11580 (0:APPSBL_B)"},
    {"zero", "%d", {FormatArg::of_int(0)}, 16, "0"},
    {"negative", "%d", {FormatArg::of_int(-42)}, 16, "-42"},
    {"int_min", "%d", {FormatArg::of_int(INT_MIN)}, 16, "-2147483648"},
    {"unsigned_max", "%u", {FormatArg::of_unsigned(UINT_MAX)}, 16, "4294967295"},
    {"percent", "100%%", {}, 16, "100%"},
    {"missing_argument_prints_nothing", "a%db%s", {}, 16, "ab"},
    {"wrong_kind_prints_nothing", "[%s]", {FormatArg::of_int(5)}, 16, "[]"},
    {"null_text_prints_nothing", "[%s]", {FormatArg::of_text(nullptr)}, 16, "[]"},
    {"unknown_conversion_kept", "%x%d", {FormatArg::of_int(3)}, 16, "%x3"},
    {"trailing_percent_dropped", "ab%", {}, 16, "ab"},
    {"truncated_to_buffer", "%s", {FormatArg::of_text("0:APPSBL_B")}, 5, "0:AP"},
    {"truncated_inside_number", "v=%d", {FormatArg::of_int(11581)}, 6, "v=115"},
    {"one_byte_buffer_holds_only_nul", "abc", {}, 1, ""},
    {"zero_size_writes_nothing", "abc", {}, 0, ""},
};

INSTANTIATE_TEST_SUITE_P(Cases, TextFormat, testing::ValuesIn(format_cases),
                         [](const testing::TestParamInfo<FormatCase> &info) {
                             // Test names come from the case names, so those must be unique and
                             // valid identifiers.
                             return std::string(info.param.name);
                         });

} // namespace
