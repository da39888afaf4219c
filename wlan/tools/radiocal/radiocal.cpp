// The calibration container: packing, verifying and unpacking.
#include <radiocal/radiocal.h>

#include <cstring>
#include <span>

#include "crc16_arc.h"

namespace {

constexpr uint32_t kHeader = RADIOCAL_HEADER_SIZE;
constexpr uint32_t kCrcStart = RADIOCAL_CRC_START;
// The largest size the 32-bit length and size parameters can carry; any container beyond it is
// refused with -5.
constexpr uint64_t kMaxSize = UINT32_MAX;

// The byte offset of a header field in a container, pinned by the header's asserts; for example,
// FIELD(len1) is 28.
#define FIELD(name) offsetof(radiocal_header_v1, name)

// The value is assembled byte by byte, so any alignment of p works and the result does not depend
// on the host's byte order.
uint32_t load_be32(const uint8_t *p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
           static_cast<uint32_t>(p[2]) << 8 | p[3];
}
uint16_t load_be16(const uint8_t *p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
void store_be32(uint8_t *p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}
void store_be16(uint8_t *p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

// In 64 bits, so that lengths near 4 GiB cannot wrap.
constexpr uint64_t container_size(uint32_t len1, uint32_t len2) {
    // For example, 44 + 0xFFFFFFF0 + 0x20 is 0x10000003C here, where 32-bit addition would give 60
    // and pass a 60-byte length check.
    return uint64_t{kHeader} + len1 + len2;
}

// Block placement read from a container. Callers use it only when verify returns 0, since it is
// filled before the later checks run.
struct Blocks {
    uint32_t offset1, len1, offset2, len2;
};

// Magic and version are checked before the full-header length, so a 20-byte buffer with a wrong
// magic gives -3, not -2. b is the only thing written.
int verify(const void *container, uint32_t length, Blocks &b) {
    if (!container)
        return -1;
    const auto *c = static_cast<const uint8_t *>(container);
    // FIELD(crc) is 6, where magic and version end.
    if (length < FIELD(crc)) // too short to show a magic and version
        return -2;
    if (std::memcmp(c, RADIOCAL_MAGIC, 4) != 0 || load_be16(c + FIELD(version)) != RADIOCAL_VERSION)
        return -3;
    if (length < kHeader)
        return -2;
    b = {load_be32(c + FIELD(offset1)), load_be32(c + FIELD(len1)), load_be32(c + FIELD(offset2)),
         load_be32(c + FIELD(len2))};
    uint64_t size = container_size(b.len1, b.len2);
    // A longer length is accepted; bytes past 44 + len1 + len2 lie outside the CRC and are
    // ignored.
    if (length < size)
        return -2;
    // size is at least 44 and at most length here, so the covered span stays inside the caller's
    // bytes and the cast keeps every bit.
    auto covered = std::span(c + kCrcStart, static_cast<size_t>(size - kCrcStart));
    if (radiocal::crc16_arc(covered) != load_be16(c + FIELD(crc)))
        return -3;
    // The CRC also covers the offsets, so only a container built with wrong
    // offsets gets here; it must not make us read beyond the data area.
    uint64_t area = uint64_t{b.len1} + b.len2;
    // The area is the two lengths together. With len1 3 and len2 2 the area is 5: offset1 2 ends
    // at 5 and passes, while offset1 3 ends at 6 and fails. The 64-bit sums keep an offset near
    // 0xFFFFFFFF from wrapping back inside. The blocks may overlap.
    if (uint64_t{b.offset1} + b.len1 > area || uint64_t{b.offset2} + b.len2 > area)
        return -3;
    return 0;
}

// One block out of the data area, by the caller's size and buffer.
int unpack_block(const uint8_t *area, uint32_t offset, uint32_t len, void *data, uint32_t *size) {
    // Without a size pointer the block is skipped with 0. A size below len gives -4 and copies
    // nothing; otherwise the block is copied when data is given. Either way *size becomes len, so
    // the caller learns the length and can call again.
    if (!size)
        return 0;
    int rc = 0;
    if (*size < len)
        rc = -4;
    else if (data && len)
        std::memcpy(data, area + offset, len);
    *size = len;
    return rc;
}

} // namespace

extern "C" {

// On -5, *size keeps its old value.
int radiocal_get_pack_size_v1(uint32_t len1, uint32_t len2, uint32_t *size) {
    uint64_t needed = container_size(len1, len2);
    if (needed > kMaxSize)
        return -5;
    if (size)
        *size = static_cast<uint32_t>(needed);
    return 0;
}

int radiocal_pack_data_from_buffer_v1(uint32_t h1, uint32_t h2, uint32_t h3, uint32_t h4,
                                      uint32_t h5, const void *data1, uint32_t len1,
                                      const void *data2, uint32_t len2, void *out,
                                      uint32_t *out_size) {
    // These argument checks return in this order before anything is written.
    if (h1 == 0)
        return -1;
    if (h2 == 0)
        return -2;
    if (!out_size)
        return -3;
    if (!out)
        return -4;
    uint64_t needed = container_size(len1, len2);
    if (needed > kMaxSize)
        return -5;
    // The needed size is stored before the room check, so a -5 for too little room still tells the
    // caller how much to give. The earlier 32-bit -5 leaves *out_size as it was.
    uint32_t room = *out_size;
    *out_size = static_cast<uint32_t>(needed);
    if (room < needed)
        return -5;

    auto *c = static_cast<uint8_t *>(out);
    // The whole needed size is zeroed, including the bytes counted for an absent block. offset1
    // stays 0, since a written block 1 always starts right after the header.
    std::memset(c, 0, static_cast<size_t>(needed));
    std::memcpy(c, RADIOCAL_MAGIC, 4);
    store_be16(c + FIELD(version), RADIOCAL_VERSION);
    store_be32(c + FIELD(h1), h1);
    store_be32(c + FIELD(h2), h2);
    store_be32(c + FIELD(h3), h3);
    store_be32(c + FIELD(h4), h4);
    store_be32(c + FIELD(h5), h5);
    // An absent block keeps offset and length 0: the blocks written follow
    // the header without a gap, and the CRC ends after them.
    uint32_t written1 = 0, written2 = 0;
    // A null data1 leaves len1 stored as 0 and copies nothing, although its bytes were counted and
    // zeroed.
    if (data1) {
        written1 = len1;
        store_be32(c + FIELD(len1), len1);
        if (len1)
            std::memcpy(c + kHeader, data1, len1);
    }
    if (data2) {
        written2 = len2;
        // Block 2 starts right after the bytes written for block 1, or right after the header when
        // block 1 is absent.
        store_be32(c + FIELD(offset2), written1);
        store_be32(c + FIELD(len2), len2);
        if (len2)
            std::memcpy(c + kHeader + written1, data2, len2);
    }
    // The CRC ends after the written blocks. With block 1 absent, len1 3 and len2 2, end is 46, so
    // bytes 46 to 48 are zero but not covered.
    uint64_t end = container_size(written1, written2);
    store_be16(c + FIELD(crc), radiocal::crc16_arc(std::span<const uint8_t>(
                                   c + kCrcStart, static_cast<size_t>(end - kCrcStart))));
    return 0;
}

int radiocal_unpack_data_from_buffer_v1(const void *container, uint32_t length, uint32_t *h1,
                                        uint32_t *h2, uint32_t *h3, uint32_t *h4, uint32_t *h5,
                                        void *data1, uint32_t *size1, void *data2,
                                        uint32_t *size2) {
    Blocks b{};
    // A failed verification returns before any output is touched.
    if (int rc = verify(container, length, b); rc != 0)
        return rc;
    const auto *c = static_cast<const uint8_t *>(container);
    // Each output pointer is paired with its field's offset, so given pointers receive their
    // values and null ones are skipped.
    struct {
        uint32_t *out;
        size_t at;
    } const values[] = {
        {h1, FIELD(h1)}, {h2, FIELD(h2)}, {h3, FIELD(h3)}, {h4, FIELD(h4)}, {h5, FIELD(h5)}};
    for (const auto &v : values)
        if (v.out)
            *v.out = load_be32(c + v.at);
    const uint8_t *area = c + kHeader;
    int rc1 = unpack_block(area, b.offset1, b.len1, data1, size1);
    int rc2 = unpack_block(area, b.offset2, b.len2, data2, size2);
    // Both blocks are handled even when the first gives -4, so block 2 is still copied; block 1's
    // code is returned when both fail.
    return rc1 ? rc1 : rc2;
}

int radiocal_get_unpack_sizes_v1(const void *container, uint32_t length, uint32_t *len1,
                                 uint32_t *len2) {
    Blocks b{};
    // The lengths are stored only when verification passes.
    int rc = verify(container, length, b);
    if (rc == 0) {
        if (len1)
            *len1 = b.len1;
        if (len2)
            *len2 = b.len2;
    }
    return rc;
}

} // extern "C"
