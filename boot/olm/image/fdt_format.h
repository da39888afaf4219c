// Layout of a flattened device tree blob: the header, the memory
// reservation map entry and the structure tokens. Every field is big-endian
// in the blob; fdt.cpp reads and writes them through fdt_be32/fdt_put_be32.
#ifndef OLM_IMAGE_FDT_FORMAT_H
#define OLM_IMAGE_FDT_FORMAT_H

#include <stddef.h>
#include <stdint.h>

#include "core/byte_order.h"

namespace olm {

constexpr uint32_t FDT_MAGIC = 0xD00DFEEDu;

// Header of a version-17 blob. Older versions end earlier: version 1 after
// last_comp_version (28 bytes), 2 after boot_cpuid_phys (32), 3 to 16 after
// size_dt_strings (36).
struct FdtHeader {
    uint32_t magic;
    uint32_t totalsize;
    uint32_t off_dt_struct;
    uint32_t off_dt_strings;
    uint32_t off_mem_rsvmap;
    uint32_t version;
    uint32_t last_comp_version;
    uint32_t boot_cpuid_phys; // version 2 on
    uint32_t size_dt_strings; // version 3 on
    uint32_t size_dt_struct; // version 17 on
};
static_assert(sizeof(FdtHeader) == 40);
static_assert(offsetof(FdtHeader, totalsize) == 4);
static_assert(offsetof(FdtHeader, off_dt_struct) == 8);
static_assert(offsetof(FdtHeader, off_dt_strings) == 12);
static_assert(offsetof(FdtHeader, off_mem_rsvmap) == 16);
static_assert(offsetof(FdtHeader, version) == 20);
static_assert(offsetof(FdtHeader, last_comp_version) == 24);
static_assert(offsetof(FdtHeader, boot_cpuid_phys) == 28);
static_assert(offsetof(FdtHeader, size_dt_strings) == 32);
static_assert(offsetof(FdtHeader, size_dt_struct) == 36);

// Bytes of the header a blob of this version carries.
constexpr uint32_t fdt_header_size(uint32_t version) {
    return version >= 17 ? 40 : version >= 3 ? 36 : version == 2 ? 32 : 28;
}

// One memory reservation; a zero entry ends the map.
struct FdtReserveEntry {
    uint64_t address;
    uint64_t size;
};
static_assert(sizeof(FdtReserveEntry) == 16);

// What the loader writes: a version-17 blob, its reservation map right after
// the header and its structure block right after the map's end entry.
constexpr uint32_t FDT_EMIT_VERSION = 17;
constexpr uint32_t FDT_EMIT_LAST_COMP_VERSION = 16;
constexpr uint32_t FDT_EMIT_OFF_MEM_RSVMAP = sizeof(FdtHeader);
constexpr uint32_t FDT_EMIT_OFF_DT_STRUCT = FDT_EMIT_OFF_MEM_RSVMAP + sizeof(FdtReserveEntry);
static_assert(FDT_EMIT_OFF_MEM_RSVMAP == 40 && FDT_EMIT_OFF_DT_STRUCT == 56);

// Structure block tokens (32-bit words). A node is FDT_BEGIN_NODE, its name
// with the NUL padded with zeros to a multiple of 4, its properties, its
// children and FDT_END_NODE. A property is FDT_PROP, its length, the offset
// of its name in the strings block and its data padded to a multiple of 4.
enum : uint32_t {
    FDT_BEGIN_NODE = 1,
    FDT_END_NODE = 2,
    FDT_PROP = 3,
    FDT_NOP = 4,
    FDT_END = 9,
};
constexpr uint32_t FDT_PROP_HEADER = 12; // FDT_PROP, len, nameoff

constexpr uint32_t fdt_pad4(uint32_t n) { return (n + 3u) & ~3u; }

inline uint32_t fdt_be32(const uint8_t *p) { return get_be32(p); }

inline void fdt_put_be32(uint8_t *p, uint32_t v) { put_be32(p, v); }

} // namespace olm

#endif
