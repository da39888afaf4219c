// The command lookup and the rows of the tables, and the handlers that run
// in process: dumps over RAM, the hidden test word, argument refusals of
// setenv and setmac, erase targets, the MDIO commands on the PHY model.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "board/memtest.h"
#include "board/copro.h"
#include "core/queue.h"
#include "drivers/mdio.h"
#include "image/handover.h"
#include "shell/tests/shell_fixture.h"
#include "store/flash.h"

namespace {

using namespace olm;

// The name and help text one main-table row must have; the table test compares each row with it,
// and the help test prints every row from it.
struct Row {
    const char *name, *help;
};

// The main table's rows in the order help and completion use, one for each of the 17 rows, so a
// row added to, moved in or dropped from shell_main_commands fails both tests that walk this list.
const Row main_rows[] = {
    {"help", "help"},
    {"dm", "dump mem 32 Bit <addr> <range>"},
    {"dh", "dump mem 16 Bit <addr> <range>"},
    {"db", "dump mem 8 Bit <addr> <range>"},
    {"sn", "scan nand"},
    {"mmd-read", "read mmd value <phy> <mmd> <reg>"},
    {"mmd-write", "write mmd mdio value <phy> <mmd> <reg> <value>"},
    {"erase", "Erase Flash <mtd>"},
    {"printenv", "print Env. Variables"},
    {"restart", "reboot Device"},
    {"setenv", "set Env. variable <var> <value>"},
    {"unsetenv", "unset Env. variable <var>"},
    {"go", "load & start kernel from mtd1"},
    {"setmac", "set mac addresses <addr> (like 12:23:40)"},
    {"mdio-read", "read 16-Bit mdio value"},
    {"mdio-write", "write 16-Bit mdio value"},
    {"copro", "prints coprocessor config"},
};

TEST(ShellTables, MainRowsInTheirOrderAndHiddenRows) {
    for (int i = 0; i < SHELL_MAIN_COMMANDS; i++) {
        SCOPED_TRACE(i);
        EXPECT_STREQ(shell_main_commands[i].name, main_rows[i].name);
        EXPECT_STREQ(shell_main_commands[i].help, main_rows[i].help);
        EXPECT_NE(shell_main_commands[i].handler, nullptr);
    }
    // The empty row must sit at index SHELL_MAIN_COMMANDS, which ties the constant to the table's
    // real length.
    EXPECT_EQ(shell_main_commands[SHELL_MAIN_COMMANDS].name, nullptr);
    // The rows whose work lives elsewhere call it.
    EXPECT_EQ(shell_main_commands[0].handler, shell_help);
    // Indexes follow main_rows: 5 and 6 are mmd-read and mmd-write, 14 and 15 are mdio-read and
    // mdio-write, 16 is copro.
    EXPECT_EQ(shell_main_commands[5].handler, mmd_read_command);
    EXPECT_EQ(shell_main_commands[6].handler, mmd_write_command);
    EXPECT_EQ(shell_main_commands[14].handler, mdio_read_command);
    EXPECT_EQ(shell_main_commands[15].handler, mdio_write_command);
    EXPECT_EQ(shell_main_commands[16].handler, copro_dump);
    const char *hidden[] = {"test", "new_memtest", "new_memtest4"};
    for (int i = 0; i < 3; i++) {
        EXPECT_STREQ(shell_hidden_commands[i].name, hidden[i]);
        EXPECT_STREQ(shell_hidden_commands[i].help, "\n");
    }
    // Index 0, the test word, has a handler local to the commands file, so only the two memory
    // tests are compared by address.
    EXPECT_EQ(shell_hidden_commands[1].handler, new_memtest);
    EXPECT_EQ(shell_hidden_commands[2].handler, new_memtest4);
    EXPECT_EQ(shell_hidden_commands[3].name, nullptr);
}

// Handlers that record their words.
std::vector<std::vector<std::string>> calls;
// Copies every word into strings, because shell_argv points into shell_line, which the next line
// overwrites; returns 0, so no failure is printed.
int record(int argc, char *argv[]) {
    calls.emplace_back(argv, argv + argc);
    return 0;
}
// Any non-zero result counts as failure: "fail" in the main table prints "<failed>", while
// "secret" in the hidden table fails without printing anything.
int record_fail(int argc, char *argv[]) {
    record(argc, argv);
    return 5;
}

const cmd_entry fake_main[] = {
    {"alpha", record, "first"}, {"fail", record_fail, "fails"}, {nullptr, nullptr, nullptr}};
const cmd_entry fake_hidden[] = {{"secret", record_fail, "\n"}, {nullptr, nullptr, nullptr}};

// Puts fake tables in place of the real ones (ShellTest's TearDown puts the saved ones back) and
// clears the recorded calls so each test sees only its own.
class Lookup : public ShellTest {
protected:
    void SetUp() override {
        ShellTest::SetUp();
        shell_commands[0] = fake_main;
        shell_commands[1] = fake_hidden;
        calls.clear();
    }
};

// Gives n words in all: "alpha" and then w1 to w(n-1), so words(3) is "alpha w1 w2".
std::string words(int n) {
    std::string s = "alpha";
    for (int i = 1; i < n; i++)
        s += " w" + std::to_string(i);
    return s;
}

// What the unknown-word case prints: the header and each fake_main row, with the name
// right-aligned to 15 columns; hidden rows are never listed.
const std::string FAKE_HELP = "       Commands   Description\n"
                              "       --------   -----------\n"
                              "          alpha   first\n"
                              "           fail   fails\n";

struct LineCase {
    const char *name;
    std::string keys;
    size_t calls;
    int argc; // of the last call
    // The output compared is only what the carriage return brings, because the test discards the
    // keys' echo before sending it.
    std::string output; // after the echo of the keys
};

// The 33-word line is refused before any handler runs, because the tokenizer counts every word
// even though it stores only 32; this case prints "<failed>" without the line end that a run
// command gives.
const LineCase line_cases[] = {
    {"main command", "alpha x y", 1, 3, "\n"},
    {"any case", "ALPHA", 1, 1, "\n"},
    {"blanks and tabs", "  alpha  \tx", 1, 2, "\n"},
    {"failing command", "fail", 1, 1, "\n<failed>"},
    {"hidden command: no line end, no failure", "secret 1", 1, 2, ""},
    {"unknown word: the help list", "beta", 0, 0, "\n" + FAKE_HELP},
    {"empty line", "", 0, 0, ""},
    {"blank line", "   ", 0, 0, ""},
    {"32 words run", words(32), 1, 32, "\n"},
    {"33 words are refused", words(33), 0, 0, "<failed>"},
};

class Line : public Lookup, public ::testing::WithParamInterface<LineCase> {};

// Whatever the case, a finished line leaves the editor empty with the cursor at 0, ready for the
// next line.
TEST_P(Line, CarriageReturnRunsTheLine) {
    const LineCase &c = GetParam();
    keys(c.keys);
    raw();
    EXPECT_EQ(keys("\r"), 1);
    EXPECT_EQ(text(), c.output);
    ASSERT_EQ(calls.size(), c.calls);
    if (c.calls) {
        EXPECT_EQ(int(calls.back().size()), c.argc);
    }
    EXPECT_EQ(shell_length, 0);
    EXPECT_EQ(shell_cursor, 0);
}

INSTANTIATE_TEST_SUITE_P(Lines, Line, ::testing::ValuesIn(line_cases),
                         [](const auto &info) { return case_name(info); });

// A terminal sending CR LF: the line feed starts the next line and the
// tokenizer drops it.
TEST_F(Lookup, CarriageReturnLineFeedTerminal) {
    // The line feed after the first carriage return becomes the first character of the second
    // line, and the tokenizer drops it, so the second call is {"alpha", "2"}; the final line feed
    // starts a third line that is not finished.
    EXPECT_EQ(keys("alpha 1\r\nalpha 2\r\n"), 2);
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1], (std::vector<std::string>{"alpha", "2"}));
    EXPECT_EQ(line(), "\n");
}

// Neither an empty word list nor an unknown word prints anything here, so the help list seen for
// an unknown word in the line cases is printed on the line-editing path, not by shell_run_command.
TEST_F(Lookup, RunCommandWithoutWordsOrUnknown) {
    shell_argc = 0;
    EXPECT_EQ(shell_run_command(), 1);
    char w[] = "nothing";
    shell_argv[0] = w;
    shell_argc = 1;
    EXPECT_EQ(shell_run_command(), 1);
    EXPECT_EQ(raw(), "");
}

} // namespace

class CommandRun : public ShellTest {
public:
    // Types the line, discards its echo, and returns only what the carriage return and the command
    // printed, with the carriage returns removed.
    std::string run(const std::string &l) {
        keys(l);
        raw();
        keys("\r");
        return text();
    }
    using ShellTest::keys;
};

namespace {

struct DumpCase {
    const char *name;
    std::string line;
    std::string output;
};

// The output of a refused dump: the line end, the error and the failure mark.
const std::string REFUSED = "\n\nERROR: address space or alignment\n<failed>";

// RAM byte 0x80000000+i holds i, so words read little-endian, as 0x03020100. The range counts
// 32-bit words whatever the width: db with a range of 2 gives 8 bytes, and a range of 1 gives 4
// bytes. Range 0 gives 16 words. Output lines break at 16-byte boundaries. Halfword and word dumps
// must be aligned. In the wrap cases the end passes 2^32: 0x80000000 + 4 * 0x40000000 comes back
// to 0x80000000, and 0xBFFF0000 + 4 * 0x14000000 lands on 0x0FFF0000.
const DumpCase dump_cases[] = {
    {"dm two words", "dm 0x80000000 2", "\n\n0x80000000: 0x03020100 0x07060504\n"},
    {"db 8 bytes on one line", "db 0x80000000 2",
     "\n\n0x80000000: 0x00 0x01 0x02 0x03 0x04 0x05 0x06 0x07\n"},
    {"dh 4 halfwords", "dh 0x80000000 2", "\n\n0x80000000: 0x0100 0x0302 0x0504 0x0706\n"},
    {"db at an odd address", "db 0x80000001 1", "\n\n0x80000001: 0x01 0x02 0x03 0x04\n"},
    {"dh at an odd address", "dh 0x80000001 1", REFUSED},
    {"dm misaligned", "dm 0x80000002 1", REFUSED},
    {"range 0 is 16 words", "dm 0x80000000 0",
     "\n\n0x80000000: 0x03020100 0x07060504 0x0B0A0908 0x0F0E0D0C"
     "\n0x80000010: 0x13121110 0x17161514 0x1B1A1918 0x1F1E1D1C"
     "\n0x80000020: 0x23222120 0x27262524 0x2B2A2928 0x2F2E2D2C"
     "\n0x80000030: 0x33323130 0x37363534 0x3B3A3938 0x3F3E3D3C\n"},
    {"db crosses a line", "db 0x8000000E 1", "\n\n0x8000000E: 0x0E 0x0F\n0x80000010: 0x10 0x11\n"},
    {"decimal address", "dm 2147483648 1", "\n\n0x80000000: 0x03020100\n"},
    {"leaves the RAM window", "dm 0x8FFFFFF0 8", REFUSED},
    {"outside every window", "dm 0x7FFFFFF0 1", REFUSED},
    {"area wraps past the top", "dm 0xFFFFFFF0 8", REFUSED},
    {"end wraps onto the start", "dm 0x80000000 0x40000000", REFUSED},
    {"end wraps into the window", "dm 0xBFFF0000 0x14000000", REFUSED},
};

class Dump : public CommandRun, public ::testing::WithParamInterface<DumpCase> {};

TEST_P(Dump, OverKnownRam) {
    // Seeds the 64 bytes that the largest passing case, range 0, reads.
    for (uint32_t i = 0; i < 64; i++)
        mem_write8(0x80000000u + i, uint8_t(i));
    EXPECT_EQ(run(GetParam().line), GetParam().output);
}

INSTANTIATE_TEST_SUITE_P(Dumps, Dump, ::testing::ValuesIn(dump_cases),
                         [](const auto &info) { return case_name(info); });

// The first carriage return runs the 64-word dump, and the second is already waiting, so the dump
// stops after printing the first address and a line end.
TEST_F(CommandRun, CarriageReturnStopsADump) {
    keys("dm 0x80000000 64");
    raw();
    // The carriage return is waiting when the dump begins.
    sim::console_feed("\r\r");
    char *l;
    shell_input_char(serial_getc(), &l);
    EXPECT_EQ(text(), "\n\n0x80000000:\n");
}

TEST_F(CommandRun, TestReadsTheWordAtThree) {
    // The word at offset 3, read little-endian from 0x44, 0x33, 0x22 and 0x11, is 0x11223344; like
    // the other hidden rows, the test word prints no leading line end.
    const uint8_t rom[8] = {0, 1, 2, 0x44, 0x33, 0x22, 0x11, 9};
    sim::rom_load(0, rom, sizeof rom);
    EXPECT_EQ(run("test"), "test ->  0x11223344");
}

TEST_F(CommandRun, HelpListsEveryRow) {
    std::string expected = "\n       Commands   Description\n       --------   -----------\n";
    for (const Row &r : main_rows) {
        char line[128];
        std::snprintf(line, sizeof line, "%15s   %s\n", r.name, r.help);
        expected += line;
    }
    // Typed in capitals to show that the lookup ignores case.
    EXPECT_EQ(run("HELP"), expected);
}

struct RefusalCase {
    const char *name;
    std::string line;
    std::string output;
};

// In the long setenv case, the words after the name take 200 + 1 + 55 = 256 characters of the
// line. "mdio-read 1" has too few words, so it prints only the line end and does not fail.
const RefusalCase refusal_cases[] = {
    {"setenv without a name", "setenv", "\n<failed>"},
    {"setenv over 255 characters", "setenv x " + std::string(200, 'a') + " " + std::string(55, 'b'),
     "\n<failed>"},
    {"unsetenv without a name", "unsetenv", "\n<failed>"},
    {"unsetenv with two", "unsetenv a b", "\n<failed>"},
    {"setmac of 7 characters", "setmac 12:34:5", "\n<failed>"},
    {"setmac with last digit 9", "setmac 12:34:59", "\n<failed>"},
    {"setmac without argument", "setmac", "\n<failed>"},
    {"setmac with two", "setmac 12:34:56 1", "\n<failed>"},
    {"erase without a target", "erase", "\n\nERROR: wrong partition\n<failed>"},
    {"erase of mtd0 at 0", "erase mtd0", "\n\nERROR: wrong partition\n<failed>"},
    {"erase of mtd6", "erase mtd6", "\n\nERROR: wrong partition\n<failed>"},
    {"erase of a word", "erase mtdx", "\n\nERROR: wrong partition\n<failed>"},
    {"erase without number", "erase mtd+", "\n\nERROR: wrong partition\n<failed>"},
    {"erase of another name", "erase nand1", "\n\nERROR: wrong partition\n<failed>"},
    {"erase with text behind", "erase mtd1x", "\n\nERROR: wrong partition\n<failed>"},
    {"mdio-read too few does nothing", "mdio-read 1", "\n"},
    {"mdio-read of no number", "mdio-read 1 zz", "\n<failed>"},
    {"mmd-write of no number", "mmd-write 1 2 3 q", "\n<failed>"},
};

class Refusal : public CommandRun, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(Refusal, PrintsAndFails) {
    // Row 0 starts at 0 and row 1 is a real partition, so "erase mtd1x" is refused only for its
    // trailing text; the queue check shows that no refusal sends an erase to the flash task.
    loader_state.rows[0] = {0, 0x2C00000};
    loader_state.rows[1] = {0xB00000, 0x400000};
    EXPECT_EQ(run(GetParam().line), GetParam().output);
    EXPECT_EQ(flash_Queue.count, 0);
}

INSTANTIATE_TEST_SUITE_P(Refusals, Refusal, ::testing::ValuesIn(refusal_cases),
                         [](const auto &info) { return case_name(info); });

TEST_F(CommandRun, EraseSendsTheRowToTheFlashTask) {
    loader_state.rows[1] = {0xB00000, 0x400000};
    loader_state.rows[4] = {0xF00000, 0x400000};
    // "MTD0x1" is taken as mtd1: the prefix matches in any case and the number is read with its 0x
    // prefix.
    for (const char *target : {"mtd1", "MTD0x1", "mtd4"}) {
        SCOPED_TRACE(target);
        // Character 3 is '1', '0' or '4' for the three targets, so only mtd4 starts at row 4's
        // 0xF00000.
        const uint32_t start = target[3] == '4' ? 0xF00000 : 0xB00000;
        char expected[64];
        // The end is start + size - 1: 0xB00000 + 0x3FFFFF = 0xEFFFFF.
        std::snprintf(expected, sizeof expected, "\nerase from 0x%X to 0x%X\n", start,
                      start + 0x3FFFFF);
        EXPECT_EQ(run(std::string("erase ") + target), expected);
        msg_buffer *m = Dequeue(&flash_Queue);
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(m->code, MSG_FLASH_ERASE);
        // The message's param holds the address of free_Queue, and its inline payload is the
        // FlashRange copied out below.
        EXPECT_EQ(m->param, reinterpret_cast<uintptr_t>(&free_Queue));
        FlashRange r;
        std::memcpy(&r, m->inline_payload, sizeof r);
        EXPECT_EQ(r.start, start);
        EXPECT_EQ(r.end, start + 0x3FFFFF);
        // Returns the buffer to free_Queue so the next target and later tests can take one.
        Enqueue(&free_Queue, m);
    }
}

TEST_F(CommandRun, MdioAndMmdReadThePhyModel) {
    // The commands address a PHY as mdio_phy_base plus the PHY number given, so the model is read
    // and written at base + 1 and base + 2.
    mdio_phy_base = sim::phy_base();
    sim::phy_set_reg(mdio_phy_base + 1, 0x10, 0x1234);
    EXPECT_EQ(run("mdio-read 1 0x10"), "\nmdio(0x1, 0x10): 0x1234\n");
    EXPECT_EQ(run("mdio-write 1 0x10 0x4321"), "\n");
    EXPECT_EQ(sim::phy_reg(mdio_phy_base + 1, 0x10), 0x4321);
    EXPECT_EQ(run("mmd-write 2 3 0x20 0x55"), "\n");
    EXPECT_EQ(sim::phy_mmd(mdio_phy_base + 2, 3, 0x20), 0x55);
    EXPECT_EQ(run("mmd-read 2 3 0x20"), "\nmmd(0x2, 0x3, 0x20): 0x55\n");
}

} // namespace
