// Vrex store: reading.
#include "store/vrex.h"

#include "core/rt.h"
#include "store/vrex_format.h"
#include "store/vrex_internal.h"

namespace olm {

using namespace vrex;
using namespace store_detail;

namespace {

// The ids list is ascending, so the walk stops at the first larger ID and returns null for an
// absent one.
VrexId *find_index_object(VrexContext *ctx, uint32_t id) {
    for (ListHead *p = ctx->ids.next; p != &ctx->ids; p = p->next) {
        VrexId *o = id_of(p);
        if (o->id == id)
            return o;
        if (o->id > id)
            break;
    }
    return nullptr;
}

// Clearing chain after the release gives the reference back at most once, and done makes later
// reads return 0 bytes.
void read_finish(VrexReadState *state) {
    if (state->chain)
        release_segment_chain(state->chain);
    state->chain = nullptr;
    state->entry = nullptr;
    state->done = 1;
}

} // namespace

// The header fills the first 24 bytes of the first good page, so data byte offset sits at
// ENTRY_HEADER_SIZE + offset. For example, offset 3000 with 2048-byte pages gives pos 3024,
// logical page 1, and 976 bytes into it.
int do_read(VrexContext *ctx, VrexEntry *e, uint32_t offset, uint8_t *buffer, uint32_t *len) {
    const uint32_t ps = page_size(ctx);
    const uint32_t bs = block_size(ctx);
    VrexBlock *b = e->block;
    if (offset >= e->len) {
        printf("[%s] seek offset 0x%x beyond entry end\n", "do_read", offset);
        return -EINVAL;
    }
    uint32_t want = e->len - offset < *len ? e->len - offset : *len;
    uint32_t pos = ENTRY_HEADER_SIZE + offset;
    uint32_t logical = pos / ps;
    uint32_t in_page = pos % ps;
    uint32_t phys = e->offset;
    // Counts good pages only: k reaches logical on the physical page holding pos, with bad pages
    // passed over.
    for (uint32_t k = 0;; k++, phys += ps) {
        if (!skip_known_bad(b, e->offset, phys, bs, ps))
            return -EIO;
        if (k == logical)
            break;
    }
    uint32_t delivered = 0;
    while (delivered < want) {
        if (!skip_known_bad(b, e->offset, phys, bs, ps))
            return -EIO;
        size_t got = 0;
        int r = read_data(ctx, b->addr + phys, page_buffer, ps, &got);
        if (r != 0) {
            printf("[%s] Flash read at address 0x%x failed\n", "do_read", b->addr + phys);
            return r < 0 ? r : -EIO;
        }
        // Checks the on-flash header against the index, but only when the read starts in the
        // entry's first page.
        if (logical == 0) {
            if (got < ENTRY_HEADER_SIZE) {
                printf("[%s] Aborting on incomplete flash header read at address 0x%x\n", "do_read",
                       b->addr + phys);
                return -EIO;
            }
            VrexEntryHeader h;
            memcpy(&h, page_buffer, sizeof h);
            if (get_be32(h.id) != e->id || get_be32(h.len) != e->len ||
                get_be32(h.revision) != e->revision || get_be32(h.segment) != e->segment ||
                get_be32(h.next) != e->next) {
                printf("[%s] Entry header at address 0x%x and index are inconsistent!\n", "do_read",
                       b->addr + phys);
                return -EIO;
            }
        }
        uint32_t n = ps - in_page;
        if (n > want - delivered)
            n = want - delivered;
        memcpy(buffer + delivered, page_buffer + in_page, n);
        delivered += n;
        in_page = 0;
        logical++;
        phys += ps;
    }
    *len = delivered;
    return 0;
}

// Streams the active value one segment piece per call. The first call finds the chain and holds a
// reference to it, and a return of 0 with *len 0 marks the end.
int VREX3_NAND_Read(VrexHandle *handle, VrexReadState *state, uint32_t id, uint8_t *buffer,
                    uint32_t *len) {
    VrexContext *ctx = handle ? handle->ctx : nullptr;
    if (!ctx) {
        printf("[%s] ctx == NULL\n", "VREX3_NAND_Read");
        return -ENODEV;
    }
    if (!state) {
        printf("[%s] state == NULL\n", "VREX3_NAND_Read");
        if (len)
            *len = 0;
        return 0;
    }
    if (state->done) {
        *len = 0;
        return 0;
    }
    if (!state->entry) {
        VrexId *o = find_index_object(ctx, id);
        // A missing, incomplete or empty active chain counts as absent.
        if (!o || !o->active || !o->active->complete || list_empty(&o->active->entries))
            return -ENOENT;
        VrexEntry *first = entry_of_chain_link(o->active->entries.next);
        // A first segment marked SEGMENT_DELETE means the value was deleted.
        if (first->segment == SEGMENT_DELETE)
            return -ENOENT;
        state->entry = first;
        state->offset = 0;
        state->chain = o->active;
        // The reference keeps the chain alive while the stream runs. read_finish or
        // VREX3_NAND_ReadEnd gives it back.
        state->chain->refcount++;
        state->generation = ctx->generation;
    } else if (state->generation != ctx->generation) {
        state->chain = nullptr; // gone with the index it belonged to
        state->entry = nullptr;
        state->done = 1;
        return -EIO;
    }
    for (;;) {
        VrexEntry *e = state->entry;
        // The stream moves on only if the next chain link is the segment this one names. A next of
        // 0 or a gap ends the value.
        if (state->offset >= e->len) {
            ListHead *nl = e->in_chain.next;
            if (e->next == 0 || nl == &state->chain->entries ||
                entry_of_chain_link(nl)->segment != e->next) {
                *len = 0;
                read_finish(state);
                return 0;
            }
            state->entry = entry_of_chain_link(nl);
            state->offset = 0;
            continue;
        }
        // do_read caps n at both the caller's room and what remains of the segment.
        uint32_t n = *len;
        int r = do_read(ctx, e, state->offset, buffer, &n);
        if (r != 0) {
            *len = 0;
            read_finish(state);
            return r;
        }
        state->offset += n;
        *len = n;
        return 0;
    }
}

// After a rescan the held chain belongs to an index that is gone, so only the state is closed and
// nothing is released.
void VREX3_NAND_ReadEnd(VrexHandle *handle, VrexReadState *state) {
    if (!state || state->done)
        return;
    VrexContext *ctx = handle ? handle->ctx : nullptr;
    if (ctx && state->generation == ctx->generation)
        read_finish(state);
    state->chain = nullptr;
    state->entry = nullptr;
    state->done = 1;
}

// For example, with limit 100 and a 40-byte value, the loop gathers 40 bytes, the next call
// returns n 0, and the loop stops. ReadEnd then releases the reference of a read that stopped at
// limit.
int VREX_Read(uint32_t id, uint8_t *buffer, uint32_t limit, uint32_t *len) {
    VrexReadState state{};
    *len = 0;
    int r = 0;
    while (*len < limit) {
        uint32_t n = limit - *len;
        r = VREX3_NAND_Read(&vrex_handle, &state, id, buffer + *len, &n);
        if (r != 0 || n == 0)
            break;
        *len += n;
    }
    VREX3_NAND_ReadEnd(&vrex_handle, &state);
    return r;
}

} // namespace olm
