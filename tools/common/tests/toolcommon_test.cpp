// The option numbers of the tools, in process: in the target build too, where
// long is 32 bits wide.
#include <toolcommon/toolcommon.h>

#include <gtest/gtest.h>

#include <cstdint>

namespace {

TEST(ToolNumbers, AreReadWithTheirBaseAndRefusedBeyondTheirWidthOnEveryBuild) {
    struct Case {
        const char *text;
        uint64_t max;
        bool ok;
        uint64_t value;
    };
    constexpr uint64_t k16 = 0xFFFF, k32 = 0xFFFFFFFF;
    const Case cases[] = {
        {"0", k16, true, 0},
        {"65535", k16, true, 0xFFFF},
        {"0xffff", k16, true, 0xFFFF},
        {"0177777", k16, true, 0xFFFF},
        {"65536", k16, false, 0},
        {"0x10000", k16, false, 0},
        {"4294967295", k32, true, 0xFFFFFFFF},
        {"4294967296", k16, false, 0}, // 2^32: 0 when cut, 0xFFFF when saturated
        {"4294967296", k32, false, 0},
        {"4294967297", k32, false, 0},
        {"18446744073709551615", k32, false, 0},
        {"18446744073709551616", k32, false, 0}, // beyond 64 bits
        {"99999999999999999999999", UINT64_MAX, false, 0},
        {"18446744073709551615", UINT64_MAX, true, UINT64_MAX},
        {"-1", k16, false, 0},
        {"-4294967296", k32, false, 0},
        {"-18446744073709551615", k16, false, 0}, // 1 once negated in 64 bits
        {" -1", k16, false, 0},
        {"-0", k16, false, 0},
        {"+12", k16, true, 12},
        {"255", 0xFF, true, 255},
        {"256", 0xFF, false, 0},
        {" 12", k16, true, 12},
        {"12abc", k16, false, 0}, // not 12
        {"12 ", k16, false, 0},
        {"abc", k16, false, 0}, // no digit: not 0
        {"0x", k16, false, 0}, // not the 0 before the x
        {"0x1g", k16, false, 0},
        {"", k16, false, 0},
        {" ", k16, false, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        uint64_t v = 77;
        EXPECT_EQ(toolcommon::parse_number(c.text, c.max, &v), c.ok);
        EXPECT_EQ(v, c.ok ? c.value : 77) << "nothing stored when refused";
    }
}

} // namespace
