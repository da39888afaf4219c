/*
 * Provides the first-stage symbols the boot-copy selection links against and drives one simulated
 * boot with them. boot resets the shared state through start_boot and reads each flash copy
 * through the caller's ReadRegion. It checks each image with check_image, logs one line per copy
 * through sbl_log and passes verified images to record_copy_verification. After both copies of a
 * kind it calls that kind's choice, which writes the name slots. The started copies are then read
 * back from those slots. log_texts, the hooks and the slots are globals shared with the selection
 * code.
 */
#include "firststage/first_stage.h"

#include <cstdio>
#include <cstring>

#include "boot_info_current.h"
#include "imagegen/bootimage.h"

extern "C" {
char sbl_tz_partition_name[SBL_PARTITION_NAME_LEN];
char sbl_olm_partition_name[SBL_PARTITION_NAME_LEN];
BootInfoRecord *sbl_boot_info_published;

// Records the text before calling the hook, so log_texts holds every call even without a hook.
void sbl_log(const char *text) {
    firststage::log_texts.emplace_back(text);
    if (firststage::log_hook)
        firststage::log_hook(text);
}

void sbl_board_signal(uint32_t code) {
    if (firststage::signal_hook)
        firststage::signal_hook(code);
}
}

namespace firststage {

std::vector<std::string> log_texts;
void (*log_hook)(const char *text) = nullptr;
void (*signal_hook)(uint32_t code) = nullptr;

// Offset and size of each copy in the boot flash partition, with the partition name the selection
// writes for it.
const FlashCopy flash_copies[4] = {
    {BOOT_COPY_TZ, 0, 0x100000, 0x80000, "0:QSEE"},
    {BOOT_COPY_TZ, 1, 0x1C0000, 0x80000, "0:QSEE_B"},
    {BOOT_COPY_OLM, 0, OLM_COPY0_BASE, OLM_COPY_SIZE, "0:APPSBL"},
    {BOOT_COPY_OLM, 1, OLM_COPY1_BASE, OLM_COPY_SIZE, "0:APPSBL_B"},
};

namespace {

using namespace imagegen::signed_image;
constexpr size_t kDigest = kDigestSize;

uint32_t le32(const uint8_t *p) {
    // Little-endian whatever the host's byte order.
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

bool inside(size_t length, uint64_t offset, uint64_t size) {
    // Compares against length - offset instead of adding offset and size, so large values cannot
    // overflow. Example: length 100, offset 90, size 20 fails because 20 > 10.
    return offset <= length && size <= length - offset;
}

} // namespace

std::string hex(const std::array<uint8_t, 32> &digest) {
    std::string s;
    char b[3];
    for (uint8_t c : digest) {
        std::snprintf(b, sizeof b, "%02x", c);
        s += b;
    }
    return s;
}

CopyCheck check_image(const uint8_t *image, size_t length, uint32_t tag_offset) {
    CopyCheck c;
    auto fail = [&c](const std::string &why) {
        c.problem = why;
        return c;
    };
    // ELF magic followed by class 1 (32-bit) and data 1 (little-endian).
    if (length < kEhdrSize || std::memcmp(image,
                                          "\x7F"
                                          "ELF\x01\x01",
                                          6) != 0)
        return fail("no ELF32 image");
    // e_machine sits at byte 18; e_phoff is read at 28 and e_phnum at 44.
    if ((image[18] | image[19] << 8) != kEmArm)
        return fail("not for ARM");
    const uint32_t phoff = le32(image + 28);
    const uint32_t nph = image[44] | image[45] << 8;
    // Needs at least three headers: the header segment, the hash segment and one more. The size
    // product is taken in 64 bits.
    if (nph < 3 || !inside(length, phoff, uint64_t{nph} * kPhdrSize))
        return fail("program headers outside the image");
    // ELF32 program header fields: 0 type, 4 file offset, 8 vaddr, 16 file size, 24 flags.
    auto ph = [&](uint32_t i, uint32_t field) {
        return le32(image + phoff + i * kPhdrSize + field);
    };

    // The first loadable segment, for the log and the load, whatever the
    // digests say.
    for (uint32_t i = 2; i < nph; ++i) {
        // Takes the first PT_LOAD from index 2 that lies inside the bytes. The version is read
        // only when 12 bytes past tag_offset fit and the first word is the marker. This is filled
        // even when a later check fails.
        if (ph(i, 0) != kPtLoad || !inside(length, ph(i, 4), ph(i, 16)))
            continue;
        c.has_segment = true;
        c.vaddr = ph(i, 8);
        c.segment.assign(image + ph(i, 4), image + ph(i, 4) + ph(i, 16));
        c.digest = imagegen::sha256(c.segment.data(), c.segment.size());
        if (c.segment.size() >= tag_offset + 12 &&
            le32(c.segment.data() + tag_offset) == VERSION_TAG_MARKER)
            c.version = le32(c.segment.data() + tag_offset + 4);
        break;
    }

    const uint32_t headers = phoff + nph * kPhdrSize;
    // The header segment must start at 0 and cover exactly the ELF header plus all program
    // headers.
    if (ph(0, 24) != kFlagsElfHeaderSeg || ph(0, 4) != 0 || ph(0, 16) != headers)
        return fail("no ELF header segment");
    const uint32_t hash_at = ph(1, 4), hash_size = ph(1, 16);
    if (ph(1, 24) != kFlagsHashSeg || !inside(length, hash_at, hash_size) ||
        hash_size < kHashHeader + uint64_t{nph} * kDigest)
        return fail("no hash segment");
    const uint8_t *hash = image + hash_at;
    // The word at +12 must equal nph, since the digest table holds one slot per program header,
    // indexed by segment number. Slot 0 is the headers' digest; slot 1, the hash segment's own, is
    // not compared.
    if (le32(hash) != kHashMagic || le32(hash + 12) != nph)
        return fail("hash segment header not recognised");
    const uint8_t *digests = hash + kHashHeader;
    if (std::memcmp(imagegen::sha256(image, headers).data(), digests, kDigest) != 0)
        return fail("digest of the headers differs");
    bool any_load = false;
    // Every PT_LOAD from index 2 must lie inside the bytes and match its digest; the first
    // mismatch ends the check.
    for (uint32_t i = 2; i < nph; ++i) {
        if (ph(i, 0) != kPtLoad)
            continue;
        any_load = true;
        if (!inside(length, ph(i, 4), ph(i, 16)))
            return fail("segment " + std::to_string(i) + " outside the image");
        const auto d = imagegen::sha256(image + ph(i, 4), ph(i, 16));
        if (std::memcmp(d.data(), digests + i * kDigest, kDigest) != 0)
            return fail("digest of segment " + std::to_string(i) + " differs");
    }
    if (!any_load)
        return fail("no loadable segment");
    c.verified = true;
    return c;
}

void start_boot(BootInfoRecord *published) {
    // Starts from the initial record and fills both name slots with slot_fill, so a slot the
    // choice never writes reads as neither copy name.
    bootcopy::boot_info_current = bootcopy::boot_info_initial;
    std::memset(sbl_tz_partition_name, slot_fill, sizeof sbl_tz_partition_name);
    std::memset(sbl_olm_partition_name, slot_fill, sizeof sbl_olm_partition_name);
    sbl_boot_info_published = published;
    log_texts.clear();
}

namespace {

std::string copy_line(const FlashCopy &f, const CopyCheck &c) {
    std::string line = std::string(f.kind == BOOT_COPY_TZ ? "TZ" : "Olm") + std::to_string(f.k) +
                       " (" + f.name + "): ";
    line += c.verified ? "verified" : "not verified (" + c.problem + ")";
    line += ", version " + std::to_string(c.version);
    line += ", segment " + (c.has_segment ? hex(c.digest) : std::string("-"));
    return line;
}

// Gives 1 only for an exact match with the second copy's name; anything else, fill included, gives
// 0.
uint32_t chosen(const char (&slot)[SBL_PARTITION_NAME_LEN], const char *second) {
    return std::strncmp(slot, second, SBL_PARTITION_NAME_LEN) == 0 ? 1 : 0;
}

} // namespace

BootResult boot(const ReadRegion &read, BootInfoRecord *published) {
    start_boot(published);
    CopyCheck olm[2];
    // Both copies of a kind are read and recorded before that kind's choice. The TrustZone choice
    // comes before any boot loader copy is read.
    for (BootCopyKind kind : {BOOT_COPY_TZ, BOOT_COPY_OLM}) {
        for (const FlashCopy &f : flash_copies) {
            if (f.kind != kind)
                continue;
            const std::vector<uint8_t> bytes = read(f.offset, f.size);
            const uint32_t tag_offset =
                kind == BOOT_COPY_TZ ? VERSION_TAG_OFFSET_TZ : VERSION_TAG_OFFSET_OLM;
            CopyCheck c = check_image(bytes.data(), bytes.size(), tag_offset);
            sbl_log(copy_line(f, c).c_str());
            if (c.verified) {
                // The selection reads the tag's three words at the kind's
                // offset of the loaded image: a shorter segment is loaded
                // into RAM that holds zeros after it.
                std::vector<uint8_t> loaded = c.segment;
                if (loaded.size() < tag_offset + 12u)
                    loaded.resize(tag_offset + 12u, 0);
                record_copy_verification(kind, f.k, loaded.data());
            }
            // Only the boot loader checks are kept, so the result can carry the chosen one's
            // segment.
            if (kind == BOOT_COPY_OLM)
                olm[f.k] = std::move(c);
        }
        if (kind == BOOT_COPY_TZ)
            choose_tz_copy();
        else
            choose_olm_copy();
    }
    BootResult r;
    r.tz = chosen(sbl_tz_partition_name, "0:QSEE_B");
    r.olm = chosen(sbl_olm_partition_name, "0:APPSBL_B");
    // The check of whichever boot loader copy the slot names; it is copy 0's check when the slot
    // does not name copy 1.
    r.olm_image = std::move(olm[r.olm]);
    return r;
}

} // namespace firststage
