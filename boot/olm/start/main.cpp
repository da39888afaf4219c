// C entry, the start-up sequence and the poll loop. Each start-up step is a
// call of the function that does it, in the order of start-up.
#include "start/start.h"

#include "start/autoload.h"
#include "start/banner.h"

#include "board/board.h"
#include "core/boot_info.h"
#include "core/loader.h"
#include "core/queue.h"
#include "core/rt.h"
#include "drivers/edma.h"
#include "drivers/nand_driver.h"
#include "drivers/serial.h"
#include "image/fit.h"
#include "image/handover.h"
#include "net/ftp.h"
#include "net/net.h"
#include "net/tcp.h"
#include "shell/shell.h"
#include "store/config.h"
#include "store/env.h"
#include "store/flash.h"
#include "store/spare_rewrite.h"

namespace olm {
namespace {

void memory_publish() {
    char text[16];
    sprintf(text, "0x%08x", OLM_BSS_END);
    sys_setenv("firstfreeaddress", text);
    sprintf(text, "0x%08x", loader_state.config->ram_size);
    sys_setenv("memsize", text);
}

// "prompt", or "*" when it is unset; a text too long for the field is cut to
// its 63 characters.
void prompt_select() {
    if (const char *prompt = sys_getenv("prompt")) {
        strncpy(loader_state.prompt, prompt, sizeof loader_state.prompt - 1);
        loader_state.prompt[sizeof loader_state.prompt - 1] = 0;
    } else {
        strcpy(loader_state.prompt, "*");
    }
}

void flash_size_at_start() {
    if (flash_size_check() != 0)
        error_set_pending(5);
}

// After a restart the kernel asked for (a reboot status it left) with a
// stored block, the kernel starts at once, before the network; should the
// start fail, the start-up goes on.
void fast_start() {
    if (get_reboot_status() == 0 || loader_state.config == config_builtin())
        return;
    led_set(0xFF, 0);
    led_set(0xFF, 1);
    delay_ms(2000);
    led_set(0xFF, 0);
    gocommand(0);
}

// A character typed: the autoload's cancel sees it first, then the line
// editor; a line it ran gets the prompt line after its output.
void console_task() {
    if (!serial_tstc())
        return;
    const int c = serial_getc();
    autoload_console_char(c);
    char *line;
    if (shell_input_char(c, &line))
        prompt_print();
}

[[noreturn]] void poll_loop() {
    autoload_listen();
    for (;;)
        poll_pass();
}

} // namespace

void poll_pass() {
    timer_task();
    // A long data queue (an upload arriving) has the pass to itself.
    if (ftp_data_task() > 5)
        return;
    if (ftp_control_Queue.count)
        ftp_control_task();
    if (fit_Queue.count)
        fit_collect();
    eth_poll();
    tcp_task();
    ip_receive_task();
    arp_task();
    icmp_task();
    if (flash_Queue.count)
        flash_task();
    console_task();
}

} // namespace olm

using namespace olm;

extern "C" void boot_c_entry(uint32_t) {
    shell_history_init();
    board_timer_init();
    serial_init();
    // Without its flash device the loader stops for good, without a word.
    if (flash_init() != 0)
        board_halt();
    boot_main(0);
}

extern "C" void boot_main(uint32_t) {
    config_select();
    EnvInit();
    config_rows_to_env(loader_state.config->rows);
    config_to_env();
    config_flags_complete();
    board_eth_reset();
    queue_init_buffers();
    timer_init();
    board_led_select();
    version_publish();
    banner_print();
    boot_status_print();
    nand_print_banner();
    cpu_banner();
    memory_publish();
    hardware_features();
    spare_rewrite_at_start();
    jffs2_markers_at_start();
    flash_size_at_start();
    prompt_select();
    fast_start();
    network_start();
    ftp_listen();
    prompt_print();
    autoload_arm();
    poll_loop();
}
