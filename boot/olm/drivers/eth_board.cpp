// Ethernet by board variant: port layouts, the start sequences, the
// interface modes, the switch set-up, the link poll and the stop.
#include "drivers/eth.h"

#include "board/board.h"
#include "board/mmio.h"
#include "core/queue.h"
#include "core/rt.h"
#include "drivers/edma.h"
#include "drivers/mdio.h"
#include "drivers/psgmii.h"

namespace olm {

// eth_board_config below is the only place these entries are picked, one per hardware revision. In
// each entry the count before the port list equals that list's length. common_start walks that
// list from its second entry.
const EthBoardConfig eth_board_configs[6] = {
    {EDMA_BASE, 0, 0, ETH_MODE_PSGMII, 5, {0, 1, 2, 3, 4}},
    {EDMA_BASE, 0, 0, ETH_MODE_PSGMII, 2, {3, 4}},
    {EDMA_BASE, 0, 0, ETH_MODE_PSGMII, 5, {0, 1, 2, 3, 4}},
    {EDMA_BASE, 0, 0, ETH_MODE_PSGMII, 2, {3, 4}},
    {EDMA_BASE, 0, 0, ETH_MODE_RGMII, 1, {1}},
    {EDMA_BASE, 0, 0, ETH_MODE_SGMII, 1, {0}},
};

namespace {

constexpr uint32_t ESS_RESET = 0x01812008u;
constexpr uint32_t MDIO_CLOCK = 0x01826000u;
constexpr uint32_t PSGMII_MODE_CTRL = PSGMII_BASE + 0x78C;
constexpr uint32_t PSGMII_TX_CTRL = PSGMII_BASE + 0x9C;
constexpr uint32_t PSGMII_RGMII_CTRL1 = PSGMII_BASE + 0x1B4;
constexpr uint32_t PSGMII_RGMII_CTRL2 = PSGMII_BASE + 0x288;
constexpr uint32_t EXTERNAL_PHY = 4;
constexpr uint32_t PHY_DEBUG_SELECT = 0x1D;
constexpr uint32_t PHY_DEBUG_DATA = 0x1E;
constexpr uint32_t PHY_SPECIFIC_STATUS = 0x11;

// Nothing has been written yet: any first link is new.
constexpr uint32_t NO_LINK_KEY = 0xFFFFFFFFu;
// eth_link_poll compares its speed/duplex key against this value, and eth_board_init resets it on
// each start. Keys are at most 0x43, so the sentinel never matches one, and the first poll after a
// start always writes the port-5 status.
uint32_t last_link_key = NO_LINK_KEY;
// HWRevision as the start read it: the engine set-up and the stop before the
// kernel follow the start that ran, whatever the environment says since.
uint32_t started_hw;

// ESS_REG turns a switch register offset into its address. The pair serves the read-modify-write
// steps below, which keep the bits they do not set.
uint32_t ess(uint32_t offset) { return readl(ESS_REG(offset)); }
void set_ess(uint32_t offset, uint32_t value) { writel(ESS_REG(offset), value); }

// Schedules the LED timer 500 ms and the error-blink timer 1000 ms after the same reading of the
// clock.
void leds_and_timers() {
    led_set(0xFF, 1);
    uint32_t now = timer_now_ms();
    timer_post(0, TIMER_LED, now + 500);
    timer_post(0, TIMER_ERROR_BLINK, now + 1000);
}

// edma_init runs this after edma_setup, for every start except on revision 235. The forward mask
// is written once at the beginning and replaced at the end, after the 1 ms wait and after the
// CPU-port and global-forward bits are set.
void ess_switch_setup(uint32_t mode) {
    set_ess(ESS_FORWARD_MASK, 0x3E3E3E);
    set_ess(ESS_CPU_PORT_STATUS, 0x72);
    if (mode == ETH_MODE_SGMII) {
        set_ess(ESS_PORT4_STATUS, 0x7E);
        set_ess(ESS_PORT5_STATUS, 0x7E);
        set_ess(ESS_PORT5_PAD, 0x100000);
        set_ess(ESS_PORT5_VLAN, 0x34006F);
    } else {
        for (uint32_t p = 0; p <= 5; p++)
            set_ess(ESS_LOOKUP_CTRL(p), 0x140000);
        for (uint32_t p = 0; p <= 5; p++) {
            // Each port has two queue words, and ports sit 8 bytes apart: port 3 uses
            // ESS_PORT_QUEUE0 + 24 and + 28. Ports 0 and 5 get a different first word from ports 1
            // to 4.
            set_ess(ESS_PORT_QUEUE0 + 8 * p, p == 0 || p == 5 ? 0x1E444444 : 0x1E004444);
            set_ess(ESS_PORT_QUEUE0 + 8 * p + 4, 0x1C6);
        }
    }
    delay_ms(1);
    // Sets only bits 0xC and keeps the rest; eth_halt clears the same two bits.
    set_ess(ESS_CPU_PORT_STATUS, ess(ESS_CPU_PORT_STATUS) | 0xC);
    set_ess(ESS_GLOBAL_FORWARD, ess(ESS_GLOBAL_FORWARD) | 1);
    set_ess(ESS_FORWARD_MASK, 0x7F7F7F);
}

// The part every variant but 235 and 244 shares.
void common_start(const EthBoardConfig &c, uint32_t hw) {
    // Reset comes first, before any write to the switch. edma_init (through ess_switch_setup) then
    // writes registers that the steps after edma_start partly overwrite, such as the CPU-port
    // status and the forward mask.
    ess_reset();
    writel(MDIO_CLOCK, 1);
    writel(MDIO_MODE, 0x150FF);
    edma_init(c);
    leds_and_timers();
    edma_start();
    // Keeps the upper 16 bits of the flood mask and replaces the lower half with 1.
    set_ess(ESS_FLOOD_MASK, (ess(ESS_FLOOD_MASK) & 0xFFFF0000u) | 1);
    set_ess(ESS_FORWARD_MASK, 0x7F7F7F7F);
    set_ess(ESS_CPU_PORT_STATUS, 0x7E);
    set_ess(ESS_LOOKUP_CTRL0, 0x14047E);
    // Starts at the list's second entry, since the first port's lookup control is written just
    // above. With ports {3, 4}, only port 4 is written here.
    for (uint32_t i = 1; i < c.port_count; i++)
        set_ess(ESS_LOOKUP_CTRL(c.ports[i]), 0x140401);
    // Revision 246 keeps whatever port-5 lookup value the earlier steps left.
    if (hw != 246)
        set_ess(ESS_PORT5_LOOKUP, 0x40400);
    set_ess(ESS_FORWARD_CTRL1, 0x80000001);
}

// There is no switch reset or MDIO clock set-up here. The PHY reset is released before edma_init,
// so the PHY is out of reset when the RGMII interface is set. started_hw being 235 makes edma_init
// skip ess_switch_setup.
void start_235(const EthBoardConfig &c) {
    writel(TLMM_GPIO_CFG(6), 0x4806);
    writel(TLMM_GPIO_CFG(7), 0x4806);
    for (uint32_t g = 36; g <= 43; g++)
        writel(TLMM_GPIO_CFG(g), 0x49C6);
    // Releases the PHY reset that the board's reset holds.
    writel(TLMM_GPIO_IO(9), GPIO_OUT_HIGH);
    edma_init(c);
    leds_and_timers();
    edma_start();
    set_ess(ESS_CPU_PORT_STATUS, 0x7E);
}

// Pins 22 to 33 are set, then 20 ms pass before the PHY is touched. eth_halt returns the same pins
// for this revision.
void start_244(const EthBoardConfig &c) {
    leds_and_timers();
    writel(TLMM_GPIO_CFG(22), 0x1C6);
    writel(TLMM_GPIO_CFG(33), 0x1C6);
    for (uint32_t g = 23; g <= 32; g++)
        writel(TLMM_GPIO_CFG(g), 0x1CA);
    delay_ms(20);
    constexpr struct { uint16_t reg, value; } debug[] = {{5, 0x2D47}, {0x0B, 0xBC40}, {0, 0x82EE}};
    // Each pair selects a debug register and then writes its data, so the select must come first.
    // The writes go to PHY 4 plus mdio_phy_base.
    for (auto d : debug) {
        mdio_write(EXTERNAL_PHY, PHY_DEBUG_SELECT, d.reg);
        mdio_write(EXTERNAL_PHY, PHY_DEBUG_DATA, d.value);
    }
    edma_init(c);
    edma_start();
    timer_post(0, TIMER_PERIODIC, timer_now_ms() + 1500);
    set_ess(ESS_CPU_PORT_STATUS, 0x7E);
}

} // namespace

// Unknown revisions give null, and eth_board_init then starts nothing.
const EthBoardConfig *eth_board_config(uint32_t hw) {
    switch (hw) {
    case 227: return &eth_board_configs[0];
    case 229: return &eth_board_configs[1];
    case 236:
    case 237:
    case 247:
    case 258:
    case 262: return &eth_board_configs[2];
    case 246: return &eth_board_configs[3];
    case 235: return &eth_board_configs[4];
    case 244: return &eth_board_configs[5];
    default: return nullptr;
    }
}

// started_hw is recorded before the lookup, so edma_init and eth_halt see the revision even when
// it has no entry. The result is 0 in every case.
int eth_board_init() {
    const uint32_t hw = board_variant().hw;
    started_hw = hw;
    const EthBoardConfig *c = eth_board_config(hw);
    if (!c)
        return 0;
    last_link_key = NO_LINK_KEY;
    if (hw == 235) {
        start_235(*c);
    } else if (hw == 244) {
        start_244(*c);
    } else {
        if (hw == 247) {
            // No 1000BASE-T advertised on these two ports.
            for (uint32_t phy = 2; phy <= 3; phy++) {
                // These writes happen before common_start, and so before the switch reset and the
                // MDIO clock and mode writes.
                mdio_write(phy, 9, 0);
                mdio_write(phy, 0, 0x9200);
            }
        }
        common_start(*c, hw);
    }
    return 0;
}

// An unknown mode prints and gives -1, and ETH_MODE_NONE gives 0. Both return before edma_setup
// and the switch set-up. In PSGMII, the TX control word is written with bit 14 set, then 10 ms
// later without it, before calibration and the two self-test steps with their waits.
int edma_init(const EthBoardConfig &c) {
    switch (c.mode) {
    case ETH_MODE_PSGMII:
        writel(PSGMII_MODE_CTRL, 0x2803);
        writel(PSGMII_TX_CTRL, 0x4ADA);
        delay_ms(10);
        writel(PSGMII_TX_CTRL, 0xADA);
        psgmii_calibrate();
        delay_ms(100);
        psgmii_self_test(c);
        delay_ms(300);
        psgmii_self_test_end(c);
        break;
    case ETH_MODE_RGMII:
        writel(ETH_INTERFACE_SELECT, 2);
        set_ess(ESS_PORT0_HEADER, 0x1000000);
        set_ess(ESS_PORT4_MIRROR, 0x007F007F);
        set_ess(ESS_PORT5_STATUS, 0x7D);
        writel(PSGMII_RGMII_CTRL1, 0x2200);
        writel(PSGMII_RGMII_CTRL2, 0x8380);
        set_ess(ESS_PSGMII_MODE, 0x2803);
        // Each of the two TX control values is written four times in a row.
        for (int i = 0; i < 4; i++)
            writel(PSGMII_TX_CTRL, 0x4ADA);
        for (int i = 0; i < 4; i++)
            writel(PSGMII_TX_CTRL, 0xADA);
        break;
    case ETH_MODE_SGMII:
        writel(ETH_INTERFACE_SELECT, 1);
        set_ess(ESS_PORT0_HEADER, 0x400);
        break;
    case ETH_MODE_NONE: return 0;
    default:
        printf("unknown MII interface\n");
        printf("Error in allocating Mem\n");
        return -1;
    }
    edma_setup();
    // Reads started_hw, so this must run after eth_board_init has set it.
    if (started_hw != 235)
        ess_switch_setup(c.mode);
    return 0;
}

// Reads the external PHY's status. Both bits of 0xC00 must be set, the speed is in bits 15..14 and
// full duplex is bit 13. For example, 0x6C00 gives speed 1, full duplex, value 0x7D and key 0x41.
// The port-5 status is written only when the key changes. By the comment below, -110 passes the
// 0xC00 test as speed 3 with full duplex.
void eth_link_poll() {
    int v = mdio_read(EXTERNAL_PHY, PHY_SPECIFIC_STATUS);
    if (v == 0xFFFF)
        return;
    // A time-out's -110 is taken as the register's bits, as it always was.
    uint32_t bits = uint32_t(v);
    if ((bits & 0xC00) != 0xC00)
        return;
    uint32_t speed = (bits >> 14) & 3;
    bool full = bits & 0x2000;
    uint32_t value = speed == 1 ? 0x7D : speed == 2 ? 0x7E : 0x7C;
    if (full)
        value |= 0x40;
    uint32_t key = speed | (full ? 0x40 : 0);
    if (key != last_link_key) {
        set_ess(ESS_PORT5_STATUS, value);
        last_link_key = key;
    }
}

void eth_halt() {
    // The engine is stopped first, then the CPU-port bits set at start are cleared, and then the
    // index bits of the RX producer register are cleared.
    edma_stop();
    set_ess(ESS_CPU_PORT_STATUS, ess(ESS_CPU_PORT_STATUS) & ~0xCu);
    writel(EDMA_REG(EDMA_RX_PRODUCER), readl(EDMA_REG(EDMA_RX_PRODUCER)) & ~EDMA_INDEX_MASK);
    if (started_hw == 244)
        for (uint32_t g = 22; g <= 33; g++)
            writel(TLMM_GPIO_CFG(g), 0x1C0);
}

// Reset is held for 10 ms, and the code waits 100 ms after release.
void ess_reset() {
    writel(ESS_RESET, 1);
    delay_ms(10);
    writel(ESS_RESET, 0);
    delay_ms(100);
}

// Wraps to 16 bits, so the result can be below 2048: 64000 + 2048 = 66048, which gives 512.
uint32_t random_port() { return (random16() + 2048) & 0xFFFF; }

} // namespace olm
