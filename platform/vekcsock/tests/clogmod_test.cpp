/*
 * Checks the logging modules and the text of the captured log. A name always yields the same
 * module. Error lines read "module: ERR tag:function:line: message", and a missing module prints
 * as "unknown". bugmsg lines begin with "BUG: ", and the discard switch drops lines until it is
 * turned off. The capture keeps whole recent lines within its bound. The capture is shared by all
 * tests, so each test that reads it clears it first.
 */
#include <vekcsock/clogmod.h>
#include <vekcsock/vekcsock_test.h>

#include <gtest/gtest.h>

#include <cstdarg>
#include <string>

namespace {

// The module's error function takes a va_list, so this variadic wrapper lets the tests pass a
// format and its arguments.
void log_err(clogmod *mod, const char *tag, const char *function, int line, const char *format,
             ...) {
    va_list ap;
    va_start(ap, format);
    clogmod__verr(mod, tag, function, line, format, ap);
    va_end(ap);
}

TEST(Clogmod, SameNameGivesTheSameModule) {
    clogmod *a = clogmod_get_or_alloc_main(nullptr, "radioctl", 10);
    // The third argument differs from the first call, yet the same module comes back: the name
    // alone selects it.
    clogmod *b = clogmod_get_or_alloc_main(nullptr, "radioctl", 20);
    clogmod *c = clogmod_get_or_alloc_main(nullptr, "other", 30);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a, b);
    EXPECT_NE(a, c);
}

TEST(Clogmod, NoModuleForMissingNameOrContext) {
    EXPECT_EQ(clogmod_get_or_alloc_main(nullptr, nullptr, 1), nullptr);
    EXPECT_EQ(clogmod_get_or_alloc_main(nullptr, "", 1), nullptr);
    int ctx = 0;
    EXPECT_EQ(clogmod_get_or_alloc_main(&ctx, "radioctl", 1), nullptr);
}

TEST(Clogmod, ErrorLineCarriesModuleTagFunctionAndLine) {
    clogmod_test_log_clear();
    clogmod *mod = clogmod_get_or_alloc_main(nullptr, "radioctl", 1);
    log_err(mod, "radioctl_types_cfg", "radioctl_cfg_copy", 77, "Invalid pointer %s!", "dest");
    // With tag and function null only the line number is printed. A format that already ends in a
    // newline still yields a single line end.
    log_err(mod, nullptr, nullptr, 5, "No memory available!\n");
    log_err(nullptr, "t", "f", 6, "orphan");
    EXPECT_EQ(clogmod_test_log(),
              "radioctl: ERR radioctl_types_cfg:radioctl_cfg_copy:77: Invalid pointer dest!\n"
              "radioctl: ERR 5: No memory available!\n"
              "unknown: ERR t:f:6: orphan\n");
}

TEST(Clogmod, DiscardDropsLinesUntilTurnedOff) {
    clogmod_test_log_clear();
    clogmod *mod = clogmod_get_or_alloc_main(nullptr, "radioctl", 1);
    clogmod_test_log_discard(1);
    log_err(mod, nullptr, nullptr, 1, "dropped");
    bugmsg("dropped too");
    EXPECT_EQ(clogmod_test_log(), "");
    clogmod_test_log_discard(0);
    log_err(mod, nullptr, nullptr, 2, "kept");
    EXPECT_EQ(clogmod_test_log(), "radioctl: ERR 2: kept\n");
}

TEST(Clogmod, BugMessageIsOneLine) {
    clogmod_test_log_clear();
    bugmsg("usb_cfgtakeover_merge_acl_dirs: wrong version(%d) - expected %d", 3, 2);
    EXPECT_EQ(clogmod_test_log(),
              "BUG: usb_cfgtakeover_merge_acl_dirs: wrong version(3) - expected 2\n");
}

TEST(Clogmod, LongMessagesAreNotCut) {
    clogmod_test_log_clear();
    std::string big(5000, 'x');
    log_err(clogmod_get_or_alloc_main(nullptr, "big", 1), nullptr, nullptr, 1, "%s", big.c_str());
    EXPECT_EQ(clogmod_test_log(), "big: ERR 1: " + big + "\n");
}

TEST(Clogmod, BufferKeepsWholeRecentLinesBeyondItsLimit) {
    clogmod_test_log_clear();
    clogmod *mod = clogmod_get_or_alloc_main(nullptr, "flood", 1);
    // The 8000 lines are 31 to 37 bytes each ("flood: ERR 7999: message number 7999\n" is 37),
    // about 293,780 bytes in all. That is more than the 262,144-byte bound, so the oldest lines
    // must go.
    for (int i = 0; i < 8000; ++i)
        log_err(mod, nullptr, nullptr, i, "message number %d", i);
    std::string log = clogmod_test_log();
    EXPECT_LE(log.size(), 256u * 1024);
    // rfind at position 0 is a starts-with test: the held text begins at a line, never in the
    // middle of one.
    EXPECT_EQ(log.rfind("flood: ERR ", 0), 0u) << "buffer must start at a line";
    EXPECT_NE(log.find("message number 7999\n"), std::string::npos);
    EXPECT_EQ(log.find("message number 0\n"), std::string::npos);
    EXPECT_EQ(clogmod_test_log_get(nullptr, 0), log.size());
}

} // namespace
