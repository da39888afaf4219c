#include "imagegen/bootimage.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <stdexcept>

#include "bootrec/boot_records.h"
#include "mtdlib/mtd.h"
#include "mtdlib/signed_image.h"

namespace imagegen {
namespace {

using namespace signed_image;
// File offset of the first loadable segment; each later one starts at the next 4 KiB boundary
// after the previous one ends.
constexpr uint32_t kFirstLoadOffset = 0x3000;

// Little-endian 16-bit store, matching the byte order the ELF header declares.
void put16(Bytes &b, size_t at, uint16_t v) {
    b[at] = static_cast<uint8_t>(v);
    b[at + 1] = static_cast<uint8_t>(v >> 8);
}
void put32(Bytes &b, size_t at, uint32_t v) { put_le32(b.data() + at, v); }
uint32_t get32(const Bytes &b, size_t at) { return get_le32(b.data() + at); }

// Deterministic filler for the opaque parts.
struct Filler {
    uint64_t s;
    // The seed is scrambled by a multiply; the +1 turns seed 0 into state 1, because a zero
    // xorshift state would stay zero.
    explicit Filler(uint64_t seed) : s(seed * 0x9E3779B97F4A7C15ull + 1) {}
    // One xorshift64 step with shifts 13, 7 and 17; the byte returned is bits 24 to 31 of the new
    // state.
    uint8_t next() {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        return static_cast<uint8_t>(s >> 24);
    }
    void fill(Bytes &b, size_t from, size_t to) {
        for (size_t i = from; i < to; ++i)
            b[i] = next();
    }
};

} // namespace

std::array<uint8_t, 32> sha256(const uint8_t *data, size_t len) {
    std::array<uint8_t, 32> out{};
    signed_image_sha256(data, len, out.data());
    return out;
}

namespace {

struct Segment {
    uint32_t vaddr;
    Bytes data;
    uint32_t flags; // PF_R = 4, PF_W = 2, PF_X = 1
};

// An ELF32 little-endian ARM executable in the signed-image layout: a
// segment covering the ELF header and program headers, a hash segment
// (a header and one SHA-256 digest per segment), then the loadable segments.
// total, when not 0, pads the last loadable segment so that the file has
// exactly that size.
Bytes vendor_elf(uint32_t entry, std::vector<Segment> loads, uint32_t total = 0) {
    // One program header covers the ELF and program headers, one the hash segment, and one each
    // loadable segment. loads must not be empty, since back() is used throughout. The hash segment
    // is a 40-byte header plus one 32-byte digest per program header.
    const uint32_t nph = 2 + static_cast<uint32_t>(loads.size());
    const uint32_t headers = kEhdrSize + nph * kPhdrSize;
    const uint32_t hash_size = 40 + 32 * nph;
    std::vector<uint32_t> offsets;
    uint32_t off = kFirstLoadOffset;
    for (auto &s : loads) {
        offsets.push_back(off);
        // Example: a 0x36000-byte segment at 0x3000 ends at 0x39000, already aligned, so a
        // following segment would start there.
        off = (off + static_cast<uint32_t>(s.data.size()) + 0xFFF) & ~0xFFFu;
    }
    // Padding grows only the last segment's data, before it is copied and hashed, so its filesz
    // and its digest both include the added zeros.
    if (total) {
        const uint32_t last_end = offsets.back() + static_cast<uint32_t>(loads.back().data.size());
        if (last_end > total)
            throw std::runtime_error("image larger than its fixed size");
        loads.back().data.resize(total - offsets.back(), 0);
    }
    const uint32_t file_size = offsets.back() + static_cast<uint32_t>(loads.back().data.size());
    Bytes b(file_size, 0);

    // ELF header.
    const uint8_t ident[16] = {0x7F, 'E', 'L', 'F', 1 /*32-bit*/, 1 /*LE*/, 1 /*version*/, 0};
    std::memcpy(b.data(), ident, sizeof ident);
    put16(b, 16, kEtExec);
    put16(b, 18, kEmArm);
    put32(b, 20, 1);
    put32(b, 24, entry);
    put32(b, 28, kEhdrSize); // program headers follow the ELF header
    put32(b, 32, 0); // no section headers
    put32(b, 36, 0x05000000); // EABI version 5
    put16(b, 40, kEhdrSize);
    put16(b, 42, kPhdrSize);
    put16(b, 44, static_cast<uint16_t>(nph));
    // 40 is the ELF32 section header size, set even though there are no sections.
    put16(b, 46, 40);
    put16(b, 48, 0);
    put16(b, 50, 0);

    // Writes one ELF32 program header; the physical address is set equal to the virtual one.
    auto phdr = [&](uint32_t i, uint32_t type, uint32_t offset, uint32_t vaddr, uint32_t filesz,
                    uint32_t memsz, uint32_t flags, uint32_t align) {
        const size_t at = kEhdrSize + i * kPhdrSize;
        put32(b, at, type);
        put32(b, at + 4, offset);
        put32(b, at + 8, vaddr);
        put32(b, at + 12, vaddr);
        put32(b, at + 16, filesz);
        put32(b, at + 20, memsz);
        put32(b, at + 24, flags);
        put32(b, at + 28, align);
    };
    // Entry 0 is a null-type header whose file size spans the ELF header and all program headers.
    phdr(0, kPtNull, 0, 0, headers, 0, kFlagsElfHeaderSeg, 0);
    // The hash segment is placed in memory after the last loadable segment.
    const uint32_t hash_vaddr =
        (loads.back().vaddr + static_cast<uint32_t>(loads.back().data.size()) + 0xFFF) & ~0xFFFu;
    // The file size is only the used part, while the memory size reserves 0x2000.
    phdr(1, kPtNull, kHashSegOffset, hash_vaddr, hash_size, 0x2000, kFlagsHashSeg, 0x1000);
    for (size_t i = 0; i < loads.size(); ++i) {
        const auto &s = loads[i];
        phdr(static_cast<uint32_t>(2 + i), kPtLoad, offsets[i], s.vaddr,
             static_cast<uint32_t>(s.data.size()), static_cast<uint32_t>(s.data.size()), s.flags,
             0x1000);
        std::copy(s.data.begin(), s.data.end(), b.begin() + offsets[i]);
    }

    // Hash segment: image size, count, then the digests (headers, an empty
    // slot for the hash segment itself, each loadable segment).
    put32(b, kHashSegOffset, kHashMagic);
    // Header words: kHashMagic, 1, the whole file size, then the digest count, one per program
    // header; bytes up to offset 40 stay zero.
    put32(b, kHashSegOffset + 4, 1);
    put32(b, kHashSegOffset + 8, file_size);
    put32(b, kHashSegOffset + 12, nph);
    size_t d = kHashSegOffset + 40;
    // The headers are hashed only after every program header is written, so the digest matches the
    // final bytes.
    auto hd = sha256(b.data(), headers);
    std::copy(hd.begin(), hd.end(), b.begin() + d);
    // Skips the header digest and the zero slot kept for the hash segment itself.
    d += 64;
    for (size_t i = 0; i < loads.size(); ++i, d += 32) {
        auto h = sha256(loads[i].data.data(), loads[i].data.size());
        std::copy(h.begin(), h.end(), b.begin() + d);
    }
    return b;
}

void put_tag(Bytes &seg, size_t at, uint32_t version) {
    put32(seg, at, VERSION_TAG_MARKER);
    put32(seg, at + 4, version);
    put32(seg, at + 8, 0);
}

// Encodes an unconditional ARM B instruction whose word offset is counted from from + 8, where the
// PC reads. Example: from 0 to 0x40 gives (0x40 - 8) >> 2 = 0xE, so 0xEA00000E.
uint32_t arm_branch(uint32_t from, uint32_t to) {
    return 0xEA000000u | (((to - (from + 8)) >> 2) & 0x00FFFFFFu);
}

// A 0x36000-byte read-and-execute segment at 0x00200000. Its first word branches to 0x40, past the
// zeroed head and the version tag at 0x20.
Bytes sbl_standin() {
    Bytes code(0x36000);
    Filler(SBL_VERSION).fill(code, 0, code.size());
    std::fill(code.begin(), code.begin() + 0x20, 0);
    put32(code, 0, arm_branch(0, 0x40));
    put_tag(code, 0x20, SBL_VERSION);
    return vendor_elf(0x00200000, {{0x00200000, code, 5}});
}

// Board data is raw bytes, not an ELF: "CDT" with its NUL, the word 1, the total size 0x800, then
// filler.
Bytes cdt_standin() {
    Bytes cdt(0x800);
    Filler(0xCD7).fill(cdt, 0, cdt.size());
    std::memcpy(cdt.data(), "CDT", 4);
    put32(cdt, 4, 1);
    put32(cdt, 8, static_cast<uint32_t>(cdt.size()));
    return cdt;
}

// Throws when data exceeds its region or would run past the end of the flash.
void place(Bytes &flash, uint32_t at, const Bytes &data, uint32_t room, const char *what) {
    if (data.size() > room || at + data.size() > flash.size())
        throw std::runtime_error(std::string(what) + " does not fit its region");
    std::copy(data.begin(), data.end(), flash.begin() + at);
}

} // namespace

// Starts and lengths are in erase blocks, truncated by division: with an erasesize of 0x10000, a
// 0x80000 region is 8 blocks and 0x40000 is 4.
std::vector<Row> carried_rows(const Geometry &geo) {
    const uint32_t e = geo.erasesize;
    return {
        {"0:SBL1", kSblOffset / e, 0x80000 / e},
        {"0:MIBIB", kMibibOffset / e, 0x80000 / e},
        {"0:QSEE", kQseeOffset / e, 0x80000 / e},
        {"0:CDT", kCdtOffset / e, 0x40000 / e},
        {"0:QSEE_B", kQseeBOffset / e, 0x80000 / e},
        {"0:APPSBL_B", kAppsblBOffset / e, 0x40000 / e},
        {"0:APPSBL", kAppsblOffset / e, 0x40000 / e},
    };
}

// A negative count writes the real number of rows; any other value is written unchanged, even if
// it disagrees with the rows. Names are cut at PARTITION_NAME_LEN bytes, and a name of exactly
// that length gets no NUL.
Bytes table_page(uint32_t magic1, uint32_t magic2, const std::vector<Row> &rows, int64_t count) {
    if (rows.size() > PARTITION_TABLE_MAX_ENTRIES)
        throw std::runtime_error("too many partition rows");
    Bytes p(PARTITION_TABLE_SIZE, 0);
    put32(p, 0, magic1);
    put32(p, 4, magic2);
    put32(p, 8, PARTI_VERSION);
    put32(p, 12, count >= 0 ? static_cast<uint32_t>(count) : static_cast<uint32_t>(rows.size()));
    for (size_t i = 0; i < rows.size(); ++i) {
        const size_t at = PARTITION_TABLE_ENTRIES_OFFSET + i * PARTITION_ENTRY_SIZE;
        const auto &r = rows[i];
        std::memcpy(p.data() + at, r.name.data(),
                    std::min<size_t>(r.name.size(), PARTITION_NAME_LEN));
        put32(p, at + 16, r.start);
        put32(p, at + 20, r.length);
        put32(p, at + 24, 0x000000FF);
    }
    return p;
}

Bytes mibib_block(const Geometry &geo, const Bytes &sysparti, const Bytes &usrparti) {
    // On NOR the layout unit is MIBIB_NOR_UNIT, on NAND one page. Each part sits at its unit index
    // times that unit, inside an erase block pre-filled with 0xFF.
    const uint32_t unit = geo.nor ? MIBIB_NOR_UNIT : geo.writesize;
    Bytes b(geo.erasesize, 0xFF);
    const uint32_t header_at = (geo.nor ? MIBIB_NOR_UNIT_HEADER : MIBIB_NAND_PAGE_HEADER) * unit;
    const uint32_t sys_at = (geo.nor ? MIBIB_NOR_UNIT_SYSPARTI : MIBIB_NAND_PAGE_SYSPARTI) * unit;
    const uint32_t usr_at = (geo.nor ? MIBIB_NOR_UNIT_USRPARTI : MIBIB_NAND_PAGE_USRPARTI) * unit;
    const uint32_t crc_at = (geo.nor ? MIBIB_NOR_UNIT_CRCBLK : MIBIB_NAND_PAGE_CRCBLK) * unit;
    put32(b, header_at, MIBIB_MAGIC1);
    put32(b, header_at + 4, MIBIB_MAGIC2);
    put32(b, header_at + 8, MIBIB_VERSION);
    put32(b, header_at + 12, 1);
    std::copy(sysparti.begin(), sysparti.end(), b.begin() + sys_at);
    std::copy(usrparti.begin(), usrparti.end(), b.begin() + usr_at);
    put32(b, crc_at, CRCBLK_MAGIC1);
    put32(b, crc_at + 4, CRCBLK_MAGIC2);
    put32(b, crc_at + 8, CRCBLK_VERSION);
    // The CRC covers every byte before the CRC block, including the 0xFF gaps, so it must be
    // computed after both tables are copied in.
    put32(b, crc_at + CRCBLK_CRC_OFFSET, mibib_crc32(b.data(), crc_at, 0));
    return b;
}

Bytes elf_load_segment(const Bytes &elf, uint32_t *vaddr) {
    if (elf.size() < kEhdrSize || std::memcmp(elf.data(),
                                              "\x7F"
                                              "ELF\x01\x01",
                                              6) != 0)
        throw std::runtime_error("not a 32-bit little-endian ELF image");
    const uint32_t phoff = get32(elf, 28);
    const uint32_t nph = elf[44] | (elf[45] << 8);
    // The 64-bit product keeps a large program header count from wrapping past the size check.
    if (phoff > elf.size() || uint64_t{nph} * kPhdrSize > elf.size() - phoff)
        throw std::runtime_error("ELF program headers outside the file");
    Bytes seg;
    unsigned loads = 0;
    for (uint32_t i = 0; i < nph; ++i) {
        const size_t at = phoff + i * kPhdrSize;
        const uint32_t offset = get32(elf, at + 4), filesz = get32(elf, at + 16);
        // Non-load and empty headers are skipped, so the header and hash segments of a vendor_elf
        // image don't count.
        if (get32(elf, at) != kPtLoad || filesz == 0)
            continue;
        if (offset > elf.size() || filesz > elf.size() - offset)
            throw std::runtime_error("ELF loadable segment outside the file");
        // Only one non-empty load is accepted; a tz_image file, with separate code and data
        // segments, throws here.
        if (++loads > 1)
            throw std::runtime_error("ELF image with more than one loadable segment");
        seg.assign(elf.begin() + offset, elf.begin() + offset + filesz);
        if (vaddr)
            *vaddr = get32(elf, at + 8);
    }
    if (!loads)
        throw std::runtime_error("ELF image without a loadable segment");
    return seg;
}

Bytes olm_image(const Bytes &elf, std::optional<uint32_t> version) {
    uint32_t vaddr = 0;
    Bytes seg = elf_load_segment(elf, &vaddr);
    if (vaddr != kOlmLoadAddress)
        throw std::runtime_error("boot loader segment not linked for 0x88010000");
    // The marker before it is checked with the segment.
    if (version && seg.size() >= VERSION_TAG_OFFSET_OLM + 12)
        put32(seg, VERSION_TAG_OFFSET_OLM + 4, *version);
    return olm_segment_image(std::move(seg));
}

Bytes olm_segment_image(Bytes seg) {
    if (seg.size() < VERSION_TAG_OFFSET_OLM + 12 ||
        get32(seg, VERSION_TAG_OFFSET_OLM) != VERSION_TAG_MARKER)
        throw std::runtime_error("boot loader segment without its version tag at 0x40");
    // Flags 7 make the single segment readable, writable and executable.
    return vendor_elf(kOlmLoadAddress, {{kOlmLoadAddress, std::move(seg), 7}});
}

// Code and data are seeded by the version, so different versions differ throughout. The data at
// 0x87EB0000 follows the 0x30000-byte code directly and lands at file offset 0x33000; the file is
// padded to kTzImageSize.
Bytes tz_image(uint32_t version) {
    Bytes code(0x30000);
    Filler(0x7200000000ull + version).fill(code, 0x40, code.size());
    std::fill(code.begin(), code.begin() + 0x40, 0);
    put32(code, 0, arm_branch(0, 0x40));
    put_tag(code, VERSION_TAG_OFFSET_TZ, version);
    Bytes data(0x8000);
    Filler(0x7300000000ull + version).fill(data, 0, data.size());
    return vendor_elf(0x87E80000, {{0x87E80000, code, 5}, {0x87EB0000, data, 6}}, kTzImageSize);
}

// Returns the tag's file offset inside the first loadable segment. It returns 0 when the bytes are
// not a little-endian 32-bit ELF, a program header is cut off, or no header is loadable.
uint32_t elf_tag_file_offset(const Bytes &elf, uint32_t tag_offset) {
    if (elf.size() < kEhdrSize || std::memcmp(elf.data(),
                                              "\x7F"
                                              "ELF\x01\x01",
                                              6) != 0)
        return 0;
    const uint32_t phoff = get32(elf, 28);
    const uint32_t nph = elf[44] | (elf[45] << 8);
    for (uint32_t i = 0; i < nph; ++i) {
        const size_t at = phoff + i * kPhdrSize;
        if (at + kPhdrSize > elf.size())
            return 0;
        if (get32(elf, at) == kPtLoad)
            return get32(elf, at + 4) + tag_offset;
    }
    return 0;
}

// kConfigPages pages of filler seeded by the copy number, starting with a readable label without a
// NUL, so copies 0 and 1 differ.
Bytes config_area(unsigned copy, const Geometry &geo) {
    Bytes c(kConfigPages * geo.writesize);
    Filler(0xC0F16000ull + copy).fill(c, 0, c.size());
    const std::string label = "configuration of copy " + std::to_string(copy);
    std::copy(label.begin(), label.end(), c.begin());
    return c;
}

// Both copies share the same boot loader bytes and a TrustZone image at TZ_VERSION. rows stays
// empty, so build_flash falls back to carried_rows.
FlashSpec carried_spec(const Bytes &olm, const Geometry &geo) {
    FlashSpec s;
    s.geo = geo;
    s.olm = olm;
    s.olm_b = s.olm;
    s.tz = tz_image(TZ_VERSION);
    s.tz_b = s.tz;
    return s;
}

Bytes build_flash(const FlashSpec &spec) {
    const Geometry &geo = spec.geo;
    // Unwritten flash reads 0xFF, as erased flash does.
    Bytes flash(spec.size, 0xFF);

    // First stage: on NAND behind the preamble pages the boot ROM reads first.
    uint32_t sbl_at = kSblOffset;
    if (!geo.nor) {
        // Each preamble page holds the 13-byte text with no NUL, its index at +16 and the page
        // size at +20; the first stage then starts three pages later.
        constexpr uint32_t preamble_pages = 3;
        for (uint32_t i = 0; i < preamble_pages; ++i) {
            const uint32_t at = kSblOffset + i * geo.writesize;
            std::memcpy(flash.data() + at, "NAND-PREAMBLE", 13);
            put_le32(flash.data() + at + 16, i);
            put_le32(flash.data() + at + 20, geo.writesize);
        }
        sbl_at += preamble_pages * geo.writesize;
    }
    // The first stage may use everything up to the MIBIB.
    place(flash, sbl_at, sbl_standin(), kMibibOffset - sbl_at, "first stage");

    // Explicit rows replace the carried ones entirely, and the user table is always empty.
    const auto &rows = spec.rows.empty() ? carried_rows(geo) : spec.rows;
    const Bytes sys = table_page(SYSPARTI_MAGIC1, SYSPARTI_MAGIC2, rows);
    const Bytes usr = table_page(USRPARTI_MAGIC1, USRPARTI_MAGIC2, {});
    const Bytes mibib = mibib_block(geo, sys, usr);
    // The same block is written at both MIBIB offsets.
    place(flash, kMibibOffset, mibib, kMibib2Offset - kMibibOffset, "MIBIB");
    place(flash, kMibib2Offset, mibib, kQseeOffset - kMibib2Offset, "second MIBIB");

    place(flash, kQseeOffset, spec.tz, 0x80000, "TrustZone copy 0");
    place(flash, kCdtOffset, cdt_standin(), 0x40000, "board data");
    place(flash, kQseeBOffset, spec.tz_b, 0x80000, "TrustZone copy 1");
    // Checked before placing, so an oversized image gets a message with both sizes rather than
    // place's generic one.
    for (const Bytes *olm : {&spec.olm, &spec.olm_b})
        if (olm->size() > olm_room(geo))
            throw std::runtime_error("boot loader image of " + std::to_string(olm->size()) +
                                     " bytes is larger than a copy less its configuration area (" +
                                     std::to_string(olm_room(geo)) + " bytes)");
    place(flash, kAppsblBOffset, spec.olm_b, olm_room(geo), "boot loader copy 1");
    place(flash, kAppsblOffset, spec.olm, olm_room(geo), "boot loader copy 0");
    // Explicit data takes precedence: copy 1 uses config_area_b_data, or copy 0's data when only
    // that is given. Otherwise config_areas selects generated areas; with neither, those pages
    // keep whatever the images and the erased fill left.
    if (!spec.config_area_data.empty() || !spec.config_area_b_data.empty()) {
        const Bytes &b =
            spec.config_area_b_data.empty() ? spec.config_area_data : spec.config_area_b_data;
        place(flash, config_offset(kAppsblOffset, geo), spec.config_area_data,
              kConfigPages * geo.writesize, "configuration area");
        place(flash, config_offset(kAppsblBOffset, geo), b, kConfigPages * geo.writesize,
              "configuration area");
    } else if (spec.config_areas) {
        place(flash, config_offset(kAppsblOffset, geo), config_area(0, geo),
              kConfigPages * geo.writesize, "configuration area");
        place(flash, config_offset(kAppsblBOffset, geo), config_area(1, geo),
              kConfigPages * geo.writesize, "configuration area");
    }
    return flash;
}

} // namespace imagegen
