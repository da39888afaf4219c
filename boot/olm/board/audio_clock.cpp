// The audio clock and PWM set-up behind variant 235's LED. The registers and
// values are the clock controller's and the PWM block's; the order and the
// pauses between them are what the blocks need.
#include "board/board.h"
#include "board/mmio.h"
#include "core/rt.h"

namespace olm {
namespace {

constexpr uint32_t RESET_A = 0x01807000u;
constexpr uint32_t RESET_B = 0x01806000u;
constexpr uint32_t AHB_CLOCK = 0x0182105Cu;
constexpr uint32_t PWM_ENABLE = 0x07700200u;
constexpr uint32_t CLOCK_CONFIG = 0x0181B004u;
constexpr uint32_t CLOCK_RESET = 0x0181B008u;
constexpr uint32_t CLOCK_BRANCH = 0x0181B00Cu;
constexpr uint32_t PWM_CONTROL = 0x0770002Cu;

void set_bits(uint32_t addr, uint32_t bits) { writel(addr, readl(addr) | bits); }

// True once the clock controller has taken the new setting.
bool update_clock() {
    set_bits(AUDIO_CLOCK_UPDATE, 1);
    for (uint32_t waits = 0; readl(AUDIO_CLOCK_UPDATE) & 1; waits++) {
        if (waits == AUDIO_UPDATE_WAITS)
            return false;
        delay_us(1);
    }
    return true;
}

} // namespace

void audio_clock_init() {
    writel(RESET_A, 0xFFFFFFFF);
    delay_ms(10);
    writel(RESET_B, 0xFFFFFFFF);
    delay_ms(10);
    set_bits(AHB_CLOCK, 1);
    delay_ms(10);
    set_bits(PWM_ENABLE, 1);
    delay_ms(10);
    set_bits(CLOCK_RESET, 1);
    delay_ms(10);
    writel(CLOCK_RESET, 0);
    delay_ms(10);
    set_bits(AUDIO_CLOCK_UPDATE, 2);
    writel(CLOCK_CONFIG, (readl(CLOCK_CONFIG) & ~0x71Fu) | 0x101);
    if (!update_clock()) {
        printf("Timeout waiting for Audio clock update\n");
        return;
    }
    set_bits(CLOCK_BRANCH, 1);
    delay_ms(10);
    writel(PWM_CONTROL, 0xFF4803FF);
    for (uint32_t n = 0; n < 3; n++)
        writel(AUDIO_PWM_CHANNEL(n), 0xC007F5FD);
    for (uint32_t gpio = 30; gpio <= 32; gpio++)
        writel(TLMM_GPIO_CFG(gpio), 0x1CC);
    writel(TLMM_GPIO_CFG(33), 0x1C8);
}

} // namespace olm
