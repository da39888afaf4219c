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
    uint32_t block, spare, old_crc, crc;
};

struct Plan {
    uint32_t count, window_start, window_end;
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

bool overlaps(uint32_t at, uint64_t size, const PartitionRow &row) {
    return row.size != 0 && uint64_t(at) + size > row.start && at < uint64_t(row.start) + row.size;
}

// The window on the device and off the boot partition and the store, whose
// own writers keep them whole; blocks and spares in it, block-aligned, each
// once; the blocks good. (A spare marked bad since reads as not whole.)
bool in_place(const Device &d, const Plan &p) {
    if (p.count == 0 || p.count > SPARE_REWRITE_MAX_PAIRS || p.window_end <= p.window_start ||
        p.window_end > d.size)
        return false;
    const uint64_t window = p.window_end - p.window_start;
    if (overlaps(p.window_start, window, loader_state.rows[2]) ||
        overlaps(p.window_start, window, loader_state.rows[3]))
        return false;
    uint32_t seen[2 * SPARE_REWRITE_MAX_PAIRS];
    uint32_t n = 0;
    for (uint32_t i = 0; i < p.count; i++) {
        const uint32_t both[2] = {p.pairs[i].block, p.pairs[i].spare};
        for (uint32_t at : both) {
            if (at % d.block != 0 || at < p.window_start || uint64_t(at) + d.block > p.window_end)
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

// What a block holds, as far as the record can tell.
struct Content {
    bool read; // good and read whole
    bool erased;
    uint32_t crc;
};

Content content_of(const Device &d, uint32_t at) {
    Content c{d.ops->block_state(at) == 0, true, 0};
    for (uint32_t p = 0; p < d.block && c.read; p += d.page) {
        c.read = d.ops->read(at + p, page_buffer, d.page) == int(d.page);
        c.erased = c.erased && flash_bytes_erased(page_buffer, d.page);
        c.crc = crc32_update(c.crc, page_buffer, d.page);
    }
    return c;
}

// The block holds what its erase and a program from the whole spare left
// when cut: the spare's pages up to some page, erased pages after it.
bool part_of_spare(const Device &d, uint32_t block, uint32_t spare) {
    alignas(64) static uint8_t spare_page[PAGE_MAX];
    bool tail = false;
    for (uint32_t p = 0; p < d.block; p += d.page) {
        if (d.ops->read(block + p, page_buffer, d.page) != int(d.page) ||
            d.ops->read(spare + p, spare_page, d.page) != int(d.page))
            return false;
        if (flash_bytes_erased(page_buffer, d.page)) {
            tail = tail || !flash_bytes_erased(spare_page, d.page);
            continue;
        }
        if (tail || memcmp(page_buffer, spare_page, d.page) != 0)
            return false;
    }
    return true;
}

// The spare holds the record's content, or its first pages (its program
// cut short, erased pages after them): its written pages over the block's
// give the block's old or new content. Anything else in it is not the
// record's to erase.
bool spare_holds_record(const Device &d, const Pair &pair) {
    uint32_t crc = 0;
    for (uint32_t p = 0; p < d.block; p += d.page) {
        if (d.ops->read(pair.spare + p, page_buffer, d.page) != int(d.page))
            return false;
        if (flash_bytes_erased(page_buffer, d.page) &&
            d.ops->read(pair.block + p, page_buffer, d.page) != int(d.page))
            return false;
        crc = crc32_update(crc, page_buffer, d.page);
    }
    return crc == pair.crc || crc == pair.old_crc;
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

void mark_bad(const char *fn, uint32_t block) {
    printf("[%s]<ERROR: mark block 0x%x BAD>\n", fn, block);
    nand_mark_bad(block);
}

// Erases a good spare; one the chip fails to erase is marked bad: it held
// nothing but the record's content.
void erase_spare(const char *fn, const Device &d, uint32_t spare) {
    if (d.ops->block_state(spare) == 0 && d.ops->erase_block(spare) != 0)
        mark_bad(fn, spare);
}

bool drop_record() { return VREX_Write(SPARE_REWRITE_ID, nullptr, 0) == 0; }

// Steps 3 and 4 for a record whose blocks match it, or the spares that hold
// the record's content erased when every block is as it was; nothing
// touched when the blocks hold anything else. The record is removed in every case. True when every
// block holds its new content.
bool settle(const char *fn, const Device &d, const Plan &p) {
    bool spares_whole = true, blocks_old = true, blocks_new = true, blocks_fit = true;
    bool spare_erased[SPARE_REWRITE_MAX_PAIRS], block_new[SPARE_REWRITE_MAX_PAIRS];
    for (uint32_t i = 0; i < p.count; i++) {
        const Pair &pair = p.pairs[i];
        const Content s = content_of(d, pair.spare), b = content_of(d, pair.block);
        const bool whole = s.read && s.crc == pair.crc;
        spare_erased[i] = s.read && s.erased;
        block_new[i] = b.read && b.crc == pair.crc;
        const bool old = b.read && b.crc == pair.old_crc;
        spares_whole = spares_whole && whole;
        blocks_old = blocks_old && old;
        blocks_new = blocks_new && block_new[i];
        blocks_fit = blocks_fit &&
                     (old || block_new[i] || (whole && part_of_spare(d, pair.block, pair.spare)));
    }
    if (spares_whole && blocks_fit) {
        bool done = true;
        for (uint32_t i = 0; i < p.count; i++) {
            const Pair &pair = p.pairs[i];
            if (block_new[i])
                continue;
            if (d.ops->erase_block(pair.block) != 0 || !copy_block(d, pair.spare, pair.block)) {
                printf("[%s]<ERROR: block 0x%x not rewritten>\n", fn, pair.block);
                mark_bad(fn, pair.block);
                done = false;
            }
        }
        for (uint32_t i = 0; i < p.count; i++)
            erase_spare(fn, d, p.pairs[i].spare);
        return drop_record() && done;
    }
    if (blocks_old || blocks_new) {
        for (uint32_t i = 0; i < p.count; i++)
            if (!spare_erased[i] && spare_holds_record(d, p.pairs[i]))
                erase_spare(fn, d, p.pairs[i].spare);
        return drop_record() && blocks_new;
    }
    printf("[%s]<ERROR: record does not match block 0x%x, dropped>\n", fn, p.pairs[0].block);
    drop_record();
    return false;
}

void encode(const Plan &p, SpareRewriteRecord *r) {
    memset(r, 0, sizeof *r);
    put_be32(r->magic, SPARE_REWRITE_MAGIC);
    put_be32(r->count, p.count);
    put_be32(r->window_start, p.window_start);
    put_be32(r->window_end, p.window_end);
    for (uint32_t i = 0; i < p.count; i++) {
        put_be32(r->pairs[i].block, p.pairs[i].block);
        put_be32(r->pairs[i].spare, p.pairs[i].spare);
        put_be32(r->pairs[i].old_crc, p.pairs[i].old_crc);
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
    p->window_start = get_be32(r->window_start);
    p->window_end = get_be32(r->window_end);
    for (uint32_t i = 0; i < p->count; i++)
        p->pairs[i] = {get_be32(r->pairs[i].block), get_be32(r->pairs[i].spare),
                       get_be32(r->pairs[i].old_crc), get_be32(r->pairs[i].crc)};
    return true;
}

// The stored record: 0 with its bytes, or the read's error (-ENOENT: none).
// One byte more than a record is asked for, so a longer value shows.
int read_record(uint8_t (&bytes)[sizeof(SpareRewriteRecord) + 1], uint32_t *length) {
    return VREX_Read(SPARE_REWRITE_ID, bytes, sizeof bytes, length);
}

// Settles the stored record (`r` and its bytes from read_record); one that
// cannot be used is dropped. `start`: with the start's progress message.
void settle_stored(const char *fn, const uint8_t *bytes, uint32_t length, bool start) {
    Device d;
    Plan p{};
    if (!device(&d))
        return;
    if (!decode(bytes, length, &p) || !in_place(d, p)) {
        printf("[%s]<ERROR: record not used>\n", fn);
        drop_record();
        return;
    }
    if (start)
        printf("[%s] block 0x%x from spare 0x%x\n", fn, p.pairs[0].block, p.pairs[0].spare);
    if (!settle(fn, d, p))
        printf("[%s]<ERROR: rewrite not finished>\n", fn);
}

} // namespace

int spare_rewrite(const SpareRewrite *pairs, uint32_t count, uint32_t window_start,
                  uint32_t window_end) {
    static const char fn[] = "spare_rewrite";
    Device d;
    Plan p{};
    if (!device(&d) || count == 0 || count > SPARE_REWRITE_MAX_PAIRS)
        return 0;
    p.count = count;
    p.window_start = window_start;
    p.window_end = window_end;
    for (uint32_t i = 0; i < count; i++)
        p.pairs[i] = {pairs[i].block, pairs[i].spare, 0,
                      crc32_range(pairs[i].content, pairs[i].content + d.block)};
    bool good = in_place(d, p);
    for (uint32_t i = 0; i < count && good; i++) {
        const Content old = content_of(d, pairs[i].block);
        p.pairs[i].old_crc = old.crc;
        good = old.read && d.ops->block_state(pairs[i].spare) == 0;
    }
    if (!good) {
        printf("[%s]<ERROR: block 0x%x or its spare out of place>\n", fn, pairs[0].block);
        return 0;
    }
    // A record an earlier rewrite left is settled before this one is stored.
    spare_rewrite_settle();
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
    return settle(fn, d, p) && spares ? 1 : 0;
}

void spare_rewrite_settle() {
    if (!vrex_handle.ctx)
        return; // no store open: nothing can be stored either
    uint8_t stored[sizeof(SpareRewriteRecord) + 1];
    uint32_t length;
    if (read_record(stored, &length) == 0)
        settle_stored("spare_rewrite", stored, length, false);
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
    settle_stored(fn, stored, length, true);
}

} // namespace olm
