// The tool's walk of a radio environment buffer: the text of each parameter
// type and the messages for buffers that do not add up, never reading past the
// bytes it is given (the buffers here are exactly their size, so AddressSanitizer
// sees any read beyond them).
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "le_bytes.h"
#include "radio_env_print.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Head and tail in one buffer sized at once: g++ 12 takes an insert behind a
// small vector of known size for a copy past it (-Warray-bounds).
Bytes joined(const Bytes &head, const Bytes &tail) {
    Bytes b(head.size() + tail.size());
    std::copy(head.begin(), head.end(), b.begin());
    // The tail starts right after the head; the offset is cast because iterator arithmetic takes a
    // signed difference.
    std::copy(tail.begin(), tail.end(), b.begin() + static_cast<long>(head.size()));
    return b;
}

// A parameter is a type byte, one length byte, then the value. The length is cut to 8 bits, so the
// count matches the value only up to 255 bytes.
Bytes param(uint8_t type, Bytes value) {
    return joined({type, static_cast<uint8_t>(value.size())}, value);
}

// The four bytes store_le32 writes for v, used for entry lengths and 32-bit parameter values
// alike.
Bytes u32(uint32_t v) {
    Bytes b(4);
    airconf::store_le32(b.data(), v);
    return b;
}

// An entry is a type byte, the body length as four bytes from u32, then every parameter back to
// back. For example, entry(1, {param(8, {1})}) is 1, the length 3 in four bytes, then 8, 1, 1:
// eight bytes in all.
Bytes entry(uint8_t type, std::initializer_list<Bytes> params) {
    Bytes body;
    for (const Bytes &p : params)
        body.insert(body.end(), p.begin(), p.end());
    Bytes b{type};
    Bytes len = u32(static_cast<uint32_t>(body.size()));
    b.insert(b.end(), len.begin(), len.end());
    b.insert(b.end(), body.begin(), body.end());
    return b;
}

// A header whose entry-byte count is the entries' size unless given.
Bytes report(std::initializer_list<Bytes> entries, long entry_bytes = -1) {
    Bytes body;
    for (const Bytes &e : entries)
        body.insert(body.end(), e.begin(), e.end());
    // The 14-byte header is all zero except the entry count in its first two bytes and the
    // entry-byte count at bytes 10 to 13. Passing entry_bytes lets a case claim more bytes than
    // follow, as EntryBytesBeyondTheBuffer does with 5000.
    Bytes b(14, 0);
    airconf::store_le16(b.data(), static_cast<uint16_t>(entries.size()));
    airconf::store_le32(b.data() + 10, entry_bytes < 0 ? static_cast<uint32_t>(body.size())
                                                       : static_cast<uint32_t>(entry_bytes));
    return joined(b, body);
}

std::string printed(const Bytes &buf) {
    // Exactly the buffer's bytes on the heap.
    auto *copy = static_cast<uint8_t *>(std::malloc(buf.size() ? buf.size() : 1));
    if (!buf.empty())
        std::memcpy(copy, buf.data(), buf.size());
    char *text = nullptr;
    size_t len = 0;
    // open_memstream gathers the printed text in memory. text and len hold it only after fclose,
    // which is why the string is built afterwards and this caller frees text.
    std::FILE *out = open_memstream(&text, &len);
    airconfutil::print_radio_env(out, copy, buf.size());
    std::fclose(out);
    std::string s(text, len);
    std::free(text);
    std::free(copy);
    return s;
}

// name becomes the test's suffix through the lambda that closes the instantiation.
struct Case {
    const char *name;
    Bytes buffer;
    std::string text;
};

class RadioEnvPrint : public ::testing::TestWithParam<Case> {};

TEST_P(RadioEnvPrint, PrintsTheEntriesItCanReadAndSaysWhereTheBufferDoesNotAddUp) {
    EXPECT_EQ(printed(GetParam().buffer), GetParam().text);
}

// The cases end with kRest wherever the walk stops before the declared entry bytes are used. They
// add kParamSize where a parameter or entry head runs past what is left.
const std::string kRest = "ERR: There is a rest in the radio src buffer.\n";
const std::string kParamSize = "ERR: Parameter size is not zero. Quit evaluation.\n";

// Worked values: the RSSI byte 0xce prints -50 as a signed byte. The Age 3723456 ms is 1 h 2 min 3
// s 456 ms. The Freq bytes 85 09 are 0x0985, which is 2437. The Noise bytes ce ff are -50 and cd
// ff are -51 as 16-bit values. In ParameterPastItsEntry, the first entry holds 4 bytes, but its
// parameter claims 3 after a two-byte head. EntryHeadCutShort ends with three bytes, fewer than a
// five-byte entry head. The 13-byte buffer is shorter than the 14-byte header.
INSTANTIATE_TEST_SUITE_P(
    Tool, RadioEnvPrint,
    ::testing::Values(
        Case{"EveryParameterType",
             report({entry(2, {param(1, {'N', 'e', 't', 0}), param(2, {0xce}),
                               param(3, {0x0a, 0x11, 0x22, 0x33, 0x44, 0x55}), param(4, u32(0x7f)),
                               param(5, {6, 4, 9}), param(6, u32(3723456)), param(7, u32(999)),
                               param(8, {1}), param(8, {3}), param(9, u32(0xffffffff)),
                               param(10, {0x85, 0x09}), param(11, {92}), param(12, {0xce, 0xff}),
                               param(12, {0xcd, 0xff})})}),
             "Radio Type = 2 (AP)\n"
             "  SSID   : 'Net'\n"
             "  RSSI   : -50 dBm\n"
             "  MAC    : 0a:11:22:33:44:55\n"
             "  Mode   : 11abgnacaxbe (0x7f)\n"
             "  Channel: 6 [4,9]\n"
             "  Age    : 01.02.03:456\n"
             "  Blocked: 00.00.00:999\n"
             "  Band   : 2.4 GHz\n"
             "  Band   : 5.0 GHz\n"
             "  Caps   : WPA WPA2 WME WPS QCA VEK VEKWDS2 PRIV STBC TXBF LDPC MUMIMO RRM FBT BTM "
             "256QAM 1024QAMWPA3 (0xffffffff)\n"
             "  Freq.  : 2437 MHz\n"
             "  Quality: 92\n"
             "  Noise  : -50 (perhaps NF calibration did not complete)\n"
             "  Noise  : -51\n"},
        Case{"AllEntryTypes",
             report({entry(1, {}), entry(3, {}), entry(4, {}), entry(5, {}), entry(6, {}),
                     entry(7, {}), entry(8, {}), entry(9, {})}),
             "Radio Type = 1 (SELF)\nRadio Type = 3 (CLIENT)\nRadio Type = 4 (MICROWAVE)\n"
             "Radio Type = 5 (TV)\nRadio Type = 6 (RADAR)\nRadio Type = 7 (RADIO)\n"
             "Radio Type = 8 (BLUETOOTH)\nRadio Type = 9 (UNSPECIFIC)\n"},
        Case{"InvalidEntryType", report({entry(1, {}), entry(10, {})}),
             "Radio Type = 1 (SELF)\nERR: Radio Type = 10 (INVALID). Quit evaluation.\n" + kRest},
        Case{"InvalidParameterType", report({entry(2, {param(1, {0}), param(14, {1})})}),
             "Radio Type = 2 (AP)\n  SSID   : ''\n  Param: 14 (INVALID). Quit evaluation.\n" +
                 kRest},
        Case{"ParameterPastItsEntry",
             report({Bytes{1, 4, 0, 0, 0, 5, 3, 1, 2}, entry(1, {param(8, {1})})}),
             "Radio Type = 1 (SELF)\n" + kParamSize + kRest},
        Case{"EntryLongerThanTheBuffer", report({Bytes{2, 0xe8, 3, 0, 0, 1, 2, 'x', 0}}),
             "Radio Type = 2 (AP)\n  SSID   : 'x'\n" + kParamSize + kRest},
        Case{"EntryBytesBeyondTheBuffer", report({entry(1, {param(11, {7})})}, 5000),
             "Radio Type = 1 (SELF)\n  Quality: 7\n" + kRest},
        Case{"EntryHeadCutShort", report({entry(1, {}), Bytes{2, 1, 0}}),
             "Radio Type = 1 (SELF)\nRadio Type = 2 (AP)\n" + kParamSize + kRest},
        Case{"ShortValuesReadAsZeroBeyondTheirLength",
             report({entry(2, {param(3, {0xab}), param(5, {36}), param(6, {1}),
                               param(1, {'a', 'b'})})}),
             "Radio Type = 2 (AP)\n  MAC    : ab:00:00:00:00:00\n  Channel: 36 [0,0]\n"
             "  Age    : 00.00.00:001\n  SSID   : 'ab'\n"},
        Case{"HeaderOnly", report({}), ""}, Case{"ShorterThanAHeader", Bytes(13, 0), ""}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(RadioEnvPrintRaw, UnknownParameterIsDumpedSixteenBytesALine) {
    // Twenty value bytes, 60 to 79 (0x3c to 0x4f), so the dump needs one full line of 16 and a
    // short line of 4.
    Bytes value;
    for (int i = 0; i < 20; ++i)
        value.push_back(static_cast<uint8_t>(60 + i));
    std::string text = printed(report({entry(9, {param(13, value)})}));
    // The address changes from run to run, so it is matched by [0-9a-f]+. The text column expects
    // dots for 3c to 3f and characters from 40 on. After 4f, the 37 spaces plus one more put LMNO
    // in the same column as the full line's text.
    std::regex want("Radio Type = 9 \\(UNSPECIFIC\\)\n"
                    "  \\?\\?\\?\\?\\?\\?\\?: 60\n"
                    "    0x0x[0-9a-f]+: 3c 3d 3e 3f 40 41 42 43 44 45 46 47 48 49 4a 4b  "
                    "\\.\\.\\.\\.@ABCDEFGHIJK\n"
                    "    0x0x[0-9a-f]+: 4c 4d 4e 4f {37} LMNO\n");
    // On failure the real text is streamed, showing the actual address and spacing.
    EXPECT_TRUE(std::regex_match(text, want)) << text;
}

} // namespace
