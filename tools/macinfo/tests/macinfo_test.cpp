// macinfo as a process against the libboardinfo stand-in, whose fixture
// lives at its fixed path inside this test's private /var/tmp.
#include <testproc/process.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The help text of macinfo; the expected outputs add the newline that its printf puts after it.
const std::string kHelp = "usage: macinfo [OPTION]... [NAME]...\n\n"
                          "Options:\n"
                          "\t-l\tList the names of all MAC addresses.\n"
                          "\t-h\tPrint this help text.\n\n"
                          "Get MAC address information in a platform agnostic way.";

// Every case starts from these two addresses, with that case's fixture lines appended after them.
const std::string kBoard = "addr wlan 00:1A:2B:3C:4D:5E\naddr lan 00:1A:2B:3C:4D:5F\n";

// out and err are compared whole, so any extra text on either stream fails the case.
struct Case {
    const char *name;
    std::string fixture; // after kBoard
    std::vector<std::string> args;
    int status;
    std::string out, err;
};

void run_cases(const std::vector<Case> &cases) {
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The fixture is rewritten before each case, so no case sees another's extra lines.
        EXPECT_TRUE(testproc::put_file("/var/tmp/boardinfo.fixture", kBoard + c.fixture));
        std::vector<std::string> argv = {MACINFO_PATH};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        auto r = testproc::run(argv);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
    }
}

// One name prints the address alone, while two or more put "name\t" first. getopt, permuting as
// glibc's does by default, still finds -h after a name, so only the help is printed.
TEST(Macinfo, NamedAddressesPrintOneLineEachWithTheNameFromTwoNamesOn) {
    run_cases({
        {"one name: the address only", "", {"wlan"}, 0, "00:1A:2B:3C:4D:5E\n", ""},
        {"two names: name and tab first",
         "",
         {"wlan", "lan"},
         0,
         "wlan\t00:1A:2B:3C:4D:5E\nlan\t00:1A:2B:3C:4D:5F\n",
         ""},
        {"an address of 8 bytes",
         "addr dsl 01:02:03:04:05:06:07:08\n",
         {"dsl"},
         0,
         "01:02:03:04:05:06:07:08\n",
         ""},
        {"options after names", "", {"lan", "-h"}, 0, kHelp + "\n", ""},
    });
}

// 101 is the status for a failing name. warnx prefixes "macinfo: ", and the names after a failing
// one are still printed. An address over 8 bytes is refused rather than cut to the buffer.
TEST(Macinfo, AFailingNameWarnsGoesOnAndEndsWith101) {
    const std::string warn_x = "macinfo: unable to get MAC address: 'x'\n";
    run_cases({
        {"unknown name", "", {"x"}, 101, "", warn_x},
        {"unknown name among others", "", {"x", "lan"}, 101, "lan\t00:1A:2B:3C:4D:5F\n", warn_x},
        {"the library fails for a name",
         "fail addr_get wlan\n",
         {"wlan", "lan"},
         101,
         "lan\t00:1A:2B:3C:4D:5F\n",
         "macinfo: unable to get MAC address: 'wlan'\n"},
        {"the text form fails",
         "fail addr_to_str 1\n",
         {"wlan", "lan"},
         101,
         "lan\t00:1A:2B:3C:4D:5F\n",
         "macinfo: unable to get MAC address: 'wlan'\n"},
        {"an address longer than 8 bytes",
         "addr long 01:02:03:04:05:06:07:08:09:0A\n",
         {"long", "wlan"},
         101,
         "wlan\t00:1A:2B:3C:4D:5E\n",
         "macinfo: unable to get MAC address: 'long'\n"},
        {"an address of no bytes",
         "addr empty -\n",
         {"empty"},
         101,
         "",
         "macinfo: unable to get MAC address: 'empty'\n"},
    });
}

// Without names, or with -l whatever names follow, all names are walked. errx exits through exit,
// which flushes standard output, so lines printed before a failing walk still arrive ahead of
// status 111. Names that are given need no iterator, so a failing iter_create does not affect
// them.
TEST(Macinfo, WithoutNamesOrWithListWalksAllNames) {
    run_cases({
        {"no names: name, tab and address",
         "",
         {},
         0,
         "wlan\t00:1A:2B:3C:4D:5E\nlan\t00:1A:2B:3C:4D:5F\n",
         ""},
        {"-l: the names", "", {"-l"}, 0, "wlan\nlan\n", ""},
        {"-l with names lists all", "", {"-l", "x"}, 0, "wlan\nlan\n", ""},
        {"a failing address leaves no half line",
         "addr long 01:02:03:04:05:06:07:08:09:0A\naddr dsl 00:00:00:00:00:01\n",
         {},
         101,
         "wlan\t00:1A:2B:3C:4D:5E\nlan\t00:1A:2B:3C:4D:5F\ndsl\t00:00:00:00:00:01\n",
         "macinfo: unable to get MAC address: 'long'\n"},
        {"the iterator cannot be created",
         "fail iter_create\n",
         {},
         111,
         "",
         "macinfo: fatal: unable to create name iterator\n"},
        {"names given need no iterator",
         "fail iter_create\n",
         {"lan"},
         0,
         "00:1A:2B:3C:4D:5F\n",
         ""},
        {"the walk ends by error",
         "fail iter_next 2\n",
         {"-l"},
         111,
         "wlan\n",
         "macinfo: fatal: unable to list all MAC address names\n"},
        {"the walk ends by error after an address",
         "fail iter_next 2\n",
         {},
         111,
         "wlan\t00:1A:2B:3C:4D:5E\n",
         "macinfo: fatal: unable to list all MAC address names\n"},
    });
}

// Options are read in order: -h returns 0 before a later -x is seen, while an earlier -x ends the
// run with 100 and the help text on standard error.
TEST(Macinfo, HelpAndUnknownOptions) {
    const std::string unknown =
        "macinfo: fatal: unable to parse the command line: unknown option: ";
    run_cases({
        {"-h", "", {"-h"}, 0, kHelp + "\n", ""},
        {"-x", "", {"-x"}, 100, "", unknown + "'x'\n" + kHelp + "\n"},
        {"-l -x", "", {"-l", "-x", "wlan"}, 100, "", unknown + "'x'\n" + kHelp + "\n"},
        {"-h before -x", "", {"-h", "-x"}, 0, kHelp + "\n", ""},
        {"-x before -h", "", {"-x", "-h"}, 100, "", unknown + "'x'\n" + kHelp + "\n"},
    });
}

// Full and Closed outputs must both make finish_output report "write error: " with status 1. A
// closed output gets a read-only /dev/null from keep_standard_descriptors, so writes to it fail. A
// status of 101 that already reports a failure stays.
TEST(Macinfo, OutputThatCannotBeWrittenIsAFailureWithAWriteError) {
    struct Case {
        const char *name;
        std::vector<std::string> args;
        testproc::Output to;
        int status;
    };
    using testproc::Output;
    const Case cases[] = {
        {"an address to a pipe", {"wlan"}, Output::Pipe, 0},
        {"an address to a full device", {"wlan"}, Output::Full, 1},
        {"an address to a closed output", {"wlan"}, Output::Closed, 1},
        {"the list to a full device", {"-l"}, Output::Full, 1},
        {"the help to a closed output", {"-h"}, Output::Closed, 1},
        {"a failed name keeps its status", {"x", "wlan"}, Output::Full, 101},
    };
    // Written once, as no case here adds lines.
    EXPECT_TRUE(testproc::put_file("/var/tmp/boardinfo.fixture", kBoard));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> argv = {MACINFO_PATH};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        auto r = testproc::run_output_to(c.to, argv);
        EXPECT_EQ(r.status, c.status);
        // The write error is expected exactly when output is not a pipe.
        EXPECT_EQ(r.err.find("write error: ") != std::string::npos, c.to != Output::Pipe) << r.err;
    }
}

} // namespace
