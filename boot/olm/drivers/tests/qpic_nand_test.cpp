// The NAND controller driver on the controller and BAM models: what
// identification makes of each chip and bus width (register values, ID
// text, banner), the identification values it refuses, and how the
// controller's statuses become the driver's results and messages.
#include <cstring>

#include "core/errno.h"
#include "drivers/nand_driver.h"
#include "drivers/qpic_nand.h"
#include "drivers/tests/driver_fixture.h"

namespace driver_test {
namespace {

using namespace olm;
using sim::NandChipProfile;
using sim::OnfiValues;

// Five ID bytes shared by every profile built from OnfiValues. The expected ID text is these bytes
// in hex after "nand=0x".
constexpr uint8_t ONFI_ID[5] = {0xC2, 0xF1, 0x80, 0x95, 0x02};

// One chip and everything identification must make of it. The register words are compared whole.
struct ChipCase {
    const char *name;
    NandChipProfile profile;
    uint32_t blocks; // of the chip in memory
    // Codewords per page and spare bytes per page; the spare count is also what mtd->oobavail must
    // show.
    uint32_t codewords, oob_per_page, bad_block_byte;
    uint32_t cfg0, cfg1, ecc_cfg, cfg0_raw, cfg1_raw;
    const char *id_text;
    const char *banner;
};

// The OnfiValues fields, in the order the refused cases name them, are page size, spare size,
// pages per block and blocks, followed by 0xC2, a 4 or an 8 (8 in the 8BitEcc cases), and the
// wide-bus flag. The banners follow from these values: 2048-byte pages times 64 give 128k blocks,
// and 512 of them give 64MB, while 4096-byte pages give 256k blocks and 128MB.
std::vector<ChipCase> chip_cases() {
    return {
        {"Toshiba", sim::nand_profile_toshiba(), 16, 4, 16, 453, 0x290408C0, 0x0004715C, 0x42040D10,
         0x280420D0, 0x0005045D, "nand=0x98F1801572",
         "\r\n[NAND:] 128MB TOSHIBA 2048 Pagesize 128k Blocksize 1024 Blocks HW"},
        {"Onfi", sim::nand_profile_onfi(1024), 1024, 4, 16, 465, 0x2A0408C0, 0x0004745C, 0x42040700,
         0x280420D0, 0x0005045D, "nand=0xC2F1809502",
         "\r\n[NAND:] 128MB MACRONIX 2048 Pagesize 128k Blocksize 1024 Blocks HW"},
        {"OnfiWideBus", sim::nand_profile_onfi(1024, true), 1024, 4, 16, 465, 0x290408C0,
         0x0004745E, 0x42040800, 0x280420D0, 0x0005045F, "nand=0xC2F1809502",
         "\r\n[NAND:] 128MB MACRONIX 2048 Pagesize 128k Blocksize 1024 Blocks HW"},
        {"Onfi8BitEcc", sim::nand_profile_onfi_values(ONFI_ID, {2048, 64, 64, 512, 0xC2, 8, false}),
         512, 4, 16, 453, 0x290408C0, 0x0004715C, 0x42040D10, 0x280420D0, 0x0005045D,
         "nand=0xC2F1809502",
         "\r\n[NAND:] 64MB MACRONIX 2048 Pagesize 128k Blocksize 512 Blocks HW"},
        {"Onfi8BitEccWideBus",
         sim::nand_profile_onfi_values(ONFI_ID, {2048, 64, 64, 512, 0xC2, 8, true}), 512, 4, 16,
         453, 0x280408C0, 0x0004715E, 0x42040E10, 0x280420D0, 0x0005045F, "nand=0xC2F1809502",
         "\r\n[NAND:] 64MB MACRONIX 2048 Pagesize 128k Blocksize 512 Blocks HW"},
        {"Onfi4KiBPages",
         sim::nand_profile_onfi_values(ONFI_ID, {4096, 256, 64, 512, 0xC2, 4, false}), 16, 8, 32,
         401, 0x2A0409C0, 0x0004645C, 0x42040700, 0x280421D0, 0x0005045D, "nand=0xC2F1809502",
         "\r\n[NAND:] 128MB MACRONIX 4096 Pagesize 256k Blocksize 512 Blocks HW"},
        {"Unknown", sim::nand_profile_unknown(), 16, 4, 16, 453, 0x290408C0, 0x0004715C, 0x42040D10,
         0x280420D0, 0x0005045D, "nand=0xECF1009540",
         "\r\n[NAND:] 0MB \r\nManufacturer ID 0xEC Device ID 0xF1\r\n"},
    };
}

// Each case attaches its chip to the fixture's controller and BAM models. A failed attach prints
// the console text to show why.
class Identification : public DriverTest, public ::testing::WithParamInterface<ChipCase> {};

TEST_P(Identification, GivesTheRegisterValuesIdTextAndBannerOfTheChip) {
    const ChipCase &c = GetParam();
    ASSERT_EQ(attach(c.profile, c.blocks), 0) << console();
    const NandGeometry &g = qpic_nand_geometry();
    EXPECT_EQ(g.cws_per_page, c.codewords);
    EXPECT_EQ(g.oob_per_page, c.oob_per_page);
    EXPECT_EQ(g.bad_block_byte, c.bad_block_byte);
    EXPECT_EQ(g.cfg0, c.cfg0);
    EXPECT_EQ(g.cfg1, c.cfg1);
    EXPECT_EQ(g.ecc_cfg, c.ecc_cfg);
    EXPECT_EQ(g.cfg0_raw, c.cfg0_raw);
    EXPECT_EQ(g.cfg1_raw, c.cfg1_raw);
    EXPECT_STREQ(nand_id_text(), c.id_text);
    EXPECT_EQ(mtd->oobavail, c.oob_per_page);
    // An ONFI chip's type is byte 64 of its parameter page; any other chip's type is its first ID
    // byte.
    EXPECT_EQ(mtd->type, c.profile.onfi ? c.profile.param[64] : c.profile.id[0]);
    // Only the chips without ONFI say so.
    EXPECT_EQ(console(), c.profile.onfi ? "" : "Not an ONFI device\r\n");
    // The banner gives size, name, page size, block size and block count. The chip with no known
    // name shows 0MB followed by its two ID bytes instead.
    nand_print_banner();
    EXPECT_EQ(console(), c.banner);
}

INSTANTIATE_TEST_SUITE_P(Chips, Identification, ::testing::ValuesIn(chip_cases()),
                         [](const auto &info) { return std::string(info.param.name); });

struct RefusedCase {
    const char *name;
    OnfiValues values;
    const char *message;
};

class RefusedIdentification : public DriverTest,
                              public ::testing::WithParamInterface<RefusedCase> {};

// Each refused set of values makes init return QPIC_INIT_FAILED, which the test name gives as
// 0x8003, and leaves no record or ops. The message is searched for within the console text, not
// matched whole.
TEST_P(RefusedIdentification, EndsSetUpWith0x8003AfterItsMessageAndLeavesNoDevice) {
    const RefusedCase &c = GetParam();
    EXPECT_EQ(attach(sim::nand_profile_onfi_values(ONFI_ID, c.values)), QPIC_INIT_FAILED);
    EXPECT_EQ(mtd, nullptr);
    EXPECT_EQ(nand_device_ops(), nullptr);
    EXPECT_NE(console().find(c.message), std::string::npos) << c.message;
}

// BlockBeyond32Bits asks for 0x100000 pages of 4096 bytes, a block of 2^32 bytes. SixteenCodewords
// has an 8192-byte page, 16 codewords by its name. SpareTheLayoutCannotKeep spreads 128 spare
// bytes over 4 codewords, 32 each, against the 16 the layout keeps. Only NoBlocks gets its own
// message among the geometry refusals.
INSTANTIATE_TEST_SUITE_P(
    Values, RefusedIdentification,
    ::testing::Values(
        RefusedCase{"NoPageSize", {0, 64, 64, 1024, 0xC2, 4, false}, "no usable geometry"},
        RefusedCase{
            "PageNotWholeCodewords", {3000, 64, 64, 1024, 0xC2, 4, false}, "no usable geometry"},
        RefusedCase{"NoSpare", {2048, 0, 64, 1024, 0xC2, 4, false}, "no usable geometry"},
        RefusedCase{"NoPages", {2048, 64, 0, 1024, 0xC2, 4, false}, "no usable geometry"},
        RefusedCase{"NoBlocks", {2048, 64, 64, 0, 0xC2, 4, false}, "without blocks"},
        RefusedCase{
            "BlockBeyond32Bits", {4096, 128, 0x100000, 16, 0xC2, 4, false}, "no usable geometry"},
        RefusedCase{"SixteenCodewords",
                    {8192, 448, 64, 64, 0xC2, 4, false},
                    "Not enough buffer to handle CW \r\n"},
        RefusedCase{"PagesBeyondTheBufferArea",
                    {4096, 512, 64, 64, 0xC2, 4, false},
                    "[qpic_nand_init] alloc buffer to small 9216 > 8704 \r\n"},
        RefusedCase{"SpareTheLayoutCannotKeep",
                    {2048, 128, 64, 1024, 0xC2, 4, false},
                    "[qpic_nand_init] 32 spare bytes per codeword, the layout keeps 16"}),
    [](const auto &info) { return std::string(info.param.name); });

using IdentificationDeathTest = DriverTest;

// 256 pages of 2048 bytes make a 512 KiB block. Identification accepts it, but printing the banner
// ends the process with code 65 and "halted". The threadsafe style runs the death test in a fresh
// run of the binary.
TEST_F(IdentificationDeathTest, BannerOfABlockAbove256KiBStopsTheLoader) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ASSERT_EQ(attach(sim::nand_profile_onfi_values(ONFI_ID, {2048, 64, 256, 64, 0xC2, 4, false})),
              0);
    EXPECT_EQ(mtd->erasesize, 512u * 1024);
    EXPECT_EXIT(nand_print_banner(), ::testing::ExitedWithCode(65), "halted");
}

// Set up by hand rather than through attach, so the BAM error can be armed after the controller
// attaches and before init. With it armed, the ID command fails and init returns QPIC_INIT_FAILED
// with no device.
TEST_F(DriverTest, FailedIdFetchEndsSetUpWith0x8003) {
    chip = NandChip::in_memory(4);
    sim::nand_controller_attach(chip.get(), sim::nand_profile_toshiba());
    sim::bam_inject_error(2);
    EXPECT_EQ(qpic_nand_init(&qpic_nand_config), QPIC_INIT_FAILED);
    EXPECT_EQ(nand_device_mtd(), nullptr);
    const std::string out = console();
    EXPECT_NE(out.find("bam: Unexpected interrupt : val "), std::string::npos) << out;
    EXPECT_NE(out.find("ERROR: Read ID cmd status failed\r\n"), std::string::npos) << out;
}

// Page data of a recognisable pattern.
std::vector<uint8_t> pattern(uint32_t seed, size_t n = PS) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; i++)
        v[i] = uint8_t(i * 7 + seed * 13 + i / 251);
    return v;
}

// Every fault test starts on the chip attach_onfi attaches after the fixture's own set-up.
class Faults : public DriverTest {
protected:
    void SetUp() override {
        DriverTest::SetUp();
        attach_onfi();
    }
};

// Two bit errors on page 3 are corrected. The data matches what was written, and a single line
// names the page at 0x1800.
TEST_F(Faults, CorrectedBitsAreReportedOnTheirCodewordAndTheDataIsGood) {
    ASSERT_EQ(write(3 * PS, pattern(3)), 0);
    chip->set_bit_errors(3, 2);
    Aligned buf(PS);
    size_t done = 0;
    EXPECT_EQ(read(3 * PS, PS, buf.data(), &done), 0);
    EXPECT_EQ(std::memcmp(buf.data(), pattern(3).data(), PS), 0);
    EXPECT_EQ(console(), "NAND corrected 2 @ page: 0x1800\r\n");
}

// The uncorrectable page is delivered anyway, with bytes that differ from what was written, and
// page 5 after it reads correctly. The read counts both pages as done but returns -EBADMSG. The
// flash status line comes before the driver's message for 0x2000 = 4 × 2048.
TEST_F(Faults, UncorrectablePageIsDeliveredReportedAndTheReadEndsWithMinus74) {
    ASSERT_EQ(write(4 * PS, pattern(4)), 0);
    ASSERT_EQ(write(5 * PS, pattern(5)), 0);
    chip->set_uncorrectable(4);
    Aligned buf(2 * PS);
    size_t done = 0;
    EXPECT_EQ(read(4 * PS, 2 * PS, buf.data(), &done), -EBADMSG);
    EXPECT_EQ(done, 2 * PS); // the read went on past the failed page
    EXPECT_NE(std::memcmp(buf.data(), pattern(4).data(), PS), 0);
    EXPECT_EQ(std::memcmp(buf.data() + PS, pattern(5).data(), PS), 0);
    EXPECT_EQ(console(), "<ERROR Flash Status 0x30>\r\n"
                         "NAND page read failed. page: 0x2000 status -74\r\n");
}

TEST_F(Faults, ErasedPagesReadAsStoredWithoutAnError) {
    // Every codeword of an erased page fails its ECC check; all pages of a
    // row read clean, not only the first.
    Aligned buf(3 * PS);
    // 48 spare bytes are 16 per page for the three pages read, and all of them must come back as
    // 0xFF.
    std::vector<uint8_t> spare(48);
    MtdOobOps ops{};
    ops.mode = MTD_OOB_AUTO;
    ops.len = 3 * PS;
    ops.datbuf = buf.data();
    ops.ooblen = spare.size();
    ops.oobbuf = spare.data();
    EXPECT_EQ(mtd->read_oob(mtd, 9 * PS, &ops), 0);
    EXPECT_EQ(ops.retlen, 3 * PS);
    EXPECT_EQ(ops.oobretlen, 48u);
    for (size_t i = 0; i < 3 * PS; i++)
        ASSERT_EQ(buf.data()[i], 0xFF) << i;
    EXPECT_EQ(spare, std::vector<uint8_t>(48, 0xFF));
    EXPECT_EQ(console(), "");
}

// The program of page 65 fails. The two-page write stops there with exactly one program counted
// and returns -EBADMSG.
TEST_F(Faults, FailedProgramNamesItsCodewordAndEndsTheWrite) {
    chip->fail_program_page(65);
    std::vector<uint8_t> two = pattern(1, 2 * PS);
    EXPECT_EQ(write(65 * PS, two), -EBADMSG);
    EXPECT_EQ(console(), "<ERROR Flash Status 0x30>\r\n"
                         "Failed to write CW 3 for page: 65\r\n"
                         "flash_write: write failure @ page 65, block 1\r\n");
    EXPECT_EQ(chip->counters().programs, 1u);
}

// Blocks 3, 4 and 5 are erased. Block 4's failure is recorded in state and in fail_addr (4 × BS),
// blocks 3 and 5 are still erased once each, and the call itself returns 0.
TEST_F(Faults, FailedEraseRecordsItsAddressAndTheEraseGoesOn) {
    chip->fail_erase(4);
    EraseRequest req{};
    req.addr = 3 * BS;
    req.len = 3 * BS;
    EXPECT_EQ(mtd->erase(mtd, &req), 0);
    EXPECT_EQ(req.state, uint32_t(MTD_ERASE_FAILED));
    EXPECT_EQ(req.fail_addr, 4u * BS);
    EXPECT_EQ(chip->erase_counts()[3], 1u);
    EXPECT_EQ(chip->erase_counts()[5], 1u);
    EXPECT_EQ(console(), "<ERROR Flash Status 0x30>\r\n"
                         "NAND Erase error: Block address belongs to bad block: 4\r\n"
                         "<ERROR: Erase operation failed>\r\n");
}

// bits is injected into the controller's status. flash_status is the text the driver then prints,
// which is not the bare injected value.
struct StatusCase {
    const char *name;
    uint32_t bits;
    int result;
    const char *flash_status;
};

class InjectedStatus : public Faults, public ::testing::WithParamInterface<StatusCase> {};

// The same status is injected into a read of page 2, a program of page 70 (block 1, since 70 / 64
// = 1) and an erase of block 3 (first page 3 × PPB), and each must print it before its own
// message. The read ends at once with done 0, the write returns the status's result, and the erase
// still returns 0 but marks its request failed.
TEST_P(InjectedStatus, BecomesTheResultOfReadsProgramsAndErases) {
    const StatusCase &c = GetParam();
    const std::string line = std::string("<ERROR Flash Status ") + c.flash_status + ">\r\n";
    ASSERT_EQ(write(2 * PS, pattern(2)), 0);
    sim::nand_inject_status(2, c.bits);
    Aligned buf(2 * PS);
    size_t done = 0;
    // A read that is not an ECC failure ends at the page.
    EXPECT_EQ(read(2 * PS, 2 * PS, buf.data(), &done), c.result);
    EXPECT_EQ(done, 0u);
    EXPECT_EQ(console(), line + "NAND page read failed. page: 0x1000 status " +
                             std::to_string(c.result) + "\r\n");
    sim::nand_inject_status(70, c.bits);
    EXPECT_EQ(write(70 * PS, pattern(7)), c.result);
    EXPECT_EQ(console(), line + "Failed to write CW 3 for page: 70\r\n"
                                "flash_write: write failure @ page 70, block 1\r\n");
    sim::nand_inject_status(3 * PPB, c.bits);
    EraseRequest req{};
    req.addr = 3 * BS;
    req.len = BS;
    EXPECT_EQ(mtd->erase(mtd, &req), 0);
    EXPECT_EQ(req.state, uint32_t(MTD_ERASE_FAILED));
    EXPECT_EQ(console(), line + "NAND Erase error: Block address belongs to bad block: 3\r\n"
                                "<ERROR: Erase operation failed>\r\n");
}

INSTANTIATE_TEST_SUITE_P(Bits, InjectedStatus,
                         ::testing::Values(StatusCase{"Protection", 0x100, -1, "0x120"},
                                           StatusCase{"TimeOut", 0x40, -ETIMEDOUT, "0x60"}),
                         [](const auto &info) { return std::string(info.param.name); });

// The first read goes into buf + 4: none of the engine's write targets fall in the caller's range,
// so the data arrives by copy. The second read goes into buf itself, where the first target is the
// caller's buffer.
TEST_F(Faults, MisalignedBufferIsServedThroughThePadAndAnAlignedOneDirectly) {
    ASSERT_EQ(write(6 * PS, pattern(6)), 0);
    Aligned buf(PS + 64);
    size_t done = 0;
    // The result is dropped so that the targets taken at the next call are those of this read.
    sim::bam_take_read_targets();
    ASSERT_EQ(read(6 * PS, PS, buf.data() + 4, &done), 0);
    std::vector<const void *> targets = sim::bam_take_read_targets();
    EXPECT_EQ(std::memcmp(buf.data() + 4, pattern(6).data(), PS), 0);
    for (const void *t : targets) {
        const auto *p = static_cast<const uint8_t *>(t);
        EXPECT_FALSE(p >= buf.data() && p < buf.data() + PS + 64) << "engine wrote the caller's";
    }
    ASSERT_EQ(read(6 * PS, PS, buf.data(), &done), 0);
    targets = sim::bam_take_read_targets();
    ASSERT_FALSE(targets.empty());
    EXPECT_EQ(targets[0], buf.data());
    EXPECT_EQ(std::memcmp(buf.data(), pattern(6).data(), PS), 0);
}

// One injected engine error fails the next read with -EIO. The console starts with the BAM message
// and then names page 0x4000 = 8 × 2048. The read after it succeeds with no output.
TEST_F(Faults, EngineErrorIsReportedClearedAndTheNextReadWorks) {
    ASSERT_EQ(write(8 * PS, pattern(8)), 0);
    Aligned buf(PS);
    size_t done = 0;
    sim::bam_inject_error(1);
    EXPECT_EQ(read(8 * PS, PS, buf.data(), &done), -EIO);
    const std::string out = console();
    EXPECT_EQ(out.rfind("bam: Unexpected interrupt : val ", 0), 0u) << out;
    EXPECT_NE(out.find("NAND page read failed. page: 0x4000 status -5\r\n"), std::string::npos);
    EXPECT_EQ(read(8 * PS, PS, buf.data(), &done), 0);
    EXPECT_EQ(std::memcmp(buf.data(), pattern(8).data(), PS), 0);
    EXPECT_EQ(console(), "");
}

// A factory-bad block is left as it is: marking it returns 0 with no program and no erase.
TEST_F(Faults, MarkingAnAlreadyBadBlockReturnsZeroAndWritesNothing) {
    chip->make_factory_bad(5);
    const uint64_t programs = chip->counters().programs, erases = chip->counters().erases;
    EXPECT_EQ(nand_mark_bad(5 * BS), 0);
    EXPECT_EQ(chip->counters().programs, programs);
    EXPECT_EQ(chip->counters().erases, erases);
    // A good block is erased and gets its marker.
    ASSERT_EQ(write(6 * BS, pattern(9)), 0);
    EXPECT_EQ(nand_mark_bad(6 * BS), 0);
    EXPECT_EQ(mtd->block_isbad(mtd, 6 * BS), NAND_MARKER_BAD);
    // Byte PS of the raw first page of block 6 is now 0x00, and no violation is counted.
    EXPECT_EQ(chip->raw(6 * PPB)[PS], 0x00);
    EXPECT_EQ(chip->counters().violations, 0u);
    // The console text is taken and not checked.
    console();
}

// The block most in need of its marker is one whose erase fails: the marker
// is written all the same, and the block reads bad afterwards.
TEST_F(Faults, MarkingABlockWhoseEraseFailsStillWritesTheMarker) {
    ASSERT_EQ(write(7 * BS + 3 * PS, pattern(4)), 0); // data, but not in the marker's page
    chip->fail_erase(7);
    EXPECT_EQ(nand_mark_bad(7 * BS), 0);
    nand_device_changed();
    // Both the mtd query and nand_block_is_bad must now see the block as bad, although its erase
    // failed.
    EXPECT_EQ(mtd->block_isbad(mtd, 7 * BS), NAND_MARKER_BAD);
    EXPECT_NE(nand_block_is_bad(7 * BS), 0);
    EXPECT_EQ(chip->raw(7 * PPB)[PS], 0x00);
    EXPECT_EQ(chip->counters().violations, 0u);
    console();
}

} // namespace
} // namespace driver_test
