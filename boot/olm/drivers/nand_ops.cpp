// Offset-based NAND operations over the device's NandMtd record: what the
// flash task and the console use, with bad-block skipping on reads.
#include "core/loader.h"
#include "core/rt.h"
#include "drivers/nand_mtd.h"

namespace olm {
namespace {

// When set, nand_erase_block skips the bad-block query and erases whatever block it is given;
// nand_device_changed clears it.
bool force_erase;
// One-entry cache of the last bad-block answer: the block's start offset, with 0xFFFFFFFF meaning
// nothing is held (it never equals a block-aligned offset). Erasing, marking bad and a device
// change all empty it.
uint32_t cached_block = 0xFFFFFFFFu;
int cached_result;

uint32_t boot_area_end() { return loader_state.rows[2].start + loader_state.rows[2].size; }

uint32_t erase_size() {
    NandMtd *mtd = nand_device_mtd();
    return mtd ? mtd->erasesize : 0;
}

int read_op(uint32_t offset, uint8_t *buffer, uint32_t len) {
    return nand_read(offset, buffer, len);
}

int write_op(uint32_t offset, const uint8_t *buffer, uint32_t len) {
    return nand_write(offset, buffer, len);
}

const FlashDeviceOps ops = {nand_erase_block, read_op, write_op, nand_block_state, erase_size};

} // namespace

const FlashDeviceOps *nand_device_ops() { return nand_device_mtd() ? &ops : nullptr; }

int nand_block_is_bad(uint32_t offset) {
    NandMtd *mtd = nand_device_mtd();
    if (!mtd)
        return -ENODEV;
    // Rounds down to the block's start: with erasesize 0x20000 (mask 0x1FFFF), offset 0x20345
    // gives 0x20000.
    uint32_t block = offset & ~mtd->erasesize_mask;
    // Reads query once per page, so every page of the same block is answered here without asking
    // the driver again.
    if (block == cached_block)
        return cached_result;
    int r = mtd->block_isbad(mtd, block) != 0 ? NAND_BAD_BLOCK : 0;
    if (r)
        printf("[%s]<block 0x%x not valid>\n", "nand_block_is_bad", block);
    cached_block = block;
    cached_result = r;
    return r;
}

int nand_block_state(uint32_t offset) { return nand_block_is_bad(offset) ? NAND_BAD_BLOCK : 0; }

int nand_read(uint32_t offset, uint8_t *buffer, uint32_t len) {
    NandMtd *mtd = nand_device_mtd();
    if (!mtd)
        return -ENODEV;
    uint32_t done = 0;
    while (done < len) {
        // A bad block is stepped over whole, keeping the position inside it: 0x20800 in a bad
        // 0x20000-byte block moves on to 0x40800. -EINVAL comes back when the next block would
        // start at or past the device's end.
        while (nand_block_is_bad(offset) != 0) {
            if (uint64_t(offset) + mtd->erasesize >= mtd->size)
                return -EINVAL;
            offset += mtd->erasesize;
        }
        // At most one page per driver call; offset is not realigned, so a 0x1800-byte read with
        // 0x800-byte pages makes three calls.
        uint32_t piece = len - done < mtd->writesize ? len - done : mtd->writesize;
        size_t got = 0;
        int r = mtd->read(mtd, offset, piece, &got, buffer + done);
        if (r < 0) {
            printf("[%s] <ERROR: page 0x%x status %d>\n", "nand_read", offset, r);
            return r;
        }
        done += piece;
        offset += piece;
    }
    return int(done);
}

int nand_write(uint32_t offset, const uint8_t *buffer, uint32_t len) {
    NandMtd *mtd = nand_device_mtd();
    if (!mtd)
        return -ENODEV;
    // With 0x800-byte pages, len 0x900 gives whole 0x800; the remaining 0x100 bytes go out as one
    // full page at offset+0x800, padded with 0xFF.
    uint32_t whole = len & ~mtd->writesize_mask;
    size_t done = 0;
    if (whole) {
        int r = mtd->write(mtd, offset, whole, &done, buffer);
        // A positive driver failure comes back as -EIO, a result nand_result_marks_bad counts.
        if (r)
            return r < 0 ? r : -EIO;
    }
    if (len != whole) {
        static uint8_t last[0x1000];
        if (mtd->writesize > sizeof last)
            return -EINVAL;
        memset(last, 0xFF, mtd->writesize);
        memcpy(last, buffer + whole, len - whole);
        int r = mtd->write(mtd, offset + whole, mtd->writesize, &done, last);
        if (r)
            return r < 0 ? r : -EIO;
    }
    return int(len);
}

int nand_erase_block(uint32_t offset) {
    NandMtd *mtd = nand_device_mtd();
    if (!mtd)
        return -ENODEV;
    if (!force_erase && nand_block_is_bad(offset) != 0)
        return offset < boot_area_end() ? NAND_BAD_BLOCK : 0;
    EraseRequest req{};
    req.addr = offset & ~mtd->erasesize_mask;
    req.len = mtd->erasesize;
    int r = mtd->erase(mtd, &req);
    if (r)
        return r;
    // The erased block's cached answer is dropped so that its next query asks the driver again.
    if (req.addr == cached_block)
        cached_block = 0xFFFFFFFFu;
    // The driver can return 0 and still report a failed erase in the request's state.
    return req.state == MTD_ERASE_FAILED ? NAND_BAD_BLOCK : 0;
}

int nand_mark_bad(uint32_t offset) {
    NandMtd *mtd = nand_device_mtd();
    if (!mtd)
        return -ENODEV;
    // Dropped first, so the next query of this block sees the new mark.
    cached_block = 0xFFFFFFFFu;
    return mtd->block_markbad(mtd, offset & ~mtd->erasesize_mask);
}

void nand_set_force_erase(int flag) { force_erase = flag != 0; }

void nand_device_changed() {
    cached_block = 0xFFFFFFFFu;
    force_erase = false;
}

} // namespace olm
