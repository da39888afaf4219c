// The carried images: sizes, regions, table, CRC and version tags.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include <unistd.h>

#include <gtest/gtest.h>
#include <testproc/process.h>

#include "bootrec/boot_records.h"
#include "imagegen/bootimage.h"
#include "mtdlib/mtd.h"

namespace {

using namespace imagegen;

// Reads the little-endian 32-bit word at byte offset at of b.
uint32_t word(const Bytes &b, size_t at) { return get_le32(b.data() + at); }

// Returns an empty buffer when the file cannot be opened. Tests that rely on it then fail on an
// empty ELF instead of here.
Bytes read_bytes(const std::string &path) {
    Bytes b;
    FILE *f = std::fopen(path.c_str(), "rb");
    if (!f)
        return b;
    int c;
    while ((c = std::fgetc(f)) != EOF)
        b.push_back(static_cast<uint8_t>(c));
    std::fclose(f);
    return b;
}

// The function-local static reads the built ELF once per test process and shares it across every
// test.
const Bytes &olm_elf() {
    static const Bytes b = read_bytes(OLM_ELF);
    return b;
}

// The carried boot loader image, built once and keeping the ELF's own version tag.
const Bytes &olm() {
    static const Bytes b = olm_image(olm_elf());
    return b;
}

// A minimal ELF32 ARM file with one loadable segment of seg at vaddr.
Bytes tiny_elf(uint32_t vaddr, const Bytes &seg) {
    // The file is sized whole at once: g++ 12 sees an insert behind the
    // headers as a copy past them (-Warray-bounds).
    constexpr size_t kHeaders = 52 + 32;
    // The ELF header takes bytes 0 to 51 and its one 32-byte program header sits at 52, so the
    // segment starts at 84. The ident bytes give class 32-bit, little-endian and version 1. Offset
    // 28 is e_phoff, byte 44 is e_phnum, and the header's words are p_type 1 (PT_LOAD), p_offset,
    // p_vaddr and p_filesz. e_type and e_machine stay 0.
    Bytes b(kHeaders + seg.size(), 0);
    const uint8_t ident[] = {0x7F, 'E', 'L', 'F', 1, 1, 1};
    std::memcpy(b.data(), ident, sizeof ident);
    put_le32(b.data() + 28, 52);
    b[44] = 1;
    put_le32(b.data() + 52, 1);
    put_le32(b.data() + 52 + 4, static_cast<uint32_t>(kHeaders));
    put_le32(b.data() + 52 + 8, vaddr);
    put_le32(b.data() + 52 + 16, static_cast<uint32_t>(seg.size()));
    std::copy(seg.begin(), seg.end(), b.begin() + kHeaders);
    return b;
}

// Places the marker at 0x40 and version 42 at 0x44, which is where olm_image looks for the boot
// loader tag. size must exceed 0x48.
Bytes tagged_segment(size_t size) {
    Bytes seg(size, 0x11);
    put_le32(seg.data() + 0x40, VERSION_TAG_MARKER);
    put_le32(seg.data() + 0x44, 42);
    return seg;
}

// True when every byte in [from, to) is 0xFF, the value of erased flash.
bool all_ff(const Bytes &b, size_t from, size_t to) {
    return std::all_of(b.begin() + from, b.begin() + to, [](uint8_t c) { return c == 0xFF; });
}

// Each MIBIB block holds its header page, the table page, the USRPARTI page and a CRCBLK page,
// whose word at 12 is the CRC of the first three pages. Everything after that is erased.
TEST(CarriedFlashImage, HasTheCarriedTableInAValidMibibBlockTwice) {
    const Bytes img = build_flash(carried_spec(olm()));
    ASSERT_EQ(img.size(), 0x2C0000u);
    for (uint32_t blk : {kMibibOffset, kMibib2Offset}) {
        EXPECT_EQ(word(img, blk), MIBIB_MAGIC1);
        EXPECT_TRUE(is_partition_table(img.data() + blk + kPageSize));
        EXPECT_EQ(word(img, blk + 2 * kPageSize), USRPARTI_MAGIC1);
        EXPECT_EQ(word(img, blk + 3 * kPageSize), CRCBLK_MAGIC1);
        EXPECT_EQ(word(img, blk + 3 * kPageSize + 12),
                  mibib_crc32(img.data() + blk, 3 * kPageSize, 0));
        EXPECT_TRUE(all_ff(img, blk + 4 * kPageSize, blk + kEraseSize));
    }
    struct {
        const char *name;
        uint32_t start, length;
    } expected[] = {{"0:SBL1", 0, 4},   {"0:MIBIB", 4, 4},   {"0:QSEE", 8, 4},
                    {"0:CDT", 12, 2},   {"0:QSEE_B", 14, 4}, {"0:APPSBL_B", 18, 2},
                    {"0:APPSBL", 20, 2}};
    // Starts and lengths are in 128 KiB blocks. For example, "0:APPSBL" at 20 gives 20 * 0x20000 =
    // 0x280000 = kAppsblOffset.
    for (const auto &e : expected) {
        uint32_t start = 0, length = 0;
        EXPECT_EQ(lookup_partition(img.data() + kMibibOffset + kPageSize, e.name, &start, &length),
                  1u)
            << e.name;
        EXPECT_EQ(start, e.start) << e.name;
        EXPECT_EQ(length, e.length) << e.name;
    }
}

// Reads the ELF32 fields directly: e_machine at 18, e_entry at 24, e_phnum at 44, and each program
// header's p_type at 52 + 32k. The third header's p_offset gives the segment's place in the file.
TEST(CarriedFlashImage, BootLoaderCopyIsArmElfEnteredAt88010000WithItsTag) {
    const Bytes img = build_flash(carried_spec(olm()));
    const Bytes olm(img.begin() + kAppsblOffset, img.begin() + kAppsblOffset + kOlmCopySize);
    EXPECT_EQ(std::memcmp(olm.data(),
                          "\x7F"
                          "ELF\x01\x01",
                          6),
              0);
    EXPECT_EQ(olm[18], 40); // ARM
    EXPECT_EQ(word(olm, 24), kOlmLoadAddress);
    // Program headers: ELF header segment, hash segment, one loadable segment.
    EXPECT_EQ(olm[44], 3);
    EXPECT_EQ(word(olm, 52), 0u);
    EXPECT_EQ(word(olm, 52 + 32), 0u);
    EXPECT_EQ(word(olm, 52 + 64), 1u);
    EXPECT_EQ(word(olm, 52 + 64 + 8), kOlmLoadAddress);
    const uint32_t seg = word(olm, 52 + 64 + 4);
    EXPECT_EQ(word(olm, seg + 0x40), VERSION_TAG_MARKER);
    EXPECT_EQ(word(olm, seg + 0x44), 11581u);
    EXPECT_EQ(word(olm, seg + 0x48), 0u);
    EXPECT_EQ(word(olm, seg + 0x4C), 0xDEADBEEFu);
    EXPECT_EQ(elf_tag_file_offset(olm, 0x40), seg + 0x40);
    // Nothing of the image in the configuration area; both regions alike.
    EXPECT_TRUE(all_ff(img, config_offset(kAppsblOffset, {}), kAppsblOffset + kOlmCopySize));
    EXPECT_TRUE(std::equal(img.begin() + kAppsblOffset, img.begin() + kAppsblOffset + kOlmCopySize,
                           img.begin() + kAppsblBOffset));
}

TEST(CarriedFlashImage, BytesOutsideTheImagesAreErased) {
    const Bytes img = build_flash(carried_spec(olm()));
    const Bytes tz = tz_image(TZ_VERSION);
    // Each gap from the end of the TrustZone image to the next region is erased, and the CDT
    // region holds only its first 0x800 bytes.
    EXPECT_TRUE(all_ff(img, kQseeOffset + tz.size(), kCdtOffset));
    EXPECT_TRUE(all_ff(img, kCdtOffset + 0x800, kQseeBOffset));
    EXPECT_TRUE(all_ff(img, kQseeBOffset + tz.size(), kAppsblBOffset));
}

// The tag is located through the first loaded segment. The same offset serves for version 15000
// because only the version word changes.
TEST(TrustZoneImage, Is0x49000BytesWithTagAt0x20OfFirstLoadedSegment) {
    const Bytes tz = tz_image(TZ_VERSION);
    ASSERT_EQ(tz.size(), kTzImageSize);
    const uint32_t at = elf_tag_file_offset(tz, VERSION_TAG_OFFSET_TZ);
    ASSERT_NE(at, 0u);
    EXPECT_EQ(word(tz, at), VERSION_TAG_MARKER);
    EXPECT_EQ(word(tz, at + 4), 15788u);
    const Bytes other = tz_image(15000);
    EXPECT_EQ(word(other, at + 4), 15000u);
}

TEST(DeviceFlashImage, OlderCopyAndConfigurationAreasDifferWhereAsked) {
    FlashSpec s = carried_spec(olm());
    s.olm_b = olm_image(olm_elf(), 11580);
    s.config_areas = true;
    const Bytes img = build_flash(s);
    // The tag offset taken from the B image also fits the A copy, since both images share one
    // layout.
    const uint32_t tag = elf_tag_file_offset(s.olm_b, 0x40);
    EXPECT_EQ(word(img, kAppsblBOffset + tag + 4), 11580u);
    EXPECT_EQ(word(img, kAppsblOffset + tag + 4), 11581u);
    // --config fills each copy with config_area(k), and the two copies' areas differ.
    const Bytes c1 = config_area(1, {});
    EXPECT_TRUE(std::equal(c1.begin(), c1.end(), img.begin() + config_offset(kAppsblBOffset, {})));
    EXPECT_NE(config_area(0, {}), c1);
}

TEST(BootLoaderImage, CarriesTheBuiltSegmentByteForByteWithItsDigest) {
    uint32_t vaddr = 0;
    const Bytes built = elf_load_segment(olm_elf(), &vaddr);
    ASSERT_EQ(vaddr, kOlmLoadAddress);
    // Checks both the ELF's own version, through olm(), and a rewritten version. In each case the
    // segment must match the built one except for the word at 0x44.
    for (const auto &[version, image] :
         {std::pair<uint32_t, Bytes>{11581, olm()}, {11580, olm_image(olm_elf(), 11580)}}) {
        SCOPED_TRACE(version);
        const Bytes seg = elf_load_segment(image);
        ASSERT_EQ(seg.size(), built.size());
        Bytes want = built;
        put_le32(want.data() + 0x44, version);
        EXPECT_EQ(seg, want) << "only the tag's version differs from the built segment";
        // Hash segment: digests of the headers, an empty slot, the segment.
        const uint32_t hash = word(image, 52 + 32 + 4);
        const auto digest = sha256(seg.data(), seg.size());
        EXPECT_TRUE(std::equal(digest.begin(), digest.end(), image.begin() + hash + 40 + 64));
        const auto headers = sha256(image.data(), 52 + 3 * 32);
        EXPECT_TRUE(std::equal(headers.begin(), headers.end(), image.begin() + hash + 40));
    }
    EXPECT_EQ(word(built, 0x44), OLM_VERSION);
}

TEST(BootLoaderImage, RefusesWhatIsNoBootLoaderAndWhatDoesNotFitACopy) {
    struct Case {
        const char *what;
        Bytes elf;
        const char *message;
    } cases[] = {
        {"no ELF", Bytes(100, 0), "not a 32-bit little-endian ELF image"},
        {"other address", tiny_elf(0x88000000, tagged_segment(0x100)),
         "boot loader segment not linked for 0x88010000"},
        {"no tag", tiny_elf(kOlmLoadAddress, Bytes(0x100, 0)),
         "boot loader segment without its version tag at 0x40"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        try {
            olm_image(c.elf);
            ADD_FAILURE() << "accepted";
        } catch (const std::runtime_error &e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
    // The largest segment that fits: the copy less its area, less the
    // signed image's 0x3000 bytes of headers.
    const uint32_t room = olm_room({});
    EXPECT_EQ(room, 0x40000u - 8 * 0x800);
    FlashSpec s = carried_spec(olm_image(tiny_elf(kOlmLoadAddress, tagged_segment(room - 0x3000))));
    EXPECT_EQ(build_flash(s).size(), kFlashSize);
    s = carried_spec(olm_image(tiny_elf(kOlmLoadAddress, tagged_segment(room - 0x3000 + 1))));
    try {
        build_flash(s);
        ADD_FAILURE() << "an image one byte too large was placed";
    } catch (const std::runtime_error &e) {
        EXPECT_EQ(std::string(e.what()),
                  "boot loader image of " + std::to_string(room + 1) +
                      " bytes is larger than a copy less its configuration area (" +
                      std::to_string(room) + " bytes)");
    }
}

} // namespace

namespace {

// Drives the built command through a temporary directory: it builds a device image, then reads it
// back with info.
TEST(BootimageGenCommand, WritesDeviceImageWithOlderCopyAndListsItsVersions) {
    char dir[] = "/tmp/bootimagegenXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string img = std::string(dir) + "/dev.bin";
    testproc::Ran made =
        testproc::run({BOOTIMAGE_GEN_PATH, "flash", img, "--olm", OLM_ELF, "--olm-b-version",
                       "11580", "--tz-version", "15000", "--config"});
    ASSERT_EQ(made.status, 0) << made.err;
    testproc::Ran info = testproc::run({BOOTIMAGE_GEN_PATH, "info", img});
    EXPECT_EQ(info.status, 0) << info.err;
    const std::string &out = info.out;
    // info pads names to 16 columns and prints base and size as six hex digits. Only boot loader
    // copies get the CRC, because --config filled their areas.
    EXPECT_NE(
        out.find(
            "0:APPSBL_B       0x240000 +0x040000  boot loader 11580, configuration area crc 0x"),
        std::string::npos)
        << out;
    EXPECT_NE(out.find("0:APPSBL         0x280000 +0x040000  boot loader 11581"), std::string::npos)
        << out;
    EXPECT_NE(out.find("0:QSEE           0x100000 +0x080000  TrustZone 15000"), std::string::npos)
        << out;
    // --tz-version sets both TrustZone copies, so "0:QSEE_B" also reads 15000.
    EXPECT_NE(out.find("0:QSEE_B         0x1c0000 +0x080000  TrustZone 15000"), std::string::npos)
        << out;
    // An unknown option fails through usage.
    EXPECT_NE(testproc::run({BOOTIMAGE_GEN_PATH, "flash", img, "--olm", OLM_ELF, "--bogus"}).status,
              0);
    const testproc::Ran no_olm = testproc::run({BOOTIMAGE_GEN_PATH, "flash", img});
    EXPECT_NE(no_olm.status, 0);
    EXPECT_NE(no_olm.err.find("bootimage_gen: flash needs --olm FILE, the built boot loader ELF"),
              std::string::npos)
        << no_olm.err;

    // Too large for a copy: the build's message.
    const std::string big = std::string(dir) + "/big.elf";
    {
        // A segment of olm_room bytes makes an image of 245760 + 0x3000 = 258048 bytes.
        // build_flash throws, and the catch in main exits with 1.
        const Bytes elf = tiny_elf(kOlmLoadAddress, tagged_segment(olm_room({})));
        FILE *f = std::fopen(big.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fwrite(elf.data(), 1, elf.size(), f);
        std::fclose(f);
    }
    const testproc::Ran too_big = testproc::run({BOOTIMAGE_GEN_PATH, "flash", img, "--olm", big});
    EXPECT_EQ(too_big.status, 1);
    EXPECT_NE(too_big.err.find("bootimage_gen: boot loader image of 258048 bytes is larger than a "
                               "copy less its configuration area (245760 bytes)"),
              std::string::npos)
        << too_big.err;
    // Cleanup runs only when no ASSERT returned early.
    unlink(big.c_str());
    unlink(img.c_str());
    rmdir(dir);
}

} // namespace
