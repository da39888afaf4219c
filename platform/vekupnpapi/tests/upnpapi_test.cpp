// The UPnP library stand-in against the server simulator: publishing needs
// the server, actions arrive through the select loop with their caller and
// arguments, secured actions need the credential, and a server that goes
// away takes the device with it ("DEVICEDOWN").
#include <vekupnpapi/upnpapi.h>

#include <veksoac/veksoac.h>

#include <gtest/gtest.h>
#include <testproc/process.h>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using testproc::Process;

// One recorded call of the action callback, with owned copies of its strings.
struct Seen {
    std::string caller, action;
    std::vector<std::pair<std::string, std::string>> args;
};

// g_mu guards g_seen; the callback runs on the loop thread while tests read from the main thread.
std::mutex g_mu;
std::condition_variable g_cv;
std::vector<Seen> g_seen;
// g_handle is read by the callback for its SetVar; g_result is what every call returns as the
// action's error number.
int g_handle = 0;
int g_result = 0;

// Copies the arguments into owned strings before recording them, so the record outlives the call.
int on_action(const char *caller, const char *action, int argc, const UpnpapiArg *argv) {
    Seen s{caller, action, {}};
    for (int i = 0; i < argc; ++i)
        s.args.emplace_back(argv[i].name, argv[i].value);
    // Setting Answer during a "Set" makes it part of that action's output, which the simulator
    // prints after the result line. It is called before taking g_mu.
    if (s.action == "Set")
        UpnpapiSetVar(g_handle, 0, "Answer", "42");
    std::lock_guard lock(g_mu);
    g_seen.push_back(s);
    g_cv.notify_all();
    return g_result;
}

// Waits up to 10 seconds for at least n recorded calls; false on timeout.
bool wait_seen(size_t n) {
    std::unique_lock lock(g_mu);
    return g_cv.wait_for(lock, std::chrono::seconds(10), [&] { return g_seen.size() >= n; });
}

// Runs the simulator's command tool with the given arguments; tests read its status, out and err.
testproc::Ran sim(const std::vector<std::string> &args) {
    std::vector<std::string> argv{UPNPSIM_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    return testproc::run(argv);
}

// The library has no call that releases a list; a program keeps its one.
soac_SocketList *the_list() {
    // A single list for the whole test binary, reused by every fixture.
    static soac_SocketList *list = soac_SocketList_Alloc();
    return list;
}

class Upnpapi : public ::testing::Test {
protected:
    Process server;
    // Every fixture instance gets that same shared list.
    soac_SocketList *list = the_list();
    std::atomic<bool> stop{false};
    std::thread loop;

    void SetUp() override {
        {
            std::lock_guard lock(g_mu);
            g_seen.clear();
            // Results carry over between tests unless they are reset here.
            g_result = 0;
        }
        startServer();
        // Gives the list a timeout so each soac_Select returns often enough for the loop to see
        // stop.
        soac_SocketList_SetTimeout(list, 100);
        loop = std::thread([this] {
            while (!stop)
                soac_Select(list);
        });
        // Init runs only after the loop thread exists, so publishing in a test finds the
        // connection served.
        ASSERT_EQ(UpnpapiInit("lumo"), 0);
    }
    void startServer() {
        testproc::Options o;
        o.out = testproc::Stream::Pipe;
        server = Process::spawn({UPNPSIM_PATH, "serve"}, o);
        // Waits for the simulator to print "ready" before any test tries to connect to it.
        ASSERT_TRUE(server.wait_for("ready\n"));
    }
    void TearDown() override {
        // The connection is closed while the loop still runs; then the loop is stopped and joined.
        UpnpapiDeinit();
        stop = true;
        soac_Stop_Select();
        loop.join();
        // Some tests kill the server, so quit is sent only to a live one.
        if (server.running())
            sim({"quit"});
        server.wait();
    }
    void publish() {
        ASSERT_EQ(UpnpapiAddDevice("lumo", "lumo.xml", "lumo-template.xml", on_action, &g_handle),
                  0);
        ASSERT_NE(g_handle, 0);
    }
};

// No fixture, so no server is running: publishing fails and leaves the handle at -7, and handle 0
// is never a device.
TEST(UpnpapiAlone, InitNeedsNoServerButPublishingDoes) {
    ASSERT_EQ(UpnpapiInit("lumo"), 0);
    int handle = -7;
    EXPECT_EQ(UpnpapiAddDevice("lumo", "lumo.xml", "lumo-template.xml", on_action, &handle), -1);
    EXPECT_EQ(handle, -7);
    EXPECT_EQ(UpnpapiSetVar(0, 0, "Number", "1"), -1);
    EXPECT_EQ(UpnpapiDeinit(), 0);
    EXPECT_EQ(UpnpapiInit(nullptr), -1);
}

TEST_F(Upnpapi, PublishedDeviceShowsItsFilesSecuredActionsAndVariables) {
    ASSERT_NO_FATAL_FAILURE(publish());
    EXPECT_EQ(UpnpapiSwitchActionSecure(g_handle, "ConnectDevice", 1), 0);
    EXPECT_EQ(UpnpapiSwitchActionSecure(g_handle, "DisconnectDevice", 1), 0);
    EXPECT_EQ(UpnpapiSetVar(g_handle, 0, "ServerVersion", "0.9.4"), 0);
    EXPECT_EQ(UpnpapiSetVar(g_handle, 0, "Name", "a&lt;b"), 0);
    // Only the one published handle is accepted.
    EXPECT_EQ(UpnpapiSetVar(g_handle + 1, 0, "Name", "x"), -1) << "not our device";
    auto st = sim({"status"});
    EXPECT_EQ(st.status, 0);
    EXPECT_NE(
        st.out.find("device " + std::to_string(g_handle) +
                    " lumo lumo.xml lumo-template.xml secured=ConnectDevice,DisconnectDevice"),
        std::string::npos)
        << st.out;
    auto vars = sim({"vars"});
    // Variables come back in the order they were set, and values pass through verbatim.
    EXPECT_EQ(vars.out, "ServerVersion=0.9.4\nName=a&lt;b\n");
}

TEST_F(Upnpapi, ActionArrivesWithCallerAndArgumentsAndPrintsResultAndVariables) {
    ASSERT_NO_FATAL_FAILURE(publish());
    g_result = 713;
    // An argument with an empty value, "Empty=", still arrives as a pair.
    auto r = sim({"action", "--caller", "192.168.1.7", "Set", "NewIndex=0x10", "Empty="});
    EXPECT_EQ(r.status, 0) << r.err;
    // The first line is the callback's return value (713); then the variables set during the call
    // follow.
    EXPECT_EQ(r.out, "713\nAnswer=42\n");
    ASSERT_TRUE(wait_seen(1));
    std::lock_guard lock(g_mu);
    EXPECT_EQ(g_seen[0].caller, "192.168.1.7");
    EXPECT_EQ(g_seen[0].action, "Set");
    using Args = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(g_seen[0].args, (Args{{"NewIndex", "0x10"}, {"Empty", ""}}));
}

TEST_F(Upnpapi, SecuredActionNeedsTheCredential) {
    ASSERT_NO_FATAL_FAILURE(publish());
    UpnpapiSwitchActionSecure(g_handle, "ConnectDevice", 1);
    struct Case {
        std::vector<std::string> how;
        std::string out;
        size_t delivered;
    } cases[] = {
        {{"--no-credential"}, "606\n", 0},
        {{"--credential", "wrong"}, "606\n", 0},
        {{}, "0\n", 1},
    };
    for (const auto &c : cases) {
        std::vector<std::string> args{"action", "--caller", "10.0.0.2"};
        args.insert(args.end(), c.how.begin(), c.how.end());
        args.insert(args.end(), {"ConnectDevice", "NewDeviceHandle=1"});
        auto r = sim(args);
        EXPECT_EQ(r.out, c.out);
        std::lock_guard lock(g_mu);
        EXPECT_EQ(g_seen.size(), c.delivered);
    }
    // Unsecured actions need none.
    EXPECT_EQ(sim({"action", "--no-credential", "--caller", "10.0.0.2", "GetVersion"}).out, "0\n");
}

TEST_F(Upnpapi, DeviceDownComesOnceAndTheServerTakesAPublicationAgainWhenUp) {
    ASSERT_NO_FATAL_FAILURE(publish());
    // --stay-down keeps the server refusing until "up", so a new publication fails in between.
    EXPECT_EQ(sim({"down", "--stay-down"}).status, 0);
    ASSERT_TRUE(wait_seen(1));
    {
        std::lock_guard lock(g_mu);
        EXPECT_EQ(g_seen[0].action, "DEVICEDOWN");
        // DEVICEDOWN has no caller, which arrives as an empty string.
        EXPECT_EQ(g_seen[0].caller, "");
    }
    // The old connection is gone: setting a variable of the old device fails.
    EXPECT_EQ(UpnpapiSetVar(g_handle, 0, "Number", "1"), -1);
    int h = 0;
    EXPECT_EQ(UpnpapiAddDevice("lumo", "lumo.xml", "lumo-template.xml", on_action, &h), -1);
    EXPECT_EQ(sim({"up"}).status, 0);
    ASSERT_NO_FATAL_FAILURE(publish());
    EXPECT_NE(sim({"status"}).out.find("lumo.xml"), std::string::npos);
    std::lock_guard lock(g_mu);
    // Exactly one call in all: the down notice is not repeated, and republishing delivers nothing.
    EXPECT_EQ(g_seen.size(), 1u);
}

TEST_F(Upnpapi, LostServerIsDeviceDown) {
    ASSERT_NO_FATAL_FAILURE(publish());
    // Killing the server tests connection loss alone, with no DEVICEDOWN frame sent.
    server.signal(SIGKILL);
    server.wait();
    ASSERT_TRUE(wait_seen(1));
    // Gives a second, unwanted delivery time to appear before the count is checked.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::lock_guard lock(g_mu);
    ASSERT_EQ(g_seen.size(), 1u);
    EXPECT_EQ(g_seen[0].action, "DEVICEDOWN");
}

TEST_F(Upnpapi, RemovedDeviceIsNoLongerPublished) {
    ASSERT_NO_FATAL_FAILURE(publish());
    EXPECT_EQ(UpnpapiRemoveDevice(g_handle), 0);
    auto r = sim({"action", "--caller", "10.0.0.2", "GetVersion"});
    // Exit status 2 with "no device published" is the simulator's answer when no device is
    // registered.
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("no device published"), std::string::npos);
}

} // namespace
