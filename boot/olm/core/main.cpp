// C entry, the start-up sequence and the poll loop.
#include "core/loader.h"
#include "core/queue.h"
#include "core/rt.h"

#include "board/board.h"
#include "drivers/serial.h"

namespace olm {

LoaderState loader_state;
bool autoload_cancel_armed;

void poll_pass()
{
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

extern "C" void boot_c_entry(uint32_t)
{
    // The console line history is set up first, with the shell.
    board_timer_init();
    serial_init();
    // flash_init comes with the flash windows; when it fails the loader halts.
    boot_main(0);
}

extern "C" void boot_main(uint32_t)
{
    // 1-5: configuration block, environment, partition rows and default
    // variables, and the completed flags word come with the store,
    // environment and configuration block.
    // 6: the board's PHY reset sequence comes with the board tables.

    // 7
    queue_init_buffers();
    timer_init();

    // 8
    board_led_select();

    // 9, 10 (the version text is published as "bootloaderVersion" once the
    // environment exists)
    char version[16];
    sprintf(version, "%d.%s", 1, "11581");
    printf("\n\r(Vek) Olm Revision: %s\n\r", version);
    printf("Date: %s Time: %s ", __DATE__, __TIME__);

    // 11: reboot status and the block's words, with the boot records and the
    // configuration block.
    // 12: the NAND banner comes with the NAND driver.
    cpu_banner();

    // 13-16: "firstfreeaddress", "memsize", the hardware-feature variables,
    // JFFS2 clean markers and the flash-size check come with the
    // environment and the store.

    // 17: the "prompt" variable, once the environment exists, replaces this.
    if (!loader_state.prompt[0])
        strcpy(loader_state.prompt, "*");

    // 18: the fast start after a known reboot status comes with the boot
    // records and the kernel hand-over.
    // 19, 20: network and the recovery FTP service come with the network.

    // 21
    printf("\n%s >", loader_state.prompt);

    // 22: "autoload" arms TIMER_AUTOBOOT once the environment exists.

    // 23
    autoload_cancel_armed = true;
    for (;;)
        poll_pass();
}
