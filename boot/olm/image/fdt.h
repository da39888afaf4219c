// The device tree the loader hands to the kernel: a blob read into a tree
// of nodes and properties, edited, and written out again as a version-17
// blob. Everything lives in fixed pools, one tree at a time; a pool reset
// (or the next fdt_unflatten) drops the whole tree. Node and property names
// compare without regard to letter case.
#ifndef OLM_IMAGE_FDT_H
#define OLM_IMAGE_FDT_H

#include <stddef.h>
#include <stdint.h>

namespace olm {

constexpr uint32_t FDT_NODE_POOL_SIZE = 0x20000;
constexpr uint32_t FDT_STRUCT_BUFFER_SIZE = 0x10000; // header, map and structure block
constexpr uint32_t FDT_STRINGS_BUFFER_SIZE = 0x10000;
constexpr uint32_t FDT_POOL_ALIGN = 4;
// Deepest nesting a blob may have (the root is level 1); the reader's
// recursion on the loader's stack ends there.
constexpr unsigned FDT_MAX_DEPTH = 32;

// Records refer to each other, to their names and to their data by place in
// the node pool (its byte offset + 1; 0 is none), never by pointer: a tree
// takes the same pool bytes in olm_sim as on the device, so the pool runs
// out at the same tree on both. The accessors below turn them into
// pointers.
using fdt_ref = uint32_t;

// Two link words of a circular doubly linked list. A list head is one of
// these whose links refer to itself while the list is empty.
struct fdt_link {
    fdt_ref next;
    fdt_ref prev;
};

struct fdt_prop {
    fdt_link link; // first: a list entry is its property
    uint32_t len;
    fdt_ref name;
    fdt_ref data; // len bytes (none when len is 0)
};
static_assert(sizeof(fdt_prop) == 20);

struct fdt_node {
    fdt_link sibling; // first: a child list entry is its node
    fdt_link props;
    fdt_link children;
    fdt_ref name;
    fdt_ref parent; // none for the root and for nodes not yet added
};
static_assert(sizeof(fdt_node) == 32);

const char *fdt_node_name(const fdt_node *node);
fdt_node *fdt_node_parent(const fdt_node *node);
const char *fdt_prop_name(const fdt_prop *prop);
const uint8_t *fdt_prop_data(const fdt_prop *prop); // null when len is 0
// Lists in order: the first entry, and the one after an entry (null at the
// end).
fdt_prop *fdt_prop_first(const fdt_node *node);
fdt_prop *fdt_prop_next(const fdt_node *node, const fdt_prop *prop);
fdt_node *fdt_child_first(const fdt_node *node);
fdt_node *fdt_child_next(const fdt_node *parent, const fdt_node *child);

// The tree's anchors: the root, and /chosen, /memory and /reserved-memory
// once found or created. fdt_pools_reset clears them; fdt_unflatten sets the
// root (a caller building a tree anew sets it itself), the hand-over the
// others.
struct FdtAnchors {
    fdt_node *root;
    fdt_node *chosen;
    fdt_node *memory;
    fdt_node *reserved_memory;
};
extern FdtAnchors fdt_anchors;

// Bytes of one emit buffer that hold the blob's part.
struct FdtRange {
    const uint8_t *data;
    uint32_t size;
};

void fdt_pools_reset();
// n bytes from the node pool, or null when it cannot hold them.
void *fdt_alloc(uint32_t n);
uint32_t fdt_pool_used();

fdt_node *fdt_node_create(const char *name);
// A property with copies of name and len bytes of data; null for no name,
// for data null with len above 0, or when the pool is exhausted.
fdt_prop *fdt_prop_create(const char *name, const void *data, uint32_t len);
int fdt_node_add(fdt_node *child, fdt_node *parent);
int fdt_prop_add(fdt_prop *prop, fdt_node *node);
// Sets the node's property of that name (the first one, should a blob carry
// several): an absent one is created and appended; different bytes or
// length take a fresh copy of the data from the pool; identical bytes leave
// the property as it is. 0, or -1 (no node or name, pool exhausted).
int fdt_prop_set(fdt_node *node, const char *name, const void *data, uint32_t len);
int fdt_prop_remove(fdt_node *node, const char *name);
// The node's first property of that name, or null.
fdt_prop *fdt_prop_find(const fdt_node *node, const char *name);
// The first node of that name, or with a "compatible" entry equal to the
// text, in depth-first pre-order from the root (the root included).
fdt_node *fdt_find_node(const char *name);
fdt_node *fdt_find_compatible(const char *text);

// Resets the pools and reads the blob, which must lie within the limit
// bytes readable at blob, into a new tree: the root, or null. The outs
// (each may be null) get the first nodes "chosen", "memory" and
// "reserved-memory" met below a parent not named "/".
fdt_node *fdt_unflatten(const void *blob, uint32_t limit, fdt_node **chosen, fdt_node **memory,
                        fdt_node **reserved_memory);

// Flattens the tree below root into the emit buffers: structure holds the
// header, the reservation map and the structure block, strings the strings
// block; the blob is the one followed by the other. 0, or -1 with both
// ranges empty when the tree does not fit.
int fdt_emit(const fdt_node *root, FdtRange *structure, FdtRange *strings);
// fdt_emit, then the blob copied to dest when it takes at most room bytes:
// its size, or -1 with dest untouched. dest may hold the blob the tree was
// read from.
int32_t fdt_emit_to(const fdt_node *root, void *dest, uint32_t room);

} // namespace olm

#endif
