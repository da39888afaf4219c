// The recording register file of the simulated board: the windows whose
// registers only keep what is written (pins, clock controller, PWM and
// audio, the PHY control word, watchdog, counter enable), the SoC id word,
// and polled bits that a write sets and the hardware clears later.
#include <unordered_map>

#include "board/board.h"
#include "board/sim/sim.h"
#include "drivers/serial.h"

namespace olm::sim {
namespace {

struct Window {
    uint32_t start, end;
};

constexpr Window windows[] = {
    {TLMM_GPIO_CFG(0), TLMM_GPIO_CFG(TLMM_GPIO_COUNT)}, // pins
    {0x01800000u, 0x01880000u}, // clock controller
    {0x07700000u, 0x07701000u}, // PWM and audio
    {ETH_PHY_CONTROL, ETH_PHY_CONTROL + 4},
    {APPS_WATCHDOG_ENABLE, APPS_WATCHDOG_ENABLE + 4},
    {GCNT_ENABLE, GCNT_ENABLE + 4},
};

constexpr uint32_t SOC_ID_DEFAULT = 0x20050E1Cu;

struct Polled {
    uint32_t mask;
    uint32_t polls; // reads a set bit survives
    uint32_t left; // of the current setting
};

// The audio clock takes a new setting after two polls.
std::unordered_map<uint32_t, Polled> power_on_polled() { return {{AUDIO_CLOCK_UPDATE, {1, 2, 0}}}; }

std::unordered_map<uint32_t, uint32_t> regs;
std::unordered_map<uint32_t, Polled> polled = power_on_polled();
uint32_t soc_id = SOC_ID_DEFAULT;

bool in_window(uint32_t addr) {
    for (const Window &w : windows)
        if (addr >= w.start && addr < w.end)
            return true;
    return false;
}

} // namespace

uint32_t reg_value(uint32_t addr) {
    auto it = regs.find(addr);
    return it == regs.end() ? 0 : it->second;
}

void reg_poll_clears(uint32_t addr, uint32_t mask, uint32_t polls) {
    polled[addr] = {mask, polls, 0};
}

void soc_id_set(uint32_t value) { soc_id = value; }

void regfile_reset() {
    regs.clear();
    polled = power_on_polled();
    soc_id = SOC_ID_DEFAULT;
}

bool regfile_read(uint32_t addr, uint32_t *value) {
    if (addr == SOC_ID_WORD) {
        *value = soc_id;
        return true;
    }
    if (!in_window(addr))
        return false;
    *value = reg_value(addr);
    auto p = polled.find(addr);
    if (p != polled.end() && (*value & p->second.mask)) {
        Polled &b = p->second;
        if (b.polls == POLLS_NEVER) {
        } else if (b.left > 0) {
            b.left--;
        } else {
            regs[addr] &= ~b.mask;
            *value &= ~b.mask;
        }
    }
    return true;
}

bool regfile_write(uint32_t addr, uint32_t value) {
    if (!in_window(addr))
        return false;
    regs[addr] = value;
    auto p = polled.find(addr);
    if (p != polled.end() && (value & p->second.mask))
        p->second.left = p->second.polls;
    if (addr >= TLMM_GPIO_CFG(0) && addr < TLMM_GPIO_CFG(TLMM_GPIO_COUNT) && (addr & 0xFFF) == 4)
        leds_gpio_written((addr - TLMM_GPIO_CFG(0)) >> 12);
    if (addr >= AUDIO_PWM_CHANNEL(0) && addr <= AUDIO_PWM_CHANNEL(2))
        leds_pwm_written();
    return true;
}

} // namespace olm::sim
