// The start of the kernel or of a program in RAM.
#include "board/board.h"
#include "board/mem_range.h"
#include "core/loader.h"
#include "core/queue.h"
#include "core/rt.h"
#include "image/handover.h"
#include "image/kernel_image.h"
#include "store/config.h"
#include "store/env.h"

namespace olm {

int gocommand(uint32_t address) {
    static const char *const go_args[] = {"gocommand"};
    if (address == 0)
        return start_flash_kernel(1, go_args);
    return executeProgram(address, 1, go_args, -1);
}

int start_flash_kernel(int count, const char *const *list) {
    uint32_t entry = 0;
    const int slot = select_kernel_slot(&entry);
    // A nonzero result from select_kernel_slot is itself the pending error code.
    if (slot != 0) {
        error_set_pending(uint32_t(slot));
        return START_FAILED;
    }
    // Mode -1 makes build_kernel_args cap the memory row at an "mtdram1=" address in
    // kernel_args_tmp.
    return executeProgram(entry, count, list, -1);
}

int executeProgram(uint32_t entry, int count, const char *const *list, int mode) {
    // Entries 0 and 1 are refused, and the four bytes at the entry must lie in readable memory.
    if (entry <= 1 || !mem_range_check(entry, 0, MEM_RANGE_READ, 4)) {
        printf("Invalid PC Value.\n");
        error_set_pending(1);
        return START_FAILED;
    }
    env_snapshot();
    build_kernel_args(count, list, mode);
    const bool with_tree = kernel_image_fdt_flag() != 0;
    // r2 carries the patched blob's physical address, or, when the kernel takes no tree, the bus
    // address of the built-in configuration block.
    uint32_t r2 = 0;
    if (with_tree)
        r2 = prepare_device_tree(entry, 1, 1);
    else
        r2 = bus_address(config_builtin(), sizeof(ConfigBlock));
    led_set(1, 1);
    kernel_call(entry, r2);
    // Reached only when the started program returns.
    error_set_pending(1);
    return START_FAILED;
}

} // namespace olm
