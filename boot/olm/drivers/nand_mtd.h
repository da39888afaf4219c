// The NAND device as the flash store and the flash task see it: an MTD-style
// record with page, spare-area, erase and bad-block operations, and a flat
// table of offset-based operations. The NAND driver (drivers/nand_driver.h)
// fills both, over whichever back-end moves the pages.
#ifndef OLM_DRIVERS_NAND_MTD_H
#define OLM_DRIVERS_NAND_MTD_H

#include <stddef.h>
#include <stdint.h>

#include "core/errno.h"

namespace olm {

enum : uint32_t {
    MTD_OOB_PLACE = 0, // placed spare bytes: only the bad-block query
    MTD_OOB_AUTO = 1, // the free spare bytes of the ECC layout
    MTD_OOB_RAW = 2, // the page as stored, spare area included
};

struct MtdOobOps {
    uint32_t mode;
    size_t len;
    size_t retlen;
    size_t ooblen;
    size_t oobretlen;
    uint32_t ooboffs;
    uint8_t *datbuf;
    uint8_t *oobbuf;
};

enum : uint32_t {
    MTD_ERASE_DONE = 8,
    MTD_ERASE_FAILED = 16,
};

struct EraseRequest {
    uint64_t addr;
    uint64_t len;
    uint64_t fail_addr;
    uint32_t state;
};

// Driver results besides negative errno values (-EBADMSG: a codeword could
// not be corrected).
enum : int {
    NAND_BAD_BLOCK = -3,
    NAND_MARKER_BAD = 6,
};

// The results of a page program after which its writer marks the block bad:
// -EBADMSG, the chip's own report that the program failed, and -4 to -6
// (-EIO among them: a driver's positive failure code as nand_write gives it).
// Anything else (a bad block already, an argument, a time-out, a protected
// chip) says nothing about the block.
constexpr bool nand_result_marks_bad(int result) {
    return result == -EBADMSG || (result <= -4 && result >= -6);
}

struct NandMtd {
    uint8_t type; // vendor code
    uint8_t write_buffer; // 0: the device has no write buffer
    uint64_t size;
    uint32_t erasesize, writesize, oobsize, oobavail;
    uint32_t erasesize_shift, writesize_shift;
    uint32_t erasesize_mask, writesize_mask;
    const char *name;
    // Added to every offset: the device's own record points to a zero, a
    // copy for a partition to the partition's start.
    const uint32_t *base;
    uint32_t subpage_sft;

    int (*erase)(NandMtd *mtd, EraseRequest *request);
    int (*read)(NandMtd *mtd, uint64_t from, size_t len, size_t *retlen, uint8_t *buf);
    int (*write)(NandMtd *mtd, uint64_t to, size_t len, size_t *retlen, const uint8_t *buf);
    int (*read_oob)(NandMtd *mtd, uint64_t from, MtdOobOps *ops);
    int (*write_oob)(NandMtd *mtd, uint64_t to, MtdOobOps *ops);
    int (*block_isbad)(NandMtd *mtd, uint64_t ofs);
    int (*block_markbad)(NandMtd *mtd, uint64_t ofs);
};

// The flash device as the store and the update paths use it; offsets are
// bytes from the device's start. A range erase is the store's
// (flash_erase_range), block by block over erase_block.
struct FlashDeviceOps {
    // Erases the block holding offset: 0; NAND_BAD_BLOCK for a failed erase
    // or a bad block below the end of the boot area (a bad block above it is
    // skipped: 0); or the driver's negative error.
    int (*erase_block)(uint32_t offset);
    // Reads len bytes from offset on, stepping over bad blocks: len, or a
    // negative error (-EINVAL past the device's end).
    int (*read)(uint32_t offset, uint8_t *buffer, uint32_t len);
    // Programs len bytes at offset, a last partial page filled up with 0xFF:
    // len, or a negative error.
    int (*write)(uint32_t offset, const uint8_t *buffer, uint32_t len);
    // The block holding offset: 0 when it is good, NAND_BAD_BLOCK when not.
    int (*block_state)(uint32_t offset);
    // The erase block's size in bytes.
    uint32_t (*erase_size)();
};

// The NAND device's record and operation table; null while no NAND has been
// set up.
NandMtd *nand_device_mtd();
const FlashDeviceOps *nand_device_ops();

// Offset-based operations over the device record.
int nand_read(uint32_t offset, uint8_t *buffer, uint32_t len);
int nand_write(uint32_t offset, const uint8_t *buffer, uint32_t len);
int nand_erase_block(uint32_t offset);
int nand_block_is_bad(uint32_t offset);
int nand_block_state(uint32_t offset);
int nand_mark_bad(uint32_t offset);
void nand_set_force_erase(int flag);
// Whatever serves the device calls this when it (re)sets the device up: the
// last bad-block answer is forgotten.
void nand_device_changed();

} // namespace olm

#endif
