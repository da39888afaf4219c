// Pin configuration and the NAND controller's pin records.
#include "board/board.h"
#include "board/mmio.h"

namespace olm {

void pin_config(uint32_t gpio, uint32_t function, uint32_t out, uint32_t pull, uint32_t drive,
                uint32_t output_enable, uint32_t vm, uint32_t open_drain,
                uint32_t pull_up_resistor) {
    writel(TLMM_GPIO_CFG(gpio), pull | function << 2 | drive << 6 | output_enable << 9 | vm << 11 |
                                    open_drain << 12 | pull_up_resistor << 13);
    // A plain GPIO also gets its output level.
    if (function == 0)
        writel(TLMM_GPIO_IO(gpio), readl(TLMM_GPIO_IO(gpio)) | out << 1);
}

void pin_output(uint32_t gpio, uint32_t function, uint32_t enable) {
    pin_config(gpio, function, 0, 0, 7, enable, 0, 0, 0);
}

// GPIO 52 to 66 in function 1: chip enable, the two latches, write and read
// enable, ready/busy, write protect and the eight data lines. Data lines
// and ready/busy keep a pull-up; the strobes are driven harder.
const PinConfig nand_pins[NAND_PIN_COUNT] = {
    {52, 1, 0, 3, 3, 0, 0, 0, 1}, // data 0
    {53, 1, 0, 3, 3, 0, 0, 0, 1}, // data 1
    {54, 1, 0, 3, 3, 0, 0, 0, 1}, // data 2
    {55, 1, 0, 3, 3, 0, 0, 0, 1}, // data 3
    {56, 1, 0, 3, 3, 0, 0, 0, 1}, // data 4
    {57, 1, 0, 3, 3, 0, 0, 0, 1}, // data 5
    {58, 1, 0, 3, 3, 0, 0, 0, 1}, // data 6
    {59, 1, 0, 3, 3, 0, 0, 0, 1}, // data 7
    {60, 1, 0, 1, 5, 1, 0, 0, 0}, // command latch enable
    {61, 1, 0, 1, 5, 1, 0, 0, 0}, // address latch enable
    {62, 1, 0, 3, 5, 1, 0, 0, 1}, // chip enable
    {63, 1, 0, 3, 5, 1, 0, 0, 1}, // write enable
    {64, 1, 0, 3, 5, 1, 0, 0, 1}, // read enable
    {65, 1, 0, 3, 2, 0, 0, 0, 1}, // ready/busy
    {66, 1, 0, 3, 2, 1, 0, 0, 1}, // write protect
};

} // namespace olm
