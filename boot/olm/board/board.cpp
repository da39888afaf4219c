// Early platform set-up, the processor banner and the SoC reset.
#include "board/board.h"
#include "board/cp15.h"
#include "board/mmio.h"
#include "core/rt.h"

namespace olm {

void board_timer_init() {
    writel(APPS_WATCHDOG_ENABLE, 0);
    writel(GCNT_ENABLE, 1);
    // UART pins: GPIO 16 function 1, GPIO 17 function 1 with output enable.
    writel(TLMM_GPIO_CFG(16), 0x4);
    writel(TLMM_GPIO_CFG(17), 0x204);
    mmu_setup();
}

void cpu_banner() { printf("\n[SYSTEM:] CortexA9 \n"); }

} // namespace olm

extern "C" void soc_reset() {
    // Releasing the power hold resets the SoC.
    olm::writel(olm::PS_HOLD, 0);
    for (;;) {
    }
}
