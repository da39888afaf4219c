// olm_sim: the boot loader as a host process on the simulated board.
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "board/board.h"
#include "board/sim/board_options.h"
#include "board/sim/eth_model.h"
#include "board/sim/factory_block.h"
#include "board/sim/first_stage.h"
#include "board/sim/ram_load.h"
#include "board/sim/sim.h"
#include "core/loader.h"
#include "core/queue.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace olm::sim;

// The %s is filled with the names from nand_profile_names.
void usage(FILE *to = stderr) {
    ::fprintf(
        to,
        "usage: olm_sim [options]\n"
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
        "  --nand-chip=C          %s\n"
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
        "The console is standard input and output; at a terminal Ctrl-] quits.\n",
        nand_profile_names().c_str());
}

// Restores the terminal, then re-raises the signal with its default action, so the process ends by
// that signal.
void on_signal(int sig) {
    console_restore_terminal();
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
    // An error code of 0 means none, so nothing is set pending.
    if (script_error)
        olm::error_set_pending(script_error);
    for (const ScriptTimer &t : script_timers)
        olm::timer_post(0, t.code, t.ms);
}

// What olm_sim's own options ask for, beside the board's.
struct SimOptions {
    // The options that BoardOptions::parse recognises.
    BoardOptions board;
    bool virtual_clock = false;
    bool first_stage = false;
    // Only with --board is the factory block written; the LED wiring uses board_hw and board_sub
    // either way, 236.0 by default.
    bool board_given = false;
    uint32_t board_hw = 236, board_sub = 0;
    bool nand_create = false;
    std::vector<uint64_t> bad_blocks, uncorrectable, fail_program;
    // Points into argv.
    const char *tap_name = nullptr;
    Impairment impairment;
};

// The status olm_sim ends with before the loader starts; none: it goes on.
using Outcome = std::optional<int>;

// Prints the usage text to standard error and ends with EXIT_USAGE.
Outcome usage_error() {
    usage();
    return EXIT_USAGE;
}

// Prints only the reason, without the usage text.
Outcome failure(const std::string &error) {
    ::fprintf(stderr, "olm_sim: %s\n", error.c_str());
    return EXIT_USAGE;
}

// The RAM file before every other option: --ram-load writes into RAM.
Outcome use_ram_file(int argc, char **argv) {
    // Every non-empty --ram= is applied, in order, before any other option; an empty --ram= is
    // skipped here and is later refused as unknown.
    for (int i = 1; i < argc; i++) {
        const char *v;
        std::string error;
        if (option_value(argv[i], "--ram=", &v) && *v && !ram_use_file(v, &error))
            return failure(error);
    }
    return {};
}

Outcome board_variant(const char *v, SimOptions *o) {
    char *end;
    // HW with an optional ".SUB": 227.3 gives 227 and 3, and 227 alone gives sub 0; text that does
    // not start with a number leaves end at v and is refused.
    unsigned long hw = strtoul(v, &end, 10), sub = 0;
    if (*end == '.')
        sub = strtoul(end + 1, &end, 10);
    if (end == v || *end || hw > 0xFFFF || sub > 0xFFFF)
        return usage_error();
    o->board_given = true;
    o->board_hw = uint32_t(hw);
    o->board_sub = uint32_t(sub);
    return {};
}

Outcome post_timer(const char *v) {
    char *end;
    // Base 0 accepts hex, so --post-timer=0x21,500 posts code 0x21 at 500 ms; the comma is
    // required.
    unsigned long code = strtoul(v, &end, 0);
    if (*end != ',' || code > 0xFFFF)
        return usage_error();
    unsigned long ms = strtoul(end + 1, &end, 0);
    if (*end)
        return usage_error();
    script_timers.push_back({static_cast<uint16_t>(code), static_cast<uint32_t>(ms)});
    return {};
}

// The chip's injected faults: a list of block or page numbers per option.
struct FaultOption {
    const char *prefix;
    std::vector<uint64_t> SimOptions::*list;
};
// Each prefix appends its number to the SimOptions list that its member pointer names.
constexpr FaultOption kFaultOptions[] = {
    {"--nand-bad-block=", &SimOptions::bad_blocks},
    {"--nand-uncorrectable=", &SimOptions::uncorrectable},
    {"--nand-fail-program=", &SimOptions::fail_program},
};

// One argument that is none of the board's options.
Outcome own_option(const char *arg, SimOptions *o) {
    const char *v;
    char *end;
    uint64_t n;
    // use_ram_file took the RAM file before every other option.
    if (option_value(arg, "--ram=", &v) && *v)
        return {};
    for (const FaultOption &f : kFaultOptions) {
        if (option_value(arg, f.prefix, &v)) {
            if (!option_number(v, &n))
                return usage_error();
            (o->*f.list).push_back(n);
            return {};
        }
    }
    if (!strcmp(arg, "--help")) {
        usage(stdout);
        // --help ends with status 0 before anything runs.
        return 0;
    } else if (!strcmp(arg, "--first-stage")) {
        o->first_stage = true;
    } else if (option_value(arg, "--clock=", &v) && (!strcmp(v, "host") || !strcmp(v, "virtual"))) {
        o->virtual_clock = !strcmp(v, "virtual");
    } else if (option_value(arg, "--control-fd=", &v)) {
        long fd = strtol(v, &end, 10);
        // A negative descriptor or trailing characters are refused.
        if (*end || fd < 0)
            return usage_error();
        clock_set_control_fd(static_cast<int>(fd));
    } else if (option_value(arg, "--led-log=", &v)) {
        // led_log_to ends the run itself if the file cannot be opened.
        led_log_to(v);
    } else if (option_value(arg, "--trace-regs=", &v) && *v) {
        trace_to(v);
    } else if (option_value(arg, "--board=", &v)) {
        return board_variant(v, o);
    } else if (option_value(arg, "--post-timer=", &v)) {
        return post_timer(v);
    } else if (option_value(arg, "--pending-error=", &v)) {
        unsigned long code = strtoul(v, &end, 0);
        if (*end)
            return usage_error();
        // An error code of 0 leaves nothing scripted.
        script_error = static_cast<uint32_t>(code);
    } else if (!strcmp(arg, "--nand-create")) {
        o->nand_create = true;
    } else if (option_value(arg, "--handover=", &v) && *v) {
        handover_dir = v;
    } else if (option_value(arg, "--tap=", &v) && *v) {
        o->tap_name = v;
    } else if (option_value(arg, "--net-impair=", &v)) {
        std::string error;
        // A successful parse replaces the whole impairment, so a second --net-impair does not add
        // to the first.
        if (!impairment_parse(v, &o->impairment, &error))
            return failure(error);
    } else {
        return usage_error();
    }
    return {};
}

Outcome read_options(int argc, char **argv, SimOptions *o) {
    if (Outcome end = use_ram_file(argc, argv))
        return end;
    for (int i = 1; i < argc; i++) {
        std::string error;
        // The board's parser sees each argument first; only what it reports as other reaches
        // own_option.
        switch (o->board.parse(argv[i])) {
        case BoardOptions::Parsed::taken:
            // Each RAM load as it is read: the first faulty option decides.
            if (!o->board.load_ram(&error)) {
                // Prints the reason, and then the usage text through usage_error.
                failure(error);
                return usage_error();
            }
            break;
        case BoardOptions::Parsed::malformed: return usage_error();
        case BoardOptions::Parsed::other:
            if (Outcome end = own_option(argv[i], o))
                return end;
            break;
        }
    }
    // --nand-create needs --nand=FILE to name the file.
    if (o->nand_create && !o->board.nand_file)
        return usage_error();
    return {};
}

// The chip with its factory marks, the faults asked for and the factory
// block; the power cut last, so that none of these count toward it.
std::unique_ptr<NandChip> prepare_chip(const SimOptions &o) {
    std::string error;
    std::unique_ptr<NandChip> chip = o.board.open_chip(o.nand_create, &error);
    if (!chip) {
        failure(error);
        return nullptr;
    }
    // Block numbers beyond the chip are ignored.
    for (uint64_t b : o.bad_blocks)
        if (b < chip->blocks())
            chip->make_factory_bad(static_cast<uint32_t>(b));
    // Written after the bad-block marks, so an area whose erase block is marked bad stays empty;
    // written before the page faults are injected, so those faults do not hit the block's program.
    if (o.board_given)
        factory_block_write(*chip, o.board_hw, o.board_sub);
    for (uint64_t p : o.uncorrectable)
        chip->set_uncorrectable(static_cast<uint32_t>(p));
    for (uint64_t p : o.fail_program)
        chip->fail_program_page(static_cast<uint32_t>(p));
    o.board.arm_power_cut(*chip);
    return chip;
}

Outcome connect_far_end(const SimOptions &o) {
    std::string error;
    // The TAP is optional; the impairments apply to the in-process queue as well.
    if (o.tap_name && !far_end_use_tap(o.tap_name, &error))
        return failure(error);
    far_end_impair(o.impairment);
    return {};
}

void wire_board(NandChip &chip, const SimOptions &o) {
    o.board.attach_nand(chip);
    // Wired even without --board, with the default 236.0.
    leds_wire(o.board_hw, o.board_sub);
    // A driver fault the cache audit finds ends the run like a bus fault.
    cache_violations_fatal(true);
}

void start_clock_and_console(const SimOptions &o) {
    // The start-up script is hooked in only if there is a timer or an error to apply.
    if (script_error || !script_timers.empty())
        console_at_first_poll(run_script);
    if (o.virtual_clock)
        clock_use_virtual();
    else
        clock_use_host();
    // With SIGPIPE ignored, a write to a closed pipe fails instead of ending the process.
    signal(SIGPIPE, SIG_IGN);
    // SIGTERM and SIGHUP restore the terminal before the process ends.
    signal(SIGTERM, on_signal);
    signal(SIGHUP, on_signal);
    console_attach(STDIN_FILENO, STDOUT_FILENO);
}

} // namespace

#ifdef OLM_TCP_ECHO
void tcp_echo_install();
#endif

int main(int argc, char **argv) {
    // The models are reset before parsing, because --led-log, --trace-regs and --control-fd act on
    // the models at once while they are read.
    models_reset();
    SimOptions options;
    if (Outcome end = read_options(argc, argv, &options))
        return *end;
    std::unique_ptr<NandChip> chip = prepare_chip(options);
    // prepare_chip has already printed the reason.
    if (!chip)
        return EXIT_USAGE;
    if (Outcome end = connect_far_end(options))
        return *end;
    wire_board(*chip, options);
    start_clock_and_console(options);
#ifdef OLM_TCP_ECHO
    tcp_echo_install();
#endif
    // The first stage runs before the loader and loads the loader segment into RAM.
    if (options.first_stage)
        first_stage_run(*chip);
    // The loader itself runs from here.
    boot_c_entry(0);
}
