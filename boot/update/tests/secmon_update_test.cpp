// secmon_update run as a process in a chroot on the simulated MTD device:
// which copies it writes, in which order, what else it leaves alone, and its
// exit statuses and messages.
#include <algorithm>
#include <functional>
#include <optional>
#include <map>
#include <string>
#include <vector>

#include <cstring>

#include <elf.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "mtdlib/partition_table.h"
#include "first_start.h"
#include "updater_fixture.h"

using namespace updtest;
using mtdharness::MtdType;

namespace {

const std::string kProg = "/bin/secmon_update";
constexpr uint32_t kQsee = imagegen::kQseeOffset;
constexpr uint32_t kQseeB = imagegen::kQseeBOffset;
constexpr uint32_t kTzRegion = 0x80000;
const std::string S = "[secmon-update] ";

// Reads the carried TrustZone image once and keeps it for the whole test run. It is the image
// expect_written looks for in every rewritten copy. The run also compares the flash against it, so
// the copies end up at version 15788.
const Bytes &carried_tz() {
    static const Bytes b = read_file(TRUSTZONE_IMAGE);
    return b;
}

using Reports = std::map<std::string, std::string>;
// Per-copy reports as the first stage leaves them. kV0/kV1 say whether each copy verified, and
// kN0/kN1 give its version. kRunning gives the running TrustZone's version, which the tag-only
// cases supply instead of the per-copy files.
const std::string kV0 = "/proc/vek/sbl_boot_info/tz0_verified";
const std::string kN0 = "/proc/vek/sbl_boot_info/tz0_version";
const std::string kV1 = "/proc/vek/sbl_boot_info/tz1_verified";
const std::string kN1 = "/proc/vek/sbl_boot_info/tz1_version";
const std::string kRunning = "/proc/vek/tz_version";

// Maps each report file to its exact contents. An empty string makes a present but empty file, and
// a trailing newline is kept as written.
Reports reports(const char *v0, const char *n0, const char *v1, const char *n1) {
    return {{kV0, v0}, {kN0, n0}, {kV1, v1}, {kN1, n1}};
}

// The flash both cases start from: copy 0 tagged 15000 and copy 1 tagged 14000, with configuration
// areas. That is why runs with no per-copy reports print "14000 -> 15788" for tz1 and "15000 ->
// 15788" for tz0.
imagegen::FlashSpec device_spec(const Geometry &geo = {}) {
    return built_once<imagegen::FlashSpec>(geo, [&] {
        auto s = imagegen::carried_spec(updtest::olm_at(11581), geo);
        s.tz = imagegen::tz_image(15000);
        s.tz_b = imagegen::tz_image(14000);
        s.config_areas = true;
        return s;
    });
}

// A default device on geometry geo: the built flash for that geometry, with files as the complete
// set of report files. An empty map means no reports at all.
Device device(const Reports &files, const Geometry &geo = {}) {
    Device d;
    d.geo = geo;
    d.type = type_of(geo);
    d.image = built_once<Bytes>(geo, [&] { return imagegen::build_flash(device_spec(geo)); });
    d.files = files;
    return d;
}

void set_rows(Device &d, std::vector<imagegen::Row> rows) {
    auto s = device_spec(d.geo);
    s.rows = std::move(rows);
    d.image = imagegen::build_flash(s);
}

// The copy region [base, base + size) holds the carried image at its good
// blocks in order, erased bytes after it; bad blocks are left as they were.
void expect_written(const Bytes &before, const Bytes &after, uint32_t base, uint32_t size,
                    const Geometry &geo, const std::vector<uint32_t> &bad_blocks = {}) {
    // The image is laid out block by block. pos counts the bytes of it already placed in earlier
    // good blocks.
    const Bytes &tz = carried_tz();
    size_t pos = 0;
    // Suppose the image is 0x49000 bytes with 0x20000-byte blocks and no bad blocks. The blocks
    // then expect 0x20000, 0x20000 and 0x9000 image bytes (the last padded with 0xFF), and the
    // fourth expects all 0xFF.
    for (uint32_t blk = base; blk < base + size; blk += geo.erasesize) {
        const bool bad = std::find(bad_blocks.begin(), bad_blocks.end(), blk / geo.erasesize) !=
                         bad_blocks.end();
        // A bad block takes no image bytes and must match its old contents. The image continues in
        // the next good block, so one bad block shifts the tail by a whole block.
        if (bad) {
            EXPECT_EQ(slice(after, blk, geo.erasesize), slice(before, blk, geo.erasesize));
            continue;
        }
        Bytes want(geo.erasesize, 0xFF);
        // Once pos has reached the image's end, n is zero, so every later block is expected to be
        // fully erased.
        const size_t n = std::min<size_t>(geo.erasesize, tz.size() > pos ? tz.size() - pos : 0);
        std::copy(tz.begin() + static_cast<std::ptrdiff_t>(pos),
                  tz.begin() + static_cast<std::ptrdiff_t>(pos + n), want.begin());
        pos += n;
        EXPECT_EQ(slice(after, blk, geo.erasesize), want) << "block at 0x" << std::hex << blk;
    }
}

// --- edge cases, checked on the flash ---------------------------------------

struct Write {
    // The copy's region starts at base and is size bytes long. The edge test checks its contents
    // and uses it to decide which copy each flash operation belongs to.
    uint32_t base, size; // the copy's region
};

struct EdgeCase {
    const char *name;
    Reports files;
    // Runs on the freshly built device before the program starts. A null tweak leaves the default
    // device.
    std::function<void(Device &)> tweak;
    // The program's exact exit status.
    int status;
    // The order matters: the oplog check below requires all operations on the first listed region
    // to come before any on the second.
    std::vector<Write> written; // in the order written
    std::string out; // exact
};

class SecmonEdge : public testing::TestWithParam<EdgeCase> {};

// Runs secmon_update once on the device and checks four things. Only the listed regions changed.
// Each holds the carried image. Operations never go back to an earlier copy. With nothing to
// write, no operation happens at all.
TEST_P(SecmonEdge, WritesTheCopiesThatNeedItInOrderAndNothingElse) {
    const auto &c = GetParam();
    Device d = device(c.files);
    if (c.tweak)
        c.tweak(d);
    // The program runs as its own process in a chroot. Its stdout, stderr, exit status, final
    // flash image and operation log all come back in r.
    auto r = run_on(d, SECMON_UPDATE_PATH, {kProg});
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
    const Bytes &after = r.images.at(0);
    std::vector<Region> regions;
    for (const auto &w : c.written) {
        expect_written(d.image, after, w.base, w.size, d.geo, d.faults.bad_blocks);
        regions.push_back({w.base, w.base + w.size});
    }
    // Every byte outside the written regions must match the original image, including the MIBIB,
    // the other copy and the configuration areas.
    EXPECT_TRUE(unchanged_outside(d.image, after, regions));
    // Order: every operation of the first copy comes before the second's.
    std::vector<size_t> copy_of_op;
    for (const auto &op : r.oplog) {
        // Each logged operation carries its flash address as hex after "0x". That address alone
        // places the operation in a region.
        const uint64_t at = std::stoull(op.substr(op.find("0x")), nullptr, 16);
        // Records the index, in written order, of the region holding the address. Regions do not
        // overlap, so an in-region operation adds exactly one entry.
        for (size_t i = 0; i < c.written.size(); ++i)
            if (at >= c.written[i].base && at < c.written[i].base + c.written[i].size)
                copy_of_op.push_back(i);
    }
    // An operation outside every listed region adds no entry, so the sizes would differ.
    EXPECT_EQ(copy_of_op.size(), r.oplog.size());
    // For written = {copy 1, copy 0}, a sequence like 0,0,0,1,1 passes, while 0,1,0 fails because
    // the first copy would be touched again after the second started.
    EXPECT_TRUE(std::is_sorted(copy_of_op.begin(), copy_of_op.end()));
    // Writing nothing must also mean no erases or reads that count as operations.
    if (c.written.empty()) {
        EXPECT_EQ(r.ops, 0u);
    }
}

// Byte offset 524288 is 0x80000: block 4 with 0x20000-byte blocks, where the verbose run finds the
// MIBIB.
const std::string kBound4 = S + "bound mibib block at page 524288.\n";
// Followed by the index of the copy written first, then " first.".
const std::string kTwo = S + "2 trustzones found. update index ";

INSTANTIATE_TEST_SUITE_P(
    Process, SecmonEdge,
    testing::Values(
        EdgeCase{"BothCurrentAndVerifiedWriteNothing",
                 reports("1", "15788", "1", "15788\n"),
                 nullptr,
                 1,
                 {},
                 kBound4 + kTwo + "0 first.\n" + S + "tz0 already up to date. version: 15788\n" +
                     S + "tz1 already up to date. version: 15788\n"},
        EdgeCase{"UnverifiedCopy1IsWrittenFirst",
                 reports("1", "15788", "0", "15788"),
                 nullptr,
                 0,
                 {{kQseeB, kTzRegion}},
                 kBound4 + kTwo + "1 first.\n" + S + "tz1 updated successfully. 15788 -> 15788\n" +
                     S + "tz0 already up to date. version: 15788\n"},
        EdgeCase{"OlderCopy1IsWrittenFirst",
                 reports("1", "15000", "1", "14000"),
                 nullptr,
                 0,
                 {{kQseeB, kTzRegion}, {kQsee, kTzRegion}},
                 kBound4 + kTwo + "1 first.\n" + S + "tz1 updated successfully. 14000 -> 15788\n" +
                     S + "tz0 updated successfully. 15000 -> 15788\n"},
        EdgeCase{"OlderCopy0IsWrittenFirst",
                 reports("1", "14000", "1", "15000"),
                 nullptr,
                 0,
                 {{kQsee, kTzRegion}, {kQseeB, kTzRegion}},
                 kBound4 + kTwo + "0 first.\n" + S + "tz0 updated successfully. 14000 -> 15788\n" +
                     S + "tz1 updated successfully. 15000 -> 15788\n"},
        EdgeCase{"UnverifiedCopy0AtCurrentVersionIsWritten",
                 reports("0", "15788", "1", "15788"),
                 nullptr,
                 0,
                 {{kQsee, kTzRegion}},
                 kBound4 + kTwo + "0 first.\n" + S + "tz0 updated successfully. 15788 -> 15788\n" +
                     S + "tz1 already up to date. version: 15788\n"},
        // Reports that say nothing leave the copy's bytes to judge.
        EdgeCase{"EmptyVerifiedReportLeavesTheBytesToJudge",
                 reports("", "15788", "1", "15788"),
                 nullptr,
                 1,
                 {},
                 kBound4 + kTwo + "0 first.\n" + S + "tz0 already up to date. version: 15788\n" +
                     S + "tz1 already up to date. version: 15788\n"},
        EdgeCase{"NegativeVersionIsAHugeUnsignedVersion",
                 reports("1", "-3", "1", "15788"),
                 nullptr,
                 1,
                 {},
                 kBound4 + kTwo + "0 first.\n" + S +
                     "tz0 already up to date. version: 4294967293\n" + S +
                     "tz1 already up to date. version: 15788\n"},
        EdgeCase{"MissingReportsLeaveTheTagsToGiveTheVersions",
                 {{kRunning, "15000\n"}},
                 nullptr,
                 0,
                 {{kQseeB, kTzRegion}, {kQsee, kTzRegion}},
                 kBound4 + kTwo + "1 first.\n" + S + "tz1 updated successfully. 14000 -> 15788\n" +
                     S + "tz0 updated successfully. 15000 -> 15788\n"},
        EdgeCase{"NoReportsAtAllLeaveTheTagsToGiveTheVersions",
                 {},
                 nullptr,
                 0,
                 {{kQseeB, kTzRegion}, {kQsee, kTzRegion}},
                 kBound4 + kTwo + "1 first.\n" + S + "tz1 updated successfully. 14000 -> 15788\n" +
                     S + "tz0 updated successfully. 15000 -> 15788\n"},
        // The only copy may be written when it does not start anyway.
        EdgeCase{"TableWithoutQseeBWritesItsCopyThatDoesNotStart",
                 {{kV0, "1"}, {kN0, "15788"}, {kRunning, "15000"}},
                 [](Device &d) {
                     // Rows first, because set_rows rebuilds the image. The erase below then lasts
                     // and leaves copy 0 as a copy that does not start, which is what makes
                     // writing the only copy allowed.
                     set_rows(d, rows_without("0:QSEE_B"));
                     // Blanks copy 0's whole region, so the only copy in the table no longer
                     // starts and may be rewritten.
                     std::fill_n(d.image.begin() + kQsee, kTzRegion, 0xFF);
                 },
                 0,
                 {{kQsee, kTzRegion}},
                 kBound4 + S + "1 trustzone found. update index 0 first.\n" + S +
                     "tz0 updated successfully. 15000 -> 15788\n" + S +
                     "tz1 already up to date. version: 0\n"},
        EdgeCase{"QseeTwiceTheLaterRowWins",
                 reports("1", "15000", "1", "15788"),
                 [](Device &d) {
                     // A second QSEE row goes in front of the carried ones. The expected output
                     // writes only kQsee, so the table's own, later QSEE row is the one used.
                     auto rows = imagegen::carried_rows();
                     rows.insert(rows.begin(), {"0:QSEE", 1, 2});
                     set_rows(d, rows);
                 },
                 0,
                 {{kQsee, kTzRegion}},
                 kBound4 + kTwo + "0 first.\n" + S + "tz0 updated successfully. 15000 -> 15788\n" +
                     S + "tz1 already up to date. version: 15788\n"},
        EdgeCase{"WrongCrcInBlock4FindsBlock6",
                 reports("1", "15000", "1", "15788"),
                 [](Device &d) {
                     // The MIBIB block's fourth page (0x800 bytes each) holds CRCBLK, which the
                     // verbose run finds at 0x81800. Flipping one bit of its stored CRC makes
                     // block 4 fail, so the search binds block 6 at 786432 (0xC0000).
                     d.image[imagegen::kMibibOffset + 3 * 0x800 + CRCBLK_CRC_OFFSET] ^= 0x80;
                 },
                 0,
                 {{kQsee, kTzRegion}},
                 S + "bound mibib block at page 786432.\n" + kTwo + "0 first.\n" + S +
                     "tz0 updated successfully. 15000 -> 15788\n" + S +
                     "tz1 already up to date. version: 15788\n"},
        EdgeCase{"MlcNand",
                 reports("1", "15000", "1", "15788"),
                 [](Device &d) { d.type = MtdType::MlcNand; },
                 0,
                 {{kQsee, kTzRegion}},
                 kBound4 + kTwo + "0 first.\n" + S + "tz0 updated successfully. 15000 -> 15788\n" +
                     S + "tz1 already up to date. version: 15788\n"},
        // A bad block in the first stage's region moves no copy: each copy
        // stays in the region its row gives.
        EdgeCase{"BadBlockBeforeCopiesMovesNeither",
                 reports("1", "15000", "1", "14000"),
                 [](Device &d) { d.faults.bad_blocks = {1}; },
                 0,
                 {{kQseeB, kTzRegion}, {kQsee, kTzRegion}},
                 kBound4 + kTwo + "1 first.\n" + S + "tz1 updated successfully. 14000 -> 15788\n" +
                     S + "tz0 updated successfully. 15000 -> 15788\n"},
        EdgeCase{"BadBlockInsideCopyIsSkipped",
                 reports("1", "15000", "1", "15788"),
                 [](Device &d) { d.faults.bad_blocks = {kQsee / 0x20000 + 1}; },
                 0,
                 {{kQsee, kTzRegion}},
                 kBound4 + kTwo + "0 first.\n" + S + "tz0 updated successfully. 15000 -> 15788\n" +
                     S + "tz1 already up to date. version: 15788\n"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(SecmonOnNor, FindsMibibInUnitsAndWritesImageInOneGo) {
    // A NOR geometry with 0x10000-byte erase units and 0x100-byte writes. A copy region of 0x80000
    // then spans eight units, and expect_written checks them unit by unit.
    const Geometry nor{0x10000, 0x100, true};
    Device d = device(reports("1", "15000", "1", "15788"), nor);
    auto r = run_on(d, SECMON_UPDATE_PATH, {kProg});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    const Bytes &after = r.images.at(0);
    expect_written(d.image, after, kQsee, kTzRegion, nor);
    EXPECT_TRUE(unchanged_outside(d.image, after, {{kQsee, kQsee + kTzRegion}}));
}

TEST(SecmonNoRoom, ImageLargerThanTheGoodBlocksLeavesTheCopyAsItWasWithStatus8) {
    // Two of the copy's four blocks bad: the image (2.3 blocks) does not fit.
    Device d = device(reports("1", "15000", "1", "14000"));
    // Copy 1's region starts at block kQseeB / 0x20000. Its second and third blocks are marked
    // bad, leaving two good blocks (0x40000 bytes) for an image over two blocks long.
    d.faults.bad_blocks = {kQseeB / 0x20000 + 1, kQseeB / 0x20000 + 2};
    auto r = run_on(d, SECMON_UPDATE_PATH, {kProg});
    EXPECT_EQ(r.status, 8);
    EXPECT_EQ(r.err, S + "ERROR: no room left in tz1 at 0x1c0000.\n" + S +
                         "ERROR: could not write trustzone: 1\n" + S +
                         "ERROR: tz1 is left as it was.\n");
    // Refused before any erase; the other copy is left alone too.
    EXPECT_EQ(r.ops, 0u);
    EXPECT_EQ(r.images.at(0), d.image);
}

// Factory-bad and grown bad blocks in every region, for a run that rewrites
// both copies (copy 1 first): a copy goes on in its region's good blocks,
// never past them; the device starts.
TEST(SecmonBadBlocks, BadBlockInAnyRegionNeverLeavesTheRegionsOrTheDeviceWithoutACopy) {
    // q0 and q1 are the block numbers where the two copies start. page is the number of 0x800-byte
    // pages per 0x20000 block (64), used to turn a block into its first page number.
    constexpr uint32_t q0 = kQsee / 0x20000, q1 = kQseeB / 0x20000, page = 0x20000 / 0x800;
    // Each case names factory-bad blocks, an erase failure block, a program failure page and an
    // expected status. For example, q0 * page + 3 is the fourth page of copy 0's first block.
    const BadBlockCase cases[] = {
        {"factory-bad in SBL1", {1}, {}, {}, 0},
        {"factory-bad MIBIB block", {4}, {}, {}, 0},
        {"factory-bad in QSEE", {q0 + 1}, {}, {}, 0},
        {"factory-bad in CDT", {12}, {}, {}, 0},
        {"factory-bad in QSEE_B", {q1}, {}, {}, 0},
        {"factory-bad in APPSBL_B", {18}, {}, {}, 0},
        {"factory-bad in APPSBL's area", {21}, {}, {}, 0},
        {"erase fails in QSEE_B", {}, q1 + 2, {}, 0},
        {"program fails in QSEE", {}, {}, q0 * page + 3, 0},
        {"erase fails in QSEE with two blocks bad", {q0 + 2, q0 + 3}, q0, {}, 8},
        {"erase fails in QSEE_B with one block bad", {q1 + 3}, q1 + 1, {}, 5},
    };
    // Each case gets a fresh device whose reports need both copies rewritten, copy 1 first. The
    // helper is given both copy regions, both configuration areas, and a test for a boot record
    // that has both copies verified at 15788.
    for (const auto &c : cases)
        run_bad_block_case(c, device(reports("1", "15000", "1", "14000")), SECMON_UPDATE_PATH,
                           kProg, {{kQsee, kQsee + kTzRegion}, {kQseeB, kQseeB + kTzRegion}},
                           {imagegen::config_area(0, {}), imagegen::config_area(1, {})},
                           [](const BootInfoRecord &r) {
                               // The boot record must show both copies verified and both at the
                               // carried version 15788.
                               return r.tz_copy_verified[0] == 1 && r.tz_copy_verified[1] == 1 &&
                                      r.tz_copy_version[0] == 15788 &&
                                      r.tz_copy_version[1] == 15788;
                           });
}

// --- exit statuses and messages ----------------------------------------------

struct StatusCase {
    const char *name;
    std::vector<std::string> args;
    std::function<void(Device &)> tweak;
    int status;
    std::string err; // exact
};

class SecmonStatus : public testing::TestWithParam<StatusCase> {};

// Every case starts from reports that put copy 0 at 15000 and copy 1 at 15788. Without a tweak the
// run rewrites copy 0 and exits 0, and each tweak changes one condition from there.
TEST_P(SecmonStatus, EndsWithItsStatusAndMessages) {
    const auto &c = GetParam();
    Device d = device(reports("1", "15000", "1", "15788"));
    if (c.tweak)
        c.tweak(d);
    std::vector<std::string> argv{kProg};
    // Case arguments follow the program name, so argv[0] is always kProg.
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto r = run_on(d, SECMON_UPDATE_PATH, argv);
    EXPECT_EQ(r.status, c.status) << r.out;
    EXPECT_EQ(r.err, c.err);
}

// A partition of erased bytes has no MIBIB anywhere, so the search runs to the end. A size of
// 0x2C0000 matches the default partition, while 65 blocks goes past the search's block limit.
Bytes blank_partition(uint32_t size) { return Bytes(size, 0xFF); }

// What the program's writable segments take of RLIMIT_DATA: whole pages from
// the start of each writable loadable segment to the end of its memory size.
uint64_t writable_segments(const std::string &path) {
    const Bytes elf = read_file(path);
    Elf64_Ehdr eh{};
    // A file too short for an ELF header counts as no writable memory.
    if (elf.size() < sizeof eh)
        return 0;
    std::memcpy(&eh, elf.data(), sizeof eh);
    const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
    uint64_t total = 0;
    for (unsigned i = 0; i < eh.e_phnum; ++i) {
        Elf64_Phdr ph{};
        // Program headers sit at e_phoff, e_phentsize apart. The loop stops at the first header
        // that would run past the file's end.
        const uint64_t at = eh.e_phoff + uint64_t{i} * eh.e_phentsize;
        if (at + sizeof ph > elf.size())
            break;
        std::memcpy(&ph, elf.data() + at, sizeof ph);
        if (ph.p_type == PT_LOAD && (ph.p_flags & PF_W))
            total += (ph.p_vaddr + ph.p_memsz + page - 1) / page * page - ph.p_vaddr / page * page;
    }
    return total;
}

// A data limit under which start-up, the stdio buffers and the small buffers
// (MIBIB pages, the 912-byte table page) fit, but the padded TrustZone image
// does not: the heap's first extension is about 150 KiB (128 KiB of it
// malloc's own padding), the padded image a separate mapping of 0x4a000
// bytes. The limit lies about halfway into that mapping, so either side has
// well over 100 KiB of room.
uint64_t limit_below_padded_image() {
    // The limit is the writable segments, plus 153600 bytes for the heap's first extension, plus
    // 0x25000 (half the padded image's mapping). That leaves the small allocations room, but the
    // image's mapping cannot fit.
    return writable_segments(SECMON_UPDATE_PATH) + 150 * 1024 + 0x4a000 / 2;
}

INSTANTIATE_TEST_SUITE_P(
    Process, SecmonStatus,
    testing::Values(
        StatusCase{"HelpPrintsVersion", {"-h"}, [](Device &d) { d.proc_mtd = false; }, 0, ""},
        StatusCase{"HelpBeforeVerbose", {"-h", "-v"}, [](Device &d) { d.proc_mtd = false; }, 0, ""},
        StatusCase{"CopyWritten", {}, nullptr, 0, ""},
        StatusCase{"NothingToDo", {}, [](Device &d) { d.files[kN0] = "15788"; }, 1, ""},
        StatusCase{"NoPrimaryCopy",
                   {},
                   [](Device &d) { set_rows(d, rows_without("0:QSEE")); },
                   1,
                   S + "ERROR: no primary trustzone found.\n"},
        StatusCase{"DeviceCannotBeOpened",
                   {},
                   [](Device &d) {
                       // The two indices differ, so the device the program opens is not the one
                       // being served, and the open fails with ENOENT (status 2).
                       d.mtd_index = 1;
                       d.serve_index = 0;
                   },
                   2,
                   S + "ERROR: could not open file: No such file or directory\n"},
        StatusCase{"GeometryCannotBeRead",
                   {},
                   [](Device &d) { d.faults.info_query_fails = true; },
                   3,
                   S + "ERROR: could not get memory info: Input/output error\n"},
        StatusCase{"NoMibibBeforePartitionEnd",
                   {},
                   [](Device &d) { d.image = blank_partition(0x2C0000); },
                   4,
                   S + "ERROR: no mibib found. exceeded mtd.\n"},
        StatusCase{"NoMibibInSixtyFourBlocks",
                   {},
                   [](Device &d) { d.image = blank_partition(65 * 0x20000); },
                   4,
                   ""},
        StatusCase{"CopyRowOutsidePartition",
                   {},
                   [](Device &d) {
                       // The partition holds 0x2C0000 / 0x20000 = 22 blocks. This QSEE_B row makes
                       // reading the table fail, so the run stops with status 4 before any write.
                       auto rows = rows_without("0:QSEE_B");
                       rows.push_back({"0:QSEE_B", 21, 4});
                       set_rows(d, rows);
                   },
                   4,
                   S + "ERROR: could not read partition table.\n"},
        StatusCase{"BadBlockTableFails",
                   {},
                   [](Device &d) { d.faults.badblock_query_fails = true; },
                   5,
                   S + "ioctl MEMGETBADBLOCK failed: Input/output error\n" + S +
                       "ERROR: could not build bad block table.\n"},
        StatusCase{"BadBlockQueryFailsInErase",
                   {},
                   [](Device &d) { d.faults.badblock_query_fails_from = 0x2C0000 / 0x20000 + 1; },
                   5,
                   S + "ioctl MEMGETBADBLOCK failed: Input/output error\n" + S +
                       "ERROR: could not erase tz0.\n"},
        // A failing block is marked bad; with a factory-bad block beside it
        // the image no longer fits the rest.
        StatusCase{"EraseFails",
                   {},
                   [](Device &d) {
                       // Erasing copy 0's third block fails, so that block is marked bad. With the
                       // fourth already factory-bad, only two good blocks remain, too few for the
                       // image. Copy 0 has been erased by then, and the message says so.
                       d.faults.erase_fail_block = kQsee / 0x20000 + 2;
                       d.faults.bad_blocks = {kQsee / 0x20000 + 3};
                   },
                   5,
                   S + "could not erase block: Input/output error\n" + S +
                       "ERROR: could not erase tz0.\n" + S +
                       "ERROR: tz0 is left erased: no room left in its good blocks.\n"},
        StatusCase{"PaddedImageCannotBeAllocated",
                   {},
                   [](Device &d) { d.data_limit = limit_below_padded_image(); },
                   6,
                   S + "ERROR: out of memory.\n"},
        // With one copy in the table, an older one that starts stays: a cut
        // in its rewrite would leave nothing to start.
        StatusCase{"OnlyCopyThatStartsIsNotErased",
                   {},
                   [](Device &d) { set_rows(d, rows_without("0:QSEE_B")); },
                   8,
                   S + "ERROR: tz0 is the only copy that starts: not erased.\n" + S +
                       "ERROR: tz0 is left as it was.\n"},
        StatusCase{"NoProcMtd",
                   {},
                   [](Device &d) { d.proc_mtd = false; },
                   7,
                   S + "ERROR: could not find kestrin mtd.\n"},
        StatusCase{"RamTypeIsRefused",
                   {},
                   [](Device &d) { d.faults.reported_type = 1; },
                   9,
                   S + "ERROR: unknown mtd type 1.\n"},
        StatusCase{"RomTypeIsRefused",
                   {},
                   [](Device &d) { d.faults.reported_type = 2; },
                   9,
                   S + "ERROR: unknown mtd type 2.\n"},
        StatusCase{"WriteFails",
                   {},
                   [](Device &d) {
                       // The program failure lands on the second page of copy 0's first block,
                       // which the message names at 0x100000. With the fourth block factory-bad,
                       // the rest cannot hold the image, so the copy is left partly written.
                       d.faults.write_fail_page = kQsee / 0x800 + 1;
                       d.faults.bad_blocks = {kQsee / 0x20000 + 3};
                   },
                   8,
                   S + "ERROR: could not write 131072 (0x20000) bytes to block at: 0x100000\n" + S +
                       "ERROR: could not write trustzone: 0\n" + S +
                       "ERROR: tz0 is left partly written: no room left in its good blocks.\n"},
        StatusCase{"CopyRegionSmallerThanImage",
                   {},
                   [](Device &d) {
                       // Copy 1 is reported at 14000, so it must be rewritten. Its row is replaced
                       // by a smaller one, and the program refuses with "no room" before erasing
                       // it.
                       d.files[kN1] = "14000";
                       auto rows = rows_without("0:QSEE_B");
                       rows.push_back({"0:QSEE_B", 14, 2});
                       set_rows(d, rows);
                   },
                   8,
                   S + "ERROR: no room left in tz1 at 0x1c0000.\n" + S +
                       "ERROR: could not write trustzone: 1\n" + S +
                       "ERROR: tz1 is left as it was.\n"},
        StatusCase{"BadBlockQueryFailsInsideTheRegion",
                   {},
                   [](Device &d) { d.faults.badblock_query_fails_from = 0x2C0000 / 0x20000 + 2; },
                   5,
                   S + "ioctl MEMGETBADBLOCK failed: Input/output error\n" + S +
                       "ERROR: could not erase tz0.\n"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(SecmonNoMemory, PaddedImageAllocationFailsAfterTheTableIsReadAndNothingIsWritten) {
    Device d = device(reports("1", "15000", "1", "15788"));
    d.data_limit = limit_below_padded_image();
    auto r = run_on(d, SECMON_UPDATE_PATH, {kProg});
    EXPECT_EQ(r.status, 6);
    // The buffer goes before the copies are judged from their bytes.
    EXPECT_EQ(r.out, kBound4);
    EXPECT_EQ(r.err, S + "ERROR: out of memory.\n");
    // No flash operation runs, because the failure comes before any erase.
    EXPECT_EQ(r.ops, 0u);
}

TEST(SecmonHelp, PrintsIncludedVersionOnly) {
    Device d = device({});
    // Help does not need the MTD device: the run exits 0 with no /proc/mtd.
    d.proc_mtd = false;
    auto r = run_on(d, SECMON_UPDATE_PATH, {kProg, "-v", "-h"});
    EXPECT_EQ(r.status, 0);
    // -h wins even after -v: the only output is the included version line, with none of the
    // verbose device lines.
    EXPECT_EQ(r.out, kProg + " - Included Trustzone Version 15788\n");
}

TEST(SecmonVerbose, ReportsSearchTableBadBlocksAndWrites) {
    Device d = device(reports("1", "15000", "1", "15788"));
    // 0x100000 / 0x20000 + 1 is block 9 at 0x120000. The verbose output reports it as bad, and the
    // erase skips it.
    d.faults.bad_blocks = {kQsee / 0x20000 + 1};
    auto r = run_on(d, SECMON_UPDATE_PATH, {kProg, "-v"});
    EXPECT_EQ(r.status, 0);
    // Copy 0 goes first because its report (15000) is older than copy 1's (15788). The three
    // written blocks hold 0x9000 + 0x20000 + 0x20000 = 0x49000 bytes, the 299008 bytes announced.
    const std::string want =
        S + "mtd.device_path '/dev/mtd0'\n" + S + "mtd.type 0x4\n" + S + "mtd.size 0x2c0000\n" + S +
        "mtd.erasesize 0x20000\n" + S + "mtd.writesize 0x800\n" +
        // blocks 0 to 3 hold the first stage
        S + "MIBIB not found at block 0 page 0x0.\n" + S +
        "MIBIB not found at block 1 page 0x20000.\n" + S +
        "MIBIB not found at block 2 page 0x40000.\n" + S +
        "MIBIB not found at block 3 page 0x60000.\n" + S +
        "found MIBIB at block 4 page 0x80000.\n" + S + "found SYSPARTI at block 4 page 0x80800.\n" +
        S + "found USRPARTI at block 4 page 0x81000.\n" + S +
        "found CRCBLK at block 4 page 0x81800.\n" + kBound4 + S +
        "found tz0. base 0x100000. size 0x80000.\n" + S +
        "found tz1. base 0x1c0000. size 0x80000.\n" + S + "Building bad block table.\n" + S +
        "Bad block found @ 0x120000.\n" + S + "Built bad block table with 1 entries.\n" + S +
        // the image of tz0 was laid over the bad block: it does not start
        "tz0 in flash: broken\n" + S + "tz1 in flash: another version\n" + S +
        "tz0 verified=1, version=15000\n" + S + "tz1 verified=1, version=15788\n" + kTwo +
        "0 first.\n" + S + "erase tz0.\n" + S +
        "erase block starting at 0x100000. size 0x20000.\n" + S +
        "  bad block starting at 0x120000. skipping\n" + S +
        "erase block starting at 0x140000. size 0x20000.\n" + S +
        "erase block starting at 0x160000. size 0x20000.\n" + S +
        "flash tz0. write 299008 (0x49000) bytes at 0x100000.\n" + S +
        // last block first: the copy verifies only once it is whole
        "Wrote 36864 (0x9000) to block at (0x160000) (Total:  36864 (0x9000))\n" + S +
        "Wrote 131072 (0x20000) to block at (0x140000) (Total:  167936 (0x29000))\n" + S +
        "Wrote 131072 (0x20000) to block at (0x100000) (Total:  299008 (0x49000))\n" + S +
        "tz0 updated successfully. 15000 -> 15788\n" + S +
        "tz1 already up to date. version: 15788\n";
    EXPECT_EQ(r.out, want);
}

// --- without per-copy reports ------------------------------------------------

// A small boot loader in both copies: untouched by this updater, it only
// has to verify for the device to start.
Bytes small_olm() {
    // A 0x2000-byte segment of 0x5A filler with a version tag (marker, 11581, 0) at the tag
    // offset. It is then wrapped as a boot loader image, so the device can start without a full
    // loader.
    Bytes seg(0x2000, 0x5A);
    const uint32_t tag[3] = {VERSION_TAG_MARKER, 11581, 0};
    std::memcpy(seg.data() + VERSION_TAG_OFFSET_OLM, tag, sizeof tag);
    return imagegen::olm_segment_image(seg);
}

// A device whose copy 1 is broken in one of the ways an interrupted write
// leaves it; copy 0 holds 15000 and runs.
struct Broken {
    const char *name;
    // Damages copy 1's TrustZone bytes before the flash is built. Copy 0 keeps tz_image(15000).
    std::function<void(Bytes &tz_b)> damage;
};

class SecmonFallBack : public testing::TestWithParam<Broken> {};

TEST_P(SecmonFallBack, BrokenCopy1IsWrittenFirstAndCopy0OnlyOnceCopy1ReadsBack) {
    // 0x20000-byte blocks with 0x4000-byte pages, the geometry the power-cut tests also use.
    const Geometry geo{0x20000, 0x4000, false};
    auto spec = imagegen::carried_spec(small_olm(), geo);
    spec.tz = imagegen::tz_image(15000);
    spec.tz_b = carried_tz();
    GetParam().damage(spec.tz_b);
    Device d;
    d.geo = geo;
    d.image = imagegen::build_flash(spec);
    // Only the running version is reported. The program must find copy 1 broken from its bytes
    // alone, then write it first.
    d.files = {{kRunning, "15000\n"}};
    auto r = run_on(d, SECMON_UPDATE_PATH, {kProg});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("update index 1 first."), std::string::npos) << r.out;
    const Bytes &after = r.images.at(0);
    expect_written(d.image, after, kQseeB, kTzRegion, geo);
    expect_written(d.image, after, kQsee, kTzRegion, geo);
    // Cut anywhere in the run, the device still starts a TrustZone copy.
    mtdharness::Chroot c;
    // Each cut point restarts from the uncut device d, so every cut is a separate run. Sharing one
    // chroot c across runs keeps the setup from being rebuilt each time.
    for (uint64_t n : first_points(r.ops, {1, r.ops / 4, r.ops / 2, r.ops - 1})) {
        SCOPED_TRACE("cut after " + std::to_string(n));
        Device cut = d;
        cut.faults.power_cut_after = n;
        const Bytes flash = run_on(cut, SECMON_UPDATE_PATH, {kProg}, &c).images.at(0);
        // Whatever the cut leaves, the first stage must still find one TrustZone copy that starts.
        EXPECT_TRUE(start_device(flash, {}, geo.erasesize).started);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Process, SecmonFallBack,
    testing::Values(Broken{"Erased", [](Bytes &b) { std::fill(b.begin(), b.end(), 0xFF); }},
                    // The carried version with its last block missing: its
                    // header says up to date, its digests do not.
                    Broken{"CarriedVersionCutShort",
                           [](Bytes &b) { std::fill(b.begin() + 0x40000, b.end(), 0xFF); }}),
    [](const auto &info) { return std::string(info.param.name); });

// --- power cuts, twice -----------------------------------------------------------

// 16 KiB pages keep a run that rewrites both copies to 46 operations (four
// erases and 19 page programs per copy).
TEST(SecmonPowerCut, TwoCutsInARowLeaveATrustZoneCopyThatStarts) {
    // The 0x49000-byte image needs 0x49000 / 0x4000 = 18.25, so 19 page programs per copy. Add
    // four erases and two copies make 2 × 23 = 46 operations.
    const Geometry geo{0x20000, 0x4000, false};
    auto spec = imagegen::carried_spec(small_olm(), geo);
    spec.tz = imagegen::tz_image(15000);
    spec.tz_b = imagegen::tz_image(14000);
    spec.config_areas = true;
    DoubleCut t;
    t.program = SECMON_UPDATE_PATH;
    t.argv0 = kProg;
    t.device.geo = geo;
    t.device.image = imagegen::build_flash(spec);
    t.device.files = reports("1", "15000", "1", "14000");
    t.regions = {{kQsee, kQsee + kTzRegion}, {kQseeB, kQseeB + kTzRegion}};
    t.areas = {imagegen::config_area(0, geo), imagegen::config_area(1, geo)};
    // Copy 1 (the older) goes first: its erases (1-4), its last block, the
    // image's first blocks (5-23); copy 0 likewise from 24.
    t.first_sample = {2, 8, 20, 25, 35, 45};
    t.reports = tz_reports;
    // The run counts as complete once the boot record shows both copies verified at 15788.
    t.all_new = [](const BootInfoRecord &r) {
        return r.tz_copy_verified[0] == 1 && r.tz_copy_verified[1] == 1 &&
               r.tz_copy_version[0] == 15788 && r.tz_copy_version[1] == 15788;
    };
    run_double_cut(t);
}

// Packages the program, argv[0], both copy regions, both configuration areas and the all-new test
// for geometry geo. The rerun and odd-report tests share it.
CutSample secmon_cut_sample(const Geometry &geo) {
    return {SECMON_UPDATE_PATH,
            kProg,
            {{kQsee, kQsee + kTzRegion}, {kQseeB, kQseeB + kTzRegion}},
            {imagegen::config_area(0, geo), imagegen::config_area(1, geo)},
            [](const BootInfoRecord &r) {
                return r.tz_copy_verified[0] == 1 && r.tz_copy_verified[1] == 1 &&
                       r.tz_copy_version[0] == 15788 && r.tz_copy_version[1] == 15788;
            }};
}

// A run in the same boot as one that failed on tz1 meets the same reports:
// they describe the boot, not the flash now, and never make it erase the
// only copy that starts.
struct RerunCase {
    const char *name;
    // Block whose erase fails, if any.
    std::optional<uint32_t> erase_fail; // block
    // Page whose program fails, if any.
    std::optional<uint32_t> write_fail; // page
};

class SecmonPowerCutRerun : public testing::TestWithParam<RerunCase> {};

TEST_P(SecmonPowerCutRerun, SecondRunWithTheSameReportsLeavesACopyThatStarts) {
    // tz0 (reported older) goes first and is written; tz1 then fails.
    Device d = device(reports("1", "14000", "1", "15000"));
    // Both faults may be set at once. In the only case, erase fails on copy 1's second block and
    // programming fails on the first page of its third block.
    d.faults.erase_fail_block = GetParam().erase_fail;
    d.faults.write_fail_page = GetParam().write_fail;
    check_rerun_in_same_boot(secmon_cut_sample(d.geo), d);
}

INSTANTIATE_TEST_SUITE_P(Process, SecmonPowerCutRerun,
                         testing::Values(
                             // Two grown bad blocks leave tz1 too few good blocks for the image.
                             RerunCase{"EraseAndProgramFailInTz1", kQseeB / 0x20000 + 1,
                                       (kQseeB + 0x40000) / 0x800}),
                         [](const auto &info) { return std::string(info.param.name); });

// Reports that say nothing of the only copy that starts (the other copy
// erased, its reports claiming it verified and current): that copy never
// goes first.
class SecmonPowerCutOddReport : public testing::TestWithParam<OddReport> {};

TEST_P(SecmonPowerCutOddReport, TheOnlyCopyThatStartsNeverGoesFirst) {
    const auto &c = GetParam();
    const uint32_t bases[2] = {kQsee, kQseeB};
    Reports files = reports("1", "15788", "1", "15788");
    // c.copy is the copy whose reports are odd: its version is reported as 15000, and its verified
    // report is c.text, or absent when c.text is null.
    const std::string k = std::to_string(c.copy);
    files["/proc/vek/sbl_boot_info/tz" + k + "_version"] = "15000";
    if (c.text)
        files["/proc/vek/sbl_boot_info/tz" + k + "_verified"] = c.text;
    else
        files.erase("/proc/vek/sbl_boot_info/tz" + k + "_verified");
    Device d = device(files);
    // The other copy's region is blanked, so copy c is the only one that starts, even though the
    // reports call the other copy verified and current.
    std::fill_n(d.image.begin() + bases[c.copy ^ 1], kTzRegion, 0xFF);
    mtdharness::Chroot root;
    // Cuts the run at sampled points and checks that each cut still leaves a copy that starts.
    check_cut_sample(secmon_cut_sample(d.geo), d, root);
}

INSTANTIATE_TEST_SUITE_P(Process, SecmonPowerCutOddReport, testing::ValuesIn(odd_reports()),
                         [](const auto &info) {
                             return "Tz" + std::to_string(info.param.copy) + "Starts" +
                                    info.param.name;
                         });

} // namespace
