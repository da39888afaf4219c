// The device tree library: the node pool, the tree's lists, the reader of
// blobs and the writer of version-17 blobs.
#include "image/fdt.h"

#include "core/rt.h"
#include "image/fdt_blob.h"
#include "image/fdt_format.h"

namespace olm {

// Holds the root of the tree the last successful fdt_unflatten built. fdt_pools_reset clears it,
// and the searches below start from it.
FdtAnchors fdt_anchors;

namespace {

// All nodes, properties, names and property data live here. fdt_alloc hands space out from the
// front and never gives any back one by one, and references into the pool are offsets plus one.
alignas(8) uint8_t node_pool[FDT_NODE_POOL_SIZE];
// Bytes handed out so far, rounded up to FDT_POOL_ALIGN after every allocation.
uint32_t node_pool_used;
// Output of fdt_emit: the header at the front, then the structure block from
// FDT_EMIT_OFF_DT_STRUCT on.
alignas(8) uint8_t struct_buffer[FDT_STRUCT_BUFFER_SIZE];
// The emitted blob's property names, appended in the order the properties are written.
alignas(8) uint8_t strings_buffer[FDT_STRINGS_BUFFER_SIZE];

// What a removed element's links are overwritten with, so that a stale
// reference shows in a dump instead of leading into the live list (neither
// is the place of a record: those are 4-byte aligned).
constexpr fdt_ref REMOVED_NEXT = 0xDEAD;
constexpr fdt_ref REMOVED_PREV = 0xBEEF;

// Reference 0 is no record; any other reference is one past its pool offset, so ref 1 is
// node_pool[0].
uint8_t *place(fdt_ref r) { return r ? node_pool + (r - 1) : nullptr; }
// The inverse of place. It holds only for pointers into node_pool, where every list head and entry
// lives.
fdt_ref ref_of(const void *p) {
    return p ? fdt_ref(static_cast<const uint8_t *>(p) - node_pool) + 1 : 0;
}
fdt_link *link_at(fdt_ref r) { return reinterpret_cast<fdt_link *>(place(r)); }
// The link is the record's first member.
fdt_node *node_at(fdt_ref r) { return reinterpret_cast<fdt_node *>(place(r)); }
fdt_prop *prop_at(fdt_ref r) { return reinterpret_cast<fdt_prop *>(place(r)); }

// A circular list: an empty head points to itself both ways, so no link within a list is ever 0.
void list_init(fdt_link *head) { head->next = head->prev = ref_of(head); }

// Inserts before the head, that is at the tail, so lists keep the order entries were added.
// head->prev is the last entry, or the head itself when the list is empty, so the first append
// links head and entry to each other both ways.
void list_append(fdt_link *head, fdt_link *entry) {
    const fdt_ref h = ref_of(head), e = ref_of(entry);
    entry->prev = head->prev;
    entry->next = h;
    link_at(head->prev)->next = e;
    head->prev = e;
}

// Joins the neighbours and overwrites the entry's own links. The record itself stays in the pool.
void list_unlink(fdt_link *entry) {
    link_at(entry->prev)->next = entry->next;
    link_at(entry->next)->prev = entry->prev;
    entry->next = REMOVED_NEXT;
    entry->prev = REMOVED_PREV;
}

// The entry after r in the list headed by head, or none at its end.
fdt_ref list_next(const fdt_link *head, fdt_ref r) {
    const fdt_ref next = link_at(r)->next;
    return next == ref_of(head) ? 0 : next;
}

// 0 for an empty list, as list_next gives at the end, so callers stop on a null pointer.
fdt_ref list_first(const fdt_link *head) { return head->next == ref_of(head) ? 0 : head->next; }

// 0 when the pool is full, since ref_of maps the null result to 0.
fdt_ref pool_copy(const void *src, uint32_t n) {
    void *dst = fdt_alloc(n);
    if (dst)
        memcpy(dst, src, n);
    return ref_of(dst);
}

// The node after n in depth-first pre-order below root, or null.
const fdt_node *next_preorder(const fdt_node *n, const fdt_node *root) {
    // A child comes first. Failing that, the walk climbs from n toward root and takes the first
    // next sibling it finds, never leaving the subtree below root. For root { A { A1 }, B } the
    // order is root, A, A1, B, then null.
    if (fdt_node *child = fdt_child_first(n))
        return child;
    for (; n != root && n->parent; n = node_at(n->parent))
        if (fdt_node *sibling = fdt_child_next(node_at(n->parent), n))
            return sibling;
    return nullptr;
}

// compatible holds strings one after another, each with its NUL, and text matches an entry only
// whole and only with that entry's NUL inside the property. For "a,b\0c\0" and text "c", the first
// entry is 3 long where 1 is wanted, so at moves to 4 and "c" matches. A last entry without a NUL
// makes strnlen stop at the end, fails len < n_left and ends the loop.
bool has_compatible(const fdt_node *n, const char *text) {
    const fdt_prop *p = fdt_prop_find(n, "compatible");
    if (!p || !p->len)
        return false;
    const char *list = reinterpret_cast<const char *>(fdt_prop_data(p));
    const size_t want = strlen(text) + 1;
    for (uint32_t at = 0; at < p->len;) {
        const char *entry = list + at;
        const uint32_t n_left = p->len - at, len = uint32_t(strnlen(entry, n_left));
        if (len + 1 == want && len < n_left && memcmp(entry, text, want) == 0)
            return true;
        at += len + 1;
    }
    return false;
}

// n rounded up to a multiple of 4, without wrapping.
uint64_t padded_size(uint32_t n) { return (uint64_t(n) + 3) & ~uint64_t(3); }

// ---- Reading a blob ----

struct Outs {
    // Where unflattening stores the chosen, memory and reserved-memory nodes it meets. None of
    // these pointers is null, because fdt_unflatten points any the caller left out at a local
    // slot.
    fdt_node **chosen, **memory, **reserved_memory;
};

// Skips the top node and any node whose parent is named "/". Otherwise the name is compared
// without case and fills only a slot that is still null, so the first such node in blob order
// wins, and a slot the caller did not set to null is never written.
void note_anchor(fdt_node *node, const fdt_node *parent, const Outs &outs) {
    if (!parent || stricmp(fdt_node_name(parent), "/") == 0)
        return;
    const char *name = fdt_node_name(node);
    fdt_node **out = stricmp(name, "chosen") == 0            ? outs.chosen
                     : stricmp(name, "memory") == 0          ? outs.memory
                     : stricmp(name, "reserved-memory") == 0 ? outs.reserved_memory
                                                             : nullptr;
    if (out && !*out)
        *out = node;
}

// Reads the node at *pos (its FDT_BEGIN_NODE) and everything below it,
// leaving *pos after its FDT_END_NODE. Any token, name, length or name
// offset outside its block, or nesting past FDT_MAX_DEPTH, fails the node.
fdt_node *unflatten_node(const FdtBlob &b, uint32_t *pos, fdt_node *parent, unsigned depth,
                         const Outs &outs) {
    static const char fn[] = "fdt_unflatten_node";
    uint32_t token;
    // The top node is read at depth 1. A token that cannot be read fails the node without a
    // message.
    if (depth > FDT_MAX_DEPTH || !fdt_blob_token(b, *pos, &token))
        return nullptr;
    if (token != FDT_BEGIN_NODE) {
        printf("[%s] ERROR, Expected a BEGIN_NODE (%i) but read %x!\n", fn, FDT_BEGIN_NODE, token);
        return nullptr;
    }
    *pos += 4;
    // A name that cannot be read fails the node before anything is allocated.
    const char *name = fdt_blob_name(b, pos);
    if (!name)
        return nullptr;
    // From here on, a failure returns null but leaves what was made allocated in the pool and
    // linked to its parent; fdt_unflatten then gives up the whole tree.
    fdt_node *node = fdt_node_create(name);
    if (!node)
        return nullptr;
    note_anchor(node, parent, outs);
    // The top node gets no parent; every other node joins its parent's children in blob order.
    if (parent)
        fdt_node_add(node, parent);

    // All properties must come before the children. This loop takes only FDT_PROP tokens, and the
    // loop after it accepts only FDT_END_NODE and FDT_BEGIN_NODE, so any other token there, a
    // property after a child included, fails the node.
    while (fdt_blob_token(b, *pos, &token) && token == FDT_PROP) {
        FdtBlobProp p;
        if (!fdt_blob_prop(b, pos, &p))
            return nullptr;
        fdt_prop *prop = fdt_prop_create(p.name, p.data, p.len);
        if (!prop)
            return nullptr;
        fdt_prop_add(prop, node);
    }
    for (;;) {
        if (!fdt_blob_token(b, *pos, &token))
            return nullptr;
        if (token == FDT_END_NODE) {
            *pos += 4;
            return node;
        }
        if (token != FDT_BEGIN_NODE) {
            printf("[%s] ERROR! This line should not be reached\n", fn);
            return nullptr;
        }
        // Each child is read one level deeper, and its failure fails every node above it.
        if (!unflatten_node(b, pos, node, depth + 1, outs)) {
            printf("[%s] ERROR! Couldn't unflat child node\n", fn);
            return nullptr;
        }
    }
}

// ---- Writing a blob ----

struct Emitter {
    // Write position in struct_buffer, counted from the buffer's start with the header included,
    // so it starts at FDT_EMIT_OFF_DT_STRUCT.
    uint32_t struct_used;
    // Length of the strings block so far, which is also the name offset the next property records.
    uint32_t strings_used;

    // Compares against the space left instead of adding to struct_used, and takes a 64-bit size,
    // so no large length can wrap past the check.
    bool struct_room(uint64_t n) const { return n <= FDT_STRUCT_BUFFER_SIZE - struct_used; }

    // Writes big-endian without a check, so each caller checks the room first.
    void word(uint32_t v) {
        fdt_put_be32(struct_buffer + struct_used, v);
        struct_used += 4;
    }

    // The bytes and zeros up to the next multiple of 4 (the buffer is clear).
    void padded(const void *src, uint32_t n) {
        memcpy(struct_buffer + struct_used, src, n);
        // Advances by n rounded up to 4, so the next record starts aligned.
        struct_used += fdt_pad4(n);
    }

    // The token plus the name and its NUL, padded to 4: "cpus" takes 4 + 8 = 12 bytes.
    bool begin_node(const fdt_node *n) {
        const char *name = fdt_node_name(n);
        const uint32_t len = strlen(name);
        if (!struct_room(4 + padded_size(len + 1))) {
            printf("[%s] Ran out of structure buffer space on node %s\n", "fdt_emit_node", name);
            return false;
        }
        word(FDT_BEGIN_NODE);
        padded(name, len + 1);
        return true;
    }

    // Writes FDT_END_NODE or, after the root, FDT_END.
    bool end(const fdt_node *n, uint32_t token) {
        if (!struct_room(4)) {
            printf("[%s] Ran out of structure buffer space on node %s\n", "fdt_emit_node",
                   fdt_node_name(n));
            return false;
        }
        word(token);
        return true;
    }

    // Three words (token, length and name offset), then the padded data. The room in both blocks
    // is checked before anything is written. Names are not shared: two "reg" properties add
    // "reg\0" twice, 8 bytes.
    bool prop(const fdt_prop *p) {
        static const char fn[] = "fdt_emit_prop";
        const char *name = fdt_prop_name(p);
        const uint32_t name_len = strlen(name);
        if (!struct_room(FDT_PROP_HEADER + padded_size(p->len))) {
            printf("[%s] Ran out of structure buffer space on prop %s\n", fn, name);
            return false;
        }
        if (name_len + 1 > FDT_STRINGS_BUFFER_SIZE - strings_used) {
            printf("[%s] Ran out of property name buffer space on prop %s\n", fn, name);
            return false;
        }
        word(FDT_PROP);
        word(p->len);
        word(strings_used);
        // A property of length 0 gets only its header, with no data bytes.
        if (p->len)
            padded(fdt_prop_data(p), p->len);
        memcpy(strings_buffer + strings_used, name, name_len + 1);
        strings_used += name_len + 1;
        return true;
    }

    // Properties come out in list order, the order they were added, and the first that does not
    // fit fails the node.
    bool props(const fdt_node *n) {
        for (const fdt_prop *p = fdt_prop_first(n); p; p = fdt_prop_next(n, p)) {
            if (!prop(p)) {
                printf("[%s] fdt_emit_prop() failed for property %s on node %s\n", "fdt_emit_node",
                       fdt_prop_name(p), fdt_node_name(n));
                return false;
            }
        }
        return true;
    }

    // The tree below root, depth first, without recursion.
    bool tree(const fdt_node *root) {
        const fdt_node *n = root;
        for (;;) {
            if (!begin_node(n) || !props(n))
                return false;
            // Descends to the first child whenever there is one, so a node is closed only after
            // all its children.
            if (const fdt_node *child = fdt_child_first(n)) {
                n = child;
                continue;
            }
            // Closes n, then moves to its next sibling or, if it has none, climbs to the parent
            // and closes that too. For root { A } this writes BEGIN root, BEGIN A, END_NODE A,
            // END_NODE root and then FDT_END.
            for (;;) {
                if (!end(n, FDT_END_NODE))
                    return false;
                // The root's parent is never followed, so the walk ends at root even when root
                // sits inside a larger tree.
                if (n == root)
                    return end(n, FDT_END);
                const fdt_node *parent = node_at(n->parent);
                if (const fdt_node *sibling = fdt_child_next(parent, n)) {
                    n = sibling;
                    break;
                }
                n = parent;
            }
        }
    }
};

// Header fields live at the front of struct_buffer, so the header and the structure block leave
// fdt_emit as one range.
void put_header_field(size_t offset, uint32_t v) { fdt_put_be32(struct_buffer + offset, v); }

} // namespace

// Only the pool's use counter is reset, so every node and property pointer from before now refers
// to memory that the next allocations reuse.
void fdt_pools_reset() {
    node_pool_used = 0;
    fdt_anchors = {};
    memset(struct_buffer, 0, sizeof struct_buffer);
    memset(strings_buffer, 0, sizeof strings_buffer);
}

void *fdt_alloc(uint32_t n) {
    // Refuses an n equal to the space left as well as a larger one.
    if (n >= FDT_NODE_POOL_SIZE - node_pool_used)
        return nullptr;
    void *p = node_pool + node_pool_used;
    // Rounds the position up: with an alignment of 8, a position of 16 and an n of 5 give 24, so
    // the next record starts as aligned as this one.
    node_pool_used = (node_pool_used + n + FDT_POOL_ALIGN - 1) & ~(FDT_POOL_ALIGN - 1);
    return p;
}

uint32_t fdt_pool_used() { return node_pool_used; }

const char *fdt_node_name(const fdt_node *node) {
    return reinterpret_cast<const char *>(place(node->name));
}
// Null for the top node, whose parent reference is 0.
fdt_node *fdt_node_parent(const fdt_node *node) { return node_at(node->parent); }
const char *fdt_prop_name(const fdt_prop *prop) {
    return reinterpret_cast<const char *>(place(prop->name));
}
// Null for a property of length 0, whose data reference is 0.
const uint8_t *fdt_prop_data(const fdt_prop *prop) { return place(prop->data); }

// Null at the end of the list or for a node without properties; the child lists below behave the
// same way.
fdt_prop *fdt_prop_first(const fdt_node *node) { return prop_at(list_first(&node->props)); }
fdt_prop *fdt_prop_next(const fdt_node *node, const fdt_prop *prop) {
    return prop_at(list_next(&node->props, ref_of(prop)));
}
fdt_node *fdt_child_first(const fdt_node *node) { return node_at(list_first(&node->children)); }
fdt_node *fdt_child_next(const fdt_node *parent, const fdt_node *child) {
    return node_at(list_next(&parent->children, ref_of(child)));
}

// If the record is allocated but its name copy is not, the record stays taken in the pool. The new
// node has empty property and child lists and no parent until fdt_node_add.
fdt_node *fdt_node_create(const char *name) {
    static const char fn[] = "fdt_node_create";
    if (!name) {
        printf("[%s] no name given\n", fn);
        return nullptr;
    }
    auto *node = static_cast<fdt_node *>(fdt_alloc(sizeof(fdt_node)));
    const fdt_ref copy = node ? pool_copy(name, strlen(name) + 1) : 0;
    if (!copy) {
        printf("[%s] node %s: out of memory\n", fn, name);
        return nullptr;
    }
    node->sibling = {0, 0};
    list_init(&node->props);
    list_init(&node->children);
    node->name = copy;
    node->parent = 0;
    return node;
}

// A null name, or null data with a nonzero length, is refused without a message. Record, name and
// data are copied into the pool in that order, a failure leaves the earlier copies allocated, and
// a length of 0 stores no data.
fdt_prop *fdt_prop_create(const char *name, const void *data, uint32_t len) {
    static const char fn[] = "fdt_prop_create";
    if (!name || (!data && len))
        return nullptr;
    auto *prop = static_cast<fdt_prop *>(fdt_alloc(sizeof(fdt_prop)));
    if (!prop) {
        printf("[%s] prop %s: out of memory for node\n", fn, name);
        return nullptr;
    }
    const fdt_ref name_copy = pool_copy(name, strlen(name) + 1);
    if (!name_copy) {
        printf("[%s] prop %s: out of memory for name\n", fn, name);
        return nullptr;
    }
    const fdt_ref data_copy = len ? pool_copy(data, len) : 0;
    if (len && !data_copy) {
        printf("[%s] prop %s: out of memory for data (len = 0x%x)\n", fn, name, len);
        return nullptr;
    }
    // The link is left zero because the property joins no list until fdt_prop_add.
    prop->link = {0, 0};
    prop->len = len;
    prop->name = name_copy;
    prop->data = data_copy;
    return prop;
}

// Appends at the end of the parent's children, so children keep the order they were added.
int fdt_node_add(fdt_node *child, fdt_node *parent) {
    static const char fn[] = "fdt_node_add";
    if (!child) {
        printf("[%s] no child node given\n", fn);
        return -1;
    }
    if (!parent) {
        printf("[%s] no parent node given\n", fn);
        return -1;
    }
    list_append(&parent->children, &child->sibling);
    child->parent = ref_of(parent);
    return 0;
}

// Appends with no check on the name, so a node may hold two properties of the same name;
// fdt_prop_find and fdt_prop_remove reach only the first of them.
int fdt_prop_add(fdt_prop *prop, fdt_node *node) {
    static const char fn[] = "fdt_prop_add";
    if (!prop) {
        printf("[%s] no prop given\n", fn);
        return -1;
    }
    if (!node) {
        printf("[%s] no parent node given\n", fn);
        return -1;
    }
    list_append(&node->props, &prop->link);
    return 0;
}

// Names compare without case, and the first match in list order is returned.
fdt_prop *fdt_prop_find(const fdt_node *node, const char *name) {
    if (!node || !name)
        return nullptr;
    for (fdt_prop *p = fdt_prop_first(node); p; p = fdt_prop_next(node, p))
        if (stricmp(fdt_prop_name(p), name) == 0)
            return p;
    return nullptr;
}

// An equal value returns 0 without allocating. A different value gets a fresh copy in the pool
// while the old bytes stay where they were, and a length of 0 drops the data reference.
int fdt_prop_set(fdt_node *node, const char *name, const void *data, uint32_t len) {
    if (!node || !name || (!data && len))
        return -1;
    fdt_prop *prop = fdt_prop_find(node, name);
    if (!prop) {
        prop = fdt_prop_create(name, data, len);
        return prop ? fdt_prop_add(prop, node) : -1;
    }
    if (prop->len == len && (len == 0 || memcmp(fdt_prop_data(prop), data, len) == 0))
        return 0;
    // A fresh copy even when the old one would hold the new bytes: the data
    // may come from the old copy itself.
    const fdt_ref copy = len ? pool_copy(data, len) : 0;
    if (len && !copy) {
        printf("[%s] prop %s: out of memory for data (len = 0x%x)\n", "fdt_prop_set", name, len);
        return -1;
    }
    prop->data = copy;
    prop->len = len;
    return 0;
}

// Unlinks only the first property of that name, and returns -1 for a null node, a null name or no
// such property. Its pool space is not reused.
int fdt_prop_remove(fdt_node *node, const char *name) {
    fdt_prop *prop = fdt_prop_find(node, name);
    if (!prop)
        return -1;
    list_unlink(&prop->link);
    return 0;
}

// Searches in pre-order from the root the last fdt_unflatten set, so with no tree it finds
// nothing. Names compare whole and without case, so a name with a unit address must be given with
// that address.
fdt_node *fdt_find_node(const char *name) {
    const fdt_node *root = fdt_anchors.root;
    if (!name)
        return nullptr;
    for (const fdt_node *n = root; n; n = next_preorder(n, root))
        if (stricmp(fdt_node_name(n), name) == 0)
            return const_cast<fdt_node *>(n);
    return nullptr;
}

// The same walk as fdt_find_node, returning the first node whose compatible list holds text as a
// whole entry.
fdt_node *fdt_find_compatible(const char *text) {
    const fdt_node *root = fdt_anchors.root;
    if (!text)
        return nullptr;
    for (const fdt_node *n = root; n; n = next_preorder(n, root))
        if (has_compatible(n, text))
            return const_cast<fdt_node *>(n);
    return nullptr;
}

fdt_node *fdt_unflatten(const void *blob, uint32_t limit, fdt_node **chosen, fdt_node **memory,
                        fdt_node **reserved_memory) {
    static const char fn[] = "fdt_unflatten";
    // The pools are reset first, so the previous tree is gone even when this blob fails.
    fdt_pools_reset();
    const auto *p = static_cast<const uint8_t *>(blob);
    if (!p || limit < 4) {
        printf("[%s] Error while unflattening the Device Tree!\n", fn);
        return nullptr;
    }
    const uint32_t magic = fdt_be32(p);
    if (magic != FDT_MAGIC) {
        uint32_t native;
        // The first four bytes as the machine stores them, printed beside the big-endian value.
        memcpy(&native, p, 4);
        printf("[%s] ERROR, FDT Magic doesn't match 0x%08x (0x%08x) != 0x%08x!\n", fn, magic,
               native, FDT_MAGIC);
        return nullptr;
    }
    // The version is read only if the blob is long enough to hold it, and an unknown version only
    // prints a message while reading goes on.
    if (limit >= offsetof(FdtHeader, version) + 4) {
        const uint32_t version = fdt_be32(p + offsetof(FdtHeader, version));
        if (version != 1 && version != 2 && version != 3 && version != 16 && version != 17)
            printf("[%s] Error unsupported Device Tree Version %i \n", fn, version);
    }
    FdtBlob b;
    // Null-initialised local slots stand in for out pointers the caller passed as null, so
    // note_anchor can always write.
    fdt_node *dummy[3] = {};
    const Outs outs{chosen ? chosen : &dummy[0], memory ? memory : &dummy[1],
                    reserved_memory ? reserved_memory : &dummy[2]};
    uint32_t pos = 0;
    // Reading starts with pos 0 at depth 1, and only once fdt_blob_blocks accepts the blob.
    fdt_node *root =
        fdt_blob_blocks(p, limit, &b) ? unflatten_node(b, &pos, nullptr, 1, outs) : nullptr;
    if (!root) {
        printf("[%s] Error while unflattening the Device Tree!\n", fn);
        return nullptr;
    }
    // The anchor is set only on success, so a failed call leaves none.
    fdt_anchors.root = root;
    return root;
}

// Both ranges are emptied first, so a failure leaves them empty, and the buffers are cleared so
// that padding and unwritten header fields are zero. The strings block's offset is where the
// structure ends: with the structure ending at 0x200 and 0x40 bytes of names, off_dt_strings is
// 0x200 and totalsize 0x240. The ranges point into static buffers that the next emit or pools
// reset overwrites.
int fdt_emit(const fdt_node *root, FdtRange *structure, FdtRange *strings) {
    *structure = {nullptr, 0};
    *strings = {nullptr, 0};
    if (!root)
        return -1;
    memset(struct_buffer, 0, sizeof struct_buffer);
    memset(strings_buffer, 0, sizeof strings_buffer);
    put_header_field(offsetof(FdtHeader, magic), FDT_MAGIC);
    put_header_field(offsetof(FdtHeader, off_dt_struct), FDT_EMIT_OFF_DT_STRUCT);
    put_header_field(offsetof(FdtHeader, off_mem_rsvmap), FDT_EMIT_OFF_MEM_RSVMAP);
    put_header_field(offsetof(FdtHeader, version), FDT_EMIT_VERSION);
    put_header_field(offsetof(FdtHeader, last_comp_version), FDT_EMIT_LAST_COMP_VERSION);
    put_header_field(offsetof(FdtHeader, boot_cpuid_phys), 0);
    Emitter e{FDT_EMIT_OFF_DT_STRUCT, 0};
    if (!e.tree(root))
        return -1;
    const uint32_t size_struct = e.struct_used - FDT_EMIT_OFF_DT_STRUCT;
    put_header_field(offsetof(FdtHeader, off_dt_strings), e.struct_used);
    put_header_field(offsetof(FdtHeader, size_dt_struct), size_struct);
    put_header_field(offsetof(FdtHeader, size_dt_strings), e.strings_used);
    put_header_field(offsetof(FdtHeader, totalsize), e.struct_used + e.strings_used);
    *structure = {struct_buffer, e.struct_used};
    *strings = {strings_buffer, e.strings_used};
    return 0;
}

// Copies the structure range, header included, and then the strings right after it, the layout
// fdt_emit's header describes. A blob larger than room returns -1 and leaves dest untouched;
// otherwise the byte count is returned.
int32_t fdt_emit_to(const fdt_node *root, void *dest, uint32_t room) {
    FdtRange structure, strings;
    if (fdt_emit(root, &structure, &strings) != 0)
        return -1;
    const uint32_t size = structure.size + strings.size;
    if (size > room) {
        printf("[%s] Blob of 0x%x bytes exceeds the 0x%x bytes it may take\n", "fdt_emit_to", size,
               room);
        return -1;
    }
    auto *out = static_cast<uint8_t *>(dest);
    memcpy(out, structure.data, structure.size);
    memcpy(out + structure.size, strings.data, strings.size);
    return int32_t(size);
}

} // namespace olm
