// olm_sim: the boot loader as a host process on the simulated board.
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "board/sim/sim.h"
#include "core/loader.h"

namespace {

void usage()
{
    ::fprintf(stderr,
              "usage: olm_sim [options]\n"
              "  --clock=host|virtual   time base (default host)\n"
              "  --control-fd=N         virtual clock control: \"+MS\" advances, \"?\" reports\n"
              "  --led-log=FILE         record LED changes\n"
              "  --post-timer=CODE,MS   post a timer MS after start-up (repeatable)\n"
              "  --pending-error=N      start with error code N pending\n"
              "The console is standard input and output; at a terminal Ctrl-] quits.\n");
}

void on_signal(int sig)
{
    olm::sim::console_restore_terminal();
    signal(sig, SIG_DFL);
    raise(sig);
}

bool starts(const char *arg, const char *prefix, const char **value)
{
    size_t n = strlen(prefix);
    if (strncmp(arg, prefix, n) != 0)
        return false;
    *value = arg + n;
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    using namespace olm::sim;
    bool virtual_clock = false;
    for (int i = 1; i < argc; i++) {
        const char *v;
        char *end;
        if (starts(argv[i], "--clock=", &v) && (!strcmp(v, "host") || !strcmp(v, "virtual"))) {
            virtual_clock = !strcmp(v, "virtual");
        } else if (starts(argv[i], "--control-fd=", &v)) {
            long fd = strtol(v, &end, 10);
            if (*end || fd < 0) {
                usage();
                return EXIT_USAGE;
            }
            clock_set_control_fd(static_cast<int>(fd));
        } else if (starts(argv[i], "--led-log=", &v)) {
            led_log_to(v);
        } else if (starts(argv[i], "--post-timer=", &v)) {
            unsigned long code = strtoul(v, &end, 0);
            if (*end != ',' || code > 0xFFFF) {
                usage();
                return EXIT_USAGE;
            }
            unsigned long ms = strtoul(end + 1, &end, 0);
            if (*end) {
                usage();
                return EXIT_USAGE;
            }
            script_post_timer(static_cast<uint16_t>(code), static_cast<uint32_t>(ms));
        } else if (starts(argv[i], "--pending-error=", &v)) {
            unsigned long code = strtoul(v, &end, 0);
            if (*end) {
                usage();
                return EXIT_USAGE;
            }
            script_pending_error(static_cast<uint32_t>(code));
        } else {
            usage();
            return EXIT_USAGE;
        }
    }
    if (virtual_clock)
        clock_use_virtual();
    else
        clock_use_host();
    signal(SIGPIPE, SIG_IGN);
    signal(SIGTERM, on_signal);
    signal(SIGHUP, on_signal);
    console_attach(STDIN_FILENO, STDOUT_FILENO);
    boot_c_entry(0);
}
