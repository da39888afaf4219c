// Board support on the simulated board: RAM view, LEDs, time base, bus.
#include <cstring>

#include "sim_fixture.h"

namespace {

using namespace olm;

class Board : public SimLoader {
protected:
    void TearDown() override { board_hw_revision = 0; }
};

TEST_F(Board, PhysicalRamIsOneArenaBehindTheTranslation)
{
    auto *low = static_cast<unsigned char *>(phys_to_virt(RAM_PHYS_BASE));
    auto *high = static_cast<unsigned char *>(phys_to_virt(0x8FFFFFFCu));
    ASSERT_NE(low, nullptr);
    ASSERT_NE(high, nullptr);
    std::memcpy(high, "olm", 4);
    EXPECT_EQ(std::memcmp(phys_to_virt(0x8FFFFFFCu), "olm", 4), 0);
    EXPECT_EQ(virt_to_phys(high), 0x8FFFFFFCu);
    EXPECT_EQ(virt_to_phys(low + 0x1234), 0x80001234u);
    EXPECT_EQ(phys_to_virt(0x90000000u), nullptr);
    EXPECT_EQ(phys_to_virt(0x7FFFFFFFu), nullptr);
    int outside = 0;
    EXPECT_EQ(virt_to_phys(&outside), 0u);
}

TEST_F(Board, LedToggleTwiceRestoresAndMaskSelectsLeds)
{
    led_set(0x05, 1);
    ASSERT_EQ(sim::led_events().size(), 2u);
    EXPECT_EQ(sim::led_events()[0].index, 0u);
    EXPECT_EQ(sim::led_events()[1].index, 2u);
    led_toggle(0x04);
    led_toggle(0x04);
    EXPECT_EQ(board_table->leds[2].state, 1u);
    EXPECT_EQ(sim::led_events().back().state, 1u);
    sim::led_events_clear();
    led_set(0xFF, 0);
    EXPECT_EQ(sim::led_events().size(), 8u);
}

TEST_F(Board, AllLedsMeansLedZeroOnlyOnRevision235)
{
    board_hw_revision = 235;
    led_set(0xFF, 1);
    ASSERT_EQ(sim::led_events().size(), 1u);
    EXPECT_EQ(sim::led_events()[0].index, 0u);
}

TEST_F(Board, LedWithoutSetFunctionIsSkipped)
{
    BoardTable *saved = board_table;
    BoardTable sparse{};
    board_table = &sparse;
    led_set(0xFF, 1);
    led_toggle(0x01);
    EXPECT_EQ(sparse.leds[0].state, 0u);
    board_table = saved;
    EXPECT_TRUE(sim::led_events().empty());
}

TEST_F(Board, MillisecondsRunAboutOnePointSixPercentSlow)
{
    uint32_t start = timer_ms();
    sim::clock_advance_ticks(48771ull * 1000);
    EXPECT_NEAR(static_cast<double>(timer_ms() - start), 1000.0, 1.0);
}

TEST_F(Board, DelayWaitsTheGivenTimeInSlices)
{
    sim::clock_set_auto_step(480000); // 10 ms per counter read
    uint64_t before = sim::clock_ticks();
    delay_us(25000000);
    uint64_t waited = sim::clock_ticks() - before;
    sim::clock_set_auto_step(0);
    EXPECT_GE(waited, 25000000ull * 48);
    EXPECT_LT(waited, 25000000ull * 48 + 4 * 480000);
}

TEST_F(Board, AccessOutsideEveryModelIsABusFault)
{
    EXPECT_EXIT(readl(0x90000000u), ::testing::ExitedWithCode(sim::EXIT_BUS_FAULT), "bus fault: read 0x90000000");
    EXPECT_EXIT(writel(0x12340000u, 1), ::testing::ExitedWithCode(sim::EXIT_BUS_FAULT), "bus fault: write");
}

} // namespace
