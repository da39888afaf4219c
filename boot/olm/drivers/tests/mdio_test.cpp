// The MDIO driver against the simulated board's controller and PHY models.
#include <string>
#include <utility>
#include <vector>

#include "core/errno.h"
#include "drivers/mdio.h"
#include "tests/sim_fixture.h"

namespace {

using namespace olm;
using Writes = std::vector<std::pair<uint32_t, uint32_t>>;

// Tests the MDIO driver against the simulated controller and PHYs, keeping only writes that fall
// inside the controller's 0x100-byte window. Each register access is one address, data and command
// transaction. The PHY base offset is added to every address except broadcast, and MMD access goes
// through registers 13 and 14. The busy poll gives up after MDIO_BUSY_ROUNDS. TearDown resets
// mdio_phy_base, which one test changes.
class Mdio : public SimLoader {
protected:
    void TearDown() override { mdio_phy_base = 0; }

    // Keeps only writes from MDIO_BASE to MDIO_BASE + 0xFF, so other register traffic during the
    // call is left out.
    template <typename F>
    Writes writes_of(F action) {
        Writes out;
        for (const auto &w : register_writes(action))
            if (w.addr >= MDIO_BASE && w.addr < MDIO_BASE + 0x100)
                out.push_back({w.addr, w.value});
        return out;
    }
};

// A write is address (register | PHY << 8), data, then command; a read is address and command with
// no data write. The model answers 0x004D and 0xD0B1 at these ID registers, and all ones for an
// absent PHY.
TEST_F(Mdio, RegisterWriteAndReadAreOneTransactionEach) {
    EXPECT_EQ(writes_of([] { EXPECT_EQ(mdio_write(3, 9, 0x1234), 0); }),
              (Writes{{MDIO_ADDRESS, 9 | 3 << 8},
                      {MDIO_WRITE_DATA, 0x1234},
                      {MDIO_COMMAND, MDIO_COMMAND_WRITE}}));
    EXPECT_EQ(sim::phy_reg(3, 9), 0x1234);
    EXPECT_EQ(writes_of([] { EXPECT_EQ(mdio_read(3, 9), 0x1234); }),
              (Writes{{MDIO_ADDRESS, 9 | 3 << 8}, {MDIO_COMMAND, MDIO_COMMAND_READ}}));
    EXPECT_EQ(mdio_read(0, 2), 0x004D);
    EXPECT_EQ(mdio_read(4, 3), 0xD0B1);
    EXPECT_EQ(mdio_read(7, 2), 0xFFFF) << "no PHY at 7";
    EXPECT_EQ(mdio_ops.write(2, 0x11, 0xAC00), 0);
    EXPECT_EQ(mdio_ops.read(2, 0x11), 0xAC00);
}

// With base 0x18, PHY 5 goes out as 0x1D (5 + 0x18), while MDIO_BROADCAST_PHY stays 0x1F.
TEST_F(Mdio, PhyBaseIsAddedToEveryAddressButTheBroadcastOne) {
    sim::phy_set_base(0x18);
    mdio_phy_base = 0x18;
    EXPECT_EQ(mdio_read(0, 2), 0x004D);
    EXPECT_EQ(writes_of([] { mdio_write(5, 0, 0x5B); })[0],
              (std::pair<uint32_t, uint32_t>{MDIO_ADDRESS, 0 | 0x1D << 8}));
    EXPECT_EQ(sim::phy_reg(0x1D, 0), 0x5B);
    EXPECT_EQ(writes_of([] { mdio_write(MDIO_BROADCAST_PHY, 0x10, 0x6800); })[0],
              (std::pair<uint32_t, uint32_t>{MDIO_ADDRESS, 0x10 | 0x1F << 8}));
}

// Four transactions of three writes each: select device 7, latch register 0x8075, switch to data
// with 0x4007 (0x4000 | device), then the data itself. Device 3 at the same register reads 0, so
// MMD values are kept per device.
TEST_F(Mdio, MmdAccessIsFourWindowWrites) {
    Writes w = writes_of([] { EXPECT_EQ(mmd_write(2, 7, 0x8075, 0xA000), 0); });
    ASSERT_EQ(w.size(), 12u);
    const std::pair<uint32_t, uint32_t> window[4] = {
        {13, 7}, {14, 0x8075}, {13, 0x4007}, {14, 0xA000}};
    for (unsigned i = 0; i < 4; i++) {
        EXPECT_EQ(w[3 * i].second, window[i].first | 2 << 8) << i;
        EXPECT_EQ(w[3 * i + 1].second, window[i].second) << i;
        EXPECT_EQ(w[3 * i + 2].second, MDIO_COMMAND_WRITE) << i;
    }
    EXPECT_EQ(sim::phy_mmd(2, 7, 0x8075), 0xA000);
    EXPECT_EQ(mmd_read(2, 7, 0x8075), 0xA000);
    EXPECT_EQ(mmd_read(2, 3, 0x8075), 0) << "another device";
}

// MDIO_BUSY_ROUNDS − 1 busy reads still complete, while MDIO_BUSY_ROUNDS of them time out with
// -ETIMEDOUT after 10 to 12 µs per round and print one console line. With a controller that is
// never ready, plain writes and MMD reads fail, while mmd_write reports success.
TEST_F(Mdio, BusyForAThousandRoundsTimesOut) {
    sim::mdio_busy_reads(MDIO_BUSY_ROUNDS - 1);
    uint64_t start = sim::clock_us();
    EXPECT_EQ(mdio_read(1, 2), 0x004D) << "done in the last round";
    EXPECT_EQ(sim::console_take_output(), "");

    sim::mdio_busy_reads(MDIO_BUSY_ROUNDS);
    start = sim::clock_us();
    EXPECT_EQ(mdio_read(1, 2), -ETIMEDOUT);
    uint64_t waited = sim::clock_us() - start;
    EXPECT_GE(waited, 10u * MDIO_BUSY_ROUNDS) << "5 us before and after each busy read";
    EXPECT_LT(waited, 12u * MDIO_BUSY_ROUNDS);
    EXPECT_EQ(sim::console_take_output(), "ipq40xx_mdio_wait_busy: MDIO operation timed out\r\n");

    sim::mdio_busy_reads(sim::POLLS_NEVER);
    EXPECT_EQ(mdio_write(1, 0, 0x9200), -ETIMEDOUT);
    EXPECT_EQ(mmd_write(1, 7, 0x3C, 0), 0) << "the window writes go unchecked";
    EXPECT_EQ(mmd_read(1, 7, 0x3C), -ETIMEDOUT);
}

} // namespace
