// Vrex store: what reading and writing share: the object pool, the index,
// the block format, the scan and opening.
#include "store/vrex.h"

#include "core/loader.h"
#include "core/rt.h"
#include "store/vrex_format.h"
#include "store/vrex_internal.h"

namespace olm {

using namespace vrex;
using namespace store_detail;

// The one context every function here works on; vrex_handle.ctx points at it only after
// vrex_attach_device is given a device, or after VREX_Init's scan succeeds, and is reset to null
// on an init or scan failure.
VrexContext vrex_context;
VrexHandle vrex_handle;

namespace store_detail {
// On cache lines: whole pages are then read straight into them.
alignas(64) uint8_t page_buffer[MOVE_ENTRY_BUFFERSIZE];
// Same size as page_buffer; VREX_Init refuses a device whose page is larger than
// MOVE_ENTRY_BUFFERSIZE, so one page always fits in either buffer.
alignas(64) uint8_t move_buffer[MOVE_ENTRY_BUFFERSIZE];
} // namespace store_detail

namespace {

// Where the device's own record is based; the context's copy is based at the
// partition start on top of it.
uint32_t device_base;

// ---------------------------------------------------------------- pool

constexpr size_t max4(size_t a, size_t b, size_t c, size_t d) {
    size_t m = a > b ? a : b;
    m = m > c ? m : c;
    return m > d ? m : d;
}
// Slot alignment is at least 4 and grows to pointer alignment on wider targets.
constexpr size_t OBJECT_ALIGN = alignof(void *) > 4 ? alignof(void *) : 4;
// Every pool slot holds the largest of the four record types, rounded up to OBJECT_ALIGN; e.g. a
// largest record of 42 bytes with alignment 4 gives (42 + 3) / 4 * 4 = 44.
constexpr size_t OBJECT_SIZE =
    (max4(sizeof(VrexBlock), sizeof(VrexEntry), sizeof(VrexChain), sizeof(VrexId)) + OBJECT_ALIGN -
     1) /
    OBJECT_ALIGN * OBJECT_ALIGN;
#if UINTPTR_MAX == 0xFFFFFFFFu
// On 32-bit builds the slot size is pinned, so any change to a record's layout that grows the slot
// fails to compile.
static_assert(OBJECT_SIZE == VREX_OBJECT_SIZE_TARGET);
#endif

// Fixed backing store for kzalloc: every object, whatever size is asked for, takes exactly one
// OBJECT_SIZE slot.
alignas(8) uint8_t pool[VREX_POOL_OBJECTS * OBJECT_SIZE];
// One flag per slot; kfree checks it so a slot freed twice is reported, not counted twice.
uint8_t pool_used[VREX_POOL_OBJECTS];
uint32_t pool_first_free; // no free object lies below it
// Number of slots in use, reported by vrex_pool_in_use.
uint32_t pool_count;

// Frees an entry's chain outright, whatever references it has; for the
// dropping of the whole index.
void destroy_chain(VrexChain *c) {
    // The safe walk is needed because free_entry unlinks the node being visited; the chain's
    // refcount is ignored here.
    FOR_EACH_SAFE(p, n, &c->entries)
    free_entry(entry_of_chain_link(p));
    list_unlink(&c->list);
    kfree(c);
}

// ---------------------------------------------------------------- scan

int add_block_entry(VrexContext *ctx, VrexBlock *b, const VrexEntryHeader &h, uint32_t first,
                    uint32_t last, uint64_t n) {
    // Page indices become byte offsets: with 2048-byte pages, first 3, last 5 and n 2 give offset
    // 6144, span 6144 (skipped bad pages included) and size 4096.
    const uint32_t ps = page_size(ctx);
    VrexEntry *e = new_entry();
    if (!e) {
        printf("[%s] out of memory\n", "add_block_entry");
        return -ENOMEM;
    }
    e->id = get_be32(h.id);
    e->len = get_be32(h.len);
    e->reserved = get_be32(h.reserved);
    e->revision = get_be32(h.revision);
    e->segment = get_be32(h.segment);
    e->next = get_be32(h.next);
    e->offset = first * ps;
    e->span = (last + 1 - first) * ps;
    e->size = uint32_t(n) * ps;
    e->block = b;
    // During the scan b->free starts at capacity(ctx), so an entry claiming more than is left
    // cannot be real; it is freed with kfree alone because it is on no list yet.
    if (e->size > b->free) {
        printf("[%s] bogus entry for ID 0x%x at address 0x%x: Len 0x%x > block free space 0x%x\n",
               "add_block_entry", e->id, b->addr + e->offset, e->len, b->free);
        e->block = nullptr;
        kfree(e);
        return -EIO;
    }
    // Accepted space moves from free to live; scan_block later recomputes free from the write
    // offset anyway.
    list_add_tail(&e->in_block, &b->entries);
    b->free -= e->size;
    b->live += e->size;
    return 0;
}

// The last page of an entry: find its first page and check what lies there.
// Anything that does not add up is skipped as damaged.
void parse_entry_oob(VrexContext *ctx, VrexBlock *b, uint32_t page, const VrexOobRecord &o) {
    const uint32_t ps = page_size(ctx);
    const uint32_t addr = b->addr + page * ps;
    const uint32_t o_id = get_be32(o.id), o_len = get_be32(o.len), o_rev = get_be32(o.revision);
    // Number of pages the recorded length occupies; the spare record sits on the last of them.
    uint64_t n = pages_for(ctx, o_len);
    // n > page would put the entry's start at or before page 0, which holds the block header.
    if (n > page) {
        printf("[%s] bogus oob entry at address 0x%x\n", "parse_entry_oob", addr);
        return;
    }
    uint32_t first = page + 1 - uint32_t(n);
    // Each known bad page between the start and this page was skipped when writing, so the start
    // moves one page back; e.g. page 7 with n 3 gives first 5, and a bad page 6 moves it to 4.
    for (uint32_t i = b->bad_count; i-- > 0;) {
        uint32_t bad = b->bad_pages[i] / ps;
        if (bad >= first && bad < page) {
            // Stops the start from wrapping below page 0.
            if (first == 0)
                break;
            first--;
        }
    }
    if (first == 0) {
        printf("[%s] bogus oob entry at address 0x%x\n", "parse_entry_oob", addr);
        return;
    }
    VrexEntryHeader h;
    size_t got = 0;
    // The whole first page is read into page_buffer and the header copied out, so the struct is
    // never read in place from the buffer.
    int r = read_data(ctx, b->addr + first * ps, page_buffer, ps, &got);
    if (r != 0 || got < sizeof h) {
        printf("[%s] error reading entry header at address 0x%x\n", "parse_entry_oob",
               b->addr + first * ps);
        return;
    }
    memcpy(&h, page_buffer, sizeof h);
    const uint32_t h_id = get_be32(h.id), h_len = get_be32(h.len);
    // An erased first page means the data was never written, though its spare record was.
    if (h_id == ID_UNWRITTEN) {
        printf("[%s] empty entry header found at address 0x%x\n", "parse_entry_oob",
               b->addr + first * ps);
        return;
    }
    // Header and spare record must agree on ID, length and revision, or the entry is dropped.
    if (h_id != o_id || h_len != o_len || get_be32(h.revision) != o_rev) {
        printf("[%s] mismatch between data and oob headers at address 0x%x\n", "parse_entry_oob",
               addr);
        printf("[%s] e_hdr.ID: 0x%x o_hdr.ID: 0x%x e_hdr.Len: 0x%x, o_hdr.Len: 0x%x \n",
               "parse_entry_oob", h_id, o_id, h_len, o_len);
        return;
    }
    // A rejected entry only prints; the scan of the block goes on.
    add_block_entry(ctx, b, h, first, page, n);
}

// Page by page: the block's header on page 0, then the spare record of
// every page. Each page's spare bytes are read once.
int scan_block(VrexContext *ctx, VrexBlock *b) {
    const uint32_t ps = page_size(ctx);
    const uint32_t bs = block_size(ctx);
    // Defaults first, so any early return leaves the block without a header, with nothing free or
    // live.
    b->state = VREX_BLOCK_NO_HEADER;
    b->live = 0;
    b->write_offset = 0;
    b->free = 0;
    uint32_t used_end = 0;
    for (uint32_t page = 0; page < ctx->pages_per_block; page++) {
        const uint32_t addr = b->addr + page * ps;
        if (page == 0) {
            uint8_t marker[2] = {0, 0};
            // The first two spare bytes are read raw; anything but 0xFF marks the block bad and
            // fails its scan, so scan_mtd drops it.
            int r = read_spare(ctx, addr, marker, 2, MTD_OOB_PLACE);
            if (r != 0) {
                printf("[%s] read failed\n", "scan_page");
                return r;
            }
            if (marker[0] != 0xFF) {
                b->state = VREX_BLOCK_BAD;
                return -EIO;
            }
            size_t got = 0;
            // Only the header's size is read here; entries are read page by page below.
            r = read_data(ctx, addr, page_buffer, sizeof(VrexBlockHeader), &got);
            if (r != 0 || got < sizeof(VrexBlockHeader)) {
                printf("[%s] read failed\n", "scan_page");
                return r ? r : -EIO;
            }
            VrexBlockHeader h;
            memcpy(&h, page_buffer, sizeof h);
            // No magic: the block stays NO_HEADER and scan_mtd later erases and formats it.
            if (memcmp(h.magic, BLOCK_MAGIC, sizeof h.magic) != 0)
                return 0;
            // The highest sequence seen is kept so newly formatted blocks get a higher one.
            uint32_t seq = get_be32(h.sequence);
            b->sequence = seq;
            b->erase_count = get_be32(h.erase_count);
            b->sectors = get_be32(h.sectors_per_page);
            if (seq > ctx->max_sequence)
                ctx->max_sequence = seq;
            // A block with another sector layout also stays NO_HEADER, so its contents are erased
            // by the later format.
            if (b->sectors != ctx->sectors) {
                printf("[%s] incompatible sector layout found in block at address 0x%x\n",
                       "scan_block", b->addr);
                return 0;
            }
            uint32_t count = get_be32(h.bad_page_count);
            if (count > MAX_BAD_PAGES) {
                printf("[%s] bogus bad page count 0x%x in block at address 0x%x\n", "scan_block",
                       count, b->addr);
                return -EIO;
            }
            b->bad_count = 0;
            for (uint32_t i = 0; i < count; i++) {
                uint64_t off = get_be64(h.bad_pages[i]);
                // Bad page offsets must be page-aligned and inside the block; one bad value fails
                // the whole block.
                if (off >= bs || off % ps != 0) {
                    printf("[%s] bogus bad page 0x%x in block at address 0x%x\n", "scan_block",
                           uint32_t(off), b->addr);
                    return -EIO;
                }
                int ar = add_bad_page(b, uint32_t(off), ps);
                if (ar != 0) {
                    printf("[%s] Adding known bad page to block failed.\n", "scan_block");
                    return ar;
                }
            }
            // Provisional free space for add_block_entry's checks; used_end now lies past the
            // header page.
            b->state = VREX_BLOCK_VALID;
            b->free = capacity(ctx);
            used_end = ps;
            continue;
        }
        // Known bad pages are passed over without reading their spare bytes.
        if (page_known_bad(b, page * ps, ps))
            continue;
        VrexOobRecord o;
        // The auto layout returns only the free spare bytes, where the entry records live.
        int r = read_spare(ctx, addr, reinterpret_cast<uint8_t *>(&o), sizeof o, MTD_OOB_AUTO);
        if (r == -EBADMSG) {
            // One damaged page does not cost the block: what lies on it is
            // lost, the rest is still found.
            printf("[%s] read failed\n", "scan_page");
            // The damaged page still counts as used so new writes land past it.
            used_end = (page + 1) * ps;
            continue;
        }
        if (r != 0) {
            printf("[%s] read failed\n", "scan_page");
            return r;
        }
        uint32_t id = get_be32(o.id);
        // Only erased pages leave used_end unchanged; an ID of 0 marks the page used but has no
        // entry to parse.
        if (id != ID_UNWRITTEN)
            used_end = (page + 1) * ps;
        if (id != 0 && id != ID_UNWRITTEN)
            parse_entry_oob(ctx, b, page, o);
    }
    // Writes never start before page 1.
    b->write_offset = used_end < ps ? ps : used_end;
    // Free space is what lies past the write offset minus four reserved pages: 64 pages of 2048
    // bytes with write_offset 20480 give 131072 - 20480 - 8192 = 102400; too little gives 0.
    b->free = bs >= b->write_offset + 4 * ps ? bs - b->write_offset - 4 * ps : 0;
    return 0;
}

// Frees the block's entries, then unlinks and frees the block record itself.
void free_block(VrexBlock *b) {
    FOR_EACH_SAFE(p, n, &b->entries)
    free_entry(entry_of_block_link(p));
    list_unlink(&b->list);
    kfree(b);
}

void clear_index(VrexContext *ctx) {
    // Owners are cleared first so destroy_chain and free_entry never reach back into an ID being
    // torn down.
    FOR_EACH_SAFE(p, n, &ctx->ids) {
        VrexId *o = id_of(p);
        FOR_EACH_SAFE(q, m, &o->chains) {
            VrexChain *c = chain_of(q);
            c->owner = nullptr;
            destroy_chain(c);
        }
        o->active = nullptr;
        list_unlink(&o->list);
        kfree(o);
    }
    // After the safe walk the list must be empty; anything left is reported.
    if (!list_empty(&ctx->ids))
        printf("[%s] BUG on %d\n", "clear_index", 2103);
}

// Every block record is freed here and only here, once.
void clear_blocklist(VrexContext *ctx) {
    FOR_EACH_SAFE(p, n, &ctx->blocks) {
        VrexBlock *b = block_of(p);
        // clear_index runs first and free_entry unlinks each entry from its block, so entries
        // still here mean one was never in the index.
        if (!list_empty(&b->entries))
            printf("[%s] BUG on %d\n", "clear_blocklist", 2128);
        free_block(b);
    }
}

// Index before blocks: entries hold pointers to their blocks and update their live counts when
// freed.
void clear_all(VrexContext *ctx) {
    clear_index(ctx);
    clear_blocklist(ctx);
}

int add_block_to_index(VrexContext *ctx, VrexBlock *b) {
    // Safe walk, since add_entry_to_index may free the entry it is given; its own failures are not
    // reported back here.
    FOR_EACH_SAFE(p, n, &b->entries) {
        VrexEntry *e = entry_of_block_link(p);
        VrexId *o = get_index_object(ctx, e->id);
        if (!o) {
            printf("[%s] error fetching index object for ID 0x%x\n", "add_block_to_index", e->id);
            return -ENOMEM;
        }
        add_entry_to_index(ctx, o, e);
    }
    return 0;
}

// After all blocks: the newest complete chain of each ID is its value;
// everything else is given back.
void settle_ids(VrexContext *ctx) {
    // Chains are kept sorted by ascending revision, so walking backwards meets the newest first
    // and the first complete one found is kept.
    for (ListHead *p = ctx->ids.next; p != &ctx->ids; p = p->next) {
        VrexId *o = id_of(p);
        VrexChain *best = nullptr;
        for (ListHead *q = o->chains.prev; q != &o->chains; q = q->prev) {
            VrexChain *c = chain_of(q);
            if (c->revision > o->highest_revision)
                o->highest_revision = c->revision;
            // Whatever check_chain_complete writes into o->active is overwritten just below.
            check_chain_complete(c); // sets the flag only: the choice is made here
            if (c->complete && !best)
                best = c;
        }
        o->active = best;
        o->active_revision = best ? best->revision : 0;
        // Each other chain drops its single reference and is destroyed; the kept chain stays with
        // refcount 1.
        FOR_EACH_SAFE(q, m, &o->chains) {
            VrexChain *c = chain_of(q);
            if (c != best)
                release_segment_chain(c);
        }
    }
}

} // namespace

// ---------------------------------------------------------------- pool

void *kzalloc(size_t) {
    // First-fit search from the lowest possibly free slot; the size asked for is ignored and the
    // slot is zeroed.
    for (uint32_t i = pool_first_free; i < VREX_POOL_OBJECTS; i++) {
        if (!pool_used[i]) {
            pool_used[i] = 1;
            pool_first_free = i + 1;
            pool_count++;
            uint8_t *obj = pool + size_t(i) * OBJECT_SIZE;
            memset(obj, 0, OBJECT_SIZE);
            return obj;
        }
    }
    // With the pool full the hint moves to the end, so later calls fail at once until a kfree
    // lowers it.
    pool_first_free = VREX_POOL_OBJECTS;
    return nullptr;
}

void kfree(const void *object) {
    auto p = reinterpret_cast<uintptr_t>(object);
    auto start = reinterpret_cast<uintptr_t>(pool);
    if (p < start || p >= start + sizeof pool)
        return; // outside the pool, the page buffer and its neighbour included
    uintptr_t off = p - start;
    // A pointer inside the pool but not at a slot start is reported and ignored.
    if (off % OBJECT_SIZE != 0) {
        printf("{%s} ERROR: free 0x%x\n", "kfree", uint32_t(p));
        return;
    }
    uint32_t i = uint32_t(off / OBJECT_SIZE);
    // Freeing a slot that is not in use is reported and leaves the count unchanged.
    if (!pool_used[i]) {
        printf("{%s} ERROR: free 0x%x\n", "kfree", uint32_t(p));
        return;
    }
    pool_used[i] = 0;
    pool_count--;
    // Keeps the hint at or below the lowest free slot.
    if (i < pool_first_free)
        pool_first_free = i;
}

uint32_t vrex_pool_in_use() { return pool_count; }

// ---------------------------------------------------------------- index

VrexId *get_index_object(VrexContext *ctx, uint32_t id) {
    // IDs are kept in ascending order: the walk stops at the first larger ID, and a new object is
    // inserted before it, e.g. 1, 5, 9 with 7 looked up gives 1, 5, 7, 9.
    ListHead *p = ctx->ids.next;
    for (; p != &ctx->ids; p = p->next) {
        VrexId *o = id_of(p);
        if (o->id == id)
            return o;
        if (o->id > id)
            break;
    }
    auto *o = static_cast<VrexId *>(kzalloc(sizeof(VrexId)));
    if (!o)
        return nullptr;
    o->id = id;
    list_init(&o->chains);
    list_insert_before(&o->list, p);
    return o;
}

// The entry's size leaves its block's live count; an underflow is reported and clamped to 0.
void free_entry(VrexEntry *e) {
    if (VrexBlock *b = e->block) {
        // The entry that kept the block from being recycled may be this one.
        if (b->state == VREX_BLOCK_UNMOVABLE)
            b->state = VREX_BLOCK_VALID;
        if (b->live < e->size) {
            printf("[%s] BUG on %d\n", "free_entry", 1558);
            b->live = 0;
        } else {
            b->live -= e->size;
        }
    }
    // Removed from all three lists before its slot goes back to the pool.
    list_unlink(&e->aux);
    list_unlink(&e->in_block);
    list_unlink(&e->in_chain);
    kfree(e);
}

// Entries are sorted by segment. A lone SEGMENT_DELETE entry with next 0 is complete; otherwise
// segment 0 must come first, each next must equal the following segment, and the last next must be
// 0, e.g. segments 0, 4, 9 with next 4, 9, 0.
VrexChain *check_chain_complete(VrexChain *c) {
    if (list_empty(&c->entries))
        return nullptr;
    VrexEntry *first = entry_of_chain_link(c->entries.next);
    bool complete;
    if (c->entries.next == c->entries.prev && first->segment == SEGMENT_DELETE) {
        complete = first->next == 0;
    } else {
        complete = first->segment == 0;
        for (ListHead *p = c->entries.next; complete && p != &c->entries; p = p->next) {
            VrexEntry *e = entry_of_chain_link(p);
            if (p->next == &c->entries)
                complete = e->next == 0;
            else
                complete = e->next == entry_of_chain_link(p->next)->segment;
        }
    }
    if (!complete)
        return nullptr;
    // The flag is only ever set here, never cleared.
    c->complete = 1;
    VrexId *o = c->owner;
    // A newly complete chain becomes active only if there is none or its revision is higher; the
    // one it displaces is returned for the caller to release.
    if (o && o->active != c && (!o->active || c->revision > o->active_revision)) {
        VrexChain *previous = o->active;
        o->active = c;
        o->active_revision = c->revision;
        return previous;
    }
    return nullptr;
}

// The last reference destroys the chain, unless it is its owner's active one: then the reference
// is put back and it is kept.
void release_segment_chain(VrexChain *c) {
    if (c->refcount == 0)
        return;
    if (--c->refcount > 0)
        return;
    if (c->owner && c->owner->active == c) {
        printf("[%s] Not freeing active segment chain for ID 0x%x, revision 0x%x!\n",
               "release_segment_chain", c->id, c->revision);
        c->refcount = 1;
        return;
    }
    destroy_chain(c);
}

// Chains are found or inserted in ascending revision order, entries in ascending segment order.
int add_entry_to_index(VrexContext *, VrexId *o, VrexEntry *e) {
    if (e->revision > o->highest_revision)
        o->highest_revision = e->revision;
    ListHead *p = o->chains.next;
    VrexChain *c = nullptr;
    for (; p != &o->chains; p = p->next) {
        VrexChain *x = chain_of(p);
        if (x->revision == e->revision) {
            c = x;
            break;
        }
        if (x->revision > e->revision)
            break;
    }
    if (!c) {
        c = static_cast<VrexChain *>(kzalloc(sizeof(VrexChain)));
        if (!c) {
            free_entry(e);
            return -ENOMEM;
        }
        c->refcount = 1;
        c->owner = o;
        c->id = o->id;
        c->revision = e->revision;
        list_init(&c->entries);
        list_insert_before(&c->list, p);
    }
    ListHead *q = c->entries.next;
    for (; q != &c->entries; q = q->next) {
        VrexEntry *x = entry_of_chain_link(q);
        // For a repeated segment the copy from the block with the higher or equal sequence wins;
        // the loser is freed and a losing new entry returns -EEXIST.
        if (x->segment == e->segment) {
            uint32_t old_seq = x->block ? x->block->sequence : 0;
            uint32_t new_seq = e->block ? e->block->sequence : 0;
            if (new_seq >= old_seq) {
                list_insert_before(&e->in_chain, q);
                e->chain = c;
                free_entry(x);
                return 0;
            }
            free_entry(e);
            return -EEXIST;
        }
        if (x->segment > e->segment)
            break;
    }
    list_insert_before(&e->in_chain, q);
    e->chain = c;
    // Only an entry ending its chain (next 0) can complete it.
    if (e->next != 0)
        return 0;
    VrexChain *displaced = check_chain_complete(c);
    // A complete chain that did not become active is older than the active one; releasing its only
    // reference destroys it, e included.
    if (c->complete && o->active != c) {
        release_segment_chain(c);
        return -EEXIST;
    }
    if (displaced)
        release_segment_chain(displaced);
    return 0;
}

// ---------------------------------------------------------------- format

int format_block(VrexContext *ctx, VrexBlock *b, uint32_t sequence) {
    const uint32_t ps = page_size(ctx);
    // Bad blocks and blocks still holding entries are never erased.
    if (b->state == VREX_BLOCK_BAD) {
        printf("[%s] Refusing to format bad block at address 0x%x\n", "format_block", b->addr);
        return -EBUSY;
    }
    if (!list_empty(&b->entries)) {
        printf("[%s] Block at address 0x%x still in use, aborting\n", "format_block", b->addr);
        return -EBUSY;
    }
    // Existing comment stands: the header lists at most three bad pages.
    if (b->bad_count > 3) {
        printf("[%s] Too many bad pages\n", "format_block");
        // Its header could not list them: the block is not used again in
        // this run, or recycling would pick it again and again.
        b->state = VREX_BLOCK_BAD;
        return -EIO;
    }
    EraseRequest req{};
    req.addr = b->addr;
    req.len = block_size(ctx);
    int r = ctx->mtd.erase(&ctx->mtd, &req);
    // Until the header is written the block counts as headerless, so any failure below leaves it
    // not VALID.
    b->state = VREX_BLOCK_NO_HEADER;
    if (r != 0 || req.state == MTD_ERASE_FAILED) {
        printf("[%s] erase operation of block at address 0x%x failed\n", "format_block", b->addr);
        return -EIO;
    }
    b->erase_count++;
    b->sequence = sequence;
    // The page is filled with 0xFF so bytes past the header stay as if erased.
    memset(page_buffer, 0xFF, ps);
    VrexBlockHeader h;
    memset(&h, 0xFF, sizeof h);
    memcpy(h.magic, BLOCK_MAGIC, sizeof h.magic);
    memcpy(h.format, BLOCK_FORMAT_WORDS, sizeof h.format);
    put_be32(h.sequence, sequence);
    put_be32(h.erase_count, b->erase_count);
    put_be32(h.sectors_per_page, ctx->sectors);
    put_be32(h.bad_page_count, b->bad_count);
    for (uint32_t i = 0; i < b->bad_count; i++)
        put_be64(h.bad_pages[i], b->bad_pages[i]);
    memcpy(page_buffer, &h, sizeof h);
    uint32_t page = 0;
    // Leading known bad pages are marked bad and the header goes to the first page after them,
    // e.g. bad offsets 0 and 2048 with 2048-byte pages put it on page 2.
    for (uint32_t i = 0; i < b->bad_count; i++) {
        if (b->bad_pages[i] == page * ps) {
            mark_page_bad(ctx, b->addr + page * ps);
            page++;
        }
    }
    size_t done = 0;
    r = ctx->mtd.write(&ctx->mtd, b->addr + page * ps, ps, &done, page_buffer);
    if (r != 0) {
        printf("[%s] writing the header of block at address 0x%x failed\n", "format_block",
               b->addr);
        return -EIO;
    }
    b->live = 0;
    // Writes begin on the page after the header.
    b->write_offset = (page + 1) * ps;
    b->state = VREX_BLOCK_VALID;
    b->free = capacity(ctx);
    if (sequence > ctx->max_sequence)
        ctx->max_sequence = sequence;
    return 0;
}

// ---------------------------------------------------------------- open

void vrex_attach_device(const NandMtd *device) {
    // The device description is copied, so later changes to the caller's struct are not seen.
    if (device)
        vrex_context.mtd = *device;
    else
        vrex_context.mtd = NandMtd{};
    // VREX_Init adds this to the partition start and points the context's base at the sum.
    device_base = device && device->base ? *device->base : 0;
    vrex_handle.ctx = device ? &vrex_context : nullptr;
}

int scan_mtd(VrexContext *ctx) {
    const uint32_t oob = ctx->mtd.oobavail;
    // Records per subpage times sectors decide whether the spare area can hold one record per
    // sector.
    const uint32_t per_sub = uint32_t(1) << ctx->mtd.subpage_sft;
    uint32_t fit = oob / OOB_RECORD_SIZE;
    if (per_sub < fit)
        fit = per_sub;
    if (oob < OOB_RECORD_SIZE * ctx->sectors || fit == 0) {
        printf(
            "[%s] subpage_sft: 0x%x, erasesize_shift: 0x%x, writesize_shift: 0x%x blocks: 0x%x\n",
            "scan_mtd", ctx->mtd.subpage_sft, ctx->mtd.erasesize_shift, ctx->mtd.writesize_shift,
            ctx->block_count);
        if (oob < OOB_RECORD_SIZE * ctx->sectors)
            printf("[%s] not enough free space in OOB\n", "scan_mtd");
        else
            printf("[%s] invalid OOB configuration\n", "scan_mtd");
        return -EINVAL;
    }
    // The generation changes on every scan that passes the spare check.
    ctx->generation++;
    for (uint32_t i = 0; i < ctx->block_count; i++) {
        auto *b = static_cast<VrexBlock *>(kzalloc(sizeof(VrexBlock)));
        if (!b) {
            printf("[%s] out of memory\n", "scan_mtd");
            clear_all(ctx);
            return -ENOMEM;
        }
        list_init(&b->entries);
        // Block addresses are relative to the partition; the device base comes through mtd.base.
        b->addr = i * block_size(ctx);
        int r = scan_block(ctx, b);
        // A block whose scan failed, bad ones included, is dropped entirely: neither indexed nor
        // formatted.
        if (r != 0) {
            printf("[%s] Error scanning block at address 0x%x\n", "scan_mtd", b->addr);
            FOR_EACH_SAFE(p, n, &b->entries)
            free_entry(entry_of_block_link(p));
            kfree(b);
            continue;
        }
        list_add_tail(&b->list, &ctx->blocks);
    }
    // A second pass, so formatting uses a max_sequence taken from every header; each format raises
    // it, so each formatted block gets a new higher sequence.
    FOR_EACH_SAFE(p, n, &ctx->blocks) {
        VrexBlock *b = block_of(p);
        if (b->state == VREX_BLOCK_NO_HEADER) {
            // Whatever such a block held is not the store's.
            FOR_EACH_SAFE(q, m, &b->entries)
            free_entry(entry_of_block_link(q));
            b->bad_count = 0;
            // A block that cannot be formatted is removed from the list and freed.
            if (format_block(ctx, b, ctx->max_sequence + 1) != 0) {
                printf("[%s] formatting block at address 0x%x failed.\n", "scan_mtd", b->addr);
                list_unlink(&b->list);
                kfree(b);
            }
        } else if (b->state == VREX_BLOCK_VALID) {
            // Running out of index objects tears down everything scanned so far.
            if (add_block_to_index(ctx, b) != 0) {
                printf("[%s] adding block number 0x%x to index failed.\n", "scan_mtd", b->sequence);
                clear_all(ctx);
                return -ENOMEM;
            }
        }
    }
    // Active chains are chosen only once every block is indexed, so revisions from all blocks are
    // compared.
    settle_ids(ctx);
    return 0;
}

// Reinitialises from scratch: the handle is null for the whole setup and set again only before the
// scan.
int VREX_Init() {
    VrexContext *ctx = &vrex_context;
    vrex_handle.ctx = nullptr;
    // lists_ready keeps clear_all off lists never initialised.
    if (ctx->lists_ready)
        clear_all(ctx);
    list_init(&ctx->blocks);
    list_init(&ctx->ids);
    ctx->lists_ready = 1;
    ctx->max_sequence = 0;
    // Without a spare-read hook or page and erase sizes there is no device to use.
    if (!ctx->mtd.read_oob || ctx->mtd.writesize == 0 || ctx->mtd.erasesize == 0)
        return -ENODEV;
    if (ctx->mtd.writesize > MOVE_ENTRY_BUFFERSIZE) {
        printf("[VREX-NAND] ERROR MOVE_ENTRY_BUFFERSIZE should 0x%x\n", ctx->mtd.writesize);
        return -EINVAL;
    }
    const PartitionRow &row = loader_state.rows[3];
    // The partition must be non-empty, start and end on erase-block boundaries, lie inside the
    // device, and an erase block must hold at least six pages.
    if (row.size == 0 || (row.start | row.size) & ctx->mtd.erasesize_mask ||
        uint64_t(row.start) + row.size > ctx->mtd.size ||
        ctx->mtd.erasesize < 6 * ctx->mtd.writesize) {
        printf("[%s] unusable partition 0x%x size 0x%x\n", "VREX_Init", row.start, row.size);
        return -EINVAL;
    }
    ctx->part_base = row.start + device_base;
    ctx->part_size = row.size;
    ctx->mtd.base = &ctx->part_base;
    ctx->page_buf = page_buffer;
    ctx->page_buf_size = sizeof page_buffer;
    // E.g. a partition of 0x100000 bytes with 0x20000-byte erase blocks gives 8 blocks.
    ctx->block_count = row.size / ctx->mtd.erasesize;
    ctx->pages_per_block = ctx->mtd.erasesize / ctx->mtd.writesize;
    // One sector per page, so sector size, shift and mask are the page's.
    ctx->sectors = 1;
    ctx->sector_size = ctx->mtd.writesize;
    ctx->sector_shift = ctx->mtd.writesize_shift;
    ctx->sector_mask = ctx->mtd.writesize_mask;
    vrex_handle.ctx = ctx;
    int r = scan_mtd(ctx);
    // A failed scan leaves the handle null, so Reindex refuses to run.
    if (r != 0)
        vrex_handle.ctx = nullptr;
    return r;
}

// Rebuilds the index from flash for a context that VREX_Init or attach has set.
int VREX3_NAND_Reindex() {
    VrexContext *ctx = vrex_handle.ctx;
    if (!ctx) {
        printf("[%s] Context not initialised\n", "VREX3_NAND_Reindex");
        return -ENODEV;
    }
    printf("[%s] called\n", "VREX3_NAND_Reindex");
    // Index and block records are dropped before the rescan; if it fails, the handle stays set but
    // the lists are left empty.
    clear_all(ctx);
    ctx->max_sequence = 0;
    int r = scan_mtd(ctx);
    if (r != 0)
        printf("[%s] Re-scanning MTD failed!\n", "VREX3_NAND_Reindex");
    return r;
}

} // namespace olm
