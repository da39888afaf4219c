// The flash task, the flash window and the JFFS2 clean markers on a chip in
// memory through the direct back-end.
#include <gtest/gtest.h>
#include <zlib.h>

#include "core/queue.h"
#include "core/rt.h"
#include "store/flash.h"
#include "store/tests/store_fixture.h"

#include <cstdio>
#include <fstream>

namespace {

using namespace store_test;

// Strips carriage returns from the captured console output. Each console() call returns only what
// was written since the previous call, so the tests call console() alone to discard output first.
std::string console_text() {
    std::string out;
    for (char c : console())
        if (c != '\r')
            out += c;
    return out;
}

class Flash : public StoreTest {
protected:
    // Starts every test from an empty flash queue with the NAND device selected. The prompt is
    // emptied so a finished request prints exactly ".\n >".
    void SetUp() override {
        make_chip(64, 2, 8);
        olm::queue_init_buffers();
        olm::timer_init();
        olm::flash_Queue = {};
        olm::flash_current_device = olm::get_flash_device(olm::FLASH_TYPE_NAND);
        olm::loader_state.prompt[0] = 0;
        console();
    }

    // Programs every eighth page with the same byte. With 64 pages per block that is pages 0, 8,
    // ... 56, which is enough to make block_erased false. Page 0 carries the byte for the CRC
    // check below.
    void program(uint32_t block, uint8_t byte) {
        std::vector<uint8_t> page(PS, byte);
        for (uint32_t p = 0; p < NandChip::PAGES_PER_BLOCK; p += 8)
            ASSERT_EQ(
                chip->program_page(block * NandChip::PAGES_PER_BLOCK + p, page.data(), nullptr),
                flashchip::Chip::Status::OK);
    }

    // True only when every page of the block reads back as erased.
    bool block_erased(uint32_t block) {
        for (uint32_t p = 0; p < NandChip::PAGES_PER_BLOCK; p++)
            if (!chip->erased(block * NandChip::PAGES_PER_BLOCK + p))
                return false;
        return true;
    }

    void request(uint16_t code, uint32_t start, uint32_t end) {
        olm::FlashRange r{start, end};
        // The reply queue's address goes out with the request, so flash_task answers into this
        // fixture's reply queue.
        olm::queue_send(&olm::flash_Queue, reinterpret_cast<uintptr_t>(&reply), code, &r, sizeof r);
    }

    // Drains the reply queue and returns each message to free_Queue, which keeps queue_free_count
    // at MSG_BUFFER_COUNT. Only MSG_FLASH_CHECK replies carry a word, their CRC, taken from the
    // first four payload bytes.
    std::vector<std::pair<uint16_t, uint32_t>> replies() {
        std::vector<std::pair<uint16_t, uint32_t>> out;
        while (olm::msg_buffer *m = olm::Dequeue(&reply)) {
            uint32_t word;
            memcpy(&word, m->inline_payload, 4);
            out.push_back({m->code, m->code == olm::MSG_FLASH_CHECK ? word : 0});
            olm::Enqueue(&olm::free_Queue, m);
        }
        return out;
    }

    olm::msg_queue reply = {};
};

TEST_F(Flash, OnlyTypeOneIsADevice) {
    EXPECT_EQ(olm::get_flash_device(olm::FLASH_TYPE_NOR), nullptr);
    EXPECT_EQ(olm::get_flash_device(olm::FLASH_TYPE_SPI), nullptr);
    EXPECT_EQ(olm::get_flash_device(olm::FLASH_TYPE_NAND), olm::nand_device_ops());
    EXPECT_NE(olm::nand_device_ops(), nullptr);
}

// The end offset is exclusive: 20*BS to 23*BS covers blocks 20, 21 and 22, so block 23 keeps its
// data. Each flash_task call erases one block and leaves the request queued until the last block.
// Only then does it print the newline and prompt and send one reply.
TEST_F(Flash, ThreeBlocksGiveThreeDotsInThreePassesAndOneDone) {
    for (uint32_t b = 20; b < 24; b++)
        program(b, 0x11);
    request(olm::MSG_FLASH_ERASE, 20 * BS, 23 * BS);
    std::string seen;
    for (int pass = 1; pass <= 3; pass++) {
        EXPECT_EQ(olm::flash_Queue.count, 1);
        olm::flash_task();
        seen = console_text();
        EXPECT_EQ(seen, pass < 3 ? "." : ".\n >");
        EXPECT_EQ(replies().size(), pass < 3 ? 0u : 1u) << pass;
        EXPECT_TRUE(block_erased(20 + pass - 1));
    }
    EXPECT_EQ(olm::flash_Queue.count, 0);
    EXPECT_FALSE(block_erased(23));
    EXPECT_EQ(olm::queue_free_count(), olm::MSG_BUFFER_COUNT);
}

// Block 20 is erased and block 21 fails, giving two dots and then the message. 0x2A0000 is 21 *
// 0x20000, the failing block's offset. Block 22 is never reached.
TEST_F(Flash, AnEraseFailureStopsTheRangeWithItsMessageAndReply) {
    for (uint32_t b = 20; b < 23; b++)
        program(b, 0x22);
    chip->fail_erase(21);
    request(olm::MSG_FLASH_ERASE, 20 * BS, 23 * BS);
    while (olm::flash_Queue.count)
        olm::flash_task();
    const std::string out = console_text();
    EXPECT_EQ(out.substr(0, 2), "..");
    EXPECT_EQ(out.substr(out.size() - 31), "\n<Flash Erase Failed 0x2A0000>\n") << out;
    auto r = replies();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].first, olm::MSG_ERASE_FAILED);
    EXPECT_FALSE(block_erased(22));
}

// The window is three pages and 100 bytes long. Only its first page holds 0x5A, because program
// skips pages 1 to 7, so the expected CRC (zlib crc32, seed 0) runs over PS bytes of 0x5A followed
// by 0xFF.
TEST_F(Flash, ACheckAnswersTheWindowsCrc) {
    program(30, 0x5A);
    request(olm::MSG_FLASH_CHECK, 30 * BS, 30 * BS + 3 * PS + 100);
    olm::flash_task();
    std::vector<uint8_t> want(3 * PS + 100, 0xFF);
    std::fill(want.begin(), want.begin() + PS, 0x5A);
    auto r = replies();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].first, olm::MSG_FLASH_CHECK);
    EXPECT_EQ(r[0].second, uint32_t(::crc32(0, want.data(), uInt(want.size()))));
}

// Both requests are consumed without a reply or console output, and flash_task returns 0 for each.
// Their buffers still go back to the free queue.
TEST_F(Flash, UnknownRequestsAndDevicesWithoutEraseSizeAreDropped) {
    request(0x2999, 0, BS);
    EXPECT_EQ(olm::flash_task(), 0u);
    olm::flash_current_device = nullptr;
    request(olm::MSG_FLASH_ERASE, 0, BS);
    EXPECT_EQ(olm::flash_task(), 0u);
    EXPECT_TRUE(replies().empty());
    EXPECT_EQ(console_text(), "");
    EXPECT_EQ(olm::queue_free_count(), olm::MSG_BUFFER_COUNT);
}

TEST_F(Flash, EraseRangeStopsAtTheFirstFailingBlock) {
    for (uint32_t b = 40; b < 43; b++)
        program(b, 0x33);
    // An end one byte into block 41 still erases all of block 41.
    EXPECT_EQ(olm::flash_erase_range(40 * BS, 41 * BS + 1), 0);
    EXPECT_TRUE(block_erased(40));
    EXPECT_TRUE(block_erased(41));
    EXPECT_FALSE(block_erased(42));
    chip->fail_erase(42);
    // The failing block's result is returned, and block 43 after it is not erased.
    EXPECT_EQ(olm::flash_erase_range(42 * BS, 44 * BS), olm::NAND_BAD_BLOCK);
    EXPECT_EQ(chip->erase_counts()[43], 0u);
}

TEST_F(Flash, WindowStoreWritesAdvancesAndRefusesOverrunsAndShortWrites) {
    std::vector<uint8_t> data(2 * PS, 0x66);
    // The window end is inclusive: 4 * PS - 1 bytes past the start makes a four-page window.
    olm::flash_window_set(44 * BS, 44 * BS + 4 * PS - 1);
    EXPECT_EQ(olm::flash_window_store(data.data(), uint32_t(data.size())), 1);
    EXPECT_EQ(olm::flash_window.current, 44 * BS + 2 * PS);
    EXPECT_EQ(olm::flash_window.stored, 2 * PS);
    EXPECT_EQ(olm::flash_window_store(nullptr, 4), 0);
    std::vector<uint8_t> too_much(2 * PS + 1, 0x67);
    console();
    // Only 2 * PS bytes remain after the first store, so 2 * PS + 1 bytes is refused before
    // anything is written.
    EXPECT_EQ(olm::flash_window_store(too_much.data(), uint32_t(too_much.size())), 0);
    EXPECT_EQ(console_text(), "ERROR: <len exceed flashend>\n");
    chip->fail_program_page(44 * NandChip::PAGES_PER_BLOCK + 2);
    EXPECT_EQ(olm::flash_window_store(data.data(), uint32_t(data.size())), 0);
    EXPECT_NE(console_text().find("ERROR: <flashStore failed 0x1000 len 4096 "), std::string::npos);
    // A store that fails on its third page's program leaves the stored count where it was.
    EXPECT_EQ(olm::flash_window.stored, 2 * PS);
}

// Row 1 is blocks 10 to 17; "jffs2_size" 4 is its last 256 KiB.
class Jffs2Markers : public Flash {
protected:
    void SetUp() override {
        Flash::SetUp();
        // Each jffs2_size unit is 64 KiB, half a 128 KiB block. Four units start at 0x200000 = 16
        // * 0x20000, the row's last two blocks.
        olm::loader_state.rows[1] = {10 * BS, 8 * BS};
    }

    // Reads the whole row through nand_read into a temporary file and lists it with jffs2dump.
    // Only the Cleanmarker lines are kept, at offsets relative to the row. If popen fails, the
    // listing is empty.
    std::string dump_row1_listing() {
        std::vector<uint8_t> row(8 * BS);
        EXPECT_EQ(olm::nand_read(10 * BS, row.data(), uint32_t(row.size())), int(row.size()));
        const std::string path = ::testing::TempDir() + "row1.bin";
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char *>(row.data()), std::streamsize(row.size()));
        std::string out;
        FILE *p = popen(("jffs2dump -c -v " + path + " 2>&1").c_str(), "r");
        char buf[256];
        while (p && fgets(buf, sizeof buf, p))
            if (strstr(buf, "Cleanmarker"))
                out += buf;
        if (p)
            pclose(p);
        return out;
    }
};

TEST_F(Jffs2Markers, FourUnitsPutTwoMarkersAnEraseBlockApartAtTheEndOfRowOne) {
    olm::jffs2_clean_markers(4);
    EXPECT_EQ(console_text(), "<create jffs2 from 0x200000 len 0x40000 jffs2_size 4>");
    // 0xc0000 and 0xe0000 are row blocks 6 and 7, chip blocks 16 and 17. Each marker is 12 bytes
    // long.
    EXPECT_EQ(dump_row1_listing(), "         Cleanmarker     at 0x000c0000, totlen 0x0000000c\n"
                                   "         Cleanmarker     at 0x000e0000, totlen 0x0000000c\n");
}

TEST_F(Jffs2Markers, ASecondStartProgramsNothing) {
    olm::jffs2_clean_markers(4);
    chip->reset_counters();
    // Blocks that already carry a marker are passed over, so nothing is programmed and no page is
    // programmed twice.
    olm::jffs2_clean_markers(4);
    EXPECT_EQ(chip->counters().programs, 0u);
    EXPECT_EQ(chip->counters().violations, 0u);
}

TEST_F(Jffs2Markers, BlocksWithDataOrBadBlocksGetNoMarker) {
    program(16, 0x44);
    chip->make_factory_bad(17);
    olm::nand_device_changed();
    chip->reset_counters();
    // Six units cover blocks 15 to 17. Block 16 holds data and block 17 is bad, so only block 15
    // (row offset 0xa0000) is marked.
    olm::jffs2_clean_markers(6);
    EXPECT_EQ(chip->counters().programs, 1u);
    EXPECT_EQ(dump_row1_listing(), "         Cleanmarker     at 0x000a0000, totlen 0x0000000c\n");
}

TEST_F(Jffs2Markers, AnAreaLargerThanTheRowOrAFirstBadBlockWritesNothing) {
    // Seventeen units are 8.5 blocks, more than the eight-block row.
    olm::jffs2_clean_markers(17);
    EXPECT_EQ(console_text(), "\nERROR: address space or alignment\n");
    chip->make_factory_bad(16);
    olm::nand_device_changed();
    chip->reset_counters();
    // The area's first block, 16, is bad, so nothing is written, not even to the good block 17.
    olm::jffs2_clean_markers(4);
    EXPECT_EQ(chip->counters().programs, 0u);
}

TEST_F(Jffs2Markers, TheStartStepReadsJffs2Size) {
    ASSERT_EQ(olm::EnvInit(), 0);
    // A hex value is accepted and gives the same area as jffs2_markers(4). A value that is not a
    // number makes the start step print and write nothing.
    ASSERT_EQ(olm::sys_setenv("jffs2_size", "0x4"), 0);
    console();
    olm::jffs2_markers_at_start();
    EXPECT_EQ(console_text(), "<create jffs2 from 0x200000 len 0x40000 jffs2_size 4>");
    ASSERT_EQ(olm::sys_setenv("jffs2_size", "four"), 0);
    console();
    olm::jffs2_markers_at_start();
    EXPECT_EQ(console_text(), "");
}

} // namespace
