// Direct back-end of the simulated board's NAND: the NAND driver's page
// operations straight over the chip model, for fast tests.
//
// Placement in a page's 64 spare bytes: bytes 0-1 hold the bad-block marker
// (0xFF on a good block's first page), bytes 2-17 the 16 free spare bytes
// that MTD_OOB_AUTO transfers, bytes 18-63 stand for the ECC bytes and stay
// 0xFF. An uncorrectable page fails its first codeword with -EBADMSG;
// corrected bits are counted on the first codeword.
#ifndef OLM_BOARD_SIM_NAND_DIRECT_H
#define OLM_BOARD_SIM_NAND_DIRECT_H

#include "board/sim/nand_chip.h"

namespace olm::sim {

constexpr uint32_t NAND_FREE_SPARE_OFFSET = 2;
constexpr uint32_t NAND_FREE_SPARE_BYTES = 16;

// Makes `chip` the board's NAND device (null: no NAND). The chip must
// outlive its use.
void nand_attach(NandChip *chip);
NandChip *nand_attached();

} // namespace olm::sim

#endif
