// The simulated board's cache model: which maintenance the DMA engines'
// memory needs, and what the CPU sees when it is missing.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "board/cp15.h"
#include "board/sim/sim.h"
#include "drivers/serial.h"

namespace {

using namespace olm;

class CacheModel : public ::testing::Test {
protected:
    void SetUp() override {
        sim::console_start_in_memory();
        sim::cache_model_reset();
        std::memset(buf, 0x11, sizeof buf);
    }
    void TearDown() override { sim::cache_model_reset(); }

    uintptr_t at(size_t offset) { return reinterpret_cast<uintptr_t>(buf + offset); }
    void clean(size_t from, size_t to) { flush_dcache_range(at(from), at(to)); }
    void invalidate(size_t from, size_t to) { v7_dcache_inval_range(at(from), at(to)); }

    alignas(64) uint8_t buf[256];
};

TEST_F(CacheModel, EngineReadsOnlyLinesCleanedAndUnchangedSinceTheirClean) {
    uint8_t out[64];
    sim::dma_read(buf, out, 64);
    ASSERT_EQ(sim::cache_audit().size(), 1u);
    EXPECT_NE(sim::cache_audit()[0].find("read by the engine without a clean before"),
              std::string::npos);

    sim::cache_model_reset();
    clean(0, 64);
    sim::dma_read(buf, out, 64);
    EXPECT_TRUE(sim::cache_audit().empty());

    // A change after the clean is still in the cache: the engine reads
    // memory's old bytes.
    buf[5] = 0x22;
    sim::dma_read(buf, out, 64);
    EXPECT_EQ(out[5], 0x11);
    ASSERT_EQ(sim::cache_audit().size(), 1u);
    EXPECT_NE(sim::cache_audit()[0].find("changed by the CPU since its clean"), std::string::npos);
}

TEST_F(CacheModel, EngineWritesAreSeenOnlyAfterAnInvalidateOfWholeLines) {
    clean(0, 128);
    const std::vector<uint8_t> data(128, 0x5A);
    sim::dma_write(buf, data.data(), data.size());
    EXPECT_EQ(buf[0], 0x11); // still the CPU's old view
    ASSERT_EQ(sim::cache_audit().size(), 1u);
    EXPECT_EQ(sim::cache_audit()[0], "2 lines written by the engine and never invalidated");

    // A range that starts inside a line leaves that line out.
    invalidate(1, 128);
    EXPECT_EQ(
        sim::console_take_output(),
        "ERROR: v7_dcache_inval_range - start address is not aligned - 0x" +
            [&] {
                char t[16];
                snprintf(t, sizeof t, "%08X", uint32_t(at(1)));
                return std::string(t);
            }() +
            "\r\n");
    EXPECT_EQ(buf[0], 0x11); // the stale line
    EXPECT_EQ(buf[64], 0x5A);
    ASSERT_EQ(sim::cache_audit().size(), 1u);
    EXPECT_EQ(sim::cache_audit()[0], "1 lines written by the engine and never invalidated");
    invalidate(0, 64);
    EXPECT_EQ(buf[0], 0x5A);
    EXPECT_TRUE(sim::cache_audit().empty());
}

TEST_F(CacheModel, CleaningALineTheEngineWroteBeforeItsInvalidateIsAFault) {
    clean(0, 64);
    const uint8_t data[4] = {1, 2, 3, 4};
    sim::dma_write(buf, data, sizeof data);
    clean(0, 64);
    ASSERT_EQ(sim::cache_audit().size(), 1u);
    EXPECT_NE(sim::cache_audit()[0].find("cleaned after the engine wrote it"), std::string::npos);
}

TEST_F(CacheModel, EngineWriteIntoALineTheCpuChangedSinceItsCleanIsAFault) {
    clean(0, 64);
    buf[3] = 0x33;
    const uint8_t data[4] = {1, 2, 3, 4};
    sim::dma_write(buf + 8, data, sizeof data);
    ASSERT_FALSE(sim::cache_audit().empty());
    EXPECT_NE(sim::cache_audit()[0].find("while the CPU holds a change"), std::string::npos);
    invalidate(0, 64);
    // The invalidate dropped the CPU's change along with the cache line.
    EXPECT_EQ(buf[3], 0x11);
    EXPECT_EQ(buf[8], 1);
}

// Whole-cache maintenance reaches the engines' lines too.
TEST_F(CacheModel, SetWayCleanShowsTheEnginesWritesAndKeepsTheCpusOwn) {
    clean(0, 128);
    buf[70] = 0x33; // the CPU's, after the clean
    const uint8_t data[4] = {1, 2, 3, 4};
    sim::dma_write(buf, data, sizeof data);
    flush_dcache_all();
    EXPECT_TRUE(sim::cache_audit().empty());
    EXPECT_EQ(buf[0], 1) << "the engine's bytes";
    EXPECT_EQ(buf[70], 0x33) << "written back, not dropped";

    clean(0, 64);
    buf[1] = 0x44;
    invalidate_dcache_all();
    EXPECT_EQ(buf[1], 2) << "an invalidate drops the CPU's change";
}

} // namespace
