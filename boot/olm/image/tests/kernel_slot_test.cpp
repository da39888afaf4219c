// The kernel slot choice over "linux_fs_start" and the two slots' contents:
// result, entry, the variable, the restart after a fall-back, the LEDs.
#include <gtest/gtest.h>

#include "board/board.h"
#include "board/sim/sim.h"
#include "core/loader.h"
#include "image/kernel_image.h"
#include "store/config_format.h"
#include "store/env.h"
#include "store/flash.h"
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
// erased page before the file system, and refused where that page holds
// data, behind a bad block, or when its program fails.
class WindowCheckFaults : public StoreTest {
protected:
    static constexpr uint32_t FIRST_BLOCK = 40;

    void SetUp() override {
        make_chip(64, 2, 8);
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

TEST_F(WindowCheckFaults, ATrailerInAWrittenPageIsRefusedAndTheSlotStays) {
    trailer_in_a_written_page();
    program();
    EXPECT_EQ(check(3), 0u);
    EXPECT_NE(console().find("[flash_window_check]<ERROR: trailer 0x"), std::string::npos);
    EXPECT_EQ(chip->counters().programs + chip->counters().erases, 0u);
    EXPECT_TRUE(page(FIRST_BLOCK + 1, TRAILER_PAGE) ==
                std::vector<uint8_t>(window.begin() + 2 * BS - PS, window.begin() + 2 * BS));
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
