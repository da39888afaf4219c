// The LEDs of each board variant: driven by the PHY's LED registers, by
// GPIO pins or by the audio PWM, through the table board_led_select picks.
#include "board/board.h"
#include "board/mmio.h"
#include "drivers/mdio.h"

namespace olm {

// The table stays null until board_led_select runs, and led_set does nothing while it is null.
BoardTable *board_table;
uint32_t board_hw_revision;

namespace {

// PHY LED rows: PHY address row / 2, register B (the LED's mode) and
// register A of the even or odd LED, in MMD 7.
constexpr uint32_t PHY_LED_ROWS = 10;
constexpr uint32_t PHY_LED_MMD = 7;
constexpr uint32_t PHY_LED_FORCE = 0x8000;
constexpr uint32_t PHY_LED_FORCE_ALT = 0xA000;

// Row parity picks the register pair and row / 2 the PHY address, so rows 0 to 9 cover PHY
// addresses 0 to 4. For example, row 9 means PHY 4, register 0x8077.
uint32_t phy_led_reg_b(uint32_t row) { return row % 2 ? 0x8077 : 0x8075; }
uint32_t phy_led_reg_a(uint32_t row) { return row % 2 ? 0x8076 : 0x8074; }

void phy_led_write(uint32_t row, uint32_t value) {
    mmd_write(row / 2, PHY_LED_MMD, phy_led_reg_b(row), value);
}

// A state other than 0 or 1 writes nothing.
void phy_led_set(const BoardLed *led, uint32_t on, uint32_t off) {
    if (led->state == 1)
        phy_led_write(led->pin & 0xFF, on);
    else if (led->state == 0)
        phy_led_write(led->pin & 0xFF, off);
}

// The two polarities: on_8000 writes FORCE for on and the alternate value for off, and on_a000
// does the reverse.
void phy_led_on_8000(BoardLed *led) { phy_led_set(led, PHY_LED_FORCE, PHY_LED_FORCE_ALT); }
void phy_led_on_a000(BoardLed *led) { phy_led_set(led, PHY_LED_FORCE_ALT, PHY_LED_FORCE); }

// All ten rows get register A cleared and FORCE written to register B. The init functions then
// rewrite the few rows they need.
void phy_leds_reset() {
    for (uint32_t row = 0; row < PHY_LED_ROWS; row++) {
        mmd_write(row / 2, PHY_LED_MMD, phy_led_reg_a(row), 0);
        phy_led_write(row, PHY_LED_FORCE);
    }
}

// The input/output register receives only the output bit: GPIO_OUT_HIGH or 0.
void gpio_level(uint32_t gpio, bool high) { writel(TLMM_GPIO_IO(gpio), high ? GPIO_OUT_HIGH : 0); }

// State 1 drives the pin low.
void gpio_led_active_low(BoardLed *led) { gpio_level(led->pin & 0xFF, !led->state); }
void gpio_led_active_high(BoardLed *led) { gpio_level(led->pin & 0xFF, led->state); }
// One LED on two pins: the low byte and the next.
void gpio_led_pair_active_low(BoardLed *led) {
    gpio_level(led->pin & 0xFF, !led->state);
    gpio_level((led->pin >> 8) & 0xFF, !led->state);
}

// Outputs, driven high.
template <size_t N>
void gpio_outputs_high(const uint32_t (&gpios)[N]) {
    // Each pin becomes function 0, output level 1, no pull, drive strength 7, output enabled.
    for (uint32_t gpio : gpios)
        pin_config(gpio, 0, 1, 0, 7, 1, 0, 0, 0);
}

// The PWM LED: LED 0 shows colour B, LED 1 colour A; either off darkens it.
void pwm_led(BoardLed *led) {
    static constexpr uint32_t colour_a[3] = {0x1FD, 0x7F9FD, 0x7F9FD};
    static constexpr uint32_t colour_b[3] = {0x669FD, 0x1FD, 0x7D1FD};
    static constexpr uint32_t dark[3] = {0x7F9FD, 0x7F9FD, 0x7F9FD};
    // When the state is 0 the dark set is written. Otherwise a pin byte of 0 picks colour_b and
    // any other value picks colour_a. Each word is ORed with 0xC0000000, the same top bits
    // audio_clock_init writes.
    const uint32_t *v = !led->state ? dark : (led->pin & 0xFF) == 0 ? colour_b : colour_a;
    for (uint32_t n = 0; n < 3; n++)
        writel(AUDIO_PWM_CHANNEL(n), v[n] | 0xC0000000u);
}

void init_t0() {
    phy_leds_reset();
    phy_led_write(5, PHY_LED_FORCE_ALT);
    phy_led_write(6, PHY_LED_FORCE_ALT);
}

void init_t1() {
    phy_leds_reset();
    phy_led_write(3, PHY_LED_FORCE_ALT);
}

void init_t2() {
    phy_leds_reset();
    phy_led_write(6, PHY_LED_FORCE);
}

// Every listed pin starts high, which turns off the active-low LEDs of t4.
void init_t4() { gpio_outputs_high({32, 33, 34, 35, 39, 45}); }
void init_t5() { gpio_outputs_high({45, 49, 50}); }
void init_t6() { gpio_outputs_high({9, 30, 31, 32, 33}); }

void init_t7() {
    gpio_outputs_high({32, 33, 34, 35, 45, 30});
    // Pin 30 is in t7's init list but is not one of its LEDs, and it ends low.
    gpio_level(30, false);
}

constexpr BoardLed phy_8000(uint32_t row) { return {row, 0, phy_led_on_8000}; }
constexpr BoardLed phy_a000(uint32_t row) { return {row, 0, phy_led_on_a000}; }
constexpr BoardLed low(uint32_t gpio) { return {gpio, 0, gpio_led_active_low}; }

// Entries not listed are zero-filled, so their set is null and led_set skips them. So does t3's
// third entry (pin 32).
BoardTable t0 = {{phy_8000(3), phy_8000(1), phy_8000(9), phy_8000(2), phy_8000(0), phy_8000(4)},
                 init_t0,
                 nullptr};
BoardTable t1 = {{phy_a000(5), phy_a000(1), phy_a000(7), phy_a000(2), phy_a000(0), phy_a000(6)},
                 init_t1,
                 nullptr};
BoardTable t2 = {{phy_a000(7), phy_a000(9), phy_a000(8)}, init_t2, nullptr};
BoardTable t3 = {{{0, 0, pwm_led}, {1, 0, pwm_led}, {32, 0, nullptr}}, audio_clock_init, nullptr};
BoardTable t4 = {{low(39), low(32), low(33), low(34), low(35), low(45)}, init_t4, nullptr};
BoardTable t5 = {{{45, 0, gpio_led_active_high}, low(50), low(49)}, init_t5, nullptr};
// The first LED packs pin 9 in the low byte and pin 33 in the next.
BoardTable t6 = {
    {{9 | 33 << 8, 0, gpio_led_pair_active_low}, low(30), low(31), low(32)}, init_t6, nullptr};
BoardTable t7 = {{low(39), low(32), low(33), low(34), low(35), low(45)}, init_t7, nullptr};

// A sub-revision above 1 chooses the second table where there is a choice. Any hw value not
// listed, 230 among them, gets t0.
BoardTable *table_for(BoardVariant v) {
    switch (v.hw) {
    case 227: return v.sub > 1 ? &t1 : &t0;
    case 229: return &t2;
    case 235: return &t3;
    case 236:
    case 237:
    case 247: return v.sub > 1 ? &t7 : &t4;
    case 244: return &t5;
    case 246: return &t6;
    case 258:
    case 262: return &t7;
    default: return &t0;
    }
}

} // namespace

// The revision is stored for led_set, and every state is cleared before the init functions run.
// init2 runs before init, though every table here leaves init2 null.
void board_led_select() {
    BoardVariant v = board_variant();
    board_hw_revision = v.hw;
    board_table = table_for(v);
    for (BoardLed &led : board_table->leds)
        led.state = 0;
    if (board_table->init2)
        board_table->init2();
    if (board_table->init)
        board_table->init();
}

// Mask bit i selects leds[i], and bits above 7 are ignored. Mode 2 toggles, any other nonzero mode
// turns the LED on, and 0 turns it off.
void led_set(uint32_t mask, uint32_t mode) {
    BoardTable *t = board_table;
    if (!t)
        return;
    // Both of variant 235's PWM LEDs write the same three channels, so of an all-LED request only
    // LED 0 is applied; the other would just overwrite it.
    if (mask == 0xFF && board_hw_revision == 235)
        mask = 0x01;
    for (unsigned i = 0; i < 8; i++) {
        if (!(mask & (1u << i)) || !t->leds[i].set)
            continue;
        BoardLed *led = &t->leds[i];
        led->state = mode == 2 ? !led->state : (mode ? 1 : 0);
        led->set(led);
    }
}

void led_toggle(uint32_t mask) { led_set(mask, 2); }

} // namespace olm
