// The kernel's device tree: its blob for the board's sub-revision picked
// from the kernel's list, patched (memory, reserved memory, /chosen, the
// NAND partitions) and written back over the kernel's blobs.
//
// Everything the kernel image points at (its list, the pairs, the blobs) is
// read only where it lies in RAM. The patched blob goes over the kernel's
// blobs when it ends inside the range the kernel was loaded into (the rest
// may be memory the kernel clears), else into free RAM of the kernel's
// memory off everything in use: what is not usable counts as no device
// tree, never as a half-written one.
#include "board/board.h"
#include "board/cp15.h"
#include "core/loader.h"
#include "core/rt.h"
#include "image/fdt.h"
#include "image/fdt_format.h"
#include "image/handover.h"
#include "image/load_ranges.h"
#include "store/config.h"
#include "store/env.h"

namespace olm {
namespace {

// Offset of a partition node whose size is 0.
constexpr uint32_t PARTITION_NO_OFFSET = 0x8000000;
constexpr uint32_t PARTITION_NAME_SIZE = 56;

// Kernel addresses of the blobs by sub-revision (0 = none).
uint32_t dtb_table[DTB_TABLE_SIZE];

bool ram_holds(uint32_t phys, uint32_t length) {
    return phys >= RAM_PHYS_BASE &&
           uint64_t(phys) + length <= uint64_t(RAM_PHYS_BASE) + RAM_PHYS_SIZE;
}

// The aligned word at a physical address in RAM.
bool ram_word(uint32_t phys, uint32_t *out) {
    if ((phys & 3) || !ram_holds(phys, 4))
        return false;
    *out = *static_cast<const uint32_t *>(phys_to_virt(phys));
    return true;
}

uint32_t to_phys(uint32_t kernel_address) { return kernel_address - KERNEL_VIRT_OFFSET; }

// A blob's header and its totalsize bytes lie in RAM.
bool blob_usable(uint32_t phys) {
    if (!ram_holds(phys, sizeof(FdtHeader)))
        return false;
    const auto *header = static_cast<const uint8_t *>(phys_to_virt(phys));
    return fdt_be32(header) == FDT_MAGIC && fdt_be32(header + 4) >= sizeof(FdtHeader) &&
           ram_holds(phys, fdt_be32(header + 4));
}

// The pairs of the kernel's list in RAM, or null. The walk ends at the pair
// whose value is 0; a list that runs out of RAM first is none.
KernelDtbPair *dtb_list(uint32_t entry, uint32_t *pairs) {
    uint32_t pointer = 0, list = 0;
    if (!ram_word(entry + 4, &pointer) || !to_phys(pointer) || !ram_word(to_phys(pointer), &list))
        return nullptr;
    const uint32_t first = to_phys(list);
    if ((first & 3) || !ram_holds(first, sizeof(KernelDtbPair)))
        return nullptr;
    auto *p = static_cast<KernelDtbPair *>(phys_to_virt(first));
    for (uint32_t n = 0;; n++) {
        if (!ram_holds(first + n * sizeof(KernelDtbPair), sizeof(KernelDtbPair)))
            return nullptr;
        if (p[n].value == 0) {
            *pairs = n;
            return p;
        }
    }
}

bool is_blob_type(uint32_t type) {
    return type >= DTB_TYPE_BASE && type < DTB_TYPE_BASE + DTB_TABLE_SIZE;
}

// A blob placed in free RAM: page-aligned, and from 128 MiB into RAM on
// where the kernel's memory reaches that far (its early mapping covers it,
// and its own unpacking and zeroed data stay below), else as high below.
constexpr uint32_t DTB_PLACE_ALIGN = 0x1000;
constexpr uint32_t DTB_PLACE_FROM = RAM_PHYS_BASE + 0x08000000u;

struct Span {
    uint64_t lo, hi; // [lo, hi)
};

// What the blob must stay off: the ranges the image loaded, the loader's
// own memory and the reserved rows (the boot records among them).
uint32_t spans_in_use(Span *out, uint32_t max) {
    uint32_t n = 0;
    auto add = [&](uint64_t lo, uint64_t length) {
        if (length && n < max)
            out[n++] = {lo, lo + length};
    };
    for (uint32_t i = 0; i < load_range_count(); i++)
        add(load_range_at(i)->address, load_range_at(i)->length);
    add(OLM_MEMORY_BASE, OLM_BSS_END - OLM_MEMORY_BASE);
    for (uint32_t i = 0; i < reserved_memories.count; i++)
        add(reserved_memories.rows[i].address, reserved_memories.rows[i].size);
    return n;
}

// The first span in use that [lo, hi) meets, or null.
const Span *meets(const Span *used, uint32_t n, uint64_t lo, uint64_t hi) {
    for (uint32_t i = 0; i < n; i++)
        if (lo < used[i].hi && used[i].lo < hi)
            return &used[i];
    return nullptr;
}

uint64_t align_up(uint64_t a) { return (a + DTB_PLACE_ALIGN - 1) & ~uint64_t(DTB_PLACE_ALIGN - 1); }
uint64_t align_down(uint64_t a) { return a & ~uint64_t(DTB_PLACE_ALIGN - 1); }

// Free RAM for `size` bytes inside the kernel's memory (its first row, the
// one the loader gives), or 0.
uint32_t free_place(uint32_t size) {
    Span memory = {RAM_PHYS_BASE, uint64_t(RAM_PHYS_BASE) + config_ram_size()};
    if (memories.count)
        memory = {memories.rows[0].address,
                  uint64_t(memories.rows[0].address) + memories.rows[0].size};
    if (memory.lo < RAM_PHYS_BASE)
        memory.lo = RAM_PHYS_BASE;
    if (memory.hi > uint64_t(RAM_PHYS_BASE) + RAM_PHYS_SIZE)
        memory.hi = uint64_t(RAM_PHYS_BASE) + RAM_PHYS_SIZE;
    Span used[LOAD_RANGES_MAX + 1 + MAX_RESERVED_MEMORIES];
    const uint32_t n = spans_in_use(used, sizeof used / sizeof used[0]);
    // Upwards from the preferred start ...
    for (uint64_t at = align_up(memory.lo > DTB_PLACE_FROM ? memory.lo : DTB_PLACE_FROM);
         at + size <= memory.hi;) {
        const Span *in_use = meets(used, n, at, at + size);
        if (!in_use)
            return uint32_t(at);
        at = align_up(in_use->hi);
    }
    // ... else downwards below it, each step under the lowest span in the way.
    const uint64_t top = memory.hi < DTB_PLACE_FROM ? memory.hi : DTB_PLACE_FROM;
    if (top < memory.lo + size)
        return 0;
    for (uint64_t at = align_down(top - size); at >= memory.lo;) {
        uint64_t lowest = UINT64_MAX;
        for (uint32_t i = 0; i < n; i++)
            if (at < used[i].hi && used[i].lo < at + size && used[i].lo < lowest)
                lowest = used[i].lo;
        if (lowest == UINT64_MAX)
            return uint32_t(at);
        if (lowest < memory.lo + size)
            break;
        at = align_down(lowest - size);
    }
    return 0;
}

uint32_t no_device_tree(int restart) {
    printf("ERROR: No Valid Device Tree found, booting not possible\n");
    if (restart)
        soc_reset();
    return 0;
}

// The blob for the sub-revision, else the nearest lower one: its table
// index, or DTB_TABLE_SIZE.
uint32_t dtb_pick(uint32_t n) {
    if (n < DTB_TABLE_SIZE && dtb_table[n])
        return n;
    printf("Device Tree Blob for SubRevision %u not found.\n", n);
    for (uint32_t i = n < DTB_TABLE_SIZE ? n : DTB_TABLE_SIZE; i-- > 0;) {
        if (dtb_table[i]) {
            printf("Using Device Tree Blob of SubRevision %u \n", i);
            return i;
        }
    }
    return DTB_TABLE_SIZE;
}

// Only the pair of type 5 stays a blob pair, now naming the written blob;
// a list without one has its first blob pair take that role.
void dtb_list_update(KernelDtbPair *pairs, uint32_t count, uint32_t destination) {
    bool named = false;
    for (uint32_t i = 0; i < count; i++)
        named = named || pairs[i].type == DTB_TYPE_BASE;
    for (uint32_t i = 0; i < count; i++) {
        if (!is_blob_type(pairs[i].type))
            continue;
        if (!named || pairs[i].type == DTB_TYPE_BASE) {
            pairs[i] = {DTB_TYPE_BASE, destination + KERNEL_VIRT_OFFSET};
            named = true;
        } else {
            pairs[i].type = 0;
        }
    }
}

void put_cells(uint8_t *out, const uint32_t *cells, uint32_t n) {
    for (uint32_t i = 0; i < n; i++)
        fdt_put_be32(out + 4 * i, cells[i]);
}

// A child with "reg" = {address, size}; "label" too when asked.
int add_reg_node(fdt_node *parent, const char *name, uint32_t address, uint32_t size, bool label) {
    fdt_node *node = fdt_node_create(name);
    if (!node || fdt_node_add(node, parent) != 0)
        return -1;
    if (label && fdt_prop_set(node, "label", name, uint32_t(strlen(name) + 1)) != 0)
        return -1;
    uint8_t reg[8];
    const uint32_t cells[2] = {address, size};
    put_cells(reg, cells, 2);
    return fdt_prop_set(node, "reg", reg, sizeof reg);
}

fdt_node *add_child(fdt_node *parent, const char *name) {
    fdt_node *node = fdt_node_create(name);
    return node && fdt_node_add(node, parent) == 0 ? node : nullptr;
}

int memory_node_create(fdt_node *root) {
    fdt_anchors.memory = add_child(root, "memory");
    return fdt_anchors.memory ? fdt_prop_set(fdt_anchors.memory, "device_type", "memory", 7) : -1;
}

// The rows of /memory "reg" the blob brings join the list; then "reg"
// holds the whole list.
int memory_patch(fdt_node *memory) {
    if (const fdt_prop *reg = fdt_prop_find(memory, "reg")) {
        if (reg->len) {
            const uint8_t *cells = fdt_prop_data(reg);
            printf("prop->data 0x%x\n", uint32_t(uintptr_t(cells)));
            printf("prop->len 0x%d\n", reg->len);
            for (uint32_t at = 0; at + 8 <= reg->len; at += 8)
                add_memory(fdt_be32(cells + at), fdt_be32(cells + at + 4), "reg");
        }
        printf("Removing props\n");
        fdt_prop_remove(memory, "reg");
    }
    uint8_t reg[MAX_MEMORIES * 8];
    for (uint32_t i = 0; i < memories.count; i++) {
        const uint32_t cells[2] = {memories.rows[i].address, memories.rows[i].size};
        put_cells(reg + 8 * i, cells, 2);
    }
    return fdt_prop_set(memory, "reg", reg, memories.count * 8);
}

int reserved_memory_patch(fdt_node *root) {
    if (!fdt_anchors.reserved_memory)
        fdt_anchors.reserved_memory = add_child(root, "reserved-memory");
    if (!fdt_anchors.reserved_memory)
        return -1;
    for (uint32_t i = 0; i < reserved_memories.count; i++) {
        const MemoryRow &row = reserved_memories.rows[i];
        if (add_reg_node(fdt_anchors.reserved_memory, row.name, row.address, row.size, false) != 0)
            return -1;
    }
    return 0;
}

// The leading non-zero flash addresses of the configuration records.
int wlan_dect_configs_patch(fdt_node *chosen) {
    uint32_t n = 0;
    while (n < MAX_KESTRIN_CONFIGS && config_record_addresses[n])
        n++;
    if (!n)
        return 0;
    uint8_t cells[MAX_KESTRIN_CONFIGS * 4];
    put_cells(cells, config_record_addresses, n);
    return fdt_prop_set(chosen, "wlan_dect_configs", cells, 4 * n);
}

// Every set variable under its own name, as text; the initrd bounds as one
// cell when they are numbers.
int variables_patch(fdt_node *chosen) {
    for (uint32_t row = 0; row < ENV_ROWS; row++) {
        const char *name = env_name_at(row);
        if (!name)
            continue;
        const char *value = sys_getenv(name);
        if (!value)
            continue;
        if (stricmp(name, "linux,initrd-start") == 0 || stricmp(name, "linux,initrd-end") == 0) {
            uint32_t a = 0;
            if (!parse_uint_auto(value, &a))
                continue;
            uint8_t cell[4];
            fdt_put_be32(cell, a);
            if (fdt_prop_set(chosen, name, cell, 4) != 0)
                return -1;
        } else if (fdt_prop_set(chosen, name, value, uint32_t(strlen(value) + 1)) != 0) {
            return -1;
        }
    }
    return 0;
}

// The size a "mtdN" variable gives, "start,end": 0 when it is unset, has no
// second number or ends before it starts.
uint32_t mtd_size(const char *name) {
    const char *value = sys_getenv(name);
    uint32_t start = 0, end = 0;
    if (!value || !parse_uint_auto(value, &start))
        return 0;
    const char *comma = value + strcspn(value, ",");
    if (!*comma || !parse_uint_auto(comma + 1, &end) || end < start)
        return 0;
    return end - start;
}

} // namespace

uint32_t prepare_device_tree(uint32_t entry, int restart_on_error, int with_memory) {
    uint32_t pairs_count = 0;
    KernelDtbPair *pairs = dtb_list(entry, &pairs_count);
    if (!pairs) {
        printf("ERROR: Couldn't find Config Pointer, rebooting\n");
        if (restart_on_error)
            soc_reset();
        return 0;
    }
    memset(dtb_table, 0, sizeof dtb_table);
    for (uint32_t i = 0; i < pairs_count; i++)
        if (is_blob_type(pairs[i].type) && blob_usable(to_phys(pairs[i].value)))
            dtb_table[pairs[i].type - DTB_TYPE_BASE] = pairs[i].value;
    const uint32_t index = dtb_pick(get_hw_subrevision());
    if (index >= DTB_TABLE_SIZE)
        return no_device_tree(restart_on_error);
    const uint32_t blob = to_phys(dtb_table[index]);
    if (patch_device_tree(blob, with_memory) != 0)
        return no_device_tree(restart_on_error);
    fdt_node *chosen = fdt_anchors.chosen;
    if (kernel_command_line && fdt_prop_set(chosen, "bootargs", kernel_command_line,
                                            uint32_t(strlen(kernel_command_line) + 1)) != 0)
        return no_device_tree(restart_on_error);
    uint32_t destination = blob;
    for (uint32_t value : dtb_table)
        if (value && to_phys(value) < destination)
            destination = to_phys(value);
    if (add_partition_nodes() != 0)
        return no_device_tree(restart_on_error);
    char base[11];
    sprintf(base, "0x%08x", KESTRIN_CONFIG_BASE);
    if (!chosen || fdt_prop_set(chosen, "kestrin_config_base", base, sizeof base) != 0)
        printf("Error storing kestrin_config_base in Device Tree\n");
    FdtRange structure, strings;
    if (fdt_emit(fdt_anchors.root, &structure, &strings) != 0)
        return no_device_tree(restart_on_error);
    const uint32_t size = structure.size + strings.size;
    if (size > load_range_room(destination)) {
        destination = free_place(size);
        if (!destination) {
            printf("No free RAM for a device tree of 0x%x bytes\n", size);
            return no_device_tree(restart_on_error);
        }
    }
    auto *out = static_cast<uint8_t *>(phys_to_virt(destination));
    memcpy(out, structure.data, structure.size);
    memcpy(out + structure.size, strings.data, strings.size);
    dtb_list_update(pairs, pairs_count, destination);
    dcache_flush_before_jump();
    return destination;
}

int patch_device_tree(uint32_t blob, int with_memory) {
    fdt_node *root;
    if (!blob) {
        fdt_pools_reset();
        root = fdt_node_create("/");
        fdt_anchors.root = root;
        if (!root || !(fdt_anchors.chosen = add_child(root, "chosen")))
            return -1;
        if (with_memory && (memory_node_create(root) != 0 ||
                            !(fdt_anchors.reserved_memory = add_child(root, "reserved-memory"))))
            return -1;
    } else {
        if (!blob_usable(blob))
            return -1;
        const uint32_t limit = uint32_t(uint64_t(RAM_PHYS_BASE) + RAM_PHYS_SIZE - blob);
        root = fdt_unflatten(phys_to_virt(blob), limit, &fdt_anchors.chosen, &fdt_anchors.memory,
                             &fdt_anchors.reserved_memory);
        if (!root)
            return -1;
        if (!fdt_anchors.chosen && !(fdt_anchors.chosen = add_child(root, "chosen")))
            return -1;
        if (with_memory && !fdt_anchors.memory && memory_node_create(root) != 0)
            return -1;
    }
    if (with_memory && memory_patch(fdt_anchors.memory) != 0)
        return -1;
    if (reserved_memory_patch(root) != 0)
        return -1;
    if (wlan_dect_configs_patch(fdt_anchors.chosen) != 0)
        return -1;
    return variables_patch(fdt_anchors.chosen);
}

int add_partition_nodes() {
    fdt_node *parts = fdt_find_compatible("vek,nand_partitions");
    if (!parts) {
        printf("Error: Could not find compatible node vek,nand_partitions\n");
        parts = fdt_find_node("qcom,nand@7980000");
    }
    if (!parts) {
        printf("Error: Could not find node nand-parts in Device Tree\n");
        return 0;
    }
    const uint32_t kestrin = mtd_size("mtd2"), vrex = mtd_size("mtd3"), ubi = mtd_size("mtd5"),
                   kernel = mtd_size("mtd1");
    // Slot A is "kernel" when "linux_fs_start" is unset or starts with '0';
    // '1' and anything else start slot B, so that one is "kernel" then.
    const char *fs_start = sys_getenv("linux_fs_start");
    const bool a_is_kernel = !fs_start || fs_start[0] == '0';
    const struct {
        const char *name;
        uint32_t offset, size;
    } rows[] = {
        {a_is_kernel ? "kernel" : "reserved-kernel", kestrin + vrex, kernel},
        {"kestrin", 0, kestrin},
        {"nand-vrex", kestrin, vrex},
        {a_is_kernel ? "reserved-kernel" : "kernel", kernel + kestrin + vrex, kernel},
        {"ubi", 2 * kernel + kestrin + vrex, ubi},
    };
    for (const auto &row : rows) {
        char name[PARTITION_NAME_SIZE];
        snprintf(name, sizeof name, "%s", row.name);
        if (add_reg_node(parts, name, row.size ? row.offset : PARTITION_NO_OFFSET, row.size,
                         true) != 0)
            return -1;
    }
    return 0;
}

} // namespace olm
