// The simulated board's NAND device over its chip: either the NAND driver
// on the register-level controller and BAM models (nand_controller.h), or
// the direct back-end, which serves the driver's page operations straight
// over the chip model for fast tests.
//
// The direct back-end's placement in a page's 64 spare bytes: bytes 0-1 hold
// the bad-block marker (0xFF on a good block's first page), bytes 2-17 the
// 16 free spare bytes that MTD_OOB_AUTO transfers, bytes 18-63 stand for the
// ECC bytes and stay 0xFF; the controller model keeps the same layout. An
// uncorrectable page fails its first codeword with -EBADMSG; corrected bits
// are counted on the first codeword; raw reads carry no ECC outcome.
#ifndef OLM_BOARD_SIM_NAND_DIRECT_H
#define OLM_BOARD_SIM_NAND_DIRECT_H

#include "board/sim/nand_chip.h"
#include "board/sim/nand_controller.h"

namespace olm::sim {

constexpr uint32_t NAND_FREE_SPARE_OFFSET = 2;
constexpr uint32_t NAND_FREE_SPARE_BYTES = 16;

// Makes `chip` the NAND device through the direct back-end, with the ID
// bytes of `profile` (default: the Toshiba chip's) and the chip's own size;
// null: no NAND device, and no controller either. The chip must outlive
// its use.
void nand_attach(NandChip *chip, const NandChipProfile *profile = nullptr);
// Makes `chip` the NAND device through the driver on the controller and BAM
// models, presenting `profile`: qpic_nand_init's result.
int nand_attach_driver(NandChip *chip, const NandChipProfile &profile);
NandChip *nand_attached();

// What the loader's own start-up (nand_flash_init) finds on the board:
// the direct back-end over `chip`, or (direct false) the controller models
// over it.
void nand_board_setup(NandChip *chip, bool direct, const NandChipProfile &profile);

} // namespace olm::sim

#endif
