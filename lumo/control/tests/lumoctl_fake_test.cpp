// lumoctl against a Python daemon that answers wrongly on purpose: the exit
// status and message of each fault, and the requests lumoctl sends for a list
// and for a stop by path.
#include <gtest/gtest.h>
#include <testproc/process.h>

#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "lumoctl_run.h"

namespace {

using lumoctltest::has;
using std::chrono::milliseconds;

// Runs the lumoctl binary at LUMOCTL_PATH through the shared runner. Its errors are merged into
// r.out, and each call is bounded at twenty seconds.
testproc::Ran lumoctl(const std::vector<std::string> &args) {
    return lumoctltest::run_lumoctl(LUMOCTL_PATH, args);
}

// Each case must call serve before running lumoctl, because the fake daemon only prints ready once
// it is listening.
class FakeDaemon : public ::testing::Test {
protected:
    testproc::Process fake;
    // Spawns the fake daemon in the given mode with its output piped, then waits for "ready\n". A
    // failed ASSERT here only returns from this helper, not from the test.
    void serve(const std::string &mode) {
        testproc::Options o;
        o.out = testproc::Stream::Pipe;
        fake = testproc::Process::spawn({PYTHON3, LUMOCTL_FAKE_DAEMON, mode}, o);
        ASSERT_TRUE(fake.wait_for("ready\n"));
    }
    // Removes the control socket path after each test, so the next test does not start with it in
    // place.
    void TearDown() override { unlink("/var/lumodcntl"); }
};

TEST_F(FakeDaemon, StatusesTellWhatWentWrong) {
    EXPECT_EQ(lumoctl({}).status, 2) << "no daemon";
    // Each row gives a fault mode, the expected exit status, and a text the output must contain.
    // The args default to none, so lumoctl only connects unless a row adds -a.
    struct Case {
        const char *mode;
        int status;
        const char *out;
        std::vector<std::string> args = {};
    } cases[] = {
        {"refuse", 2, "Error: LUMO Daemon not accessible!\n"},
        {"replied",
         3,
         "LUMO Connection established.\nError: LUMO Daemon Connection Error 68!\n",
         {"-a"}},
        {"close", 3, "Error: LUMO Daemon Connection Error 0!\n"},
        {"short", 3, "Error: LUMO Daemon Connection Error 6!\n"},
        {"long", 3, "Error: LUMO Daemon Connection Error 7d1!\n"},
        {"midway", 3, "Error: LUMO Daemon Connection Error"},
        {"illegal", 4, "Error: Illegal LUMO Control Command (8999)!\n"},
        {"fail", 5, "Error: LUMO Control Command \"LUMO_CONTROL_COMMAND_OPEN\"(8100) failed!\n"},
    };
    // The same fake member is reassigned on each pass. Each case waits for the previous fake to
    // exit before the next one is spawned.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.mode);
        serve(c.mode);
        auto r = lumoctl(c.args);
        EXPECT_EQ(r.status, c.status) << r.out;
        // has only checks containment, so the midway row's text matches whatever follows
        // "Connection Error".
        EXPECT_TRUE(has(r.out, c.out)) << r.out;
        fake.wait(milliseconds(5000));
    }
}

TEST_F(FakeDaemon, ListAsksForEachDevicesInfoThenPrintsTheList) {
    serve("list");
    auto r = lumoctl({"-a"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(has(r.out, "LUMO Device List (c=0x2):\n (h:0x10 / s:0x0) one\n"
                           " (h:0x20 / s:0x1012) (null)\n"))
        << r.out;
    // Waiting for the fake to exit first makes its captured output complete before the whole of it
    // is compared.
    fake.wait(milliseconds(5000));
    // open, list, then one device info per handle.
    EXPECT_EQ(fake.output(), "ready\n0a000001000000000000\n0800010100000000\n"
                             "0a000201000000001000\n0a000201000000002000\n");
}

TEST_F(FakeDaemon, StopByPathIsShownAsStopDevice) {
    serve("stoppath");
    auto r = lumoctl({"-p", "/proc/bus/usb/001/002", "-x"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(has(r.out, "\"LUMO_CONTROL_COMMAND_STOP_DEVICE\"(8205) successful.\nHandle=0x1234"))
        << r.out;
    fake.wait(milliseconds(5000));
    // Only containment is checked, so the fake's other lines may surround the stop request.
    EXPECT_TRUE(has(fake.output(), "1e000602000000002f70726f632f6275732f7573622f3030312f30303200"))
        << fake.output();
}

} // namespace
