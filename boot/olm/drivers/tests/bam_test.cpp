// The BAM engine's rules as the driver keeps them (refused descriptors,
// pieces of a transfer, the commit limit, the FIFO wrap), and what the
// engine model does with descriptors the hardware could not serve.
#include <cstring>

#include "board/board.h"
#include "board/mmio.h"
#include "drivers/bam.h"
#include "drivers/qpic_nand.h"
#include "drivers/qpic_regs.h"
#include "drivers/tests/driver_fixture.h"

namespace driver_test {
namespace {

using namespace olm;

// Each test starts with the ONFI chip attached through the driver, so `bam` is the instance
// qpic_nand_init set up; it is taken only after attach_onfi, whose set-up it depends on.
class Bam : public DriverTest {
protected:
    void SetUp() override {
        DriverTest::SetUp();
        attach_onfi();
        bam = qpic_nand_bam();
    }

    // Reads a pipe's event register from the BAM's register space, found by the hardware pipe
    // number kept in the driver's pipe slot. A commit that reached the engine changes it, so tests
    // compare it before and after.
    uint32_t event(unsigned index) {
        return readl(QPIC_BAM_BASE + BAM_P_EVNT_REG(bam->pipe[index].pipe_num));
    }

    BamInstance *bam = nullptr;
};

// One descriptor that bam_queue_desc must refuse: `uninitialised` marks the pipe as having no
// FIFO, and `message` is the exact console text expected.
struct RefusedCase {
    const char *name;
    unsigned pipe;
    bool buffer;
    uint32_t len;
    uint8_t flags;
    bool uninitialised;
    const char *message;
};

class RefusedDescriptor : public Bam, public ::testing::WithParamInterface<RefusedCase> {};

// Works on a copy of the instance, so clearing `initialized` never touches the driver's own pipe.
// A refusal must return 1, print its message, leave `current` where it was and leave the slot
// under it unchanged byte for byte.
TEST_P(RefusedDescriptor, PrintsItsMessageAndQueuesNothing) {
    const RefusedCase &c = GetParam();
    BamInstance copy = *bam;
    if (c.uninitialised)
        copy.pipe[c.pipe].initialized = false;
    BamPipe &p = copy.pipe[c.pipe];
    BamDesc *const before = p.current;
    const BamDesc slot = *before;
    static uint8_t data[64];
    EXPECT_EQ(bam_queue_desc(&copy, c.pipe, c.buffer ? data : nullptr, c.len, c.flags), 1);
    EXPECT_EQ(console(), c.message);
    EXPECT_EQ(p.current, before);
    EXPECT_EQ(std::memcmp(before, &slot, sizeof slot), 0);
}

// The length limit is 0x7FFF per descriptor: 0x8000 is one over, as the message's 32768 > 32767
// shows. Buffer and length are checked before the pipe, which is why NoBuffer and NoLength print
// the same text.
INSTANTIATE_TEST_SUITE_P(
    Rules, RefusedDescriptor,
    ::testing::Values(RefusedCase{"NoBuffer", BAM_DATA_READ, false, 16, 0, false,
                                  "bam: Wrong params for BAM transfer \r\n"},
                      RefusedCase{"NoLength", BAM_DATA_READ, true, 0, 0, false,
                                  "bam: Wrong params for BAM transfer \r\n"},
                      RefusedCase{"PipeWithoutFifo", BAM_DATA_READ, true, 16, 0, true,
                                  "bam: Please allocate the FIFO for the BAM pipe 1\r\n"},
                      RefusedCase{"LockAndUnlock", BAM_COMMAND, true, 16,
                                  BAM_DESC_CMD | BAM_DESC_LOCK | BAM_DESC_UNLOCK, false,
                                  "bam: Can't lock and unlock in the same desc\r\n"},
                      RefusedCase{"EndOfTransferOnACommand", BAM_COMMAND, true, 16,
                                  BAM_DESC_CMD | BAM_DESC_EOT, false,
                                  "bam: EOT flag set on the CMD desc\r\n"},
                      RefusedCase{"LongerThanADescriptor", BAM_DATA_WRITE, true, 0x8000, 0, false,
                                  "bam: len of the desc exceeds max length 32768 > 32767\r\n"}),
    [](const auto &info) { return std::string(info.param.name); });

// 0x7FFF*64+1 bytes needs 65 pieces of at most 0x7FFF, more than the 64-slot FIFO. 0x7FFF*63+1
// needs 64 pieces, which the FIFO holds but one commit may not, since a commit allows at most 63.
// Both refusals, and a commit of 64, must leave `current` and the pipe's event register as they
// were.
TEST_F(Bam, TransfersTheFifoCannotHoldAreRefusedBeforeAnythingIsQueued) {
    static uint8_t data[64];
    BamPipe &p = bam->pipe[BAM_DATA_WRITE];
    BamDesc *const before = p.current;
    const uint32_t event_before = event(BAM_DATA_WRITE);
    EXPECT_EQ(bam_queue_transfer(bam, BAM_DATA_WRITE, data, 0x7FFF * 64 + 1, 0), 1);
    EXPECT_EQ(console(), "bam: Data transfer exceeds desc fifo length.\r\n");
    // 64 pieces fit the FIFO but not one commit: nothing may be queued.
    EXPECT_EQ(bam_queue_transfer(bam, BAM_DATA_WRITE, data, 0x7FFF * 63 + 1, 0), 1);
    EXPECT_EQ(console(), "bam: Max allowed desc is one less than the fifo length\r\n");
    EXPECT_EQ(p.current, before);
    EXPECT_EQ(bam_commit(bam, BAM_DATA_WRITE, 64), 1);
    EXPECT_EQ(console(), "bam: Max allowed desc is one less than the fifo length\r\n");
    EXPECT_EQ(event(BAM_DATA_WRITE), event_before);
}

// 2*0x7FFF+10 bytes split into 0x7FFF, 0x7FFF and 10. They are addressed PHYS, PHYS+0x7FFF and
// PHYS+0xFFFE, and only the last piece carries INT|EOT.
TEST_F(Bam, TransferIsSplitIntoLargestDescriptorsWithTheFlagsOnTheLastPiece) {
    // Into RAM of the arena: the engine sees its physical address.
    constexpr uint32_t PHYS = 0x80100000;
    auto *buf = static_cast<uint8_t *>(phys_to_virt(PHYS));
    BamPipe &p = bam->pipe[BAM_DATA_READ];
    BamDesc *first = p.current;
    ASSERT_EQ(
        bam_queue_transfer(bam, BAM_DATA_READ, buf, 2 * 0x7FFF + 10, BAM_DESC_INT | BAM_DESC_EOT),
        0);
    const BamDesc *d[3];
    // When `first` lies near the end of the FIFO, piece i wraps to `first + i - fifo_size`.
    for (int i = 0; i < 3; i++)
        d[i] = first + i < p.fifo_head + p.fifo_size ? first + i : first + i - p.fifo_size;
    EXPECT_EQ(d[0]->addr, PHYS);
    EXPECT_EQ(d[1]->addr, PHYS + 0x7FFF);
    EXPECT_EQ(d[2]->addr, PHYS + 2 * 0x7FFF);
    EXPECT_EQ(d[0]->size, 0x7FFF);
    EXPECT_EQ(d[1]->size, 0x7FFF);
    EXPECT_EQ(d[2]->size, 10);
    EXPECT_EQ(d[0]->flags, 0);
    EXPECT_EQ(d[1]->flags, 0);
    EXPECT_EQ(d[2]->flags, BAM_DESC_INT | BAM_DESC_EOT);
    EXPECT_EQ(console(), "");
}

// 13 pages at 5 read descriptors each make 65 descriptors, so `current` ends one slot past where
// it started, modulo 64. The software offset counts bytes at 8 per descriptor over a 512-byte
// ring, so it ends at (offset + 520) % 512, that is offset + 8. Each page's last byte proves the
// data stayed in its own page across the wrap, and the 16 free spare bytes per page read 0xFF.
TEST_F(Bam, PipesWrapAroundTheirFifosAndKeepMovingTheRightData) {
    // A page with its spare bytes takes five read descriptors: thirteen
    // pages go once round the FIFO of 64 and one descriptor on.
    std::vector<uint8_t> page(PS);
    for (uint32_t pg = 0; pg < 13; pg++) {
        std::memset(page.data(), int(pg + 1), PS);
        ASSERT_EQ(write(uint64_t(pg) * PS, page), 0);
    }
    BamPipe &p = bam->pipe[BAM_DATA_READ];
    BamDesc *const start = p.current;
    const uint32_t offset = readl(QPIC_BAM_BASE + BAM_P_SW_OFSTS(1));
    Aligned buf(13 * PS);
    std::vector<uint8_t> spare(13 * 16);
    MtdOobOps ops{};
    ops.mode = MTD_OOB_AUTO;
    ops.len = 13 * PS;
    ops.datbuf = buf.data();
    ops.ooblen = spare.size();
    ops.oobbuf = spare.data();
    ASSERT_EQ(mtd->read_oob(mtd, 0, &ops), 0);
    const uint32_t start_index = uint32_t(start - p.fifo_head);
    EXPECT_EQ(p.current - p.fifo_head, (start_index + 65) % 64);
    EXPECT_EQ(readl(QPIC_BAM_BASE + BAM_P_SW_OFSTS(1)), (offset + 65 * 8) % 512);
    for (uint32_t pg = 0; pg < 13; pg++)
        ASSERT_EQ(buf.data()[pg * PS + PS - 1], pg + 1) << pg;
    EXPECT_EQ(spare, std::vector<uint8_t>(13 * 16, 0xFF));
}

using BamDeathTest = Bam;

// Runs in a child process because the engine model ends the run. A descriptor for a host static
// buffer, flushed so the engine sees it in memory, translates to a bus address no modelled memory
// holds. The model exits with 70 and names that address and the length.
TEST_F(BamDeathTest, DescriptorForAnAddressNoMemoryHoldsEndsTheRunWithStatus70) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            // What cutting a host pointer to 32 bits, or translating memory
            // outside the arena, would give the engine.
            static uint8_t buf[64];
            BamPipe &p = bam->pipe[BAM_DATA_WRITE];
            p.current->addr = virt_to_phys(buf);
            p.current->size = sizeof buf;
            p.current->flags = BAM_DESC_INT;
            flush_dcache_range(reinterpret_cast<uintptr_t>(p.current),
                               reinterpret_cast<uintptr_t>(p.current + 1));
            bam_commit(bam, BAM_DATA_WRITE, 1);
        },
        ::testing::ExitedWithCode(70), "bus address 0x00000000 \\(64 bytes\\), no memory");
}

// With the watchdog set to 1000 polls, and read descriptors that nothing can fill, the wait ends
// with exit 70 on the 1001st poll.
TEST_F(BamDeathTest, WaitThatCanNeverEndIsStoppedByTheWatchdog) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            // Read descriptors with no command to bring data: the wait has
            // no time-out of its own.
            sim::bam_watchdog(1000);
            Aligned buf(PS);
            bam_queue_transfer(bam, BAM_DATA_READ, buf.data(), PS, BAM_DESC_INT);
            bam_wait(bam, BAM_DATA_READ, BAM_IRQ_DESC_PROCESSED);
        },
        ::testing::ExitedWithCode(70), "a wait polled 1001 times while nothing could move");
}

// The controller model accepts NAND_EXEC_CMD only through the command pipe, so a direct CPU writel
// exits with 70.
TEST_F(BamDeathTest, ExecuteWrittenByTheCpuIsRefused) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(writel(QPIC_NAND_BASE + NAND_EXEC_CMD, 1), ::testing::ExitedWithCode(70),
                "execute written by the CPU");
}

} // namespace
} // namespace driver_test
