// Direct back-end: NandMtd and FlashDeviceOps over the chip model.
#include "board/sim/nand_direct.h"

#include <string.h>

#include "core/rt.h"
#include "drivers/nand_mtd.h"

namespace olm::sim {
namespace {

constexpr uint32_t PS = NandChip::PAGE_SIZE;

NandChip *chip;
const uint32_t zero_base = 0;
NandMtd device;

uint64_t absolute(NandMtd *mtd, uint64_t offset) { return offset + (mtd->base ? *mtd->base : 0); }

int bbm_read(uint64_t block_addr, bool *bad) {
    uint8_t spare[NandChip::SPARE_SIZE];
    auto r = chip->read_page(uint32_t(block_addr / PS), nullptr, spare);
    if (r.status != NandChip::Status::OK)
        return -ENOSYS;
    *bad = spare[0] != 0xFF;
    return 0;
}

int direct_read_oob(NandMtd *mtd, uint64_t from, MtdOobOps *ops) {
    from = absolute(mtd, from);
    if (ops->mode == MTD_OOB_PLACE) {
        if (ops->ooboffs == 0 && ops->ooblen == 2 && ops->oobbuf) {
            bool bad;
            uint64_t block_addr = from & ~uint64_t(mtd->erasesize_mask);
            if (block_addr >= mtd->size || bbm_read(block_addr, &bad) != 0)
                return -ENOSYS;
            ops->oobbuf[0] = bad ? 0x00 : 0xFF;
            ops->oobbuf[1] = 0x00;
            ops->oobretlen = 1;
            return 0;
        }
        printf("{%s} (ops->mode == MTD_OOB_PLACE)\n", "qpic_nand_read_oob");
        return -ENOSYS;
    }
    if (ops->datbuf && from + ops->len > mtd->size) {
        printf("{%s} (ops->datbuf && (to + ops->len) > mtd->size)\n", "qpic_nand_read_oob");
        return -EINVAL;
    }
    if (from & mtd->writesize_mask) {
        printf("{%s} (to & (mtd->writesize - 1))\n", "qpic_nand_read_oob");
        return -EINVAL;
    }
    if (ops->ooboffs != 0) {
        printf("{%s} (ops->ooboffs != 0)\n", "qpic_nand_read_oob");
        return -EINVAL;
    }
    const bool raw = ops->mode == MTD_OOB_RAW;
    const uint32_t oob_per_page = raw ? mtd->oobsize : mtd->oobavail;
    size_t pages =
        ops->datbuf ? (ops->len + PS - 1) / PS : (ops->ooblen + oob_per_page - 1) / oob_per_page;
    ops->retlen = 0;
    ops->oobretlen = 0;
    int result = 0;
    uint8_t data[PS];
    uint8_t spare[NandChip::SPARE_SIZE];
    for (size_t i = 0; i < pages; i++) {
        uint64_t addr = from + i * PS;
        if (addr >= mtd->size)
            return -EINVAL;
        uint32_t page = uint32_t(addr / PS);
        bool want_spare = ops->oobbuf && ops->oobretlen < ops->ooblen;
        auto r = chip->read_page(page, ops->datbuf ? data : nullptr, want_spare ? spare : nullptr);
        if (r.status != NandChip::Status::OK) {
            printf("NAND page read failed. page: 0x%x status %d\n", uint32_t(addr), -EIO);
            return -EIO;
        }
        if (r.uncorrectable) {
            printf("NAND page read failed. page: 0x%x status %d\n", uint32_t(addr), -EBADMSG);
            result = -EBADMSG;
        } else if (r.corrected) {
            printf("NAND corrected %d @ page: 0x%x\n", r.corrected, uint32_t(addr));
        }
        if (ops->datbuf) {
            size_t n = ops->len - ops->retlen < PS ? ops->len - ops->retlen : PS;
            memcpy(ops->datbuf + ops->retlen, data, n);
            ops->retlen += n;
        }
        if (want_spare) {
            size_t n = ops->ooblen - ops->oobretlen;
            if (n > oob_per_page)
                n = oob_per_page;
            memcpy(ops->oobbuf + ops->oobretlen, raw ? spare : spare + NAND_FREE_SPARE_OFFSET, n);
            ops->oobretlen += n;
        }
    }
    return result;
}

int direct_write_oob(NandMtd *mtd, uint64_t to, MtdOobOps *ops) {
    if (ops->mode == MTD_OOB_PLACE)
        return -ENOSYS;
    to = absolute(mtd, to);
    if (to + ops->len > mtd->size) {
        printf("{%s} ((to + ops->len) > mtd->size) to 0x%x ops->len 0x%x mtd->size 0x%x\n",
               "qpic_nand_write_oob", uint32_t(to), uint32_t(ops->len), uint32_t(mtd->size));
        return -EINVAL;
    }
    if (to & mtd->writesize_mask) {
        printf("{%s} (to & (mtd->writesize - 1)) to 0x%x writesize 0x%x\n", "qpic_nand_write_oob",
               uint32_t(to), mtd->writesize);
        return -EINVAL;
    }
    if (ops->len & mtd->writesize_mask) {
        printf("{%s} (ops->len & (mtd->writesize - 1)) ops->len 0x%x mtd->writesize 0x%x\n",
               "qpic_nand_write_oob", uint32_t(ops->len), mtd->writesize);
        return -EINVAL;
    }
    if (ops->ooboffs) {
        printf("{%s} ops->ooboffs 0x%x\n", "qpic_nand_write_oob", ops->ooboffs);
        return -EINVAL;
    }
    if (!ops->datbuf) {
        printf("{%s} ops->datbuf is NULL\n", "qpic_nand_write_oob");
        return -EINVAL;
    }
    const bool raw = ops->mode == MTD_OOB_RAW;
    const uint32_t oob_per_page = raw ? mtd->oobsize : mtd->oobavail;
    ops->retlen = 0;
    ops->oobretlen = 0;
    for (size_t i = 0; i < ops->len / PS; i++) {
        uint8_t spare[NandChip::SPARE_SIZE];
        memset(spare, 0xFF, sizeof spare);
        size_t n = 0;
        if (ops->oobbuf && ops->oobretlen < ops->ooblen) {
            n = ops->ooblen - ops->oobretlen;
            if (n > oob_per_page)
                n = oob_per_page;
            memcpy(raw ? spare : spare + NAND_FREE_SPARE_OFFSET, ops->oobbuf + ops->oobretlen, n);
        }
        uint64_t addr = to + i * PS;
        uint32_t page = uint32_t(addr / PS);
        auto st = chip->program_page(page, ops->datbuf + i * PS, spare);
        if (st != NandChip::Status::OK) {
            printf("Failed to write CW %d for page: %d\n", 0, page);
            printf("flash_write: write failure @ page %ld, block %ld\n", page,
                   page / NandChip::PAGES_PER_BLOCK);
            return -EBADMSG;
        }
        ops->retlen += PS;
        ops->oobretlen += n;
    }
    return 0;
}

int direct_read(NandMtd *mtd, uint64_t from, size_t len, size_t *retlen, uint8_t *buf) {
    MtdOobOps ops{};
    ops.mode = MTD_OOB_AUTO;
    ops.len = len;
    ops.datbuf = buf;
    int r = direct_read_oob(mtd, from, &ops);
    *retlen = ops.retlen;
    return r;
}

int direct_write(NandMtd *mtd, uint64_t to, size_t len, size_t *retlen, const uint8_t *buf) {
    if (!buf) {
        printf("qpic_nand_write: buffer = null\n");
        return 3;
    }
    MtdOobOps ops{};
    ops.mode = MTD_OOB_AUTO;
    ops.len = len;
    ops.datbuf = const_cast<uint8_t *>(buf);
    int r = direct_write_oob(mtd, to, &ops);
    *retlen = ops.retlen;
    return r;
}

int direct_erase(NandMtd *mtd, EraseRequest *req) {
    uint64_t addr = absolute(mtd, req->addr);
    if (addr + req->len > mtd->size || (addr & mtd->erasesize_mask) ||
        (req->len & mtd->erasesize_mask))
        return -1;
    req->state = MTD_ERASE_DONE;
    for (uint64_t a = addr; a < addr + req->len; a += mtd->erasesize) {
        uint32_t block = uint32_t(a >> mtd->erasesize_shift);
        if (chip->erase_block(block) != NandChip::Status::OK) {
            printf("NAND Erase error: Block address belongs to bad block: %d\n", block);
            printf("<ERROR: Erase operation failed>\n");
            req->fail_addr = a - (mtd->base ? *mtd->base : 0);
            req->state = MTD_ERASE_FAILED;
        }
    }
    return 0;
}

int direct_block_isbad(NandMtd *mtd, uint64_t ofs) {
    ofs = absolute(mtd, ofs);
    if (ofs >= mtd->size || (ofs & mtd->erasesize_mask))
        return -EINVAL;
    bool bad;
    if (bbm_read(ofs, &bad) != 0) {
        printf("Could not read bad block value\n");
        return 1;
    }
    return bad ? NAND_MARKER_BAD : 0;
}

int direct_block_markbad(NandMtd *mtd, uint64_t ofs) {
    uint64_t abs = absolute(mtd, ofs);
    if (abs >= mtd->size || (abs & mtd->erasesize_mask))
        return -EINVAL;
    // Already bad, wherever it lies: nothing more to write.
    bool bad;
    if (bbm_read(abs, &bad) == 0 && bad)
        return 0;
    int r = nand_erase_block(uint32_t(abs));
    if (r == -1) {
        printf("[%s]<ERROR: Erase>\n", "qpic_nand_mark_badblock");
        return -1;
    }
    if (r == NAND_BAD_BLOCK)
        return 0;
    if (r != 0) {
        printf("[%s]<ERROR: unknown Status 0x%x>\n", "qpic_nand_mark_badblock", r);
        return r;
    }
    uint8_t zeros[NandChip::PAGE_SIZE] = {};
    uint8_t zspare[NandChip::SPARE_SIZE] = {};
    chip->program_page(uint32_t(abs / PS), zeros, zspare);
    return 0;
}

} // namespace

void nand_attach(NandChip *c) {
    chip = c;
    nand_device_changed();
    if (!c)
        return;
    device = NandMtd{};
    device.type = 0x98;
    device.write_buffer = 0;
    device.size = uint64_t(c->blocks()) * NandChip::BLOCK_SIZE;
    device.erasesize = NandChip::BLOCK_SIZE;
    device.writesize = NandChip::PAGE_SIZE;
    device.oobsize = NandChip::SPARE_SIZE;
    device.oobavail = NandChip::SPARE_SIZE / (NandChip::PAGE_SIZE / 512);
    device.erasesize_shift = 17;
    device.writesize_shift = 11;
    device.erasesize_mask = NandChip::BLOCK_SIZE - 1;
    device.writesize_mask = NandChip::PAGE_SIZE - 1;
    device.name = "TOSHIBA";
    device.base = &zero_base;
    device.subpage_sft = 0;
    device.erase = direct_erase;
    device.read = direct_read;
    device.write = direct_write;
    device.read_oob = direct_read_oob;
    device.write_oob = direct_write_oob;
    device.block_isbad = direct_block_isbad;
    device.block_markbad = direct_block_markbad;
}

NandChip *nand_attached() { return chip; }

} // namespace olm::sim

namespace olm {

NandMtd *nand_device_mtd() { return sim::chip ? &sim::device : nullptr; }

} // namespace olm
