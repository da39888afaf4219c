// Program helpers: options, program name, error outputs, debug traces, crash
// reports and the receive descriptor.
#include <vekcsock/clogmod.h>
#include <vekcsock/datastruct.h>
#include <vekcsock/getargs.h>
#include <vekcsock/slab.h>
#include <vekcsock/vekcsock_test.h>

#include <gtest/gtest.h>
#include <testproc/process.h>

#include <sys/wait.h>

#include <csignal>
#include <string>
#include <vector>

namespace {

// The options of a configuration tool: four switches, one value, and -D.
struct Tool {
    // Fields that the table entries write into; each case builds a new Tool, so the switches start
    // at zero and p starts null.
    int t = 0, s = 0, w = 0, c = 0;
    const char *p = nullptr;
    getargs_option table[6];
    // The -D entry has no field and names debug_option as its handler, while the other entries
    // store into the fields above; the order of the entries here is the order of the lines in the
    // usage text.
    Tool()
        : table{
              {GETARGS_OPT('t', GETARGS_SWITCH), &t, "debug in gettoken", nullptr},
              {GETARGS_OPT('D', GETARGS_VALUE), nullptr, "switch debug logs on", debug_option},
              {GETARGS_OPT('s', GETARGS_SWITCH), &s, "silent", nullptr},
              {GETARGS_OPT('w', GETARGS_SWITCH), &w, "out with variable names", nullptr},
              {GETARGS_OPT('p', GETARGS_VALUE), &p, "value to compare with selected variable",
               nullptr},
              {GETARGS_OPT('c', GETARGS_SWITCH), &c, "convert ar7.cfg to usb.cfg", nullptr},
          } {}
    // args is taken by value so that the program name can be put in front, where argv[0] would be;
    // the const_cast only fits the vector's data to the argv type.
    int parse(std::vector<const char *> args) {
        args.insert(args.begin(), "portconfctl");
        return _getargs(static_cast<int>(args.size()), const_cast<char *const *>(args.data()),
                        table, 6);
    }
};

TEST(Getargs, OptionRecordsAreReadAsTheToolsWriteThem) {
    // The letter's code is kept in the low bits and the kind is shifted up 16 bits: 't' (0x74)
    // with kind 1 gives 0x10074, and 'p' (0x70) with kind 3 gives 0x30070.
    EXPECT_EQ(GETARGS_OPT('t', 1), 0x10074u);
    EXPECT_EQ(GETARGS_OPT('p', 3), 0x30070u);
    _getargs_init("portconfctl", "[options]", "get and set value in usb configuration");
    struct Case {
        std::vector<const char *> args;
        int result;
        int t, s, w, c;
        const char *p;
    };
    // result is the argv index where the options ended, counting the program name: "-c rest -t"
    // gives 2, so the -t after "rest" is never read, "--" is skipped (3), a lone "-" is not an
    // option (1), and "-p -" takes "-" as its value.
    const Case cases[] = {
        {{}, 1, 0, 0, 0, 0, nullptr},
        {{"-t"}, 2, 1, 0, 0, 0, nullptr},
        {{"-s", "-w"}, 3, 0, 1, 1, 0, nullptr},
        {{"-sw"}, 2, 0, 1, 1, 0, nullptr},
        {{"-p", "value"}, 3, 0, 0, 0, 0, "value"},
        {{"-pvalue"}, 2, 0, 0, 0, 0, "value"},
        {{"-wp", "x y"}, 3, 0, 0, 1, 0, "x y"},
        {{"-c", "rest", "-t"}, 2, 0, 0, 0, 1, nullptr},
        {{"-t", "--", "-s"}, 3, 1, 0, 0, 0, nullptr},
        {{"-p", "-"}, 3, 0, 0, 0, 0, "-"},
        {{"-"}, 1, 0, 0, 0, 0, nullptr},
    };
    for (const auto &c : cases) {
        Tool tool;
        // The argument count is printed on failure to show which case it was.
        EXPECT_EQ(tool.parse(c.args), c.result) << c.args.size();
        EXPECT_EQ(tool.t, c.t);
        EXPECT_EQ(tool.s, c.s);
        EXPECT_EQ(tool.w, c.w);
        EXPECT_EQ(tool.c, c.c);
        if (c.p)
            EXPECT_STREQ(tool.p, c.p);
        else
            EXPECT_EQ(tool.p, nullptr);
    }
}

TEST(Getargs, OptionErrorsReportTheProblemAndTheUsage) {
    _getargs_init("portconfctl", "[options]", "get and set value in usb configuration");
    struct Case {
        std::vector<const char *> args;
        const char *message;
    };
    // The -h case expects no message of its own, and find("") always matches, so that case checks
    // only the result and the usage lines.
    const Case cases[] = {
        {{"-x"}, "portconfctl: unknown option -x\n"},
        {{"-p"}, "portconfctl: option -p needs an argument\n"},
        {{"-D", "nonsense"}, "portconfctl: bad argument for -D: nonsense\n"},
        {{"-h"}, ""},
    };
    for (const auto &c : cases) {
        Tool tool;
        testing::internal::CaptureStderr();
        // Every error, and -h as well, makes _getargs return -1 and print the usage text after the
        // message.
        EXPECT_EQ(tool.parse(c.args), -1) << c.message;
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
        EXPECT_NE(
            err.find("usage: portconfctl [options]\nget and set value in usb configuration\n"),
            std::string::npos)
            << err;
        // An option that takes a value shows "<arg>", and every description starts in the same
        // column.
        EXPECT_NE(err.find("  -p <arg>   value to compare with selected variable\n"),
                  std::string::npos)
            << err;
        EXPECT_NE(err.find("  -t         debug in gettoken\n"), std::string::npos) << err;
    }
}

TEST(Program, NameLeadsEveryErrorLine) {
    clogmod_test_log_clear();
    // The name set here is put before every error line, and an empty name removes the prefix
    // altogether.
    setpgmname("portconfconv");
    bugmsg("something odd");
    setpgmname("");
    bugmsg("no name");
    EXPECT_EQ(clogmod_test_log(), "portconfconv: BUG: something odd\nBUG: no name\n");
}

TEST(Program, BlocksMadeAfterTheProgramNamedItselfAreReportedAtTheEnd) {
    // This runs in a forked child because the program name and the blocks it allocates stay in
    // that process; each failed step returns its own exit code.
    testproc::Process child = testproc::Process::fork([] {
        setpgmname("tool");
        clogmod_test_log_clear();
        ctrlerrmsg(0);
        void *p = slab_dmalloc(5, "forgotten", 9);
        // The report must carry the program name, the size, the block count, and the tag and line
        // given at allocation.
        if (debug_free_handles() < 1 ||
            !clogmod_test_log_contains("tool: slab: 5 bytes in 1 blocks still allocated by "
                                       "forgotten:9"))
            return 1;
        slab_cbcontext_free(p);
        clogmod_test_log_clear();
        // After the block is released, a new report must no longer mention its tag.
        debug_free_handles();
        return clogmod_test_log_contains("forgotten") ? 2 : 0;
    });
    EXPECT_EQ(child.wait(), 0);
}

TEST(Program, ErrorOutputsFollowCtrlerrmsgAndTheBufferAlwaysGetsTheLine) {
    // ctrlerrmsg returns the old setting, which here is 0x001 and sends error lines to stderr; it
    // is restored at the end so later tests keep that output.
    int old = ctrlerrmsg(0);
    EXPECT_EQ(old, 0x001);
    clogmod_test_log_clear();
    testing::internal::CaptureStderr();
    bugmsg("silent line");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    // With stderr turned off, the log buffer still receives the line.
    EXPECT_TRUE(clogmod_test_log_contains("BUG: silent line"));
    EXPECT_EQ(ctrlerrmsg(0x001), 0);
    testing::internal::CaptureStderr();
    bugmsg("to stderr again");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "BUG: to stderr again\n");
    ctrlerrmsg(old);
}

TEST(Program, DebugOptionTurnsTheNamedTracesOn) {
    // This runs in a forked child, so the traces switched on here stay in that process.
    testproc::Process child = testproc::Process::fork([] {
        clogmod_test_log_clear();
        ctrlerrmsg(0);
        // An unknown name gives -1, and a list of names separated by commas and spaces gives 0.
        if (debug_option("bogus") != -1)
            return 1;
        if (debug_option("csock, slab") != 0)
            return 2;
        void *p = slab_dmalloc(33, "traced", 77);
        slab_cbcontext_free(p);
        std::string log = clogmod_test_log();
        if (log.find("slab: alloc ") == std::string::npos ||
            log.find("33 bytes by traced:77") == std::string::npos)
            return 3;
        if (log.find("slab: free ") == std::string::npos)
            return 4;
        return 0;
    });
    EXPECT_EQ(child.wait(), 0);
}

TEST(Program, CrashReportNamesTheProgramAndTheSignal) {
    testproc::Options errors_piped;
    errors_piped.err = testproc::Stream::Pipe;
    testproc::Process child = testproc::Process::fork(
        [] {
            // A return of 2 is reached only if raise comes back instead of ending the process.
            if (crashdump_init("portconfconv") != 0)
                return 1;
            raise(SIGILL);
            return 2;
        },
        errors_piped);
    child.wait();
    const int status = child.status();
    // After printing its report, the process must still end by the same signal.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGILL) << status;
    // rfind with position 0 matches only at the start, so the report must be the first thing on
    // stderr.
    EXPECT_EQ(child.errors().rfind("portconfconv: crash: signal 4 (ILL)\n", 0), 0u)
        << child.errors();
}

TEST(Program, ReceiveDescriptorPointsAtTheCallersBuffer) {
    unsigned char buf[2000];
    DataStruct d;
    // These values are set first to show that init resets len and wanted, not only data and size.
    d.len = 99;
    d.wanted = 5;
    DataStructInitPointer(&d, buf, sizeof buf);
    EXPECT_EQ(d.data, buf);
    EXPECT_EQ(d.size, 2000u);
    EXPECT_EQ(d.len, 0u);
    EXPECT_EQ(d.wanted, 0u);
    // A null descriptor is passed to show that the call accepts it.
    DataStructInitPointer(nullptr, buf, 1);
}

} // namespace

// This has C linkage; the test expects it to return the same GETARGS_VALUE that C++ code sees.
extern "C" int vekcsock_headers_c_option_kind(void);

TEST(Headers, CompileAsC) { EXPECT_EQ(vekcsock_headers_c_option_kind(), GETARGS_VALUE); }
