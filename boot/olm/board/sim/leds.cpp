// The LEDs of the simulated board, as its wiring shows them: lit by GPIO
// pins (output enabled, at the active level), by the PHY's LED registers
// (register B at the board's "on" value) or by the PWM colour pattern once
// the PWM runs. Each
// write to what drives an LED looks again; a change is an event.
#include <stdio.h>

#include <vector>

#include "board/board.h"
#include "board/sim/sim.h"

namespace olm::sim {
namespace {

enum class Wire { NONE, GPIO_LOW, GPIO_HIGH, GPIO_PAIR_LOW, PHY, PWM_A, PWM_B };

struct Led {
    Wire wire;
    uint32_t a, b; // pins, or the PHY LED row in a
};

struct Wiring {
    Led leds[8];
    uint16_t phy_on; // register B of a lit PHY LED
};

constexpr Led gpio_low(uint32_t pin) { return {Wire::GPIO_LOW, pin, 0}; }
constexpr Led phy_row(uint32_t row) { return {Wire::PHY, row, 0}; }

constexpr Wiring phy_board_a = {
    {phy_row(3), phy_row(1), phy_row(9), phy_row(2), phy_row(0), phy_row(4)}, 0x8000};
constexpr Wiring phy_board_b = {
    {phy_row(5), phy_row(1), phy_row(7), phy_row(2), phy_row(0), phy_row(6)}, 0xA000};
constexpr Wiring phy_board_c = {{phy_row(7), phy_row(9), phy_row(8)}, 0xA000};
constexpr Wiring pwm_board = {{{Wire::PWM_B, 0, 0}, {Wire::PWM_A, 0, 0}}, 0};
constexpr Wiring gpio_board = {
    {gpio_low(39), gpio_low(32), gpio_low(33), gpio_low(34), gpio_low(35), gpio_low(45)}, 0};
constexpr Wiring gpio_board_244 = {{{Wire::GPIO_HIGH, 45, 0}, gpio_low(50), gpio_low(49)}, 0};
constexpr Wiring gpio_board_246 = {
    {{Wire::GPIO_PAIR_LOW, 9, 33}, gpio_low(30), gpio_low(31), gpio_low(32)}, 0};

const Wiring &wiring_of(uint32_t hw, uint32_t sub) {
    if (hw == 227 && sub > 1)
        return phy_board_b;
    if (hw == 229)
        return phy_board_c;
    if (hw == 235)
        return pwm_board;
    if (hw == 236 || hw == 237 || hw == 247 || hw == 258 || hw == 262)
        return gpio_board;
    if (hw == 244)
        return gpio_board_244;
    if (hw == 246)
        return gpio_board_246;
    return phy_board_a;
}

const Wiring *wiring = &gpio_board;
uint32_t states[8];
std::vector<LedEvent> events;
FILE *led_log;

bool output_at(uint32_t pin, bool high) {
    if (!(reg_value(TLMM_GPIO_CFG(pin)) & (1u << 9)))
        return false;
    return ((reg_value(TLMM_GPIO_IO(pin)) & GPIO_OUT_HIGH) != 0) == high;
}

// Only once the PWM block runs on its clock (its control word set).
bool pwm_shows(const uint32_t (&pattern)[3]) {
    if (!reg_value(0x0770002Cu))
        return false;
    for (uint32_t n = 0; n < 3; n++)
        if ((reg_value(AUDIO_PWM_CHANNEL(n)) & ~0xC0000000u) != pattern[n])
            return false;
    return true;
}

uint32_t lit(const Led &led) {
    static constexpr uint32_t colour_a[3] = {0x1FD, 0x7F9FD, 0x7F9FD};
    static constexpr uint32_t colour_b[3] = {0x669FD, 0x1FD, 0x7D1FD};
    switch (led.wire) {
    case Wire::NONE: return 0;
    case Wire::GPIO_LOW: return output_at(led.a, false);
    case Wire::GPIO_HIGH: return output_at(led.a, true);
    case Wire::GPIO_PAIR_LOW: return output_at(led.a, false) && output_at(led.b, false);
    case Wire::PHY:
        return phy_mmd(phy_base() + led.a / 2, 7, led.a % 2 ? 0x8077 : 0x8075) == wiring->phy_on;
    case Wire::PWM_A: return pwm_shows(colour_a);
    case Wire::PWM_B: return pwm_shows(colour_b);
    }
    return 0;
}

void record(unsigned index, uint32_t state) {
    // Stamped from the model's count: a counter read here would run the
    // clock's control channel in the middle of a poll pass.
    LedEvent e{static_cast<uint32_t>(counter_to_ms(clock_ticks())), index, state};
    events.push_back(e);
    if (led_log) {
        ::fprintf(led_log, "%u led %u %u\n", e.ms, e.index, e.state);
        ::fflush(led_log);
    }
}

void look_again() {
    for (unsigned i = 0; i < 8; i++) {
        uint32_t s = lit(wiring->leds[i]);
        if (s != states[i]) {
            states[i] = s;
            record(i, s);
        }
    }
}

} // namespace

void leds_wire(uint32_t hw, uint32_t sub) {
    wiring = &wiring_of(hw, sub);
    for (uint32_t &s : states)
        s = 0;
}

void leds_reset() {
    events.clear();
    leds_wire(236, 0);
}

const std::vector<LedEvent> &led_events() { return events; }

void led_events_clear() { events.clear(); }

void led_log_to(const char *path) {
    led_log = ::fopen(path, "w");
    if (!led_log)
        exit_with(EXIT_USAGE, "cannot open the LED log");
}

uint32_t led_state(unsigned index) { return index < 8 ? states[index] : 0; }

void leds_gpio_written(uint32_t) { look_again(); }

void leds_pwm_written() { look_again(); }

void leds_phy_written(uint32_t, uint32_t device, uint32_t) {
    if (device == 7)
        look_again();
}

} // namespace olm::sim
