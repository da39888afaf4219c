// Vrex store: writing and recycling.
#include "store/vrex.h"

#include "core/rt.h"
#include "store/vrex_format.h"
#include "store/vrex_internal.h"

namespace olm {

using namespace vrex;
using namespace store_detail;

// ---------------------------------------------------------------- write

namespace {

// Where do_write takes each page of an entry from.
struct PageSource {
    // Page k of the entry, whole; null (and *err) on failure.
    const uint8_t *(*page)(PageSource *self, uint32_t k, int *err);
    uint32_t data_bytes; // on each page, for the count written
    uint32_t len;
};

struct MemorySource {
    PageSource base;
    VrexContext *ctx;
    const VrexEntry *entry;
    const uint8_t *data;
};

const uint8_t *memory_page(PageSource *self, uint32_t k, int *) {
    auto *s = reinterpret_cast<MemorySource *>(self);
    const uint32_t ps = page_size(s->ctx);
    memset(page_buffer, 0xFF, ps);
    uint32_t at = 0, from;
    if (k == 0) {
        VrexEntryHeader h;
        put_be32(h.id, s->entry->id);
        put_be32(h.len, s->entry->len);
        put_be32(h.reserved, s->entry->reserved);
        put_be32(h.revision, s->entry->revision);
        put_be32(h.segment, s->entry->segment);
        put_be32(h.next, s->entry->next);
        memcpy(page_buffer, &h, sizeof h);
        at = ENTRY_HEADER_SIZE;
        from = 0;
    } else {
        from = k * ps - ENTRY_HEADER_SIZE;
    }
    uint32_t n = 0;
    if (from < s->entry->len && s->data) {
        n = s->entry->len - from;
        if (n > ps - at)
            n = ps - at;
        memcpy(page_buffer + at, s->data + from, n);
    }
    self->data_bytes = n;
    return page_buffer;
}

// Recycling: the entry's pages as they lie in the victim, one page at a
// time through the move buffer, so that an entry of any length moves.
struct MoveSource {
    PageSource base;
    VrexContext *ctx;
    const VrexEntry *entry;
    VrexBlock *from_block;
    uint32_t from_offset;
    uint32_t next_phys; // the source page after the one last read
    bool read_failed;
};

const uint8_t *move_page(PageSource *self, uint32_t k, int *err) {
    auto *s = reinterpret_cast<MoveSource *>(self);
    VrexContext *ctx = s->ctx;
    const uint32_t ps = page_size(ctx);
    uint32_t phys = k == 0 ? s->from_offset : s->next_phys;
    if (!skip_known_bad(s->from_block, s->from_offset, phys, block_size(ctx), ps)) {
        *err = -EIO;
        return nullptr;
    }
    size_t got = 0;
    int r = read_data(ctx, s->from_block->addr + phys, move_buffer, ps, &got);
    if (r != 0 || got != ps) {
        printf("[%s] Flash read at address 0x%x failed\n", "do_read", s->from_block->addr + phys);
        s->read_failed = true;
        *err = -EIO;
        return nullptr;
    }
    if (k == 0) {
        VrexEntryHeader h;
        memcpy(&h, move_buffer, sizeof h);
        const VrexEntry *e = s->entry;
        if (get_be32(h.id) != e->id || get_be32(h.len) != e->len ||
            get_be32(h.revision) != e->revision || get_be32(h.segment) != e->segment ||
            get_be32(h.next) != e->next) {
            printf("[%s] Entry header at address 0x%x and index are inconsistent!\n", "do_read",
                   s->from_block->addr + phys);
            s->read_failed = true;
            *err = -EIO;
            return nullptr;
        }
    }
    s->next_phys = phys + ps;
    uint32_t from = k == 0 ? 0 : k * ps - ENTRY_HEADER_SIZE;
    uint32_t room = k == 0 ? ps - ENTRY_HEADER_SIZE : ps;
    self->data_bytes =
        from < s->entry->len ? (s->entry->len - from < room ? s->entry->len - from : room) : 0;
    return move_buffer;
}

int do_write_pages(VrexContext *ctx, VrexEntry *e, VrexBlock *b, PageSource *src,
                   uint32_t *written) {
    const uint32_t ps = page_size(ctx);
    const uint32_t bs = block_size(ctx);
    if (!ctx->page_buf)
        return -ENOMEM;
    if (ctx->page_buf_size < ps)
        printf("[%s] BUG on %d\n", "do_write", 496);
    const uint32_t pages = e->size / ps;
    uint32_t first = 0;
    for (uint32_t k = 0; k < pages; k++) {
        // A page known bad is passed over; marking it again is only a
        // courtesy, the block header lists it.
        while (b->write_offset < bs && page_known_bad(b, b->write_offset, ps)) {
            mark_page_bad(ctx, b->addr + b->write_offset);
            b->write_offset += ps;
        }
        if (b->write_offset >= bs) {
            printf("[%s] Entry at address 0x%x crosses block boundary\n", "do_write",
                   b->addr + first);
            return -EIO;
        }
        if (k == 0)
            first = b->write_offset;
        int err = -EIO;
        const uint8_t *data = src->page(src, k, &err);
        if (!data)
            return err;
        VrexOobRecord o;
        memset(&o, 0, sizeof o);
        if (k + 1 == pages) {
            put_be32(o.id, e->id);
            put_be32(o.len, e->len);
            put_be32(o.revision, e->revision);
        }
        const uint32_t page_addr = b->write_offset;
        b->write_offset += ps;
        b->free = b->free >= ps ? b->free - ps : 0;
        int r = write_page(ctx, b->addr + page_addr, data, reinterpret_cast<uint8_t *>(&o));
        if (r != 0) {
            if (add_bad_page(b, page_addr, ps) == 0)
                mark_page_bad(ctx, b->addr + page_addr);
            return -EIO;
        }
        *written += src->data_bytes;
    }
    e->block = b;
    e->offset = first;
    e->span = b->write_offset - first;
    return 0;
}

VrexBlock *choose_block(VrexContext *ctx, uint32_t size) {
    VrexBlock *best = nullptr;
    for (ListHead *p = ctx->blocks.next; p != &ctx->blocks; p = p->next) {
        VrexBlock *b = block_of(p);
        if (b->state != VREX_BLOCK_VALID || b->free < size || b->sequence == 0xFFFFFFFFu)
            continue;
        if (!best || b->erase_count < best->erase_count)
            best = b;
    }
    return best;
}

bool block_is_free(const VrexContext *ctx, const VrexBlock *b) {
    return b->state == VREX_BLOCK_VALID && b->free >= capacity(ctx) && list_empty(&b->entries);
}

uint32_t dead_bytes(const VrexContext *ctx, const VrexBlock *b) {
    uint64_t used = uint64_t(b->live) + b->free;
    return used > capacity(ctx) ? 0 : capacity(ctx) - uint32_t(used);
}

int move_entry(VrexContext *ctx, VrexBlock *victim, VrexBlock *target, VrexEntry *e) {
    if (e->size > target->free)
        return -ENOSPC;
    MoveSource src{};
    src.base.page = move_page;
    src.ctx = ctx;
    src.entry = e;
    src.from_block = victim;
    src.from_offset = e->offset;
    uint32_t written = 0;
    const uint32_t keep_offset = e->offset, keep_span = e->span;
    int r = do_write_pages(ctx, e, target, &src.base, &written);
    if (r != 0) {
        if (src.read_failed)
            victim->state = VREX_BLOCK_UNMOVABLE;
        e->block = victim;
        e->offset = keep_offset;
        e->span = keep_span;
        return r;
    }
    list_unlink(&e->in_block);
    if (victim->live < e->size) {
        printf("[%s] BUG on %d\n", "move_entry", 1010);
        victim->live = 0;
    } else {
        victim->live -= e->size;
    }
    list_add_tail(&e->in_block, &target->entries);
    target->live += e->size;
    return 0;
}

// The block that takes a victim's entries: one that already holds entries
// gains a free block, an empty one only takes the victim's place; then the
// lowest erase count, the first in list order on ties.
VrexBlock *choose_target(VrexContext *ctx, VrexBlock *victim, bool *target_free) {
    VrexBlock *target = nullptr;
    *target_free = true;
    for (ListHead *p = ctx->blocks.next; p != &ctx->blocks; p = p->next) {
        VrexBlock *b = block_of(p);
        if (b == victim || b->state != VREX_BLOCK_VALID || b->free < victim->live)
            continue;
        bool is_free = block_is_free(ctx, b);
        if (!target || (*target_free && !is_free) ||
            (*target_free == is_free && b->erase_count < target->erase_count)) {
            target = b;
            *target_free = is_free;
        }
    }
    return target;
}

int clean_block(VrexContext *ctx, VrexBlock *victim) {
    if (!list_empty(&victim->entries)) {
        bool target_free;
        VrexBlock *target = choose_target(ctx, victim, &target_free);
        if (!target) {
            printf("[%s] no suitable replace block found for block 0x%x\n", "clean_block",
                   victim->sequence);
            return -ENOSPC;
        }
        FOR_EACH_SAFE(p, n, &victim->entries) {
            int r = move_entry(ctx, victim, target, entry_of_block_link(p));
            if (r != 0)
                return r;
        }
    }
    if (!list_empty(&victim->entries)) {
        printf("[%s] block at address 0x%x not empty after moving entries.\n", "clean_block",
               victim->addr);
        return -EIO;
    }
    return format_block(ctx, victim, ctx->max_sequence + 1);
}

} // namespace

int count_free_blocks(VrexContext *ctx) {
    int n = 0;
    for (ListHead *p = ctx->blocks.next; p != &ctx->blocks; p = p->next)
        if (block_is_free(ctx, block_of(p)))
            n++;
    return n;
}

int recycle_blocks(VrexContext *ctx) {
    for (uint32_t pass = 0;; pass++) {
        int free_before = count_free_blocks(ctx);
        if (free_before > 2)
            return 0;
        VrexBlock *victim = nullptr;
        uint32_t victim_score = 0;
        for (ListHead *p = ctx->blocks.next; p != &ctx->blocks; p = p->next) {
            VrexBlock *b = block_of(p);
            // A free block gains nothing by an erase.
            if (b->state != VREX_BLOCK_VALID || block_is_free(ctx, b))
                continue;
            uint32_t cap = capacity(ctx);
            uint64_t used = uint64_t(b->live) + b->free;
            uint32_t dead;
            if (used > cap) {
                printf("[%s] block at address 0x%x has more data than block space!\n",
                       "recycle_blocks", b->addr);
                dead = 0;
            } else {
                dead = cap - uint32_t(used);
            }
            uint64_t all = used + dead;
            uint32_t score;
            if (all == 0) {
                printf("[%s] Bogus accounting for block 0x%x at address 0x%x found!\n",
                       "recycle_blocks", b->sequence, b->addr);
                score = 0;
            } else {
                score = uint32_t(3 * uint64_t(dead) / all);
            }
            if (!victim || score > victim_score ||
                (score == victim_score && b->erase_count < victim->erase_count)) {
                victim = b;
                victim_score = score;
            }
        }
        if (!victim) {
            printf("[%s] No block for cleanup found!\n", "recycle_blocks");
            return -ENOSPC;
        }
        // A pass that neither gains a free block nor gives back dead space
        // would be repeated for ever: moving a block without dead bytes into
        // an empty one gains nothing.
        bool target_free = false;
        uint32_t dead = dead_bytes(ctx, victim);
        if (dead == 0 && choose_target(ctx, victim, &target_free) && target_free) {
            printf("[%s] no block can be freed\n", "recycle_blocks");
            return -ENOSPC;
        }
        int r = clean_block(ctx, victim);
        if (r != 0) {
            printf("[%s] cleaning block at address 0x%x failed\n", "recycle_blocks", victim->addr);
            // A victim that failed for good (unreadable, unerasable, too many
            // bad pages) has left the running: another block may still be
            // cleaned. Otherwise the next write tries again.
            if (victim->state == VREX_BLOCK_VALID || pass > 2 * ctx->block_count)
                return r;
            continue;
        }
        if ((count_free_blocks(ctx) <= free_before && dead == 0) || pass > 2 * ctx->block_count) {
            printf("[%s] no block can be freed\n", "recycle_blocks");
            return -ENOSPC;
        }
    }
}

namespace {

// Bytes a segment of len data bytes takes: whole pages, header included.
uint64_t segment_bytes(const VrexContext *ctx, uint32_t len) {
    return pages_for(ctx, len) * page_size(ctx);
}

// Whether the call may write: 0 and the ID's index object, or the result.
int check_write(VrexContext *ctx, const VrexWriteState *state, uint32_t id, uint32_t len,
                const uint32_t *written, VrexId **owner) {
    if (!ctx)
        return -ENODEV;
    if (!state || !written)
        return -EINVAL;
    if (state->finished)
        return VREX_EFINISHED;
    // A scan finds an entry by the ID in its last page's spare record, where
    // 0 and 0xFFFFFFFF mean "not a last page": such an ID would be written
    // and lost.
    if (id == 0 || id == ID_UNWRITTEN)
        return -EINVAL;
    if (state->last && state->generation != ctx->generation)
        return -EINVAL; // begun before the last scan
    VrexId *o;
    if (state->last) {
        o = state->last->chain ? state->last->chain->owner : nullptr;
        if (o && o->id != id)
            return -EINVAL;
    } else {
        o = get_index_object(ctx, id);
    }
    if (!o)
        return -EIO;
    if (segment_bytes(ctx, len) > capacity(ctx))
        return -ENOSPC;
    *owner = o;
    return 0;
}

// The entry of the segment to write, null when the pool is empty. A value's
// first segment takes the ID's next revision, a later one continues the
// segment before it; a first segment without data or length deletes the
// value and is its last.
VrexEntry *new_segment(VrexContext *ctx, VrexWriteState *state, VrexId *o, uint32_t id,
                       const uint8_t *data, uint32_t len, int *final) {
    VrexEntry *e = new_entry();
    if (!e)
        return nullptr;
    e->id = id;
    e->len = len;
    e->reserved = 0;
    e->size = uint32_t(segment_bytes(ctx, len));
    if (state->last) {
        e->segment = state->last->next;
        e->revision = state->last->revision;
    } else {
        if (len == 0 && !data) {
            e->segment = SEGMENT_DELETE;
            *final = 1;
        } else {
            e->segment = 0;
        }
        e->revision = o->highest_revision + 1;
        o->highest_revision = e->revision;
    }
    e->next = *final ? 0 : e->segment + 1;
    if (*final)
        state->finished = 1;
    return e;
}

// The segment's pages, each with its spare record, into the block of the
// segment before it while that has room, else into the least worn block
// with room; the entry then counts in its block. On failure the entry is
// given back and nothing counts as written.
int program_segment(VrexContext *ctx, const VrexWriteState *state, VrexEntry *e,
                    const uint8_t *data, uint32_t *written) {
    VrexBlock *b = nullptr;
    if (state->last && state->last->block && state->last->block->free >= e->size &&
        state->last->block->state == VREX_BLOCK_VALID)
        b = state->last->block;
    else
        b = choose_block(ctx, e->size);
    if (!b) {
        kfree(e);
        return -ENOSPC;
    }
    MemorySource src{};
    src.base.page = memory_page;
    src.ctx = ctx;
    src.entry = e;
    src.data = data;
    int r = do_write_pages(ctx, e, b, &src.base, written);
    if (r != 0) {
        *written = 0;
        e->block = nullptr;
        kfree(e);
        return r;
    }
    b->live += e->size;
    list_add_tail(&e->in_block, &b->entries);
    return 0;
}

// The written segment joins the index and the state. A value's first
// segment ties the state to this scan; a value of several segments holds
// its chain until its last segment is written.
int index_segment(VrexContext *ctx, VrexWriteState *state, VrexId *o, VrexEntry *e, bool final) {
    int r = add_entry_to_index(ctx, o, e);
    if (r != 0)
        return r;
    if (!state->last) {
        state->generation = ctx->generation;
        if (!final) {
            e->chain->refcount++;
            state->chain = e->chain;
        }
    }
    state->last = e;
    return 0;
}

// A value's last segment, written or not, gives back the chain its first
// segment held.
int end_segment(VrexWriteState *state, bool final, int r) {
    if (final && state->chain) {
        release_segment_chain(state->chain);
        state->chain = nullptr;
    }
    return r;
}

} // namespace

int VREX3_NAND_Write(VrexHandle *handle, VrexWriteState *state, uint32_t id, const uint8_t *data,
                     uint32_t len, uint32_t *written, int final) {
    if (written)
        *written = 0;
    VrexContext *ctx = handle ? handle->ctx : nullptr;
    VrexId *o = nullptr;
    int r = check_write(ctx, state, id, len, written, &o);
    if (r != 0)
        return r;
    VrexEntry *e = new_segment(ctx, state, o, id, data, len, &final);
    if (!e)
        return -ENOMEM;
    r = program_segment(ctx, state, e, data, written);
    if (r != 0)
        return end_segment(state, final, r);
    r = index_segment(ctx, state, o, e, final);
    if (r != 0)
        *written = 0;
    end_segment(state, final, r);
    recycle_blocks(ctx);
    return r;
}

int VREX_Write(uint32_t id, const uint8_t *data, uint32_t len) {
    VrexWriteState state{};
    uint32_t written = 0;
    int r = VREX3_NAND_Write(&vrex_handle, &state, id, data, len, &written, 1);
    if (r < 0 || written < len) {
        printf("{%s} ERROR write 0x%x status %d\n", "VREX_Write", id, r);
        return 1;
    }
    return 0;
}

} // namespace olm
