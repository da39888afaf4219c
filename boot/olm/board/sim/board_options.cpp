// The simulated board's options that olm_sim and olm_harness share.
#include "board/sim/board_options.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "board/sim/nand_direct.h"
#include "board/sim/ram_load.h"
#include "board/sim/sim.h"

namespace olm::sim {

// Matches by prefix only; the value is the rest of the argument and can be empty.
bool option_value(const char *arg, const char *prefix, const char **value) {
    const size_t n = strlen(prefix);
    if (strncmp(arg, prefix, n) != 0)
        return false;
    *value = arg + n;
    return true;
}

// Base 0 takes 0x and leading-0 octal forms; empty text, trailing characters and out-of-range
// numbers (errno set) are refused.
bool option_number(const char *text, uint64_t *out) {
    char *end;
    errno = 0;
    *out = strtoull(text, &end, 0);
    return *text && !*end && errno == 0;
}

// taken when the option was used, malformed when its prefix matched but the value is bad, other
// when no prefix matched. A repeated option overwrites the earlier value; --ram-load collects each
// one.
BoardOptions::Parsed BoardOptions::parse(const char *arg) {
    const char *v;
    uint64_t n;
    if (option_value(arg, "--nand=", &v)) {
        if (!*v)
            return Parsed::malformed;
        nand_file = v;
    } else if (option_value(arg, "--nand-blocks=", &v)) {
        if (!option_number(v, &n) || n == 0 || n > NAND_BLOCKS_MAX)
            return Parsed::malformed;
        nand_blocks = uint32_t(n);
    } else if (option_value(arg, "--nand-backend=", &v)) {
        if (strcmp(v, "driver") != 0 && strcmp(v, "direct") != 0)
            return Parsed::malformed;
        direct = !strcmp(v, "direct");
    } else if (option_value(arg, "--nand-chip=", &v)) {
        if (!nand_profile_known(v))
            return Parsed::malformed;
        chip = v;
    } else if (option_value(arg, "--nand-power-cut=", &v)) {
        // 0 is taken as a count and still arms the cut, since arm_power_cut checks only whether a
        // value was given.
        if (!option_number(v, &n))
            return Parsed::malformed;
        power_cut = n;
    } else if (option_value(arg, "--ram-load=", &v)) {
        ram_loads.push_back(v);
    } else {
        return Parsed::other;
    }
    return Parsed::taken;
}

std::unique_ptr<NandChip> BoardOptions::open_chip(bool create, std::string *error) const {
    // Without a file the chip lives in memory with nand_blocks blocks.
    if (!nand_file)
        return NandChip::in_memory(nand_blocks);
    return NandChip::open_file(nand_file, create, nand_blocks, error);
}

void BoardOptions::arm_power_cut(NandChip &nand) const {
    if (!power_cut)
        return;
    nand.power_cut_after(*power_cut);
    nand.on_power_cut([] { exit_with(EXIT_POWER_CUT, "power cut"); });
}

void BoardOptions::attach_nand(NandChip &nand) const {
    NandChipProfile profile;
    nand_profile_named(chip, nand.blocks(), &profile);
    nand_board_setup(&nand, direct, profile);
}

bool BoardOptions::load_ram(std::string *error) {
    // ram_loads_made persists and is raised before each load, so a later call goes on after the
    // entry that failed and no entry is loaded twice.
    while (ram_loads_made < ram_loads.size())
        if (!ram_load(ram_loads[ram_loads_made++], error))
            return false;
    return true;
}

} // namespace olm::sim
