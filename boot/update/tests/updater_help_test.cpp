// The updaters' -h as plain processes, no flash needed: the version line, and
// a failure with a write error where that line could not be written.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <testproc/process.h>

namespace {

TEST(UpdaterHelp, VersionLineThatCannotBeWrittenIsAFailureWithAWriteError) {
    struct Updater {
        std::string path, line; // what -h prints
    };
    const std::string kestrin = KESTRIN_UPDATE_PATH, secmon = SECMON_UPDATE_PATH;
    const Updater updaters[] = {
        {kestrin, "\n" + kestrin + " Version 1.11581"},
        {secmon, secmon + " - Included Trustzone Version 15788\n"},
    };
    using testproc::Output;
    for (const Updater &u : updaters) {
        for (Output to : {Output::Pipe, Output::Full, Output::Closed, Output::Widowed}) {
            SCOPED_TRACE(u.path + ", output " + std::to_string(static_cast<int>(to)));
            testproc::Ran r = testproc::run_output_to(to, {u.path, "-h"});
            if (to == Output::Pipe) {
                EXPECT_EQ(r.status, 0);
                EXPECT_EQ(r.out, u.line);
                EXPECT_EQ(r.err, "");
            } else {
                EXPECT_EQ(r.status, 1);
                EXPECT_EQ(r.err.rfind("write error: ", 0), 0u) << r.err;
            }
        }
    }
}

} // namespace
