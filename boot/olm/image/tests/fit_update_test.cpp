// Updates on chip files through olm_harness fit-update, as the FTP side runs
// them: which copy the boot loader image lands in, the configuration area
// put back, the failsafe copy, the single-copy target and its guard.
#include <bootrec/boot_records.h>

#include <fstream>

#include "board/sim/nand_chip.h"
#include "image/tests/fit_images.h"
#include "store/tests/config_area.h"

namespace {

using fit_images::Bytes;
using fit_images::Image;
using olm::sim::NandChip;

// Both the fixture's chip file and every harness run use this block count, and they must agree
// because the harness learns the chip size only through --nand-blocks.
constexpr uint32_t BLOCKS = 96; // the boot partition and the store behind it
constexpr uint32_t PAGE = NandChip::PAGE_SIZE;
// RAW is the stride of one page in the chip file, data plus spare. flash() steps by it to skip the
// spare bytes, while chip_file() keeps them.
constexpr uint32_t RAW = NandChip::RAW_PAGE;
constexpr uint32_t COPY0 = OLM_COPY0_BASE, COPY1 = OLM_COPY1_BASE;

// Each test builds a chip file and a boot info file in its own scratch directory, runs the harness
// on them as a separate process, and then reads the chip file back to check what was erased and
// written.
class FitUpdate : public ::testing::Test {
protected:
    // The fixture and every harness run must open the same path, so the name is fixed inside the
    // test's scratch directory.
    std::string chip_path() const { return dir.file("chip.bin"); }

    // An erased chip file with the area programmed into the copy at base.
    void make_chip(const config_area::Area *area, uint32_t base) {
        // The chip object is released when this call returns, before any harness run opens the
        // file. With a null area, the copy at base stays erased.
        std::string error;
        auto chip = NandChip::open_file(chip_path(), true, BLOCKS, &error);
        ASSERT_TRUE(chip) << error;
        if (area)
            config_area::program(*chip, *area, base);
    }

    // selected names the copy taken as the running one, and verified0 and verified1 give each
    // copy's verified flag. The guard tests pass (1, 0, 1): copy 1 runs, copy 0 counts as broken,
    // and copy 1 as verified. The harness loads this file into RAM at 0x86FFFC00 through
    // --ram-load.
    void boot_info(uint32_t selected, uint32_t verified0 = 1, uint32_t verified1 = 1) {
        const BootInfoRecord r = config_area::boot_info(selected, verified0, verified1);
        // The record is written with sizeof, so the file holds its in-memory layout byte for byte.
        std::ofstream(dir.file("bootinfo.bin"), std::ios::binary)
            .write(reinterpret_cast<const char *>(&r), sizeof r);
    }

    // The whole chip file, spare bytes included.
    Bytes chip_file() {
        // Opening at the end makes tellg() give the file size, which sizes the buffer before
        // seeking back to 0.
        std::ifstream file(chip_path(), std::ios::binary | std::ios::ate);
        Bytes out(size_t(file.tellg()));
        file.seekg(0);
        file.read(reinterpret_cast<char *>(out.data()), std::streamsize(out.size()));
        EXPECT_TRUE(file) << chip_path();
        return out;
    }

    // A start of the loader on the chip file that writes nothing to the boot
    // partition (the check of an empty window).
    void prime() {
        // Output and status are ignored. The run only has to happen once, so that the store's
        // first-start writes are done before the test snapshots the chip file.
        testproc::run({OLM_HARNESS_PATH, "--nand=" + chip_path(),
                       "--nand-blocks=" + std::to_string(BLOCKS), "--nand-backend=direct",
                       "--ram-load=0x86FFFC00," + dir.file("bootinfo.bin"), "window-check", "0",
                       "0"},
                      testproc::Errors::Merged);
    }

    // The image goes to update.bin. With single set, --single follows the image path on the
    // command line, and the harness then writes only the copy the image names.
    testproc::Ran update(const Bytes &image, bool single = false) {
        const std::string path = dir.file("update.bin");
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char *>(image.data()), std::streamsize(image.size()));
        std::vector<std::string> args = {OLM_HARNESS_PATH,
                                         "--nand=" + chip_path(),
                                         "--nand-blocks=" + std::to_string(BLOCKS),
                                         "--nand-backend=direct",
                                         "--ram-load=0x86FFFC00," + dir.file("bootinfo.bin"),
                                         "fit-update",
                                         path};
        if (single)
            args.push_back("--single");
        testproc::Ran r = testproc::run(args, testproc::Errors::Merged);
        // The console ends lines with \r\n. Dropping every \r lets the expected messages here use
        // plain \n.
        std::erase(r.out, '\r');
        return r;
    }

    // The data bytes of the chip file in [at, at + n).
    Bytes flash(uint32_t at, uint32_t n) {
        std::ifstream file(chip_path(), std::ios::binary);
        Bytes out(n);
        // Each page's data bytes are found at page index times RAW. For example, at + a = 3 * PAGE
        // reads from file offset 3 * RAW, so the spare bytes between pages are never copied.
        for (uint32_t a = 0; a < n; a += PAGE) {
            file.seekg(std::streamoff((at + a) / PAGE) * RAW);
            file.read(reinterpret_cast<char *>(out.data() + a), PAGE);
        }
        EXPECT_TRUE(file) << chip_path();
        return out;
    }

    // An empty range counts as erased, since all_of holds on no elements.
    static bool erased(const Bytes &b) {
        return std::all_of(b.begin(), b.end(), [](uint8_t v) { return v == 0xFF; });
    }

    // One block plus one record gives a non-empty area, so the test can compare it byte for byte
    // after the update has put it back at the end of a copy.
    static config_area::Area stored_area(const config_area::Block &block = {}) {
        config_area::Area a;
        a.block(0, block);
        a.record(2, 0x01, 0x02, "a record of the area");
        return a;
    }

    dt_tools::ScratchDir dir;
};

// The second field is the image's data length (0x30000 bytes), and the third is the address it is
// aimed at, here copy 0.
const Image OLM{"olm@1", 0x30000, COPY0};
// The tests take the last AREA bytes of a copy as its configuration area, and everything before
// them as image data and erased space.
const uint32_t AREA = config_area::SIZE;

TEST_F(FitUpdate, FromCopy1WithStoredBlockWritesTheOtherCopyThenDuplicatesIt) {
    // Copy 1 runs and holds the area. In a full update the image goes into copy 0, the area is put
    // back behind it, and then the failsafe step erases copy 1 and copies copy 0 into it.
    const auto area = stored_area();
    make_chip(&area, COPY1);
    boot_info(1);
    const Bytes blob = fit_images::make({OLM, {"sbl@1", 100, 0x0, "none"}}, dir.file(""));
    const testproc::Ran r = update(blob);
    ASSERT_EQ(r.status, 0) << r.out;
    // The erase line names the running copy's base; the refused case with a bad block at COPY1
    // reports the same address.
    EXPECT_NE(r.out.find("Updating Failsafe Bootloader\nErasing 0x240000\n"), std::string::npos)
        << r.out;
    const Bytes first = flash(COPY0, OLM_COPY_SIZE);
    const Bytes data = fit_images::data_of(OLM);
    EXPECT_EQ(Bytes(first.begin(), first.begin() + data.size()), data);
    // The gap between the image's data and the area must stay 0xFF, so the whole copy is erased
    // before the data is written.
    EXPECT_TRUE(erased(Bytes(first.begin() + data.size(), first.end() - AREA)));
    EXPECT_EQ(Bytes(first.end() - AREA, first.end()), area.bytes);
    EXPECT_EQ(flash(COPY1, OLM_COPY_SIZE), first);
    // The "none" image aimed at 0x0 is skipped, so the first page stays erased.
    EXPECT_TRUE(erased(flash(0, PAGE))) << "a \"none\" image is not written";
}

TEST_F(FitUpdate, SingleCopyWritesOnlyWhereTheImageSays) {
    const auto area = stored_area();
    make_chip(&area, COPY1);
    boot_info(1);
    const testproc::Ran r = update(fit_images::make({OLM}, dir.file("")), true);
    ASSERT_EQ(r.status, 0) << r.out;
    // With --single there is no failsafe step, so copy 1 keeps its erased space and its area
    // unchanged.
    EXPECT_EQ(r.out.find("Updating Failsafe"), std::string::npos) << r.out;
    const Bytes data = fit_images::data_of(OLM);
    EXPECT_EQ(flash(COPY0, uint32_t(data.size())), data);
    const Bytes running = flash(COPY1, OLM_COPY_SIZE);
    EXPECT_TRUE(erased(Bytes(running.begin(), running.end() - AREA)));
    EXPECT_EQ(Bytes(running.end() - AREA, running.end()), area.bytes)
        << "the running copy keeps its area";
}

// Copy 0 broken, copy 1 verified: a single-copy update of copy 1 would
// leave no copy that starts; one of copy 0 touches only the broken copy.
TEST_F(FitUpdate, GuardRefusesSingleCopyOfTheOnlyVerifiedCopyAndLeavesTheChip) {
    const auto area = stored_area();
    make_chip(&area, COPY1);
    boot_info(1, 0, 1);
    // The start writes the store's name table; the boot partition must stay.
    const Bytes before = flash(0, 0x2C0000);
    const testproc::Ran r =
        update(fit_images::make({{"olm@1", 0x30000, COPY1}}, dir.file("")), true);
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("Error: Refusing to update! Kestrin is finalized and the first Olm "
                         "Kestrin is broken, probably because of Bad Blocks.\nTherefore we "
                         "cannot downgrade to one Olm Kestrin\nTry updating without -Ud2 first\n"),
              std::string::npos)
        << r.out;
    // The general failure line follows the guard's message.
    EXPECT_NE(r.out.find("fail Kestrin"), std::string::npos) << r.out;
    EXPECT_TRUE(flash(0, 0x2C0000) == before);
}

TEST_F(FitUpdate, GuardLetsSingleCopyIntoTheBrokenCopyGoOn) {
    const auto area = stored_area();
    make_chip(&area, COPY1);
    boot_info(1, 0, 1);
    // The verified copy is snapshotted before the update, so that any write to it shows up.
    const Bytes running = flash(COPY1, OLM_COPY_SIZE);
    const testproc::Ran r = update(fit_images::make({OLM}, dir.file("")), true);
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out.find("Refusing"), std::string::npos) << r.out;
    const Bytes data = fit_images::data_of(OLM);
    EXPECT_EQ(flash(COPY0, uint32_t(data.size())), data);
    EXPECT_TRUE(flash(COPY1, OLM_COPY_SIZE) == running) << "the verified copy is not touched";
}

TEST_F(FitUpdate, GuardLetsSingleCopyGoOnWithTheBuiltInBlock) {
    // There is no stored area in either copy, so the built-in block is used, and the guard still
    // lets a single-copy update into broken copy 0 go on.
    make_chip(nullptr, COPY1);
    boot_info(1, 0, 1);
    const testproc::Ran r = update(fit_images::make({OLM}, dir.file("")), true);
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out.find("Refusing"), std::string::npos) << r.out;
    const Bytes data = fit_images::data_of(OLM);
    EXPECT_EQ(flash(COPY0, uint32_t(data.size())), data);
}

TEST_F(FitUpdate, BuiltInBlockNoRedirectNoFailsafeOnlyNonEmptyAreaPagesBack) {
    // With a record but no block, the harness reports "<no Config>" and runs no failsafe step. The
    // running copy keeps its area and erased space.
    config_area::Area area; // a record, but no block: the built-in one is used
    area.record(3, 0x01, 0x02, "record without a block");
    make_chip(&area, COPY1);
    boot_info(1);
    const testproc::Ran r = update(fit_images::make({OLM}, dir.file("")));
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("<no Config>"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Updating Failsafe"), std::string::npos) << r.out;
    const Bytes data = fit_images::data_of(OLM);
    EXPECT_EQ(flash(COPY0, uint32_t(data.size())), data);
    const Bytes running = flash(COPY1, OLM_COPY_SIZE);
    EXPECT_TRUE(erased(Bytes(running.begin(), running.end() - AREA)));
    EXPECT_EQ(Bytes(running.end() - AREA, running.end()), area.bytes);
}

TEST_F(FitUpdate, RedirectedImageCrossingTheCopysEndIsNotWritten) {
    // A row 2 reaching past the copy at 0x280000 lets the check pass an
    // image longer than a copy; moved into the running copy it would run
    // into the other one.
    config_area::Block block;
    // Row 2 is set to start 0x0, length 0x400000, which reaches past the copies.
    block.rows[2] = {0x0, 0x400000};
    const auto area = stored_area(block);
    make_chip(&area, COPY1);
    boot_info(1);
    const Bytes before = flash(0, 0x2C0000); // the store, from 0x2C0000, opens at the start
    // At 0x50000 bytes this image is larger than the 0x30000 used by the other tests. The limit
    // check refuses it before anything is erased.
    const testproc::Ran r = update(fit_images::make({{"olm@1", 0x50000, COPY0}}, dir.file("")));
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("ERROR: <len exceed flashend>\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("fail Kestrin"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Updating Failsafe"), std::string::npos) << r.out;
    EXPECT_TRUE(flash(0, 0x2C0000) == before) << "refused before anything is erased";
}

} // namespace

namespace {

// Updates refused before anything is erased: the check's failure, and the
// chip file as it was, byte for byte.
struct RefusedCase {
    // This is used as the parameter's test name suffix, so it must stay a valid gtest name without
    // spaces.
    const char *name;
    std::vector<Image> images;
    // This is a chip offset. It is divided by the block size, so it should be block aligned, and
    // offset 0 cannot be marked bad this way.
    uint32_t bad_block; // a factory-bad block at this offset; 0: none
    // This is a substring expected somewhere in the harness output.
    const char *message;
};

// This reuses the FitUpdate helpers and chip file for every row of the table below.
class RefusedUpdate : public FitUpdate, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(RefusedUpdate, FailsItsCheckAndLeavesTheChipFileByteForByte) {
    const RefusedCase &c = GetParam();
    const auto area = stored_area();
    // Copy 1 gets the area here, and the block below also programs it into copy 0, so both copies
    // hold the same area.
    make_chip(&area, COPY1);
    {
        std::string error;
        // Opened with false, so the file make_chip created is reopened, not made anew. The block
        // closes before the harness runs.
        auto chip = NandChip::open_file(chip_path(), false, BLOCKS, &error);
        ASSERT_TRUE(chip) << error;
        config_area::program(*chip, area, COPY0);
        if (c.bad_block)
            chip->make_factory_bad(c.bad_block / NandChip::BLOCK_SIZE);
    }
    boot_info(1);
    // A first start writes the store's name table; the update's own start
    // writes nothing more.
    prime();
    // The snapshot includes spare bytes, where factory-bad marks live, so even a change to a bad
    // block mark fails the comparison.
    const Bytes before = chip_file();
    const testproc::Ran r = update(fit_images::make(c.images, dir.file("")));
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find(c.message), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("fail Kestrin"), std::string::npos) << r.out;
    EXPECT_TRUE(chip_file() == before) << "nothing erased or written";
}

const Image NONE_SBL{"sbl@1", 100, 0x0, "none"};

// Worked case for the last row: tz@1 covers 0x100000 to 0x103000, and tz@2 starts at 0x102000,
// inside it, so image 1 is reported as overlapping image 0.
INSTANTIATE_TEST_SUITE_P(
    Table, RefusedUpdate,
    ::testing::Values(RefusedCase{"EveryImageNone",
                                  {NONE_SBL, {"olm@1", 0x30000, COPY0, "none"}},
                                  0,
                                  "Update image writes nothing, Kestrin left as it is\n"},
                      RefusedCase{"AnImageWithoutData",
                                  {NONE_SBL, {"olm@1", 0, COPY0}},
                                  0,
                                  "Update image writes nothing, Kestrin left as it is\n"},
                      RefusedCase{"BadBlockInTheOtherCopyTheImageGoesTo",
                                  {OLM},
                                  COPY0 + NandChip::BLOCK_SIZE,
                                  "Bad Block 0x2A0000 inside Kestrin, update refused\n"},
                      RefusedCase{"BadBlockInTheRunningCopyTheFailsafeStepErases",
                                  {OLM},
                                  COPY1,
                                  "Bad Block 0x240000 inside Kestrin, update refused\n"},
                      RefusedCase{"BadBlockUnderASecondImage",
                                  {OLM, {"tz@1", 5000, 0x100000}},
                                  0x100000,
                                  "Bad Block 0x100000 inside Kestrin, update refused\n"},
                      RefusedCase{"ImagesOverlapping",
                                  {{"tz@1", 0x3000, 0x100000}, {"tz@2", 0x1000, 0x102000}},
                                  0,
                                  "Image 1 overlaps Image 0\n"}),
    [](const auto &info) { return std::string(info.param.name); });

// A bad block the update does not write is neither erased nor looked at:
// the update goes on around it.
TEST_F(FitUpdate, ABadBlockOutsideTheImagesAndCopiesIsLeftAlone) {
    const auto area = stored_area();
    // The bad block at 0x100000 lies under no image and in neither copy. tz@1 is placed at
    // 0x1C0000, away from it.
    make_chip(&area, COPY1);
    {
        std::string error;
        auto chip = NandChip::open_file(chip_path(), false, BLOCKS, &error);
        ASSERT_TRUE(chip) << error;
        chip->make_factory_bad(0x100000 / NandChip::BLOCK_SIZE);
    }
    boot_info(1);
    const testproc::Ran r = update(fit_images::make({OLM, {"tz@1", 5000, 0x1C0000}}, dir.file("")));
    ASSERT_EQ(r.status, 0) << r.out;
    // An erase that reached the bad block would print this failure.
    EXPECT_EQ(r.out.find("Flash Erase Failed"), std::string::npos) << r.out;
    const Bytes data = fit_images::data_of(OLM);
    EXPECT_EQ(flash(COPY1, uint32_t(data.size())), data);
    // The failsafe step has made both copies equal, and copy 1 begins with the image's data.
    EXPECT_EQ(flash(COPY0, OLM_COPY_SIZE), flash(COPY1, OLM_COPY_SIZE));
    std::string error;
    auto chip = NandChip::open_file(chip_path(), false, BLOCKS, &error);
    ASSERT_TRUE(chip) << error;
    // The block's factory-bad mark has survived the update.
    EXPECT_TRUE(chip->factory_bad(0x100000 / NandChip::BLOCK_SIZE));
}

} // namespace
