// Board support: time base, pins, LEDs, the Ethernet PHY's reset, early
// platform set-up, hardware features, SoC reset and the view of physical
// RAM.
#ifndef OLM_BOARD_BOARD_H
#define OLM_BOARD_BOARD_H

#include <stddef.h>
#include <stdint.h>

namespace olm {

// The SoC's free-running 64-bit global counter at 48 MHz.
constexpr uint32_t GCNT_ENABLE = 0x004A1000u;
constexpr uint32_t GCNT_LOW = 0x004A2000u;
constexpr uint32_t GCNT_HIGH = 0x004A2004u;
constexpr uint32_t GCNT_TICKS_PER_US = 48;
constexpr uint32_t APPS_WATCHDOG_ENABLE = 0x0B017008u;
constexpr uint32_t PS_HOLD = 0x004AB000u;
constexpr uint32_t TLMM_GPIO_CFG(uint32_t n) { return 0x01000000u + n * 0x1000u; }
constexpr uint32_t TLMM_GPIO_IO(uint32_t n) { return TLMM_GPIO_CFG(n) + 4; }
constexpr uint32_t TLMM_GPIO_COUNT = 100;
constexpr uint32_t GPIO_OUT_HIGH = 2; // the input/output register's output bit
// The word whose bits from 12 up name the SoC.
constexpr uint32_t SOC_ID_WORD = 0x0005E07Cu;
// Written 0x303 before the PHY comes out of reset.
constexpr uint32_t ETH_PHY_CONTROL = 0x01948000u;

// The PWM that drives variant 235's LED, and the audio clock's update bit
// (bit 0), which the clock controller clears once the new setting holds.
constexpr uint32_t AUDIO_PWM_CHANNEL(uint32_t n) { return 0x07700020u + 4 * n; }
constexpr uint32_t AUDIO_CLOCK_UPDATE = 0x0181B000u;
constexpr uint32_t AUDIO_UPDATE_WAITS = 1000;

// Physical RAM as the loader sees it.
constexpr uint32_t RAM_PHYS_BASE = 0x80000000u;
constexpr uint32_t RAM_PHYS_SIZE = 0x10000000u;

void *phys_to_virt(uint32_t phys);
uint32_t virt_to_phys(const void *virt);

void board_timer_init();
uint32_t timer_ms();
uint64_t counter_to_ms(uint64_t counter); // the loader's milliseconds of a count
void delay_us(uint32_t microseconds);
void delay_ms(uint32_t milliseconds);
uint32_t random16();
void cpu_banner();

// The board variant: the environment's HWRevision (its number before the
// first '.'; 236 while unset) and HWSubRevision, read at each call.
struct BoardVariant {
    uint32_t hw;
    uint32_t sub;
};
BoardVariant board_variant();

// One pin's configuration, as pin_config takes it.
struct PinConfig {
    uint32_t gpio;
    uint32_t function;
    uint32_t out;
    uint32_t pull;
    uint32_t drive_strength;
    uint32_t output_enable;
    uint32_t vm;
    uint32_t open_drain;
    uint32_t pull_up_resistor;
};

void pin_config(uint32_t gpio, uint32_t function, uint32_t out, uint32_t pull, uint32_t drive,
                uint32_t output_enable, uint32_t vm, uint32_t open_drain,
                uint32_t pull_up_resistor);
// Drive strength 7, the output enabled or not, everything else 0.
void pin_output(uint32_t gpio, uint32_t function, uint32_t enable);

// The NAND controller's pins.
constexpr unsigned NAND_PIN_COUNT = 15;
extern const PinConfig nand_pins[NAND_PIN_COUNT];

struct BoardLed {
    uint32_t pin; // pin or index, in the low byte
    uint32_t state; // 0 off, 1 on
    void (*set)(BoardLed *led);
};

struct BoardTable {
    BoardLed leds[8];
    void (*init)();
    void (*init2)();
};

extern BoardTable *board_table;
extern uint32_t board_hw_revision; // HWRevision as board_led_select found it

void board_led_select();
void led_set(uint32_t mask, uint32_t mode);
void led_toggle(uint32_t mask);

void audio_clock_init();
// The PHY's reset and MDIO pins of the board variant, then its detection.
void board_eth_reset();

// "flashsize" and "HardwareFeatures".
void hardware_features();
// The ID text (at most 256 characters of it) and ",cpu=0x<SoC id>".
constexpr size_t HARDWARE_ID_TEXT_MAX = 256;
constexpr size_t HARDWARE_FEATURES_SIZE = HARDWARE_ID_TEXT_MAX + sizeof(",cpu=0x") - 1 + 8 + 1;
void hardware_features_text(char (&out)[HARDWARE_FEATURES_SIZE], const char *id_text,
                            uint32_t soc_id_word);

// The address the DMA engines use for the memory [p, p + len): its physical
// address on the device; on the simulated board the arena's, or a window
// the engine models resolve for memory outside it.
uint32_t bus_address(const void *p, size_t len);

// The memory the Ethernet engine's rings and buffers lie in: ETH_DMA_SIZE
// bytes on a cache line boundary of the loader's own RAM (on the device part of
// its zero-initialised data, on the simulated board at a fixed place of the
// arena inside the loader's range).
constexpr size_t ETH_DMA_SIZE = 0xC100;
void *eth_dma_memory();

// Serves the NAND device without the controller where the board has a way
// to (the simulated board's direct back-end, when chosen): true when it did.
bool board_nand_attach();

// Stops the loader for good.
[[noreturn]] void board_halt();

} // namespace olm

extern "C" [[noreturn]] void soc_reset();

#endif
