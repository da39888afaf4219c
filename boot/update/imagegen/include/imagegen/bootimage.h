// Host-side builder of boot flash images: the image kestrin_update carries,
// the TrustZone image secmon_update carries, and "device" flash images whose
// copies differ from the carried ones (for tests and the demo).
//
// The vendor's pieces (first stage, board data, TrustZone) are stand-ins of
// the right sizes and layouts; their contents are deterministic filler.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "mtdlib/signed_image.h"

namespace imagegen {

using Bytes = std::vector<uint8_t>;

inline constexpr uint32_t kFlashSize = 0x2C0000;
inline constexpr uint32_t kEraseSize = 0x20000;
inline constexpr uint32_t kPageSize = 0x800;
inline constexpr uint32_t kOlmCopySize = 0x40000;
inline constexpr uint32_t kConfigPages = 8;
inline constexpr uint32_t kTzImageSize = 0x49000;
inline constexpr uint32_t kOlmLoadAddress = 0x88010000;

// The signed-image layout of the vendor's boot images, which bootimage_gen
// writes and the first stage checks: ELF32 ARM, program header 0 a segment
// over the ELF and program headers, program header 1 the hash segment (a
// header of kHashHeader bytes, then one SHA-256 digest per program header:
// the headers, an empty slot, each loadable segment), then the loadable
// segments.
namespace signed_image {
inline constexpr uint32_t kEhdrSize = SIGNED_IMAGE_EHDR_SIZE;
inline constexpr uint32_t kPhdrSize = SIGNED_IMAGE_PHDR_SIZE;
inline constexpr uint32_t kPtNull = 0;
inline constexpr uint32_t kPtLoad = SIGNED_IMAGE_PT_LOAD;
inline constexpr uint16_t kEtExec = 2;
inline constexpr uint16_t kEmArm = SIGNED_IMAGE_EM_ARM;
// Segment flag words: the header segment and the hash segment are marked in
// the OS bits.
inline constexpr uint32_t kFlagsElfHeaderSeg = SIGNED_IMAGE_FLAGS_ELF_HEADER_SEG;
inline constexpr uint32_t kFlagsHashSeg = SIGNED_IMAGE_FLAGS_HASH_SEG;
inline constexpr uint32_t kHashSegOffset = 0x1000;
inline constexpr uint32_t kHashMagic = SIGNED_IMAGE_HASH_MAGIC;
inline constexpr uint32_t kHashHeader = SIGNED_IMAGE_HASH_HEADER;
inline constexpr uint32_t kDigestSize = SIGNED_IMAGE_DIGEST_SIZE;
} // namespace signed_image

// Byte offsets of the regions, equal for every geometry.
inline constexpr uint32_t kSblOffset = 0x000000;
inline constexpr uint32_t kMibibOffset = 0x080000;
inline constexpr uint32_t kMibib2Offset = 0x0C0000;
inline constexpr uint32_t kQseeOffset = 0x100000;
inline constexpr uint32_t kCdtOffset = 0x180000;
inline constexpr uint32_t kQseeBOffset = 0x1C0000;
inline constexpr uint32_t kAppsblBOffset = 0x240000;
inline constexpr uint32_t kAppsblOffset = 0x280000;

struct Geometry {
    uint32_t erasesize = kEraseSize;
    uint32_t writesize = kPageSize; // NOR: the 256-byte program page
    bool nor = false;
};

// One row of a partition table; start and length in erase blocks. A name of
// 16 characters fills the field without a NUL.
struct Row {
    std::string name;
    uint32_t start = 0;
    uint32_t length = 0;
};

// The carried table, in erase blocks of the given geometry.
std::vector<Row> carried_rows(const Geometry &geo = {});

// A 912-byte table page (SYSPARTI or USRPARTI layout). count, when not
// negative, is written instead of the number of rows.
Bytes table_page(uint32_t magic1, uint32_t magic2, const std::vector<Row> &rows,
                 int64_t count = -1);

// One MIBIB block (erasesize bytes): header, SYSPARTI, USRPARTI and a CRCBLK
// holding the right CRC, on NAND one record per page, on NOR in 256-byte units.
Bytes mibib_block(const Geometry &geo, const Bytes &sysparti, const Bytes &usrparti);

// The boot loader image a copy carries: the loadable segment of the built
// `olm` ELF (linked and entered at 0x88010000, its VersionTag at 0x40) in the
// signed-image layout: ELF header segment, hash segment with the SHA-256
// digests, the segment. Any ELF32 with one loadable segment at 0x88010000
// will do, a signed image too. With a version, the segment's tag names it
// instead (and its digest is renewed): the test flashes of other versions.
// Throws std::runtime_error when elf is no such ELF.
Bytes olm_image(const Bytes &elf, std::optional<uint32_t> version = std::nullopt);
// The same image around the loadable segment itself (linked and entered at
// 0x88010000, its VersionTag at 0x40), for loaders a test makes up. Throws
// std::runtime_error when the segment has no tag.
Bytes olm_segment_image(Bytes segment);

// The loadable segment of an ELF32 little-endian image that has exactly one
// with file bytes; vaddr receives its address. Throws std::runtime_error
// otherwise.
Bytes elf_load_segment(const Bytes &elf, uint32_t *vaddr = nullptr);

// The SHA-256 digest of bytes.
std::array<uint8_t, 32> sha256(const uint8_t *data, size_t len);

// A TrustZone image of kTzImageSize bytes whose first loaded segment carries
// the VersionTag at 0x20.
Bytes tz_image(uint32_t version);

// Offset of the VersionTag inside an ELF image: the first loadable segment's
// file offset plus tag_offset; 0 when the image is no ELF32.
uint32_t elf_tag_file_offset(const Bytes &elf, uint32_t tag_offset);

// What a device that has run keeps in the configuration area of boot
// loader copy k (0 = "0:APPSBL", 1 = "0:APPSBL_B").
Bytes config_area(unsigned copy, const Geometry &geo);

struct FlashSpec {
    Geometry geo;
    uint32_t size = kFlashSize;
    Bytes olm; // "0:APPSBL"
    Bytes olm_b; // "0:APPSBL_B"
    Bytes tz; // "0:QSEE"
    Bytes tz_b; // "0:QSEE_B"
    std::vector<Row> rows; // empty: the carried table
    bool config_areas = false; // fill both copies' configuration areas
    Bytes config_area_data; // not empty: what both copies' configuration areas hold
    Bytes config_area_b_data; // not empty: what copy 1's area holds instead
};

// The carried image's spec: the boot loader image olm (made by olm_image;
// empty leaves both copies erased) in both copies, TrustZone 15788 in both,
// the carried table.
FlashSpec carried_spec(const Bytes &olm, const Geometry &geo = {});

Bytes build_flash(const FlashSpec &spec);

// The room of a boot loader image in its copy: the copy less its
// configuration area.
inline uint32_t olm_room(const Geometry &geo) {
    return kOlmCopySize - kConfigPages * geo.writesize;
}

// Where a boot loader copy's configuration area starts.
inline uint32_t config_offset(uint32_t copy_base, const Geometry &geo) {
    return copy_base + kOlmCopySize - kConfigPages * geo.writesize;
}

} // namespace imagegen
