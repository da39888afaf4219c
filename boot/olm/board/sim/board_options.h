// The simulated board's options that olm_sim and olm_harness share: the
// NAND chip (its file, size, back-end, what it says of itself, its power
// cut) and the files put into RAM before the start.
#ifndef OLM_BOARD_SIM_BOARD_OPTIONS_H
#define OLM_BOARD_SIM_BOARD_OPTIONS_H

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "board/sim/nand_chip.h"
#include "board/sim/nand_controller.h"

namespace olm::sim {

struct BoardOptions {
    static constexpr uint32_t NAND_BLOCKS_MAX = 65536;

    // What parse made of one argument.
    enum class Parsed {
        other, // none of these options: the program's own, or unknown
        taken,
        malformed, // one of these options with a value it does not take
    };

    const char *nand_file = nullptr; // --nand=FILE; none: a chip in memory
    uint32_t nand_blocks = NandChip::DEFAULT_BLOCKS; // --nand-blocks=N, 1 to NAND_BLOCKS_MAX
    bool direct = false; // --nand-backend=driver|direct
    std::string_view chip = nand_profile_default(); // --nand-chip=NAME
    std::optional<uint64_t> power_cut; // --nand-power-cut=N
    std::vector<const char *> ram_loads; // --ram-load=ADDR,FILE, in the order given

    // One argument; the values point into it, so it must outlive the record.
    // A later value replaces an earlier one; RAM loads add up.
    Parsed parse(const char *arg);

    // The chip file as it is (create: erased, of nand_blocks), or an erased
    // chip in memory. Null, with the reason, when the file cannot serve.
    std::unique_ptr<NandChip> open_chip(bool create, std::string *error) const;
    // The power cut, when one was asked for, ends the run (status 67).
    void arm_power_cut(NandChip &chip) const;
    // The chip as the board's NAND device, through the chosen back-end.
    void attach_nand(NandChip &chip) const;
    // The RAM loads not made yet, in order; false, with the reason, at the
    // first that fails.
    bool load_ram(std::string *error);

private:
    size_t ram_loads_made = 0;
};

// The value behind an option's prefix ("--name="); false for another option.
bool option_value(const char *arg, const char *prefix, const char **value);
// A whole number in C notation (0x hexadecimal, 0 octal), the whole text,
// of 64 bits on every host.
bool option_number(const char *text, uint64_t *out);

} // namespace olm::sim

#endif
