// olm_sim: the boot loader as a host process on the simulated board.
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "board/board.h"
#include "board/sim/eth_model.h"
#include "board/sim/factory_block.h"
#include "board/sim/first_stage.h"
#include "board/sim/nand_chip.h"
#include "board/sim/nand_controller.h"
#include "board/sim/nand_direct.h"
#include "board/sim/ram_load.h"
#include "board/sim/sim.h"
#include "core/loader.h"
#include "core/queue.h"

#include <memory>
#include <string>
#include <vector>

namespace {

void usage(FILE *to = stderr) {
    ::fprintf(
        to, "usage: olm_sim [options]\n"
            "  --clock=host|virtual   time base (default host)\n"
            "  --control-fd=N         virtual clock control: \"+MS\" advances, \"?\" reports\n"
            "  --led-log=FILE         record LED changes\n"
            "  --trace-regs=FILE      record register writes and secure calls\n"
            "  --board=HW[.SUB]       the board HW.SUB (default 236.0): its LED wiring, and a\n"
            "                         factory configuration block listing HWRevision HW and\n"
            "                         HWSubRevision SUB, written into each loader copy's\n"
            "                         configuration area that is still empty. The loader takes\n"
            "                         its variant from HWRevision and HWSubRevision in its\n"
            "                         environment, which that list fills where they are unset\n"
            "                         (an unset HWRevision reads as the built-in 236)\n"
            "  --post-timer=CODE,MS   post a timer MS after start-up (repeatable)\n"
            "  --pending-error=N      start with error code N pending\n"
            "  --nand=FILE            the NAND chip file (default: an erased chip in memory)\n"
            "  --nand-create          create FILE as an erased chip (replacing it)\n"
            "  --nand-blocks=N        blocks of a chip created or held in memory (default 1024)\n"
            "  --nand-bad-block=N     make block N factory bad (repeatable)\n"
            "  --nand-uncorrectable=P page P reads back damaged (repeatable)\n"
            "  --nand-fail-program=P  programs of page P fail (repeatable)\n"
            "  --nand-power-cut=N     power goes off after N more programs or erases\n"
            "  --nand-backend=B       driver (the NAND driver on the controller and BAM\n"
            "                         models, default) or direct (the chip straight)\n"
            "  --nand-chip=C          toshiba (default), onfi or unknown\n"
            "  --ram=FILE             RAM backed by FILE, kept from run to run as over a warm\n"
            "                         restart (a new file: power-on)\n"
            "  --first-stage          the first stage checks, chooses and loads a loader copy\n"
            "                         from the NAND's boot flash partition first\n"
            "  --ram-load=ADDR,FILE   put FILE's bytes into RAM at physical ADDR before the start\n"
            "                         (repeatable; later loads overwrite earlier ones)\n"
            "  --tap=NAME             the Ethernet's far end: the existing TAP device NAME\n"
            "                         (default: none, frames sent are dropped)\n"
            "  --net-impair=SPEC      loss=P,dup=P,reorder=P (percent), delay=MS[-MS],\n"
            "                         seed=N, on both directions of the wire\n"
            "  --handover=DIR         at the kernel start write regs, dtb, args and each loaded\n"
            "                         range (load-0xADDR.bin) into DIR, then end with status 66\n"
            "  --help                 this text, on standard output\n"
            "The console is standard input and output; at a terminal Ctrl-] quits.\n");
}

void on_signal(int sig) {
    olm::sim::console_restore_terminal();
    signal(sig, SIG_DFL);
    raise(sig);
}

// The start-up script: timers and a pending error as areas of the loader
// would post and set them, applied once start-up is done and the poll loop
// first polls the console. A timer is due MS on the loader's clock, which
// starts with the process: the same moment however long start-up took, and
// whenever a test's first clock step arrives.
struct ScriptTimer {
    uint16_t code;
    uint32_t ms;
};
std::vector<ScriptTimer> script_timers;
uint32_t script_error;

void run_script() {
    if (script_error)
        olm::error_set_pending(script_error);
    for (const ScriptTimer &t : script_timers)
        olm::timer_post(0, t.code, t.ms);
}

bool starts(const char *arg, const char *prefix, const char **value) {
    size_t n = strlen(prefix);
    if (strncmp(arg, prefix, n) != 0)
        return false;
    *value = arg + n;
    return true;
}

} // namespace

#ifdef OLM_TCP_ECHO
void tcp_echo_install();
#endif

int main(int argc, char **argv) {
    using namespace olm::sim;
    models_reset();
    bool virtual_clock = false;
    bool board_given = false;
    uint32_t board_variant_hw = 236, board_variant_sub = 0;
    const char *nand_file = nullptr;
    bool nand_create = false;
    unsigned long nand_blocks = NandChip::DEFAULT_BLOCKS;
    std::vector<unsigned long> bad_blocks, uncorrectable, fail_program;
    long long power_cut = -1;
    const char *tap_name = nullptr;
    Impairment impairment;
    bool direct = false;
    std::string chip_name = "toshiba";
    bool first_stage = false;
    auto number = [](const char *v, unsigned long *out) {
        char *end;
        errno = 0;
        *out = strtoul(v, &end, 0);
        return *v && !*end && errno == 0;
    };
    // The RAM file first: --ram-load writes into RAM as it is read.
    for (int i = 1; i < argc; i++) {
        const char *v;
        std::string error;
        if (starts(argv[i], "--ram=", &v) && *v && !ram_use_file(v, &error)) {
            ::fprintf(stderr, "olm_sim: %s\n", error.c_str());
            return EXIT_USAGE;
        }
    }
    for (int i = 1; i < argc; i++) {
        const char *v;
        char *end;
        if (starts(argv[i], "--ram=", &v) && *v) {
        } else if (!strcmp(argv[i], "--help")) {
            usage(stdout);
            return 0;
        } else if (!strcmp(argv[i], "--first-stage")) {
            first_stage = true;
        } else if (starts(argv[i], "--clock=", &v) &&
                   (!strcmp(v, "host") || !strcmp(v, "virtual"))) {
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
        } else if (starts(argv[i], "--trace-regs=", &v) && *v) {
            trace_to(v);
        } else if (starts(argv[i], "--board=", &v)) {
            unsigned long hw = strtoul(v, &end, 10), sub = 0;
            if (*end == '.')
                sub = strtoul(end + 1, &end, 10);
            if (end == v || *end || hw > 0xFFFF || sub > 0xFFFF) {
                usage();
                return EXIT_USAGE;
            }
            board_given = true;
            board_variant_hw = uint32_t(hw);
            board_variant_sub = uint32_t(sub);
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
            script_timers.push_back({static_cast<uint16_t>(code), static_cast<uint32_t>(ms)});
        } else if (starts(argv[i], "--pending-error=", &v)) {
            unsigned long code = strtoul(v, &end, 0);
            if (*end) {
                usage();
                return EXIT_USAGE;
            }
            script_error = static_cast<uint32_t>(code);
        } else if (starts(argv[i], "--nand=", &v) && *v) {
            nand_file = v;
        } else if (!strcmp(argv[i], "--nand-create")) {
            nand_create = true;
        } else if (starts(argv[i], "--nand-blocks=", &v)) {
            if (!number(v, &nand_blocks) || nand_blocks == 0 || nand_blocks > 65536) {
                usage();
                return EXIT_USAGE;
            }
        } else if (starts(argv[i], "--nand-bad-block=", &v) ||
                   starts(argv[i], "--nand-uncorrectable=", &v) ||
                   starts(argv[i], "--nand-fail-program=", &v)) {
            unsigned long n;
            if (!number(v, &n)) {
                usage();
                return EXIT_USAGE;
            }
            (argv[i][7] == 'b'   ? bad_blocks
             : argv[i][7] == 'u' ? uncorrectable
                                 : fail_program)
                .push_back(n);
        } else if (starts(argv[i], "--ram-load=", &v)) {
            std::string error;
            if (!ram_load(v, &error)) {
                ::fprintf(stderr, "olm_sim: %s\n", error.c_str());
                usage();
                return EXIT_USAGE;
            }
        } else if (starts(argv[i], "--handover=", &v) && *v) {
            handover_dir = v;
        } else if (starts(argv[i], "--nand-backend=", &v) &&
                   (!strcmp(v, "driver") || !strcmp(v, "direct"))) {
            direct = !strcmp(v, "direct");
        } else if (starts(argv[i], "--nand-chip=", &v) &&
                   (!strcmp(v, "toshiba") || !strcmp(v, "onfi") || !strcmp(v, "unknown"))) {
            chip_name = v;
        } else if (starts(argv[i], "--tap=", &v) && *v) {
            tap_name = v;
        } else if (starts(argv[i], "--net-impair=", &v)) {
            std::string error;
            if (!impairment_parse(v, &impairment, &error)) {
                ::fprintf(stderr, "olm_sim: %s\n", error.c_str());
                return EXIT_USAGE;
            }
        } else if (starts(argv[i], "--nand-power-cut=", &v)) {
            unsigned long n;
            if (!number(v, &n)) {
                usage();
                return EXIT_USAGE;
            }
            power_cut = static_cast<long long>(n);
        } else {
            usage();
            return EXIT_USAGE;
        }
    }
    if (nand_create && !nand_file) {
        usage();
        return EXIT_USAGE;
    }
    std::unique_ptr<NandChip> chip;
    if (nand_file) {
        std::string error;
        chip =
            NandChip::open_file(nand_file, nand_create, static_cast<uint32_t>(nand_blocks), &error);
        if (!chip) {
            ::fprintf(stderr, "olm_sim: %s\n", error.c_str());
            return EXIT_USAGE;
        }
    } else {
        chip = NandChip::in_memory(static_cast<uint32_t>(nand_blocks));
    }
    for (unsigned long b : bad_blocks)
        if (b < chip->blocks())
            chip->make_factory_bad(static_cast<uint32_t>(b));
    if (board_given)
        factory_block_write(*chip, board_variant_hw, board_variant_sub);
    for (unsigned long p : uncorrectable)
        chip->set_uncorrectable(static_cast<uint32_t>(p));
    for (unsigned long p : fail_program)
        chip->fail_program_page(static_cast<uint32_t>(p));
    if (power_cut >= 0) {
        chip->power_cut_after(static_cast<uint64_t>(power_cut));
        chip->on_power_cut([] { exit_with(EXIT_POWER_CUT, "power cut"); });
    }
    if (tap_name) {
        std::string error;
        if (!far_end_use_tap(tap_name, &error)) {
            ::fprintf(stderr, "olm_sim: %s\n", error.c_str());
            return EXIT_USAGE;
        }
    }
    far_end_impair(impairment);
    NandChipProfile profile;
    nand_profile_named(chip_name, chip->blocks(), &profile);
    nand_board_setup(chip.get(), direct, profile);
    leds_wire(board_variant_hw, board_variant_sub);
    // A driver fault the cache audit finds ends the run like a bus fault.
    cache_violations_fatal(true);
    if (script_error || !script_timers.empty())
        console_at_first_poll(run_script);
    if (virtual_clock)
        clock_use_virtual();
    else
        clock_use_host();
    signal(SIGPIPE, SIG_IGN);
    signal(SIGTERM, on_signal);
    signal(SIGHUP, on_signal);
    console_attach(STDIN_FILENO, STDOUT_FILENO);
#ifdef OLM_TCP_ECHO
    tcp_echo_install();
#endif
    if (first_stage)
        first_stage_run(*chip);
    boot_c_entry(0);
}
