// What the store's reading and writing halves share: the page and move
// buffers, intrusive lists, geometry and flash access helpers. Not for use
// outside the store.
#ifndef OLM_STORE_VREX_INTERNAL_H
#define OLM_STORE_VREX_INTERNAL_H

#include <stddef.h>
#include <stdint.h>

#include "core/rt.h"
#include "store/vrex.h"
#include "store/vrex_format.h"

namespace olm::store_detail {

using namespace vrex;

// One page of I/O, and the buffer recycling moves pages through.
extern uint8_t page_buffer[MOVE_ENTRY_BUFFERSIZE];
// Reads copy one whole page into these buffers, so the page size must be at most
// MOVE_ENTRY_BUFFERSIZE bytes.
extern uint8_t move_buffer[MOVE_ENTRY_BUFFERSIZE];

// ---------------------------------------------------------------- lists

inline ListHead *const POISON_NEXT = reinterpret_cast<ListHead *>(uintptr_t(0xDEAD));
// list_unlink leaves these in a node so that list_linked reports it as unlinked and a second
// unlink does nothing.
inline ListHead *const POISON_PREV = reinterpret_cast<ListHead *>(uintptr_t(0xBEEF));

// An empty list is a head whose links both point to itself, and list_empty checks only next.
inline void list_init(ListHead *h) { h->next = h->prev = h; }

// A node from kzalloc starts with a null next, and an unlinked node carries POISON_NEXT, so both
// count as not in a list.
inline bool list_linked(const ListHead *n) { return n->next && n->next != POISON_NEXT; }

inline bool list_empty(const ListHead *h) { return h->next == h; }

// Sets n's own links before rewiring its neighbours. With pos a list head, n goes in last.
inline void list_insert_before(ListHead *n, ListHead *pos) {
    n->prev = pos->prev;
    n->next = pos;
    pos->prev->next = n;
    pos->prev = n;
}

inline void list_add_tail(ListHead *n, ListHead *head) { list_insert_before(n, head); }

// Unlinking an unlinked or never-linked node is a no-op, so callers need not track membership.
inline void list_unlink(ListHead *n) {
    if (!list_linked(n))
        return;
    n->prev->next = n->next;
    n->next->prev = n->prev;
    n->next = POISON_NEXT;
    n->prev = POISON_PREV;
}

// Offset is the member's byte offset. Subtracting it from a pointer to that member gives the
// enclosing T, which is only valid when p really is that member of a T.
template <typename T, size_t Offset>
inline T *container(ListHead *p) {
    return reinterpret_cast<T *>(reinterpret_cast<char *>(p) - Offset);
}

#define OWNER(ptr, type, member) container<type, offsetof(type, member)>(ptr)

// Walks a list whose current element may be unlinked or freed on the way.
#define FOR_EACH_SAFE(pos, nxt, head)                                                              \
    for (ListHead *pos = (head)->next, *nxt = pos->next; pos != (head); pos = nxt, nxt = pos->next)

// ---------------------------------------------------------------- helpers

inline uint32_t page_size(const VrexContext *ctx) { return ctx->mtd.writesize; }

inline uint32_t block_size(const VrexContext *ctx) { return ctx->mtd.erasesize; }

// Usable bytes per block, for example 131072 - 5 x 2048 = 120832 with 128 KiB blocks of 2 KiB
// pages.
inline uint32_t capacity(const VrexContext *ctx) { return block_size(ctx) - 5 * page_size(ctx); }

// Rounds up the data plus its 24-byte header to whole pages, in 64 bits so a len near 4 GiB cannot
// wrap. For example, len 2030 with 2048-byte pages needs 2054 bytes, which is 2 pages.
inline uint64_t pages_for(const VrexContext *ctx, uint32_t len) {
    uint64_t ps = page_size(ctx);
    return (uint64_t(len) + ENTRY_HEADER_SIZE + ps - 1) / ps;
}

// Offsets are bytes into the block, and any offset inside a listed page counts as bad.
inline bool page_known_bad(const VrexBlock *b, uint32_t offset, uint32_t ps) {
    for (uint32_t i = 0; i < b->bad_count; i++)
        if (offset >= b->bad_pages[i] && offset < b->bad_pages[i] + ps)
            return true;
    return false;
}

// Moves phys past the pages known bad in the block of an entry that begins
// at entry_offset; false, reported, when that leaves the block.
inline bool skip_known_bad(const VrexBlock *b, uint32_t entry_offset, uint32_t &phys, uint32_t bs,
                           uint32_t ps) {
    // Each bad page costs one page step, and an offset at or past the block size ends the walk.
    while (phys < bs && page_known_bad(b, phys, ps))
        phys += ps;
    if (phys < bs)
        return true;
    printf("[%s] Entry at address 0x%x crosses block boundary\n", "do_read",
           b->addr + entry_offset);
    return false;
}

// Reads spare bytes only, placed by the caller's mode, and returns the driver's result unchanged.
inline int read_spare(VrexContext *ctx, uint32_t addr, uint8_t *spare, uint32_t len,
                      uint32_t mode) {
    MtdOobOps ops{};
    ops.mode = mode;
    ops.ooblen = len;
    ops.oobbuf = spare;
    return ctx->mtd.read_oob(&ctx->mtd, addr, &ops);
}

// *got comes from retlen even when the read fails, so callers can still check how much arrived.
inline int read_data(VrexContext *ctx, uint32_t addr, uint8_t *data, uint32_t len, size_t *got) {
    MtdOobOps ops{};
    ops.mode = MTD_OOB_AUTO;
    ops.len = len;
    ops.datbuf = data;
    int r = ctx->mtd.read_oob(&ctx->mtd, addr, &ops);
    *got = ops.retlen;
    return r;
}

// Writes a full page of data with the 12-byte spare record, which MTD_OOB_AUTO places in the free
// spare bytes.
inline int write_page(VrexContext *ctx, uint32_t addr, const uint8_t *data, const uint8_t *spare) {
    MtdOobOps ops{};
    ops.mode = MTD_OOB_AUTO;
    ops.len = page_size(ctx);
    ops.datbuf = const_cast<uint8_t *>(data);
    ops.ooblen = OOB_RECORD_SIZE;
    ops.oobbuf = const_cast<uint8_t *>(spare);
    return ctx->mtd.write_oob(&ctx->mtd, addr, &ops);
}

// Writes two bytes at their fixed spare position. The driver's result is returned, and callers may
// ignore it.
inline int mark_page_bad(VrexContext *ctx, uint32_t addr) {
    printf("[%s] marking page at address 0x%x as bad\n", "mark_page_bad", addr);
    uint8_t marker[2] = {0xFF, 0x02};
    MtdOobOps ops{};
    ops.mode = MTD_OOB_PLACE;
    ops.ooblen = 2;
    ops.oobbuf = marker;
    return ctx->mtd.write_oob(&ctx->mtd, addr, &ops);
}

// Keeps bad_pages ascending by insertion. A page already listed returns 0 unchanged, and a fifth
// distinct page returns -EIO. For example, adding 0x1000 to {0x800, 0x2000} shifts 0x2000 up and
// gives {0x800, 0x1000, 0x2000}.
inline int add_bad_page(VrexBlock *b, uint32_t offset, uint32_t ps) {
    if (page_known_bad(b, offset, ps))
        return 0;
    if (b->bad_count >= MAX_BAD_PAGES)
        return -EIO;
    uint32_t i = b->bad_count;
    while (i > 0 && b->bad_pages[i - 1] > offset) {
        b->bad_pages[i] = b->bad_pages[i - 1];
        i--;
    }
    b->bad_pages[i] = offset;
    b->bad_count++;
    return 0;
}

inline VrexEntry *entry_of_block_link(ListHead *p) { return OWNER(p, VrexEntry, in_block); }

inline VrexEntry *entry_of_chain_link(ListHead *p) { return OWNER(p, VrexEntry, in_chain); }

inline VrexChain *chain_of(ListHead *p) { return OWNER(p, VrexChain, list); }

inline VrexId *id_of(ListHead *p) { return OWNER(p, VrexId, list); }

inline VrexBlock *block_of(ListHead *p) { return OWNER(p, VrexBlock, list); }

// The object comes zeroed, so its links count as unlinked. The result is null when the pool is
// empty.
inline VrexEntry *new_entry() {
    auto *e = static_cast<VrexEntry *>(kzalloc(sizeof(VrexEntry)));
    return e;
}

} // namespace olm::store_detail

#endif
