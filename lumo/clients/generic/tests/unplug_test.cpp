// Plug and unplug, many times, with and without URBs in flight: each cycle
// ends, reports UnplugResult once and leaves the process's descriptors as
// they were.
#include <gtest/gtest.h>
#include <vekcsock/slab.h>

#include "host_harness.h"

namespace {

using namespace remusb_test;

// The unplug log test expects this path in its close entry.
const char kPath[] = "/proc/bus/usb/002/003";

// The thread tree runs fewer: ThreadSanitizer looks at every cycle closely.
#ifndef REMUSB_UNPLUG_CYCLES
#define REMUSB_UNPLUG_CYCLES 1000
#endif

struct CycleCase {
    const char *name;
    int in_flight; // held bulk-in URBs per cycle
    bool configured;
};

class Unplug : public ::testing::TestWithParam<CycleCase> {};

TEST_P(Unplug, EveryCycleEndsOnceAndLeavesNoDescriptor) {
    const CycleCase &c = GetParam();
    Host &host = Host::get();
    host.clear();
    usbfs_sim::set(kPath, standard_model());
    // Count of open descriptors before any cycle, compared at the end of the test.
    int fds = open_descriptors();
    // One buffer per held URB; with in_flight 0 the vector is empty and no bulk-in is submitted.
    std::vector<RequestBuffer> recs(static_cast<size_t>(c.in_flight));
    for (int cycle = 0; cycle < REMUSB_UNPLUG_CYCLES; ++cycle) {
        // A fresh entry each cycle, so host.of(&entry) holds only this cycle's results.
        DeviceEntry entry{cycle};
        int status = -1;
        LumoDevice *dev = host.plug(kPath, &entry, &status);
        ASSERT_NE(dev, nullptr) << cycle << " " << status;
        if (c.configured) {
            // recs.at(0) throws for a configured case without buffers instead of reading past the
            // end.
            dev->LUMODeviceSetConfig(dev, &recs.at(0), 1);
            ASSERT_TRUE(host.wait(&recs[0]));
        }
        // Without this clear, recs[0]'s SetConfig completion would fail the check below that no
        // held request is completed.
        host.clear();
        for (auto &r : recs)
            dev->LUMODeviceBulkIn(dev, &r, (&r - recs.data()) % 2 ? 0xA4 : 0xA5, 64, r.data);
        ASSERT_TRUE(host.unplug(dev, &entry)) << cycle;
        // Exactly one result per entry: a second UnplugResult would show here as size 2.
        ASSERT_EQ(host.of(&entry).size(), 1u) << cycle;
        // The held requests are the host's to drop: none is completed.
        for (auto &r : recs)
            ASSERT_TRUE(host.of(&r).empty()) << cycle;
        // Polled, because the file may still be open when unplug returns.
        ASSERT_TRUE(host.wait_for([] { return usbfs_sim::open_files() == 0; })) << cycle;
        host.clear();
    }
    // Waits first, then checks again so a failure prints the final count.
    EXPECT_TRUE(host.wait_for([&] { return open_descriptors() == fds; }));
    EXPECT_EQ(open_descriptors(), fds);
    EXPECT_EQ(usbfs_sim::urbs_outstanding(), 0);
    EXPECT_EQ(debug_free_handles(), 0);
}

INSTANTIATE_TEST_SUITE_P(Cycles, Unplug,
                         ::testing::Values(CycleCase{"Idle", 0, false},
                                           CycleCase{"UrbsInFlight", 3, false},
                                           CycleCase{"ConfiguredWithUrbsInFlight", 2, true}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(UnplugLog, ReleasesTheFirstConfigurationsInterfacesAndClosesTheFile) {
    Host &host = Host::get();
    usbfs_sim::set(kPath, standard_model());
    DeviceEntry entry{7};
    LumoDevice *dev = host.plug(kPath, &entry);
    ASSERT_NE(dev, nullptr);
    // Clearing after the plug leaves only the calls unplug makes, which log_of filters to the five
    // kinds listed.
    usbfs_sim::clear_log();
    ASSERT_TRUE(host.unplug(dev, &entry));
    ASSERT_TRUE(host.wait_for([] { return usbfs_sim::open_files() == 0; }));
    EXPECT_EQ(log_of({"claim", "release", "setconfig", "reset", "close"}),
              (std::vector<std::string>{"claim 0", "release 0", "claim 1", "release 1",
                                        "setconfig 1", "reset", "release 0", "release 1",
                                        "close /proc/bus/usb/002/003 dropped=0"}));
}

} // namespace
