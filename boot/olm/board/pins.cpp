// Pin configuration.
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

} // namespace olm
