// The NAND device record and the offset-based operations as the driver
// serves them over the direct back-end and the simulated board's chip:
// refused requests and their messages, where spare bytes land, bad blocks,
// partial pages, ECC failures and erases.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "board/sim/nand_chip.h"
#include "board/sim/nand_direct.h"
#include "board/sim/sim.h"
#include "core/errno.h"
#include "core/loader.h"
#include "drivers/nand_mtd.h"
#include "drivers/serial.h"

namespace {

using namespace olm;
using olm::sim::NandChip;
// Exercises the NAND driver over the direct back-end on an 8-block in-memory chip. The Backend
// fixture attaches the chip, takes the device record from nand_device_mtd and drains the console.
// Each test calls the record's read, write, erase and bad-block entries, the offset API or the
// FlashDeviceOps table. It then checks return codes, console text and the chip's raw bytes and
// counters. TearDown detaches the chip.
constexpr uint32_t PS = NandChip::PAGE_SIZE;
constexpr uint32_t BS = NandChip::BLOCK_SIZE;

// A full page filled with one byte value.
std::vector<uint8_t> page_of(uint8_t byte) { return std::vector<uint8_t>(PS, byte); }

// Everything the console took since the last call.
std::string console() { return olm::sim::console_take_output(); }

class Backend : public ::testing::Test {
protected:
    void SetUp() override {
        olm::sim::console_start_in_memory();
        chip = NandChip::in_memory(8);
        olm::sim::nand_attach(chip.get());
        mtd = nand_device_mtd();
        ASSERT_NE(mtd, nullptr);
        // Output left from attaching is discarded, so each test sees only its own messages.
        console();
    }

    void TearDown() override { olm::sim::nand_attach(nullptr); }

    std::unique_ptr<NandChip> chip;
    NandMtd *mtd = nullptr;
};

TEST_F(Backend, DeviceRecordDescribesTheChip) {
    // The shifts give BS = 2^17 = 131072 and PS = 2^11 = 2048, so a block holds 64 pages; 16 of
    // the 64 spare bytes are free for auto-mode data.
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
    // Offset 100 is not a multiple of writesize. Each refusal prints the condition that failed;
    // the second request is unaligned too, yet it reports the bounds condition.
    EXPECT_EQ(mtd->read_oob(mtd, 100, &ops), -EINVAL);
    EXPECT_EQ(console(), "{qpic_nand_read_oob} (to & (mtd->writesize - 1))\r\n");
    EXPECT_EQ(mtd->read_oob(mtd, mtd->size - 8, &ops), -EINVAL);
    EXPECT_EQ(console(), "{qpic_nand_read_oob} (ops->datbuf && (to + ops->len) > mtd->size)\r\n");
    // retlen stays 0 after both refusals.
    EXPECT_EQ(ops.retlen, 0u);
}

TEST_F(Backend, WriteWithoutSpareLeavesSpareErasedAndAutoSpareLandsInTheFreeBytes) {
    std::vector<uint8_t> d = page_of(0x5A);
    size_t done = 0;
    ASSERT_EQ(mtd->write(mtd, 3 * PS, PS, &done, d.data()), 0);
    EXPECT_EQ(done, PS);
    const uint8_t *raw = chip->raw(3);
    for (int i = 0; i < 64; i++)
        EXPECT_EQ(raw[PS + i], 0xFF);
    // Auto spare lands at spare offset 2, after two bytes left at 0xFF. An auto read with no data
    // buffer returns the same 12 bytes.
    uint8_t rec[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    MtdOobOps ops{};
    ops.mode = MTD_OOB_AUTO;
    ops.len = PS;
    ops.datbuf = d.data();
    ops.ooblen = 12;
    ops.oobbuf = rec;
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
    // A factory-bad block answers 6, a good one 0, and an offset inside a block -EINVAL.
    EXPECT_EQ(mtd->block_isbad(mtd, 2 * BS), 6);
    EXPECT_EQ(mtd->block_isbad(mtd, 1 * BS), 0);
    EXPECT_EQ(mtd->block_isbad(mtd, 1 * BS + PS), -EINVAL);
    uint8_t marker[2];
    MtdOobOps ops{};
    ops.mode = MTD_OOB_PLACE;
    ops.ooblen = 2;
    ops.oobbuf = marker;
    // A placed spare read of two bytes. Page 5 of the bad block has 0x00 at byte 0; a good block's
    // first page has 0xFF there and returns only one byte (oobretlen 1).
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
    ASSERT_EQ(nand_read(2 * BS, got.data(), PS), int(PS));
    EXPECT_EQ(std::vector<uint8_t>(got.begin(), got.begin() + PS), three);
    // Reading offset 2 × BS = 0x40000 logs the bad block, and the data comes from block 3.
    EXPECT_NE(console().find("[nand_block_is_bad]<block 0x40000 not valid>"), std::string::npos);
    EXPECT_EQ(nand_block_state(2 * BS), -3);
    EXPECT_EQ(nand_block_state(3 * BS), 0);

    // Marking erases the block and writes its first page with zeros.
    ASSERT_EQ(nand_mark_bad(5 * BS), 0);
    EXPECT_EQ(mtd->block_isbad(mtd, 5 * BS), 6);
    // Block 5's first page is page 5 × 64 = 320.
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
    // Resets the global row so later tests see it as zero.
    loader_state.rows[2] = {0, 0};
}

TEST_F(Backend, PartialPageWritePadsWithErasedBytes) {
    const char text5[] = "hello";
    // Five bytes written at page 6; the call returns that byte count.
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
    // The page still arrives in full (done == PS) with corrupted contents, and the read returns
    // -EBADMSG. The message prints the byte offset 7 × 2048 = 0x3800 and status -74.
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
    // addr PS is not block-aligned, and 7 × BS + 2 × BS runs past the 8-block end; both return -1.
    EXPECT_EQ(mtd->erase(mtd, &req), -1);
    req.addr = 7 * BS;
    req.len = 2 * BS;
    EXPECT_EQ(mtd->erase(mtd, &req), -1);
    chip->fail_erase(4);
    req.addr = 3 * BS;
    req.len = 2 * BS;
    // A failure partway through still returns 0, but sets state to MTD_ERASE_FAILED and fail_addr
    // to the failed block's offset. Block 3, before it, was erased once.
    EXPECT_EQ(mtd->erase(mtd, &req), 0);
    EXPECT_EQ(req.state, uint32_t(MTD_ERASE_FAILED));
    EXPECT_EQ(req.fail_addr, 4u * BS);
    EXPECT_EQ(console(), "NAND Erase error: Block address belongs to bad block: 4\r\n"
                         "<ERROR: Erase operation failed>\r\n");
    EXPECT_EQ(chip->erase_counts()[3], 1u);
}

TEST_F(Backend, OperationTableErasesBlocksAndReportsBlockStates) {
    const FlashDeviceOps *ops = nand_device_ops();
    ASSERT_NE(ops, nullptr);
    EXPECT_EQ(ops->erase_size(), BS);
    std::vector<uint8_t> d = page_of(0x12);
    ASSERT_EQ(ops->write(2 * BS, d.data(), PS), int(PS));
    ASSERT_EQ(ops->write(3 * BS + PS, d.data(), PS), int(PS));
    std::vector<uint8_t> got(PS);
    ASSERT_EQ(ops->read(2 * BS, got.data(), PS), int(PS));
    EXPECT_EQ(got, d);
    // Any offset inside the block erases the block.
    ASSERT_EQ(ops->erase_block(3 * BS + 7 * PS), 0);
    EXPECT_EQ(chip->erase_counts()[2], 0u);
    EXPECT_EQ(chip->erase_counts()[3], 1u);
    EXPECT_EQ(chip->raw(3 * 64 + 1)[0], 0xFF);
    chip->fail_erase(6);
    // A failed erase and a factory-bad block both report -3.
    EXPECT_EQ(ops->erase_block(6 * BS), -3);
    chip->make_factory_bad(1);
    EXPECT_EQ(ops->block_state(1 * BS + 5 * PS), -3);
    EXPECT_EQ(ops->block_state(0), 0);
}

} // namespace
