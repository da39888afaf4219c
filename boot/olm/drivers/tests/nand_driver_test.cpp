// The NAND driver's own rules over a scripted back-end: which chips it
// serves, how page outcomes become results and messages, the bad-block
// marker on either bus width, and which buffers the back-end is handed.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "board/sim/sim.h"
#include "core/errno.h"
#include "drivers/nand_driver.h"
#include "drivers/serial.h"
#include "drivers/tests/driver_fixture.h"

namespace {

using namespace olm;

// A page of 2048 bytes and a block of 64 pages, 131072 bytes or 2^17, so the shifts the record
// test expects follow from these two values.
constexpr uint32_t PS = 2048;
constexpr uint32_t BS = 64 * PS;

// The scripted back-end: per-page outcomes and markers, and a record of
// what it was handed.
struct Script {
    // Handed back only for the page read_status_page names. ~0u matches no page, so by default
    // every page keeps whatever status the driver passed in.
    NandPageStatus read_status{};
    uint32_t read_status_page = ~0u;
    int program_result = 0;
    uint32_t program_failed_codeword = 0;
    // Both bytes are erased by default, which the Marker cases show reads as a good block on
    // either bus width.
    uint8_t marker[2] = {0xFF, 0xFF};
    int marker_result = 0;
    std::vector<uint32_t> pages_read;
    // The data pointer of each read, in order, so a test can tell whether the driver handed over
    // the caller's buffer or its own pad.
    std::vector<const uint8_t *> data_buffers;
    std::vector<uint32_t> pages_programmed;
    std::vector<uint32_t> erased;
} script;

// Each data byte becomes the low byte of the page number, so a buffer shows which page filled it:
// page 6 fills it with 6. The first 16 spare bytes become 0xA0, and the status is written only on
// the scripted page.
void fake_read(uint32_t page, uint32_t, uint8_t *data, uint8_t *spare, NandPageStatus *st) {
    script.pages_read.push_back(page);
    script.data_buffers.push_back(data);
    if (data)
        memset(data, uint8_t(page), PS);
    if (spare)
        memset(spare, 0xA0, 16);
    if (page == script.read_status_page)
        *st = script.read_status;
}

// Unlike reads, every program gets the scripted result, so with a failure set the first page of a
// write already fails.
void fake_program(uint32_t page, uint32_t, const uint8_t *, const uint8_t *, NandPageStatus *st) {
    script.pages_programmed.push_back(page);
    st->result = script.program_result;
    st->failed_codeword = script.program_failed_codeword;
}

// Erases are only recorded, and this always returns success.
int fake_erase(uint32_t page) {
    script.erased.push_back(page);
    return 0;
}

// The same scripted bytes and result for every block. A nonzero result stands for a marker that
// could not be read.
int fake_marker(uint32_t, uint8_t marker[2]) {
    marker[0] = script.marker[0];
    marker[1] = script.marker[1];
    return script.marker_result;
}

// The aggregate order must follow the member order of NandPageOps: read, program, erase, marker.
constexpr NandPageOps fake_ops = {fake_read, fake_program, fake_erase, fake_marker};

// The ID bytes and the vendor and device fields get the same values, and the device byte is always
// 0xF1, so a test can build a chip of any geometry from its sizes alone.
NandChipInfo info_of(uint8_t vendor, const char *name, bool widebus, uint64_t size,
                     uint32_t erasesize, uint32_t writesize, uint32_t oobsize) {
    NandChipInfo info{};
    info.id[0] = info.vendor = vendor;
    info.id[1] = info.device = 0xF1;
    info.name = name;
    info.widebus = widebus;
    info.size = size;
    info.erasesize = erasesize;
    info.writesize = writesize;
    info.oobsize = oobsize;
    return info;
}

// Eight blocks of 128 KiB, with 2048-byte pages and 64 spare bytes per page. Callers vary only the
// bus width.
NandChipInfo chip(bool widebus = false) {
    return info_of(0xC2, "MACRONIX", widebus, 8 * BS, BS, PS, 64);
}

class NandDriver : public ::testing::Test {
protected:
    // script is one object shared by every test, so it is reset before each attach. The console
    // goes to memory so its text can be compared.
    void SetUp() override {
        sim::console_start_in_memory();
        script = Script{};
        NandChipInfo info = chip();
        ASSERT_EQ(nand_driver_attach(&info, &fake_ops), 0);
        mtd = nand_device_mtd();
        ASSERT_NE(mtd, nullptr);
    }

    // Attaching with no chip detaches; GeometriesItCannotServeLeaveNoDevice shows that this
    // returns 0 and leaves no device.
    void TearDown() override { nand_driver_attach(nullptr, nullptr); }

    static std::string console() { return sim::console_take_output(); }

    // Puts the arguments in the order mtd->read takes them, with the done count before the buffer.
    int read(uint64_t from, size_t len, uint8_t *buf, size_t *done) {
        return mtd->read(mtd, from, len, done, buf);
    }

    NandMtd *mtd = nullptr;
};

TEST_F(NandDriver, RecordFollowsTheChipItServes) {
    EXPECT_EQ(mtd->type, 0xC2);
    EXPECT_STREQ(mtd->name, "MACRONIX");
    EXPECT_EQ(mtd->size, 8u * BS);
    EXPECT_EQ(mtd->oobavail, 16u); // 64 spare bytes over 4 codewords
    // 2^17 is the 131072-byte block and 2^11 the 2048-byte page, so the mask keeps an offset
    // within a page, 0 to 2047.
    EXPECT_EQ(mtd->erasesize_shift, 17u);
    EXPECT_EQ(mtd->writesize_shift, 11u);
    EXPECT_EQ(mtd->writesize_mask, PS - 1);
    EXPECT_NE(nand_device_ops(), nullptr);
}

TEST_F(NandDriver, GeometriesItCannotServeLeaveNoDevice) {
    // Each geometry is refused on its own, and refusing leaves neither a record nor an ops table,
    // not even the ones SetUp's attach made.
    const NandChipInfo unsound[] = {
        info_of(0x98, nullptr, false, BS, BS, 0, 64), // no page
        info_of(0x98, nullptr, false, BS, BS, 256, 16), // below one codeword
        info_of(0x98, nullptr, false, BS, BS, 3 * 512, 48), // not a power of two
        info_of(0x98, nullptr, false, BS, PS / 2, PS, 64), // block smaller than a page
        info_of(0x98, nullptr, false, 16 * BS, 16 * BS, 8192, 256), // 16 codewords
        info_of(0x98, nullptr, false, BS, BS, PS, 3000), // beyond the buffer area
    };
    for (const NandChipInfo &info : unsound) {
        // The page size labels the case that fails.
        SCOPED_TRACE(info.writesize);
        EXPECT_EQ(nand_driver_attach(&info, &fake_ops), -EINVAL);
        EXPECT_EQ(nand_device_mtd(), nullptr);
        EXPECT_EQ(nand_device_ops(), nullptr);
    }
    EXPECT_EQ(nand_driver_attach(nullptr, nullptr), 0);
    EXPECT_EQ(nand_device_mtd(), nullptr);
}

struct ReadCase {
    const char *name;
    int status;
    int result;
    size_t retlen; // of a two-page read whose first page has the outcome
    const char *console;
};

class PageOutcome : public NandDriver, public ::testing::WithParamInterface<ReadCase> {};

// Only page 2, the first of the two pages read, gets the outcome. Its byte address, 2 × 2048 =
// 4096, is the 0x1000 the message shows, and retlen tells whether the read went on to page 3.
TEST_P(PageOutcome, BecomesTheReadsResultAndMessage) {
    const ReadCase &c = GetParam();
    script.read_status_page = 2;
    script.read_status.result = c.status;
    std::vector<uint8_t> buf(2 * PS);
    size_t done = 0;
    EXPECT_EQ(read(2 * PS, buf.size(), buf.data(), &done), c.result);
    EXPECT_EQ(done, c.retlen);
    EXPECT_EQ(console(), c.console);
}

// An uncorrectable page is still delivered and the read continues to the full 4096 bytes. A
// time-out or a protection error ends the read with nothing counted as done.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, PageOutcome,
    ::testing::Values(ReadCase{"Good", 0, 0, 2 * PS, ""},
                      ReadCase{"UncorrectableIsDeliveredAndTheReadGoesOn", -EBADMSG, -EBADMSG,
                               2 * PS, "NAND page read failed. page: 0x1000 status -74\r\n"},
                      ReadCase{"TimeOutEndsTheRead", -ETIMEDOUT, -ETIMEDOUT, 0,
                               "NAND page read failed. page: 0x1000 status -110\r\n"},
                      ReadCase{"ProtectionErrorEndsTheRead", -1, -1, 0,
                               "NAND page read failed. page: 0x1000 status -1\r\n"}),
    [](const auto &info) { return std::string(info.param.name); });

// Codewords 1 and 3 of page 3 report corrections. There is one line per codeword with a nonzero
// count, in codeword order, each naming the page by its byte address, 3 × 2048 = 0x1800.
TEST_F(NandDriver, CorrectedBitsAreReportedPerCodeword) {
    script.read_status_page = 3;
    script.read_status.corrected[1] = 2;
    script.read_status.corrected[3] = 1;
    std::vector<uint8_t> buf(PS);
    size_t done = 0;
    EXPECT_EQ(read(3 * PS, PS, buf.data(), &done), 0);
    EXPECT_EQ(console(), "NAND corrected 2 @ page: 0x1800\r\n"
                         "NAND corrected 1 @ page: 0x1800\r\n");
}

// The read starts at page 4 and covers pages 4 and 5 whole plus 100 bytes of page 6. The whole
// pages land directly at buf and buf + PS, while page 6 is read into the driver's pad and only its
// first 100 bytes are copied out.
TEST_F(NandDriver, WholePagesOnWholeCacheLinesGoStraightToTheCallerAndTheRestThroughThePad) {
    driver_test::Aligned aligned(2 * PS + 100);
    uint8_t *buf = aligned.data();
    size_t done = 0;
    ASSERT_EQ(read(4 * PS, 2 * PS + 100, buf, &done), 0);
    EXPECT_EQ(done, 2 * PS + 100);
    ASSERT_EQ(script.data_buffers.size(), 3u);
    EXPECT_EQ(script.data_buffers[0], buf);
    EXPECT_EQ(script.data_buffers[1], buf + PS);
    EXPECT_NE(script.data_buffers[2], buf + 2 * PS);
    EXPECT_EQ(buf[2 * PS], 6); // the pad's bytes reached the caller
    EXPECT_EQ(buf[2 * PS + 99], 6);
    EXPECT_EQ(script.pages_read, (std::vector<uint32_t>{4, 5, 6}));

    // A whole page that does not start on a line shares its first and last
    // lines with other data: it goes through the pad too.
    script = Script{};
    // buf + 8 lies 8 bytes past a line start, so even a whole page goes through a 64-byte aligned
    // pad, and its page-4 bytes still reach both ends of the caller's range.
    ASSERT_EQ(read(4 * PS, PS, buf + 8, &done), 0);
    ASSERT_EQ(script.data_buffers.size(), 1u);
    EXPECT_NE(script.data_buffers[0], buf + 8);
    EXPECT_EQ(uintptr_t(script.data_buffers[0]) % 64, 0u);
    EXPECT_EQ(buf[8], 4);
    EXPECT_EQ(buf[8 + PS - 1], 4);
}

struct MarkerCase {
    bool widebus;
    uint8_t byte0, byte1;
    int isbad;
};

class Marker : public NandDriver, public ::testing::WithParamInterface<MarkerCase> {};

// Attaching again over the fixture's device replaces it with one of the chosen bus width. The
// marker of block 1, at byte address BS, is then queried.
TEST_P(Marker, SaysBadByTheBusWidthsRule) {
    const MarkerCase &c = GetParam();
    NandChipInfo info = chip(c.widebus);
    ASSERT_EQ(nand_driver_attach(&info, &fake_ops), 0);
    mtd = nand_device_mtd();
    script.marker[0] = c.byte0;
    script.marker[1] = c.byte1;
    EXPECT_EQ(mtd->block_isbad(mtd, BS), c.isbad);
}

// On the narrow bus only the first byte counts, and 0x00 there means bad whatever the second byte
// says. On the wide bus, of these cases only both bytes at 0x00 read as bad.
INSTANTIATE_TEST_SUITE_P(Buses, Marker,
                         ::testing::Values(MarkerCase{false, 0xFF, 0xFF, 0},
                                           MarkerCase{false, 0x00, 0xFF, NAND_MARKER_BAD},
                                           MarkerCase{false, 0xFF, 0x00, 0},
                                           MarkerCase{true, 0x00, 0xFF, 0},
                                           MarkerCase{true, 0xFF, 0x00, 0},
                                           MarkerCase{true, 0x00, 0x00, NAND_MARKER_BAD}));

// A failed marker read counts as bad: it returns 1 and prints its message. A placed spare read of
// the marker is refused with -ENOSYS.
TEST_F(NandDriver, UnreadableMarkerIsReportedAndRefusesThePlacedQuery) {
    script.marker_result = 1;
    EXPECT_EQ(mtd->block_isbad(mtd, BS), 1);
    EXPECT_EQ(console(), "Could not read bad block value\r\n");
    uint8_t marker[2];
    MtdOobOps ops{};
    ops.mode = MTD_OOB_PLACE;
    ops.ooblen = 2;
    ops.oobbuf = marker;
    EXPECT_EQ(mtd->read_oob(mtd, BS, &ops), -ENOSYS);
}

// Page 65 is page 1 of block 1 (65 / 64 = 1). The first program fails, so of the three pages only
// 65 is tried and nothing counts as done. The messages name the codeword from the status, then the
// page and its block.
TEST_F(NandDriver, FailedProgramNamesItsCodewordAndBlockAndEndsTheWrite) {
    script.program_result = -EBADMSG;
    script.program_failed_codeword = 2;
    std::vector<uint8_t> buf(3 * PS, 0x5A);
    size_t done = 0;
    EXPECT_EQ(mtd->write(mtd, 65 * PS, buf.size(), &done, buf.data()), -EBADMSG);
    EXPECT_EQ(done, 0u);
    EXPECT_EQ(script.pages_programmed, (std::vector<uint32_t>{65}));
    EXPECT_EQ(console(), "Failed to write CW 2 for page: 65\r\n"
                         "flash_write: write failure @ page 65, block 1\r\n");
}

} // namespace
