// Reading the vendor's partition table: row lookup, the strict MIBIB search
// (NAND and NOR) and the short table search, over images in plain files
// (these routines only seek and read), plus the judging of a copy from its bytes.
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "bootrec/boot_records.h"
#include "imagegen/bootimage.h"
#include "mtdlib/mtd.h"

namespace {

using imagegen::Bytes;
using imagegen::Row;

// A table page in a heap block of exactly 912 bytes, so that the sanitizer
// sees any read past it.
std::unique_ptr<uint8_t[]> page_of(const std::vector<Row> &rows, int64_t count = -1) {
    // table_page builds a whole page. Only its first 912 bytes, the table itself, are kept.
    Bytes p = imagegen::table_page(SYSPARTI_MAGIC1, SYSPARTI_MAGIC2, rows, count);
    auto out = std::make_unique<uint8_t[]>(PARTITION_TABLE_SIZE);
    std::memcpy(out.get(), p.data(), PARTITION_TABLE_SIZE);
    return out;
}

// start and length are checked only when matches is nonzero.
struct LookupCase {
    const char *what;
    std::vector<Row> rows;
    int64_t count;
    const char *name;
    unsigned matches;
    uint32_t start, length;
};

class Lookup : public testing::TestWithParam<LookupCase> {};

TEST_P(Lookup, FindsRowsByExactName) {
    const auto &c = GetParam();
    auto page = page_of(c.rows, c.count);
    // Sentinel values. Outputs are compared only when a match is expected, since with no match
    // they stay untouched.
    uint32_t start = 0xAAAA, length = 0xBBBB;
    EXPECT_EQ(lookup_partition(page.get(), c.name, &start, &length), c.matches) << c.what;
    if (c.matches) {
        EXPECT_EQ(start, c.start);
        EXPECT_EQ(length, c.length);
    }
}

// Builds n rows with last as the final one, so rows_to(32, x) puts x in row 31, the last slot the
// 32-row clamp still reads.
std::vector<Row> rows_to(size_t n, Row last) {
    std::vector<Row> r;
    for (size_t i = 0; i + 1 < n; ++i)
        r.push_back({"row" + std::to_string(i), static_cast<uint32_t>(i), 1});
    r.push_back(last);
    return r;
}

INSTANTIATE_TEST_SUITE_P(
    PartitionTable, Lookup,
    testing::Values(
        LookupCase{"carried table, copy 1", imagegen::carried_rows(), -1, "0:APPSBL_B", 1, 18, 2},
        LookupCase{"carried table, copy 0 is not a prefix match of copy 1",
                   imagegen::carried_rows(), -1, "0:APPSBL", 1, 20, 2},
        LookupCase{"full 16-byte name without NUL",
                   {{"0:APPSBL_B", 1, 1}, {"0:APPSBL_B______", 7, 3}},
                   -1,
                   "0:APPSBL_B______",
                   1,
                   7,
                   3},
        LookupCase{"full 16-byte name does not match its 10-byte prefix",
                   {{"0:APPSBL_B______", 7, 3}},
                   -1,
                   "0:APPSBL_B",
                   0,
                   0,
                   0},
        LookupCase{"name twice: both counted, the later row wins",
                   {{"0:QSEE", 8, 4}, {"0:CDT", 12, 2}, {"0:QSEE", 30, 4}},
                   -1,
                   "0:QSEE",
                   2,
                   30,
                   4},
        LookupCase{"name missing", {{"0:QSEE_B", 14, 4}}, -1, "0:QSEE", 0, 0, 0},
        LookupCase{"compare is case-sensitive", {{"0:qsee", 8, 4}}, -1, "0:QSEE", 0, 0, 0},
        LookupCase{"count beyond 32 stops at the 32nd row", rows_to(32, {"0:APPSBL", 40, 2}), 1000,
                   "0:APPSBL", 1, 40, 2},
        LookupCase{"count of 0xFFFFFFFF reads no further than the page",
                   rows_to(32, {"0:APPSBL", 41, 2}), INT64_C(0xFFFFFFFF), "0:APPSBL", 1, 41, 2},
        LookupCase{"rows after the count are not looked at",
                   {{"a", 0, 1}, {"0:APPSBL", 20, 2}},
                   1,
                   "0:APPSBL",
                   0,
                   0,
                   0}),
    [](const auto &info) { return "Case" + std::to_string(info.index); });

TEST(PartitionTable, IsPartitionTableNeedsBothMagicsAndVersion4) {
    auto page = page_of({});
    EXPECT_TRUE(is_partition_table(page.get()));
    // Byte 8 is the low byte of the little-endian version word, so version 4 becomes 3.
    page[8] = 3;
    EXPECT_FALSE(is_partition_table(page.get()));
    page = page_of({});
    page[0] ^= 1;
    EXPECT_FALSE(is_partition_table(page.get()));
    // USRPARTI's magics fail even with version 4, because only SYSPARTI's are accepted.
    Bytes usr = imagegen::table_page(USRPARTI_MAGIC1, USRPARTI_MAGIC2, {});
    EXPECT_FALSE(is_partition_table(usr.data()));
}

// 0x2C0000 bytes with 0x20000-byte blocks is 22 blocks. Rows 20 and 21 fit exactly, giving base
// 0x280000 and size 0x40000, while start 21 with length 2 needs 23 blocks.
TEST(PartitionTable, RegionOutsidePartitionOrWrappingIsRefused) {
    mtd m{};
    m.size = 0x2C0000;
    m.erasesize = 0x20000;
    uint32_t base = 0, size = 0;
    EXPECT_TRUE(partition_region(&m, 20, 2, &base, &size));
    EXPECT_EQ(base, 0x280000u);
    EXPECT_EQ(size, 0x40000u);
    EXPECT_FALSE(partition_region(&m, 21, 2, &base, &size));
    EXPECT_FALSE(partition_region(&m, 0x8000, 1, &base, &size)) << "start x erasesize wraps to 0";
    EXPECT_FALSE(partition_region(&m, 0, 0x8000, &base, &size));
}

// --- searches over an image in a file ---------------------------------------

class ImageFile {
public:
    // Backs an mtd with a plain file whose name is unlinked at once, so the file disappears at
    // close. Only the seek-and-read routines apply here, since the MTD ioctls fail on a regular
    // file.
    ImageFile(const Bytes &image, const imagegen::Geometry &geo, uint8_t type) {
        char path[] = "/tmp/mtdimgXXXXXX";
        fd_ = mkstemp(path);
        unlink(path);
        EXPECT_GE(fd_, 0);
        EXPECT_EQ(write(fd_, image.data(), image.size()), static_cast<ssize_t>(image.size()));
        m_.fd = fd_;
        m_.type = type;
        // size is the image length, so the end of the image acts as the end of the partition.
        m_.size = static_cast<uint32_t>(image.size());
        m_.erasesize = geo.erasesize;
        m_.writesize = geo.writesize;
    }
    ~ImageFile() { close(fd_); }
    const mtd *get() const { return &m_; }

private:
    int fd_ = -1;
    mtd m_{};
};

struct Seen {
    std::vector<std::string> lines;
};
// Records each record check as "NAME found|missing block@offset", in the order the search makes
// them.
mibib_observer recorder(Seen &s) {
    mibib_observer o{};
    o.ctx = &s;
    o.record = [](void *ctx, int rec, bool found, uint32_t block, uint32_t off) {
        static_cast<Seen *>(ctx)->lines.push_back(
            std::string(mibib_record_name(rec)) + (found ? " found " : " missing ") +
            std::to_string(block) + "@" + std::to_string(off));
    };
    return o;
}

// The tests below find block 4 at 0x80000 on this geometry, so its erase blocks are 0x20000 bytes
// and its pages 0x800.
const imagegen::Geometry kNand{};
// Erase blocks of 0x10000 bytes, so 0x80000 is block 8 here.
const imagegen::Geometry kNor{0x10000, 0x100, true};

TEST(MibibSearch, CarriedNandImageIsFoundInBlock4) {
    ImageFile f(imagegen::build_flash(imagegen::carried_spec({})), kNand, MTD_TYPE_NAND);
    Seen s;
    auto o = recorder(s);
    EXPECT_EQ(find_mibib_block(f.get(), &o), 0x80000);
    // The last check is the CRCBLK page, 3 × 0x800 into block 4, at 0x81800.
    EXPECT_EQ(s.lines.back(), "CRCBLK found 4@" + std::to_string(0x80000 + 3 * 0x800));
    EXPECT_EQ(sysparti_offset(f.get(), 0x80000), 0x80800u);
}

TEST(MibibSearch, WrongCrcWordInBlock4MovesSearchToBlock6) {
    Bytes img = imagegen::build_flash(imagegen::carried_spec({}));
    // Flipping one bit of the stored CRC keeps every magic intact, so only the CRC comparison
    // fails.
    img[0x80000 + 3 * 0x800 + CRCBLK_CRC_OFFSET] ^= 0x01;
    ImageFile f(img, kNand, MTD_TYPE_NAND);
    Seen s;
    auto o = recorder(s);
    EXPECT_EQ(find_mibib_block(f.get(), &o), 0xC0000);
    EXPECT_NE(std::find(s.lines.begin(), s.lines.end(),
                        "CRCBLK missing 4@" + std::to_string(0x80000 + 3 * 0x800)),
              s.lines.end());
}

TEST(MibibSearch, ChangedPaddingOfTablePageIsSeenThroughCrc) {
    Bytes img = imagegen::build_flash(imagegen::carried_spec({}));
    img[0x80000 + 0x800 + 0x7FF] = 0x00; // last byte of the SYSPARTI page
    img[0xC0000 + 0x800 + 0x7FF] = 0x00;
    ImageFile f(img, kNand, MTD_TYPE_NAND);
    // No further block matches; the search runs into the partition's end.
    EXPECT_EQ(find_mibib_block(f.get(), nullptr), MIBIB_ERR_EXCEEDED);
}

TEST(MibibSearch, NorUnitsBetweenRecordsCountOnlyInCrc) {
    Bytes img = imagegen::build_flash(imagegen::carried_spec({}, kNor));
    {
        ImageFile f(img, kNor, MTD_TYPE_NOR);
        // Same carried image on NOR: the MIBIB is found at block 8, offset 0x80000.
        EXPECT_EQ(find_mibib_block(f.get(), nullptr), 0x80000);
        EXPECT_EQ(sysparti_offset(f.get(), 0x80000), 0x80100u);
    }
    img[0x80000 + 3 * 256 + 5] ^= 0xFF; // unit 3: inside the SYSPARTI's 912 bytes
    ImageFile f(img, kNor, MTD_TYPE_NOR);
    Seen s;
    auto o = recorder(s);
    // Unit 3 is not a record, so the damage surfaces only at the CRCBLK in unit 9 (0x80900), and
    // the search moves on.
    EXPECT_EQ(find_mibib_block(f.get(), &o), 0xC0000);
    EXPECT_NE(std::find(s.lines.begin(), s.lines.end(),
                        "CRCBLK missing 8@" + std::to_string(0x80000 + 9 * 256)),
              s.lines.end());
}

TEST(MibibSearch, BlockOffsetReachingPartitionEndFailsAsExceeded) {
    // Block 3's offset 0x60000 equals the size, which ends the search long before 64 blocks.
    Bytes img(0x60000, 0xFF); // three blocks, none a MIBIB
    ImageFile f(img, kNand, MTD_TYPE_NAND);
    EXPECT_EQ(find_mibib_block(f.get(), nullptr), MIBIB_ERR_EXCEEDED);
}

TEST(MibibSearch, SixtyFourBlocksWithoutMatchFailAsNotFound) {
    const imagegen::Geometry small{0x1000, 0x200, false};
    // 65 blocks of 0x1000 bytes, so the 64-block limit ends the search rather than the size. A
    // NAND MIBIB of four 0x200-byte pages fits in one block.
    Bytes img(65 * 0x1000, 0xFF);
    ImageFile f(img, small, MTD_TYPE_NAND);
    EXPECT_EQ(find_mibib_block(f.get(), nullptr), MIBIB_ERR_NOT_FOUND);
}

TEST(MibibSearch, MibibAfterBlock63IsNotSearched) {
    const imagegen::Geometry small{0x1000, 0x200, false};
    Bytes img(80 * 0x1000, 0xFF);
    Bytes sys = imagegen::table_page(SYSPARTI_MAGIC1, SYSPARTI_MAGIC2, {});
    Bytes usr = imagegen::table_page(USRPARTI_MAGIC1, USRPARTI_MAGIC2, {});
    Bytes blk = imagegen::mibib_block(small, sys, usr);
    // 64 × 0x1000 is block 64, one past the searched range.
    std::copy(blk.begin(), blk.end(), img.begin() + 64 * 0x1000);
    {
        ImageFile f(img, small, MTD_TYPE_NAND);
        EXPECT_EQ(find_mibib_block(f.get(), nullptr), MIBIB_ERR_NOT_FOUND);
    }
    std::copy(blk.begin(), blk.end(), img.begin() + 63 * 0x1000);
    ImageFile f(img, small, MTD_TYPE_NAND);
    // Block 63, at 0x3F000, is the last block searched.
    EXPECT_EQ(find_mibib_block(f.get(), nullptr), 63 * 0x1000);
}

TEST(ShortTableSearch, FindsFirstTablePageOfCarriedImage) {
    ImageFile f(imagegen::build_flash(imagegen::carried_spec({})), kNand, MTD_TYPE_NAND);
    uint8_t table[PARTITION_TABLE_SIZE];
    // 0x80800 is block 4's second page, which holds the first MIBIB's SYSPARTI.
    EXPECT_EQ(find_partition_table(f.get(), table), 0x80800);
    uint32_t start = 0, length = 0;
    EXPECT_EQ(lookup_partition(table, "0:APPSBL", &start, &length), 1u);
    EXPECT_EQ(start, 20u);
}

TEST(ShortTableSearch, IgnoresHeaderAndCrc) {
    Bytes img = imagegen::build_flash(imagegen::carried_spec({}));
    img[0x80000] ^= 0xFF; // header magic
    img[0x80000 + 3 * 0x800 + CRCBLK_CRC_OFFSET] ^= 0xFF; // CRC word
    ImageFile f(img, kNand, MTD_TYPE_NAND);
    uint8_t table[PARTITION_TABLE_SIZE];
    EXPECT_EQ(find_partition_table(f.get(), table), 0x80800);
}

TEST(ShortTableSearch, NoTableGivesMinusOne) {
    // Erased flash reads 0xFF throughout, so no page carries the magics.
    ImageFile f(Bytes(0x2C0000, 0xFF), kNand, MTD_TYPE_NAND);
    uint8_t table[PARTITION_TABLE_SIZE];
    EXPECT_EQ(find_partition_table(f.get(), table), -1);
}

// A copy without reports is judged from its bytes: only the carried image
// itself, or another version's whole header, count as a copy that may start.
TEST(ImageState, JudgesACopyFromItsBytes) {
    const Bytes carried = imagegen::tz_image(15788);
    const Bytes older = imagegen::tz_image(15000);
    // Keeps the bytes before from and sets the rest to 0xFF, as erased flash reads.
    auto cut = [](Bytes b, size_t from) {
        std::fill(b.begin() + static_cast<std::ptrdiff_t>(from), b.end(), 0xFF);
        return b;
    };
    struct Case {
        const char *what;
        Bytes copy;
        int state;
        uint32_t version;
    } cases[] = {
        {"the carried image", carried, IMAGE_CARRIED, 0},
        {"another version", older, IMAGE_OTHER, 15000},
        {"erased", Bytes(carried.size(), 0xFF), IMAGE_BROKEN, 0},
        {"the carried version cut short", cut(carried, 0x20000), IMAGE_BROKEN, 0},
        {"headers only", cut(carried, 0x100), IMAGE_BROKEN, 0},
        {"no ELF", cut(Bytes(carried.size(), 0x3C), 0), IMAGE_BROKEN, 0},
        // Its tag holds, a digest does not: the first stage does not start it.
        {"another version with a changed byte",
         [&] {
             Bytes b = older;
             b[b.size() - 0x100] ^= 1;
             return b;
         }(),
         IMAGE_BROKEN, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        uint32_t version = 0;
        EXPECT_EQ(image_state(c.copy.data(), c.copy.size(), carried.data(), carried.size(),
                              VERSION_TAG_OFFSET_TZ, &version),
                  c.state);
        // Only an OTHER result has a version to compare.
        if (c.state == IMAGE_OTHER) {
            EXPECT_EQ(version, c.version);
        }
    }
    // Program headers that point past the bytes given are no image.
    Bytes bad = older;
    // Bytes 28 and 29 are the low half of the ELF32 e_phoff word.
    bad[28] = 0xF0;
    bad[29] = 0xFF;
    uint32_t version = 0;
    EXPECT_EQ(image_state(bad.data(), bad.size(), carried.data(), carried.size(),
                          VERSION_TAG_OFFSET_TZ, &version),
              IMAGE_BROKEN);
}

// The order of the copies from what the flash and the reports say.
TEST(PlanUpdate, NeverErasesTheOnlyCopyThatStartsFirst) {
    // present, starts, needs_update, unverified, version, room
    const copy_verdict old_good{true, true, true, false, 100, true};
    const copy_verdict older_good{true, true, true, false, 50, true};
    const copy_verdict current{true, true, false, false, 200, true};
    const copy_verdict broken{true, false, true, false, 0, true};
    const copy_verdict broken_no_room{true, false, true, false, 0, false};
    const copy_verdict old_no_room{true, true, true, false, 100, false};
    const copy_verdict unverified{true, true, true, true, 200, true};
    const copy_verdict absent{};
    struct Case {
        const char *what;
        copy_verdict c0, c1;
        int plan;
        unsigned first;
    } cases[] = {
        {"nothing to do", current, current, PLAN_NOTHING, 0},
        {"the older first", old_good, older_good, PLAN_OK, 1},
        {"equal: copy 0 first", old_good, old_good, PLAN_OK, 0},
        {"the broken first, whatever its version", older_good, broken, PLAN_OK, 1},
        {"the unverified first", older_good, unverified, PLAN_OK, 1},
        {"only the one that needs it", current, old_good, PLAN_OK, 1},
        {"a broken copy without room", old_good, broken_no_room, PLAN_NO_ROOM, 1},
        {"the second without room: nothing erased", old_good, old_no_room, PLAN_NO_ROOM_SECOND, 0},
        {"the second without room, the first broken: written", broken, old_no_room, PLAN_OK, 0},
        {"the only copy that starts", old_good, absent, PLAN_ONLY_COPY, 0},
        {"the only copy, broken: written", broken, absent, PLAN_OK, 0},
    };
    // Example traces: old_good (100) against older_good (50) tie on need, starts and verification,
    // so the lower version, copy 1, goes first. old_good against old_no_room tie on everything, so
    // copy 0 is first. Copy 1 still needs an update but lacks room while copy 0 starts, so the
    // plan is NO_ROOM_SECOND.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const copy_verdict v[2] = {c.c0, c.c1};
        // 9 is not a copy index, so the check shows first is always set, even for PLAN_NOTHING.
        unsigned first = 9;
        EXPECT_EQ(plan_update(v, &first), c.plan);
        EXPECT_EQ(first, c.first);
    }
}

} // namespace
