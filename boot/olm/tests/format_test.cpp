// The loader's formatter against the C library on the conversions both
// share, and on its own conversions and bounds.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "board/sim/sim.h"
#include "core/rt.h"
#include "drivers/serial.h"

namespace {

// Each value is passed as unsigned whatever the conversion, and both formatters read the same
// vararg. So 0x80000000u under %d prints the most negative int on both.
struct IntCase {
    const char *format;
    unsigned value;
};

const IntCase shared_int_cases[] = {
    {"%d", 0},          {"%d", 42},          {"%d", static_cast<unsigned>(-42)},
    {"%d", 2147483647}, {"%d", 0x80000000u}, {"%i", 7},
    {"%5d", 42},        {"%-5d|", 42},       {"%05d", 42},
    {"%3d", 12345},     {"%u", 4294967295u}, {"%10u", 123},
    {"%X", 0},          {"%X", 0xDEADBEEF},  {"%8X", 0xBEEF},
    {"%08X", 0xBEEF},   {"%-8X|", 0xBEEF},   {"%o", 8},
    {"%#o", 8},         {"%#o", 0},          {"%6o", 511},
    {"%c", 'A'},        {"100%%", 0},        {"abc %d def", 5},
    {"%ld", 77},        {"%hX", 0xAB},
};

// The host snprintf is the reference; both sides get the same 64-byte buffer size and arguments.
TEST(FormatShared, IntegerConversionsMatchTheCLibrary) {
    for (const auto &c : shared_int_cases) {
        char ours[64], theirs[64];
        olm::snprintf(ours, sizeof ours, c.format, c.value);
        ::snprintf(theirs, sizeof theirs, c.format, c.value);
        EXPECT_STREQ(ours, theirs) << c.format << " of " << c.value;
    }
}

struct StrCase {
    const char *format;
    const char *value;
};

const StrCase shared_str_cases[] = {
    {"%s", "hello"},   {"%s", ""},         {"%8s", "hello"},     {"%-8s|", "hello"},
    {"%.3s", "hello"}, {"%8.3s", "hello"}, {"%-8.3s|", "hello"}, {"[%s] read failed\n", "EnvInit"},
    {"%.0s", "x"},
};

TEST(FormatShared, StringConversionsMatchTheCLibrary) {
    for (const auto &c : shared_str_cases) {
        char ours[64], theirs[64];
        olm::snprintf(ours, sizeof ours, c.format, c.value);
        ::snprintf(theirs, sizeof theirs, c.format, c.value);
        EXPECT_STREQ(ours, theirs) << c.format;
    }
}

// Formats into a 512-byte buffer through the va_list entry point and returns the text up to the
// first NUL.
std::string fmt(const char *format, ...) {
    char buf[512];
    va_list ap;
    va_start(ap, format);
    olm::vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    return buf;
}

// Here the loader departs from the C library. %x prints upper-case digits. Width and zero padding
// count digits only, and the 0x prefix is added outside them, so "%#06x" pads to six digits and
// then adds the prefix. A minus sign goes before any padding. Precision on %d pads with spaces. %+
// adds a sign to %u but not to %o. Width is ignored for %c. An unknown conversion prints its
// letter. A null %p or %s prints "(null)".
TEST(FormatOwn, NumbersFollowTheLoadersRules) {
    struct Case {
        std::string got, want;
    } cases[] = {
        {fmt("%x", 255), "FF"},
        {fmt("%#x", 255), "0xFF"},
        {fmt("%#06x", 255), "0x0000FF"},
        {fmt("%6x", 255), "    FF"},
        {fmt("%#6x", 255), "    0xFF"},
        {fmt("%-#6x|", 255), "0xFF    |"},
        {fmt("%5d", -42), "-   42"},
        {fmt("%05d", -42), "-00042"},
        {fmt("%-5d|", -42), "-42   |"},
        {fmt("%+d", 5), "+5"},
        {fmt("% d", 5), " 5"},
        {fmt("% +d", 5), "+5"},
        {fmt("%+ d", 5), "+5"},
        {fmt("%+u", 5), "+5"},
        {fmt("%.5d", 42), "   42"},
        {fmt("%b", 5), "101"},
        {fmt("%08b", 5), "00000101"},
        {fmt("%b", 0), "0"},
        {fmt("%#b", 5), "101"},
        {fmt("%+o", 8), "10"},
        {fmt("%5c|", 'x'), "x|"},
        {fmt("%q"), "q"},
        {fmt("%p", nullptr), "(null)"},
        {fmt("%#p", nullptr), "0x(null)"},
        {fmt("%8p|", nullptr), "  (null)|"},
        {fmt("%#P", reinterpret_cast<void *>(0xABCDu)), "0xABCD"},
        {fmt("%s", static_cast<const char *>(nullptr)), "(null)"},
        {fmt("%*d", 5, 42), "   42"},
        {fmt("%-*d|", 4, 7), "7   |"},
        {fmt("%*d|", -4, 7), "7   |"},
        {fmt("%.*s", 2, "abcd"), "ab"},
        {fmt("%#08X: %#08X ", 0x10u, 0xABCDu), "0x00000010: 0x0000ABCD "},
        {fmt("%4s:", "A1"), "  A1:"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.got, c.want);
}

// A tab pads with spaces to the next multiple of 4 and adds nothing when already on one: "ab" at 2
// gets two spaces, "abcd" at 4 gets none. A backspace drops the last character and does nothing at
// the start.
TEST(FormatOwn, TabsAndBackspacesEditThePosition) {
    EXPECT_EQ(fmt("ab\tc"), "ab  c");
    EXPECT_EQ(fmt("abcd\te"), "abcde");
    EXPECT_EQ(fmt("\tx"), "x");
    EXPECT_EQ(fmt("abc\bd"), "abd");
    EXPECT_EQ(fmt("\bx"), "x");
}

// %n prints nothing and stores the count written so far, 3 here.
TEST(FormatOwn, PositionConversionStoresCharactersSoFar) {
    int n = -1;
    EXPECT_EQ(fmt("abc%n|", &n), "abc|");
    EXPECT_EQ(n, 3);
}

// For %B the width is the byte count (1 when absent, taken from the arguments with *). ':'
// separates bytes with colons, otherwise with spaces. '-' reverses the order, '#' prefixes each
// byte with 0x, and a null pointer prints "(null)".
TEST(FormatOwn, HexDumpConversion) {
    const unsigned char six[] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
    const unsigned char two[] = {0x12, 0x34};
    const unsigned char one[] = {0xAB};
    EXPECT_EQ(fmt("%:6B", six), "00:11:22:33:44:55");
    EXPECT_EQ(fmt("%6B", six), "00 11 22 33 44 55");
    EXPECT_EQ(fmt("%-2B", two), "34 12");
    EXPECT_EQ(fmt("%#2B", two), "0x12 0x34");
    EXPECT_EQ(fmt("%B", one), "AB");
    EXPECT_EQ(fmt("%:*B", 2, two), "12:34");
    EXPECT_EQ(fmt("%4B", static_cast<const unsigned char *>(nullptr)), "(null)");
}

TEST(FormatOwn, RawWordConversionWritesSixBytes) {
    char buf[16];
    // Filling with 0x55 makes the comparison below catch a missing terminator or a stray byte.
    std::memset(buf, 0x55, sizeof buf);
    olm::snprintf(buf, sizeof buf, "%t", 0x11223344u);
    // The test expects the word's four bytes, low byte first, between two fixed bytes, then the
    // terminator.
    const unsigned char want[] = {0xAB, 0x44, 0x33, 0x22, 0x11, 0xBA, 0};
    EXPECT_EQ(std::memcmp(buf, want, sizeof want), 0);
}

// A buffer with a guard zone behind it: nothing may land there.
struct Guarded {
    // 100 usable bytes, followed by 64 guard bytes that stay 0x5A unless something writes past the
    // end.
    static constexpr size_t size = 100;
    char mem[size + 64];
    Guarded() { std::memset(mem, 0x5A, sizeof mem); }
    bool guard_intact() const {
        for (size_t i = size; i < sizeof mem; i++) {
            if (mem[i] != 0x5A)
                return false;
        }
        return true;
    }
};

// Each case asks for far more than 100 bytes, including a width too large for an int and raw words
// pushed past the end by padding. Each must stop inside the buffer, terminate it and return a
// positive count.
TEST(FormatBounds, WidthAndPrecisionPastTheBufferStayInside) {
    struct Case {
        const char *name;
        int (*run)(char *, size_t);
    } cases[] = {
        {"star width", [](char *b, size_t n) { return olm::snprintf(b, n, "%*d", 100000, 1); }},
        {"digit width",
         [](char *b, size_t n) { return olm::snprintf(b, n, "%99999999999999999999d", 1); }},
        {"zero width", [](char *b, size_t n) { return olm::snprintf(b, n, "%0500x", 1u); }},
        {"left width", [](char *b, size_t n) { return olm::snprintf(b, n, "%-500s|", "a"); }},
        {"precision", [](char *b, size_t n) { return olm::snprintf(b, n, "%.*d", 5000, 1); }},
        {"string precision",
         [](char *b, size_t n) {
             static char big[4000];
             std::memset(big, 'x', sizeof big - 1);
             return olm::snprintf(b, n, "%.*s", 3000, big);
         }},
        {"dump",
         [](char *b, size_t n) {
             static unsigned char bytes[1000];
             return olm::snprintf(b, n, "%:*B", 1000, bytes);
         }},
        {"raw words",
         [](char *b, size_t n) { return olm::snprintf(b, n, "%-*s%t%t", 90, "", 1u, 2u); }},
    };
    for (const auto &c : cases) {
        Guarded g;
        int kept = c.run(g.mem, Guarded::size);
        EXPECT_TRUE(g.guard_intact()) << c.name;
        // strnlen reaches 100 only if there is no NUL inside the buffer.
        size_t len = ::strnlen(g.mem, Guarded::size);
        EXPECT_LT(len, Guarded::size) << c.name << ": not terminated inside the buffer";
        EXPECT_GT(kept, 0) << c.name << ": a cut result reports the characters kept";
    }
}

// Sizes 1 to 11 cut the output inside each conversion in turn; every byte from size on must keep
// its 0x5A fill.
TEST(FormatBounds, SmallBuffersAreBoundedForEveryConversion) {
    for (size_t size = 1; size < 12; size++) {
        char mem[32];
        std::memset(mem, 0x5A, sizeof mem);
        olm::snprintf(mem, size, "%08d|%s|%#x|%:4B", 12345, "abcdefgh", 0xFFFFu, "abcd");
        for (size_t i = size; i < sizeof mem; i++)
            ASSERT_EQ(mem[i], 0x5A) << "size " << size;
        EXPECT_LT(::strnlen(mem, size), size);
    }
}

TEST(FormatBounds, BufferModeCutsAtTheReserve) {
    char buf[100];
    std::string text(200, 'a');
    int kept = olm::snprintf(buf, sizeof buf, text.c_str());
    // From 200 characters, the test expects 34 kept in a 100-byte buffer, and 0 returned for
    // output that fits.
    EXPECT_EQ(kept, 34);
    EXPECT_EQ(std::strlen(buf), 34u);
    EXPECT_EQ(olm::snprintf(buf, sizeof buf, "short"), 0);
}

TEST(FormatBounds, StringWithoutPrecisionFitsSmallBuffers) {
    char buf[8];
    olm::snprintf(buf, sizeof buf, "%s", "0123456789");
    // The test expects six characters in an 8-byte buffer, one fewer than the C library would
    // keep.
    EXPECT_STREQ(buf, "012345");
}

TEST(FormatBounds, SprintfTakesTheSizeOfItsArray) {
    char small[8];
    olm::sprintf(small, "%s", "0123456789");
    EXPECT_STREQ(small, "012345");
    char exact[16];
    // A 16-byte array takes the whole "1.11581".
    olm::sprintf(exact, "%d.%s", 1, "11581");
    EXPECT_STREQ(exact, "1.11581");
}

TEST(FormatBounds, EmptyOutputStillTerminatesTheBuffer) {
    char buf[8] = "garbage";
    // Even with nothing to write, the first byte must be overwritten with the terminator.
    olm::snprintf(buf, sizeof buf, "");
    EXPECT_STREQ(buf, "");
}

class Console : public ::testing::Test {
protected:
    // Each test captures console output in memory, and console_take_output returns and clears it.
    void SetUp() override { olm::sim::console_start_in_memory(); }
};

TEST_F(Console, PrintfSendsLineFeedsAsCarriageReturnLineFeed) {
    olm::printf("x\n");
    EXPECT_EQ(olm::sim::console_take_output(), "x\r\n");
    olm::printf("\n\r(Vek) Olm Revision: %s\n\r", "1.11581");
    // Only a line feed is expanded; a carriage return already present passes through unchanged, so
    // "\n\r" becomes "\r\n\r".
    EXPECT_EQ(olm::sim::console_take_output(), "\r\n\r(Vek) Olm Revision: 1.11581\r\n\r");
}

TEST_F(Console, LongPrintfIsSentInPiecesWithNothingLost) {
    std::string text;
    // The text uses only the letters a to z and has no '%', so passing it as a format is exact.
    for (int i = 0; i < 3000; i++)
        text += static_cast<char>('a' + i % 26);
    olm::printf(text.c_str());
    olm::printf("%s|%s", text.c_str(), "end");
    EXPECT_EQ(olm::sim::console_take_output(), text + text + "|end");
}

TEST_F(Console, HugeWidthOnTheConsoleIsBoundedByTheBuffer) {
    olm::printf("%*d", 1 << 30, 7);
    std::string out = olm::sim::console_take_output();
    EXPECT_LE(out.size(), olm::PRINTF_BUFFER_SIZE);
    // The last character is the digit, so the padding is what gets cut and the value survives.
    EXPECT_EQ(out.back(), '7');
}

// Calls the engine in console mode directly, so a test can choose the working buffer size.
int console_format(char *buffer, size_t size, const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    int r = olm::format_engine(olm::FORMAT_CONSOLE, buffer, size, format, ap);
    va_end(ap);
    return r;
}

TEST_F(Console, TinyConsoleBuffersSendEverythingAndStayInside) {
    // Sizes 1 to 3 cannot hold the output, yet all of "ab42c" with its CR LF must reach the
    // console and nothing may be written past size.
    for (size_t size = 1; size < 4; size++) {
        char mem[16];
        std::memset(mem, 0x5A, sizeof mem);
        console_format(mem, size, "ab%dc\n", 42);
        for (size_t i = size; i < sizeof mem; i++)
            ASSERT_EQ(mem[i], 0x5A) << "size " << size << " byte " << i;
        EXPECT_EQ(olm::sim::console_take_output(), "ab42c\r\n") << "size " << size;
    }
}

TEST_F(Console, RawBytesAndNulCharactersReachTheLine) {
    olm::printf("%c%t", 0, 0x00000041u);
    // The std::string length 7 keeps the embedded NUL bytes, so they are compared too.
    EXPECT_EQ(olm::sim::console_take_output(), std::string("\0\xAB\x41\0\0\0\xBA", 7));
}

} // namespace
