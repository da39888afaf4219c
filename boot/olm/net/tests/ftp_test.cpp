// The FTP server's writers and helpers in process, on a store of a fresh
// chip: store record streams cut at every place, counter values, the RAM
// writer's bounds and the line assembly's limits.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "board/board.h"
#include "core/loader.h"
#include "core/queue.h"
#include "net/ftp.h"
#include "net/tests/ftp_records.h"
#include "store/env.h"
#include "store/flash.h"
#include "store/tests/store_fixture.h"
#include "store/vrex.h"
#include "tests/plain_kernel.h"
#include "tests/sim_fixture.h"

namespace {

using Bytes = std::vector<uint8_t>;

using ftp_records::stream;

// Appends the NUL that a stored variable value carries, so a record's data matches what the store
// expects.
std::string z(const std::string &s) { return ftp_records::with_nul(s); }

// Each test opens the store on a fresh chip and starts the variables over, so values from one test
// never show in another.
class FtpStore : public store_test::StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        ASSERT_EQ(open_store(), 0);
        olm::EnvInit();
        // No partial record is held over from an earlier test. The cut test checks that the carry
        // is back to 0 once a whole stream has gone through.
        olm::flash_window.carry = 0;
    }
    // A null from sys_getenv becomes "<unset>", so a missing variable and an empty value compare
    // differently.
    std::string env(const char *name) {
        const char *v = olm::sys_getenv(name);
        return v ? v : "<unset>";
    }
};

// The stream is 736 bytes: 12, 708 and 16 per record after padding to 4. It is fed in two calls
// split at 0, 7, 14 and so on up to 735, so cuts fall inside headers, data and padding. A cut of 0
// makes the first call empty.
TEST_F(FtpStore, RecordStreamCutAtEveryPlaceIsWrittenWhole) {
    const Bytes bytes =
        stream({{0x200, z("first")}, {0x201, z(std::string(700, 'q'))}, {0x202, z("last one")}});
    for (size_t cut = 0; cut <= bytes.size(); cut += 7) {
        // Unset before each round, so every round proves the values were written again.
        olm::sys_unsetenv("bb0");
        olm::sys_unsetenv("bb1");
        olm::sys_unsetenv("bb2");
        // Both halves are accepted even when the cut splits a header.
        ASSERT_EQ(olm::ftp_store_records(bytes.data(), uint32_t(cut)), 1) << cut;
        ASSERT_EQ(olm::ftp_store_records(bytes.data() + cut, uint32_t(bytes.size() - cut)), 1)
            << cut;
        EXPECT_EQ(olm::flash_window.carry, 0u) << cut;
        EXPECT_EQ(env("bb0"), "first") << cut;
        EXPECT_EQ(env("bb1"), std::string(700, 'q')) << cut;
        EXPECT_EQ(env("bb2"), "last one") << cut;
    }
}

// Record ids 0x200 and up are stored as bb0 and up.
TEST_F(FtpStore, IdAboveTheLastEndsTheSegmentOnly) {
    Bytes bytes = stream({{0x203, z("kept")}, {0x4004, z("stop")}, {0x204, z("lost")}});
    ASSERT_EQ(olm::ftp_store_records(bytes.data(), uint32_t(bytes.size())), 1);
    EXPECT_EQ(env("bb3"), "kept");
    // The record behind the high id is dropped with it.
    EXPECT_EQ(env("bb4"), "<unset>");
    // The next segment starts afresh.
    bytes = stream({{0x205, z("next")}});
    ASSERT_EQ(olm::ftp_store_records(bytes.data(), uint32_t(bytes.size())), 1);
    EXPECT_EQ(env("bb5"), "next");
}

// Zero bits are counted from each byte's least significant bit, bytes in order, and capped at both
// the width and the bits given. For example, {0, 0, 1, 0} gives 8 + 8 + 0 = 16, and {0, 0} at
// width 64 gives 16.
TEST(FtpCounter, ZeroBitsBeforeTheFirstOneUpToTheWidth) {
    const struct {
        Bytes data;
        uint32_t bits, value;
    } cases[] = {
        {{0, 0, 1, 0}, 31, 16}, {{0, 0, 0, 0}, 31, 31}, {{0x01}, 12, 0}, {{0x80}, 12, 7},
        {{0, 0}, 64, 16},       {{0xF0, 0xFF}, 24, 4},  {{}, 32, 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(olm::ftp_counter_value(c.data.data(), uint32_t(c.data.size()), c.bits), c.value)
            << c.bits;
}

// Each case is a 16-byte write. Most cases straddle an edge by 8 bytes, and one window is a single
// byte too short.
TEST(FtpRam, WritesOnlyInsideTheBlocksRamOffTheLoaderAndBeforeTheEnd) {
    olm::loader_state.config = nullptr;
    const uint8_t data[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    const struct {
        uint32_t start, end;
        bool ok;
    } cases[] = {
        {0x84000000, 0x84000010, true},  {0x84000000, 0x8400000F, false},
        {0x87FFFFF8, 0x88000008, false}, {0x882540E0, 0x88254100, false},
        {0x882540E8, 0x88254100, true},  {0x7FFFFFF8, 0x80000008, false},
        {0x8FFFFFF8, 0x90000008, false},
    };
    for (const auto &c : cases) {
        olm::flash_window_set(c.start, c.end);
        // The transfer's RAM end is set equal to the window's end, so the two bounds agree.
        olm::ftp.ram_end = c.end;
        EXPECT_EQ(olm::ftp_store_ram(data, sizeof data), c.ok ? 1 : 0) << std::hex << c.start;
        if (c.ok) {
            EXPECT_EQ(std::memcmp(olm::phys_to_virt(c.start), data, sizeof data), 0);
        }
    }
}

class FtpRamImage : public SimLoader {};

TEST_F(FtpRamImage, StartsOnlyWhatTheImageLoaderAccepts) {
    const uint32_t at = 0x84000000;
    const Bytes plain = plain_kernel::image(0x80208000, Bytes(64, 0x5A), 0x80208010);
    Bytes container = {0x12, 0x91, 0xED, 0xFE, 0, 0, 0, 0, 0, 0, 0, 0};
    container.insert(container.end(), plain.begin(), plain.end());
    const struct {
        const char *what;
        Bytes image;
        uint32_t received;
        const char *reply;
        uint32_t run_address;
    } cases[] = {
        {"plain image", plain, uint32_t(plain.size()), "226 Transfer complete\r\n", 0x80208010},
        {"plain image cut", plain, uint32_t(plain.size() - 4), "553 Execution failed.\r\n", 1},
        {"container without kernel records", container, uint32_t(container.size()),
         "553 Execution failed.\r\n", 0},
        {"container cut in its header", container, 10, "553 Execution failed.\r\n", 0},
        {"nothing", {}, 0, "553 Execution failed.\r\n", 0},
    };
    for (const auto &c : cases) {
        // With no image, RAM keeps the previous case's bytes, but 0 bytes are received.
        if (!c.image.empty())
            std::memcpy(olm::phys_to_virt(at), c.image.data(), c.image.size());
        // The start address goes in through run. The run address comes out: the image's entry, 1
        // for a cut plain image, or 0.
        uint32_t run = at;
        // The timer count is taken before the call, so one new timer shows that the image was
        // started.
        const uint16_t timers = olm::timer_Queue.count;
        EXPECT_STREQ(olm::ftp_media_sdram_cortexa9(&run, c.received), c.reply) << c.what;
        EXPECT_EQ(run, c.run_address) << c.what;
        // Only a good image is started, 500 ms later.
        EXPECT_EQ(olm::timer_Queue.count, timers + (c.run_address > 1 ? 1 : 0)) << c.what;
    }
    // Drains what the loader printed, so it does not reach the next test.
    olm::sim::console_take_output();
}

} // namespace
