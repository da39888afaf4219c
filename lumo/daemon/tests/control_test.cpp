// lumod as a process: first messages of network clients, every control
// command with its short and unsupported forms, device lists, events and the
// refusals of device starts.
#include "daemon_fixture.h"

#include <sys/stat.h>

#include <fstream>

namespace {

using namespace lumotest;

// The tag used by most requests; each expected reply carries it back.
constexpr uint16_t kTag = 0x0C1D;

// Rebuilds a reply's bytes, then overwrites bytes 0–1 with the length the daemon actually declared
// (little-endian). A comparison with msg's output therefore also checks the length field; for
// example, the list reply must declare 16.
Bytes bytes_of(const Reply &r) {
    Bytes b = msg(r.command, r.tag, r.status, r.body);
    b[0] = static_cast<uint8_t>(r.length);
    b[1] = static_cast<uint8_t>(r.length >> 8);
    return b;
}

// Two-byte little-endian body, for example 0x1234 → 34 12.
Bytes le16(uint16_t v) {
    Bytes b;
    put16(b, v);
    return b;
}

TEST_F(DaemonTest, FirstMessagesCloseTheClientOrLeaveItWaiting) {
    // A started device gives the daemon something a network client could be waiting for.
    ASSERT_NE(start_device("instant", "/proc/bus/usb/001/002"), 0);
    enum Outcome { Closed, Waiting };
    struct Case {
        const char *name;
        Bytes first;
        Outcome outcome;
        const char *log;
    } cases[] = {
        {"length field 12", msg_len(12, 0x0300, 1, {0x00, 0x01, 0, 0}), Closed,
         "Length in Request is wrong (c/a)!"},
        {"length field 9 in 10 bytes",
         [] {
             // An open request is 10 bytes (8-byte header plus the version). Declaring 9 makes the
             // log show "9/a", the declared and the actual length in hex.
             Bytes b = open_request(1);
             b[0] = 9;
             return b;
         }(),
         Closed, "Length in Request is wrong (9/a)!"},
        {"not an open", control16(0x0303, 1, 0x0100), Closed, nullptr},
        {"version 0.1", open_request(1, 0x0001), Closed, nullptr},
        {"open without a reservation", open_request(1), Waiting, nullptr},
    };
    int i = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Gives the peer names n0, n1 and so on, so every case uses a fresh TCP connection from
        // 127.0.0.2.
        std::string name = numbered("n", i++);
        ASSERT_TRUE(peers.tcp(name, "127.0.0.2"));
        ASSERT_TRUE(peers.send(name, c.first));
        if (c.outcome == Closed) {
            EXPECT_TRUE(peers.closed(name));
        } else {
            EXPECT_TRUE(peers.quiet(name));
            // Whatever a waiting client sends is dropped, and it stays.
            ASSERT_TRUE(peers.send(name, msg(0x0401, 2, 0, Bytes(40, 0x80))));
            EXPECT_TRUE(peers.quiet(name));
        }
        // Log lines are polled because the daemon writes them asynchronously to the connection's
        // close.
        if (c.log) {
            EXPECT_TRUE(daemon.wait_log(c.log)) << daemon.log();
        }
        peers.close(name);
    }
}

// Each reply's command is the request's command with 0x8000 set, and it carries the same tag.
// Short bodies get status 0x1014, unknown handles 0x1016, and device-level commands sent on the
// control connection 0x1011. iso out and unknown commands get no reply at all.
TEST_F(DaemonTest, ControlCommandsAnswerAsTheProtocolSays) {
    const Bytes none;
    struct Case {
        const char *name;
        Bytes request;
        Bytes reply; // empty: no reply
    } cases[] = {
        {"open", control16(0x0100, kTag, 0), msg(0x8100, kTag, 0, le16(0x0101))},
        {"open short", control(0x0100, kTag), msg(0x8100, kTag, 0x1014)},
        {"list of none", control(0x0101, kTag), msg(0x8101, kTag, 0, le16(0))},
        {"info of no device", control16(0x0102, kTag, 0x1234),
         msg(0x8102, kTag, 0x1016, {0x34, 0x12, 0x16, 0x10, 0, 0, 0, 0, 0, 0, 0, 0})},
        {"info short", control(0x0102, kTag), msg(0x8102, kTag, 0x1014)},
        {"events off", control16(0x0103, kTag, 0), msg(0x8103, kTag, 0)},
        {"events short", control(0x0103, kTag), msg(0x8103, kTag, 0x1014)},
        {"status of no device", control16(0x0201, kTag, 0x1234),
         msg(0x8201, kTag, 0x1016, {0x34, 0x12, 0})},
        {"status short", control(0x0201, kTag), msg(0x8201, kTag, 0x1014)},
        {"start short", control(0x0203, kTag, {1, 2, 3, 4}), msg(0x8203, kTag, 0x1014)},
        {"disconnect of no device", control16(0x0204, kTag, 0x1234),
         msg(0x8204, kTag, 0x1016, le16(0x1234))},
        {"disconnect short", control(0x0204, kTag), msg(0x8204, kTag, 0x1014)},
        {"stop of no device", control16(0x0205, kTag, 0x1234),
         msg(0x8205, kTag, 0x1016, le16(0x1234))},
        {"stop short", control(0x0205, kTag), msg(0x8205, kTag, 0x1014)},
        {"stop by path of no device", control(0x0206, kTag, {'/', 'x', 0}),
         msg(0x8206, kTag, 0x1016, le16(0))},
        {"stop by path short", control(0x0206, kTag, {0}), msg(0x8206, kTag, 0x1014)},
        {"stop by path unterminated", control(0x0206, kTag, {'/', 'p', 'r', 'o', 'c'}),
         msg(0x8206, kTag, 0x1016, le16(0))},
        {"device open here", open_request(kTag), msg(0x8300, kTag, 0x1011)},
        {"device cancel here", control16(0x0303, kTag, 1), msg(0x8303, kTag, 0x1011)},
        {"device reset here", control(0x0304, kTag), msg(0x8304, kTag, 0x1011)},
        {"set configuration here", control(0x0305, kTag, {1}), msg(0x8305, kTag, 0x1011)},
        {"set interface here", control(0x0306, kTag, {0, 0}), msg(0x8306, kTag, 0x1011)},
        {"control transfer here", control(0x0401, kTag, Bytes(9, 0)), msg(0x8401, kTag, 0x1011)},
        {"bulk out here", control(0x0402, kTag, {2}), msg(0x8402, kTag, 0x1011)},
        {"bulk in here", control(0x0403, kTag, {0x81, 0, 1, 0, 0}), msg(0x8403, kTag, 0x1011)},
        {"endpoint reset here", control(0x0406, kTag, {1}), msg(0x8406, kTag, 0x1011)},
        {"abort here", control(0x0407, kTag, {1}), msg(0x8407, kTag, 0x1011)},
        {"iso out is unknown here", control(0x0404, kTag, {1, 0, 0}), none},
        {"unknown command", control(0x0999, kTag), none},
    };
    // An open of the control connection goes first, so the cases run on an established session.
    ASSERT_TRUE(ask(control16(0x0100, 1, 0)));
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.reply.empty()) {
            // An open request behind it: its reply comes first, nothing before.
            ASSERT_TRUE(peers.send("ctl", c.request));
            // A probe with tag 0xFFFF: if the first reply carries that tag, the request before it
            // produced none.
            auto r = ask(control16(0x0100, 0xFFFF, 0));
            ASSERT_TRUE(r);
            EXPECT_EQ(r->tag, 0xFFFF) << "a reply came: command " << std::hex << r->command;
            continue;
        }
        auto r = ask(c.request);
        ASSERT_TRUE(r) << "no reply";
        // Both sides are compared as hex strings, so a mismatch shows byte by byte.
        EXPECT_EQ(hex(bytes_of(*r)), hex(c.reply));
    }
}

// Each malformed framing gets its own unix connection, and each connection must be closed. The
// 0x07D1 length (2001) exceeds the receive buffer.
TEST_F(DaemonTest, ControlMessagesThatAreNoMessagesCloseTheConnection) {
    struct Case {
        const char *name;
        Bytes bytes;
    } cases[] = {
        {"shorter than a header", {6, 0, 0x01, 0x01, 0, 0}},
        {"length 1", {1, 0, 0}},
        {"longer than the receive buffer", {0xD1, 0x07, 0x01, 0x01, 0, 0, 0, 0}},
    };
    int i = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string name = numbered("c", i++);
        ASSERT_TRUE(peers.unix_client(name));
        ASSERT_TRUE(peers.send(name, c.bytes));
        EXPECT_TRUE(peers.closed(name));
    }
    // The daemon serves on.
    auto r = ask(control16(0x0100, 1, 0));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 0);
}

TEST_F(DaemonTest, ListOfThreeDevicesAndTheirInfoAndStatus) {
    std::vector<uint16_t> handles;
    for (int i = 0; i < 3; ++i)
        handles.push_back(start_device("instant", "/proc/bus/usb/001/00" + std::to_string(i + 2)));
    // Handles are given out downward from 0xFFFF.
    EXPECT_EQ(handles, (std::vector<uint16_t>{0xFFFF, 0xFFFE, 0xFFFD}));
    auto list = ask(control(0x0101, kTag));
    ASSERT_TRUE(list);
    EXPECT_EQ(hex(bytes_of(*list)),
              hex(msg(0x8101, kTag, 0, {3, 0, 0xFF, 0xFF, 0xFE, 0xFF, 0xFD, 0xFF})));
    EXPECT_EQ(list->length, 16);

    auto info = ask(control16(0x0102, kTag, 0xFFFE));
    ASSERT_TRUE(info);
    Bytes name{'I', 'n', 's', 't', 'a', 'n', 't', ' ', 'D', 'e', 'v', 'i', 'c', 'e', 0};
    // The fixed part of info is 12 bytes: the handle, two zero bytes, four zero address bytes and
    // the topology 7 as 32 bits. The name follows with its NUL.
    EXPECT_EQ(hex(bytes_of(*info)),
              hex(msg(0x8102, kTag, 0, cat({0xFE, 0xFF, 0, 0, 0, 0, 0, 0, 7, 0, 0, 0}, name))));
    // 8 header bytes + 12 fixed bytes + 15 name bytes ("Instant Device" and its NUL) = 35.
    EXPECT_EQ(info->length, 21 + 14);

    auto st = ask(control16(0x0201, kTag, 0xFFFD));
    ASSERT_TRUE(st);
    EXPECT_EQ(hex(bytes_of(*st)), hex(msg(0x8201, kTag, 0, {0xFD, 0xFF, 0})));

    // Opened by a client: status shows it bound, info busy with its address.
    ASSERT_TRUE(open_device("net", "127.0.0.3", 0xFFFD));
    st = ask(control16(0x0201, kTag, 0xFFFD));
    ASSERT_TRUE(st);
    EXPECT_EQ(st->body, (Bytes{0xFD, 0xFF, 1}));
    info = ask(control16(0x0102, kTag, 0xFFFD));
    ASSERT_TRUE(info);
    // Once bound, info bytes 2–3 read 0x1012 and bytes 4–7 hold the client's IPv4 address,
    // 127.0.0.3.
    EXPECT_EQ(Bytes(info->body.begin(), info->body.begin() + 8),
              (Bytes{0xFD, 0xFF, 0x12, 0x10, 127, 0, 0, 3}));
}

TEST_F(DaemonTest, EventsGoToRegisteredClients) {
    // Registered before any library is loaded: only the reply.
    ASSERT_TRUE(peers.unix_client("ev"));
    // Mask 3 is registered with tag 0x0E0E; events echo that tag with command 0x4103.
    ASSERT_TRUE(peers.send("ev", control16(0x0103, 0x0E0E, 3)));
    auto r = peers.recv("ev");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->command, 0x8103);
    EXPECT_TRUE(peers.quiet("ev"));

    uint16_t h = start_device("instant", "/proc/bus/usb/001/002");
    ASSERT_NE(h, 0);
    // Reads the next event on "ev" and checks its exact bytes: the type, then the handle, both
    // little-endian.
    auto event = [&](uint16_t type, uint16_t handle) {
        auto e = peers.recv("ev");
        ASSERT_TRUE(e) << "no event " << type;
        Bytes body = le16(type);
        put16(body, handle);
        EXPECT_EQ(hex(bytes_of(*e)), hex(msg(0x4103, 0x0E0E, 0, body)));
    };
    event(1, h); // plugged
    ASSERT_TRUE(open_device("net", "127.0.0.2", h));
    event(2, h); // opened
    peers.close("net");
    // Closing the client's connection releases the device, and that raises a type 2 event like the
    // open did.
    event(2, h); // released

    // With a library loaded, registering brings one event of the mask's type.
    ASSERT_TRUE(peers.unix_client("ev2"));
    ASSERT_TRUE(peers.send("ev2", control16(0x0103, 0x0F0F, 3)));
    r = peers.recv("ev2");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->command, 0x8103);
    auto e = peers.recv("ev2");
    ASSERT_TRUE(e);
    EXPECT_EQ(hex(bytes_of(*e)), hex(msg(0x4103, 0x0F0F, 0, {3, 0, 0, 0})));
    event(3, 0); // the first registrant shares the mask

    // Stopping the device by handle unplugs it, which raises a type 1 event for the first
    // registrant.
    auto stop = ask(control16(0x0205, kTag, h));
    ASSERT_TRUE(stop);
    EXPECT_EQ(stop->status, 0);
    event(1, h); // unplugged
}

// Every refused start answers 0x8203 with status 0x1016 and handle 0, and leaves no library loaded
// and no device listed.
TEST_F(DaemonTest, StartDeviceLoadsOnlyFromThePluginFolderAndOpensOnlyUsbfsPaths) {
    // A plug-in that would load, outside the folder.
    mkdir("/var/elsewhere", 0755);
    {
        // The copy is a working plug-in, so only the folder check can refuse it.
        std::ifstream in(plugin_in_folder("instant"), std::ios::binary);
        std::ofstream out("/var/elsewhere/" + plugin_file("instant"), std::ios::binary);
        out << in.rdbuf();
    }
    const std::string folder = LUMOTEST_PLUGIN_FOLDER;
    const std::string usb = "/proc/bus/usb/001/002";
    // start_request ends with five NUL-terminated texts. Dropping the final NUL leaves the serial
    // unterminated.
    Bytes unterminated = start_request(kTag, {plugin_file("instant"), usb});
    unterminated.pop_back();
    // Only the low length byte is set, which holds while the request stays under 256 bytes.
    unterminated[0] = static_cast<uint8_t>(unterminated.size());
    Bytes four_texts = start_request(kTag, {plugin_file("instant"), usb});
    four_texts.resize(four_texts.size() - 7); // "Serial" and its NUL
    four_texts[0] = static_cast<uint8_t>(four_texts.size());
    struct Case {
        const char *name;
        Bytes request;
    } cases[] = {
        {"library elsewhere",
         start_request(kTag, {"/var/elsewhere/" + plugin_file("instant"), usb})},
        {"library climbing out",
         start_request(kTag, {folder + "/../../../var/elsewhere/" + plugin_file("instant"), usb})},
        {"library in a subfolder", start_request(kTag, {"sub/" + plugin_file("instant"), usb})},
        {"library named ..", start_request(kTag, {"..", usb})},
        {"library not there", start_request(kTag, {"libnothere.so", usb})},
        {"device outside usbfs", start_request(kTag, {plugin_file("instant"), "/dev/bus/usb/001"})},
        {"device climbing out",
         start_request(kTag, {plugin_file("instant"), "/proc/bus/usb/../../../var/lumodcntl"})},
        {"device path empty", start_request(kTag, {plugin_file("instant"), ""})},
        {"usbfs folder itself", start_request(kTag, {plugin_file("instant"), "/proc/bus/usb/"})},
        {"last text unterminated", unterminated},
        {"four texts", four_texts},
    };
    // The same refusal is expected whether the library or the device path is at fault.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto r = ask(c.request);
        ASSERT_TRUE(r);
        EXPECT_EQ(hex(bytes_of(*r)), hex(msg(0x8203, kTag, 0x1016, le16(0))));
    }
    // Nothing was loaded: registering for events brings no event.
    ASSERT_TRUE(peers.unix_client("ev"));
    ASSERT_TRUE(peers.send("ev", control16(0x0103, 1, 3)));
    ASSERT_TRUE(peers.recv("ev"));
    EXPECT_TRUE(peers.quiet("ev"));
    auto list = ask(control(0x0101, kTag));
    ASSERT_TRUE(list);
    EXPECT_EQ(list->body, le16(0));

    // The folder's plug-ins load by file name and by their full path there.
    EXPECT_EQ(start_device("instant", usb), 0xFFFF);
    auto r = ask(start_request(kTag, {plugin_in_folder("delayed"), "/proc/bus/usb/001/003"}));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 0);
    EXPECT_EQ(r->body, le16(0xFFFE));
    // A path already plugged fails.
    uint16_t status = 0;
    // A second start on a plugged path returns handle 0 with status 0x1016.
    EXPECT_EQ(start_device("instant", usb, "Name", &status), 0);
    EXPECT_EQ(status, 0x1016);
}

} // namespace
