// End to end: lumod, with the simulated usbfs preloaded, loads libremusb
// from its plug-in folder when lumoctl asks; a Python network client reserved
// through the UPnP server simulator reads descriptors and moves bulk data
// through port 2066; SIGTERM ends lumod with the device unplugged.
#include <daemon_fixture.h>

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "test_device.h"

namespace {

using namespace lumotest;
using namespace remusb_test;

const char kPath[] = "/proc/bus/usb/001/002";
// Passed to the preloaded simulator through USBFS_SIM_MODELS and USBFS_SIM_LOG below.
const char kModels[] = "/var/usbfs.models";
const char kUsbLog[] = "/var/usbfs.log";

// An unreadable or missing file gives an empty string.
std::string read_text(const std::string &path) {
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

class RemusbDaemon : public DaemonTest {
protected:
    void SetUp() override {
        namespace fs = std::filesystem;
        // lumoctl names the plug-in by file name, so the built library is copied into the daemon's
        // plug-in folder under that name.
        fs::copy_file(REMUSB_PLUGIN, std::string(LUMOTEST_PLUGIN_FOLDER) + "/libremusb.so",
                      fs::copy_options::overwrite_existing);
        std::ofstream(kModels) << models_text(kPath, standard_model());
        // The old usbfs log is removed, so the checks read only this run's lines.
        std::remove(kUsbLog);
        // Only the daemon gets the simulated usbfs.
        daemon.env = {{"LD_PRELOAD", USBFS_PRELOAD},
                      {"USBFS_SIM_MODELS", kModels},
                      {"USBFS_SIM_LOG", kUsbLog},
                      {"ASAN_OPTIONS", "verify_asan_link_order=0"}};
        DaemonTest::SetUp();
    }

    // lumoctl starts the device; its handle.
    uint16_t load() {
        // lumoctl's output holds "Handle=0x" followed by hex. For "Handle=0x1A2B", substr(at + 9)
        // starts at "1A2B", and stoul in base 16 stops at the first non-hex character, giving
        // 6699. A missing handle returns 0, which the callers assert against.
        auto r = testproc::run({lumoctl_path(), "-p", kPath, "-n", "Widget", "-l", "libremusb.so"},
                               testproc::Errors::Merged);
        EXPECT_EQ(r.status, 0) << r.out << daemon.log();
        auto at = r.out.find("Handle=0x");
        if (at == std::string::npos)
            return 0;
        return static_cast<uint16_t>(std::stoul(r.out.substr(at + 9), nullptr, 16));
    }

    // Returns nullopt when the send fails; otherwise it returns whatever the next receive on that
    // peer gives.
    std::optional<Reply> ask_device(const Bytes &request) {
        if (!peers.send("net", request))
            return std::nullopt;
        return peers.recv("net");
    }
};

// After the leading 0, the eight bytes are a standard GET_DESCRIPTOR setup packet. wValue's low
// byte is index and its high byte is type, and wLength is little-endian. For example, length 255
// gives the bytes FF 00.
Bytes control_in(uint16_t tag, uint8_t type, uint8_t index, uint16_t length) {
    return msg(0x0401, tag, 0,
               {0x00, 0x80, 6, index, type, 0, 0, static_cast<uint8_t>(length & 0xFF),
                static_cast<uint8_t>(length >> 8)});
}

TEST_F(RemusbDaemon, NetworkClientReadsDescriptorsAndMovesBulkDataUntilSigterm) {
    uint16_t handle = load();
    ASSERT_NE(handle, 0);
    EXPECT_NE(daemon.log().find("usbdev_Open="), std::string::npos) << daemon.log();
    ASSERT_TRUE(open_device("net", "127.0.0.2", handle));
    const std::string d = standard_descriptors();

    // From the daemon's cache: device and first configuration.
    auto r = ask_device(control_in(1, 1, 0, 64));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->command, 0x8401);
    // Reply bodies start with one byte that the comparisons skip. Although 64 bytes are asked for,
    // only the 18-byte device descriptor comes back.
    EXPECT_EQ(Bytes(r->body.begin() + 1, r->body.end()), Bytes(d.begin(), d.begin() + 18));
    r = ask_device(control_in(2, 2, 0, 255));
    ASSERT_TRUE(r);
    // The configuration descriptor starts at offset 18 in d, so its little-endian total length
    // sits at d[20] and d[21].
    size_t total = static_cast<uint8_t>(d[20]) | (static_cast<uint8_t>(d[21]) << 8);
    EXPECT_EQ(Bytes(r->body.begin() + 1, r->body.end()),
              Bytes(d.begin() + 18, d.begin() + 18 + total));
    // From the device: a string descriptor.
    r = ask_device(control_in(3, 3, 1, 255));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 0);
    // String descriptor 1 is 8 bytes: length 8, type 3, then "SIM" in UTF-16LE.
    EXPECT_EQ(Bytes(r->body.begin() + 1, r->body.end()), (Bytes{8, 3, 'S', 0, 'I', 0, 'M', 0}));

    // Configuration 1, then bulk data both ways.
    r = ask_device(msg(0x0305, 4, 0, {1}));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 0);
    // The first byte, 0x25, is the OUT endpoint as the host passes it. It is followed by 300 bytes
    // with values i*3 modulo 256.
    Bytes out{0x25};
    for (int i = 0; i < 300; ++i)
        out.push_back(static_cast<uint8_t>(i * 3));
    r = ask_device(msg(0x0402, 5, 0, out));
    ASSERT_TRUE(r);
    ASSERT_EQ(r->body.size(), 5u);
    // The reply body is one byte followed by a 32-bit count of the bytes written, here 300.
    EXPECT_EQ(get32(r->body.data() + 1), 300u);
    Bytes in{0xA5};
    put32(in, 300);
    r = ask_device(msg(0x0403, 6, 0, in));
    ASSERT_TRUE(r);
    // Reading 300 bytes from 0xA5 returns what was just written to 0x25.
    EXPECT_EQ(Bytes(r->body.begin() + 1, r->body.end()), Bytes(out.begin() + 1, out.end()));

    Bytes fill{0xA1};
    put32(fill, 20000);
    ASSERT_TRUE(peers.send("net", msg(0x0403, 7, 0, fill)));
    size_t got = 0;
    // 20000 bytes arrive as 8192 + 8192 + 3616. Status is 1 while more follows and 0 on the last
    // chunk. The pattern index restarts at 0 in each chunk.
    for (uint32_t chunk : {8192u, 8192u, 3616u}) {
        auto c = peers.recv("net");
        ASSERT_TRUE(c);
        ASSERT_EQ(c->body.size(), 1 + chunk);
        EXPECT_EQ(c->status, got + chunk < 20000 ? 1 : 0);
        for (uint32_t i = 0; i < chunk; ++i)
            ASSERT_EQ(c->body[1 + i], usbfs_sim::fill_byte(0x81, i)) << got + i;
        got += chunk;
    }

    daemon.signal(SIGTERM);
    // The daemon must exit with 0 after SIGTERM. Its usbfs log must show the 8192-byte submits,
    // and interface 1 released immediately before the device file is closed.
    EXPECT_EQ(daemon.wait(), 0) << daemon.log();
    std::string usb = read_text(kUsbLog);
    EXPECT_NE(usb.find("submit type=3 ep=0x81 len=8192"), std::string::npos) << usb;
    EXPECT_NE(usb.find("release 1\nclose /proc/bus/usb/001/002"), std::string::npos) << usb;
}

TEST_F(RemusbDaemon, BurstOfOneByteBulkInsHoldsNobodyElseNorTheStopAndKeepsMemoryBounded) {
    uint16_t handle = load();
    // Two more devices come from the fixture's "instant" plug-in; one of them is opened by a
    // second client.
    uint16_t other = start_device("instant", "/proc/bus/usb/001/003");
    uint16_t free = start_device("instant", "/proc/bus/usb/001/004");
    ASSERT_TRUE(handle && other && free);
    ASSERT_TRUE(open_device("net", "127.0.0.2", handle, 4096));
    ASSERT_TRUE(open_device("other", "127.0.0.3", other));
    auto r = ask_device(msg(0x0305, 1, 0, {1}));
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 0);
    Bytes in{0xA1};
    put32(in, 1);
    // 300000 one-byte IN requests on "net" are passed to the fixture helper, together with the
    // third device's handle and an 18-byte device descriptor request from "other".
    serve_beside_burst("net", msg(0x0403, 2, 0, in), 300000, free, "other",
                       control_in(3, 1, 0, 18));
}

TEST_F(RemusbDaemon, DeviceThatCannotBeOpenedIsRefusedAndLeavesNothingOpen) {
    auto r = testproc::run({lumoctl_path(), "-p", "/proc/bus/usb/009/009", "-l", "libremusb.so"},
                           testproc::Errors::Merged);
    // lumoctl exits with 5 for a path the simulator has no model for, and the simulator logs the
    // open as missing.
    EXPECT_EQ(r.status, 5) << r.out;
    EXPECT_NE(read_text(kUsbLog).find("open /proc/bus/usb/009/009 missing"), std::string::npos);
    // The good device still plugs after it.
    EXPECT_NE(load(), 0);
}

} // namespace
