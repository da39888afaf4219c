#include "store/spare_rewrite.h"

#include "core/byte_order.h"
#include "core/crc32.h"
#include "core/loader.h"
#include "core/rt.h"
#include "drivers/nand_mtd.h"
#include "store/flash.h"
#include "store/vrex.h"

namespace olm {
namespace {

constexpr uint32_t PAGE_MAX = 0x1000;
alignas(64) uint8_t page_buffer[PAGE_MAX];

struct Pair {
    uint32_t block, spare, crc;
};

struct Plan {
    uint32_t count;
    Pair pairs[SPARE_REWRITE_MAX_PAIRS];
};

struct Device {
    const FlashDeviceOps *ops;
    uint32_t block; // erase size
    uint32_t page;
    uint64_t size;
};

bool device(Device *d) {
    const NandMtd *mtd = nand_device_mtd();
    d->ops = flash_current_device;
    if (!d->ops || !mtd)
        return false;
    d->block = d->ops->erase_size();
    d->page = mtd->writesize;
    d->size = mtd->size;
    return d->block != 0 && d->page != 0 && d->page <= PAGE_MAX && d->block % d->page == 0;
}

bool overlaps(uint32_t at, uint32_t size, const PartitionRow &row) {
    return row.size != 0 && uint64_t(at) + size > row.start && at < uint64_t(row.start) + row.size;
}

// Blocks and spares on the device, block-aligned, each once, and off the
// boot partition and the store, whose own writers keep them whole; the
// blocks good. (A spare marked bad since reads as not whole.)
bool in_place(const Device &d, const Plan &p) {
    if (p.count == 0 || p.count > SPARE_REWRITE_MAX_PAIRS)
        return false;
    uint32_t seen[2 * SPARE_REWRITE_MAX_PAIRS];
    uint32_t n = 0;
    for (uint32_t i = 0; i < p.count; i++) {
        const uint32_t both[2] = {p.pairs[i].block, p.pairs[i].spare};
        for (uint32_t at : both) {
            if (at % d.block != 0 || uint64_t(at) + d.block > d.size ||
                overlaps(at, d.block, loader_state.rows[2]) ||
                overlaps(at, d.block, loader_state.rows[3]))
                return false;
            for (uint32_t k = 0; k < n; k++)
                if (seen[k] == at)
                    return false;
            seen[n++] = at;
        }
    }
    for (uint32_t i = 0; i < p.count; i++)
        if (d.ops->block_state(p.pairs[i].block) != 0)
            return false;
    return true;
}

// The CRC-32 of the good block at `at`, read page by page.
bool block_crc(const Device &d, uint32_t at, uint32_t *crc) {
    if (d.ops->block_state(at) != 0)
        return false;
    *crc = 0;
    for (uint32_t p = 0; p < d.block; p += d.page) {
        if (d.ops->read(at + p, page_buffer, d.page) != int(d.page))
            return false;
        *crc = crc32_update(*crc, page_buffer, d.page);
    }
    return true;
}

// Programs the block at `to`, erased, with the bytes of `from`, erased pages
// left erased.
bool copy_block(const Device &d, uint32_t from, uint32_t to) {
    for (uint32_t p = 0; p < d.block; p += d.page) {
        if (d.ops->read(from + p, page_buffer, d.page) != int(d.page))
            return false;
        if (!flash_bytes_erased(page_buffer, d.page) &&
            d.ops->write(to + p, page_buffer, d.page) != int(d.page))
            return false;
    }
    return true;
}

// Steps 3 and 4: the blocks from their spares once every spare is whole,
// then the spares erased and the record removed. False, the record kept,
// when a step fails.
bool finish(const char *fn, const Device &d, const Plan &p) {
    bool whole = true;
    for (uint32_t i = 0; i < p.count && whole; i++) {
        uint32_t crc;
        whole = block_crc(d, p.pairs[i].spare, &crc) && crc == p.pairs[i].crc;
    }
    for (uint32_t i = 0; i < p.count && whole; i++) {
        const Pair &pair = p.pairs[i];
        uint32_t crc;
        if (block_crc(d, pair.block, &crc) && crc == pair.crc)
            continue;
        if (d.ops->erase_block(pair.block) != 0 || !copy_block(d, pair.spare, pair.block)) {
            printf("[%s]<ERROR: block 0x%x not rewritten, kept in 0x%x>\n", fn, pair.block,
                   pair.spare);
            return false;
        }
    }
    // A spare the chip fails to erase is marked bad: it held nothing else.
    for (uint32_t i = 0; i < p.count; i++) {
        const uint32_t spare = p.pairs[i].spare;
        const int r = d.ops->erase_block(spare);
        if (r == NAND_BAD_BLOCK) {
            printf("[%s]<ERROR: mark block 0x%x BAD>\n", fn, spare);
            nand_mark_bad(spare);
        } else if (r != 0) {
            printf("[%s]<ERROR: spare 0x%x not erased>\n", fn, spare);
            return false;
        }
    }
    return VREX_Write(SPARE_REWRITE_ID, nullptr, 0) == 0;
}

void encode(const Plan &p, SpareRewriteRecord *r) {
    memset(r, 0, sizeof *r);
    put_be32(r->magic, SPARE_REWRITE_MAGIC);
    put_be32(r->count, p.count);
    for (uint32_t i = 0; i < p.count; i++) {
        put_be32(r->pairs[i].block, p.pairs[i].block);
        put_be32(r->pairs[i].spare, p.pairs[i].spare);
        put_be32(r->pairs[i].crc, p.pairs[i].crc);
    }
}

bool decode(const uint8_t *bytes, uint32_t length, Plan *p) {
    if (length != sizeof(SpareRewriteRecord))
        return false;
    const auto *r = reinterpret_cast<const SpareRewriteRecord *>(bytes);
    p->count = get_be32(r->count);
    if (get_be32(r->magic) != SPARE_REWRITE_MAGIC || p->count > SPARE_REWRITE_MAX_PAIRS)
        return false;
    for (uint32_t i = 0; i < p->count; i++)
        p->pairs[i] = {get_be32(r->pairs[i].block), get_be32(r->pairs[i].spare),
                       get_be32(r->pairs[i].crc)};
    return true;
}

// The stored record: 0 with its bytes, or the read's error (-ENOENT: none).
// One byte more than a record is asked for, so a longer value shows.
int read_record(uint8_t (&bytes)[sizeof(SpareRewriteRecord) + 1], uint32_t *length) {
    return VREX_Read(SPARE_REWRITE_ID, bytes, sizeof bytes, length);
}

} // namespace

int spare_rewrite(const SpareRewrite *pairs, uint32_t count) {
    static const char fn[] = "spare_rewrite";
    Device d;
    Plan p{};
    if (!device(&d) || count == 0 || count > SPARE_REWRITE_MAX_PAIRS)
        return 0;
    p.count = count;
    for (uint32_t i = 0; i < count; i++)
        p.pairs[i] = {pairs[i].block, pairs[i].spare,
                      crc32_range(pairs[i].content, pairs[i].content + d.block)};
    bool good = in_place(d, p);
    for (uint32_t i = 0; i < count && good; i++)
        good = d.ops->block_state(pairs[i].spare) == 0;
    if (!good) {
        printf("[%s]<ERROR: block 0x%x or its spare out of place>\n", fn, pairs[0].block);
        return 0;
    }
    // A record left by a rewrite no start could finish still names its
    // blocks: it is never replaced.
    uint8_t stored[sizeof(SpareRewriteRecord) + 1];
    uint32_t length;
    const int r = read_record(stored, &length);
    if (r != -ENOENT) {
        if (r == 0)
            printf("[%s]<ERROR: an earlier rewrite is not finished>\n", fn);
        else
            printf("[%s]<ERROR: store status %d>\n", fn, r);
        return 0;
    }
    SpareRewriteRecord record;
    encode(p, &record);
    if (VREX_Write(SPARE_REWRITE_ID, reinterpret_cast<const uint8_t *>(&record), sizeof record) !=
        0)
        return 0;
    bool spares = true;
    for (uint32_t i = 0; i < count && spares; i++) {
        const uint32_t spare = pairs[i].spare;
        spares = d.ops->erase_block(spare) == 0;
        for (uint32_t at = 0; at < d.block && spares; at += d.page) {
            const uint8_t *bytes = pairs[i].content + at;
            spares = flash_bytes_erased(bytes, d.page) ||
                     flash_program_page(fn, d.ops, spare + at, bytes, d.page);
        }
        if (!spares)
            printf("[%s]<ERROR: spare 0x%x failed>\n", fn, spare);
    }
    return finish(fn, d, p) && spares ? 1 : 0;
}

void spare_rewrite_at_start() {
    static const char fn[] = "spare_rewrite_at_start";
    uint8_t stored[sizeof(SpareRewriteRecord) + 1];
    uint32_t length;
    const int r = read_record(stored, &length);
    if (r == -ENOENT)
        return;
    if (r != 0) {
        printf("[%s]<ERROR: store status %d>\n", fn, r);
        return;
    }
    Device d;
    Plan p{};
    if (!decode(stored, length, &p) || !device(&d) || !in_place(d, p)) {
        printf("[%s]<ERROR: record not used>\n", fn);
        return;
    }
    printf("[%s] block 0x%x from spare 0x%x\n", fn, p.pairs[0].block, p.pairs[0].spare);
    if (!finish(fn, d, p))
        printf("[%s]<ERROR: rewrite not finished>\n", fn);
}

} // namespace olm
