// The NAND controller, driven only through its BAM engine: registers are
// written and read by command elements on the command pipe, page data
// moves on the two data pipes. Identification (ONFI parameter page, else
// the ID bytes), the ECC and raw register values, and the page operations
// the portable driver (nand_driver.h) runs over.
#ifndef OLM_DRIVERS_QPIC_NAND_H
#define OLM_DRIVERS_QPIC_NAND_H

#include <stdint.h>

#include "drivers/bam.h"

namespace olm {

struct QpicNandConfig {
    uint32_t nand_base;
    uint32_t bam_base;
    uint32_t ee; // execution environment
    uint32_t max_desc_len;
    uint32_t read_pipe, write_pipe, cmd_pipe;
    uint32_t read_lock_grp, write_lock_grp, cmd_lock_grp;
};

// The board's controller: 0x079B0000, its BAM at 0x07984000, environment 0,
// pipes 1 (read), 0 (write), 2 (command).
extern const QpicNandConfig qpic_nand_config;

struct NandGeometry {
    uint32_t id; // ID bytes 1-4, byte 1 lowest
    uint8_t vendor, device, dev_cfg;
    uint8_t id5; // the fifth ID byte
    bool onfi;
    uint32_t page_size, block_size, spare_size;
    uint32_t num_blocks, pages_per_block, pages_per_block_mask;
    uint64_t density;
    uint32_t ecc_width; // 0: 4-bit, 1: 8-bit
    uint32_t widebus;
    uint32_t cw_size; // the ECC layout's codeword on the chip: 528 or 532
    uint32_t cws_per_page;
    uint32_t bad_block_byte;
    uint32_t cfg0, cfg1, ecc_cfg;
    uint32_t cfg0_raw, cfg1_raw;
    uint32_t oob_per_page;
};

constexpr int QPIC_INIT_FAILED = 0x8003;
constexpr int QPIC_NOT_ONFI = 4;

// Starts the engine, identifies the chip and makes it the NAND device: 0, or
// QPIC_INIT_FAILED (after its message) with no device.
int qpic_nand_init(const QpicNandConfig *config);
// What identification and set-up found (the last qpic_nand_init's).
const NandGeometry &qpic_nand_geometry();
BamInstance *qpic_nand_bam();

// One register read through the command pipe (`flags` added to the
// descriptor's); 0xDEADBEEF when the engine failed.
uint32_t qpic_nand_read_reg(uint32_t reg, uint8_t flags);
// The flash status after an operation: 0, or after "<ERROR Flash Status>"
// -EBADMSG (operation error), -1 (protection), -ETIMEDOUT, 1. `erased` is the
// erased-codeword detection of a page read (0 for anything else): a page
// read that fails only because its page is erased is no failure.
int qpic_nand_check_status(uint32_t status, uint32_t erased);

} // namespace olm

#endif
