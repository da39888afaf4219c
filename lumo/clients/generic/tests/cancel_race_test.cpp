// Cancel against the device thread's reap: whichever wins, every request is
// completed exactly once, cancelled only when the cancel was accepted.
#include <gtest/gtest.h>

#include <thread>

#include "host_harness.h"

namespace {

using namespace remusb_test;

TEST(CancelRace, EveryRequestCompletesOnceWhicheverWins) {
    const char path[] = "/proc/bus/usb/003/004";
    Host &host = Host::get();
    // Cleared so that plug's wait is met only by this test's report for entry.
    host.clear();
    usbfs_sim::set(path, standard_model());
    DeviceEntry entry{1};
    LumoDevice *dev = host.plug(path, &entry);
    ASSERT_NE(dev, nullptr);
    constexpr int kRounds = 400;
    // Each round submits a 32-byte IN and cancels it at once; the cancel's return value is kept
    // per round.
    auto run = [&](std::vector<RequestBuffer> &recs, std::vector<int> &results, uint8_t ep) {
        for (int i = 0; i < kRounds; ++i) {
            dev->LUMODeviceBulkIn(dev, &recs[i], ep, 32, recs[i].data);
            results[i] = dev->LUMORequestCancel(dev, &recs[i]);
        }
    };
    std::vector<RequestBuffer> a(kRounds), b(kRounds);
    std::vector<int> ra(kRounds), rb(kRounds);
    // Endpoint 0xA1 returns data on its own, so its reap races each cancel. 0xA5 echoes an OUT
    // that never comes, so those requests stay pending until cancelled.
    std::thread t1([&] { run(a, ra, 0xA1); });
    std::thread t2([&] { run(b, rb, 0xA5); });
    t1.join();
    t2.join();
    // Echo IN without data waits: the cancels of b are all accepted.
    for (int i = 0; i < kRounds; ++i) {
        ASSERT_TRUE(host.wait(&a[i])) << i;
        ASSERT_TRUE(host.wait(&b[i])) << i;
    }
    // Counting starts only once no URB is left, so no late second completion can still arrive.
    ASSERT_TRUE(host.wait_for([] { return usbfs_sim::urbs_outstanding() == 0; }));
    int cancelled = 0;
    for (int i = 0; i < kRounds; ++i) {
        auto ca = host.of(&a[i]);
        ASSERT_EQ(ca.size(), 1u) << i;
        // An accepted cancel (0) must leave exactly one report, with status 0x12. Otherwise the
        // reaped result with status 0 is the only report, and the cancel returns 0x13 or 0x11.
        EXPECT_EQ(ca[0].status, ra[i] == 0 ? 0x12 : 0) << i << " cancel " << ra[i];
        EXPECT_TRUE(ra[i] == 0 || ra[i] == 0x13 || ra[i] == 0x11) << ra[i];
        cancelled += ra[i] == 0;
        auto cb = host.of(&b[i]);
        ASSERT_EQ(cb.size(), 1u) << i;
        EXPECT_EQ(rb[i], 0);
        EXPECT_EQ(cb[0].status, 0x12);
    }
    std::printf("%d of %d finished requests were cancelled first\n", cancelled, kRounds);
    EXPECT_TRUE(host.unplug(dev, &entry));
}

} // namespace
