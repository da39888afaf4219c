// The line editor: editing keys with their terminal output, the escape
// wait on the board's clock, the history ring and TAB completion.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shell/tests/shell_fixture.h"

namespace {

using namespace olm;

const std::string L = "\x1b[D", R = "\x1b[C";

struct EditCase {
    const char *name;
    std::string keys;
    std::string line;
    int32_t cursor;
    std::string output;
};

const EditCase edit_cases[] = {
    {"typing echoes", "abc", "abc", 3, "abc"},
    {"backspace at the end", "abc\b", "ab", 2, "abc\b \b"},
    // The cursor just behind a wrong character inside a word.
    {"backspace inside", "abXc" + L + "\b", "abc", 2, "abXc" + L + "\bc \b\b"},
    {"backspace at the start", "ab\x01\b", "ab", 0, "ab\b\b"},
    {"backspace on an empty line", "\b", "", 0, ""},
    {"delete inside", "abc\x01\x7f", "bc", 0, "abc\b\b\bbc \b\b\b"},
    {"delete at the end", "ab\x7f", "ab", 2, "ab"},
    {"ctrl-a", "abc\x01", "abc", 0, "abc\b\b\b"},
    {"ctrl-e", "abc\x01\x05", "abc", 3, "abc\b\b\b" + R + R + R},
    {"ctrl-k", "abcd" + L + L + "\x0b", "ab", 2, "abcd" + L + L + "  \b\b"},
    {"insert inside", "ac" + L + "b", "abc", 2, "ac" + L + "bc\b"},
    {"right at the end", "a" + R, "a", 1, "a"},
    {"left at the start", L, "", 0, ""},
    {"left and right", "ab" + L + L + R, "ab", 1, "ab" + L + L + R},
    {"unknown sequence acts as ctrl-a", "ab\x1b[Z", "ab", 0, "ab\b\b"},
    {"escape without bracket acts as ctrl-a", "ab\x1bOA", "ab", 0, "ab\b\b"},
    {"line feed is a character", "\na", "\na", 2, "\na"},
    {"other control characters too", "\x02", "\x02", 1, "\x02"},
};

class Edit : public ShellTest, public ::testing::WithParamInterface<EditCase> {};

TEST_P(Edit, KeysGiveLineCursorAndTerminalOutput) {
    const EditCase &c = GetParam();
    EXPECT_EQ(keys(c.keys), 0);
    EXPECT_EQ(line(), c.line);
    EXPECT_EQ(shell_cursor, c.cursor);
    EXPECT_EQ(raw(), c.output);
    EXPECT_EQ(shell_line[shell_length], 0);
}

INSTANTIATE_TEST_SUITE_P(Keys, Edit, ::testing::ValuesIn(edit_cases),
                         [](const auto &info) { return case_name(info); });

using Editor = ShellTest;

// Characters are taken up to 2046, so that the carriage return always
// finishes the line; editing keys still work on a full line.
TEST_F(Editor, LineTakes2046CharactersAndCarriageReturnFinishesIt) {
    keys(std::string(SHELL_LINE_MAX, 'a'));
    EXPECT_EQ(shell_length, SHELL_LINE_MAX);
    raw();
    keys("bc");
    EXPECT_EQ(shell_length, SHELL_LINE_MAX);
    EXPECT_EQ(raw(), "");
    keys("\b");
    EXPECT_EQ(shell_length, SHELL_LINE_MAX - 1);
    keys("de");
    EXPECT_EQ(line(), std::string(SHELL_LINE_MAX - 1, 'a') + "d");
    raw();
    EXPECT_EQ(keys("\r"), 1);
    EXPECT_EQ(shell_length, 0);
    // No command of that name: the help list follows.
    const std::string out = text();
    EXPECT_EQ(out.substr(0, 17), "\n       Commands ");
}

// The rest of an escape sequence is waited for 500 ms a character on the
// board's clock: here the clock moves 1 ms with every counter read, and the
// console gets the rest of the sequence at a given moment.
struct LateRest {
    uint32_t after_ms;
    std::string line;
    int32_t cursor;
};

uint64_t late_start;
uint32_t late_after;
bool late_fed;
void feed_late() {
    if (!late_fed && sim::clock_ticks() - late_start >= late_after * sim::TICKS_PER_MS) {
        late_fed = true;
        sim::console_feed("[D");
    }
}

TEST_F(Editor, EscapeSequenceCompletesWithinTheWaitElseActsAsCtrlA) {
    for (const LateRest &c : {LateRest{400, "ab", 1}, LateRest{600, "[Dab", 2}}) {
        SCOPED_TRACE(c.after_ms);
        shell_history_init();
        keys("ab");
        sim::clock_set_auto_step(sim::TICKS_PER_MS);
        late_start = sim::clock_ticks();
        late_after = c.after_ms;
        late_fed = false;
        sim::console_at_each_poll(feed_late);
        keys("\x1b");
        sim::console_at_each_poll(nullptr);
        sim::clock_set_auto_step(0);
        EXPECT_EQ(late_fed, c.after_ms < SHELL_ESCAPE_WAIT_MS);
        // What comes too late is typed text.
        if (!late_fed)
            keys("[D");
        EXPECT_EQ(line(), c.line);
        EXPECT_EQ(shell_cursor, c.cursor);
        raw();
    }
}

using History = ShellTest;

TEST_F(History, SameLineTwiceIsStoredOnceAndUpStepsBack) {
    static const cmd_entry none[] = {{nullptr, nullptr, nullptr}};
    shell_commands[0] = shell_commands[1] = none;
    keys("one\rtwo\rtwo\rTWO\r");
    keys("\x1b[A");
    EXPECT_EQ(line(), "two");
    keys("\x1b[A");
    EXPECT_EQ(line(), "one");
    keys("\x1b[A"); // the oldest line: no further
    EXPECT_EQ(line(), "one");
    keys("\x1b[B");
    EXPECT_EQ(line(), "two");
    keys("\x1b[B");
    EXPECT_EQ(line(), "");
    keys("\x1b[B");
    EXPECT_EQ(line(), "");
}

TEST_F(History, PartialLineComesBackAfterUpAndDown) {
    static const cmd_entry none[] = {{nullptr, nullptr, nullptr}};
    shell_commands[0] = shell_commands[1] = none;
    keys("abc\r");
    keys("xy");
    raw();
    keys("\x1b[A");
    // Blanks from the cursor to the end (none), the old line backspaced,
    // blanked and backspaced, then the slot's text.
    EXPECT_EQ(raw(), "\b\b  \b\babc");
    EXPECT_EQ(line(), "abc");
    EXPECT_EQ(shell_cursor, 3);
    keys("\x1b[B");
    EXPECT_EQ(line(), "xy");
    EXPECT_EQ(shell_cursor, 2);
    keys("\r");
    keys("\x1b[A");
    EXPECT_EQ(line(), "xy");
}

TEST_F(History, NineteenEarlierLinesCanBeRecalled) {
    static const cmd_entry none[] = {{nullptr, nullptr, nullptr}};
    shell_commands[0] = shell_commands[1] = none;
    for (int i = 0; i < 25; i++) {
        // Appended in place: g++ 12 takes "l" + std::string for an overlapping
        // copy (-Wrestrict) once it is inlined.
        std::string entry = "l";
        entry += std::to_string(i);
        entry += '\r';
        keys(entry);
    }
    std::vector<std::string> seen;
    for (int i = 0; i < 30; i++) {
        keys("\x1b[A");
        if (seen.empty() || seen.back() != line())
            seen.push_back(line());
    }
    ASSERT_EQ(seen.size(), 19u);
    EXPECT_EQ(seen.front(), "l24");
    EXPECT_EQ(seen.back(), "l6");
}

struct CompleteCase {
    const char *name;
    std::string keys;
    std::string line;
    std::string output; // after the keys' own echo
};

const std::string ALL_NAMES =
    "help   dm   dh   db   sn   mmd-read   mmd-write   erase   printenv   "
    "restart   setenv   unsetenv   go   setmac   mdio-read   mdio-write   "
    "copro   ";

const CompleteCase complete_cases[] = {
    {"one candidate", "pri", "printenv", "ntenv"},
    {"any case", "PRI", "PRIntenv", "ntenv"},
    {"several candidates", "m", "m", "\nmmd-read   mmd-write   mdio-read   mdio-write   \n* >m"},
    {"two of them", "mmd-", "mmd-", "\nmmd-read   mmd-write   \n* >mmd-"},
    {"none", "x", "x", ""},
    {"a whole name has no longer one", "printenv", "printenv", ""},
    {"empty line lists all", "", "", "\n" + ALL_NAMES + "\n* >"},
};

class Complete : public ShellTest, public ::testing::WithParamInterface<CompleteCase> {};

TEST_P(Complete, TabOnTheLine) {
    const CompleteCase &c = GetParam();
    keys(c.keys);
    raw();
    keys("\t");
    EXPECT_EQ(line(), c.line);
    EXPECT_EQ(shell_cursor, shell_length);
    EXPECT_EQ(text(), c.output);
}

INSTANTIATE_TEST_SUITE_P(Tab, Complete, ::testing::ValuesIn(complete_cases),
                         [](const auto &info) { return case_name(info); });

TEST_F(Editor, CompletionMovesToTheEndFirst) {
    keys("pri\x01");
    raw();
    keys("\t");
    EXPECT_EQ(raw(), R + R + R + "ntenv");
    EXPECT_EQ(line(), "printenv");
}

} // namespace
