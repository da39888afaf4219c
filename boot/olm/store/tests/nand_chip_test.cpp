// The chip model's NAND rules, its file and its faults, and the direct
// back-end's contracts for the NAND device record and the offset-based
// operations.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

#include "store/tests/store_fixture.h"

namespace store_test {
namespace {

using namespace olm;
using Status = NandChip::Status;

// A full data page filled with one byte value.
std::vector<uint8_t> page_of(uint8_t byte) { return std::vector<uint8_t>(PS, byte); }

// Page 5 lies in block 0 (64 pages per block). The data and all 64 spare bytes must round-trip
// exactly. Even a program that would only clear bits is refused on a page that was already
// programmed.
TEST(NandChip, ProgramOnlyClearsBitsAndTakesOneProgramBetweenErases) {
    auto chip = NandChip::in_memory(4);
    std::vector<uint8_t> data(PS), out(PS);
    for (uint32_t i = 0; i < PS; i++)
        data[i] = uint8_t(i * 31);
    uint8_t spare[64];
    std::memset(spare, 0xA5, sizeof spare);
    ASSERT_EQ(chip->program_page(5, data.data(), spare), Status::OK);
    uint8_t spare_out[64];
    EXPECT_EQ(chip->read_page(5, out.data(), spare_out).status, Status::OK);
    EXPECT_EQ(out, data);
    EXPECT_EQ(std::memcmp(spare_out, spare, 64), 0);
    // A second program is refused, counted, and changes nothing.
    EXPECT_EQ(chip->program_page(5, page_of(0).data(), nullptr), Status::FAIL);
    EXPECT_EQ(chip->counters().violations, 1u);
    chip->read_page(5, out.data(), nullptr);
    EXPECT_EQ(out, data);
    // An erase sets the block to 0xFF; then the page programs again.
    ASSERT_EQ(chip->erase_block(0), Status::OK);
    chip->read_page(5, out.data(), spare_out);
    EXPECT_EQ(out, page_of(0xFF));
    EXPECT_EQ(spare_out[0], 0xFF);
    EXPECT_EQ(chip->program_page(5, page_of(0x0F).data(), nullptr), Status::OK);
    EXPECT_EQ(chip->erase_counts()[0], 1u);
}

// A read with a null data buffer returns just the spare area. The bad-block marker in spare byte 0
// reads 0x00 and survives the failed erase and program.
TEST(NandChip, FactoryBadBlockCarriesItsMarkerAndNeitherErasesNorPrograms) {
    auto chip = NandChip::in_memory(4);
    chip->make_factory_bad(2);
    uint8_t spare[64];
    chip->read_page(2 * 64, nullptr, spare);
    EXPECT_EQ(spare[0], 0x00);
    EXPECT_EQ(chip->erase_block(2), Status::FAIL);
    EXPECT_EQ(chip->program_page(2 * 64 + 1, page_of(0).data(), nullptr), Status::FAIL);
    chip->read_page(2 * 64, nullptr, spare);
    EXPECT_EQ(spare[0], 0x00);
}

TEST(NandChip, PowerCutLeavesTheFileWithExactlyTheOperationsBeforeIt) {
    char dir[] = "/tmp/olm_chip_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string path = std::string(dir) + "/chip";
    std::string error;
    {
        // Creates a four-block chip file. After power_cut_after(2), the third operation and every
        // one after it return POWER_OFF, the callback runs once, and the chip stays unpowered.
        auto chip = NandChip::open_file(path, true, 4, &error);
        ASSERT_NE(chip, nullptr) << error;
        int cuts = 0;
        chip->on_power_cut([&] { cuts++; });
        chip->power_cut_after(2);
        EXPECT_EQ(chip->program_page(1, page_of(0x11).data(), nullptr), Status::OK);
        EXPECT_EQ(chip->program_page(2, page_of(0x22).data(), nullptr), Status::OK);
        EXPECT_EQ(chip->program_page(3, page_of(0x33).data(), nullptr), Status::POWER_OFF);
        EXPECT_EQ(chip->erase_block(0), Status::POWER_OFF);
        EXPECT_EQ(cuts, 1);
        EXPECT_FALSE(chip->powered());
    }
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // Each page takes 2048 data bytes plus 64 spare bytes, which is 2112 bytes. Four blocks of 64
    // pages give 540672 bytes, so the file keeps its full size after the cut.
    EXPECT_EQ(st.st_size, 4 * 64 * 2112);
    // When opened without creating, the block count comes from the file's size. The 0 passed in is
    // not used: blocks() reports 4.
    auto chip = NandChip::open_file(path, false, 0, &error);
    ASSERT_NE(chip, nullptr) << error;
    EXPECT_EQ(chip->blocks(), 4u);
    std::vector<uint8_t> out(PS);
    chip->read_page(1, out.data(), nullptr);
    EXPECT_EQ(out, page_of(0x11));
    chip->read_page(2, out.data(), nullptr);
    EXPECT_EQ(out, page_of(0x22));
    chip->read_page(3, out.data(), nullptr);
    EXPECT_EQ(out, page_of(0xFF));
    // What the file holds is programmed: a second program is refused.
    EXPECT_EQ(chip->program_page(1, page_of(0).data(), nullptr), Status::FAIL);
    EXPECT_EQ(chip->program_page(3, page_of(0x33).data(), nullptr), Status::OK);
    chip.reset();
    // A file whose size is not whole blocks is not a chip.
    int fd = ::open((std::string(dir) + "/short").c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "abc", 3), 3);
    close(fd);
    EXPECT_EQ(NandChip::open_file(std::string(dir) + "/short", false, 0, &error), nullptr);
    EXPECT_NE(error.find("not a chip file"), std::string::npos);
    EXPECT_EQ(NandChip::open_file(std::string(dir) + "/missing", false, 0, &error), nullptr);
    std::string cleanup = std::string("rm -rf ") + dir;
    ASSERT_EQ(system(cleanup.c_str()), 0);
}

class Backend : public StoreTest {
protected:
    void SetUp() override {
        // Each test gets an eight-block chip and the back-end's NAND device record.
        make_chip(8, 0, 8);
        mtd = nand_device_mtd();
        ASSERT_NE(mtd, nullptr);
        console();
    }

    NandMtd *mtd = nullptr;
};

// The shifts agree with the sizes: 1 << 17 = 131072 = BS and 1 << 11 = 2048 = PS. Of the 64 spare
// bytes, 16 are offered to auto-placed data.
TEST_F(Backend, DeviceRecordDescribesTheChip) {
    EXPECT_EQ(mtd->size, 8u * BS);
    EXPECT_EQ(mtd->erasesize, BS);
    EXPECT_EQ(mtd->writesize, PS);
    EXPECT_EQ(mtd->oobsize, 64u);
    EXPECT_EQ(mtd->oobavail, 16u);
    EXPECT_EQ(mtd->erasesize_shift, 17u);
    EXPECT_EQ(mtd->writesize_shift, 11u);
    EXPECT_STREQ(mtd->name, "TOSHIBA");
    EXPECT_EQ(mtd->write_buffer, 0);
    EXPECT_EQ(*mtd->base, 0u);
}

TEST_F(Backend, ReadsThatAreNotPageAlignedOrBeyondTheDeviceAreRefused) {
    uint8_t buf[PS];
    MtdOobOps ops{};
    ops.mode = MTD_OOB_AUTO;
    ops.len = 16;
    ops.datbuf = buf;
    // Offset 100 stays inside the device but is not page aligned, so the alignment check rejects
    // it.
    EXPECT_EQ(mtd->read_oob(mtd, 100, &ops), -EINVAL);
    EXPECT_EQ(console(), "{qpic_nand_read_oob} (to & (mtd->writesize - 1))\r\n");
    // size - 8 is also unaligned, yet the range message is printed. The range check therefore runs
    // before the alignment check. Neither refusal reports any bytes read.
    EXPECT_EQ(mtd->read_oob(mtd, mtd->size - 8, &ops), -EINVAL);
    EXPECT_EQ(console(), "{qpic_nand_read_oob} (ops->datbuf && (to + ops->len) > mtd->size)\r\n");
    EXPECT_EQ(ops.retlen, 0u);
}

TEST_F(Backend, WriteWithoutSpareLeavesSpareErasedAndAutoSpareLandsInTheFreeBytes) {
    std::vector<uint8_t> d = page_of(0x5A);
    size_t done = 0;
    // A write with no spare data leaves all 64 spare bytes erased.
    ASSERT_EQ(mtd->write(mtd, 3 * PS, PS, &done, d.data()), 0);
    EXPECT_EQ(done, PS);
    const uint8_t *raw = chip->raw(3);
    for (int i = 0; i < 64; i++)
        EXPECT_EQ(raw[PS + i], 0xFF);
    uint8_t rec[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    MtdOobOps ops{};
    ops.mode = MTD_OOB_AUTO;
    ops.len = PS;
    ops.datbuf = d.data();
    ops.ooblen = 12;
    ops.oobbuf = rec;
    // The auto-placed 12-byte record lands in spare bytes 2 to 13, leaving bytes 0 and 1, where
    // the bad-block marker sits, erased.
    ASSERT_EQ(mtd->write_oob(mtd, 4 * PS, &ops), 0);
    raw = chip->raw(4);
    EXPECT_EQ(raw[PS], 0xFF);
    EXPECT_EQ(raw[PS + 1], 0xFF);
    EXPECT_EQ(std::memcmp(raw + PS + 2, rec, 12), 0);
    uint8_t back[12];
    MtdOobOps rd{};
    rd.mode = MTD_OOB_AUTO;
    rd.ooblen = 12;
    rd.oobbuf = back;
    ASSERT_EQ(mtd->read_oob(mtd, 4 * PS, &rd), 0);
    EXPECT_EQ(rd.oobretlen, 12u);
    EXPECT_EQ(std::memcmp(back, rec, 12), 0);
    // Placed spare writes are not offered.
    MtdOobOps place{};
    place.mode = MTD_OOB_PLACE;
    place.ooblen = 2;
    place.oobbuf = rec;
    EXPECT_EQ(mtd->write_oob(mtd, 5 * PS, &place), -ENOSYS);
}

TEST_F(Backend, BadBlockQueriesMarkingAndReadsThatSkipBadBlocks) {
    chip->make_factory_bad(2);
    // block_isbad answers 6 for a bad block and 0 for a good one. An offset that is not block
    // aligned gets -EINVAL.
    EXPECT_EQ(mtd->block_isbad(mtd, 2 * BS), 6);
    EXPECT_EQ(mtd->block_isbad(mtd, 1 * BS), 0);
    EXPECT_EQ(mtd->block_isbad(mtd, 1 * BS + PS), -EINVAL);
    uint8_t marker[2];
    MtdOobOps ops{};
    ops.mode = MTD_OOB_PLACE;
    ops.ooblen = 2;
    ops.oobbuf = marker;
    // A placed two-byte spare read shows the 0x00 marker even on page 5 of the bad block. On a
    // good block only one byte is returned (oobretlen 1).
    ASSERT_EQ(mtd->read_oob(mtd, 2 * BS + 5 * PS, &ops), 0);
    EXPECT_EQ(marker[0], 0x00);
    ASSERT_EQ(mtd->read_oob(mtd, 1 * BS, &ops), 0);
    EXPECT_EQ(marker[0], 0xFF);
    EXPECT_EQ(marker[1], 0x00);
    EXPECT_EQ(ops.oobretlen, 1u);

    // Block 1 holds 0x11, the bad block 2 is passed over, block 3 holds 0x33.
    std::vector<uint8_t> one = page_of(0x11), three = page_of(0x33);
    ASSERT_EQ(nand_write(BS + BS - PS, one.data(), PS), int(PS));
    ASSERT_EQ(nand_write(3 * BS, three.data(), PS), int(PS));
    std::vector<uint8_t> got(2 * PS);
    ASSERT_EQ(nand_read(BS + BS - PS, got.data(), PS), int(PS));
    EXPECT_EQ(std::vector<uint8_t>(got.begin(), got.begin() + PS), one);
    // A read starting at 2 * BS lands in bad block 2. It is served from block 3, the next good
    // block, and the skip is logged at 0x40000 = 2 * BS. nand_block_state reports -3 for the bad
    // block.
    ASSERT_EQ(nand_read(2 * BS, got.data(), PS), int(PS));
    EXPECT_EQ(std::vector<uint8_t>(got.begin(), got.begin() + PS), three);
    EXPECT_NE(console().find("[nand_block_is_bad]<block 0x40000 not valid>"), std::string::npos);
    EXPECT_EQ(nand_block_state(2 * BS), -3);
    EXPECT_EQ(nand_block_state(3 * BS), 0);

    // Marking erases the block and writes its first page with zeros.
    ASSERT_EQ(nand_mark_bad(5 * BS), 0);
    EXPECT_EQ(mtd->block_isbad(mtd, 5 * BS), 6);
    EXPECT_EQ(chip->raw(5 * 64)[0], 0x00);
    // Marking an already bad block writes nothing, below the boot area's
    // end or above it.
    loader_state.rows[2] = {0, 2 * BS};
    uint64_t programs = chip->counters().programs;
    EXPECT_EQ(nand_mark_bad(2 * BS), 0);
    loader_state.rows[2] = {0, 4 * BS};
    EXPECT_EQ(nand_mark_bad(2 * BS), 0);
    EXPECT_EQ(chip->counters().programs, programs);
    EXPECT_EQ(chip->counters().violations, 0u);
    loader_state.rows[2] = {0, 0};
}

TEST_F(Backend, PartialPageWritePadsWithErasedBytes) {
    const char text5[] = "hello";
    // Five bytes are written and reported. The remainder of the page is padded with 0xFF rather
    // than left to chance.
    ASSERT_EQ(nand_write(6 * PS, reinterpret_cast<const uint8_t *>(text5), 5), 5);
    const uint8_t *raw = chip->raw(6);
    EXPECT_EQ(std::memcmp(raw, "hello", 5), 0);
    for (uint32_t i = 5; i < PS; i++)
        ASSERT_EQ(raw[i], 0xFF);
}

TEST_F(Backend, UncorrectablePageIsDeliveredReportedAndFailsTheRead) {
    std::vector<uint8_t> d = page_of(0x42);
    size_t done;
    ASSERT_EQ(mtd->write(mtd, 7 * PS, PS, &done, d.data()), 0);
    chip->set_uncorrectable(7);
    std::vector<uint8_t> got(PS);
    // The uncorrectable page is still copied out and counted in done, but the call returns
    // -EBADMSG. The printed page value 0x3800 is 7 * 2048, the byte offset, with status -74.
    EXPECT_EQ(mtd->read(mtd, 7 * PS, PS, &done, got.data()), -EBADMSG);
    EXPECT_EQ(done, PS);
    EXPECT_NE(got, d);
    EXPECT_EQ(console(), "NAND page read failed. page: 0x3800 status -74\r\n");
    // An erased page reads without complaint.
    ASSERT_EQ(mtd->read(mtd, 9 * PS, PS, &done, got.data()), 0);
    EXPECT_EQ(got, page_of(0xFF));
    EXPECT_EQ(console(), "");
}

TEST_F(Backend, EraseBeyondTheDeviceOrUnalignedIsRefusedAndAFailedBlockIsReported) {
    EraseRequest req{};
    req.addr = PS;
    req.len = BS;
    // An erase whose start is not block aligned is refused with -1, as is one that runs past the
    // eighth block.
    EXPECT_EQ(mtd->erase(mtd, &req), -1);
    req.addr = 7 * BS;
    req.len = 2 * BS;
    EXPECT_EQ(mtd->erase(mtd, &req), -1);
    chip->fail_erase(4);
    req.addr = 3 * BS;
    req.len = 2 * BS;
    // A block that fails its erase does not make the call fail. It is reported through state and
    // fail_addr (4 * BS), and block 3 before it is erased once.
    EXPECT_EQ(mtd->erase(mtd, &req), 0);
    EXPECT_EQ(req.state, uint32_t(MTD_ERASE_FAILED));
    EXPECT_EQ(req.fail_addr, 4u * BS);
    EXPECT_EQ(console(), "NAND Erase error: Block address belongs to bad block: 4\r\n"
                         "<ERROR: Erase operation failed>\r\n");
    EXPECT_EQ(chip->erase_counts()[3], 1u);
}

TEST_F(Backend, OperationTableErasesRangesBlockByBlockAndReportsBlockStates) {
    const FlashDeviceOps *ops = nand_device_ops();
    ASSERT_NE(ops, nullptr);
    EXPECT_EQ(ops->erase_size(), BS);
    std::vector<uint8_t> d = page_of(0x12);
    ASSERT_EQ(ops->write(2 * BS, d.data(), PS), int(PS));
    ASSERT_EQ(ops->write(3 * BS + PS, d.data(), PS), int(PS));
    std::vector<uint8_t> got(PS);
    ASSERT_EQ(ops->read(2 * BS, got.data(), PS), int(PS));
    EXPECT_EQ(got, d);
    // The range end is exclusive: 2 * BS to 4 * BS erases blocks 2 and 3 but not block 4.
    ASSERT_EQ(ops->erase_range(2 * BS, 4 * BS), 0);
    EXPECT_EQ(chip->erase_counts()[2], 1u);
    EXPECT_EQ(chip->erase_counts()[3], 1u);
    EXPECT_EQ(chip->erase_counts()[4], 0u);
    EXPECT_EQ(chip->raw(3 * 64 + 1)[0], 0xFF);
    // A block that fails its erase ends the range with that block's result.
    chip->fail_erase(6);
    // Block 5 is erased, block 6 fails and returns -3, and block 7 is not attempted.
    EXPECT_EQ(ops->erase_range(5 * BS, 8 * BS), -3);
    EXPECT_EQ(chip->erase_counts()[7], 0u);
    chip->make_factory_bad(1);
    // block_state accepts any offset inside a block: five pages into the bad block 1 still reports
    // -3.
    EXPECT_EQ(ops->block_state(1 * BS + 5 * PS), -3);
    EXPECT_EQ(ops->block_state(0), 0);
    EXPECT_EQ(ops->nothing(), 0);
}

} // namespace
} // namespace store_test
