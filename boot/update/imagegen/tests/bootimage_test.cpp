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

uint32_t word(const Bytes &b, size_t at) { return get_le32(b.data() + at); }

bool all_ff(const Bytes &b, size_t from, size_t to) {
    return std::all_of(b.begin() + from, b.begin() + to, [](uint8_t c) { return c == 0xFF; });
}

TEST(CarriedFlashImage, HasTheCarriedTableInAValidMibibBlockTwice) {
    const Bytes img = build_flash(carried_spec());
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
    for (const auto &e : expected) {
        uint32_t start = 0, length = 0;
        EXPECT_EQ(lookup_partition(img.data() + kMibibOffset + kPageSize, e.name, &start, &length),
                  1u)
            << e.name;
        EXPECT_EQ(start, e.start) << e.name;
        EXPECT_EQ(length, e.length) << e.name;
    }
}

TEST(CarriedFlashImage, BootLoaderCopyIsArmElfEnteredAt88010000WithItsTag) {
    const Bytes img = build_flash(carried_spec());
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
    const Bytes img = build_flash(carried_spec());
    const Bytes tz = tz_image(TZ_VERSION);
    EXPECT_TRUE(all_ff(img, kQseeOffset + tz.size(), kCdtOffset));
    EXPECT_TRUE(all_ff(img, kCdtOffset + 0x800, kQseeBOffset));
    EXPECT_TRUE(all_ff(img, kQseeBOffset + tz.size(), kAppsblBOffset));
}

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
    FlashSpec s = carried_spec();
    s.olm_b = olm_standin(11580);
    s.config_areas = true;
    const Bytes img = build_flash(s);
    const uint32_t tag = elf_tag_file_offset(s.olm_b, 0x40);
    EXPECT_EQ(word(img, kAppsblBOffset + tag + 4), 11580u);
    EXPECT_EQ(word(img, kAppsblOffset + tag + 4), 11581u);
    const Bytes c1 = config_area(1, {});
    EXPECT_TRUE(std::equal(c1.begin(), c1.end(), img.begin() + config_offset(kAppsblBOffset, {})));
    EXPECT_NE(config_area(0, {}), c1);
}

} // namespace

namespace {

TEST(BootimageGenCommand, WritesDeviceImageWithOlderCopyAndListsItsVersions) {
    char dir[] = "/tmp/bootimagegenXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string img = std::string(dir) + "/dev.bin";
    testproc::Ran made = testproc::run({BOOTIMAGE_GEN, "flash", img, "--olm-b-version", "11580",
                                        "--tz-version", "15000", "--config"});
    ASSERT_EQ(made.status, 0) << made.err;
    testproc::Ran info = testproc::run({BOOTIMAGE_GEN, "info", img});
    EXPECT_EQ(info.status, 0) << info.err;
    const std::string &out = info.out;
    EXPECT_NE(
        out.find(
            "0:APPSBL_B       0x240000 +0x040000  boot loader 11580, configuration area crc 0x"),
        std::string::npos)
        << out;
    EXPECT_NE(out.find("0:APPSBL         0x280000 +0x040000  boot loader 11581"), std::string::npos)
        << out;
    EXPECT_NE(out.find("0:QSEE           0x100000 +0x080000  TrustZone 15000"), std::string::npos)
        << out;
    EXPECT_NE(out.find("0:QSEE_B         0x1c0000 +0x080000  TrustZone 15000"), std::string::npos)
        << out;
    EXPECT_NE(testproc::run({BOOTIMAGE_GEN, "flash", img, "--bogus"}).status, 0);
    unlink(img.c_str());
    rmdir(dir);
}

} // namespace
