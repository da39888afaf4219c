// The Vrex store: a log-structured record store on the NAND partition of
// partition row 3. Values of numbered IDs are written as whole new
// revisions; an index in RAM, rebuilt by a scan at start, finds the newest
// complete revision of each ID. Every write is followed by recycling, which
// keeps more than two erased blocks available.
//
// Results are 0 or a negative errno value: -ENOENT not found, -EIO I/O or
// inconsistency, -ENOMEM out of pool objects, -EBUSY busy, -EEXIST already
// exists, -ENODEV no context, -EINVAL invalid, -ENOSPC no space, and the
// store's own VREX_EFINISHED, write finished.
#ifndef OLM_STORE_VREX_H
#define OLM_STORE_VREX_H

#include <stddef.h>
#include <stdint.h>

#include "core/errno.h"
#include "drivers/nand_mtd.h"

namespace olm {

constexpr uint32_t MOVE_ENTRY_BUFFERSIZE = 0x1000;
constexpr uint32_t VREX_POOL_OBJECTS = 0x3040;
constexpr uint32_t VREX_OBJECT_SIZE_TARGET = 68; // bytes per pool object on the 32-bit target

enum : int {
    VREX_EFINISHED = -29,
};

struct ListHead {
    ListHead *next;
    ListHead *prev;
};

struct VrexBlock;
struct VrexChain;
struct VrexId;

enum : uint32_t {
    VREX_BLOCK_NO_HEADER = 0,
    VREX_BLOCK_BAD = 1,
    // Formatted, but holding an entry that cannot be read for a move: its
    // entries stay indexed and readable, and until one of them is freed it
    // takes no writes and is not recycled (in RAM only).
    VREX_BLOCK_UNMOVABLE = 2,
    VREX_BLOCK_VALID = 3,
};

struct VrexBlock {
    ListHead list;
    ListHead entries; // in flash order
    uint32_t sectors;
    uint32_t bad_count;
    uint32_t bad_pages[4]; // page offsets in the block, ascending
    uint32_t state;
    uint32_t addr; // in the partition
    uint32_t sequence;
    uint32_t erase_count;
    uint32_t write_offset;
    uint32_t free;
    uint32_t live;
};

struct VrexEntry {
    ListHead aux;
    ListHead in_block;
    ListHead in_chain;
    VrexBlock *block;
    VrexChain *chain;
    uint32_t offset; // of its first page in the block
    uint32_t span; // first page to the end of the last, bad pages included
    uint32_t size; // pages x page size, bad pages excluded
    uint32_t id;
    uint32_t len;
    uint32_t reserved;
    uint32_t revision;
    uint32_t segment;
    uint32_t next;
};

struct VrexChain {
    ListHead list;
    ListHead entries; // by ascending segment number
    uint32_t refcount;
    VrexId *owner;
    uint32_t id;
    uint32_t revision;
    uint32_t complete;
};

struct VrexId {
    ListHead list;
    ListHead chains; // by ascending revision
    uint32_t id;
    uint32_t active_revision;
    uint32_t highest_revision;
    VrexChain *active;
};

#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(sizeof(VrexBlock) <= VREX_OBJECT_SIZE_TARGET);
static_assert(sizeof(VrexEntry) == VREX_OBJECT_SIZE_TARGET);
static_assert(sizeof(VrexChain) <= VREX_OBJECT_SIZE_TARGET);
static_assert(sizeof(VrexId) <= VREX_OBJECT_SIZE_TARGET);
#endif

struct VrexContext {
    NandMtd mtd; // the device's record, based at the partition start
    uint32_t part_base;
    uint32_t part_size;
    uint8_t *page_buf;
    uint32_t page_buf_size;
    uint32_t block_count;
    uint32_t pages_per_block;
    uint32_t sectors;
    uint32_t sector_size;
    uint32_t sector_shift;
    uint32_t sector_mask;
    uint32_t max_sequence;
    ListHead blocks;
    ListHead ids; // by ascending ID
    // Raised by every scan: streams begun before it are no longer valid.
    uint32_t generation;
    uint32_t lists_ready;
};

struct VrexHandle {
    VrexContext *ctx;
};

// Stream states; zero one before a new read or write.
struct VrexReadState {
    VrexEntry *entry;
    uint32_t offset;
    VrexChain *chain; // the reference the read holds
    uint32_t generation;
    uint32_t done;
};

struct VrexWriteState {
    VrexEntry *last;
    uint32_t finished;
    VrexChain *chain; // the reference a value of several segments holds
    uint32_t generation;
};

extern VrexContext vrex_context;
extern VrexHandle vrex_handle;

// Copies the device's record into the context and points the handle at it.
void vrex_attach_device(const NandMtd *device);
int VREX_Init();
int scan_mtd(VrexContext *ctx);
int VREX3_NAND_Reindex();

int VREX3_NAND_Read(VrexHandle *handle, VrexReadState *state, uint32_t id, uint8_t *buffer,
                    uint32_t *len);
// Ends a read before its end was reached and gives its reference back.
void VREX3_NAND_ReadEnd(VrexHandle *handle, VrexReadState *state);
int VREX3_NAND_Write(VrexHandle *handle, VrexWriteState *state, uint32_t id, const uint8_t *data,
                     uint32_t len, uint32_t *written, int final);
int VREX_Write(uint32_t id, const uint8_t *data, uint32_t len);
// Reads the active value of id, at most limit bytes of it, into buffer: 0
// with *len the bytes read, or the read's error (-ENOENT: absent or deleted).
int VREX_Read(uint32_t id, uint8_t *buffer, uint32_t limit, uint32_t *len);

int do_read(VrexContext *ctx, VrexEntry *entry, uint32_t offset, uint8_t *buffer, uint32_t *len);
VrexId *get_index_object(VrexContext *ctx, uint32_t id);
int add_entry_to_index(VrexContext *ctx, VrexId *id_object, VrexEntry *entry);
VrexChain *check_chain_complete(VrexChain *chain);
void release_segment_chain(VrexChain *chain);
void free_entry(VrexEntry *entry);
int format_block(VrexContext *ctx, VrexBlock *block, uint32_t sequence);
int count_free_blocks(VrexContext *ctx);
int recycle_blocks(VrexContext *ctx);

// Object pool.
void *kzalloc(size_t size);
void kfree(const void *object);
uint32_t vrex_pool_in_use();

} // namespace olm

#endif
