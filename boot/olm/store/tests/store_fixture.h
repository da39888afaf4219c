// A store on a fresh chip of the simulated board, for the store's tests.
#ifndef OLM_STORE_TESTS_STORE_FIXTURE_H
#define OLM_STORE_TESTS_STORE_FIXTURE_H

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "board/sim/nand_chip.h"
#include "board/sim/nand_controller.h"
#include "board/sim/nand_direct.h"
#include "board/sim/sim.h"
#include "core/loader.h"
#include "drivers/serial.h"
#include "store/env.h"
#include "store/vrex.h"
#include "store/vrex_format.h"

namespace store_test {

using olm::sim::NandChip;
constexpr uint32_t PS = NandChip::PAGE_SIZE;
constexpr uint32_t BS = NandChip::BLOCK_SIZE;
// Entry data one block holds: all pages but the header and the reserve of
// four, less the entry header.
constexpr uint32_t LARGEST_ENTRY = BS - 5 * PS - 24;

inline std::string text(size_t n, uint32_t seed) {
    std::string s(n, ' ');
    for (size_t i = 0; i < n; i++)
        s[i] = char('a' + (i * 7 + seed * 13 + i / 97) % 26);
    return s;
}

// A NameTable value of these rows, in their order.
inline std::string name_table_value(const std::vector<std::pair<uint32_t, std::string>> &rows) {
    std::string v;
    for (const auto &[id, name] : rows) {
        size_t rec = 4 + ((name.size() + 4) & ~size_t(3));
        std::string r(rec, '\0');
        olm::vrex::put_be32(reinterpret_cast<uint8_t *>(&r[0]), id);
        std::memcpy(&r[4], name.data(), name.size());
        v += r;
    }
    return v;
}

// Everything the console took since the last call.
inline std::string console() { return olm::sim::console_take_output(); }

// The store reaches the chip through the direct back-end, or through the
// NAND driver on the controller models.
enum class Backend { DIRECT, DRIVER };

inline std::string backend_name(const ::testing::TestParamInfo<Backend> &info) {
    return info.param == Backend::DRIVER ? "Driver" : "Direct";
}

class StoreTest : public ::testing::Test {
protected:
    // A chip of `chip_blocks` blocks whose store partition is `store_blocks`
    // blocks from block `first`.
    void make_chip(uint32_t chip_blocks, uint32_t first, uint32_t store_blocks) {
        olm::sim::console_start_in_memory();
        chip = NandChip::in_memory(chip_blocks);
        if (backend == Backend::DRIVER) {
            // Whatever the cache audit found on the chip before is reported
            // with it.
            EXPECT_EQ(cache_audit(), "");
            ASSERT_EQ(
                olm::sim::nand_attach_driver(chip.get(), olm::sim::nand_profile_onfi(chip_blocks)),
                0);
        } else {
            olm::sim::nand_attach(chip.get());
        }
        olm::loader_state.rows[3] = {first * BS, store_blocks * BS};
    }

    void SetUp() override { make_chip(16, 2, 8); }

    void TearDown() override {
        if (backend == Backend::DRIVER) {
            EXPECT_EQ(cache_audit(), "");
        }
        olm::vrex_attach_device(nullptr);
        olm::sim::nand_attach(nullptr);
    }

    static std::string cache_audit() {
        std::string all;
        for (const std::string &v : olm::sim::cache_audit())
            all += v + "\n";
        return all;
    }

    // A start of the loader: the store is opened from what the chip holds.
    int open_store() {
        chip->power_on();
        olm::vrex_attach_device(olm::nand_device_mtd());
        return olm::VREX_Init();
    }

    int put(uint32_t id, const std::string &value) {
        olm::VrexWriteState st{};
        uint32_t written = 0;
        int r = olm::VREX3_NAND_Write(&olm::vrex_handle, &st, id,
                                      reinterpret_cast<const uint8_t *>(value.data()),
                                      uint32_t(value.size()), &written, 1);
        if (r == 0 && written != value.size())
            return -1000;
        return r;
    }

    int erase(uint32_t id) {
        olm::VrexWriteState st{};
        uint32_t written = 0;
        return olm::VREX3_NAND_Write(&olm::vrex_handle, &st, id, nullptr, 0, &written, 1);
    }

    // The whole value of `id`, or the error as "error N".
    std::string get(uint32_t id) {
        olm::VrexReadState st{};
        std::string out;
        std::vector<uint8_t> buf(7000);
        for (;;) {
            uint32_t n = uint32_t(buf.size());
            int r = olm::VREX3_NAND_Read(&olm::vrex_handle, &st, id, buf.data(), &n);
            if (r != 0) {
                olm::VREX3_NAND_ReadEnd(&olm::vrex_handle, &st);
                return "error " + std::to_string(r);
            }
            if (n == 0)
                break;
            out.append(reinterpret_cast<char *>(buf.data()), n);
        }
        olm::VREX3_NAND_ReadEnd(&olm::vrex_handle, &st);
        return out;
    }

    olm::VrexContext &ctx() { return olm::vrex_context; }

    Backend backend = Backend::DIRECT;
    std::unique_ptr<NandChip> chip;
};

// A store test that runs over either back-end.
class StoreOverBackends : public StoreTest, public ::testing::WithParamInterface<Backend> {
protected:
    void SetUp() override {
        backend = GetParam();
        StoreTest::SetUp();
    }
};

} // namespace store_test

#endif
