// The two layouts of kernel images: the record stream (a magic word, load
// records {length, address, data, checksum}, an entry record {0, entry}) and
// the header in front of each LZMA stream of a compressed record. Beside
// them the squashfs trailer that follows the kernel in a kernel slot. All
// words are 32-bit little-endian.
#ifndef OLM_IMAGE_KERNEL_FORMAT_H
#define OLM_IMAGE_KERNEL_FORMAT_H

#include <stddef.h>
#include <stdint.h>

namespace olm {

// First words. Compressed kinds carry LZMA records, plain kinds bytes with an
// additive checksum (L + A + the bytes + C = 0 modulo 2^32).
enum : uint32_t {
    KERNEL_MAGIC_LZMA_FDT = 0xFEED1281u, // compressed, device tree, kernel slot
    KERNEL_MAGIC_LZMA = 0xFEED1ED0u, // compressed
    KERNEL_MAGIC_LZMA_BOOT = 0xFEEDB007u, // compressed, device tree
    KERNEL_MAGIC_PLAIN = 0xFEED4950u, // plain, kernel slot
    KERNEL_MAGIC_PLAIN_ALT = 0xFEEDFA42u, // plain, kernel slot
    KERNEL_MAGIC_RAM_IMAGE = 0xFEED9112u, // plain: container of RAM images
};

struct KernelRecordHead {
    uint32_t length; // L: data bytes; 0 for the entry record
    uint32_t address; // A: load address, or the entry address
};
static_assert(sizeof(KernelRecordHead) == 8);

// What a kernel slot holds ahead of the load buffer's copy: magic, one load
// record's head, its L bytes, its checksum, the entry record.
constexpr uint32_t KERNEL_SLOT_OVERHEAD = 24;

constexpr uint32_t LZMA_IMAGE_MAGIC = 0x075A0201u;

struct LzmaImageHeader {
    uint32_t magic; // LZMA_IMAGE_MAGIC
    uint32_t packed_length; // P: stream bytes after the header
    uint32_t unpacked_length;
    uint32_t crc; // CRC-32 of the P stream bytes
    uint8_t properties; // lc + 9 * lp + 45 * pb, at most 224
    uint8_t unused[7];
    // P bytes of raw LZMA1 follow.
};
static_assert(sizeof(LzmaImageHeader) == 24);
static_assert(offsetof(LzmaImageHeader, packed_length) == 4);
static_assert(offsetof(LzmaImageHeader, unpacked_length) == 8);
static_assert(offsetof(LzmaImageHeader, crc) == 12);
static_assert(offsetof(LzmaImageHeader, properties) == 16);

constexpr uint32_t LZMA_PROPERTIES_MAX = 224;
// The decoder's probability array lives in this fixed area: 1846 + (768 <<
// (lc + lp)) 16-bit entries must fit, so lc + lp is at most 5.
constexpr uint32_t LZMA_PROBS_AREA = 0x10000;
constexpr uint32_t lzma_probs_bytes(uint32_t lc, uint32_t lp) {
    return lc + lp > 16 ? 0xFFFFFFFFu : 2 * (1846u + (768u << (lc + lp)));
}

// The squashfs file system after the kernel in a slot: its header starts with
// "hsqs" at a word boundary, its length is the word at offset 8. The 8 bytes
// before the header are the trailer {SQUASHFS_TRAILER_MAGIC, CRC-32 of the
// file system}, both 0xFFFFFFFF until it is written.
constexpr uint32_t SQUASHFS_MAGIC = 0x73717368u;
constexpr uint32_t SQUASHFS_LENGTH_OFFSET = 8;
constexpr uint32_t SQUASHFS_TRAILER_MAGIC = 0xC453DE23u;

struct SquashfsTrailer {
    uint32_t magic;
    uint32_t crc;
};
static_assert(sizeof(SquashfsTrailer) == 8);

// The format's words, little-endian at any alignment.
inline uint32_t kernel_le32(const uint8_t *p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

inline void kernel_put_le32(uint8_t *p, uint32_t v) {
    for (int i = 0; i < 4; i++)
        p[i] = uint8_t(v >> (8 * i));
}

} // namespace olm

#endif
