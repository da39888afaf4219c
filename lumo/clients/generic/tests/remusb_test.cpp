// libremusb through the host harness on the simulated usbfs: opening device
// files, plugging, every operation and its failures, cancel.
#include <gtest/gtest.h>
#include <vekcsock/slab.h>

#include <cstring>

#include "host_harness.h"
#include "usbwrap.h"

namespace {

using namespace remusb_test;
using usbfs_sim::Mode;
using usbfs_sim::Model;

const char kPath[] = "/proc/bus/usb/001/002";

using OpenFn = int (*)(const char *, uint8_t *, uint8_t ***);
using FreeFn = void (*)(uint8_t **);

struct OpenCase {
    const char *name;
    std::string descriptors;
    // Handed to the model as is; only ShortReads sets it (to 7), and that open is expected to
    // fail.
    size_t read_limit;
    int configurations; // expected; -1: the open fails
};

class UsbdevOpen : public ::testing::TestWithParam<OpenCase> {};

TEST_P(UsbdevOpen, ReadsWholeDescriptorsOrFailsLeavingNothingOpenOrAllocated) {
    const OpenCase &c = GetParam();
    Model m;
    m.descriptors = c.descriptors;
    m.read_limit = c.read_limit;
    usbfs_sim::set(kPath, m);
    auto open_fn = reinterpret_cast<OpenFn>(Host::get().symbol("usbdev_Open"));
    auto free_fn = reinterpret_cast<FreeFn>(Host::get().symbol("usbdev_FreeConfig"));
    ASSERT_TRUE(open_fn && free_fn);
    // The descriptor count taken before the open must be unchanged at the end, whichever way the
    // open goes.
    int fds = open_descriptors();
    uint8_t dd[18] = {};
    // Pre-set to a non-null value, so a failing open has to write nullptr itself to pass.
    uint8_t **configs = reinterpret_cast<uint8_t **>(1);
    int fd = open_fn(kPath, dd, &configs);
    if (c.configurations < 0) {
        EXPECT_LT(fd, 0);
        EXPECT_EQ(configs, nullptr);
    } else {
        ASSERT_GE(fd, 0);
        ASSERT_NE(configs, nullptr);
        EXPECT_EQ(0, std::memcmp(dd, c.descriptors.data(), 18));
        size_t at = 18;
        for (int i = 0; i < c.configurations; ++i) {
            ASSERT_NE(configs[i], nullptr);
            // The configurations lie back to back after the 18-byte device descriptor. Each one's
            // length is the little-endian value at its bytes 2 and 3, which is how at advances.
            size_t total = configs[i][2] | (configs[i][3] << 8);
            EXPECT_EQ(0, std::memcmp(configs[i], c.descriptors.data() + at, total)) << i;
            at += total;
        }
        // The returned array ends with a null entry after the last configuration.
        EXPECT_EQ(configs[c.configurations], nullptr);
        free_fn(configs);
        close(fd);
    }
    EXPECT_EQ(usbfs_sim::open_files(), 0);
    EXPECT_EQ(open_descriptors(), fds);
    EXPECT_EQ(debug_free_handles(), 0);
}

// The device descriptor announces n configurations and exactly n follow, numbered from 1.
std::string many_configurations(uint8_t n) {
    std::string d = device_descriptor(n);
    for (unsigned i = 0; i < n; ++i)
        d += configuration(static_cast<uint8_t>(i + 1), {{}});
    return d;
}

// 99 configurations open while 100 fail. An empty file fails too, as does a file that announces
// two configurations but holds one.
INSTANTIATE_TEST_SUITE_P(
    Files, UsbdevOpen,
    ::testing::Values(OpenCase{"Good", standard_descriptors(), 0, 2},
                      OpenCase{"NoConfiguration", device_descriptor(0), 0, 0},
                      OpenCase{"NinetyNineConfigurations", many_configurations(99), 0, 99},
                      OpenCase{"ConfigurationShorterThanPromised",
                               device_descriptor(1) + configuration(1, {{{0x81, 2}}}, 40), 0, -1},
                      OpenCase{"TotalLengthBelowItsHeader",
                               device_descriptor(1) + configuration(1, {{{0x81, 2}}}, 5), 0, -1},
                      OpenCase{"HundredConfigurations", many_configurations(100), 0, -1},
                      OpenCase{"DeviceDescriptorCutShort", device_descriptor(1).substr(0, 12), 0,
                               -1},
                      OpenCase{"SecondConfigurationMissing",
                               device_descriptor(2) + configuration(1, {{}}), 0, -1},
                      OpenCase{"ShortReads", standard_descriptors(), 7, -1},
                      OpenCase{"EmptyFile", "", 0, -1}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(UsbdevOpenFile, MissingOrRefusedFileGivesTheOpensNegativeResult) {
    auto open_fn = reinterpret_cast<OpenFn>(Host::get().symbol("usbdev_Open"));
    uint8_t dd[18];
    uint8_t **configs = nullptr;
    usbfs_sim::remove(kPath);
    // A model that is removed and one whose open fails both give -1, and configs is set to
    // nullptr.
    EXPECT_EQ(open_fn(kPath, dd, &configs), -1);
    Model m = standard_model();
    m.fail = usbfs_sim::FailOpen;
    usbfs_sim::set(kPath, m);
    EXPECT_EQ(open_fn(kPath, dd, &configs), -1);
    EXPECT_EQ(configs, nullptr);
    EXPECT_EQ(usbfs_sim::open_files(), 0);
}

// A plugged device of the standard model (or a variant), unplugged after.
class Plugged : public ::testing::Test {
protected:
    Host &host = Host::get();
    DeviceEntry entry{1};
    LumoDevice *dev = nullptr;
    RequestBuffer rec{};

    // The log is cleared after plugging, so each test sees only the usbfs requests of its own
    // operations.
    void plug(const Model &m) {
        usbfs_sim::set(kPath, m);
        int status = -1;
        dev = host.plug(kPath, &entry, &status);
        ASSERT_NE(dev, nullptr) << status;
        usbfs_sim::clear_log();
    }
    // Records are cleared so that plug's wait is not met by an earlier test's report for an entry
    // at the same address.
    void SetUp() override {
        host.clear();
        usbfs_sim::clear_log();
    }
    void TearDown() override {
        if (dev) {
            EXPECT_TRUE(host.unplug(dev, &entry));
        }
        // Polls, because the simulator's open-file count does not wake the host's condition
        // variable.
        EXPECT_TRUE(host.wait_for([] { return usbfs_sim::open_files() == 0; }));
    }
    Completion one(const void *who) {
        EXPECT_TRUE(host.wait(who, 1));
        auto c = host.of(who);
        // When nothing arrives, a "none" record with -1 fields is returned, so that callers'
        // checks fail without indexing an empty list.
        return c.empty() ? Completion{"none", who, -1, -1} : c[0];
    }
};

struct PlugCase {
    const char *name;
    unsigned fail;
    std::string descriptors;
    int status;
};

class Plug : public Plugged, public ::testing::WithParamInterface<PlugCase> {};

TEST_P(Plug, ReportsItsOutcomeOnceAndLeavesNoFileOpenOnFailure) {
    const PlugCase &c = GetParam();
    Model m = standard_model();
    m.fail = c.fail;
    // An empty descriptors string keeps the standard model's descriptors.
    if (!c.descriptors.empty())
        m.descriptors = c.descriptors;
    usbfs_sim::set(kPath, m);
    int fds = open_descriptors();
    int status = -1;
    dev = host.plug(kPath, &entry, &status);
    EXPECT_EQ(status, c.status);
    // Exactly one report arrives for the entry, whether the plug succeeds or fails.
    EXPECT_EQ(host.of(&entry).size(), 1u);
    if (c.status == 0) {
        ASSERT_NE(dev, nullptr);
        EXPECT_STREQ(dev->name, "Generic Device");
        EXPECT_EQ(dev->maxEndpoint, 15);
        EXPECT_EQ(0, std::memcmp(dev->deviceDescriptor, m.descriptors.data(), 18));
        ASSERT_NE(dev->configDescriptors, nullptr);
        EXPECT_NE(dev->configDescriptors[1], nullptr);
        EXPECT_EQ(dev->configDescriptors[2], nullptr);
        // A good plug resets, sets configuration 0 and resets again. The standard model has two
        // configurations, so slot 2 of the list is its null end.
        EXPECT_EQ(log_of({"setconfig", "reset"}),
                  (std::vector<std::string>{"reset", "setconfig 0", "reset"}));
    } else {
        EXPECT_EQ(dev, nullptr);
        EXPECT_TRUE(host.wait_for([] { return usbfs_sim::open_files() == 0; }));
        EXPECT_EQ(open_descriptors(), fds);
        EXPECT_EQ(debug_free_handles(), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Outcomes, Plug,
    ::testing::Values(PlugCase{"Good", 0, "", 0},
                      PlugCase{"OpenFails", usbfs_sim::FailOpen, "", 0x11},
                      PlugCase{"ResetFails", usbfs_sim::FailReset, "", 0x11},
                      PlugCase{"ConfigurationShorterThanPromised", 0,
                               device_descriptor(1) + configuration(1, {{}}, 30), 0x11}),
    [](const auto &info) { return std::string(info.param.name); });

using Config = Plugged;

TEST_F(Config, AboveTheCountFailsWithoutAnyUsbfsRequest) {
    plug(standard_model());
    dev->LUMODeviceSetConfig(dev, &rec, 3);
    // The standard model has two configurations, so 3 fails with 0x11. The empty log shows the
    // check comes before any usbfs request.
    EXPECT_EQ(one(&rec).status, 0x11);
    EXPECT_TRUE(usbfs_sim::log().empty());
}

TEST_F(Config, ClaimsTheNewInterfacesAndCyclesTheOldOnes) {
    plug(standard_model());
    dev->LUMODeviceSetConfig(dev, &rec, 1);
    EXPECT_EQ(one(&rec).status, 0);
    EXPECT_EQ(usbfs_sim::log(), (std::vector<std::string>{"setconfig 1", "claim 0", "claim 1"}));
    usbfs_sim::clear_log();
    RequestBuffer second{};
    dev->LUMODeviceSetConfig(dev, &second, 2);
    EXPECT_EQ(one(&second).status, 0);
    // Changing from configuration 1 to 2 claims and releases each old interface, interfaces 0 and
    // 1, before setconfig 2. After that only interface 0 is claimed.
    EXPECT_EQ(usbfs_sim::log(), (std::vector<std::string>{"claim 0", "release 0", "claim 1",
                                                          "release 1", "setconfig 2", "claim 0"}));
    // A reset returns to no configuration, without a report of its own.
    usbfs_sim::clear_log();
    RequestBuffer reset{};
    dev->LUMODeviceReset(dev, &reset);
    // ResetDone carries no status, so the record is checked by its kind.
    EXPECT_EQ(one(&reset).kind, "reset");
    EXPECT_EQ(usbfs_sim::log(),
              (std::vector<std::string>{"claim 0", "release 0", "setconfig 0", "reset"}));
}

TEST_F(Config, AnInterfaceThatCannotBeClaimedFailsIt) {
    Model m = standard_model();
    m.fail = usbfs_sim::FailClaim;
    plug(m);
    dev->LUMODeviceSetConfig(dev, &rec, 1);
    EXPECT_EQ(one(&rec).status, 0x11);
}

TEST_F(Config, RefusedByTheDeviceFails) {
    Model m = standard_model();
    m.fail = usbfs_sim::FailSetConfig;
    plug(m);
    dev->LUMODeviceSetConfig(dev, &rec, 1);
    EXPECT_EQ(one(&rec).status, 0x11);
    // No configuration was set before, so a refused setconfig leaves no claim in the log at all.
    EXPECT_EQ(log_of({"claim"}).size(), 0u);
}

struct SimpleCase {
    const char *name;
    unsigned fail;
    int status;
};

class Simple : public Plugged, public ::testing::WithParamInterface<SimpleCase> {};

TEST_P(Simple, SetInterfaceAndEndpointResetReportTheRequestsOutcome) {
    Model m = standard_model();
    m.fail = GetParam().fail;
    plug(m);
    dev->LUMODeviceSetInterface(dev, &rec, 1, 2);
    // One parameter sets both failure bits; each request's status is checked against its own bit.
    EXPECT_EQ(one(&rec).status, m.fail & usbfs_sim::FailSetInterface ? 0x11 : 0);
    RequestBuffer ep{};
    // Only number and direction reach usbfs.
    dev->LUMOEndpointReset(dev, 0xA1, &ep);
    EXPECT_EQ(one(&ep).status, m.fail & usbfs_sim::FailClearHalt ? 0x11 : 0);
    // setinterface runs first, so it is the first line matching either prefix.
    EXPECT_EQ(log_of({"setinterface", "clearhalt"})[0].substr(0, 16), "setinterface 1 2");
    EXPECT_EQ(log_of({"clearhalt"})[0].substr(0, 14), "clearhalt 0x81");
}

INSTANTIATE_TEST_SUITE_P(
    Outcomes, Simple,
    ::testing::Values(SimpleCase{"Good", 0, 0},
                      SimpleCase{"Refused", usbfs_sim::FailSetInterface | usbfs_sim::FailClearHalt,
                                 0x11}),
    [](const auto &info) { return std::string(info.param.name); });

using Transfer = Plugged;

TEST_F(Transfer, ControlInReturnsTheDataBehindTheSetUpPacket) {
    plug(standard_model());
    uint8_t *buf = rec.data;
    // This is a standard GET_DESCRIPTOR for the device descriptor with wLength 64. The submit
    // covers 8 + 64 = 72 bytes, the reply is written after the 8 setup bytes, and the completion
    // reports the 18 bytes actually returned.
    const uint8_t setup[8] = {0x80, 6, 0, 1, 0, 0, 64, 0};
    std::memcpy(buf, setup, 8);
    dev->LUMODeviceControl(dev, &rec, 0x00, buf);
    Completion c = one(&rec);
    EXPECT_EQ(c.kind, "control");
    EXPECT_EQ(c.status, 0);
    EXPECT_EQ(c.length, 18);
    EXPECT_EQ(0, std::memcmp(buf + 8, standard_descriptors().data(), 18));
    EXPECT_EQ(log_of({"submit"})[0], "submit type=2 ep=0x00 len=72");
}

TEST_F(Transfer, ControlOutReportsItsLengthAndAStallFails) {
    Model m = standard_model();
    m.stall_request = 0x42;
    plug(m);
    // wLength at bytes 6 and 7 is 4, and four data bytes follow the setup packet, so the
    // completion reports length 4.
    const uint8_t setup[12] = {0x40, 0x09, 1, 0, 0, 0, 4, 0, 1, 2, 3, 4};
    std::memcpy(rec.data, setup, sizeof setup);
    dev->LUMODeviceControl(dev, &rec, 0x00, rec.data);
    Completion c = one(&rec);
    EXPECT_EQ(c.status, 0);
    EXPECT_EQ(c.length, 4);
    RequestBuffer stalled{};
    // bRequest 0x42 matches the model's stall_request, so this request fails with 0x11 and length
    // 0.
    const uint8_t bad[8] = {0xC0, 0x42, 0, 0, 0, 0, 1, 0};
    std::memcpy(stalled.data, bad, 8);
    dev->LUMODeviceControl(dev, &stalled, 0x00, stalled.data);
    c = one(&stalled);
    EXPECT_EQ(c.status, 0x11);
    EXPECT_EQ(c.length, 0);
}

TEST_F(Transfer, BulkInOfLengthZeroCompletesAtOnceWithoutUsbfs) {
    plug(standard_model());
    // The completion is checked without waiting: a zero-length IN is answered before the call
    // returns, and usbfs is never involved.
    dev->LUMODeviceBulkIn(dev, &rec, 0xA1, 0, rec.data);
    auto c = host.of(&rec);
    ASSERT_EQ(c.size(), 1u);
    EXPECT_EQ(c[0].kind, "bulkin");
    EXPECT_EQ(c[0].status, 0);
    EXPECT_EQ(c[0].length, 0);
    EXPECT_TRUE(usbfs_sim::log().empty());
}

struct BulkCase {
    const char *name;
    uint8_t endpoint; // as the host passes it
    uint32_t length;
    // A prefix expected at the start of the first submit line in the log.
    const char *submit;
    const char *kind;
    int status;
    int length_done;
};

class Bulk : public Plugged, public ::testing::WithParamInterface<BulkCase> {};

TEST_P(Bulk, SubmitsTheRightUrbAndCompletesIt) {
    const BulkCase &c = GetParam();
    Model m = standard_model();
    // Endpoint 0x85 stalls in every case, which drives the StalledInFails case.
    m.endpoints[0x85] = Mode::Stall;
    plug(m);
    // Bit 0x80 of the host's endpoint byte picks the direction.
    if (c.endpoint & 0x80)
        dev->LUMODeviceBulkIn(dev, &rec, c.endpoint, c.length, rec.data);
    else
        dev->LUMODeviceBulkOut(dev, &rec, c.endpoint, c.length, rec.data);
    Completion got = one(&rec);
    EXPECT_EQ(got.kind, c.kind);
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.length, c.length_done);
    EXPECT_EQ(log_of({"submit"})[0].rfind(c.submit, 0), 0u) << log_of({"submit"})[0];
    // Only a successful IN has its data checked against the simulator's fill pattern for that
    // endpoint.
    if ((c.endpoint & 0x80) && c.status == 0) {
        for (uint32_t i = 0; i < c.length; ++i) {
            ASSERT_EQ(rec.data[i], usbfs_sim::fill_byte(c.endpoint, i)) << i;
        }
    }
    // The test ends only once the simulator holds no outstanding URB.
    EXPECT_TRUE(host.wait_for([] { return usbfs_sim::urbs_outstanding() == 0; }));
}

// The host's byte keeps the endpoint number in its low four bits. 0xA1 becomes bulk (type 3) ep
// 0x81, and 0xB3 becomes interrupt (type 1) ep 0x83. An interrupt URB on bulk ep 0x81 (0xB1) is
// refused as invalid.
INSTANTIATE_TEST_SUITE_P(
    Endpoints, Bulk,
    ::testing::Values(
        BulkCase{"BulkIn", 0xA1, 512, "submit type=3 ep=0x81 len=512", "bulkin", 0, 512},
        BulkCase{"InterruptInAsInterruptUrb", 0xB3, 8, "submit type=1 ep=0x83 len=8", "bulkin", 0,
                 8},
        BulkCase{"BulkOut", 0x22, 100, "submit type=3 ep=0x02 len=100", "bulkout", 0, 100},
        BulkCase{"StalledInFails", 0xA5, 64, "submit type=3 ep=0x85 len=64", "bulkin", 0x11, 0},
        BulkCase{"UnknownEndpointFails", 0xA7, 64, "submit type=3 ep=0x87 len=64 bad endpoint",
                 "bulkin", 0x11, 0},
        BulkCase{"InterruptUrbOnBulkEndpointFails", 0xB1, 8, "submit type=1 ep=0x81 len=8 invalid",
                 "bulkin", 0x11, 0}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(Transfer, RefusedSubmissionFailsAtOnce) {
    Model m = standard_model();
    m.fail = usbfs_sim::FailSubmit;
    plug(m);
    dev->LUMODeviceBulkOut(dev, &rec, 0x22, 10, rec.data);
    // Read without waiting: a refused submit is reported before BulkOut returns, and no URB stays
    // outstanding.
    auto c = host.of(&rec);
    ASSERT_EQ(c.size(), 1u);
    EXPECT_EQ(c[0].kind, "bulkout");
    EXPECT_EQ(c[0].status, 0x11);
    EXPECT_EQ(usbfs_sim::urbs_outstanding(), 0);
}

TEST_F(Transfer, EchoedDataComesBackAndAFailedReapLosesNothing) {
    Model m = standard_model();
    // The first reap fails. The IN still completes with the 10 bytes echoed from the OUT on 0x25,
    // and its last byte is 0xC0 + 9 = 0xC9.
    m.fail_reaps = 1;
    plug(m);
    RequestBuffer out{};
    dev->LUMODeviceBulkIn(dev, &rec, 0xA5, 64, rec.data);
    for (int i = 0; i < 10; ++i)
        out.data[i] = static_cast<uint8_t>(0xC0 + i);
    dev->LUMODeviceBulkOut(dev, &out, 0x25, 10, out.data);
    EXPECT_EQ(one(&out).length, 10);
    Completion in = one(&rec);
    EXPECT_EQ(in.status, 0);
    ASSERT_EQ(in.length, 10);
    EXPECT_EQ(rec.data[9], 0xC9);
}

using Cancel = Plugged;

TEST_F(Cancel, InFlightIsAnsweredCancelledOnceAndReapedSilently) {
    plug(standard_model());
    dev->LUMODeviceBulkIn(dev, &rec, 0xA4, 64, rec.data);
    // An accepted cancel returns 0, and the status-0x12 report is already recorded when the call
    // returns.
    EXPECT_EQ(dev->LUMORequestCancel(dev, &rec), 0);
    auto c = host.of(&rec);
    ASSERT_EQ(c.size(), 1u);
    EXPECT_EQ(c[0].kind, "bulkin");
    EXPECT_EQ(c[0].status, 0x12);
    EXPECT_TRUE(host.wait_for([] { return usbfs_sim::urbs_outstanding() == 0; }));
    // Reaped once more would have been a second completion; the next
    // transfer's completion comes after it.
    RequestBuffer next{};
    dev->LUMODeviceBulkIn(dev, &next, 0xA1, 4, next.data);
    EXPECT_TRUE(host.wait(&next));
    EXPECT_EQ(host.of(&rec).size(), 1u);
    // Once the request has finished, a second cancel no longer finds it and returns 0x13.
    EXPECT_EQ(dev->LUMORequestCancel(dev, &rec), 0x13);
}

TEST_F(Cancel, OutCancelledGetsTheOutCompletion) {
    Model m = standard_model();
    // Hold keeps the OUT on 0x02 in flight, so the cancel finds it.
    m.endpoints[0x02] = Mode::Hold;
    plug(m);
    RequestBuffer out{};
    dev->LUMODeviceBulkOut(dev, &out, 0x22, 16, out.data);
    EXPECT_EQ(dev->LUMORequestCancel(dev, &out), 0);
    auto c = host.of(&out);
    ASSERT_EQ(c.size(), 1u);
    EXPECT_EQ(c[0].kind, "bulkout");
    EXPECT_EQ(c[0].status, 0x12);
}

TEST_F(Cancel, FinishedRequestIsNotFound) {
    plug(standard_model());
    dev->LUMODeviceBulkIn(dev, &rec, 0xA1, 16, rec.data);
    ASSERT_TRUE(host.wait(&rec));
    EXPECT_EQ(dev->LUMORequestCancel(dev, &rec), 0x13);
    EXPECT_EQ(host.of(&rec).size(), 1u);
    RequestBuffer never{};
    // A request that was never submitted gets the same 0x13 as a finished one.
    EXPECT_EQ(dev->LUMORequestCancel(dev, &never), 0x13);
}

TEST_F(Cancel, FailingDiscardRefusesAndTheRequestStaysOwned) {
    Model m = standard_model();
    m.fail = usbfs_sim::FailDiscard;
    plug(m);
    dev->LUMODeviceBulkIn(dev, &rec, 0xA4, 64, rec.data);
    // A refused discard returns 0x11 and reports nothing. The request stays in flight, so
    // cancelling it again gives 0x11 again and one URB remains outstanding.
    EXPECT_EQ(dev->LUMORequestCancel(dev, &rec), 0x11);
    EXPECT_TRUE(host.of(&rec).empty());
    // Still in flight and found again.
    EXPECT_EQ(dev->LUMORequestCancel(dev, &rec), 0x11);
    EXPECT_EQ(usbfs_sim::urbs_outstanding(), 1);
}

} // namespace
