// lumod as a process with the UPnP server: reservations bind waiting
// clients of the caller's address, the actions' errors, the published
// variables, and the publication again after the server went down.
#include "daemon_fixture.h"

namespace {

using namespace lumotest;

// Builds the single argument that handle actions take; h = 3 gives "NewDeviceHandle=3".
std::string handle_arg(uint16_t h) { return "NewDeviceHandle=" + std::to_string(h); }

TEST_F(DaemonTest, WaitingClientIsBoundByALaterConnectDeviceFromItsAddress) {
    // start_device returns 0 when the device did not start.
    uint16_t h = start_device("instant", "/proc/bus/usb/001/002");
    ASSERT_NE(h, 0);
    // Before the client is there: nothing to bind, no reservation stays.
    EXPECT_EQ(upnp.action("127.0.0.2", "ConnectDevice", {handle_arg(h)}).result, 719);
    // The failed connect leaves no client address on the device.
    EXPECT_EQ(upnp.action("127.0.0.2", "GetDeviceByHandle", {handle_arg(h)}).vars["ClientIP"], "");

    ASSERT_TRUE(peers.tcp("net", "127.0.0.2"));
    ASSERT_TRUE(peers.send("net", open_request(0x4242)));
    EXPECT_TRUE(peers.quiet("net"));
    // Sent while waiting: dropped, never taken for a request.
    ASSERT_TRUE(peers.send("net", msg(0x0304, 0x99, 0)));
    EXPECT_TRUE(peers.quiet("net"));

    // ConnectDevice from the same address binds the waiting client, which then gets the open reply
    // under tag 0x4242.
    auto a = upnp.action("127.0.0.2", "ConnectDevice", {handle_arg(h)});
    EXPECT_EQ(a.result, 0);
    auto r = peers.recv("net");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->length, 36);
    EXPECT_EQ(r->command, 0x8300);
    EXPECT_EQ(r->tag, 0x4242);
    EXPECT_EQ(r->status, 0);
    Bytes descriptor{18,   1,    0x00, 0x02, 0xFF, 0x00, 0x00, 64, 0x34,
                     0x12, 0x78, 0x56, 0x01, 0x01, 1,    2,    3,  1};
    EXPECT_EQ(hex(r->body),
              hex(cat(cat({0x01, 0x01}, descriptor), {7, 0, 0, 0, 0x00, 0x20, 0xF8, 0x0F})));
    // Now a device client: the next request is served.
    ASSERT_TRUE(peers.send("net", msg(0x0401, 5, 0, {0x00, 0x80, 6, 0, 1, 0, 0, 64, 0})));
    r = peers.recv("net");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->command, 0x8401);
    EXPECT_EQ(r->length, 9 + 18);
    EXPECT_TRUE(peers.quiet("net")) << "the reset sent while waiting was not served";
    // Asked from another address, GetDeviceByHandle reports the bound client's address and Status
    // 1.
    auto v = upnp.action("127.0.0.9", "GetDeviceByHandle", {handle_arg(h)}).vars;
    EXPECT_EQ(v["ClientIP"], "127.0.0.2");
    EXPECT_EQ(v["Status"], "1");
}

TEST_F(DaemonTest, ReservationsArePerAddress) {
    uint16_t a = start_device("instant", "/proc/bus/usb/001/002");
    uint16_t b = start_device("instant", "/proc/bus/usb/001/003");
    ASSERT_TRUE(a && b);
    for (const char *who : {"c2", "c3"}) {
        ASSERT_TRUE(peers.tcp(who, who == std::string("c2") ? "127.0.0.2" : "127.0.0.3"));
        ASSERT_TRUE(peers.send(who, open_request(who == std::string("c2") ? 2 : 3)));
    }
    EXPECT_TRUE(peers.quiet("c2"));
    EXPECT_TRUE(peers.quiet("c3"));
    // .3 reserves b: only its own client is bound.
    EXPECT_EQ(upnp.action("127.0.0.3", "ConnectDevice", {handle_arg(b)}).result, 0);
    auto r = peers.recv("c3");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->tag, 3);
    EXPECT_TRUE(peers.quiet("c2"));
    // b is taken; .2 gets a.
    EXPECT_EQ(upnp.action("127.0.0.2", "ConnectDevice", {handle_arg(b)}).result, 714);
    EXPECT_EQ(upnp.action("127.0.0.2", "DisconnectDevice", {handle_arg(b)}).result, 719);
    EXPECT_EQ(upnp.action("127.0.0.2", "ConnectDevice", {handle_arg(a)}).result, 0);
    r = peers.recv("c2");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->tag, 2);
    EXPECT_EQ(upnp.action("127.0.0.9", "GetDeviceByHandle", {handle_arg(a)}).vars["ClientIP"],
              "127.0.0.2");
    EXPECT_EQ(upnp.action("127.0.0.9", "GetDeviceByHandle", {handle_arg(b)}).vars["ClientIP"],
              "127.0.0.3");
    // .3 lets b go: its connection closes and b is free again.
    EXPECT_EQ(upnp.action("127.0.0.3", "DisconnectDevice", {handle_arg(b)}).result, 0);
    EXPECT_TRUE(peers.closed("c3"));
    // Control message 0x0201 for b. The expected body echoes b's handle little-endian, followed by
    // a 0 byte.
    auto st = ask(control16(0x0201, 1, b));
    ASSERT_TRUE(st);
    EXPECT_EQ(st->body, (Bytes{static_cast<uint8_t>(b), static_cast<uint8_t>(b >> 8), 0}));
    auto v = upnp.action("127.0.0.9", "GetDeviceByHandle", {handle_arg(b)}).vars;
    EXPECT_EQ(v["ClientIP"], "");
    EXPECT_EQ(v["Status"], "0");
    EXPECT_TRUE(peers.quiet("c2")) << "the other device's client is untouched";
}

TEST_F(DaemonTest, ActionsAnswerTheirErrorNumbers) {
    uint16_t h = start_device("instant", "/proc/bus/usb/001/002");
    ASSERT_NE(h, 0);
    // Each case gives the caller's address, the action, its arguments and the result number
    // expected.
    struct Case {
        const char *caller, *action;
        std::vector<std::string> args;
        int result;
    } cases[] = {
        {"127.0.0.2", "GetVersion", {}, 0},
        {"127.0.0.2", "GetListInfo", {}, 0},
        {"127.0.0.2", "GetDeviceByIndex", {}, 706},
        {"127.0.0.2", "GetDeviceByIndex", {"NewIndex=0", "NewIndex=1"}, 706},
        {"127.0.0.2", "GetDeviceByIndex", {"NewIndex="}, 706},
        {"127.0.0.2", "GetDeviceByIndex", {"Index=0"}, 706},
        {"127.0.0.2", "GetDeviceByIndex", {"NewIndex=0"}, 0},
        {"127.0.0.2", "GetDeviceByIndex", {"NewIndex=1"}, 713},
        {"127.0.0.2", "GetDeviceByIndex", {"NewIndex=0x0"}, 0},
        {"127.0.0.2", "ConnectDevice", {"NewDeviceHandle=0"}, 706},
        {"127.0.0.2", "ConnectDevice", {"DeviceHandle=1"}, 706},
        {"127.0.0.2", "NoSuchAction", {handle_arg(h)}, 706},
        {"0.0.0.0", "ConnectDevice", {handle_arg(h)}, 701},
        {"255.255.255.255", "GetDeviceByHandle", {handle_arg(h)}, 701},
        {"127.0.0.2", "ConnectDevice", {"NewDeviceHandle=0x1234"}, 714},
        {"127.0.0.2", "DisconnectDevice", {"NewDeviceHandle=0x1234"}, 714},
        {"127.0.0.2", "GetDeviceByHandle", {"NewDeviceHandle=0x1234"}, 714},
        {"127.0.0.2", "DisconnectDevice", {handle_arg(h)}, 718},
        {"127.0.0.2", "ConnectDevice", {handle_arg(h)}, 719},
        // The handle is the value's low 16 bits.
        {"127.0.0.2", "GetDeviceByHandle", {"NewDeviceHandle=" + std::to_string(0x10000 + h)}, 0},
    };
    // SCOPED_TRACE names the caller and action of any case that fails.
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.caller) + " " + c.action);
        EXPECT_EQ(upnp.action(c.caller, c.action, c.args).result, c.result);
    }
    // An opened device cannot be connected again.
    ASSERT_TRUE(open_device("net", "127.0.0.2", h));
    EXPECT_EQ(upnp.action("127.0.0.3", "ConnectDevice", {handle_arg(h)}).result, 714);
}

TEST_F(DaemonTest, VariablesArePublishedEscapedAndSecuredActionsNeedTheCredential) {
    // The name holds the characters that XML escapes, and the expected Name shows them as
    // entities.
    uint16_t h = start_device("instant", "/proc/bus/usb/001/002", "Cam <1> & \"x\"");
    ASSERT_NE(h, 0);
    // The last argument false sends the action without the credential.
    auto v = upnp.action("127.0.0.2", "GetDeviceByIndex", {"NewIndex=0"}, false).vars;
    std::map<std::string, std::string> expected{
        {"DeviceHandle", std::to_string(h)},
        {"Name", "Cam &lt;1&gt; &amp; &quot;x&quot;"},
        {"HardwareId", "0x1234;0x5678;0x0101"},
        {"SerialNumber", "Serial"},
        {"TopologyId", "7"},
        {"Class", "9"},
        {"Manufacturer", "Maker"},
        {"Status", "0"},
        {"ClientIP", ""},
    };
    EXPECT_EQ(v, expected) << "unsecured, so no credential is needed";
    EXPECT_EQ(upnp.action("127.0.0.2", "GetListInfo", {}).vars["Number"], "1");
    auto all = upnp.vars();
    EXPECT_EQ(all["ServerVersion"], "0.9.4");
    EXPECT_EQ(all["ProtocolVersion"], "1.01");
    // status() lists ConnectDevice and DisconnectDevice as secured, and both fail below without
    // the credential.
    EXPECT_NE(upnp.status().find("secured=ConnectDevice,DisconnectDevice"), std::string::npos);
    EXPECT_EQ(upnp.action("127.0.0.2", "ConnectDevice", {handle_arg(h)}, false).result, 606);
    EXPECT_EQ(upnp.action("127.0.0.2", "DisconnectDevice", {handle_arg(h)}, false).result, 606);
}

TEST_F(DaemonTest, ChangeNotifierCountsPlugsBindingsAndReleases) {
    // Reads ChangeNotifier as a number on each call. Differences from before count the changes.
    auto changes = [&] { return std::stoul(upnp.vars()["ChangeNotifier"]); };
    unsigned long before = changes();
    uint16_t h = start_device("instant", "/proc/bus/usb/001/002");
    ASSERT_NE(h, 0);
    EXPECT_EQ(changes(), before + 1);
    ASSERT_TRUE(open_device("net", "127.0.0.2", h));
    EXPECT_EQ(changes(), before + 2);
    peers.close("net");
    ASSERT_TRUE(wait_bound(h, false));
    // The release after the close is counted later, so it is polled for up to kToolBound.
    EXPECT_TRUE(eventually([&] { return changes() == before + 3; }, kToolBound)) << changes();
}

TEST_F(DaemonTest, AfterDeviceDownThePublicationIsTriedAgainEveryFiveSecondsOnTheClock) {
    uint16_t h = start_device("instant", "/proc/bus/usb/001/002");
    ASSERT_NE(h, 0);
    EXPECT_EQ(upnp.tool({"down", "--stay-down"}).status, 0);
    EXPECT_EQ(upnp.status(), "down\n");
    ASSERT_TRUE(settle());
    // The server is back, but the daemon tries again only when 5 s have
    // passed on its clock, which only the test moves.
    EXPECT_EQ(upnp.tool({"up"}).status, 0);
    ASSERT_TRUE(settle());
    // Checked without waiting (0 ms): not published yet, because the clock has not moved.
    EXPECT_FALSE(upnp.published(std::chrono::milliseconds(0)));
    // 4990 ms have passed, still 10 ms short of 5 s.
    step_clock(std::chrono::milliseconds(4990));
    ASSERT_TRUE(settle());
    EXPECT_FALSE(upnp.published(std::chrono::milliseconds(0)));
    // 4990 + 10 = 5000 ms, so the retry is due and the publication succeeds.
    step_clock(std::chrono::milliseconds(10));
    ASSERT_TRUE(upnp.published());
    auto v = upnp.vars();
    EXPECT_EQ(v["ChangeNotifier"], "0") << "counted again from the new publication";
    EXPECT_EQ(v["ServerVersion"], "0.9.4");
    EXPECT_EQ(v["Number"], "1");
    // Served as before.
    EXPECT_EQ(upnp.action("127.0.0.2", "GetDeviceByHandle", {handle_arg(h)}).result, 0);
    ASSERT_TRUE(open_device("net", "127.0.0.2", h));
}

TEST_F(DaemonTest, ServerStillDownAtTheRetryIsTriedAgainFiveSecondsLater) {
    EXPECT_EQ(upnp.tool({"down", "--stay-down"}).status, 0);
    ASSERT_TRUE(settle());
    // The first retry, at 5000 ms, finds the server down. It fails, and the next retry is due 5000
    // ms later.
    step_clock(std::chrono::milliseconds(5000));
    ASSERT_TRUE(settle()); // tried, failed: 5 s more
    EXPECT_EQ(upnp.tool({"up"}).status, 0);
    ASSERT_TRUE(settle());
    EXPECT_FALSE(upnp.published(std::chrono::milliseconds(0)));
    // 10000 ms in all: the second retry finds the server up.
    step_clock(std::chrono::milliseconds(5000));
    EXPECT_TRUE(upnp.published());
}

} // namespace
