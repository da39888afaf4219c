// The NAND controller driver's portable part: the NandMtd operations with
// all of the driver's argument checks, results and console messages, over
// the page operations of a back-end that moves the pages. A back-end is the
// register-level controller driver, or on the simulated board the direct
// back-end over the chip model; both serve the same contract below, so
// everything above runs the same over either.
#ifndef OLM_DRIVERS_NAND_DRIVER_H
#define OLM_DRIVERS_NAND_DRIVER_H

#include <stddef.h>
#include <stdint.h>

#include "drivers/nand_mtd.h"

namespace olm {

constexpr uint32_t NAND_CODEWORD_DATA = 512; // page bytes per codeword
constexpr uint32_t NAND_MAX_CODEWORDS = 10;
// The page buffers' area: pad data page, pad spare, zero page, zero spare.
constexpr uint32_t NAND_BUFFER_AREA = 8704;

// The chip as identification found it.
struct NandChipInfo {
    uint8_t id[5]; // the ID bytes as read
    uint8_t vendor, device; // as identification settled them
    const char *name; // the vendor's name, or null
    bool widebus; // 16-bit bus
    uint64_t size;
    uint32_t erasesize; // powers of two
    uint32_t writesize; // a multiple of NAND_CODEWORD_DATA
    uint32_t oobsize; // spare bytes per page
};

// "TOSHIBA", "MACRONIX", or null for any other vendor code.
const char *nand_vendor_name(uint8_t vendor);

// A page operation's outcome, as the controller's status check gives it.
struct NandPageStatus {
    // 0, or the failure of the first failed codeword: -EBADMSG (could not
    // be corrected: the page is delivered as read), -1 protection error,
    // -ETIMEDOUT, 1 any other; -EIO when the page could not be moved at all.
    int result;
    uint32_t failed_codeword;
    uint8_t corrected[NAND_MAX_CODEWORDS]; // bits corrected, per codeword
};

// The back-end. Page numbers are absolute. `mode` is MTD_OOB_AUTO (the page
// data and the free spare bytes of the ECC layout, mtd->oobavail of them,
// with the ECC outcome) or MTD_OOB_RAW (the page as stored: its data and all
// oobsize spare bytes, no ECC). Buffers hold a whole page and the mode's
// spare bytes. A read may leave out data or spare (null: not transferred);
// buffers it writes start on a cache line and cover whole lines (or are the
// driver's pad buffers). A program is always given both.
struct NandPageOps {
    void (*read_page)(uint32_t page, uint32_t mode, uint8_t *data, uint8_t *spare,
                      NandPageStatus *status);
    void (*program_page)(uint32_t page, uint32_t mode, const uint8_t *data, const uint8_t *spare,
                         NandPageStatus *status);
    // Erases the block whose first page is `page`: 0 or the status check's
    // failure.
    int (*erase_block)(uint32_t page);
    // The first two spare bytes of `page` as stored (the bad-block marker
    // of a block's first page): 0, or nonzero when they cannot be read.
    int (*read_marker)(uint32_t page, uint8_t marker[2]);
};

// Makes the chip served by `ops` the NAND device, whose record and
// operation table nand_device_mtd() and nand_device_ops() then give; null
// leaves no device, and so does a geometry the driver cannot serve (-EINVAL,
// after its message).
int nand_driver_attach(const NandChipInfo *info, const NandPageOps *ops);

// Sets up the NAND device at start: the NAND pins, then the controller (or
// the board's own back-end, where it offers one). 0, or nonzero when the
// loader cannot go on.
int nand_flash_init();

// The flash banner at start; a block above 256 KiB stops the loader.
void nand_print_banner();
// "nand=0x<ID bytes 1-4><ID byte 5>" of the device, or null without one.
const char *nand_id_text();

} // namespace olm

#endif
