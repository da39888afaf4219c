// Tests of the simulated MTD devices, through the whole chain the updaters
// use: a static program inside the chroot, the FUSE mount at its /dev, the
// image files read back afterwards.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <testproc/process.h>

#include "mtdharness/harness.h"

using namespace mtdharness;
using testproc::Ran;

namespace {

// Erase block and NAND page used by most tests: 0x20000 is 128 KiB and 0x800 is 2048 bytes, so one
// block holds 64 pages.
constexpr uint32_t kBlock = 0x20000;
constexpr uint32_t kPage = 0x800;

// The image is blocks * es bytes, all set to fill; the default 0xFF is the erased state the NAND
// and NOR rules below expect. blocks is widened to size_t before the multiply so that large
// geometries do not overflow 32 bits. For example, flash_of(MtdType::Nand, 4) gives 4 * 0x20000 =
// 0x80000 bytes of 0xFF.
Flash flash_of(MtdType type, uint32_t blocks, uint8_t fill = 0xFF, uint32_t es = kBlock,
               uint32_t ws = kPage) {
    Flash f;
    f.type = type;
    f.erasesize = es;
    f.writesize = ws;
    f.image.assign(size_t{blocks} * es, fill);
    return f;
}

// Splits on '\n' with getline. A trailing newline adds no empty last element, and an empty string
// gives an empty vector.
std::vector<std::string> lines(const std::string &s) {
    std::vector<std::string> v;
    std::istringstream in(s);
    for (std::string l; std::getline(in, l);)
        v.push_back(l);
    return v;
}

// Runs mtdprobe on /dev/mtd0 with the commands; gives its output lines after
// the open line.
Result probe(Chroot &c, std::vector<std::string> cmds, std::vector<std::string> *out = nullptr) {
    // The first element is the name the program sees. Only /dev/mtd0 is ever opened here, so each
    // command after "open" acts on mtd0.
    std::vector<std::string> argv{"/bin/mtdprobe", "open", "/dev/mtd0"};
    argv.insert(argv.end(), cmds.begin(), cmds.end());
    Result r = c.run(MTDPROBE_PATH, argv);
    // The checks use EXPECT rather than ASSERT because gtest's ASSERT macros need a void function.
    // Dropping the open line lets each remaining line pair one to one with a command in cmds.
    // Without out, nothing is checked and only the Result is returned.
    if (out) {
        *out = lines(r.out);
        EXPECT_FALSE(out->empty());
        if (!out->empty()) {
            EXPECT_EQ((*out)[0], "open /dev/mtd0: 0");
            out->erase(out->begin());
        }
    }
    return r;
}

using Lines = std::vector<std::string>;

std::string slurp(const std::string &path) {
    // Binary mode keeps image bytes such as 0xFF and '\n' exactly as written.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// A scratch directory on the host, removed at the end of the test.
struct Scratch {
    std::string dir;
    Scratch() {
        // mkdtemp rewrites the XXXXXX in place, so the buffer must be writable, which non-const
        // std::string::data() gives.
        std::string t = "/tmp/mtdsim_test.XXXXXX";
        if (!mkdtemp(t.data()))
            throw std::runtime_error("mkdtemp failed");
        dir = t;
    }
    // remove_all is recursive, so it also removes whatever the programs under test created under
    // dir, such as a kept root or a log.
    ~Scratch() { std::filesystem::remove_all(dir); }
    std::string put(const std::string &name, const std::string &content) const {
        std::string p = dir + "/" + name;
        // The temporary ofstream is closed at the end of this statement, so the file is complete
        // before the returned path is used.
        std::ofstream(p, std::ios::binary) << content;
        return p;
    }
};

} // namespace

TEST(Chain, StaticProgramInTheRootProgramsTheServedMtdAndTheImageIsReadBack) {
    Chroot c;
    c.add_mtd(0, flash_of(MtdType::Nand, 4));
    Lines out;
    // The write starts at 0x20800, which is page 1 of block 1. It is exactly one page long, so it
    // is one program operation of 2048 bytes.
    Result r = probe(c, {"write", "0x20800", "0x800", "0x5a"}, &out);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(out, (Lines{"write 0x20800 0x800: 2048"}));
    EXPECT_EQ(r.ops, 1u);
    EXPECT_EQ(r.oplog, (Lines{"program 0x20800"}));
    const auto &img = r.images.at(0);
    // ASSERT stops at the first wrong byte instead of reporting up to 0x80000 failures. Only
    // 0x20800..0x20fff may hold 0x5a.
    for (size_t i = 0; i < img.size(); ++i)
        ASSERT_EQ(img[i], (i >= 0x20800 && i < 0x21000) ? 0x5a : 0xFF) << "at " << i;
}

// ---- geometry ----

struct GeometryCase {
    // Suffix of the generated test name, taken by the name generator of the instantiation.
    const char *name;
    MtdType type;
    uint32_t blocks, erasesize, writesize;
    // Expected info line, compared whole.
    const char *info;
};

class Geometry : public ::testing::TestWithParam<GeometryCase> {};

TEST_P(Geometry, MemGetInfoReportsTypeFlagsSizeAndPageSizes) {
    const auto &p = GetParam();
    Chroot c;
    c.add_mtd(0, flash_of(p.type, p.blocks, 0xFF, p.erasesize, p.writesize));
    Lines out;
    Result r = probe(c, {"info"}, &out);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(out, (Lines{p.info}));
    // A MEMGETINFO query is not an operation of the array, so the operation count stays zero.
    EXPECT_EQ(r.ops, 0u);
}

// The size field is blocks * erasesize: 22 * 0x20000 = 0x2c0000, 4 * 0x40000 = 0x100000, and 8 *
// 0x10000 = 0x80000. The oobsize follows the page size: 64 for 0x800, 128 for 0x1000, and 0 for
// NOR. NOR's flags carry the extra 0x800 bit beyond NAND's 0x400.
INSTANTIATE_TEST_SUITE_P(
    Types, Geometry,
    ::testing::Values(
        GeometryCase{
            "Nand", MtdType::Nand, 22, 0x20000, 0x800,
            "info: type 4 flags 0x400 size 0x2c0000 erasesize 0x20000 writesize 0x800 oobsize 64"},
        GeometryCase{"MlcNand", MtdType::MlcNand, 4, 0x40000, 0x1000,
                     "info: type 8 flags 0x400 size 0x100000 erasesize 0x40000 writesize 0x1000 "
                     "oobsize 128"},
        GeometryCase{
            "Nor", MtdType::Nor, 8, 0x10000, 0x100,
            "info: type 3 flags 0xc00 size 0x80000 erasesize 0x10000 writesize 0x100 oobsize 0"}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- NAND rules ----

struct RefusedWrite {
    const char *name;
    const char *offset;
    const char *length;
    // Expected error name, printed after the echoed offset and length.
    const char *answer;
};

class NandRefusedWrite : public ::testing::TestWithParam<RefusedWrite> {};

TEST_P(NandRefusedWrite, IsRefusedAndLeavesTheImageAlone) {
    const auto &p = GetParam();
    Chroot c;
    // A two-block NAND is 0x40000 bytes.
    c.add_mtd(0, flash_of(MtdType::Nand, 2));
    Lines out;
    Result r = probe(c, {"write", p.offset, p.length, "0"}, &out);
    // The expected line is built from the offset and length strings as given, so they must be
    // spelled as mtdprobe echoes them back.
    EXPECT_EQ(out, (Lines{std::string("write ") + p.offset + " " + p.length + ": " + p.answer}));
    // Zero operations plus an unchanged image show that the refusal came before any page was
    // programmed.
    EXPECT_EQ(r.ops, 0u);
    EXPECT_EQ(r.images.at(0), flash_of(MtdType::Nand, 2).image);
}

// The cases are: 0x10 is not page aligned; 0x100 is less than a page; 0xc00 is one and a half
// pages; and 0x40000 is the device size, so a write there lies past the end and gives ENOSPC
// rather than EINVAL.
INSTANTIATE_TEST_SUITE_P(Cases, NandRefusedWrite,
                         ::testing::Values(RefusedWrite{"UnalignedOffset", "0x10", "0x800",
                                                        "EINVAL"},
                                           RefusedWrite{"PartialPage", "0x800", "0x100", "EINVAL"},
                                           RefusedWrite{"PageAndAHalf", "0x0", "0xc00", "EINVAL"},
                                           RefusedWrite{"AtTheEnd", "0x40000", "0x800", "ENOSPC"}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(Nand, WholePagesAreProgrammedOneOperationEach) {
    Chroot c;
    c.add_mtd(0, flash_of(MtdType::Nand, 2));
    Lines out;
    // The 0x1800 bytes are three pages, 0x1000..0x27ff. The read at 0x17f8 takes 16 bytes across
    // the boundary between the second and third pages, and the output prints the count and then
    // the bytes in hex.
    Result r = probe(c, {"write", "0x1000", "0x1800", "0x33", "read", "0x17f8", "16"}, &out);
    EXPECT_EQ(out, (Lines{"write 0x1000 0x1800: 6144",
                          "read 0x17f8 16: 16 33 33 33 33 33 33 33 33 33 33 33 33 33 33 33 33"}));
    EXPECT_EQ(r.oplog, (Lines{"program 0x1000", "program 0x1800", "program 0x2000"}));
    auto expect = flash_of(MtdType::Nand, 2).image;
    std::fill(expect.begin() + 0x1000, expect.begin() + 0x2800, 0x33);
    EXPECT_EQ(r.images.at(0), expect);
}

// Trace of the steps: page 1 takes 0x11. Writing it again gives EIO. The two-page write programs
// page 0 and then fails on page 1. Erasing block 0 clears both pages, so page 1 accepts 0x22. Page
// 0's 0x44 is erased, so only page 1 differs in the final image.
TEST(Nand, PageIsProgrammedOnlyOnceBetweenErases) {
    Chroot c;
    c.add_mtd(0, flash_of(MtdType::Nand, 2));
    Lines out;
    Result r =
        probe(c,
              {"write", "0x800", "0x800", "0x11", "write", "0x800", "0x800", "0x22", "write", "0x0",
               "0x1000", "0x44", "erase", "0x0", "0x20000", "write", "0x800", "0x800", "0x22"},
              &out);
    EXPECT_EQ(out,
              (Lines{"write 0x800 0x800: 2048", "write 0x800 0x800: EIO", "write 0x0 0x1000: EIO",
                     "erase 0x0 0x20000: 0", "write 0x800 0x800: 2048"}));
    // The refused two-page write programmed page 0 before it reached page 1.
    EXPECT_EQ(r.oplog, (Lines{"program 0x800", "program 0x0", "erase 0x0", "program 0x800"}));
    auto expect = flash_of(MtdType::Nand, 2).image;
    std::fill(expect.begin() + 0x800, expect.begin() + 0x1000, 0x22);
    EXPECT_EQ(r.images.at(0), expect);
}

TEST(Nand, PagesHoldingDataInTheStartingImageCountAsProgrammed) {
    Flash f = flash_of(MtdType::Nand, 2);
    // Offset 0x805 lies in page 1 (0x800..0xfff). One byte that is not 0xFF marks the whole page
    // as programmed.
    f.image[0x805] = 0x00; // page 1 holds data, page 0 is erased
    Chroot c;
    c.add_mtd(0, f);
    Lines out;
    probe(c, {"write", "0x0", "0x800", "0x1", "write", "0x800", "0x800", "0x1"}, &out);
    EXPECT_EQ(out, (Lines{"write 0x0 0x800: 2048", "write 0x800 0x800: EIO"}));
}

TEST(Nand, EraseSetsWholeAlignedBlocksToFFAndRefusesOtherRanges) {
    Chroot c;
    // Starting from 0x00 lets the test tell which blocks the erase touched.
    c.add_mtd(0, flash_of(MtdType::Nand, 4, 0x00));
    Lines out;
    // Only the first erase is valid; it covers blocks 1 and 2. The refused ones are: offset 0x800,
    // which is not block aligned; length 0x1000, which is not a block multiple; length zero;
    // 0x60000 + 0x40000 = 0xa0000, which runs past the 0x80000 end; and a start at the end itself.
    Result r =
        probe(c,
              {"erase", "0x20000", "0x40000", "erase", "0x800", "0x20000", "erase", "0x0", "0x1000",
               "erase", "0x0", "0x0", "erase", "0x60000", "0x40000", "erase", "0x80000", "0x20000"},
              &out);
    EXPECT_EQ(out, (Lines{"erase 0x20000 0x40000: 0", "erase 0x800 0x20000: EINVAL",
                          "erase 0x0 0x1000: EINVAL", "erase 0x0 0x0: EINVAL",
                          "erase 0x60000 0x40000: EINVAL", "erase 0x80000 0x20000: EINVAL"}));
    // One erase operation is logged per block, even though the range came in one call.
    EXPECT_EQ(r.oplog, (Lines{"erase 0x20000", "erase 0x40000"}));
    auto expect = flash_of(MtdType::Nand, 4, 0x00).image;
    std::fill(expect.begin() + 0x20000, expect.begin() + 0x60000, 0xFF);
    EXPECT_EQ(r.images.at(0), expect);
}

TEST(Nand, BadBlockAnswersOneAndRefusesWritesAndErasesButReads) {
    Flash f = flash_of(MtdType::Nand, 4, 0x00);
    // Bad blocks are given as block indices, not offsets: 1 is 0x20000..0x3ffff and 3 is
    // 0x60000..0x7ffff.
    f.faults.bad_blocks = {1, 3};
    Chroot c;
    c.add_mtd(0, f);
    Lines out;
    // The bad query accepts any offset inside a block; 0x3ffff is the last byte of block 1.
    // 0x80000 is the device end, so it gives EINVAL. The erase of blocks 0 and 1 erases block 0
    // and then stops with EIO at block 1.
    Result r = probe(c, {"bad",     "0x0",   "bad",     "0x20000", "bad",     "0x3ffff", "bad",
                         "0x40000", "bad",   "0x60000", "bad",     "0x80000", "erase",   "0x20000",
                         "0x20000", "erase", "0x0",     "0x40000", "write",   "0x20000", "0x800",
                         "0x1",     "read",  "0x20000", "4"},
                     &out);
    EXPECT_EQ(out, (Lines{"bad 0x0: 0", "bad 0x20000: 1", "bad 0x3ffff: 1", "bad 0x40000: 0",
                          "bad 0x60000: 1", "bad 0x80000: EINVAL", "erase 0x20000 0x20000: EIO",
                          "erase 0x0 0x40000: EIO", "write 0x20000 0x800: EIO",
                          "read 0x20000 4: 4 00 00 00 00"}));
    // The erase across the bad block did its good first block.
    EXPECT_EQ(r.oplog, (Lines{"erase 0x0"}));
    auto expect = f.image;
    std::fill(expect.begin(), expect.begin() + kBlock, 0xFF);
    // Block 0 is 0xFF from the partial erase. Bad block 1 keeps its 0x00 bytes, as the read shows.
    EXPECT_EQ(r.images.at(0), expect);
}

TEST(Nand, MarkedBlockIsBadFromThenOnKeepsItsDataAndStaysBadInTheNextRun) {
    Flash f = flash_of(MtdType::Nand, 4, 0x00);
    Chroot c;
    c.add_mtd(0, f);
    Lines out;
    // The markbad at 0x80000 lies at the device end and is refused. The read shows that marking a
    // block keeps its data.
    Result r = probe(c,
                     {"markbad", "0x20000", "bad", "0x20000", "erase", "0x20000", "0x20000",
                      "markbad", "0x80000", "read", "0x20000", "2"},
                     &out);
    EXPECT_EQ(out, (Lines{"markbad 0x20000: 0", "bad 0x20000: 1", "erase 0x20000 0x20000: EIO",
                          "markbad 0x80000: EINVAL", "read 0x20000 2: 2 00 00"}));
    // Logged, but no operation of the array.
    EXPECT_EQ(r.oplog, (Lines{"markbad 0x20000"}));
    // Marking is logged, yet the operation count stays zero; so marking does not count toward a
    // power cut either.
    EXPECT_EQ(r.ops, 0u);
    // The harness's own Flash records the mark, which is why the next run on the same Chroot still
    // sees block 1 as bad.
    EXPECT_EQ(c.flash(0).faults.bad_blocks, (std::vector<uint32_t>{1}));
    probe(c, {"bad", "0x20000"}, &out);
    EXPECT_EQ(out, (Lines{"bad 0x20000: 1"}));
}

TEST(Nand, MarkingFailsAfterAPowerCutAndOnNor) {
    Flash f = flash_of(MtdType::Nand, 4, 0xFF);
    // The cut comes after the first operation, so the second erase and everything after it fail.
    f.faults.power_cut_after = 1;
    Chroot c;
    c.add_mtd(0, f);
    Lines out;
    probe(c, {"erase", "0x0", "0x20000", "erase", "0x20000", "0x20000", "markbad", "0x20000"},
          &out);
    EXPECT_EQ(
        out, (Lines{"erase 0x0 0x20000: 0", "erase 0x20000 0x20000: EIO", "markbad 0x20000: EIO"}));
    Chroot nor;
    nor.add_mtd(0, flash_of(MtdType::Nor, 4, 0xFF));
    // out is reused; probe overwrites it with the new run's lines.
    probe(nor, {"markbad", "0x0"}, &out);
    EXPECT_EQ(out, (Lines{"markbad 0x0: EOPNOTSUPP"}));
}

// ---- injected faults ----

TEST(Faults, EraseFailureAtBlockFailsThatBlockOnly) {
    // Block 2 fails to erase. The erase over all four blocks does blocks 0 and 1 and then stops,
    // so block 3 is not reached by that call. A later erase of block 3 alone succeeds, while block
    // 2 fails again. The failed erases are not logged, and block 2 keeps its 0x00 bytes.
    Flash f = flash_of(MtdType::Nand, 4, 0x00);
    f.faults.erase_fail_block = 2;
    Chroot c;
    c.add_mtd(0, f);
    Lines out;
    Result r = probe(
        c,
        {"erase", "0x0", "0x80000", "erase", "0x60000", "0x20000", "erase", "0x40000", "0x20000"},
        &out);
    EXPECT_EQ(out, (Lines{"erase 0x0 0x80000: EIO", "erase 0x60000 0x20000: 0",
                          "erase 0x40000 0x20000: EIO"}));
    EXPECT_EQ(r.oplog, (Lines{"erase 0x0", "erase 0x20000", "erase 0x60000"}));
    auto expect = f.image;
    std::fill(expect.begin(), expect.begin() + 0x40000, 0xFF);
    std::fill(expect.begin() + 0x60000, expect.end(), 0xFF);
    EXPECT_EQ(r.images.at(0), expect);
}

TEST(Faults, WriteFailureAtPageStopsTheWriteThere) {
    Flash f = flash_of(MtdType::Nand, 2);
    // Page index 3 is 0x1800..0x1fff. The four-page write programs pages 0 to 2 and then stops,
    // and page 3 stays 0xFF. Page 4 at 0x2000 is separate, so its write succeeds.
    f.faults.write_fail_page = 3;
    Chroot c;
    c.add_mtd(0, f);
    Lines out;
    Result r = probe(c, {"write", "0x0", "0x2000", "0x7", "write", "0x2000", "0x800", "0x8"}, &out);
    EXPECT_EQ(out, (Lines{"write 0x0 0x2000: EIO", "write 0x2000 0x800: 2048"}));
    EXPECT_EQ(r.oplog, (Lines{"program 0x0", "program 0x800", "program 0x1000", "program 0x2000"}));
    auto expect = f.image;
    std::fill(expect.begin(), expect.begin() + 0x1800, 0x7);
    std::fill(expect.begin() + 0x2000, expect.begin() + 0x2800, 0x8);
    EXPECT_EQ(r.images.at(0), expect);
}

TEST(Faults, WriteFailureDeepInALargeWriteFailsTheWholeCall) {
    // A copy is written in one call; the error must reach it, not a short count.
    Flash f = flash_of(MtdType::Nand, 2);
    // The 0x40000 bytes are 128 pages. Page 100 fails after pages 0 to 99 are programmed, which
    // makes exactly 100 operations, yet the call reports EIO rather than a count of 204800.
    f.faults.write_fail_page = 100;
    Chroot c;
    c.add_mtd(0, f);
    Lines out;
    Result r = probe(c, {"write", "0x0", "0x40000", "0x6", "read", "0x0", "0x40000"}, &out);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0], "write 0x0 0x40000: EIO");
    // The first 26 characters cover the echo, the full count 262144 and the first hex digit of
    // byte 0. That digit is 0 because page 0 holds 0x06.
    EXPECT_EQ(out[1].substr(0, 26), "read 0x0 0x40000: 262144 0");
    EXPECT_EQ(r.ops, 100u);
}

TEST(Faults, BadBlockQueryFailsEveryTime) {
    Flash f = flash_of(MtdType::Nand, 2);
    // This fault touches only bad-block queries; the info line at the end still answers.
    f.faults.badblock_query_fails = true;
    Chroot c;
    c.add_mtd(0, f);
    Lines out;
    probe(c, {"bad", "0x0", "bad", "0x20000", "info"}, &out);
    EXPECT_EQ(
        out,
        (Lines{
            "bad 0x0: EIO", "bad 0x20000: EIO",
            "info: type 4 flags 0x400 size 0x40000 erasesize 0x20000 writesize 0x800 oobsize 64"}));
}

TEST(Faults, BadBlockQueryFailsFromTheKthCall) {
    Flash f = flash_of(MtdType::Nand, 2);
    f.faults.bad_blocks = {1};
    // The count starts at 1: the first two queries answer normally, and the third and every later
    // query fail.
    f.faults.badblock_query_fails_from = 3;
    Chroot c;
    c.add_mtd(0, f);
    Lines out;
    probe(c, {"bad", "0x0", "bad", "0x20000", "bad", "0x0", "bad", "0x20000"}, &out);
    EXPECT_EQ(out, (Lines{"bad 0x0: 0", "bad 0x20000: 1", "bad 0x0: EIO", "bad 0x20000: EIO"}));
}

TEST(Faults, MemGetInfoFailsEveryTimeWhileOtherRequestsWork) {
    Flash f = flash_of(MtdType::Nand, 2);
    f.faults.info_query_fails = true;
    Chroot c;
    c.add_mtd(0, f);
    Lines out;
    probe(c, {"info", "bad", "0x20000", "info"}, &out);
    // The bad-block query between the two info requests still answers normally.
    EXPECT_EQ(out, (Lines{"info: EIO", "bad 0x20000: 0", "info: EIO"}));
}

TEST(Faults, ReportedTypeIsAnyValueAndTheFlashKeepsItsRules) {
    // A NAND flash that reports type 2: writes must still be whole pages.
    Flash f = flash_of(MtdType::Nand, 2);
    // Only the number that info reports changes. The write rules still follow the Flash's real
    // type, so the write of 0x10 bytes is refused as a partial NAND page.
    f.faults.reported_type = 2;
    Chroot c;
    c.add_mtd(0, f);
    Lines out;
    probe(c, {"info", "write", "0x0", "0x10", "0x1"}, &out);
    EXPECT_EQ(
        out,
        (Lines{"info: type 2 flags 0x400 size 0x40000 erasesize 0x20000 writesize 0x800 oobsize 64",
               "write 0x0 0x10: EINVAL"}));
}

// ---- power cut ----

// The probe's run: 6 operations, each leaving a different mark.
const std::vector<std::string> kPowerRun{"erase",   "0x0",    "0x40000", "write", "0x0", "0x800",
                                         "0x1",     "write",  "0x800",   "0x800", "0x2", "write",
                                         "0x20000", "0x1000", "0x3",     "bad",   "0x0", "info"};

// The image after the first n operations of kPowerRun, from a 0x5a-filled start.
std::vector<uint8_t> after_ops(uint64_t n) {
    // This is the same start as the runs: two blocks of 0x5a.
    std::vector<uint8_t> img(2 * kBlock, 0x5a);
    struct Op {
        uint32_t off, len;
        uint8_t v;
    };
    // Each entry is one operation of kPowerRun, in order. The erase of 0x40000 bytes is two block
    // erases. The page writes carry values 1 and 2. The two-page write at 0x20000 is two programs
    // of value 3. The bad and info commands are not operations, which makes six entries.
    const Op ops[] = {{0, kBlock, 0xFF}, {kBlock, kBlock, 0xFF}, {0, kPage, 1},
                      {kPage, kPage, 2}, {kBlock, kPage, 3},     {kBlock + kPage, kPage, 3}};
    // Any n above six gives the full run's image.
    for (uint64_t i = 0; i < n && i < std::size(ops); ++i)
        std::fill(img.begin() + ops[i].off, img.begin() + ops[i].off + ops[i].len, ops[i].v);
    return img;
}

TEST(PowerCut, ImageHoldsExactlyTheFirstNOperationsAndLaterCallsFail) {
    Chroot full;
    full.add_mtd(0, flash_of(MtdType::Nand, 2, 0x5a));
    Result whole = probe(full, kPowerRun);
    // The run without a cut fixes the reference log and image that every cut run must be a prefix
    // of.
    ASSERT_EQ(whole.ops, 6u);
    ASSERT_EQ(whole.images.at(0), after_ops(6));

    // n = 0 cuts before anything, and n = 7 lies past the run's six operations, so it gives no cut
    // at all.
    for (uint64_t n = 0; n <= 7; ++n) {
        SCOPED_TRACE("power cut after " + std::to_string(n));
        Flash f = flash_of(MtdType::Nand, 2, 0x5a);
        f.faults.power_cut_after = n;
        Chroot c;
        c.add_mtd(0, f);
        Lines out;
        Result r = probe(c, kPowerRun, &out);
        uint64_t done = std::min<uint64_t>(n, 6);
        EXPECT_EQ(r.ops, done);
        EXPECT_EQ(r.oplog,
                  Lines(whole.oplog.begin(), whole.oplog.begin() + static_cast<ptrdiff_t>(done)));
        // after_ops(n) is used here and not after_ops(done), which is the same since after_ops
        // clamps at six.
        EXPECT_EQ(r.images.at(0), after_ops(n));
        // There is one line per command: erase, three writes, bad, and info.
        ASSERT_EQ(out.size(), 6u);
        // MEMGETINFO still answers after the cut; MEMGETBADBLOCK does not.
        // The power goes right after the Nth operation.
        EXPECT_EQ(out[4], n <= 6 ? "bad 0x0: EIO" : "bad 0x0: 0");
        EXPECT_EQ(
            out[5],
            "info: type 4 flags 0x400 size 0x40000 erasesize 0x20000 writesize 0x800 oobsize 64");
        // The erase needs operations 1 and 2. With n = 1, block 0 is erased in the image although
        // the call reports EIO.
        EXPECT_EQ(out[0], n < 2 ? "erase 0x0 0x40000: EIO" : "erase 0x0 0x40000: 0");
        // The last write needs operations 5 and 6, so it succeeds only for n of 6 or more.
        EXPECT_EQ(out[3], n < 6 ? "write 0x20000 0x1000: EIO" : "write 0x20000 0x1000: 4096");
    }
}

TEST(PowerCut, TakesEveryDeviceDown) {
    Flash f0 = flash_of(MtdType::Nand, 2);
    // The cut is configured on mtd0 only; the write on mtd1 before it does not count toward it.
    f0.faults.power_cut_after = 1;
    Chroot c;
    c.add_mtd(0, f0);
    c.add_mtd(1, flash_of(MtdType::Nand, 2));
    Result r = c.run(MTDPROBE_PATH, {"/bin/mtdprobe", "open",  "/dev/mtd1", "write",     "0x0",
                                     "0x800",         "1",     "open",      "/dev/mtd0", "write",
                                     "0x0",           "0x800", "2",         "write",     "0x800",
                                     "0x800",         "3",     "open",      "/dev/mtd1", "write",
                                     "0x800",         "0x800", "4"});
    // The second write to mtd0 is the first request after the cut. Reopening mtd1 still succeeds,
    // but its write fails too, so the cut affects every device and not only the one it was set on.
    EXPECT_EQ(lines(r.out),
              (Lines{"open /dev/mtd1: 0", "write 0x0 0x800: 2048", "open /dev/mtd0: 0",
                     "write 0x0 0x800: 2048", "write 0x800 0x800: EIO", "open /dev/mtd1: 0",
                     "write 0x800 0x800: EIO"}));
    EXPECT_EQ(r.oplog, (Lines{"program 0x0", "program 0x0"}));
    // The entries of this list are the device numbers of the matching oplog entries.
    EXPECT_EQ(r.oplog_mtd, (std::vector<int>{1, 0}));
}

// ---- NOR ----

TEST(Nor, WritesOfAnyAlignmentOnlyClearBits) {
    Chroot c;
    c.add_mtd(0, flash_of(MtdType::Nor, 4, 0xFF, 0x10000, 0x100));
    Lines out;
    // At 0x13..0x17, 0x05 only clears bits of 0x0f, so it is accepted. At 0x15, 0xf0 would set
    // bits that 0x05 has cleared, so it is refused and not logged. The read at 0x12..0x18 shows
    // the untouched 0xFF on each side.
    Result r = probe(c,
                     {"write", "0x13", "5", "0x0f", "write", "0x13", "5", "0x05", "write", "0x15",
                      "1", "0xf0", "read", "0x12", "7", "bad", "0x0"},
                     &out);
    EXPECT_EQ(out, (Lines{"write 0x13 5: 5", "write 0x13 5: 5", "write 0x15 1: EIO",
                          "read 0x12 7: 7 ff 05 05 05 05 05 ff", "bad 0x0: 0"}));
    EXPECT_EQ(r.oplog, (Lines{"program 0x13", "program 0x13"}));
}

TEST(Nor, OneOperationPerPageSizedChunkAndEraseRestoresFF) {
    Chroot c;
    c.add_mtd(0, flash_of(MtdType::Nor, 4, 0xFF, 0x10000, 0x100));
    Lines out;
    // The write covers 0xf0..0x20f, 288 bytes, and is split at the 0x100 page boundaries into
    // 0xf0..0xff, 0x100..0x1ff and 0x200..0x20f, which makes three operations. The erase of block
    // 0 restores 0xFF there, so 0xa5 can then be written at 0xf0.
    Result r = probe(
        c,
        {"write", "0xf0", "0x120", "0x00", "erase", "0x0", "0x10000", "write", "0xf0", "1", "0xa5"},
        &out);
    EXPECT_EQ(out, (Lines{"write 0xf0 0x120: 288", "erase 0x0 0x10000: 0", "write 0xf0 1: 1"}));
    EXPECT_EQ(r.oplog, (Lines{"program 0xf0", "program 0x100", "program 0x200", "erase 0x0",
                              "program 0xf0"}));
    auto expect = flash_of(MtdType::Nor, 4, 0xFF, 0x10000, 0x100).image;
    expect[0xf0] = 0xa5;
    EXPECT_EQ(r.images.at(0), expect);
}

TEST(Nor, BadBlocksAreRefusedAsConfiguration) {
    Flash f = flash_of(MtdType::Nor, 4, 0xFF, 0x10000, 0x100);
    f.faults.bad_blocks = {1};
    Chroot c;
    c.add_mtd(0, f);
    // The NOR configuration with a bad block is refused when the run starts, as a
    // std::runtime_error from the harness rather than a failed status.
    try {
        probe(c, {"info"});
        FAIL() << "a NOR device with bad blocks was served";
    } catch (const std::runtime_error &e) {
        EXPECT_NE(std::string(e.what()).find("NOR flash has no bad blocks"), std::string::npos)
            << e.what();
    }
}

// ---- the harness ----

TEST(Harness, KeepsStdoutStderrAndStatusApart) {
    Chroot c;
    c.add_mtd(0, flash_of(MtdType::Nand, 1));
    // "say", "warn" and "exit" are mtdprobe commands that write to stdout and stderr and then end
    // with the given status.
    Result r =
        c.run(MTDPROBE_PATH, {"/bin/mtdprobe", "say", "to out", "warn", "to err", "exit", "7"});
    EXPECT_EQ(r.status, 7);
    EXPECT_EQ(r.out, "to out\n");
    EXPECT_EQ(r.err, "to err\n");
    EXPECT_EQ(r.ops, 0u);
}

TEST(Harness, ProgramKilledBySignalGives128PlusSignal) {
    Chroot c;
    c.add_mtd(0, flash_of(MtdType::Nand, 1));
    Result r = c.run(MTDPROBE_PATH, {"/bin/mtdprobe", "abort"});
    // A program ended by a signal is reported as 128 plus the signal number, here SIGABRT from
    // "abort".
    EXPECT_EQ(r.status, 128 + SIGABRT);
}

TEST(Harness, PutFilesAreSeenInsideTheRootAndRemovedFilesAreGone) {
    Chroot c;
    c.add_mtd(0, flash_of(MtdType::Nand, 1));
    // Given no erasesize, proc_mtd_text prints 00020000, as the expected output below shows.
    c.put_file("/proc/mtd", proc_mtd_text({{0x2c0000, "kestrin"}}));
    c.put_file("/proc/vek/tz_version", "15788\n");
    c.put_file("/proc/vek/sbl_boot_info/olm0_version", "11580\n");
    // The file is removed before the run, so cat reports ENOENT and the run goes on to its end.
    c.remove_file("/proc/vek/sbl_boot_info/olm0_version");
    Result r =
        c.run(MTDPROBE_PATH, {"/bin/mtdprobe", "cat", "/proc/mtd", "cat", "/proc/vek/tz_version",
                              "cat", "/proc/vek/sbl_boot_info/olm0_version"});
    EXPECT_EQ(r.out, "dev:    size   erasesize  name\nmtd0: 002c0000 00020000 \"kestrin\"\n15788\n"
                     "cat /proc/vek/sbl_boot_info/olm0_version: ENOENT\n");
}

TEST(Harness, ImagesCarryOverToTheNextRunAndFaultsCanChange) {
    Flash f = flash_of(MtdType::Nand, 2);
    // In the first run, only page 0 of the two-page write is programmed before the cut.
    f.faults.power_cut_after = 1;
    Chroot c;
    c.add_mtd(0, f);
    Result first = probe(c, {"write", "0x0", "0x1000", "0x9"});
    EXPECT_EQ(first.ops, 1u);
    // Clearing the faults keeps the image, so page 0 still holds 0x09 from the first run. A second
    // write there gives EIO, while page 1, still erased, takes 0x9.
    c.set_faults(0, {});
    Lines out;
    Result second =
        probe(c, {"write", "0x0", "0x800", "0x1", "write", "0x800", "0x800", "0x9"}, &out);
    EXPECT_EQ(out, (Lines{"write 0x0 0x800: EIO", "write 0x800 0x800: 2048"}));
    // After a run, the harness's Flash holds the same image as that run's Result.
    EXPECT_EQ(c.flash(0).image, second.images.at(0));
    EXPECT_EQ(second.images.at(0)[0x0], 0x9);
    EXPECT_EQ(second.images.at(0)[0x800], 0x9);
}

TEST(Harness, MtdsimEndsWithoutLeaksWhenTheLeakCheckIsOn) {
    // mtdsim runs without the leak check by default (it is started for every
    // run); here it is on, and a leak would end mtdsim with a failing status,
    // which the harness reports as an exception.
    Flash f = flash_of(MtdType::Nand, 2);
    f.faults.bad_blocks = {1};
    f.faults.power_cut_after = 3;
    Chroot c;
    c.add_mtd(0, f);
    c.add_mtd(1, flash_of(MtdType::Nor, 1));
    const char *old = std::getenv("ASAN_OPTIONS");
    // The old value is copied because the pointer from getenv may not stay valid once setenv
    // changes the environment.
    const std::string saved = old ? old : "";
    setenv("ASAN_OPTIONS", "detect_leaks=1", 1);
    Lines out;
    EXPECT_NO_THROW(probe(c,
                          {"erase", "0x0", "0x20000", "write", "0x0", "0x1000", "0x7", "bad",
                           "0x20000", "read", "0x0", "0x10", "info", "erase", "0x0", "0x20000"},
                          &out));
    // The earlier value is restored, or the variable is unset if it did not exist, so later tests
    // start mtdsim without the leak check.
    if (old)
        setenv("ASAN_OPTIONS", saved.c_str(), 1);
    else
        unsetenv("ASAN_OPTIONS");
    // There is one line per command, whether it succeeded or failed: the power cut after three
    // operations turns the later requests into EIO lines, not missing ones.
    EXPECT_EQ(out.size(), 6u);
}

TEST(Harness, RootWithoutDevicesHasAnEmptyDev) {
    Chroot c;
    // With an empty list, proc_mtd_text gives only the header line.
    c.put_file("/proc/mtd", proc_mtd_text({}));
    Result r = c.run(MTDPROBE_PATH, {"/bin/mtdprobe", "open", "/dev/mtd0", "cat", "/proc/mtd"});
    // The status is still zero because mtdprobe reports a failed open as an output line, not as
    // its exit status.
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "open /dev/mtd0: ENOENT\ndev:    size   erasesize  name\n");
}

TEST(Harness, DynamicallyLinkedProgramFailsWithAHint) {
    Chroot c;
    // The mtdchroot binary is the program run here; it cannot start inside the root, so the status
    // is 127 and stderr carries the hint.
    Result r = c.run(MTDCHROOT_PATH, {"/bin/mtdchroot"});
    EXPECT_EQ(r.status, 127);
    EXPECT_NE(r.err.find("is it statically linked?"), std::string::npos) << r.err;
}

TEST(Harness, ProcMtdTextHasTheKernelsLayout) {
    // Devices are numbered by their position in the list. Size and erasesize are printed as eight
    // zero-padded hex digits, and the name is in quotes.
    EXPECT_EQ(proc_mtd_text({{0x2c0000, "kestrin"}, {0x100000, "nand-vrex"}}, 0x20000),
              "dev:    size   erasesize  name\n"
              "mtd0: 002c0000 00020000 \"kestrin\"\n"
              "mtd1: 00100000 00020000 \"nand-vrex\"\n");
}

TEST(Harness, ImageThatIsNotWholeBlocksIsRefused) {
    Chroot c;
    Flash f = flash_of(MtdType::Nand, 1);
    // Growing the image to one block plus one page makes it not a whole number of blocks. add_mtd
    // refuses it at once, before any run.
    f.image.resize(kBlock + kPage);
    EXPECT_THROW(c.add_mtd(0, f), std::runtime_error);
}

// ---- the command lines ----

struct BadOptions {
    const char *name;
    std::vector<std::string> args; // IMG stands for a valid two-block image
    // Expected exit status: 2 for command lines that do not parse, 1 for ones that parse but fail
    // the device checks, as the cases below show.
    int status;
    const char *message;
};

class MtdsimOptions : public ::testing::TestWithParam<BadOptions> {};

TEST_P(MtdsimOptions, BadConfigurationEndsWithAClearMessage) {
    const auto &p = GetParam();
    Scratch s;
    // A two-block image of 0xFF stands behind every IMG.
    std::string img = s.put("img", std::string(2 * kBlock, '\xff'));
    std::vector<std::string> argv{mtdsim_path()};
    // Only the first IMG and the first DIR in each argument are replaced; every case uses at most
    // one of each per argument.
    for (auto a : p.args) {
        if (auto at = a.find("IMG"); at != std::string::npos)
            a.replace(at, 3, img);
        if (auto at = a.find("DIR"); at != std::string::npos)
            a.replace(at, 3, s.dir);
        argv.push_back(a);
    }
    // mtdsim is run on the host directly, without a chroot or a program to serve.
    Ran r = testproc::run(argv);
    EXPECT_EQ(r.status, p.status) << r.err;
    EXPECT_NE(r.err.find(p.message), std::string::npos) << r.err;
}

// The worked checks are as follows. Bad block 2 of a two-block device is past its blocks 0 and 1.
// 0x20000 is not a multiple of 0x300. The 0x40000-byte image is one and a third blocks of 0x30000.
// --report-type takes at most 255, and --info-fail takes only a device number. A missing script is
// a command-line error (2), while a missing image fails the checks (1).
INSTANTIATE_TEST_SUITE_P(
    Cases, MtdsimOptions,
    ::testing::Values(
        BadOptions{"NoMountPoint", {"--mtd", "0:IMG:nand:0x20000:0x800"}, 2, "no mount point"},
        BadOptions{"UnknownType",
                   {"--mtd", "0:IMG:flash:0x20000:0x800", "DIR/mnt"},
                   2,
                   "bad argument to --mtd"},
        BadOptions{
            "MissingGeometry", {"--mtd", "0:IMG:nand", "DIR/mnt"}, 2, "bad argument to --mtd"},
        BadOptions{
            "DeviceTwice",
            {"--mtd", "0:IMG:nand:0x20000:0x800", "--mtd", "0:IMG:nand:0x20000:0x800", "DIR/mnt"},
            2,
            "bad argument to --mtd"},
        BadOptions{"FaultOfUndeclaredDevice",
                   {"--mtd", "0:IMG:nand:0x20000:0x800", "--bad", "1:3", "DIR/mnt"},
                   2,
                   "faults given for mtd1, which no --mtd declares"},
        BadOptions{"NegativePowerCut",
                   {"--mtd", "0:IMG:nand:0x20000:0x800", "--power-cut", "0:-1", "DIR/mnt"},
                   2,
                   "bad argument to --power-cut"},
        BadOptions{"ReportedTypeAbove255",
                   {"--mtd", "0:IMG:nand:0x20000:0x800", "--report-type", "0:256", "DIR/mnt"},
                   2,
                   "bad argument to --report-type"},
        BadOptions{"InfoFailWithACount",
                   {"--mtd", "0:IMG:nand:0x20000:0x800", "--info-fail", "0:2", "DIR/mnt"},
                   2,
                   "bad argument to --info-fail"},
        BadOptions{
            "UnknownOption", {"--frobnicate", "1", "DIR/mnt"}, 2, "unknown option --frobnicate"},
        BadOptions{"MissingScript", {"--script", "DIR/none", "DIR/mnt"}, 2, "cannot read script"},
        BadOptions{"BadBlockBeyondTheDevice",
                   {"--mtd", "0:IMG:nand:0x20000:0x800", "--bad", "0:2", "DIR/mnt"},
                   1,
                   "bad block 2 lies beyond the device"},
        BadOptions{"PageSizeNotDividingTheBlock",
                   {"--mtd", "0:IMG:nand:0x20000:0x300", "DIR/mnt"},
                   1,
                   "erasesize must be a non-zero multiple of writesize"},
        BadOptions{"ImageNotWholeBlocks",
                   {"--mtd", "0:IMG:nand:0x30000:0x800", "DIR/mnt"},
                   1,
                   "whole number of erase blocks"},
        BadOptions{"MissingImage",
                   {"--mtd", "0:DIR/none:nand:0x20000:0x800", "DIR/mnt"},
                   1,
                   "cannot open image"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(Mtdchroot, RunsTheProgramOnImageFilesInPlaceWithScriptedFaults) {
    Scratch s;
    std::string img = s.put("flash.img", std::string(2 * kBlock, '\xff'));
    // The script accepts option names with or without the leading dashes, and lines starting with
    // '#' are skipped.
    std::string script =
        s.put("faults", "# factory bad block, and enough power\nbad 0:1\n--power-cut 0:100\n");
    std::string root = s.dir + "/root";
    // --file takes a path inside the root and its content after '='. --mtd takes the device
    // number, image file, type, erasesize and writesize separated by colons.
    Ran r = testproc::run({MTDCHROOT_PATH,
                           "--root",
                           root,
                           "--file",
                           "/proc/mtd=kestrin",
                           "--mtd",
                           "0:" + img + ":nand:0x20000:0x800",
                           "--script",
                           script,
                           "--log",
                           s.dir + "/log",
                           "--",
                           MTDPROBE_PATH,
                           "open",
                           "/dev/mtd0",
                           "bad",
                           "0x20000",
                           "write",
                           "0x0",
                           "0x800",
                           "0x42",
                           "cat",
                           "/proc/mtd",
                           "exit",
                           "3"});
    // mtdchroot ends with the program's own status.
    EXPECT_EQ(r.status, 3) << r.err;
    // "kestrin" ends with no newline because the --file content had none.
    EXPECT_EQ(r.out, "open /dev/mtd0: 0\nbad 0x20000: 1\nwrite 0x0 0x800: 2048\nkestrin");
    // The log names the device before each operation.
    EXPECT_EQ(slurp(s.dir + "/log"), "mtd0 program 0x0\n");
    std::string after = slurp(img);
    ASSERT_EQ(after.size(), 2 * kBlock);
    // The image file on the host is changed in place: page 0 now holds 0x42, and the rest,
    // including factory-bad block 1, stays 0xFF.
    EXPECT_EQ(after.substr(0, kPage), std::string(kPage, '\x42'));
    EXPECT_EQ(after.substr(kPage), std::string(2 * kBlock - kPage, '\xff'));
    EXPECT_FALSE(std::filesystem::exists(root))
        << "a root that mtdchroot created is removed without --keep";
}

TEST(Mtdchroot, TakesTheMemGetInfoFaultsFromCommandLineAndScript) {
    Scratch s;
    std::string img = s.put("flash.img", std::string(2 * kBlock, '\xff'));
    // The script form of --report-type, without dashes.
    std::string script = s.put("type", "report-type 0:1\n");
    Ran typed =
        testproc::run({MTDCHROOT_PATH, "--mtd", "0:" + img + ":nor:0x20000:0x800", "--script",
                       script, "--", MTDPROBE_PATH, "open", "/dev/mtd0", "info"});
    EXPECT_EQ(typed.status, 0) << typed.err;
    // Only the type number changes; the flags 0xc00 and oobsize 0 still come from the NOR
    // geometry, and the size 0x40000 comes from the two-block image.
    EXPECT_EQ(typed.out, "open /dev/mtd0: 0\ninfo: type 1 flags 0xc00 size 0x40000 erasesize "
                         "0x20000 writesize 0x800 oobsize 0\n");
    Ran failing =
        testproc::run({MTDCHROOT_PATH, "--mtd", "0:" + img + ":nand:0x20000:0x800", "--info-fail",
                       "0", "--", MTDPROBE_PATH, "open", "/dev/mtd0", "info"});
    EXPECT_EQ(failing.status, 0) << failing.err;
    EXPECT_EQ(failing.out, "open /dev/mtd0: 0\ninfo: EIO\n");
}

TEST(Mtdchroot, KeepLeavesTheRootForInspection) {
    Scratch s;
    std::string img = s.put("flash.img", std::string(kBlock, '\xff'));
    std::string root = s.dir + "/root";
    Ran r = testproc::run({MTDCHROOT_PATH, "--root", root, "--keep", "--file",
                           "/proc/vek/tz_version=15788", "--mtd", "0:" + img + ":nor:0x20000:0x100",
                           "--", MTDPROBE_PATH, "say", "hello"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "hello\n");
    // The file holds exactly the text after '=', without a newline.
    EXPECT_EQ(slurp(root + "/proc/vek/tz_version"), "15788");
    // mtdprobe is copied into the root as /bin/mtdprobe, and --keep leaves it there after the run.
    EXPECT_TRUE(std::filesystem::exists(root + "/bin/mtdprobe"));
}

TEST(Mtdchroot, SimulatorRefusingTheConfigurationEndsWith125) {
    Scratch s;
    std::string img = s.put("flash.img", std::string(kBlock, '\xff'));
    // Block 7 lies past a one-block image. mtdsim alone ends with status 1 for this, and mtdchroot
    // reports it as 125 with the simulator's message.
    Ran r = testproc::run({MTDCHROOT_PATH, "--mtd", "0:" + img + ":nand:0x20000:0x800", "--bad",
                           "0:7", "--", MTDPROBE_PATH});
    EXPECT_EQ(r.status, 125);
    EXPECT_NE(r.err.find("bad block 7 lies beyond the device"), std::string::npos) << r.err;
}

TEST(Environment, MissingDevFuseFailsWithAClearMessage) {
    // /dev without fuse, in a private namespace.
    Scratch s;
    std::string img = s.put("flash.img", std::string(kBlock, '\xff'));
    // ISOLATE mounts an empty tmpfs over /dev, so no /dev/fuse exists for the simulator to mount
    // with.
    Ran r = testproc::run({ISOLATE, "--tmpfs", "/dev", "--", MTDCHROOT_PATH, "--mtd",
                           "0:" + img + ":nand:0x20000:0x800", "--", MTDPROBE_PATH});
    EXPECT_EQ(r.status, 125);
    EXPECT_NE(r.err.find("/dev/fuse is not usable"), std::string::npos) << r.err;
}
