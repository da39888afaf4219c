// kestrin_update run as a process in a chroot on the simulated MTD device:
// which bytes of the flash each case changes, exit statuses and messages,
// and power cuts during a run that rewrites both copies.
#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bootrec/boot_records.h"
#include "mtdlib/partition_table.h"
#include "first_start.h"
#include "updater_fixture.h"

using namespace updtest;
using mtdharness::MtdType;

namespace {

// argv[0] for every run, and the bracketed prefix of the program's messages.
const std::string kProg = "/bin/kestrin_update";
constexpr uint32_t kCopy0 = imagegen::kAppsblOffset; // "0:APPSBL"
constexpr uint32_t kCopy1 = imagegen::kAppsblBOffset; // "0:APPSBL_B"
constexpr uint32_t kCopySize = imagegen::kOlmCopySize;
constexpr const char *kReport0 = "/proc/vek/sbl_boot_info/olm0_version";
constexpr const char *kReport1 = "/proc/vek/sbl_boot_info/olm1_version";

// Read once per process from BOOT_FLASH_IMAGE. read_file throws if the image is missing, which
// fails the first test that asks for it.
const Bytes &carried() {
    static const Bytes b = read_file(BOOT_FLASH_IMAGE);
    return b;
}

// The image part of a copy, before its configuration pages. With 0x800-byte pages this is 0x3c000,
// the basesize the verbose run prints, leaving the 0x4000 configsize.
uint32_t basesize(const Geometry &geo) {
    return kCopySize - imagegen::kConfigPages * geo.writesize;
}

// A device that has run: both copies hold an older boot loader and their own
// configuration areas.
imagegen::FlashSpec device_spec(const Geometry &geo = {}) {
    // Both copies hold boot loader version 11000, older than the carried 11581, each with its own
    // configuration area.
    return built_once<imagegen::FlashSpec>(geo, [&] {
        auto s = imagegen::carried_spec(olm_at(11000), geo);
        s.config_areas = true;
        return s;
    });
}

// A null report leaves that file absent, which the program must treat differently from an empty or
// zero report.
Device device(const char *olm0, const char *olm1, const Geometry &geo = {}) {
    Device d;
    d.geo = geo;
    d.type = type_of(geo);
    d.image = built_once<Bytes>(geo, [&] { return imagegen::build_flash(device_spec(geo)); });
    if (olm0)
        d.files[kReport0] = olm0;
    if (olm1)
        d.files[kReport1] = olm1;
    return d;
}

// Rebuilds the whole image from the spec, so any earlier byte tweak to d.image is lost.
void set_rows(Device &d, std::vector<imagegen::Row> rows) {
    auto s = device_spec(d.geo);
    s.rows = std::move(rows);
    d.image = imagegen::build_flash(s);
}

// The copy at base was rewritten: its image part is the carried image's
// "0:APPSBL" region, its configuration area the bytes that were there.
void expect_rewritten(const Bytes &before, const Bytes &after, uint32_t base, const Geometry &geo) {
    // Both copies are rewritten from the carried image's "0:APPSBL" region, so the image part is
    // compared with that region whichever copy is at base.
    const uint32_t bs = basesize(geo);
    EXPECT_EQ(slice(after, base, bs), slice(carried(), kCopy0, bs))
        << "image part of copy at 0x" << std::hex << base;
    EXPECT_EQ(slice(after, base + bs, kCopySize - bs), slice(before, base + bs, kCopySize - bs))
        << "configuration area of copy at 0x" << std::hex << base;
}

// --- edge cases, checked on the flash ---------------------------------------

struct EdgeCase {
    const char *name;
    // Each string is the exact file content, newline included or not.
    const char *olm0; // report contents; nullptr: no report
    const char *olm1;
    std::function<void(Device &)> tweak;
    int status;
    // An empty list means no copy may change and the run must do no flash operations.
    std::vector<uint32_t> rewritten; // bases of the copies rewritten
};

class KestrinEdge : public testing::TestWithParam<EdgeCase> {};

TEST_P(KestrinEdge, RewritesExactlyTheOutdatedCopiesKeepingTheirConfiguration) {
    const auto &c = GetParam();
    Device d = device(c.olm0, c.olm1);
    if (c.tweak)
        c.tweak(d);
    // Output and error text are streamed with a failed status check to show why the run ended as
    // it did.
    auto r = run_on(d, KESTRIN_UPDATE_PATH, {kProg});
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    // The image is read back from where the device was served, which may differ from the line the
    // listing names.
    const Bytes &after = r.images.at(d.serve_index.value_or(d.mtd_index));
    std::vector<Region> regions;
    for (uint32_t base : c.rewritten) {
        expect_rewritten(d.image, after, base, d.geo);
        // Only the rewritten copies' regions may differ. unchanged_outside is then checked with
        // these regions.
        regions.push_back({base, base + kCopySize});
    }
    EXPECT_TRUE(unchanged_outside(d.image, after, regions));
    // Nothing to rewrite must mean no erase or program at all, not merely unchanged bytes.
    if (c.rewritten.empty()) {
        EXPECT_EQ(r.ops, 0u);
    }
    std::string expected_out;
    for (size_t i = 0; i < c.rewritten.size(); ++i)
        expected_out += "[" + kProg + "] new Version 11581\n";
    // Output is compared only on success: one "new Version 11581" line per rewritten copy. Failure
    // messages are checked exactly in KestrinStatus.
    if (c.status == 0) {
        EXPECT_EQ(r.out, expected_out);
    }
}

// Without the generated listing the program cannot find its partition unless a case writes
// /proc/mtd itself.
const std::function<void(Device &)> no_proc_mtd = [](Device &d) { d.proc_mtd = false; };

INSTANTIATE_TEST_SUITE_P(
    Process, KestrinEdge,
    testing::Values(
        EdgeCase{"BothAtCarriedVersion", "11581\n", "11581\n", nullptr, 0, {}},
        EdgeCase{
            "BothAtCarriedVersionPartitionNotLookedFor", "11581\n", "11581\n", no_proc_mtd, 0, {}},
        EdgeCase{"HigherVersions", "11582\n", "20000\n", nullptr, 0, {}},
        // Reports that say nothing leave the copies' bytes to judge: both
        // hold 11000.
        EdgeCase{"ZeroVersionsLeaveTheBytesToJudge", "0\n", "0", nullptr, 0, {kCopy0, kCopy1}},
        EdgeCase{
            "MissingReportsLeaveTheBytesToJudge", nullptr, nullptr, nullptr, 0, {kCopy0, kCopy1}},
        EdgeCase{"EmptyReportLeavesTheBytesToJudge", "", "11581\n", nullptr, 0, {kCopy0}},
        EdgeCase{"Copy1OlderRewritesOnlyAppsblB", "11581\n", "11580\n", nullptr, 0, {kCopy1}},
        EdgeCase{"Copy0OlderRewritesOnlyAppsbl", "11580\n", "11581\n", nullptr, 0, {kCopy0}},
        EdgeCase{"NegativeVersionCountsAsOlder", "-3\n", "11581\n", nullptr, 0, {kCopy0}},
        EdgeCase{"BothOlderRewritesBoth", "11000\n", "9\n", nullptr, 0, {kCopy0, kCopy1}},
        EdgeCase{
            "WrongCrcInFirstMibibDoesNotStopTheTableSearch",
            "11581\n",
            "11580\n",
            [](Device &d) { d.image[imagegen::kMibibOffset + 3 * 0x800 + CRCBLK_CRC_OFFSET] ^= 1; },
            0,
            {kCopy1}},
        EdgeCase{"LaterProcMtdLineWinsAndIndexIsLinePosition",
                 "11581\n",
                 "11580\n",
                 [](Device &d) {
                     // Header aside, the lines sit at positions 0 to 3. Serving at 2 means the
                     // program must pick the third line, mtd9, over the earlier quoted "kestrin"
                     // line, the "kestrin-ext" line and the unquoted last line. It must use the
                     // line's position, not the number after "mtd".
                     d.proc_mtd = false;
                     d.serve_index = 2;
                     d.files["/proc/mtd"] = "dev:    size   erasesize  name\n"
                                            "mtd7: 002c0000 00020000 \"kestrin\"\n"
                                            "mtd8: 00100000 00020000 \"kestrin-ext\"\n"
                                            "mtd9: 002c0000 00020000 \"kestrin\"\n"
                                            "mtd3: 00100000 00020000 kestrin\n";
                 },
                 0,
                 {kCopy1}},
        EdgeCase{"MlcNandDevice",
                 "11581\n",
                 "11580\n",
                 [](Device &d) { d.type = MtdType::MlcNand; },
                 0,
                 {kCopy1}},
        EdgeCase{"TableWithoutAppsblB",
                 "11580\n",
                 "11580\n",
                 [](Device &d) { set_rows(d, rows_without("0:APPSBL_B")); },
                 6,
                 {}},
        EdgeCase{"TableWithAppsblTwice",
                 "11580\n",
                 "11580\n",
                 [](Device &d) {
                     // A second "0:APPSBL" row at block 20 makes the copies ambiguous, and the run
                     // ends with status 6 without writing.
                     auto rows = imagegen::carried_rows();
                     rows.push_back({"0:APPSBL", 20, 2});
                     set_rows(d, rows);
                 },
                 6,
                 {}},
        EdgeCase{"FullSixteenByteNameIsNotAppsblB",
                 "11580\n",
                 "11580\n",
                 [](Device &d) {
                     // The 16-character name only begins with "0:APPSBL_B", and the real row is
                     // removed, so no second copy is found.
                     auto rows = rows_without("0:APPSBL_B");
                     rows.push_back({"0:APPSBL_B_____X", 18, 2});
                     set_rows(d, rows);
                 },
                 6,
                 {}},
        EdgeCase{"TableStartBeyondCarriedImageIsRefused",
                 "11580\n",
                 "11581\n",
                 [](Device &d) {
                     // A larger partition whose table puts "0:APPSBL" where the
                     // carried image has no bytes.
                     auto s = device_spec();
                     // In a 0x340000-byte partition, "0:APPSBL" at block 24 starts at 24 * 0x20000
                     // = 0x300000. The table is valid, but the carried image has no bytes there.
                     s.size = 0x340000;
                     s.rows = rows_without("0:APPSBL");
                     s.rows.push_back({"0:APPSBL", 24, 2});
                     d.image = imagegen::build_flash(s);
                 },
                 6,
                 {}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(KestrinOnNor, RewritesCopyInOneWriteKeepingItsConfigurationUnits) {
    // 64 KiB erase blocks, 256-byte write units, NOR. Only copy 1 reports an older version, so it
    // alone is rewritten.
    const Geometry nor{0x10000, 0x100, true};
    Device d = device("11581\n", "11580\n", nor);
    auto r = run_on(d, KESTRIN_UPDATE_PATH, {kProg});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // device() keeps mtd_index and serve_index at their defaults, so the image is served at index
    // 0.
    const Bytes &after = r.images.at(0);
    expect_rewritten(d.image, after, kCopy1, nor);
    EXPECT_TRUE(unchanged_outside(d.image, after, {{kCopy1, kCopy1 + kCopySize}}));
}

// A copy fills its region: a bad block inside it leaves no room, and the
// copy is refused before anything is erased rather than written short (the
// configuration area would be lost and the copy would not verify).
TEST(KestrinBadBlocks, BadBlockInCopyLeavesItAsItWasWithStatus8) {
    struct Case {
        const char *what;
        Geometry geo;
        std::vector<uint32_t> bad; // block indexes
        // Expected good-block bytes inside the copy's 0x40000 region, as quoted in the message.
        std::string room; // what the message says the good blocks hold
    } cases[] = {
        {"one bad block", {}, {kCopy1 / 0x20000 + 1}, "0x20000"},
        {"64 KiB blocks, the first two bad",
         {0x10000, 0x800, false},
         {kCopy1 / 0x10000, kCopy1 / 0x10000 + 1},
         "0x20000"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Device d = device("11581\n", "11580\n", c.geo);
        d.faults.bad_blocks = c.bad;
        auto r = run_on(d, KESTRIN_UPDATE_PATH, {kProg});
        EXPECT_EQ(r.status, 8) << r.out << r.err;
        EXPECT_EQ(r.out, "[" + kProg + "] ERROR: 0:APPSBL_B holds " + c.room +
                             " bytes in good blocks, not 0x40000: left as it was\n");
        // Refusal happens before any erase, so no operation is logged and the image is byte for
        // byte the same.
        EXPECT_EQ(r.ops, 0u);
        EXPECT_EQ(r.images.at(0), d.image);
    }
}

// Factory-bad and grown bad blocks in every region, for a run that rewrites
// both copies (copy 0 first): a copy that no longer fits is left as it was
// or ends the run with the copy's state named; the other copy starts.
TEST(KestrinBadBlocks, BadBlockInAnyRegionNeverLeavesTheRegionsOrTheDeviceWithoutACopy) {
    // b0 and b1 are the copies' first block indexes at 0x20000 bytes a block, and page is the 64
    // pages of 0x800 bytes per block. The program-fail entries are page numbers. (b1 + 1) * page
    // is the first page of copy 1's second block, and b0 * page + 1 is the second page of copy 0.
    constexpr uint32_t b0 = kCopy0 / 0x20000, b1 = kCopy1 / 0x20000, page = 0x20000 / 0x800;
    // Factory-bad blocks outside the copies end with status 0. Inside either copy they end with 8.
    // Erase failures in a copy end with 5.
    const BadBlockCase cases[] = {
        {"factory-bad in SBL1", {1}, {}, {}, 0},
        {"factory-bad MIBIB block", {4}, {}, {}, 0},
        {"factory-bad in QSEE", {9}, {}, {}, 0},
        {"factory-bad in CDT", {12}, {}, {}, 0},
        {"factory-bad in QSEE_B", {15}, {}, {}, 0},
        {"factory-bad in APPSBL_B", {b1}, {}, {}, 8},
        {"factory-bad in APPSBL_B's area", {b1 + 1}, {}, {}, 8},
        {"factory-bad in APPSBL", {b0}, {}, {}, 8},
        {"factory-bad in APPSBL's area", {b0 + 1}, {}, {}, 8},
        {"erase fails in QSEE", {}, 9, {}, 0},
        {"erase fails in APPSBL_B", {}, b1, {}, 5},
        {"erase fails in APPSBL's area", {}, b0 + 1, {}, 5},
        {"program fails in APPSBL_B's area", {}, {}, (b1 + 1) * page, 8},
        {"program fails in APPSBL", {}, {}, b0 * page + 1, 8},
    };
    // Both copies report 11000, so the run rewrites both. The predicate holds only when the
    // published record names 11581 for both.
    for (const auto &c : cases)
        run_bad_block_case(c, device("11000\n", "11000\n"), KESTRIN_UPDATE_PATH, kProg,
                           {{kCopy0, kCopy0 + kCopySize}, {kCopy1, kCopy1 + kCopySize}},
                           {imagegen::config_area(0, {}), imagegen::config_area(1, {})},
                           [](const BootInfoRecord &r) {
                               return r.olm_copy_version[0] == 11581 &&
                                      r.olm_copy_version[1] == 11581;
                           });
}

// --- exit statuses and messages ----------------------------------------------

struct StatusCase {
    const char *name;
    std::vector<std::string> args;
    std::function<void(Device &)> tweak;
    int status;
    // out and err are compared exactly, so every newline and space counts.
    std::string out; // exact
    std::string err; // exact
};

class KestrinStatus : public testing::TestWithParam<StatusCase> {};

TEST_P(KestrinStatus, EndsWithItsStatusAndMessages) {
    const auto &c = GetParam();
    Device d = device("11581\n", "11580\n");
    if (c.tweak)
        c.tweak(d);
    // kProg is argv[0], followed by the case's arguments.
    std::vector<std::string> argv{kProg};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto r = run_on(d, KESTRIN_UPDATE_PATH, argv);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
}

// The prefix the program puts before its own messages. Some lines in the expected output lack it.
const std::string P = "[" + kProg + "] ";

INSTANTIATE_TEST_SUITE_P(
    Process, KestrinStatus,
    testing::Values(
        StatusCase{"HelpPrintsVersion", {"-h"}, nullptr, 0, "\n" + kProg + " Version 1.11581", ""},
        StatusCase{
            "HelpAfterVerbose", {"-l", "-h"}, nullptr, 0, "\n" + kProg + " Version 1.11581", ""},
        StatusCase{"HelpBeforeVerboseWithoutDevice",
                   {"-h", "-l"},
                   no_proc_mtd,
                   0,
                   "\n" + kProg + " Version 1.11581",
                   ""},
        StatusCase{
            "NonOptionArgumentsIgnored", {"x", "h"}, nullptr, 0, P + "new Version 11581\n", ""},
        StatusCase{"UpToDate", {}, [](Device &d) { d.files[kReport1] = "11581"; }, 0, "", ""},
        StatusCase{"DeviceCannotBeOpened",
                   {},
                   [](Device &d) {
                       d.mtd_index = 1;
                       d.serve_index = 0;
                   },
                   2,
                   P + "ERROR: can not open file /dev/mtd1\n",
                   "ERROR: open inputfile: No such file or directory\n"},
        StatusCase{"GeometryCannotBeRead",
                   {},
                   [](Device &d) { d.faults.info_query_fails = true; },
                   2,
                   P + "ERROR: can not open file /dev/mtd0\n",
                   "ERROR: ioctl GETINFO failed : Input/output error\n"},
        StatusCase{"CopyRowOutsidePartition",
                   {},
                   [](Device &d) {
                       // Block 40 starts at 40 * 0x20000 = 0x500000, past the end of the
                       // 0x2c0000-byte partition.
                       auto rows = rows_without("0:APPSBL_B");
                       rows.push_back({"0:APPSBL_B", 40, 2});
                       set_rows(d, rows);
                   },
                   6,
                   "Couldn't set one or more kestrin base addresses in set_kestrin_base!\n"
                   "ERROR: unable to alloc buffer\n",
                   ""},
        // The failing block is marked bad; the copy no longer fits the rest.
        StatusCase{"EraseFails",
                   {},
                   [](Device &d) { d.faults.erase_fail_block = kCopy1 / 0x20000 + 1; },
                   5,
                   P + "block 0x260000 failed and is marked bad\n" + P +
                       "ERROR: unable to erase kestrin /dev/mtd0\n" + P +
                       "ERROR: 0:APPSBL_B is left erased: no room left in its good blocks\n",
                   "Error ioctl ERASE failed : Input/output error\n"},
        StatusCase{"BadBlockQueryFailsInErase",
                   {},
                   [](Device &d) { d.faults.badblock_query_fails = true; },
                   5,
                   P + "ERROR: unable to erase kestrin /dev/mtd0\n",
                   "Error ioctl MEMGETBADBLOCK failed : Input/output error\n"},
        StatusCase{"CopiesNotInTable",
                   {},
                   [](Device &d) { set_rows(d, rows_without("0:APPSBL")); },
                   6,
                   "Couldn't set one or more kestrin base addresses in set_kestrin_base!\n"
                   "ERROR: unable to alloc buffer\n",
                   ""},
        StatusCase{"NoTableAtAll",
                   {},
                   [](Device &d) {
                       // Erases 0x80000 to 0x100000 with 0xFF. The verbose run finds the table at
                       // 0x80800, inside this range.
                       std::fill(d.image.begin() + 0x80000, d.image.begin() + 0x100000, 0xFF);
                   },
                   6,
                   "Couldn't set one or more kestrin base addresses in set_kestrin_base!\n"
                   "ERROR: unable to alloc buffer\n",
                   ""},
        StatusCase{"TableOffsetOutsideCarriedImage",
                   {},
                   [](Device &d) {
                       // Block 22 starts at 22 * 0x20000 = 0x2c0000, the offset the expected
                       // message names.
                       auto s = device_spec();
                       s.size = 0x340000;
                       s.rows = rows_without("0:APPSBL");
                       s.rows.push_back({"0:APPSBL", 22, 2});
                       d.image = imagegen::build_flash(s);
                   },
                   6,
                   P + "ERROR: offset 0x2c0000 outside the carried image\n",
                   ""},
        StatusCase{"NoProcMtdLine",
                   {},
                   [](Device &d) {
                       // The only partition line is named "kestrinX", which must not count as the
                       // partition.
                       d.proc_mtd = false;
                       d.files["/proc/mtd"] =
                           "dev:    size   erasesize  name\nmtd0: 002c0000 00020000 \"kestrinX\"\n";
                   },
                   7,
                   P + "ERROR: no mtd found\n",
                   ""},
        StatusCase{"NoProcMtd", {}, no_proc_mtd, 7, P + "ERROR: no mtd found\n", ""},
        StatusCase{
            "WriteFails",
            {},
            [](Device &d) { d.faults.write_fail_page = kCopy1 / 0x800 + 3; },
            8,
            P + "block 0x240000 failed and is marked bad\n" + P +
                "ERROR: write failed 0xffffffff\n" + P +
                "ERROR: 0:APPSBL_B is left partly written: no room left in its good blocks\n",
            "Error write kestrin failed : Input/output error\nError write failed : "
            "Input/output error\n"},
        StatusCase{"BadBlockQueryFailsInsideTheRegion",
                   {},
                   [](Device &d) { d.faults.badblock_query_fails_from = 2; },
                   5,
                   P + "ERROR: unable to erase kestrin /dev/mtd0\n",
                   "Error ioctl MEMGETBADBLOCK failed : Input/output error\n"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(KestrinVerbose, PrintsEveryProgressLine) {
    Device d = device("11581\n", "11580\n");
    auto r = run_on(d, KESTRIN_UPDATE_PATH, {kProg, "-l"});
    EXPECT_EQ(r.status, 0);
    // Both reports are read first, then the device's geometry, the table and copy 0's layout. Both
    // copies are judged to hold another version, but only copy 1 (reported 11580) is merged, so
    // one "new Version" line follows.
    EXPECT_EQ(r.out, "olm 0 version 11581\n"
                     "olm 1 version 11580\n"
                     "update /dev/mtd0\n"
                     "{mtd_info} type 0x4\n"
                     "{mtd_info} size 0x2c0000\n"
                     "{mtd_info} erasesize 0x20000\n"
                     "{mtd_info} writesize 0x800\n"
                     "MAX_KESTRIN_CONFIGS         0x8\n"
                     "{set_kestrin_parameter} kestrinsize 0x40000\n"
                     "{set_kestrin_parameter} erasesize 0x20000 writesize 0x800\n"
                     "Found partition table at 0x80800\n"
                     "kestrin[0] size       0x40000\n"
                     "           base       0x280000\n"
                     "           basesize   0x3c000\n"
                     "           configbase 0x3c000\n"
                     "           configsize 0x4000\n"
                     "olm 0 in flash: another version\n"
                     "olm 1 in flash: another version\n"
                     "Merging Kestrin: Offset in image 0x280000\n" +
                         P + "new Version 11581\n");
    EXPECT_EQ(r.err, "");
}

// --- which copy goes first -----------------------------------------------------

// The copy at base holds a boot loader at the carried version whose write did
// not end: its second half erased, its configuration area left.
void cut_short(Device &d, uint32_t base) {
    // Writes the first 0x20000 bytes of the carried boot loader and erases the rest of the image
    // part. The configuration area is left as it was.
    std::copy_n(carried().begin() + kCopy0, 0x20000, d.image.begin() + base);
    std::fill_n(d.image.begin() + base + 0x20000, basesize(d.geo) - 0x20000, 0xFF);
}

struct OrderCase {
    const char *name;
    const char *olm0, *olm1; // reports; nullptr: none
    std::function<void(Device &)> tweak;
    // Each base appears once per unbroken run of operations on that copy.
    std::vector<uint32_t> order; // bases of the copies, in the order written
    // Each entry is a copy index, 0 or 1, naming which copy's original area the copy holds
    // afterwards.
    int area_from[2]; // whose configuration area each copy ends with
};

class KestrinOrder : public testing::TestWithParam<OrderCase> {};

TEST_P(KestrinOrder, TheCopyThatCannotStartGoesFirstThenTheOlder) {
    const auto &c = GetParam();
    Device d = device(c.olm0, c.olm1);
    if (c.tweak)
        c.tweak(d);
    auto r = run_on(d, KESTRIN_UPDATE_PATH, {kProg});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    std::vector<uint32_t> order;
    // Every oplog entry holds a hex address from its "0x". Addresses at or above kCopy0 belong to
    // copy 0, the rest to copy 1. Consecutive operations on the same copy collapse into one entry,
    // so interleaving would show a base twice.
    for (const auto &op : r.oplog) {
        // std::stoull with base 16 accepts the leading "0x".
        const uint64_t at = std::stoull(op.substr(op.find("0x")), nullptr, 16);
        const uint32_t base = at >= kCopy0 ? kCopy0 : kCopy1;
        if (order.empty() || order.back() != base)
            order.push_back(base);
    }
    EXPECT_EQ(order, c.order);
    const Bytes &after = r.images.at(0);
    const uint32_t bs = basesize(d.geo);
    const uint32_t bases[2] = {kCopy0, kCopy1};
    std::vector<Region> regions;
    for (uint32_t base : c.order) {
        const int k = base == kCopy0 ? 0 : 1;
        // Each written copy gets the carried image part and the area that copy area_from[k] had
        // before the run.
        EXPECT_EQ(slice(after, base, bs), slice(carried(), kCopy0, bs));
        EXPECT_EQ(slice(after, base + bs, kCopySize - bs),
                  slice(d.image, bases[c.area_from[k]] + bs, kCopySize - bs))
            << "configuration area of copy " << k;
        regions.push_back({base, base + kCopySize});
    }
    // Copies outside c.order, and every other region, must keep their bytes.
    EXPECT_TRUE(unchanged_outside(d.image, after, regions));
}

INSTANTIATE_TEST_SUITE_P(
    Process, KestrinOrder,
    testing::Values(
        OrderCase{
            "ReportedUnverifiedCopy0First", "0\n", "11000\n", nullptr, {kCopy0, kCopy1}, {0, 1}},
        OrderCase{
            "ReportedUnverifiedCopy1First", "11000\n", "0\n", nullptr, {kCopy1, kCopy0}, {0, 1}},
        OrderCase{
            "UnverifiedCopy1BesideACurrentCopy0", "11581\n", "0\n", nullptr, {kCopy1}, {0, 1}},
        OrderCase{"OlderCopy1First", "11000\n", "10000\n", nullptr, {kCopy1, kCopy0}, {0, 1}},
        OrderCase{
            "EqualVersionsCopy0First", "11000\n", "11000\n", nullptr, {kCopy0, kCopy1}, {0, 1}},
        OrderCase{"ErasedCopyTakesTheOtherCopysArea",
                  "11000\n",
                  "0\n",
                  [](Device &d) { std::fill_n(d.image.begin() + kCopy1, kCopySize, 0xFF); },
                  {kCopy1, kCopy0},
                  {0, 0}},
        // Without a report the copy is judged from its bytes.
        OrderCase{"UnreportedErasedCopy1First",
                  "11000\n",
                  nullptr,
                  [](Device &d) { std::fill_n(d.image.begin() + kCopy1, kCopySize, 0xFF); },
                  {kCopy1, kCopy0},
                  {0, 0}},
        OrderCase{"UnreportedCutShortCopy0First",
                  nullptr,
                  "11000\n",
                  [](Device &d) { cut_short(d, kCopy0); },
                  {kCopy0, kCopy1},
                  {0, 1}},
        OrderCase{"UnreportedWholeOlderCopy1IsRewrittenToo",
                  "11000\n",
                  nullptr,
                  nullptr,
                  {kCopy0, kCopy1},
                  {0, 1}}),
    [](const auto &info) { return std::string(info.param.name); });

// --- configuration areas that lack pages -------------------------------------

// An area page for page: '0' or '1' that page of copy 0's or copy 1's own
// area, '.' erased.
Bytes area_of(const char *pages, const Geometry &geo) {
    // Each character of pages selects one page: '0' or '1' from that copy's own area, '.' left as
    // 0xFF. pages must have kConfigPages characters.
    const Bytes own[2] = {imagegen::config_area(0, geo), imagegen::config_area(1, geo)};
    // Starts fully erased, so '.' pages need no write.
    Bytes a(imagegen::kConfigPages * geo.writesize, 0xFF);
    for (uint32_t i = 0; i < imagegen::kConfigPages; ++i)
        if (pages[i] != '.')
            std::copy_n(own[pages[i] - '0'].begin() + i * geo.writesize, geo.writesize,
                        a.begin() + i * geo.writesize);
    return a;
}

struct AreaCase {
    const char *name;
    const char *olm0, *olm1; // reports
    const char *before[2]; // each copy's area
    const char *after[2];
};

class KestrinArea : public testing::TestWithParam<AreaCase> {};

TEST_P(KestrinArea, NoCopyEndsWithAnAreaLessWholeThanTheGoodCopys) {
    const auto &c = GetParam();
    Device d = device(c.olm0, c.olm1);
    const uint32_t bases[2] = {kCopy0, kCopy1};
    for (int k = 0; k < 2; ++k) {
        // Each copy's area is overwritten with the case's pattern before the run, after its image
        // part.
        const Bytes a = area_of(c.before[k], d.geo);
        std::copy(a.begin(), a.end(), d.image.begin() + bases[k] + basesize(d.geo));
    }
    auto r = run_on(d, KESTRIN_UPDATE_PATH, {kProg});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // Both areas are checked, including a copy that may not have been written.
    for (int k = 0; k < 2; ++k)
        EXPECT_EQ(slice(r.images.at(0), bases[k] + basesize(d.geo), kCopySize - basesize(d.geo)),
                  area_of(c.after[k], d.geo))
            << "configuration area of copy " << k << ", expected " << c.after[k];
}

INSTANTIATE_TEST_SUITE_P(Process, KestrinArea,
                         testing::Values(
                             // A write cut inside copy 0's area: its first pages are left.
                             AreaCase{"UnverifiedCopyWithAShortAreaTakesTheOthersWhole",
                                      "0\n",
                                      "11000\n",
                                      {"000.....", "11111111"},
                                      {"11111111", "11111111"}},
                             AreaCase{"UnverifiedCopyKeepsAnAreaAsWholeAsTheOthers",
                                      "0\n",
                                      "11000\n",
                                      {"0000000.", "111111.."},
                                      {"0000000.", "111111.."}},
                             AreaCase{"VerifiedCopyKeepsAShorterAreaOfItsOwn",
                                      "11000\n",
                                      "11000\n",
                                      {"000.....", "11111111"},
                                      {"000.....", "11111111"}},
                             // Areas that are parts of one another take the pages they lack.
                             AreaCase{"AreaThatIsAPartOfTheOthersTakesItsMissingPages",
                                      "11000\n",
                                      "11000\n",
                                      {"11.1.0..", "11111.11"},
                                      {"11111011", "11111011"}}),
                         [](const auto &info) { return std::string(info.param.name); });

// --- power cuts, twice -----------------------------------------------------------

// 8 KiB pages keep a run that rewrites both copies to 68 operations (two
// erases and 32 page programs per copy) while the built boot loader still
// fits in front of the configuration area.
TEST(KestrinPowerCut, TwoCutsInARowLeaveACopyThatStartsWithItsConfiguration) {
    // 0x20000 erase blocks with 0x2000-byte pages. A 0x40000 copy is two blocks of 16 pages,
    // including an area of 8 pages.
    const Geometry geo{0x20000, 0x2000, false};
    auto spec = imagegen::carried_spec(olm_at(11000), geo);
    spec.config_areas = true;
    // The device is built from the spec directly, not through device(), because it needs its own
    // geometry.
    DoubleCut t;
    t.program = KESTRIN_UPDATE_PATH;
    t.argv0 = kProg;
    t.device.geo = geo;
    t.device.image = imagegen::build_flash(spec);
    t.device.files = {{kReport0, "11000\n"}, {kReport1, "11000\n"}};
    t.regions = {{kCopy0, kCopy0 + kCopySize}, {kCopy1, kCopy1 + kCopySize}};
    // The areas both copies had before the run, as built.
    t.areas = {imagegen::config_area(0, geo), imagegen::config_area(1, geo)};
    // Copy 0 goes first: its erases (1, 2), its second block, the image's
    // tail (3-10) and the area (11-18), then its first block (19-34); copy 1
    // likewise from 35.
    t.first_sample = {2, 14, 25, 36, 48, 60};
    // olm_reports builds the version files from a published record.
    t.reports = olm_reports;
    t.all_new = [](const BootInfoRecord &r) {
        return r.olm_copy_version[0] == 11581 && r.olm_copy_version[1] == 11581;
    };
    run_double_cut(t);
}

// A run in the same boot as one that failed on copy 1 meets the same reports:
// they describe the boot, not the flash now, and never make it erase the
// only copy that starts.
struct RerunCase {
    const char *name;
    // A block index inside copy 1 whose erase fails, or none.
    std::optional<uint32_t> erase_fail; // block of copy 1
    // A page index inside copy 1 whose program fails, or none.
    std::optional<uint32_t> write_fail; // page of copy 1
};

class KestrinPowerCutRerun : public testing::TestWithParam<RerunCase> {};

// Bundles the program, both copy regions, both original areas and the test that both copies report
// 11581.
CutSample kestrin_cut_sample(const Geometry &geo) {
    return {KESTRIN_UPDATE_PATH,
            kProg,
            {{kCopy0, kCopy0 + kCopySize}, {kCopy1, kCopy1 + kCopySize}},
            {imagegen::config_area(0, geo), imagegen::config_area(1, geo)},
            [](const BootInfoRecord &r) {
                return r.olm_copy_version[0] == 11581 && r.olm_copy_version[1] == 11581;
            }};
}

TEST_P(KestrinPowerCutRerun, SecondRunWithTheSameReportsLeavesACopyThatStarts) {
    // Both copies report 11000, so a run rewrites both, and the injected fault lands while copy 1
    // is written.
    Device d = device("11000\n", "11000\n");
    d.faults.erase_fail_block = GetParam().erase_fail;
    d.faults.write_fail_page = GetParam().write_fail;
    check_rerun_in_same_boot(kestrin_cut_sample(d.geo), d);
}

INSTANTIATE_TEST_SUITE_P(
    Process, KestrinPowerCutRerun,
    testing::Values(RerunCase{"ProgramFailsInCopy1", std::nullopt, (kCopy1 + 0x20000) / 0x800},
                    RerunCase{"EraseFailsInCopy1", kCopy1 / 0x20000, std::nullopt}),
    [](const auto &info) { return std::string(info.param.name); });

// Reports that say nothing of the only copy that starts (the other's image
// erased, its report claiming the carried version): that copy never goes
// first.
class KestrinPowerCutOddReport : public testing::TestWithParam<OddReport> {};

TEST_P(KestrinPowerCutOddReport, TheOnlyCopyThatStartsNeverGoesFirst) {
    const auto &c = GetParam();
    const uint32_t bases[2] = {kCopy0, kCopy1};
    // The copy that starts gets the case's odd report. The other keeps the carried version report
    // while its image part is erased below.
    const char *reports[2] = {"11581\n", "11581\n"};
    reports[c.copy] = c.text;
    Device d = device(reports[0], reports[1]);
    // Only the image part is erased. The configuration area after it stays.
    std::fill_n(d.image.begin() + bases[c.copy ^ 1], basesize(d.geo), 0xFF);
    mtdharness::Chroot root;
    check_cut_sample(kestrin_cut_sample(d.geo), d, root);
}

INSTANTIATE_TEST_SUITE_P(Process, KestrinPowerCutOddReport, testing::ValuesIn(odd_reports()),
                         [](const auto &info) {
                             return "Copy" + std::to_string(info.param.copy) + "Starts" +
                                    info.param.name;
                         });

} // namespace
