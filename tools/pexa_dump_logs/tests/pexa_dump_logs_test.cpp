// pexa_dump_logs as a process against the libpexautils stand-in, whose
// fixture lives at its fixed path inside this test's private /var/tmp.
#include <testproc/process.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <string>

namespace {

using namespace std::string_literals;

// The banner printed before anything else, on success and on failure alike.
const std::string kHead = "********** Untrusted Logs **********\n";
// The trailer printed after the log or the failure line, whatever the result.
const std::string kTail = "************************************\n"
                          "********** Trusted Logs ************\n"
                          "Monolithic Mode: Trusted logs contained in Untrusted.\n"
                          "************************************\n";

// Each case starts from a clean fixture and log, runs the tool and checks the exit status, that
// standard output is exactly head, middle and trailer, and that standard error stays empty.
// Statuses are the result's low byte: -5 gives 251, no device gives 256 - 19 = 237, and 256, 512
// and -2147483648 have a low byte of 0, so they give 1.
TEST(PexaDumpLogs, PrintsTheLogOrTheFailureBetweenTheBannersWithTheResultAsStatus) {
    struct Case {
        const char *name;
        const char *fixture; // nullptr: none
        // Because no file is written for an empty log, an empty log and a missing log look the
        // same to the tool here.
        std::string log; // empty: no log file
        int status;
        // What standard output must hold between kHead and kTail.
        std::string between;
    };
    const Case cases[] = {
        {"a log", "result 0\n", "line 1\nline 2\n", 0, "line 1\nline 2\n"},
        {"a log with NUL bytes and no final line feed", "result 0\n", "a\0b\0c"s, 0, "a\0b\0c"s},
        {"an empty log", "result 0\n", "", 0, ""},
        {"an errno failure", "result -5\n", "", 251, "Dumping logs failed: Input/output error\n"},
        {"no secure element", nullptr, "", 256 - 19, "Dumping logs failed: No such device\n"},
        {"a code of the element", "result 3\n", "x", 3,
         "Dumping logs failed: secure element error 3\n"},
        {"256 is no success", "result 256\n", "", 1,
         "Dumping logs failed: secure element error 256\n"},
        {"512 is no success", "result 512\n", "", 1,
         "Dumping logs failed: secure element error 512\n"},
        {"257 keeps its low byte", "result 257\n", "", 1,
         "Dumping logs failed: secure element error 257\n"},
        {"the most negative code", "result -2147483648\n", "", 1,
         "Dumping logs failed: Unknown error -2147483648\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Both files are removed first so a previous case's fixture or log cannot carry over;
        // unlinking a missing file just fails and is ignored.
        unlink("/var/tmp/pexautils.fixture");
        unlink("/var/tmp/pexautils.log");
        if (c.fixture) {
            EXPECT_TRUE(testproc::put_file("/var/tmp/pexautils.fixture", c.fixture));
        }
        if (!c.log.empty()) {
            EXPECT_TRUE(testproc::put_file("/var/tmp/pexautils.log", c.log));
        }
        auto r = testproc::run({PEXA_DUMP_LOGS_PATH});
        EXPECT_EQ(r.status, c.status);
        // The comparison is on std::string, so NUL bytes count; the s literals above keep them
        // inside the expected text.
        EXPECT_EQ(r.out, kHead + c.between + kTail);
        EXPECT_EQ(r.err, "");
    }
}

// Each case sends standard output somewhere that may refuse it and checks the status and the write
// error on standard error.
TEST(PexaDumpLogs, ALogThatCannotBeWrittenIsAFailureWithAWriteError) {
    struct Case {
        const char *name;
        const char *fixture;
        testproc::Output to;
        int status;
    };
    using testproc::Output;
    const Case cases[] = {
        {"to a pipe", "result 0\n", Output::Pipe, 0},
        {"to a full device", "result 0\n", Output::Full, 1},
        {"to a closed output", "result 0\n", Output::Closed, 1},
        {"a failed dump keeps its status", "result 3\n", Output::Full, 3},
    };
    // Larger than a stdio buffer: written straight through, not at the end.
    const std::string log(256 * 1024, 'x');
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Both files are overwritten in every case, so no unlink is needed here.
        EXPECT_TRUE(testproc::put_file("/var/tmp/pexautils.fixture", c.fixture));
        EXPECT_TRUE(testproc::put_file("/var/tmp/pexautils.log", log));
        auto r = testproc::run_output_to(c.to, {PEXA_DUMP_LOGS_PATH});
        EXPECT_EQ(r.status, c.status);
        // A write error must appear on standard error exactly when output is not a pipe; with a
        // failed dump the expected status stays 3, not 1.
        EXPECT_EQ(r.err.find("write error: ") != std::string::npos, c.to != Output::Pipe) << r.err;
        if (c.to == Output::Pipe) {
            EXPECT_EQ(r.out, kHead + log + kTail);
        }
    }
}

// The --dyn-syms table lists the symbols the tool imports: UND marks dump_logs as undefined in the
// tool itself and bound to version ABI_1.0.
TEST(PexaDumpLogs, ReferencesDumpLogsWithSymbolVersionAbi10) {
    auto r = testproc::run({READELF, "--dyn-syms", "--wide", PEXA_DUMP_LOGS_FILE});
    // ASSERT stops here so a failed readelf run is never searched.
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(" UND dump_logs@ABI_1.0"), std::string::npos) << r.out;
}

} // namespace
