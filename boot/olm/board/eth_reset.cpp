// The Ethernet PHY's reset pulses and MDIO pins of each board variant.
#include "board/board.h"
#include "board/mmio.h"
#include "drivers/qca8075.h"

namespace olm {
namespace {

// pin_output with enable 1 makes the pin a function-0 output at drive strength 7, and only then is
// it driven low.
void output_low(uint32_t gpio) {
    pin_output(gpio, 0, 1);
    writel(TLMM_GPIO_IO(gpio), 0);
}

// Only the output bit is written and the pin's configuration is left alone, so the pin must
// already be an output, set up by output_low or by a direct configuration write.
void high(uint32_t gpio) { writel(TLMM_GPIO_IO(gpio), GPIO_OUT_HIGH); }

// Held low for `ms`, then released.
void pulse(uint32_t gpio, uint32_t ms) {
    output_low(gpio);
    delay_ms(ms);
    high(gpio);
}

void mdio_pins() {
    writel(TLMM_GPIO_CFG(6), 0x4806);
    writel(TLMM_GPIO_CFG(7), 0x4806);
}

void phy_control() { writel(ETH_PHY_CONTROL, 0x303); }

} // namespace

// Variant 230 touches nothing. Variants 244, 246 and 249 return early: 246 runs detection with 2
// instead of the sub-revision, and 244 and 249 run no detection at all. Every other case, the
// default included, ends in qca8075_detect(v.sub).
void board_eth_reset() {
    BoardVariant v = board_variant();
    switch (v.hw) {
    case 230: return;
    case 235:
        phy_control();
        // Held in reset until the Ethernet start releases GPIO 9.
        output_low(18);
        output_low(9);
        output_low(54);
        break;
    case 236:
    case 247:
        phy_control();
        output_low(11);
        pulse(47, 10);
        mdio_pins();
        writel(TLMM_GPIO_CFG(50), 0x4202);
        // Pin 50 stays at its configured level for 200 ms before it is driven high.
        delay_ms(200);
        high(50);
        break;
    case 244:
        mdio_pins();
        phy_control();
        pulse(19, 1);
        return;
    case 246:
        phy_control();
        pulse(47, 10);
        mdio_pins();
        writel(TLMM_GPIO_CFG(35), 0x3C0);
        delay_ms(200);
        high(35);
        qca8075_detect(2);
        return;
    case 249:
        mdio_pins();
        phy_control();
        output_low(18);
        pulse(19, 1);
        return;
    case 258:
    case 262:
        phy_control();
        output_low(40);
        pulse(47, 10);
        mdio_pins();
        writel(TLMM_GPIO_CFG(9), 0x4202);
        writel(TLMM_GPIO_CFG(31), 0x4202);
        // Pins 9 and 31 are left driven low here.
        writel(TLMM_GPIO_IO(9), 0);
        writel(TLMM_GPIO_IO(31), 0);
        break;
    default:
        // Any variant not listed, 230 excepted, pulses GPIO 59 for 1 ms.
        pulse(59, 1);
        // MDIO on function 2.
        writel(TLMM_GPIO_CFG(52), 0x480A);
        writel(TLMM_GPIO_CFG(53), 0x480A);
        break;
    }
    qca8075_detect(v.sub);
}

} // namespace olm
