// Early platform set-up, the processor banner, the hardware features and the
// SoC reset.
#include "board/board.h"
#include "board/cp15.h"
#include "board/mmio.h"
#include "board/smc.h"
#include "core/rt.h"
#include "drivers/nand_driver.h"
#include "store/config.h"
#include "store/env.h"

namespace olm {

void board_timer_init() {
    writel(APPS_WATCHDOG_ENABLE, 0);
    writel(GCNT_ENABLE, 1);
    // UART pins: GPIO 16 function 1, GPIO 17 function 1 with output enable.
    writel(TLMM_GPIO_CFG(16), 0x4);
    writel(TLMM_GPIO_CFG(17), 0x204);
    mmu_setup();
}

// Read where start-up asks for it, after the environment is open: an unset
// HWRevision reads as the built-in 236.
BoardVariant board_variant() { return {get_hw_revision(), get_hw_subrevision()}; }

void cpu_banner() { printf("\n[SYSTEM:] CortexA9 \n"); }

void hardware_features_text(char (&out)[HARDWARE_FEATURES_SIZE], const char *id_text,
                            uint32_t soc_id_word) {
    size_t n = 0;
    if (id_text)
        while (n < HARDWARE_ID_TEXT_MAX && id_text[n]) {
            out[n] = id_text[n];
            n++;
        }
    snprintf(out + n, HARDWARE_FEATURES_SIZE - n, ",cpu=0x%x", soc_id_word >> 12);
}

void hardware_features() {
    char flash[64];
    sprintf(flash, "nor_size=%dMB sflash_size=%dKB nand_size=%dMB", config_nor_size() >> 20, 0,
            128);
    sys_setenv("flashsize", flash);
    char features[HARDWARE_FEATURES_SIZE];
    hardware_features_text(features, nand_id_text(), readl(SOC_ID_WORD));
    sys_setenv("HardwareFeatures", features);
}

} // namespace olm

// The monitor is told of the reset first (the boot service's commands 9,
// with {1, 0}, and 16); releasing the power hold then resets the SoC.
extern "C" void soc_reset() {
    const uint32_t reset_args[2] = {1, 0};
    const uint32_t zero = 0;
    olm::secure_monitor_call(olm::SMC_SERVICE_BOOT, 9, reset_args, sizeof reset_args, nullptr, 0);
    olm::secure_monitor_call(olm::SMC_SERVICE_BOOT, 16, &zero, sizeof zero, nullptr, 0);
    olm::writel(olm::PS_HOLD, 0);
    for (;;) {
    }
}
