// The event log stand-in: entries by number, one line each, in one file.
#include <eventjournal/eventjournal.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <sstream>

namespace {

// Reads the whole shared log, so the expected text below holds only if the file had nothing in it
// before the test.
std::string text() {
    std::ifstream f("/var/log/eventjournal.log");
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Two handles write to the same file, and the lines come out in call order whichever handle wrote
// them, each starting with its own name.
TEST(EventJournal, EntriesOfTwoProgramsAreAppendedInOrder) {
    bb_eventlog *a = bb_eventlog_open("coex_manager");
    bb_eventlog *b = bb_eventlog_open("other");
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(bb_eventlog_add(a, 7503), 0);
    EXPECT_EQ(bb_eventlog_add(b, 1), 0);
    EXPECT_EQ(bb_eventlog_add(a, 7500), 0);
    bb_eventlog_close(a);
    bb_eventlog_close(b);
    EXPECT_EQ(text(), "coex_manager 7503\nother 1\ncoex_manager 7500\n");
}

// The space makes "a b" an invalid name, and closing a NULL handle only has to return.
TEST(EventJournal, BadNamesAndNoHandleAreRefused) {
    EXPECT_EQ(bb_eventlog_open("a b"), nullptr);
    EXPECT_EQ(bb_eventlog_open(nullptr), nullptr);
    EXPECT_EQ(bb_eventlog_add(nullptr, 1), -EINVAL);
    bb_eventlog_close(nullptr);
}

} // namespace
