// The first stage's check of a copy's signed image, and one boot over a boot
// flash image: what it logs, records and loads.
#include <gtest/gtest.h>

#include <cstring>

#include "first_stage_harness.h"
#include "imagegen/bootimage.h"

namespace {

using imagegen::Bytes;

// A loader segment with its tag, wrapped as the carried image wraps the
// built one.
Bytes olm_elf(uint32_t version) {
    // The tag's third word, the tag word, is 0, so only the version is asserted later.
    Bytes seg(0x2000, 0x5A);
    const uint32_t tag[3] = {VERSION_TAG_MARKER, version, 0};
    std::memcpy(seg.data() + VERSION_TAG_OFFSET_OLM, tag, sizeof tag);
    // An ELF32 header of 52 bytes and one program header of 32. Byte 28 is the program header
    // offset and byte 44 the header count, and each value fits in its low byte.
    Bytes elf(52 + 32, 0);
    const uint8_t ident[] = {0x7F, 'E', 'L', 'F', 1, 1, 1};
    std::memcpy(elf.data(), ident, sizeof ident);
    elf[18] = 40;
    elf[28] = 52;
    elf[44] = 1;
    // One loadable segment whose file data begins at 84, right after both headers, at the address
    // check_image reports as vaddr.
    const uint32_t ph[8] = {1, 84, 0x88010000, 0x88010000, uint32_t(seg.size()), 0, 7, 0};
    std::memcpy(elf.data() + 52, ph, sizeof ph);
    elf.resize(52 + 32 + seg.size());
    std::memcpy(elf.data() + 52 + 32, seg.data(), seg.size());
    return imagegen::olm_image(elf);
}

TEST(FirstStageCheck, VerifiesTheSignedLayoutAndRefusesAnyChangedDigestedByte) {
    const Bytes good = olm_elf(11581);
    const auto ok = firststage::check_image(good.data(), good.size(), VERSION_TAG_OFFSET_OLM);
    ASSERT_TRUE(ok.verified) << ok.problem;
    EXPECT_EQ(ok.version, 11581u);
    EXPECT_EQ(ok.vaddr, 0x88010000u);
    EXPECT_EQ(ok.segment, imagegen::elf_load_segment(good));
    EXPECT_EQ(ok.digest, imagegen::sha256(ok.segment.data(), ok.segment.size()));

    // File offset of the loadable segment's start in the wrapped image, as the cases use it; the
    // segment and tag cases flip bytes relative to it.
    const uint32_t seg_at = imagegen::elf_tag_file_offset(good, 0);
    struct Case {
        const char *what;
        size_t at; // byte flipped
        size_t length; // bytes given
        const char *problem;
    } cases[] = {
        {"segment byte", seg_at + 0x100, good.size(), "digest of segment 2 differs"},
        {"tag", seg_at + VERSION_TAG_OFFSET_OLM + 4, good.size(), "digest of segment 2 differs"},
        {"entry in the header", 24, good.size(), "digest of the headers differs"},
        {"hash segment magic", 0x1000, good.size(), "hash segment header not recognised"},
        {"ELF magic", 1, good.size(), "no ELF32 image"},
        {"cut", 0, seg_at + 0x100, "segment 2 outside the image"},
    };
    // Flipping a byte of the tag's version fails the segment digest, so a version cannot be
    // changed without losing verification.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Bytes b = good;
        b[c.at] ^= 0x01;
        // The cut case flips its byte back, so only the shortened length differs from the good
        // image.
        if (c.what == std::string("cut"))
            b[c.at] ^= 0x01;
        const auto r = firststage::check_image(b.data(), c.length, VERSION_TAG_OFFSET_OLM);
        EXPECT_FALSE(r.verified);
        EXPECT_EQ(r.problem, c.problem);
    }
}

TEST(FirstStageBoot, LogsEachCopyRecordsTheVerifiedOnesAndLoadsTheChosenSegment) {
    harness::FirstStage stage;
    stage.power_on(harness::PowerOn::Zeros);
    auto spec = imagegen::carried_spec(olm_elf(11581));
    spec.olm_b = olm_elf(11580);
    Bytes flash = imagegen::build_flash(spec);
    // One bit flipped in copy 1's loaded segment fails its digest. Copy 1 then stays unverified
    // with version 0, and copy 0, the only verified copy, is chosen.
    flash[OLM_COPY1_BASE + 0x3000 + 0x200] ^= 0x80; // copy 1's segment
    auto read = [&](uint32_t offset, uint32_t size) {
        return Bytes(flash.begin() + offset, flash.begin() + offset + size);
    };
    const firststage::BootResult r = firststage::boot(read, &stage.published());
    EXPECT_EQ(r.tz, 0u);
    EXPECT_EQ(r.olm, 0u);
    EXPECT_EQ(r.olm_image.segment, imagegen::elf_load_segment(spec.olm));
    const BootInfoRecord &p = stage.published();
    EXPECT_EQ(p.olm_copy_verified[0], 1u);
    EXPECT_EQ(p.olm_copy_verified[1], 0u);
    EXPECT_EQ(p.olm_copy_version[0], 11581u);
    EXPECT_EQ(p.olm_copy_version[1], 0u);
    EXPECT_EQ(p.tz_copy_verified[1], 1u);
    // The last three lines are the two boot loader copies' check lines in copy order, then its
    // selection line.
    ASSERT_EQ(firststage::log_texts.size(), 6u);
    // A prefix check: rfind at position 0 returns 0 only when the text starts with these words,
    // since the line goes on with a digest not computed here.
    EXPECT_EQ(firststage::log_texts[4].rfind("Olm1 (0:APPSBL_B): not verified (digest of segment 2 "
                                             "differs), version 11580, segment ",
                                             0),
              0u)
        << firststage::log_texts[4];
    EXPECT_EQ(firststage::log_texts[3], "Olm0 (0:APPSBL): verified, version 11581, segment " +
                                            firststage::hex(r.olm_image.digest));
    EXPECT_EQ(firststage::log_texts[5], "Selected Olm0: 11581 (0:APPSBL)");
}

// The signed image with its loadable segment cut to size bytes, the digests
// made anew: it still verifies.
Bytes segment_cut(Bytes image, uint32_t size) {
    using namespace imagegen::signed_image;
    auto le32 = [&](size_t at) {
        return uint32_t{image[at]} | uint32_t{image[at + 1]} << 8 | uint32_t{image[at + 2]} << 16 |
               uint32_t{image[at + 3]} << 24;
    };
    // The program header count is a 16-bit little-endian field at bytes 44 and 45.
    const uint32_t phoff = le32(28), nph = image[44] | image[45] << 8;
    // The third program header is the loadable segment, whose digest sits in slot 2.
    const size_t seg_ph = phoff + 2 * kPhdrSize;
    for (size_t field : {16u, 20u}) // file and memory size
        for (int i = 0; i < 4; ++i)
            image[seg_ph + field + i] = static_cast<uint8_t>(size >> (8 * i));
    // Digests go into the hash segment found through the second program header's offset field,
    // after kHashHeader bytes, one kDigestSize slot each.
    auto put_digest = [&](uint32_t slot, const uint8_t *data, size_t len) {
        const auto d = imagegen::sha256(data, len);
        std::memcpy(image.data() + le32(phoff + kPhdrSize + 4) + kHashHeader + slot * kDigestSize,
                    d.data(), d.size());
    };
    put_digest(2, image.data() + le32(seg_ph + 4), size);
    // The header digest covers the ELF header and all program headers, so it must be taken after
    // the sizes were rewritten.
    put_digest(0, image.data(), phoff + nph * kPhdrSize);
    return image;
}

// A verified copy whose segment ends before the tag's place is recorded
// with version 0; nothing past the loaded segment is read.
TEST(FirstStageBoot, SegmentShorterThanTheTagIsRecordedWithoutAVersion) {
    harness::FirstStage stage;
    stage.power_on(harness::PowerOn::Zeros);
    auto spec = imagegen::carried_spec(olm_elf(11581));
    // Cut to the tag offset plus 4: the segment keeps the marker word but not the version, so the
    // copy verifies without a complete tag.
    spec.olm_b = segment_cut(olm_elf(11580), VERSION_TAG_OFFSET_OLM + 4);
    const Bytes flash = imagegen::build_flash(spec);
    auto read = [&](uint32_t offset, uint32_t size) {
        return Bytes(flash.begin() + offset, flash.begin() + offset + size);
    };
    const firststage::BootResult r = firststage::boot(read, &stage.published());
    // Copy 0 still wins, because its 11581 is above the version 0 recorded for copy 1.
    EXPECT_EQ(r.olm, 0u);
    const BootInfoRecord &p = stage.published();
    EXPECT_EQ(p.olm_copy_verified[1], 1u);
    EXPECT_EQ(p.olm_copy_version[1], 0u);
    EXPECT_EQ(p.olm_copy_tag_word[1], 0u);
}

} // namespace
