// PSGMII calibration and self-test. The self-test loops each board port
// back inside the PHY and counts what its packet generator sent; a round
// with a failure recalibrates and tries again.
#include "drivers/psgmii.h"

#include "board/board.h"
#include "board/mmio.h"
#include "core/rt.h"
#include "drivers/mdio.h"

namespace olm {
namespace {

constexpr uint32_t PSGMII_CALIB_STATUS = PSGMII_BASE + 0xA0;
// Together with the 10 ms delay in poll_bit, a wait gives up after about one second.
constexpr uint32_t CALIB_POLLS = 100;
constexpr uint32_t LINK_POLLS = 100;
constexpr uint32_t MMD_AN = 7;
constexpr uint32_t MMD_PMA = 1;
constexpr uint32_t PHY_CONTROL = 0;
constexpr uint32_t PHY_SPECIFIC_STATUS = 0x11;
constexpr uint32_t LINK_UP = 1u << 10;

// Up to 100 polls 10 ms apart: whether the bit came.
template <typename Read>
bool poll_bit(Read read) {
    for (uint32_t i = 0; i < CALIB_POLLS; i++) {
        if (read() & 1)
            return true;
        delay_ms(10);
    }
    return false;
}

// Returns after about one second even without link; the counters then decide whether the port
// passes.
void wait_link(uint32_t phy) {
    for (uint32_t i = 0; i < LINK_POLLS; i++) {
        if (uint32_t(mdio_read(phy, PHY_SPECIFIC_STATUS)) & LINK_UP)
            return;
        delay_ms(10);
    }
}

bool counts_pass(uint32_t phy) {
    // Packets received: bits 31 to 16 from 0x802D, bits 15 to 0 from 0x802E. A pass needs exactly
    // PSGMII_TEST_PACKETS (0x3000) received and no errors.
    uint32_t received = uint32_t(mmd_read(phy, MMD_AN, 0x802D)) << 16 |
                        (uint32_t(mmd_read(phy, MMD_AN, 0x802E)) & 0xFFFF);
    uint32_t errors = uint32_t(mmd_read(phy, MMD_AN, 0x802F));
    return received == PSGMII_TEST_PACKETS && errors == 0;
}

// Loopback at 1000 Mbit/s full duplex on phy (one port, or all through the
// broadcast address), the generator started; ports are those whose link
// and counters count.
uint32_t test_ports(uint32_t phy, const EthBoardConfig &c, bool all, uint32_t shift) {
    mdio_write(phy, PHY_CONTROL, 0x9000);
    mdio_write(phy, PHY_CONTROL, 0x4140);
    // Only the ports under test wait for link: one port alone, or every port through the broadcast
    // address.
    for (uint32_t i = 0; i < c.port_count; i++)
        if (all || c.ports[i] == phy)
            wait_link(c.ports[i]);
    mmd_write(phy, MMD_AN, 0x8029, 0);
    mmd_write(phy, MMD_AN, 0x8029, 3);
    mmd_write(phy, MMD_AN, 0x8020, 0xA000);
    // Gives the generator time to finish before the counters are read.
    delay_ms(200);
    uint32_t failed = 0;
    for (uint32_t i = 0; i < c.port_count; i++) {
        uint32_t p = c.ports[i];
        // Failure bit p+shift: port 2 failing alone sets bit 2, and failing in the broadcast run
        // (shift 8) sets bit 10.
        if ((all || p == phy) && !counts_pass(p))
            failed |= 1u << (p + shift);
    }
    // Puts back the control value psgmii_self_test gives every port before the rounds.
    mdio_write(phy, PHY_CONTROL, 0x1840);
    return failed;
}

// Loopback lookup on the switch port behind PHY port p.
void set_loopback_lookup(uint32_t p, bool on) {
    // The switch port sits one above its PHY port number.
    uint32_t reg = ESS_REG(ESS_LOOKUP_CTRL(p + 1));
    uint32_t v = readl(reg);
    writel(reg, on ? v | ESS_LOOKUP_LOOPBACK : v & ~ESS_LOOKUP_LOOPBACK);
}

} // namespace

void psgmii_calibrate() {
    mdio_write(PSGMII_PHY, PHY_CONTROL, 0x5B);
    mdio_write(PSGMII_PHY, PHY_CONTROL, 0x1B);
    mdio_write(PSGMII_PHY, PHY_CONTROL, 0x5B);
    // A PLL that is not ready is only printed; calibration goes on either way.
    if (!poll_bit([] { return uint32_t(mmd_read(PSGMII_PHY, MMD_PMA, 0x28)); }))
        printf("qca8075 PSGMII PLL_VCO_CALIB Not Ready\n");
    delay_ms(50);
    mdio_write(PSGMII_PHY, 0x1A, 0x2230);
    // The switch is reset between the PHY-side check and the controller-side status check.
    ess_reset();
    if (!poll_bit([] { return readl(PSGMII_CALIB_STATUS); }))
        printf("PSGMII PLL_VCO_CALIB Not Ready\n");
    delay_ms(50);
    mdio_write(PSGMII_PHY, 0x1A, 0x3230);
    mdio_write(PSGMII_PHY, PHY_CONTROL, 0x5F);
    delay_ms(200);
}

uint32_t psgmii_self_test(const EthBoardConfig &c) {
    // One-time set-up before the rounds; psgmii_self_test_end undoes the per-port parts.
    mdio_write(4, 0x1F, 0x8500);
    for (uint32_t i = 0; i < c.port_count; i++)
        mmd_write(c.ports[i], MMD_AN, 0x8028, 0x801F);
    mdio_write(MDIO_BROADCAST_PHY, PHY_CONTROL, 0x1840);
    mmd_write(MDIO_BROADCAST_PHY, MMD_AN, 0x8021, 0x3000);
    mmd_write(MDIO_BROADCAST_PHY, MMD_AN, 0x8062, 0x5E0);
    mdio_write(MDIO_BROADCAST_PHY, 0x10, 0x6800);
    uint32_t round = 0;
    // round is counted before the test runs, so a pass in the first round returns 1.
    while (round < PSGMII_SELF_TEST_ROUNDS) {
        round++;
        // Set again at the start of every round, so also after the ess_reset of the previous
        // round's calibration.
        for (uint32_t i = 0; i < c.port_count; i++)
            set_loopback_lookup(c.ports[i], true);
        uint32_t failed = 0;
        // Each port is tested alone first, then all together; any failure from either pass fails
        // the round.
        for (uint32_t i = 0; i < c.port_count; i++)
            failed |= test_ports(c.ports[i], c, false, 0);
        failed |= test_ports(MDIO_BROADCAST_PHY, c, true, 8);
        if (!failed)
            break;
        psgmii_calibrate();
    }
    // Only the generator registers are cleared here; the loopback lookups stay on until
    // psgmii_self_test_end.
    mmd_write(MDIO_BROADCAST_PHY, MMD_AN, 0x8021, 0);
    mmd_write(MDIO_BROADCAST_PHY, MMD_AN, 0x8029, 0);
    mmd_write(MDIO_BROADCAST_PHY, MMD_AN, 0x8020, 0);
    return round;
}

void psgmii_self_test_end(const EthBoardConfig &c) {
    mdio_write(MDIO_BROADCAST_PHY, 0x10, 0x6860);
    for (uint32_t i = 0; i < c.port_count; i++) {
        // Undoes per port what the test set: the switch's loopback lookup and the 0x8028 value.
        set_loopback_lookup(c.ports[i], false);
        mmd_write(c.ports[i], MMD_AN, 0x8028, 0x1F);
        mdio_write(c.ports[i], PHY_CONTROL, 0x9200);
    }
}

} // namespace olm
