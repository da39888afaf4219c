// lumoctl against lumod: each option's request and printed reply, the exit
// statuses, the event watch ended by SIGINT, and a client of another user
// refused.
#include <daemon_fixture.h>

#include "lumoctl_run.h"

#include <signal.h>
#include <sys/stat.h>

namespace {

using namespace lumotest;
using std::chrono::milliseconds;

using lumoctltest::has;

// Runs the lumoctl from lumoctl_path() against the daemon the DaemonTest fixture provides.
testproc::Ran lumoctl(const std::vector<std::string> &args) {
    return lumoctltest::run_lumoctl(lumoctl_path(), args);
}

using Lumoctl = DaemonTest;

TEST_F(Lumoctl, WithoutOptionsItOnlyConnects) {
    auto r = lumoctl({});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "LUMO Connection established.\n");
}

// -p, -t and -c hold values that are sent with the later -l. -t 0x10 comes back as TopologyId 16
// and -c 010 as Class 8, so both numbers are read with their hex and octal prefixes.
TEST_F(Lumoctl, LoadsADeviceWithTheValuesGivenBeforeIt) {
    auto r = lumoctl(
        {"-p", "/proc/bus/usb/001/002", "-t", "0x10", "-c", "010", "-l", plugin_file("instant")});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(has(r.out, "\nLUMO Control Command \"LUMO_CONTROL_COMMAND_START_DEVICE\"(8203) "
                           "successful.\nHandle=0xFFFF\n\n"))
        << r.out;
    // Handle 65535 (0xFFFF) is the first one handed out, since GetNewDeviceHandle counts down from
    // 0xFFFF.
    auto v = upnp.action("127.0.0.2", "GetDeviceByHandle", {"NewDeviceHandle=65535"}).vars;
    EXPECT_EQ(v["TopologyId"], "16");
    EXPECT_EQ(v["Class"], "8");
    EXPECT_EQ(v["Name"], "");
    EXPECT_EQ(v["Manufacturer"], "");
    EXPECT_EQ(v["SerialNumber"], "");

    // The second device takes the next free handle downward, 65534. Its three texts are checked to
    // come back unchanged.
    auto named = lumoctl({"-p", "/proc/bus/usb/001/003", "-n", "Cam", "-m", "Maker", "-s", "S1",
                          "-l", plugin_file("instant")});
    EXPECT_EQ(named.status, 0) << named.out;
    v = upnp.action("127.0.0.2", "GetDeviceByHandle", {"NewDeviceHandle=65534"}).vars;
    EXPECT_EQ(v["Name"], "Cam");
    EXPECT_EQ(v["Manufacturer"], "Maker");
    EXPECT_EQ(v["SerialNumber"], "S1");
}

// Both rows reach the daemon and must end with status 5 and the START_DEVICE failure line.
TEST_F(Lumoctl, FailedStartsEndWithFive) {
    struct Case {
        const char *name;
        std::vector<std::string> args;
    } cases[] = {
        {"no such plug-in", {"-p", "/proc/bus/usb/001/002", "-l", "libnothere.so"}},
        {"-l before -p: no device path", {"-l", plugin_file("instant"), "-p", "/proc/bus/usb/1"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto r = lumoctl(c.args);
        EXPECT_EQ(r.status, 5) << r.out;
        EXPECT_TRUE(has(r.out, "Error: LUMO Control Command \"LUMO_CONTROL_COMMAND_START_DEVICE\""
                               "(8203) failed!\n"))
            << r.out;
    }
}

// The list is checked twice: once while empty, then after two starts and one network open. The
// expected handles count down from 0xFFFF in start order.
TEST_F(Lumoctl, ListsDevicesAfterTheirInfos) {
    auto empty = lumoctl({"-a"});
    EXPECT_EQ(empty.status, 0);
    EXPECT_TRUE(has(empty.out, "LUMO Device List empty!\n")) << empty.out;
    ASSERT_NE(start_device("instant", "/proc/bus/usb/001/002"), 0);
    ASSERT_NE(start_device("delayed", "/proc/bus/usb/001/003"), 0);
    ASSERT_TRUE(open_device("net", "127.0.0.2", 0xFFFE));
    auto r = lumoctl({"-a"});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(has(r.out, "LUMO Device List (c=0x2):\n (h:0xffff / s:0x0) Instant Device\n"
                           " (h:0xfffe / s:0x1012) Delayed Device\n"))
        << r.out;
}

// The first stop goes by handle and the second by path. A -x without -p sends nothing. Stopping
// the already freed 0xFFFF again must fail with 5.
TEST_F(Lumoctl, UnloadsByHandleAndByPath) {
    ASSERT_EQ(start_device("instant", "/proc/bus/usb/001/002"), 0xFFFF);
    ASSERT_EQ(start_device("instant", "/proc/bus/usb/001/003"), 0xFFFE);
    auto r = lumoctl({"-u", "0xffff"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(has(r.out, "\"LUMO_CONTROL_COMMAND_STOP_DEVICE\"(8205) successful.\nHandle=0xFFFF"))
        << r.out;
    r = lumoctl({"-p", "/proc/bus/usb/001/003", "-x"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(has(r.out, "\"LUMO_CONTROL_COMMAND_STOP_DEVICE\"(8205) successful.\nHandle=0xFFFE"))
        << r.out;
    r = lumoctl({"-x"}); // no path: nothing sent
    EXPECT_EQ(r.out, "LUMO Connection established.\n");
    r = lumoctl({"-u", "0xffff"});
    EXPECT_EQ(r.status, 5);
    EXPECT_TRUE(has(r.out, "\"LUMO_CONTROL_COMMAND_STOP_DEVICE\"(8205) failed!")) << r.out;
}

// -h prints the usage but lumoctl still connects first. Status 1 is given only after that.
TEST_F(Lumoctl, UsageEndsWithOneAfterTheReplies) {
    auto r = lumoctl({"-h"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(has(r.out, "Options:\n\t-p [/proc/bus/usb Path of the Device (for -l & -x)]\n"));
    EXPECT_TRUE(has(r.out, "\t-e => Wait and show LUMO Events\n"));
    EXPECT_TRUE(has(r.out, "LUMO Connection established."));
}

// Each row must be refused before any request is sent: status 1, the usage text, and no
// "successful". The list afterwards shows the one device unchanged.
TEST_F(Lumoctl, NumbersBeyondTheirFieldAreRefusedWithTheUsage) {
    ASSERT_EQ(start_device("instant", "/proc/bus/usb/001/002"), 0xFFFF);
    struct Case {
        std::vector<std::string> args;
    } cases[] = {
        // 2^32 and above: once cut to 0, or saturated to 0xFFFF (the handle
        // of the first device) by a 32-bit strtoul.
        {{"-u", "4294967296"}},
        {{"-u", "4294967297"}},
        {{"-u", "18446744073709551616"}},
        {{"-u", "65536"}},
        {{"-u", "-1"}},
        {{"-u", "-18446744073709551615"}}, // 1 once negated in 64 bits
        {{"-u", "abc"}}, // no digit, once 0
        {{"-u", "65535abc"}}, // text after the digits, once the handle 0xFFFF
        {{"-u", "0x"}}, // once the 0 before the x
        {{"-t", "4294967296", "-p", "/proc/bus/usb/001/003", "-l", plugin_file("instant")}},
        {{"-c", "256", "-p", "/proc/bus/usb/001/003", "-l", plugin_file("instant")}},
        // Texts beyond a request's 16-bit length: once "Connection Error 0".
        {{"-n", std::string(70000, 'n'), "-p", "/proc/bus/usb/001/003", "-l",
          plugin_file("instant")}},
        {{"-p", "/proc/bus/usb/" + std::string(70000, 'p'), "-x"}},
    };
    for (const auto &c : cases) {
        // The trace is the second argument cut to 40 characters, so the 70000-character texts do
        // not flood failure messages.
        SCOPED_TRACE(c.args[1].substr(0, 40));
        auto r = lumoctl(c.args);
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_TRUE(has(r.out, "Options:\n\t-p [/proc/bus/usb Path")) << r.out;
        EXPECT_FALSE(has(r.out, "successful")) << r.out;
    }
    auto r = lumoctl({"-a"});
    EXPECT_TRUE(has(r.out, "LUMO Device List (c=0x1):\n (h:0xffff"))
        << "nothing stopped or started: " << r.out;
}

// Only a working pipe gives status 0 and the full list. A full or closed output must give 1 and a
// "write error: " on standard error.
TEST_F(Lumoctl, OutputThatCannotBeWrittenIsAFailureWithAWriteError) {
    using testproc::Output;
    struct Case {
        Output to;
        int status;
    } cases[] = {{Output::Pipe, 0}, {Output::Full, 1}, {Output::Closed, 1}};
    for (const auto &c : cases) {
        SCOPED_TRACE(static_cast<int>(c.to));
        auto r = testproc::run_output_to(c.to, {lumoctl_path(), "-a"});
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(has(r.err, "write error: "), c.to != Output::Pipe) << r.err;
        if (c.to == Output::Pipe) {
            EXPECT_EQ(r.out, "LUMO Connection established.\nLUMO Device List empty!\n");
        }
    }
    // With standard output closed the socket did not take its number (the
    // text would have gone to the daemon, and the status been 0); the
    // daemon serves the next client.
    EXPECT_EQ(lumoctl({}).status, 0);
}

TEST_F(Lumoctl, WatchesEventsUntilInterrupted) {
    testproc::Options o;
    o.out = testproc::Stream::Pipe;
    // The watch runs in the background with its output piped, so the test can read events while it
    // runs.
    auto watch = testproc::Process::spawn({lumoctl_path(), "-e"}, o);
    ASSERT_TRUE(watch.wait_for("LUMO Connection established."));
    // lumoctl sent its registration before it showed the open's reply: the
    // loop pass that answers this request has read it too.
    ASSERT_TRUE(ask(control(0x0101, 1)));
    // The first start takes 0xFFFF, the handle whose event lines are counted below.
    uint16_t h = start_device("instant", "/proc/bus/usb/001/002");
    ASSERT_EQ(h, 0xFFFF);
    EXPECT_TRUE(watch.wait_for("\nLUMO Control received an Event for Handle ffff.\n"))
        << watch.output() << daemon.log();
    ASSERT_TRUE(open_device("net", "127.0.0.2", h));
    peers.close("net");
    // Plugged, opened, released: then the interrupt.
    auto events = [&] {
        size_t n = 0;
        for (size_t at = 0;
             (at = watch.output().find("Event for Handle ffff", at)) != std::string::npos; ++at)
            ++n;
        return n;
    };
    // Polls in 25 ms waits until three events are seen or kToolBound has passed, whichever comes
    // first.
    for (auto end = std::chrono::steady_clock::now() + kToolBound;
         events() < 3 && std::chrono::steady_clock::now() < end;)
        watch.wait_for("(more output)", milliseconds(25));
    EXPECT_EQ(events(), 3u) << watch.output();
    // SIGINT ends the watch, and lumoctl must then exit with 0.
    watch.signal(SIGINT);
    EXPECT_EQ(watch.wait(), 0) << watch.output();
    // The list request that ended the wait is answered and shown.
    EXPECT_TRUE(has(watch.output(), "LUMO Device List (c=0x1):")) << watch.output();
}

// -q asks the daemon to stop. Its reply carries handle 0, and the daemon process itself must exit
// with 0.
TEST_F(Lumoctl, QuitsTheDaemon) {
    auto r = lumoctl({"-q"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(has(r.out, "\"LUMO_CONTROL_COMMAND_STOP_DAEMON\"(8202) successful.\nHandle=0x0"));
    EXPECT_EQ(daemon.wait(), 0);
}

TEST_F(Lumoctl, ClientOfAnotherUserIsRefused) {
    // setpriv runs lumoctl as uid and gid 65534 with no supplementary groups.
    std::vector<std::string> nobody{"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                    lumoctl_path()};
    auto r = testproc::run(nobody, testproc::Errors::Merged);
    EXPECT_EQ(r.status, 2) << r.out; // the socket is root's, 0600
    EXPECT_TRUE(has(r.out, "Error: LUMO Daemon not accessible!"));
    struct stat st {};
    ASSERT_EQ(stat("/var/lumodcntl", &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Even where the file lets it in, the daemon does not serve it.
    ASSERT_EQ(chmod("/var/lumodcntl", 0666), 0);
    r = testproc::run(nobody, testproc::Errors::Merged);
    EXPECT_EQ(r.status, 2) << "refused at once: " << r.out;
    EXPECT_EQ(r.out, "Error: LUMO Daemon not accessible!\n");
    EXPECT_TRUE(daemon.wait_log("Control client of another user refused."));
    EXPECT_EQ(lumoctl({}).status, 0) << "root is served";
}

} // namespace
