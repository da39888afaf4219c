// Register-level models of the NAND controller (0x079B0000) and its BAM DMA
// engine (0x07984000) over the simulated board's NAND chip: descriptor
// FIFOs, command elements, read locations, codeword transfers, status
// registers, erased-page detection and the chip's identity (ID bytes, ONFI
// parameter page). The models refuse what the hardware would not do with a
// message on standard error and the end of the run (status 70); the BAM's
// waits have no time-out, so the model watches for a wait that can never
// end.
#ifndef OLM_BOARD_SIM_NAND_CONTROLLER_H
#define OLM_BOARD_SIM_NAND_CONTROLLER_H

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <string_view>
#include <vector>

#include "board/sim/nand_chip.h"

namespace olm::sim {

// What a chip tells about itself.
struct NandChipProfile {
    uint8_t id[5];
    bool onfi;
    bool widebus; // the bus the chip is wired with
    uint8_t param[512]; // the ONFI parameter page, twice
};

// The values an ONFI parameter page carries (the rest is filled in).
struct OnfiValues {
    uint32_t page_size, spare_size, pages_per_block, blocks;
    uint8_t vendor;
    uint8_t ecc_bits;
    bool widebus;
};

// ID 98 F1 80 15 72, no ONFI: 128 MiB by its ID, 8-bit ECC.
NandChipProfile nand_profile_toshiba();
// ID C2 F1 80 95 02, ONFI: 2048 + 64 bytes, 64 pages, `blocks` blocks,
// vendor 0xC2, 4 ECC bits; optionally a 16-bit bus.
NandChipProfile nand_profile_onfi(uint32_t blocks, bool widebus = false);
// ID EC F1 00 95 40, no ONFI: a size nobody knows.
NandChipProfile nand_profile_unknown();
NandChipProfile nand_profile_onfi_values(const uint8_t id[5], const OnfiValues &values);
// The profiles by the names the board's options take (`blocks` for a
// parameter page); false for any other name.
bool nand_profile_named(std::string_view name, uint32_t blocks, NandChipProfile *out);
bool nand_profile_known(std::string_view name);
// The name a board takes without one.
std::string_view nand_profile_default();
// The names for a help text: "first (default), second or third".
std::string nand_profile_names();

// Puts the models at their addresses over `chip` (null: none, and their
// registers fault), fresh, with a fresh cache model.
void nand_controller_attach(NandChip *chip, const NandChipProfile &profile);

// Register access, routed by the board's bus.
uint32_t bam_read(uint32_t offset);
void bam_write(uint32_t offset, uint32_t value);
uint32_t qpic_read(uint32_t offset);
void qpic_write(uint32_t offset, uint32_t value);

struct NandEngineCounters {
    uint64_t descriptors = 0; // processed, all pipes
    uint64_t command_elements = 0;
    uint64_t executes = 0;
    uint64_t waits = 0; // interrupts the driver acknowledged
};
const NandEngineCounters &nand_engine_counters();
void nand_engine_counters_reset();

// Faults: flash status bits (0x40 time-out, 0x100 protection, ...) that every
// operation on `page` ends with until cleared; an error interrupt on the
// pipe's next descriptor.
void nand_inject_status(uint32_t page, uint32_t bits);
void nand_clear_injected();
void bam_inject_error(unsigned pipe);
// A wait that polls this many times in a row while nothing can move ends
// the run (status 70).
void bam_watchdog(uint64_t polls);
// Where the read pipe's descriptors since the last call wrote (tests).
std::vector<const void *> bam_take_read_targets();

} // namespace olm::sim

#endif
