// olm_sim --first-stage: the chip vendor's first stage before the loader
// starts (sim/firststage over the board's NAND chip and RAM).
#ifndef OLM_BOARD_SIM_FIRST_STAGE_H
#define OLM_BOARD_SIM_FIRST_STAGE_H

#include <stdint.h>

#include <flashchip/chip.h>

#include <vector>

namespace olm::sim {

// The bytes of the region [offset, offset + size) of the chip's boot flash
// partition as the first stage reads a region: its blocks in order, a bad
// one skipped (so the bytes come short by a block).
std::vector<uint8_t> first_stage_read(flashchip::Chip &chip, uint32_t offset, uint32_t size);

// Reads the TrustZone and boot loader copies from the chip's boot flash
// partition (NAND offset 0; a bad block is skipped as the updater skips it),
// checks, records and chooses them, publishes the boot-info record into RAM
// at 0x86FFFC00 and loads the chosen loader segment to its address; each log
// text is a line "SBL: ..." on standard output. Without a verified copy of a
// kind the board signals of one round are logged and olm_sim ends as halted.
// On return the loader starts (the host build stands for the loaded segment).
void first_stage_run(flashchip::Chip &chip);

} // namespace olm::sim

#endif
