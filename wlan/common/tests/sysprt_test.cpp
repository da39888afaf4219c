// sysprt logger: sink messages, module filtering, console notices, hex dump.
#include <cctype>
#include <cstdio>
#include <cstring>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>
#include <testproc/process.h>

#include "console_capture.h"
#include "radiodcommon/sysprt.h"
#include "radiodcommon/util.h"

namespace {

using rdc_test::SinkRecord;
using rdc_test::take_console;

// getline drops the newlines, and a final newline yields no empty last line.
std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        lines.push_back(l);
    return lines;
}

// "<program>[<pid>]:hh:mm.ss/[ssss.mmm]: " ahead of a notice.
std::string prefix_re() {
    // A backslash goes before every non-alphanumeric character of the program path, so slashes,
    // dots and dashes match themselves in the regex; the uptime part in brackets is optional.
    std::string prog = program_invocation_name;
    std::string escaped;
    for (char c : prog) {
        if (!std::isalnum(static_cast<unsigned char>(c)))
            escaped += '\\';
        escaped += c;
    }
    return escaped + "\\[" + std::to_string(getpid()) +
           "\\]:\\d\\d:\\d\\d\\.\\d\\d(/\\[\\d{4,}\\.\\d{3}\\])?: ";
}

class SysprtTest : public ::testing::Test {
protected:
    // Draining the console after init keeps any init output out of the tests.
    void SetUp() override {
        ASSERT_TRUE(rdc_test::capture_console());
        sysprt_init(SinkRecord::sink);
        SinkRecord::reset();
        take_console();
    }
    void TearDown() override { sysprt_deinit(); }
    static const std::vector<std::string> &sunk() { return SinkRecord::messages(); }
};

TEST_F(SysprtTest, ModuleAtLevelZeroPassesOnlyErrorsAndCriticals) {
    // A new module starts at level 0, so only levels -1 and 0 reach the sink, tagged CRT and ERR.
    ASSERT_EQ(sysprt_module_register("wlan"), 0);
    for (int level = SYSPRT_LEVEL_CRITICAL; level <= SYSPRT_LEVEL_VERBOSE; ++level)
        _sysprt_print_i("wlan", level, "m%d", level);
    EXPECT_EQ(sunk(), (std::vector<std::string>{"[CRT]m-1", "[ERR]m0"}));

    SinkRecord::reset();
    // Setting a level prints a prefixed notice on the console.
    ASSERT_EQ(sysprt_module_set_level("wlan", SYSPRT_LEVEL_VERBOSE), 0);
    for (int level = SYSPRT_LEVEL_CRITICAL; level <= SYSPRT_LEVEL_VERBOSE; ++level)
        _sysprt_print_i("wlan", level, "m%d", level);
    EXPECT_EQ(sunk(),
              (std::vector<std::string>{"[CRT]m-1", "[ERR]m0", "[WRN]m1", "[INF]m2", "[VER]m3"}));
    EXPECT_TRUE(std::regex_match(
        take_console(),
        std::regex(prefix_re() + "Set level of module 'wlan' to level 'VERBOSE'\\.\n")));
}

TEST_F(SysprtTest, SetLevelClampsToZeroThroughThree) {
    struct Case {
        int requested;
        const char *stored_name;
        int stored;
    };
    ASSERT_EQ(sysprt_module_register("m"), 0);
    // Out-of-range requests are clamped: 7 is stored as 3 and -1 as 0, so a module level cannot go
    // below ERROR; 2 is stored unchanged.
    for (const Case &c : {Case{7, "VERBOSE", 3}, Case{-1, "ERROR", 0}, Case{2, "INFO", 2}}) {
        take_console();
        sysprt_module_set_level("m", c.requested);
        EXPECT_NE(take_console().find(std::string("to level '") + c.stored_name + "'"),
                  std::string::npos);
        sysprt_modules_dump();
        std::string dump = take_console();
        EXPECT_NE(dump.find("level: " + std::to_string(c.stored) + " (" + c.stored_name + ")"),
                  std::string::npos)
            << dump;
    }
}

TEST_F(SysprtTest, UnknownModuleIsRejectedOnConsoleAndNeverReachesSink) {
    // An unknown module is refused at any level, critical included, with only a console notice.
    _sysprt_print_i("nosuch", SYSPRT_LEVEL_CRITICAL, "lost");
    EXPECT_TRUE(sunk().empty());
    EXPECT_TRUE(std::regex_match(
        take_console(),
        std::regex(prefix_re() + "Received call for unknown module nosuch\\. REJECTED\\.\n")));
}

TEST_F(SysprtTest, MessagesWithoutModuleAreNeverFilteredAndAlwaysHasNoTag) {
    ASSERT_EQ(sysprt_module_register("quiet"), 0);
    // A null module is never filtered by level; sysprt_always and the unknown level 9 get no tag.
    _sysprt_print_i(nullptr, SYSPRT_LEVEL_VERBOSE, "v");
    sysprt_always("plain %s", "text");
    _sysprt_print_i(nullptr, 9, "odd level");
    EXPECT_EQ(sunk(), (std::vector<std::string>{"[VER]v", "plain text", "odd level"}));
}

TEST_F(SysprtTest, MessagesBeginWithFunctionAndLine) {
    // The macro adds the calling function (TestBody, the gtest test body) and its own line, which
    // is the line after this one.
    const int line = __LINE__ + 1;
    sysprt_err(nullptr, "failed with %d", -5);
    ASSERT_EQ(sunk().size(), 1u);
    EXPECT_EQ(sunk()[0], "[ERR]TestBody:" + std::to_string(line) + ": failed with -5");
    // The length passed to the sink equals the string length, with no terminator counted.
    EXPECT_EQ(SinkRecord::lengths()[0], sunk()[0].size());
}

TEST_F(SysprtTest, LongMessageIsCutAtBuffer) {
    std::string big(5000, 'x');
    _sysprt_print_i(nullptr, SYSPRT_LEVEL_ERROR, "%s", big.c_str());
    ASSERT_EQ(SinkRecord::lengths().size(), 1u);
    // A 4096-byte buffer holds 4095 characters: the five-character tag plus 4090 x.
    EXPECT_EQ(SinkRecord::lengths()[0], 4095u);
    EXPECT_EQ(sunk()[0], "[ERR]" + std::string(4090, 'x'));
    // The next short message is whole: the buffer was cleared.
    sysprt_always("short");
    EXPECT_EQ(sunk()[1], "short");
}

TEST_F(SysprtTest, LongModuleNameIsStoredCutAndFoundByItsFullName) {
    const std::string name40(40, 'n');
    const std::string name31(31, 'n');
    // Registering the same name twice succeeds and keeps one entry, stored cut to 31 characters.
    ASSERT_EQ(sysprt_module_register(name40.c_str()), 0);
    ASSERT_EQ(sysprt_module_register(name40.c_str()), 0);
    sysprt_modules_dump();
    auto lines = lines_of(take_console());
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(prefix_re() + "Registered sysprt modules:")));
    // The %-32s field pads the 31-character name with one space, and the format adds another
    // before level.
    EXPECT_EQ(lines[1], "Module: " + name31 + "  level: 0 (ERROR)");
    // Printing, setting the level and deregistering by the full 40-character name all reach the
    // shortened entry.
    _sysprt_print_i(name40.c_str(), SYSPRT_LEVEL_ERROR, "found");
    EXPECT_EQ(sunk(), (std::vector<std::string>{"[ERR]found"}));
    EXPECT_EQ(sysprt_module_set_level(name40.c_str(), 2), 0);
    EXPECT_EQ(sysprt_module_deregister(name40.c_str()), 0);
    take_console();
    sysprt_modules_dump();
    EXPECT_TRUE(
        std::regex_match(take_console(), std::regex(prefix_re() + "No modules registered\\.\n")));
}

TEST_F(SysprtTest, ModulesAreListedInRegistrationOrder) {
    for (const char *n : {"zeta", "alpha", "mid"})
        sysprt_module_register(n);
    // The dump keeps registration order, not name order, and shows each module's level.
    sysprt_module_set_level("alpha", 3);
    take_console();
    sysprt_modules_dump();
    auto lines = lines_of(take_console());
    ASSERT_EQ(lines.size(), 4u);
    char expect[80];
    std::snprintf(expect, sizeof expect, "Module: %-32s level: %d (%s)", "zeta", 0, "ERROR");
    EXPECT_EQ(lines[1], expect);
    std::snprintf(expect, sizeof expect, "Module: %-32s level: %d (%s)", "alpha", 3, "VERBOSE");
    EXPECT_EQ(lines[2], expect);
    std::snprintf(expect, sizeof expect, "Module: %-32s level: %d (%s)", "mid", 0, "ERROR");
    EXPECT_EQ(lines[3], expect);
}

TEST_F(SysprtTest, ModuleFunctionsReportMissingNames) {
    struct Case {
        int (*call)();
        const char *notice;
    };
    const Case cases[] = {
        {[] { return sysprt_module_register(nullptr); },
         "Cannot register sysprt module without name.\n"},
        {[] { return sysprt_module_register(""); },
         "Cannot register sysprt module without name.\n"},
        {[] { return sysprt_module_deregister(nullptr); },
         "Cannot deregister sysprt module without name.\n"},
        {[] { return sysprt_module_set_level(nullptr, 1); },
         "Cannot set loglevel for sysprt module without name.\n"},
        {[] { return sysprt_module_set_level("ghost", 1); },
         "Cannot find sysprt module with name 'ghost'.\n"},
    };
    for (const Case &c : cases) {
        // The notice follows the prefix, so only the end of the console output is compared.
        EXPECT_LT(c.call(), 0) << c.notice;
        std::string out = take_console();
        EXPECT_TRUE(out.size() > std::strlen(c.notice) &&
                    out.compare(out.size() - std::strlen(c.notice), std::string::npos, c.notice) ==
                        0)
            << out;
    }
}

TEST_F(SysprtTest, SecondInitIsRefusedAndDeinitForgetsModules) {
    sysprt_module_register("x");
    // A second init is refused with a notice and leaves the first sink in place.
    sysprt_init(nullptr);
    EXPECT_TRUE(std::regex_match(
        take_console(), std::regex(prefix_re() + "sysprt module is already initialized!\n")));
    sysprt_always("still"); // the first sink stays installed
    EXPECT_EQ(sunk(), (std::vector<std::string>{"still"}));
    // Deinit removes the sink and forgets the modules, but console output still works.
    sysprt_deinit();
    sysprt_always("dropped"); // no sink any more
    EXPECT_EQ(sunk().size(), 1u);
    sysprt_console("console %d", 1); // console output still works
    EXPECT_EQ(take_console(), "console 1");
    sysprt_init(SinkRecord::sink);
    take_console();
    sysprt_modules_dump();
    EXPECT_NE(take_console().find("No modules registered."), std::string::npos);
}

// Wraps the _v variants so a test can pass them a va_list; newline 1 adds a trailing newline.
void console_v(int newline, bool prefix, const char *format, ...) {
    va_list args;
    va_start(args, format);
    if (prefix)
        sysprt_console_with_prefix_v(format, args, newline);
    else
        sysprt_console_v(format, args, newline);
    va_end(args);
}

TEST_F(SysprtTest, DiscardDropsMessagesAndConsoleLinesUntilTurnedOff) {
    // While discarding, both sink messages and console output are dropped, prefixed or not.
    sysprt_test_discard(1);
    sysprt_always("dropped %d", 1);
    sysprt_console("dropped too");
    sysprt_console_with_prefix("and this");
    EXPECT_TRUE(sunk().empty());
    EXPECT_EQ(take_console(), "");
    sysprt_test_discard(0);
    sysprt_always("kept %d", 2);
    sysprt_console("seen");
    EXPECT_EQ(sunk(), std::vector<std::string>{"kept 2"});
    EXPECT_EQ(take_console(), "seen");
}

TEST_F(SysprtTest, ConsoleFunctionsWriteWithAndWithoutPrefix) {
    sysprt_console("a%s", "b");
    EXPECT_EQ(take_console(), "ab");
    console_v(1, false, "n%d", 1);
    EXPECT_EQ(take_console(), "n1\n");
    sysprt_console_with_prefix("p%d\n", 2);
    EXPECT_TRUE(std::regex_match(take_console(), std::regex(prefix_re() + "p2\n")));
    console_v(1, true, "q");
    EXPECT_TRUE(std::regex_match(take_console(), std::regex(prefix_re() + "q\n")));
    // A null format prints nothing.
    sysprt_console(nullptr);
    EXPECT_EQ(take_console(), "");
}

TEST_F(SysprtTest, LevelNamesAndParsing) {
    // Only -1 through 3 have names; every other value is INVALID.
    EXPECT_STREQ(sysprt_level_to_str(-2), "INVALID");
    EXPECT_STREQ(sysprt_level_to_str(-1), "CRITICAL");
    EXPECT_STREQ(sysprt_level_to_str(0), "ERROR");
    EXPECT_STREQ(sysprt_level_to_str(1), "WARNING");
    EXPECT_STREQ(sysprt_level_to_str(2), "INFO");
    EXPECT_STREQ(sysprt_level_to_str(3), "VERBOSE");
    EXPECT_STREQ(sysprt_level_to_str(4), "INVALID");

    struct Case {
        const char *text;
        int result;
        int level;
    };
    // Names match without regard to case and digits are parsed; the result is 0 for 4 and -2,
    // which are still written to the output.
    const Case cases[] = {{"critical", 1, -1}, {"Info", 1, 2}, {"VERBOSE", 1, 3}, {"3", 1, 3},
                          {"abc", 1, 0},       {"4", 0, 4},    {"255", 1, -1},    {"-1", 1, -1},
                          {"invalid", 1, 0},   {"-2", 0, -2}};
    for (const Case &c : cases) {
        // The 99 start value shows the output is written even when the result is 0.
        int8_t level = 99;
        EXPECT_EQ(sysprt_level_from_str(c.text, &level), c.result) << c.text;
        EXPECT_EQ(level, c.level) << c.text;
    }
    SinkRecord::reset();
    int8_t level = 0;
    EXPECT_EQ(sysprt_level_from_str(nullptr, &level), 0);
    // Each missing parameter is logged by name, run together when both are missing.
    EXPECT_EQ(sysprt_level_from_str("1", nullptr), 0);
    EXPECT_EQ(sysprt_level_from_str(nullptr, nullptr), 0);
    ASSERT_EQ(sunk().size(), 3u);
    EXPECT_TRUE(sunk()[0].ends_with(": Invalid param: str_param"));
    EXPECT_TRUE(sunk()[1].ends_with(": Invalid param: output"));
    EXPECT_TRUE(sunk()[2].ends_with(": Invalid param: str_paramoutput"));
    SinkRecord::reset();
    // An out-of-range number is logged as an error from the parser.
    sysprt_level_from_str("4", &level);
    ASSERT_EQ(sunk().size(), 1u);
    EXPECT_TRUE(sunk()[0].starts_with("[ERR]sysprt_level_from_str:"));
    EXPECT_TRUE(sunk()[0].ends_with(": Invalid parameter value 4."));
}

// Runs xxd on the same bytes; -g1 -u prints one upper-case byte per group.
std::vector<std::string> xxd_lines(const std::vector<unsigned char> &bytes) {
    // Writes the same bytes to a file so xxd can dump them for comparison.
    const char *path = "/var/tmp/dump.bin";
    std::FILE *f = std::fopen(path, "wb");
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
    return lines_of(testproc::run({"xxd", "-g1", "-u", path}).out);
}

std::vector<std::string> tokens(const std::string &s) {
    // Splitting on whitespace lets hex columns with different spacing compare equal.
    std::istringstream in(s);
    std::vector<std::string> t;
    for (std::string w; in >> w;)
        t.push_back(w);
    return t;
}

TEST_F(SysprtTest, HexDumpColumnsMatchXxd) {
    std::vector<unsigned char> all(256);
    for (int i = 0; i < 256; ++i)
        all[i] = static_cast<unsigned char>(i);
    for (size_t size : {size_t{1}, size_t{15}, size_t{16}, size_t{20}, size_t{256}}) {
        std::vector<unsigned char> bytes(all.begin(), all.begin() + static_cast<long>(size));
        if (size == 20)
            std::memcpy(bytes.data(), "Hello, dump world!\n\t", 20);
        // The 20-byte case dumps text under a label; without a label the header says memory.
        sysprt_console_memdump(bytes.data(), bytes.size(), size == 20 ? "greeting" : nullptr);
        auto ours = lines_of(take_console());
        auto ref = xxd_lines(bytes);
        ASSERT_FALSE(ref.empty()) << "xxd gave no output";
        // The dump adds a header line and two dash lines around the same number of rows as xxd.
        ASSERT_EQ(ours.size(), ref.size() + 3) << size;
        char addr[32];
        std::snprintf(addr, sizeof addr, "%p", static_cast<void *>(bytes.data()));
        EXPECT_TRUE(std::regex_match(ours[0], std::regex(prefix_re() + "Hexdump of " +
                                                         (size == 20 ? "greeting" : "memory") +
                                                         " with start adress '" + addr + "' \\(" +
                                                         std::to_string(size) + " bytes\\):")))
            << ours[0];
        EXPECT_EQ(ours[1], "-------");
        EXPECT_EQ(ours.back(), "-------");
        for (size_t i = 0; i < ref.size(); ++i) {
            const std::string &o = ours[i + 2], &r = ref[i];
            ASSERT_GE(o.size(), 61u) << o;
            std::string ref_offset = r.substr(0, 10); // xxd writes it in lower case
            for (char &c : ref_offset)
                c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            EXPECT_EQ(o.substr(0, 10), ref_offset) << "offset column";
            // Our hex column is 50 characters wide against xxd's 48, so only the tokens are
            // compared, and our character column starts one place later.
            EXPECT_EQ(tokens(o.substr(10, 50)), tokens(r.substr(10, 48))) << "hex column";
            EXPECT_EQ(o.substr(60), r.substr(59)) << "character column";
        }
        if (size == 20) {
            // 20 bytes take two rows, at offsets 0 and 0x10.
            EXPECT_EQ(ours[2].substr(0, 10), "00000000: ");
            EXPECT_EQ(ours[3].substr(0, 10), "00000010: ");
        }
    }
    // A null address prints only a notice.
    sysprt_console_memdump(nullptr, 4, "x");
    EXPECT_TRUE(std::regex_match(
        take_console(), std::regex(prefix_re() + "No memory address to dump provided!\n")));
}

TEST_F(SysprtTest, ConsoleDescriptorIsNamedInDescriptorListing) {
    std::FILE *out = std::tmpfile();
    ASSERT_NE(out, nullptr);
    // The listing names the console descriptor through the info callback with a path starting with
    // a slash; descriptor -1 gives nullptr.
    ASSERT_EQ(util_get_used_fds(0, nullptr, nullptr, sysprt_get_fd_info_string, nullptr, out), 0);
    std::rewind(out);
    std::string text;
    char buf[512];
    while (std::fgets(buf, sizeof buf, out))
        text += buf;
    std::fclose(out);
    EXPECT_NE(text.find("(Info: sysprt console fd [/"), std::string::npos) << text;
    EXPECT_EQ(sysprt_get_fd_info_string(-1), nullptr);
}

} // namespace
