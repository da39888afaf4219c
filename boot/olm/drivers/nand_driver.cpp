// The NandMtd operations of the NAND controller driver over a back-end's
// page operations: range and alignment checks, the spare-area layouts seen
// by callers, page-by-page transfers through the pad buffers, result codes,
// the driver's console messages, the banner and the ID text.
#include "drivers/nand_driver.h"

#include "board/board.h"
#include "core/errno.h"
#include "core/rt.h"

namespace olm {
namespace {

constexpr uint32_t LINE = 64; // the data cache's line
constexpr uint32_t MAX_BLOCK_SIZE = 256 * 1024;
constexpr uint64_t MAX_PAGES = uint64_t(1) << 24; // three row address bytes

// A null here means there is no device. Attach clears it first and sets it last, after the record
// and the buffers are ready. nand_device_mtd, nand_id_text and the banner all check it.
const NandPageOps *backend;
// The device record's base points here, so absolute() adds nothing for it. A record with another
// base shifts every offset.
const uint32_t zero_base = 0;
NandMtd device;
bool widebus;
// writesize / 512: a 2048-byte page has 4 codewords.
uint32_t codewords;
uint8_t vendor, device_id;
char id_text[24];

// Partial pages and spare areas pass through these; the zero page and
// spare are what marks a block bad. Each starts on a cache line.
alignas(LINE) uint8_t buffer_area[NAND_BUFFER_AREA];
// nand_driver_attach carves these out of buffer_area in this order.
uint8_t *pad_data, *pad_spare, *zero_page, *zero_spare;

// 16 becomes 64, 64 stays 64, and 65 becomes 128.
uint32_t line_up(uint32_t n) { return (n + LINE - 1) & ~(LINE - 1); }

// What the engine writes into must be whole cache lines of its own: an
// invalidate leaves a partial line as the cache holds it.
bool whole_lines(const uint8_t *p, size_t n) {
    return (reinterpret_cast<uintptr_t>(p) % LINE) == 0 && n % LINE == 0;
}

uint64_t absolute(NandMtd *mtd, uint64_t offset) { return offset + (mtd->base ? *mtd->base : 0); }

uint32_t pages_per_block() { return device.erasesize / device.writesize; }

// Gives the smallest shift with 1 << shift >= the value. It is exact for powers of two, which
// servable guarantees: 2048 gives 11.
uint32_t log2_of(uint32_t power_of_two) {
    uint32_t shift = 0;
    while ((uint32_t(1) << shift) < power_of_two)
        shift++;
    return shift;
}

size_t smaller(size_t a, size_t b) { return a < b ? a : b; }

// The byte address is turned into its page number. On a 16-bit bus the block is bad only when both
// bytes differ from 0xFF; on an 8-bit bus only the first byte counts.
int qpic_nand_read_bbm(uint64_t block_addr, bool *bad) {
    uint8_t marker[2];
    if (backend->read_marker(uint32_t(block_addr >> device.writesize_shift), marker) != 0)
        return -ENOSYS;
    *bad = widebus ? marker[0] != 0xFF && marker[1] != 0xFF : marker[0] != 0xFF;
    return 0;
}

int qpic_nand_read_oob(NandMtd *mtd, uint64_t from, MtdOobOps *ops) {
    from = absolute(mtd, from);
    if (ops->mode == MTD_OOB_PLACE) {
        // The two-byte query at offset 0 is the only place request served. It reports 0x00 for a
        // bad block and 0xFF for a good one, with oobretlen 1.
        if (ops->ooboffs == 0 && ops->ooblen == 2 && ops->oobbuf) {
            bool bad;
            // Any offset inside a block asks about that block's first page.
            uint64_t block_addr = from & ~uint64_t(mtd->erasesize_mask);
            if (block_addr >= mtd->size || qpic_nand_read_bbm(block_addr, &bad) != 0)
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
    const uint32_t ps = mtd->writesize;
    const uint32_t oob_per_page = ops->mode == MTD_OOB_RAW ? mtd->oobsize : mtd->oobavail;
    // The page count comes from the data length when there is a data buffer, else from the spare
    // length: ooblen 40 with 16 spare bytes per page gives 3 pages.
    size_t pages =
        ops->datbuf ? (ops->len + ps - 1) / ps : (ops->ooblen + oob_per_page - 1) / oob_per_page;
    ops->retlen = 0;
    ops->oobretlen = 0;
    int result = 0;
    for (size_t i = 0; i < pages; i++) {
        uint64_t addr = from + i * ps;
        // Needed for spare-only reads, whose range is not checked above. Pages already delivered
        // stay in the caller's buffers.
        if (addr >= mtd->size)
            return -EINVAL;
        const bool want_spare = ops->oobbuf && ops->oobretlen < ops->ooblen;
        const size_t data_n = ops->datbuf ? smaller(ops->len - ops->retlen, ps) : 0;
        const size_t spare_n = want_spare ? smaller(ops->ooblen - ops->oobretlen, oob_per_page) : 0;
        // Whole pages and spare areas on whole lines go straight to the
        // caller.
        uint8_t *data = nullptr, *spare = nullptr;
        if (ops->datbuf) {
            data = ops->datbuf + ops->retlen;
            // A partial or unaligned page is read into pad_data and copied afterwards. A 3000-byte
            // read of 2048-byte pages moves its second page's 952 bytes this way.
            if (data_n != ps || !whole_lines(data, ps))
                data = pad_data;
        }
        if (want_spare) {
            spare = ops->oobbuf + ops->oobretlen;
            if (spare_n != oob_per_page || !whole_lines(spare, oob_per_page))
                spare = pad_spare;
        }
        NandPageStatus st{};
        backend->read_page(uint32_t(addr >> mtd->writesize_shift), ops->mode, data, spare, &st);
        if (st.result != 0) {
            printf("NAND page read failed. page: 0x%x status %d\n", uint32_t(addr), st.result);
            // An uncorrectable page is delivered as read, and the loop goes on. The call then ends
            // with -EBADMSG. Any other failure returns at once.
            if (st.result != -EBADMSG)
                return st.result;
            result = st.result;
        } else {
            // Corrections are reported only for pages read without error.
            for (uint32_t cw = 0; cw < codewords; cw++)
                if (st.corrected[cw])
                    printf("NAND corrected %d @ page: 0x%x\n", st.corrected[cw], uint32_t(addr));
        }
        // The copies happen even after -EBADMSG.
        if (data == pad_data)
            memcpy(ops->datbuf + ops->retlen, pad_data, data_n);
        if (spare == pad_spare)
            memcpy(ops->oobbuf + ops->oobretlen, pad_spare, spare_n);
        ops->retlen += data_n;
        ops->oobretlen += spare_n;
    }
    return result;
}

int qpic_nand_write_oob(NandMtd *mtd, uint64_t to, MtdOobOps *ops) {
    if (ops->mode == MTD_OOB_PLACE)
        return -ENOSYS;
    // Only whole pages are written, from a page-aligned start, with a data buffer. Spare bytes are
    // optional.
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
    const uint32_t ps = mtd->writesize;
    const uint32_t oob_per_page = ops->mode == MTD_OOB_RAW ? mtd->oobsize : mtd->oobavail;
    ops->retlen = 0;
    ops->oobretlen = 0;
    for (size_t i = 0; i < ops->len / ps; i++) {
        // The page's spare bytes: the caller's next ones, or fewer (or
        // none) of them padded with erased bytes.
        size_t n = 0;
        const uint8_t *spare = pad_spare;
        if (ops->oobbuf && ops->oobretlen < ops->ooblen) {
            n = smaller(ops->ooblen - ops->oobretlen, oob_per_page);
            spare = ops->oobbuf + ops->oobretlen;
        }
        // A short spare, or none (n is 0), is padded with 0xFF so the spare bytes not given stay
        // erased. When spare already is pad_spare, the copy moves nothing.
        if (n < oob_per_page) {
            memset(pad_spare, 0xFF, oob_per_page);
            memcpy(pad_spare, spare, n);
            spare = pad_spare;
        }
        uint32_t page = uint32_t((to >> mtd->writesize_shift) + i);
        NandPageStatus st{};
        backend->program_page(page, ops->mode, ops->datbuf + i * ps, spare, &st);
        if (st.result != 0) {
            printf("Failed to write CW %d for page: %d\n", st.failed_codeword, page);
            printf("flash_write: write failure @ page %ld, block %ld\n", page,
                   page / pages_per_block());
            // Stops at the first failed page; retlen counts only the pages written before it.
            return st.result;
        }
        ops->retlen += ps;
        ops->oobretlen += n;
    }
    return 0;
}

int qpic_nand_read(NandMtd *mtd, uint64_t from, size_t len, size_t *retlen, uint8_t *buf) {
    MtdOobOps ops{};
    ops.mode = MTD_OOB_AUTO;
    ops.len = len;
    ops.datbuf = buf;
    int r = qpic_nand_read_oob(mtd, from, &ops);
    *retlen = ops.retlen;
    return r;
}

int qpic_nand_write(NandMtd *mtd, uint64_t to, size_t len, size_t *retlen, const uint8_t *buf) {
    if (!buf) {
        printf("qpic_nand_write: buffer = null\n");
        // Gives 3, not a negative error, for a null buffer.
        return 3;
    }
    MtdOobOps ops{};
    ops.mode = MTD_OOB_AUTO;
    ops.len = len;
    ops.datbuf = const_cast<uint8_t *>(buf);
    int r = qpic_nand_write_oob(mtd, to, &ops);
    *retlen = ops.retlen;
    return r;
}

int qpic_nand_erase_block(uint32_t block) {
    // The block number becomes its first page. Any nonzero status from the back-end is reported as
    // NAND_BAD_BLOCK.
    if (backend->erase_block(block * pages_per_block()) == 0)
        return 0;
    printf("NAND Erase error: Block address belongs to bad block: %d\n", block);
    return NAND_BAD_BLOCK;
}

int qpic_nand_erase(NandMtd *mtd, EraseRequest *req) {
    uint64_t addr = absolute(mtd, req->addr);
    // Misalignment or overrun gives -1.
    if (addr + req->len > mtd->size || (addr & mtd->erasesize_mask) ||
        (req->len & mtd->erasesize_mask))
        return -1;
    req->state = MTD_ERASE_DONE;
    // A failed block does not stop the loop. fail_addr keeps the last failed block, relative to
    // the caller's base. The result stays 0, and state tells whether a block failed.
    for (uint64_t a = addr; a < addr + req->len; a += mtd->erasesize) {
        if (qpic_nand_erase_block(uint32_t(a >> mtd->erasesize_shift)) != 0) {
            printf("<ERROR: Erase operation failed>\n");
            req->fail_addr = a - (mtd->base ? *mtd->base : 0);
            req->state = MTD_ERASE_FAILED;
        }
    }
    return 0;
}

int qpic_nand_block_isbad(NandMtd *mtd, uint64_t ofs) {
    ofs = absolute(mtd, ofs);
    if (ofs >= mtd->size || (ofs & mtd->erasesize_mask))
        return -EINVAL;
    bool bad;
    if (qpic_nand_read_bbm(ofs, &bad) != 0) {
        printf("Could not read bad block value\n");
        // An unreadable marker gives 1, which differs from both 0 and NAND_MARKER_BAD.
        return 1;
    }
    return bad ? NAND_MARKER_BAD : 0;
}

int qpic_nand_mark_badblock(NandMtd *mtd, uint64_t ofs) {
    uint64_t abs = absolute(mtd, ofs);
    if (abs >= mtd->size || (abs & mtd->erasesize_mask))
        return -EINVAL;
    // Already bad, wherever it lies: nothing more to write.
    bool bad;
    if (qpic_nand_read_bbm(abs, &bad) == 0 && bad)
        return 0;
    // A block that fails its erase is the one most in need of the marker:
    // it is written whatever the erase gave.
    const int r = nand_erase_block(uint32_t(abs));
    if (r == -1)
        printf("[%s]<ERROR: Erase>\n", "qpic_nand_mark_badblock");
    else if (r != 0 && r != NAND_BAD_BLOCK)
        printf("[%s]<ERROR: unknown Status 0x%x>\n", "qpic_nand_mark_badblock", r);
    NandPageStatus st{};
    // Writes the all-zero page and spare raw to the block's first page. The marker is then read
    // back: if the program fails or the block still reads as good, the result is -1.
    backend->program_page(uint32_t(abs >> mtd->writesize_shift), MTD_OOB_RAW, zero_page, zero_spare,
                          &st);
    if (st.result != 0 || qpic_nand_read_bbm(abs, &bad) != 0 || !bad) {
        printf("[%s]<ERROR: marker not written 0x%x>\n", "qpic_nand_mark_badblock", uint32_t(abs));
        return -1;
    }
    return 0;
}

bool power_of_two(uint64_t v) { return v != 0 && (v & (v - 1)) == 0; }

// Whether the record and the buffer area can serve the chip; says why not.
bool servable(const NandChipInfo &info) {
    // This is checked first: an 8192-byte page needs 16 codewords, above the limit of 10.
    if (info.writesize / NAND_CODEWORD_DATA > NAND_MAX_CODEWORDS) {
        printf("Not enough buffer to handle CW \n");
        return false;
    }
    if (!power_of_two(info.writesize) || info.writesize < NAND_CODEWORD_DATA || info.oobsize == 0 ||
        !power_of_two(info.erasesize) || info.erasesize < info.writesize ||
        info.size % info.erasesize != 0 || info.size / info.writesize > MAX_PAGES) {
        printf("[%s] no usable geometry: page %u spare %u block %u size 0x%x%08x\n",
               "qpic_nand_init", info.writesize, info.oobsize, info.erasesize,
               uint32_t(info.size >> 32), uint32_t(info.size));
        return false;
    }
    // Room for two pages with their spares: the pad pair and the zero pair. A 4096-byte page with
    // 256 spare bytes needs exactly 8704 bytes.
    const uint64_t need = 2 * (uint64_t(info.writesize) + info.oobsize);
    if (need > NAND_BUFFER_AREA) {
        printf("[%s] alloc buffer to small %d > %d \n", "qpic_nand_init", int(need),
               int(NAND_BUFFER_AREA));
        return false;
    }
    return true;
}

} // namespace

// nand_device_changed runs and backend is cleared first, so a refused chip leaves no device. Null
// arguments give 0 with no device.
int nand_driver_attach(const NandChipInfo *info, const NandPageOps *ops) {
    nand_device_changed();
    backend = nullptr;
    if (!info || !ops)
        return 0;
    if (!servable(*info))
        return -EINVAL;
    codewords = info->writesize / NAND_CODEWORD_DATA;
    widebus = info->widebus;
    vendor = info->vendor;
    device_id = info->device;
    // ID bytes 98 DC 90 26 76 give "nand=0x98dc902676". A first byte below 0x10 prints with a
    // single digit.
    sprintf(id_text, "nand=0x%x%02x",
            uint32_t(info->id[0]) << 24 | uint32_t(info->id[1]) << 16 | uint32_t(info->id[2]) << 8 |
                info->id[3],
            info->id[4]);
    device = NandMtd{
        .type = info->vendor,
        .write_buffer = 0,
        .size = info->size,
        .erasesize = info->erasesize,
        .writesize = info->writesize,
        .oobsize = info->oobsize,
        .oobavail = info->oobsize / codewords,
        .erasesize_shift = log2_of(info->erasesize),
        .writesize_shift = log2_of(info->writesize),
        .erasesize_mask = info->erasesize - 1,
        .writesize_mask = info->writesize - 1,
        .name = info->name,
        .base = &zero_base,
        .subpage_sft = 0,
        .erase = qpic_nand_erase,
        .read = qpic_nand_read,
        .write = qpic_nand_write,
        .read_oob = qpic_nand_read_oob,
        .write_oob = qpic_nand_write_oob,
        .block_isbad = qpic_nand_block_isbad,
        .block_markbad = qpic_nand_mark_badblock,
    };
    // Whole lines each; a page size is a multiple of the line, so the four
    // still fit wherever two pages and spares do.
    pad_data = buffer_area;
    // With 2048-byte pages and 64 spare bytes, the offsets are 0, 2048, 2112 and 4160, ending at
    // 4224.
    pad_spare = pad_data + info->writesize;
    zero_page = pad_spare + line_up(info->oobsize);
    zero_spare = zero_page + info->writesize;
    // All zeros, so programming them raw leaves markers that qpic_nand_read_bbm reads as bad.
    memset(zero_page, 0, info->writesize);
    memset(zero_spare, 0, info->oobsize);
    backend = ops;
    return 0;
}

NandMtd *nand_device_mtd() { return backend ? &device : nullptr; }

const char *nand_vendor_name(uint8_t vendor) {
    switch (vendor) {
    case 0x98: return "TOSHIBA";
    case 0xC2: return "MACRONIX";
    default: return nullptr;
    }
}

const char *nand_id_text() { return backend ? id_text : nullptr; }

void nand_print_banner() {
    if (!backend)
        return;
    printf("\n[NAND:] %dMB %s", int(device.size >> 20), device.name ? device.name : "");
    if (!device.name) {
        printf("\nManufacturer ID 0x%x Device ID 0x%x\n", vendor, device_id);
        return;
    }
    printf(" %d Pagesize %dk Blocksize %d Blocks", device.writesize, device.erasesize >> 10,
           int(device.size >> device.erasesize_shift));
    printf(" HW");
    // Halts after the message when a block is larger than 256 KiB.
    if (device.erasesize > MAX_BLOCK_SIZE) {
        printf("<ACHTUNG: Bocksize = 0x%x>\n", device.erasesize);
        board_halt();
    }
}

} // namespace olm
