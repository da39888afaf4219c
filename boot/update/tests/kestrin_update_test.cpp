// kestrin_update run as a process in a chroot on the simulated MTD device:
// which bytes of the flash each case changes, exit statuses and messages,
// and power cuts during a run that rewrites both copies.
#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bootrec/boot_records.h"
#include "mtdlib/partition_table.h"
#include "updater_fixture.h"

using namespace updtest;
using mtdharness::MtdType;

namespace {

const std::string kProg = "/bin/kestrin_update";
constexpr uint32_t kCopy0 = imagegen::kAppsblOffset; // "0:APPSBL"
constexpr uint32_t kCopy1 = imagegen::kAppsblBOffset; // "0:APPSBL_B"
constexpr uint32_t kCopySize = imagegen::kOlmCopySize;
constexpr const char *kReport0 = "/proc/vek/sbl_boot_info/olm0_version";
constexpr const char *kReport1 = "/proc/vek/sbl_boot_info/olm1_version";

const Bytes &carried() {
    static const Bytes b = read_file(BOOT_FLASH_IMAGE);
    return b;
}

uint32_t basesize(const Geometry &geo) {
    return kCopySize - imagegen::kConfigPages * geo.writesize;
}

// A device that has run: both copies hold an older boot loader and their own
// configuration areas.
imagegen::FlashSpec device_spec(const Geometry &geo = {}) {
    return built_once<imagegen::FlashSpec>(geo, [&] {
        auto s = imagegen::carried_spec(olm_at(11000), geo);
        s.config_areas = true;
        return s;
    });
}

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

void set_rows(Device &d, std::vector<imagegen::Row> rows) {
    auto s = device_spec(d.geo);
    s.rows = std::move(rows);
    d.image = imagegen::build_flash(s);
}

// The copy at base was rewritten: its image part is the carried image's
// "0:APPSBL" region, its configuration area the bytes that were there.
void expect_rewritten(const Bytes &before, const Bytes &after, uint32_t base, const Geometry &geo) {
    const uint32_t bs = basesize(geo);
    EXPECT_EQ(slice(after, base, bs), slice(carried(), kCopy0, bs))
        << "image part of copy at 0x" << std::hex << base;
    EXPECT_EQ(slice(after, base + bs, kCopySize - bs), slice(before, base + bs, kCopySize - bs))
        << "configuration area of copy at 0x" << std::hex << base;
}

// --- edge cases, checked on the flash ---------------------------------------

struct EdgeCase {
    const char *name;
    const char *olm0; // report contents; nullptr: no report
    const char *olm1;
    std::function<void(Device &)> tweak;
    int status;
    std::vector<uint32_t> rewritten; // bases of the copies rewritten
};

class KestrinEdge : public testing::TestWithParam<EdgeCase> {};

TEST_P(KestrinEdge, RewritesExactlyTheOutdatedCopiesKeepingTheirConfiguration) {
    const auto &c = GetParam();
    Device d = device(c.olm0, c.olm1);
    if (c.tweak)
        c.tweak(d);
    auto r = run_on(d, KESTRIN_UPDATE_PATH, {kProg});
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    const Bytes &after = r.images.at(d.serve_index.value_or(d.mtd_index));
    std::vector<Region> regions;
    for (uint32_t base : c.rewritten) {
        expect_rewritten(d.image, after, base, d.geo);
        regions.push_back({base, base + kCopySize});
    }
    EXPECT_TRUE(unchanged_outside(d.image, after, regions));
    if (c.rewritten.empty()) {
        EXPECT_EQ(r.ops, 0u);
    }
    std::string expected_out;
    for (size_t i = 0; i < c.rewritten.size(); ++i)
        expected_out += "[" + kProg + "] new Version 11581\n";
    if (c.status == 0) {
        EXPECT_EQ(r.out, expected_out);
    }
}

const std::function<void(Device &)> no_proc_mtd = [](Device &d) { d.proc_mtd = false; };

INSTANTIATE_TEST_SUITE_P(
    Process, KestrinEdge,
    testing::Values(
        EdgeCase{"BothAtCarriedVersion", "11581\n", "11581\n", nullptr, 0, {}},
        EdgeCase{
            "BothAtCarriedVersionPartitionNotLookedFor", "11581\n", "11581\n", no_proc_mtd, 0, {}},
        EdgeCase{"HigherVersions", "11582\n", "20000\n", nullptr, 0, {}},
        EdgeCase{"ZeroVersionsCountAsUnknown", "0\n", "0", no_proc_mtd, 0, {}},
        EdgeCase{"MissingReports", nullptr, nullptr, no_proc_mtd, 0, {}},
        EdgeCase{"EmptyReportIsUpToDate", "", "11581\n", no_proc_mtd, 0, {}},
        EdgeCase{"Copy1OlderRewritesOnlyAppsblB", "11581\n", "11580\n", nullptr, 0, {kCopy1}},
        EdgeCase{"Copy0OlderRewritesOnlyAppsbl", "11580\n", nullptr, nullptr, 0, {kCopy0}},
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
                     s.size = 0x340000;
                     s.rows = rows_without("0:APPSBL");
                     s.rows.push_back({"0:APPSBL", 24, 2});
                     d.image = imagegen::build_flash(s);
                 },
                 6,
                 {}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(KestrinOnNor, RewritesCopyInOneWriteKeepingItsConfigurationUnits) {
    const Geometry nor{0x10000, 0x100, true};
    Device d = device("11581\n", "11580\n", nor);
    auto r = run_on(d, KESTRIN_UPDATE_PATH, {kProg});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    const Bytes &after = r.images.at(0);
    expect_rewritten(d.image, after, kCopy1, nor);
    EXPECT_TRUE(unchanged_outside(d.image, after, {{kCopy1, kCopy1 + kCopySize}}));
}

TEST(KestrinBadBlocks, BadBlockInCopyIsSkippedByEraseAndWriteAndDropsTheLastBlock) {
    Device d = device("11581\n", "11580\n");
    d.faults.bad_blocks = {kCopy1 / 0x20000 + 1};
    auto r = run_on(d, KESTRIN_UPDATE_PATH, {kProg, "-l"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    const Bytes &after = r.images.at(0);
    EXPECT_EQ(slice(after, kCopy1, 0x20000), slice(carried(), kCopy0, 0x20000));
    EXPECT_EQ(slice(after, kCopy1 + 0x20000, 0x20000), slice(d.image, kCopy1 + 0x20000, 0x20000));
    EXPECT_TRUE(unchanged_outside(d.image, after, {{kCopy1, kCopy1 + 0x20000}}));
    EXPECT_NE(r.out.find("[write_kestrin] BAD-Block detected 0x260000\n"), std::string::npos)
        << r.out;
    for (const auto &op : r.oplog)
        EXPECT_EQ(op.find("0x26"), std::string::npos) << op;
}

TEST(KestrinBadBlocks, BlockAfterABadBlockIsAskedAboutToo) {
    // 64 KiB blocks: a copy spans four, the first two of which are bad.
    const Geometry small{0x10000, 0x800, false};
    Device d = device("11581\n", "11580\n", small);
    d.faults.bad_blocks = {kCopy1 / 0x10000, kCopy1 / 0x10000 + 1};
    auto r = run_on(d, KESTRIN_UPDATE_PATH, {kProg});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    const Bytes &after = r.images.at(0);
    EXPECT_EQ(slice(after, kCopy1 + 0x20000, 0x20000), slice(carried(), kCopy0, 0x20000));
    EXPECT_TRUE(unchanged_outside(d.image, after, {{kCopy1 + 0x20000, kCopy1 + kCopySize}}));
}

// --- exit statuses and messages ----------------------------------------------

struct StatusCase {
    const char *name;
    std::vector<std::string> args;
    std::function<void(Device &)> tweak;
    int status;
    std::string out; // exact
    std::string err; // exact
};

class KestrinStatus : public testing::TestWithParam<StatusCase> {};

TEST_P(KestrinStatus, EndsWithItsStatusAndMessages) {
    const auto &c = GetParam();
    Device d = device("11581\n", "11580\n");
    if (c.tweak)
        c.tweak(d);
    std::vector<std::string> argv{kProg};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto r = run_on(d, KESTRIN_UPDATE_PATH, argv);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
}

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
        StatusCase{"CopyCannotBeRead",
                   {},
                   [](Device &d) {
                       auto rows = rows_without("0:APPSBL_B");
                       rows.push_back({"0:APPSBL_B", 40, 2});
                       set_rows(d, rows);
                   },
                   4,
                   "{" + kProg + "} ERROR: read file\n",
                   "ERROR: read file: Input/output error\n"},
        StatusCase{"EraseFails",
                   {},
                   [](Device &d) { d.faults.erase_fail_block = kCopy1 / 0x20000 + 1; },
                   5,
                   P + "ERROR: unable to erase kestrin /dev/mtd0\n",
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
                       std::fill(d.image.begin() + 0x80000, d.image.begin() + 0x100000, 0xFF);
                   },
                   6,
                   "Couldn't set one or more kestrin base addresses in set_kestrin_base!\n"
                   "ERROR: unable to alloc buffer\n",
                   ""},
        StatusCase{"TableOffsetOutsideCarriedImage",
                   {},
                   [](Device &d) {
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
                       d.proc_mtd = false;
                       d.files["/proc/mtd"] =
                           "dev:    size   erasesize  name\nmtd0: 002c0000 00020000 \"kestrinX\"\n";
                   },
                   7,
                   P + "ERROR: no mtd found\n",
                   ""},
        StatusCase{"NoProcMtd", {}, no_proc_mtd, 7, P + "ERROR: no mtd found\n", ""},
        StatusCase{"WriteFails",
                   {},
                   [](Device &d) { d.faults.write_fail_page = kCopy1 / 0x800 + 3; },
                   8,
                   P + "ERROR: write failed 0xffffffff\n",
                   "Error write kestrin failed : Input/output error\nError write failed : "
                   "Input/output error\n"},
        StatusCase{"BadBlockQueryFailsInWrite",
                   {},
                   [](Device &d) { d.faults.badblock_query_fails_from = 3; },
                   8,
                   P + "ERROR: write failed 0xffffffff\n",
                   "Error write ioctl MEMGETBADBLOCK failed : Input/output error\n"
                   "Error write failed : Input/output error\n"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(KestrinVerbose, PrintsEveryProgressLine) {
    Device d = device("11581\n", "11580\n");
    auto r = run_on(d, KESTRIN_UPDATE_PATH, {kProg, "-l"});
    EXPECT_EQ(r.status, 0);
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
                     "Merging Kestrin: Offset in image 0x280000\n" +
                         P + "new Version 11581\n");
    EXPECT_EQ(r.err, "");
}

// --- power cuts ----------------------------------------------------------------

// A copy is intact when it holds exactly what it held before the run, or
// exactly the new copy (carried image part, its own configuration area).
bool intact(const Bytes &before, const Bytes &after, uint32_t base, const Geometry &geo) {
    const Bytes now = slice(after, base, kCopySize);
    if (now == slice(before, base, kCopySize))
        return true;
    const uint32_t bs = basesize(geo);
    Bytes expected = slice(carried(), kCopy0, bs);
    const Bytes config = slice(before, base + bs, kCopySize - bs);
    expected.insert(expected.end(), config.begin(), config.end());
    return now == expected;
}

// The cut points are dealt round-robin to a few shards that CTest runs side
// by side; together they cover every operation of the run.
constexpr int kPowerCutShards = 3;
class KestrinPowerCut : public testing::TestWithParam<int> {};

TEST_P(KestrinPowerCut, AfterEveryOperationOneCopyStaysIntactAndARerunMendsBoth) {
    // 16 KiB pages keep a run that rewrites both copies to a few dozen
    // operations (two erases and 16 page programs per copy), so every cut
    // point can be tried; the copy logic does not depend on the page size.
    const Geometry geo{0x20000, 0x4000, false};
    auto spec = imagegen::carried_spec({}, geo);
    spec.olm = slice(olm_at(11000), 0, basesize(geo));
    spec.olm_b = spec.olm;
    spec.config_areas = true;
    Device d;
    d.geo = geo;
    d.image = imagegen::build_flash(spec);
    d.files[kReport0] = "11000\n";
    d.files[kReport1] = "11000\n";

    mtdharness::Chroot c;
    auto full = run_on(d, KESTRIN_UPDATE_PATH, {kProg}, &c);
    ASSERT_EQ(full.status, 0) << full.out << full.err;
    const uint64_t total = full.ops;
    ASSERT_EQ(total, 2u * (2 + kCopySize / geo.writesize));
    for (uint64_t n = static_cast<uint64_t>(GetParam()); n < total; n += kPowerCutShards) {
        SCOPED_TRACE("power cut after " + std::to_string(n) + " of " + std::to_string(total) +
                     " operations");
        Device cut = d;
        cut.faults.power_cut_after = n;
        auto r = run_on(cut, KESTRIN_UPDATE_PATH, {kProg}, &c);
        EXPECT_NE(r.status, 0);
        const Bytes after = r.images.at(0);
        EXPECT_TRUE(intact(d.image, after, kCopy0, geo) || intact(d.image, after, kCopy1, geo));
        EXPECT_TRUE(unchanged_outside(
            d.image, after, {{kCopy0, kCopy0 + kCopySize}, {kCopy1, kCopy1 + kCopySize}}));

        // Power back: the same reports (neither copy was reported new), the same run.
        c.set_faults(0, {});
        auto again = c.run(KESTRIN_UPDATE_PATH, {kProg});
        EXPECT_EQ(again.status, 0);
        const Bytes &mended = again.images.at(0);
        expect_rewritten(after, mended, kCopy0, geo);
        expect_rewritten(after, mended, kCopy1, geo);
        if (testing::Test::HasFailure())
            break;
    }
}

INSTANTIATE_TEST_SUITE_P(Process, KestrinPowerCut, testing::Range(0, kPowerCutShards),
                         [](const auto &info) { return "Shard" + std::to_string(info.param); });

} // namespace
