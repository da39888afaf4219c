// Bounded reading of a flattened device tree blob in place: its blocks
// checked against the bytes the caller vouches for, and every token, name,
// length and name offset checked against its block without wrapping. The
// tree reader (fdt.cpp) and the update-image check (fit.cpp) read through it.
#ifndef OLM_IMAGE_FDT_BLOB_H
#define OLM_IMAGE_FDT_BLOB_H

#include <stddef.h>
#include <stdint.h>

#include "core/rt.h"
#include "image/fdt_format.h"

namespace olm {

// A blob's structure and strings blocks, each checked to lie inside it.
struct FdtBlob {
    const uint8_t *structure;
    uint32_t struct_size;
    const char *strings;
    uint32_t strings_size;
};

// The header's blocks, each inside totalsize, and totalsize inside the
// limit; false when any lies outside.
inline bool fdt_blob_blocks(const uint8_t *p, uint32_t limit, FdtBlob *b) {
    if (limit < fdt_header_size(0))
        return false;
    const uint32_t version = fdt_be32(p + offsetof(FdtHeader, version));
    const uint32_t totalsize = fdt_be32(p + offsetof(FdtHeader, totalsize));
    if (totalsize > limit || totalsize < fdt_header_size(version))
        return false;
    const uint32_t off_struct = fdt_be32(p + offsetof(FdtHeader, off_dt_struct));
    const uint32_t off_strings = fdt_be32(p + offsetof(FdtHeader, off_dt_strings));
    if (off_struct > totalsize || off_strings > totalsize)
        return false;
    b->struct_size =
        version >= 17 ? fdt_be32(p + offsetof(FdtHeader, size_dt_struct)) : totalsize - off_struct;
    b->strings_size =
        version >= 3 ? fdt_be32(p + offsetof(FdtHeader, size_dt_strings)) : totalsize - off_strings;
    if (b->struct_size > totalsize - off_struct || b->strings_size > totalsize - off_strings)
        return false;
    b->structure = p + off_struct;
    b->strings = reinterpret_cast<const char *>(p + off_strings);
    return true;
}

inline bool fdt_blob_token(const FdtBlob &b, uint32_t pos, uint32_t *token) {
    if (pos > b.struct_size || b.struct_size - pos < 4)
        return false;
    *token = fdt_be32(b.structure + pos);
    return true;
}

// Skips n bytes and the padding after them; false past the block's end.
inline bool fdt_blob_skip(const FdtBlob &b, uint32_t *pos, uint32_t n) {
    uint64_t next = *pos + ((uint64_t(n) + 3) & ~uint64_t(3));
    if (next > b.struct_size)
        return false;
    *pos = uint32_t(next);
    return true;
}

// The node name at pos (just after its FDT_BEGIN_NODE), its NUL inside the
// block; *pos moves past it and its padding. Null when it does not fit.
inline const char *fdt_blob_name(const FdtBlob &b, uint32_t *pos) {
    if (*pos > b.struct_size)
        return nullptr;
    const char *name = reinterpret_cast<const char *>(b.structure + *pos);
    const uint32_t len = uint32_t(strnlen(name, b.struct_size - *pos));
    if (len == b.struct_size - *pos || !fdt_blob_skip(b, pos, len + 1))
        return nullptr;
    return name;
}

struct FdtBlobProp {
    const char *name;
    const uint8_t *data;
    uint32_t len;
};

// The property whose FDT_PROP is at *pos: its name inside the strings block,
// its data inside the structure block; *pos moves past its padded data.
// False when any of it lies outside.
inline bool fdt_blob_prop(const FdtBlob &b, uint32_t *pos, FdtBlobProp *prop) {
    if (*pos > b.struct_size || b.struct_size - *pos < FDT_PROP_HEADER)
        return false;
    const uint32_t len = fdt_be32(b.structure + *pos + 4);
    const uint32_t nameoff = fdt_be32(b.structure + *pos + 8);
    uint32_t at = *pos + FDT_PROP_HEADER;
    if (len > b.struct_size - at || nameoff >= b.strings_size)
        return false;
    const char *name = b.strings + nameoff;
    if (strnlen(name, b.strings_size - nameoff) == b.strings_size - nameoff)
        return false;
    prop->name = name;
    prop->data = b.structure + at;
    prop->len = len;
    if (!fdt_blob_skip(b, &at, len))
        return false;
    *pos = at;
    return true;
}

} // namespace olm

#endif
