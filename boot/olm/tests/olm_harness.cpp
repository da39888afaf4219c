// olm_harness: one loader call on the simulated board, for tests that drive
// the loader's pieces as a process against real tools. It starts the board
// as olm_sim would (NAND chip file, back-end, chip, files in RAM), runs the
// start-up steps that open the configuration block and the environment,
// then the one command; the console goes to standard output. Exit status 0
// when the command succeeded, else 1.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "board/board.h"
#include "board/sim/nand_chip.h"
#include "board/sim/nand_controller.h"
#include "board/sim/nand_direct.h"
#include "board/sim/ram_load.h"
#include "board/sim/sim.h"
#include "core/rt.h"
#include "drivers/nand_driver.h"
#include "drivers/serial.h"
#include "image/fdt.h"
#include "store/config.h"
#include "store/env.h"

#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace {

void usage() {
    ::fprintf(
        stderr,
        "usage: olm_harness [options] COMMAND ARGS...\n"
        "  --nand=FILE            the NAND chip file (default: an erased chip in memory)\n"
        "  --nand-backend=B       driver (default) or direct\n"
        "  --nand-chip=C          toshiba (default), onfi or unknown\n"
        "  --ram-load=ADDR,FILE   put FILE's bytes into RAM at physical ADDR before the start\n"
        "                         (repeatable; later loads overwrite earlier ones)\n"
        "commands:\n"
        "  fdt-roundtrip IN OUT   read the device tree blob IN, write it out again to OUT\n");
}

bool starts(const char *arg, const char *prefix, const char **value) {
    size_t n = strlen(prefix);
    if (strncmp(arg, prefix, n) != 0)
        return false;
    *value = arg + n;
    return true;
}

bool read_file(const char *path, std::vector<uint8_t> *bytes) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    bytes->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

bool write_file(const char *path, const std::vector<uint8_t> &bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(bytes.data()), std::streamsize(bytes.size()));
    return bool(out);
}

// The blob read into the tree and emitted again: the structure bytes, then
// the strings bytes, as the hand-over writes them.
bool fdt_roundtrip(char **args) {
    std::vector<uint8_t> in;
    if (!read_file(args[0], &in) || in.size() > UINT32_MAX) {
        ::fprintf(stderr, "olm_harness: cannot read %s\n", args[0]);
        return false;
    }
    olm::fdt_node *root =
        olm::fdt_unflatten(in.data(), uint32_t(in.size()), nullptr, nullptr, nullptr);
    olm::FdtRange structure, strings;
    if (!root || olm::fdt_emit(root, &structure, &strings) != 0)
        return false;
    std::vector<uint8_t> out(structure.data, structure.data + structure.size);
    out.insert(out.end(), strings.data, strings.data + strings.size);
    olm::printf("fdt pool 0x%x struct 0x%x strings 0x%x\n", olm::fdt_pool_used(), structure.size,
                strings.size);
    if (!write_file(args[1], out)) {
        ::fprintf(stderr, "olm_harness: cannot write %s\n", args[1]);
        return false;
    }
    return true;
}

struct Command {
    const char *name;
    int args;
    bool (*run)(char **args);
};

constexpr Command commands[] = {
    {"fdt-roundtrip", 2, fdt_roundtrip},
};

} // namespace

int main(int argc, char **argv) {
    using namespace olm::sim;
    const char *nand_file = nullptr;
    bool direct = false;
    std::string chip_name = "toshiba";
    std::vector<const char *> ram_loads;
    int i = 1;
    for (; i < argc && !strncmp(argv[i], "--", 2); i++) {
        const char *v;
        if (starts(argv[i], "--nand=", &v) && *v) {
            nand_file = v;
        } else if (starts(argv[i], "--nand-backend=", &v) &&
                   (!strcmp(v, "driver") || !strcmp(v, "direct"))) {
            direct = !strcmp(v, "direct");
        } else if (starts(argv[i], "--nand-chip=", &v) &&
                   (!strcmp(v, "toshiba") || !strcmp(v, "onfi") || !strcmp(v, "unknown"))) {
            chip_name = v;
        } else if (starts(argv[i], "--ram-load=", &v)) {
            ram_loads.push_back(v);
        } else {
            usage();
            return 1;
        }
    }
    const Command *command = nullptr;
    for (const Command &c : commands)
        if (i < argc && !strcmp(argv[i], c.name) && argc - i - 1 == c.args)
            command = &c;
    if (!command) {
        usage();
        return 1;
    }

    std::unique_ptr<NandChip> chip;
    if (nand_file) {
        std::string error;
        chip = NandChip::open_file(nand_file, false, NandChip::DEFAULT_BLOCKS, &error);
        if (!chip) {
            ::fprintf(stderr, "olm_harness: %s\n", error.c_str());
            return 1;
        }
    } else {
        chip = NandChip::in_memory(NandChip::DEFAULT_BLOCKS);
    }
    NandChipProfile profile;
    nand_profile_named(chip_name, chip->blocks(), &profile);
    nand_board_setup(chip.get(), direct, profile);
    cache_violations_fatal(true);
    for (const char *spec : ram_loads) {
        std::string error;
        if (!ram_load(spec, &error)) {
            ::fprintf(stderr, "olm_harness: %s\n", error.c_str());
            return 1;
        }
    }
    // Time moves only as the loader reads the counter, so waits end without
    // real time passing.
    clock_use_virtual();
    clock_set_auto_step(TICKS_PER_MS / 10);
    console_attach(::open("/dev/null", O_RDONLY), STDOUT_FILENO);

    // The C entry's set-up and the start-up steps before the loader's own
    // state is built.
    olm::board_timer_init();
    olm::serial_init();
    if (olm::nand_flash_init() != 0) {
        ::fprintf(stderr, "olm_harness: no flash device\n");
        return 1;
    }
    olm::config_select();
    olm::EnvInit();

    const bool ok = command->run(argv + i + 1);
    console_flush();
    return ok ? 0 : 1;
}
