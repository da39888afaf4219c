// C entry, the start-up sequence and the poll loop.
#include "core/loader.h"
#include "core/queue.h"
#include "core/rt.h"

#include "board/board.h"
#include "drivers/nand_driver.h"
#include "drivers/serial.h"
#include "store/env.h"

namespace olm {

LoaderState loader_state;
bool autoload_cancel_armed;

void poll_pass() {
    timer_task();
    // The FTP data task runs here, and a pass ends early while more than
    // five messages wait for it; then the FTP control task, the update-image
    // collector, Ethernet, TCP, IPv4 reception, ARP, ICMP and the flash task,
    // each added with its own area.

    if (serial_tstc()) {
        int c = serial_getc();
        if (autoload_cancel_armed && (c == '\r' || c == '\n')) {
            timer_cancel(TIMER_AUTOBOOT);
            autoload_cancel_armed = false;
        }
        // The console line editor takes the character here, and the prompt
        // line follows every command line it handled.
    }
}

} // namespace olm

using namespace olm;

extern "C" void boot_c_entry(uint32_t) {
    // The console line history is set up first, with the shell.
    board_timer_init();
    serial_init();
    if (nand_flash_init() != 0)
        for (;;) {
        }
    boot_main(0);
}

extern "C" void boot_main(uint32_t) {
    // 1: the configuration block comes with its own area; until then the
    // partition rows are those of the built-in default block.
    static constexpr PartitionRow default_rows[6] = {
        {0x0, 0x2C00000},     {0xB00000, 0x400000}, {0x0, 0x2C0000},
        {0x2C0000, 0x840000}, {0xF00000, 0x400000}, {0x1300000, 0x6D00000},
    };
    bool no_rows = true;
    for (const PartitionRow &row : loader_state.rows)
        no_rows = no_rows && row.size == 0;
    if (no_rows)
        memcpy(loader_state.rows, default_rows, sizeof default_rows);

    // 2
    EnvInit();

    // 3-5: the rows and default variables published, and the completed
    // flags word, come with the configuration block.
    // 6: the board's PHY reset sequence comes with the board tables.

    // 7
    queue_init_buffers();
    timer_init();

    // 8
    board_led_select();

    // 9, 10
    char version[16];
    sprintf(version, "%d.%s", 1, "11581");
    sys_setenv("bootloaderVersion", version);
    printf("\n\r(Vek) Olm Revision: %s\n\r", version);
    printf("Date: %s Time: %s ", __DATE__, __TIME__);

    // 11: reboot status and the block's words, with the boot records and the
    // configuration block.
    // 12: the NAND banner comes with the NAND driver.
    cpu_banner();

    // 13 ("memsize" comes with the configuration block's RAM size)
    char text[16];
    sprintf(text, "0x%08x", OLM_BSS_END);
    sys_setenv("firstfreeaddress", text);
    // 14-16: the hardware-feature variables, JFFS2 clean markers and the
    // flash-size check come with the board variants and the hand-over.

    // 17: a "prompt" too long for the field is cut to its 63 characters.
    if (const char *prompt = sys_getenv("prompt")) {
        strncpy(loader_state.prompt, prompt, sizeof loader_state.prompt - 1);
        loader_state.prompt[sizeof loader_state.prompt - 1] = 0;
    } else {
        strcpy(loader_state.prompt, "*");
    }

    // 18: the fast start after a known reboot status comes with the boot
    // records and the kernel hand-over.
    // 19, 20: network and the recovery FTP service come with the network.

    // 21
    printf("\n%s >", loader_state.prompt);

    // 22: lower-case 'y' or 'j' only
    if (const char *autoload = sys_getenv("autoload"))
        if (autoload[0] == 'y' || autoload[0] == 'j')
            timer_post(0, TIMER_AUTOBOOT, timer_now_ms() + AUTOBOOT_DELAY_MS);

    // 23
    autoload_cancel_armed = true;
    for (;;)
        poll_pass();
}
