// The kernel slot choice over "linux_fs_start" and the two slots' contents:
// result, entry, the variable, the restart after a fall-back, the LEDs.
#include <gtest/gtest.h>

#include "board/board.h"
#include "board/sim/sim.h"
#include "core/loader.h"
#include "image/kernel_image.h"
#include "store/config_format.h"
#include "store/env.h"
#include "core/crc32.h"
#include "store/flash.h"
#include "store/spare_rewrite.h"
#include "store/tests/store_fixture.h"

#include <cstdio>
#include <cstdlib>

namespace {

using namespace store_test;

constexpr uint32_t SLOT_A_BLOCK = 12, SLOT_B_BLOCK = 30;
constexpr uint32_t ENTRY_A = 0x80208000, ENTRY_B = 0x80308000;

enum class Slot { GOOD, EMPTY, HUGE_LENGTH };
const char *slot_name(Slot s) {
    return s == Slot::GOOD ? "good" : s == Slot::EMPTY ? "empty" : "huge";
}

void put_le32(std::vector<uint8_t> &v, uint32_t w) {
    for (int i = 0; i < 4; i++)
        v.push_back(uint8_t(w >> (8 * i)));
}

// A slot image: magic 0xFEED4950, one plain record, the entry record.
std::vector<uint8_t> slot_image(Slot kind, uint32_t entry) {
    std::vector<uint8_t> img;
    put_le32(img, 0xFEED4950u);
    if (kind == Slot::HUGE_LENGTH) {
        put_le32(img, 0x7FFFFFF0u);
        put_le32(img, 0x80008000u);
        return img;
    }
    std::vector<uint8_t> data(5000);
    for (size_t i = 0; i < data.size(); i++)
        data[i] = uint8_t(i * 31 + entry);
    uint32_t sum = uint32_t(data.size()) + entry;
    for (uint8_t b : data)
        sum += b;
    put_le32(img, uint32_t(data.size()));
    put_le32(img, entry);
    img.insert(img.end(), data.begin(), data.end());
    put_le32(img, 0u - sum);
    put_le32(img, 0);
    put_le32(img, entry);
    return img;
}

olm::ConfigBlock block;

void report_at_exit() {
    const char *v = olm::sys_getenv("linux_fs_start");
    ::fprintf(stderr, "linux_fs_start=%s leds=%zu\n", v ? v : "(unset)",
              olm::sim::led_events().size());
}

struct Combination {
    const char *value; // null: unset
    Slot a, b;
};

class KernelSlot : public StoreTest, public ::testing::WithParamInterface<Combination> {
protected:
    void SetUp() override {
        make_chip(64, 2, 8);
        ASSERT_EQ(olm::EnvInit(), 0);
        block = {};
        block.rows[1] = {SLOT_A_BLOCK * BS, 8 * BS};
        block.rows[4] = {SLOT_B_BLOCK * BS, 8 * BS};
        olm::loader_state.config = &block;
        olm::flash_current_device = olm::get_flash_device(olm::FLASH_TYPE_NAND);
        olm::board_led_select();
        olm::sim::led_events_clear();
    }

    void write_slot(uint32_t block_index, Slot kind, uint32_t entry) {
        if (kind == Slot::EMPTY)
            return;
        std::vector<uint8_t> img = slot_image(kind, entry);
        img.resize((img.size() + PS - 1) / PS * PS, 0xFF);
        for (size_t p = 0; p * PS < img.size(); p++)
            ASSERT_EQ(chip->program_page(uint32_t(block_index * NandChip::PAGES_PER_BLOCK + p),
                                         img.data() + p * PS, nullptr),
                      flashchip::Chip::Status::OK);
    }
};

TEST_P(KernelSlot, ChoosesTheNamedSlotFallsBackAndRestartsOrGivesUp) {
    const Combination c = GetParam();
    if (c.value) {
        ASSERT_EQ(olm::sys_setenv("linux_fs_start", c.value), 0);
    }
    write_slot(SLOT_A_BLOCK, c.a, ENTRY_A);
    write_slot(SLOT_B_BLOCK, c.b, ENTRY_B);

    const char first_char = c.value ? c.value[0] : 0;
    const bool first_b = c.value && first_char != '0';
    const Slot first = first_b ? c.b : c.a;
    const bool swaps = first_char == '0' || first_char == '1';
    const Slot second = swaps ? (first_b ? c.a : c.b) : first;
    const std::string before = c.value ? c.value : "(unset)";

    if (first == Slot::GOOD) {
        uint32_t entry = 0;
        EXPECT_EQ(olm::select_kernel_slot(&entry), 0);
        EXPECT_EQ(entry, first_b ? ENTRY_B : ENTRY_A);
        EXPECT_TRUE(olm::sim::led_events().empty());
        const char *v = olm::sys_getenv("linux_fs_start");
        EXPECT_EQ(v ? v : "(unset)", before);
    } else if (second == Slot::GOOD) {
        std::string after = before;
        if (c.value)
            after = std::string(1, swaps ? (first_char == '0' ? '1' : '0') : first_char);
        EXPECT_EXIT(
            {
                atexit(report_at_exit);
                uint32_t entry = 0;
                olm::select_kernel_slot(&entry);
            },
            ::testing::ExitedWithCode(olm::sim::EXIT_RESET),
            "linux_fs_start=" + after + " leds=0\n");
    } else {
        uint32_t entry = 0;
        EXPECT_EQ(olm::select_kernel_slot(&entry), 3);
        const char *v = olm::sys_getenv("linux_fs_start");
        EXPECT_EQ(v ? v : "(unset)", before);
        const auto &leds = olm::sim::led_events();
        ASSERT_FALSE(leds.empty());
        for (size_t i = 0; i + 1 < leds.size(); i++)
            EXPECT_EQ(leds[i].state, 0u);
        EXPECT_EQ(leds.back().index, 0u);
        EXPECT_EQ(leds.back().state, 1u);
    }
}

std::vector<Combination> combinations() {
    std::vector<Combination> all;
    for (const char *v : {static_cast<const char *>(nullptr), "0", "1", "x"})
        for (Slot a : {Slot::GOOD, Slot::EMPTY, Slot::HUGE_LENGTH})
            for (Slot b : {Slot::GOOD, Slot::EMPTY, Slot::HUGE_LENGTH})
                all.push_back({v, a, b});
    return all;
}

INSTANTIATE_TEST_SUITE_P(LinuxFsStartTimesSlots, KernelSlot, ::testing::ValuesIn(combinations()),
                         [](const ::testing::TestParamInfo<Combination> &info) {
                             std::string v = info.param.value ? info.param.value : "unset";
                             return "fs_start_" + v + "_A_" + slot_name(info.param.a) + "_B_" +
                                    slot_name(info.param.b);
                         });

} // namespace

namespace {

// The window check's trailer on a chip in memory: programmed into the
// erased page before the file system; where that page holds data, its block
// rewritten through a spare block of the window; refused without a spare,
// behind a bad block, or when its program fails.
class WindowCheckFaults : public StoreTest {
protected:
    static constexpr uint32_t FIRST_BLOCK = 40;

    void SetUp() override {
        make_chip(64, 2, 8);
        ASSERT_EQ(open_store(), 0);
        olm::flash_current_device = olm::get_flash_device(olm::FLASH_TYPE_NAND);
        // A slot of one record up to the last page of its second block, that
        // page erased but for the trailer's place, then the file system in
        // block FIRST_BLOCK + 2.
        std::vector<uint8_t> v(3 * BS, 0x5C);
        put(v, 0, 0xFEED4950u);
        put(v, 4, 2 * BS - PS - 24);
        std::fill(v.begin() + 2 * BS - PS, v.begin() + 2 * BS, 0xFF);
        put(v, 2 * BS, 0x73717368u);
        put(v, 2 * BS + 8, 1000);
        window = v;
    }

    // The file system right behind the record: the trailer's page holds the
    // record's last bytes.
    void trailer_in_a_written_page() {
        put(window, 4, 2 * BS - 24 - 8);
        std::fill(window.begin() + 2 * BS - PS, window.begin() + 2 * BS, 0x5C);
        put(window, 2 * BS - 8, 0xFFFFFFFFu);
        put(window, 2 * BS - 4, 0xFFFFFFFFu);
    }

    // The file system right behind the record, the trailer's 8 bytes across
    // the end of block FIRST_BLOCK + 1.
    void trailer_across_two_blocks() {
        trailer_in_a_written_page();
        put(window, 4, 2 * BS - 24 - 4);
        put(window, 2 * BS - 4, 0xFFFFFFFFu);
        put(window, 2 * BS, 0xFFFFFFFFu);
        put(window, 2 * BS + 4, 0x73717368u);
        put(window, 2 * BS + 12, 1000);
    }

    // The window's bytes with their trailer {magic, CRC of the file system}
    // at `fs` - 8.
    std::vector<uint8_t> with_trailer(uint32_t fs) const {
        std::vector<uint8_t> v = window;
        put(v, fs - 8, 0xC453DE23u);
        put(v, fs - 4, olm::crc32_range(v.data() + fs, v.data() + fs + 1000));
        return v;
    }

    // Data in the last page of a block, as a data area past the file system
    // may hold it.
    void last_page_written(uint32_t block) {
        const std::vector<uint8_t> data(PS, 0x3A);
        ASSERT_EQ(
            chip->program_page((block + 1) * NandChip::PAGES_PER_BLOCK - 1, data.data(), nullptr),
            flashchip::Chip::Status::OK);
    }

    // The window of `blocks` from FIRST_BLOCK as the loader reads it (bad
    // blocks passed over), and its CRC.
    uint32_t window_crc(uint32_t blocks) {
        std::vector<uint8_t> bytes;
        for (uint32_t b = FIRST_BLOCK; bytes.size() < blocks * BS; b++)
            if (!chip->factory_bad(b)) {
                const std::vector<uint8_t> v = block(b);
                bytes.insert(bytes.end(), v.begin(), v.end());
            }
        return olm::crc32_range(bytes.data(), bytes.data() + bytes.size());
    }

    std::vector<uint8_t> block(uint32_t b) {
        std::vector<uint8_t> out(BS);
        for (uint32_t p = 0; p < NandChip::PAGES_PER_BLOCK; p++)
            chip->read_page(b * NandChip::PAGES_PER_BLOCK + p, out.data() + p * PS, nullptr);
        return out;
    }

    // The first `n` blocks of the window on the chip.
    std::vector<uint8_t> slot(uint32_t n = 3) {
        std::vector<uint8_t> out;
        for (uint32_t b = 0; b < n; b++) {
            const std::vector<uint8_t> v = block(FIRST_BLOCK + b);
            out.insert(out.end(), v.begin(), v.end());
        }
        return out;
    }

    bool record_stored() {
        uint8_t bytes[64];
        uint32_t n;
        return olm::VREX_Read(olm::SPARE_REWRITE_ID, bytes, sizeof bytes, &n) != -ENOENT;
    }

    // The window's blocks from FIRST_BLOCK, past a bad block as a writer
    // skips it; erased pages are left erased.
    void program(uint32_t bad_block = 0) {
        if (bad_block) {
            chip->make_factory_bad(bad_block);
            olm::nand_device_changed();
        }
        uint32_t block = FIRST_BLOCK;
        for (uint32_t b = 0; b < 3; b++, block++) {
            if (block == bad_block)
                block++;
            for (uint32_t p = 0; p < NandChip::PAGES_PER_BLOCK; p++) {
                const uint8_t *data =
                    window.data() + (size_t(b) * NandChip::PAGES_PER_BLOCK + p) * PS;
                if (olm::flash_bytes_erased(data, PS))
                    continue;
                ASSERT_EQ(chip->program_page(block * NandChip::PAGES_PER_BLOCK + p, data, nullptr),
                          flashchip::Chip::Status::OK);
            }
        }
        chip->reset_counters();
    }

    static void put(std::vector<uint8_t> &v, size_t at, uint32_t w) {
        for (int i = 0; i < 4; i++)
            v[at + i] = uint8_t(w >> (8 * i));
    }

    uint32_t check(uint32_t blocks) {
        return olm::flash_window_check(FIRST_BLOCK * BS, (FIRST_BLOCK + blocks) * BS);
    }

    std::vector<uint8_t> page(uint32_t block, uint32_t n) {
        std::vector<uint8_t> out(PS);
        chip->read_page(block * NandChip::PAGES_PER_BLOCK + n, out.data(), nullptr);
        return out;
    }

    static constexpr uint32_t TRAILER_PAGE = NandChip::PAGES_PER_BLOCK - 1; // in FIRST_BLOCK + 1
    std::vector<uint8_t> window;
};

TEST_F(WindowCheckFaults, TheTrailerIsProgrammedIntoTheErasedPageBeforeTheFileSystem) {
    program();
    EXPECT_NE(check(3), 0u);
    EXPECT_EQ(chip->counters().erases, 0u);
    EXPECT_EQ(chip->counters().programs, 1u);
    EXPECT_EQ(chip->counters().violations, 0u);
    const std::vector<uint8_t> p = page(FIRST_BLOCK + 1, TRAILER_PAGE);
    EXPECT_EQ(p[PS - 8], 0x23);
    EXPECT_EQ(p[PS - 5], 0xC4);
    EXPECT_TRUE(olm::flash_bytes_erased(p.data(), PS - 8)) << "only the trailer in the page";
}

// The file system right behind the record: the trailer's block goes through
// a spare, a good block of the window past the file system that is erased
// whole; without one the check is refused and nothing is written.
struct SpareCase {
    const char *name;
    uint32_t window_blocks;
    std::vector<uint32_t> written; // blocks past the file system with data in their last page
    uint32_t bad; // a bad block past the file system (0: none)
    int spare; // the block the rewrite goes through; -1: refused
};

const SpareCase spare_cases[] = {
    {"AnErasedBlockPastTheFileSystem", 5, {}, 0, 3},
    {"AWrittenBlockIsPassedOver", 5, {3}, 0, 4},
    {"ABadBlockIsPassedOverAndLeftOutOfTheCopy", 6, {4}, 3, 5},
    {"NoBlockPastTheFileSystemIsRefused", 3, {}, 0, -1},
    {"OnlyWrittenBlocksPastTheFileSystemAreRefused", 5, {3, 4}, 0, -1},
};

class TrailerThroughASpare : public WindowCheckFaults,
                             public ::testing::WithParamInterface<SpareCase> {};

TEST_P(TrailerThroughASpare, RewritesTheTrailersBlockOnlyThroughAnErasedSpare) {
    const SpareCase &c = GetParam();
    trailer_in_a_written_page();
    if (c.bad) {
        chip->make_factory_bad(FIRST_BLOCK + c.bad);
        olm::nand_device_changed();
    }
    program();
    for (uint32_t b : c.written)
        last_page_written(FIRST_BLOCK + b);
    const uint32_t crc = window_crc(c.window_blocks);
    const std::vector<uint32_t> erases_before = chip->erase_counts();
    std::vector<std::vector<uint8_t>> written;
    for (uint32_t b : c.written)
        written.push_back(block(FIRST_BLOCK + b));
    console();
    chip->reset_counters();

    const uint32_t result = check(c.window_blocks);

    const std::string out = console();
    EXPECT_EQ(chip->counters().violations, 0u);
    for (size_t i = 0; i < c.written.size(); i++)
        EXPECT_TRUE(block(FIRST_BLOCK + c.written[i]) == written[i]) << "block " << c.written[i];
    if (c.spare < 0) {
        EXPECT_EQ(result, 0u);
        EXPECT_NE(out.find("[flash_window_check]<ERROR: trailer 0x"), std::string::npos) << out;
        EXPECT_NE(out.find("no spare block>"), std::string::npos) << out;
        EXPECT_EQ(chip->counters().programs + chip->counters().erases, 0u);
        EXPECT_TRUE(slot() == window);
        return;
    }
    EXPECT_EQ(result, crc) << out;
    EXPECT_TRUE(slot() == with_trailer(2 * BS)) << out;
    for (uint32_t b = 0; b < c.window_blocks + (c.bad ? 1 : 0); b++) {
        const uint32_t want = b == 1 ? 1 : int(b) == c.spare ? 2 : 0;
        EXPECT_EQ(chip->erase_counts()[FIRST_BLOCK + b] - erases_before[FIRST_BLOCK + b], want)
            << "erases of block " << b;
    }
    EXPECT_TRUE(block(FIRST_BLOCK + c.spare) == std::vector<uint8_t>(BS, 0xFF));
    EXPECT_FALSE(record_stored());
    // Once written, the next check finds the trailer and writes nothing.
    chip->reset_counters();
    EXPECT_NE(check(c.window_blocks), 0u);
    EXPECT_EQ(chip->counters().programs + chip->counters().erases, 0u);
}

INSTANTIATE_TEST_SUITE_P(Windows, TrailerThroughASpare, ::testing::ValuesIn(spare_cases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(WindowCheckFaults, ATrailerAcrossTwoBlocksRewritesBothThroughTwoSpares) {
    trailer_across_two_blocks();
    program();
    const uint32_t crc = window_crc(6);
    EXPECT_EQ(check(6), crc) << console();
    EXPECT_TRUE(slot() == with_trailer(2 * BS + 4));
    // The trailer's blocks 1 and 2 once, their spares 3 and 4 twice.
    const uint32_t erases[6] = {0, 1, 1, 2, 2, 0};
    for (uint32_t b = 0; b < 6; b++)
        EXPECT_EQ(chip->erase_counts()[FIRST_BLOCK + b], erases[b]) << "erases of block " << b;
    EXPECT_EQ(chip->counters().violations, 0u);
    EXPECT_FALSE(record_stored());
}

// A failed program marks the spare bad; the slot stays as it was and the
// next check takes another spare.
TEST_F(WindowCheckFaults, ASpareThatFailsToProgramIsMarkedBadAndTheNextCheckTakesAnother) {
    trailer_in_a_written_page();
    program();
    chip->fail_program_page((FIRST_BLOCK + 3) * NandChip::PAGES_PER_BLOCK + 2);
    EXPECT_EQ(check(5), 0u);
    const std::string out = console();
    EXPECT_NE(out.find("[spare_rewrite]<ERROR: mark block 0x"), std::string::npos) << out;
    EXPECT_TRUE(slot() == window);
    EXPECT_NE(olm::nand_block_state((FIRST_BLOCK + 3) * BS), 0);
    EXPECT_FALSE(record_stored());
    EXPECT_NE(check(6), 0u) << console();
    EXPECT_TRUE(slot() == with_trailer(2 * BS));
    EXPECT_EQ(chip->erase_counts()[FIRST_BLOCK + 4], 2u);
}

// A record no start could use is dropped with its message: it locks no
// later check, and the check writes its trailer.
TEST_F(WindowCheckFaults, AnUnusableEarlierRecordIsDroppedAndTheCheckGoesOn) {
    trailer_in_a_written_page();
    program();
    const std::vector<uint8_t> record(sizeof(olm::SpareRewriteRecord), 0x11);
    ASSERT_EQ(olm::VREX_Write(olm::SPARE_REWRITE_ID, record.data(), uint32_t(record.size())), 0);
    console();
    EXPECT_NE(check(5), 0u);
    EXPECT_NE(console().find("[spare_rewrite]<ERROR: record not used>"), std::string::npos);
    EXPECT_FALSE(record_stored());
    EXPECT_TRUE(slot() == with_trailer(2 * BS));
}

TEST_F(WindowCheckFaults, ABadBlockBeforeTheTrailerGivesNoTrailerAndZero) {
    // Reads skip the bad block as the writer did: the copy in RAM no longer
    // tells the trailer's flash address (start + offset is kernel data).
    program(FIRST_BLOCK + 1);
    EXPECT_EQ(check(4), 0u);
    EXPECT_EQ(chip->counters().programs, 0u);
    EXPECT_EQ(chip->counters().erases, 0u);
}

TEST_F(WindowCheckFaults, ATrailerPageThatDoesNotProgramGivesZero) {
    program();
    chip->fail_program_page((FIRST_BLOCK + 1) * NandChip::PAGES_PER_BLOCK + TRAILER_PAGE);
    EXPECT_EQ(check(3), 0u);
    EXPECT_EQ(chip->counters().erases, 0u);
}

TEST_F(WindowCheckFaults, AShortReadGivesZero) {
    EXPECT_EQ(olm::flash_window_check(63 * BS, 65 * BS), 0u);
    EXPECT_EQ(olm::flash_window_check(5 * BS, 4 * BS), 0u);
}

} // namespace
