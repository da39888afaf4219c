// The NAND driver on the controller and BAM models over a chip in memory,
// the console in memory; every test ends with a clean cache audit.
#ifndef OLM_DRIVERS_TESTS_DRIVER_FIXTURE_H
#define OLM_DRIVERS_TESTS_DRIVER_FIXTURE_H

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "board/sim/nand_chip.h"
#include "board/sim/nand_controller.h"
#include "board/sim/nand_direct.h"
#include "board/sim/sim.h"
#include "drivers/nand_mtd.h"
#include "drivers/serial.h"

namespace driver_test {

using olm::sim::NandChip;
constexpr uint32_t PS = NandChip::PAGE_SIZE;
constexpr uint32_t BS = NandChip::BLOCK_SIZE;
constexpr uint32_t PPB = NandChip::PAGES_PER_BLOCK;

// Everything the console took since the last call.
inline std::string console() { return olm::sim::console_take_output(); }

inline std::string audit_text() {
    std::string all;
    for (const std::string &v : olm::sim::cache_audit())
        all += v + "\n";
    return all;
}

// A buffer that starts on a cache line, with bytes to spare on both sides.
struct Aligned {
    explicit Aligned(size_t n) : bytes(n + 192, 0) {}
    uint8_t *data() {
        auto a = reinterpret_cast<uintptr_t>(bytes.data());
        return reinterpret_cast<uint8_t *>((a + 64 + 63) & ~uintptr_t(63));
    }
    std::vector<uint8_t> bytes;
};

class DriverTest : public ::testing::Test {
protected:
    void SetUp() override { olm::sim::console_start_in_memory(); }

    void TearDown() override {
        EXPECT_EQ(audit_text(), "");
        olm::sim::nand_clear_injected();
        olm::sim::nand_attach(nullptr);
    }

    // The driver over a fresh chip presenting `profile`: qpic_nand_init's
    // result; the set-up's messages stay on the console.
    int attach(const olm::sim::NandChipProfile &profile, uint32_t blocks = 16) {
        chip = NandChip::in_memory(blocks);
        int r = olm::sim::nand_attach_driver(chip.get(), profile);
        mtd = olm::nand_device_mtd();
        return r;
    }

    // The default: the ONFI chip with the chip's own size, set-up's
    // messages dropped.
    void attach_onfi(uint32_t blocks = 16) {
        ASSERT_EQ(attach(olm::sim::nand_profile_onfi(blocks), blocks), 0);
        ASSERT_NE(mtd, nullptr);
        console();
    }

    int read(uint64_t from, size_t len, uint8_t *buf, size_t *done) {
        return mtd->read(mtd, from, len, done, buf);
    }

    int write(uint64_t to, const std::vector<uint8_t> &data) {
        size_t done = 0;
        return mtd->write(mtd, to, data.size(), &done, data.data());
    }

    std::unique_ptr<NandChip> chip;
    olm::NandMtd *mtd = nullptr;
};

} // namespace driver_test

#endif
