// Board support on the simulated board: RAM view, LEDs, time base, bus.
#include <cstring>

#include "board/cp15.h"
#include "board/sim/nand_direct.h"
#include "drivers/nand_driver.h"
#include "sim_fixture.h"

namespace {

using namespace olm;

// Board tests run on the SimLoader fixture's simulated board, so each test starts from the state
// that fixture sets up.
class Board : public SimLoader {};

TEST_F(Board, PhysicalRamIsOneArenaBehindTheTranslation) {
    // Translation keeps offsets: low + 0x1234 comes back as 0x80001234, so the arena spans
    // 0x80000000 to 0x8FFFFFFF.
    auto *low = static_cast<unsigned char *>(phys_to_virt(RAM_PHYS_BASE));
    auto *high = static_cast<unsigned char *>(phys_to_virt(0x8FFFFFFCu));
    ASSERT_NE(low, nullptr);
    ASSERT_NE(high, nullptr);
    // Writing through one translation and reading through a fresh one shows both ends are the same
    // memory, not copies.
    std::memcpy(high, "olm", 4);
    EXPECT_EQ(std::memcmp(phys_to_virt(0x8FFFFFFCu), "olm", 4), 0);
    EXPECT_EQ(virt_to_phys(high), 0x8FFFFFFCu);
    EXPECT_EQ(virt_to_phys(low + 0x1234), 0x80001234u);
    // One past the top and one below the base both fall outside the arena and translate to null.
    EXPECT_EQ(phys_to_virt(0x90000000u), nullptr);
    EXPECT_EQ(phys_to_virt(0x7FFFFFFFu), nullptr);
    int outside = 0;
    // A pointer outside the arena, such as a stack variable, has no physical address and yields 0.
    EXPECT_EQ(virt_to_phys(&outside), 0u);
}

// The power-on board (236.0): six LEDs on GPIO pins, active low.
TEST_F(Board, LedToggleTwiceRestoresAndMaskSelectsLeds) {
    // Mask 0x05 selects bits 0 and 2, so exactly LEDs 0 and 2 change, one event each.
    led_set(0x05, 1);
    ASSERT_EQ(sim::led_events().size(), 2u);
    EXPECT_EQ(sim::led_events()[0].index, 0u);
    EXPECT_EQ(sim::led_events()[1].index, 2u);
    led_toggle(0x04);
    led_toggle(0x04);
    EXPECT_EQ(board_table->leds[2].state, 1u);
    EXPECT_EQ(sim::led_events().back().state, 1u);
    EXPECT_EQ(sim::led_state(2), 1u);
    sim::led_events_clear();
    // Only the two lit LEDs report an event; the mask reaches eight indices although the board has
    // six LEDs.
    led_set(0xFF, 0);
    EXPECT_EQ(sim::led_events().size(), 2u) << "the two lit LEDs went dark";
    for (unsigned i = 0; i < 8; i++)
        EXPECT_EQ(sim::led_state(i), 0u) << i;
}

TEST_F(Board, AllLedsMeansLedZeroOnlyOnRevision235) {
    SimEnvironment env;
    env.variant(235, 0);
    board_led_select();
    sim::led_events_clear();
    // After board_led_select picks revision 235's table, the full mask lights LED 0 alone and
    // leaves LED 1 untouched.
    led_set(0xFF, 1);
    ASSERT_EQ(sim::led_events().size(), 1u);
    EXPECT_EQ(sim::led_events()[0].index, 0u);
    EXPECT_EQ(board_table->leds[1].state, 0u);
}

TEST_F(Board, LedWithoutSetFunctionIsSkipped) {
    BoardTable *saved = board_table;
    BoardTable sparse{};
    // A zero-initialised table has no set functions, so led_set and led_toggle must skip every
    // entry without touching state or emitting events.
    board_table = &sparse;
    led_set(0xFF, 1);
    led_toggle(0x01);
    EXPECT_EQ(sparse.leds[0].state, 0u);
    // Restored before checking, so later code in this test sees the real table.
    board_table = saved;
    EXPECT_TRUE(sim::led_events().empty());
}

TEST_F(Board, MillisecondsRunAboutOnePointSixPercentSlow) {
    uint32_t start = timer_ms();
    // At 48 ticks per microsecond, 48,771,000 ticks are about 1016 ms of real time, which timer_ms
    // should count as about 1000.
    sim::clock_advance_ticks(48771ull * 1000);
    // Four truncated terms: each may be one short or long of the exact count.
    EXPECT_NEAR(static_cast<double>(timer_ms() - start), 1000.0, 4.0);
}

TEST_F(Board, DelayWaitsTheGivenTimeInSlices) {
    sim::clock_set_auto_step(480000); // 10 ms per counter read
    uint64_t before = sim::clock_ticks();
    delay_us(25000000);
    uint64_t waited = sim::clock_ticks() - before;
    // Reset so later tests read a counter that does not move on its own.
    sim::clock_set_auto_step(0);
    EXPECT_GE(waited, 25000000ull * 48);
    // The overshoot past 25 s must stay under four counter reads, so delay_us may not sleep far
    // beyond its target.
    EXPECT_LT(waited, 25000000ull * 48 + 4 * 480000);
}

TEST_F(Board, AccessOutsideEveryModelIsABusFault) {
    // Each access runs in a death-test child, which must exit with the bus-fault status and print
    // the faulting address.
    EXPECT_EXIT(readl(0x90000000u), ::testing::ExitedWithCode(sim::EXIT_BUS_FAULT),
                "bus fault: read 0x90000000");
    EXPECT_EXIT(writel(0x12340000u, 1), ::testing::ExitedWithCode(sim::EXIT_BUS_FAULT),
                "bus fault: write");
}

} // namespace

namespace {

using namespace olm;

class Mmu : public SimLoader {};

TEST_F(Mmu, TranslationTableMapsTheThreeRegionsOneToOne) {
    // board_timer_init has run in the fixture.
    ASSERT_EQ(mmu_table_base(), 0x88000000u);
    const auto *t = static_cast<const uint32_t *>(phys_to_virt(0x88000000u));
    struct Case {
        uint32_t addr;
        uint32_t descriptor;
    } cases[] = {
        {0x00000000, 0x00000C16}, {0x004A2000, 0x00400C16}, {0x019FFFFF, 0x01900C16},
        {0x01A00000, 0},          {0x05F00000, 0},          {0x06000000, 0x06000C12},
        {0x078AF000, 0x07800C12}, {0x0C1FFFFF, 0x0C100C12}, {0x0C200000, 0},
        {0x7FF00000, 0},          {0x80000000, 0x80001C0E}, {0x88010000, 0x88001C0E},
        {0x8FFFFFFF, 0x8FF01C0E}, {0x90000000, 0},          {0xFFF00000, 0},
    };
    // Entries are indexed by 1 MiB section; each descriptor's top bits equal the section's own
    // address, so the mapping is one-to-one, and each region carries its own attribute bits.
    for (const auto &c : cases)
        EXPECT_EQ(t[c.addr >> 20], c.descriptor) << std::hex << c.addr;
    size_t mapped = 0;
    for (size_t i = 0; i < 4096; i++)
        mapped += t[i] != 0;
    // Sections 0x000-0x019 give 26, 0x060-0x0C1 give 98, and 0x800-0x8FF give 256; no other entry
    // may be set.
    EXPECT_EQ(mapped, 26u + 98u + 256u);
}

TEST_F(Mmu, ControlRegistersEnableMmuCachesAndTexRemap) {
    EXPECT_EQ(sim::cp15_value(Cp15::TTBR0), 0x8800006Au);
    EXPECT_EQ(sim::cp15_value(Cp15::TTBR1), 0x8800006Au);
    EXPECT_EQ(sim::cp15_value(Cp15::DACR), 0x55555555u);
    EXPECT_EQ(sim::cp15_value(Cp15::ACTLR), 0x6040u);
    EXPECT_EQ(sim::cp15_value(Cp15::CPACR), 0x00F00000u);
    EXPECT_EQ(sim::cp15_value(Cp15::PRRR), 0xFF0A81A8u);
    EXPECT_EQ(sim::cp15_value(Cp15::NMRR), 0x40E040E0u);
    // Only these SCTLR bits must be set; the others are not checked.
    EXPECT_EQ(sim::cp15_value(Cp15::SCTLR) & 0x10001805u, 0x10001805u);
}

TEST_F(Mmu, TablesAreBuiltAfterInvalidatingCachesAndTlbs) {
    uint64_t setway = sim::cache_ops(sim::CacheOp::DCACHE_INVALIDATE_SETWAY);
    uint64_t tlb = sim::cache_ops(sim::CacheOp::TLB_INVALIDATE_ALL);
    uint64_t cleans = sim::cache_ops(sim::CacheOp::DCACHE_CLEAN_INVALIDATE_SETWAY);
    mmu_setup();
    // Two data or unified levels of 4 ways x 128 sets.
    EXPECT_EQ(sim::cache_ops(sim::CacheOp::DCACHE_INVALIDATE_SETWAY) - setway, 2u * 4u * 128u);
    EXPECT_EQ(sim::cache_ops(sim::CacheOp::TLB_INVALIDATE_ALL) - tlb, 1u);
    // An unchanged clean count shows the set-up discards cache contents without writing them back.
    EXPECT_EQ(sim::cache_ops(sim::CacheOp::DCACHE_CLEAN_INVALIDATE_SETWAY), cleans);
}

TEST_F(Mmu, SmallPageModeBuildsSecondLevelTables) {
    // The two sections 0x800 and 0x801 each get a second-level table, 0x400 bytes (256 four-byte
    // entries) apart.
    mmu_map_range(0x80000000u, 0x801FFFFFu, 0x80000000u, 0x32, 1);
    const auto *t = static_cast<const uint32_t *>(phys_to_virt(0x88000000u));
    EXPECT_EQ(t[0x800], 0x88004000u | 0x11);
    EXPECT_EQ(t[0x801], 0x88004400u | 0x11);
    const auto *l2 = static_cast<const uint32_t *>(phys_to_virt(0x88004400u));
    EXPECT_EQ(l2[0], 0x80100032u);
    // The last entry of the second table maps 0x801FF000, so each entry covers one 4 KiB page.
    EXPECT_EQ(l2[255], 0x801FF032u);
    // Rebuilds the default section table that the small-page mapping overwrote.
    mmu_setup();
}

TEST_F(Board, PinConfigWritesTheWordAndDrivesAPlainGpiosOutput) {
    pin_config(52, 1, 1, 3, 3, 0, 0, 0, 1);
    EXPECT_EQ(sim::reg_value(TLMM_GPIO_CFG(52)), 0x20C7u);
    EXPECT_EQ(sim::reg_value(TLMM_GPIO_IO(52)), 0u); // not a plain GPIO
    // Pin 40 is a plain GPIO, so its output value is also written to the IO register.
    pin_config(40, 0, 1, 1, 7, 1, 1, 1, 0);
    EXPECT_EQ(sim::reg_value(TLMM_GPIO_CFG(40)), 0x1BC1u);
    EXPECT_EQ(sim::reg_value(TLMM_GPIO_IO(40)), 0x2u);
}

TEST_F(Board, NandStartUpSetsTheFifteenNandPins) {
    auto chip = sim::NandChip::in_memory(2);
    sim::nand_board_setup(chip.get(), true, sim::nand_profile_toshiba());
    ASSERT_EQ(nand_flash_init(), 0);
    for (const PinConfig &p : nand_pins) {
        SCOPED_TRACE(p.gpio);
        // The configuration word must pack every field of the pin table at its bit offset.
        EXPECT_EQ(sim::reg_value(TLMM_GPIO_CFG(p.gpio)),
                  p.pull | p.function << 2 | p.drive_strength << 6 | p.output_enable << 9 |
                      p.vm << 11 | p.open_drain << 12 | p.pull_up_resistor << 13);
    }
    EXPECT_EQ(nand_pins[0].gpio, 52u);
    EXPECT_EQ(nand_pins[NAND_PIN_COUNT - 1].gpio, 66u);
    // Detached before the chip is destroyed at the end of the test.
    sim::nand_attach(nullptr);
}

TEST_F(Board, InvalidateOfAMisalignedRangeLeavesItsPartialLinesOut) {
    // Drops invalidations recorded earlier so only this call's lines are compared.
    sim::cache_take_invalidated();
    v7_dcache_inval_range(0x1001, 0x1100);
    EXPECT_EQ(sim::console_take_output(),
              "ERROR: v7_dcache_inval_range - start address is not aligned - 0x00001001\r\n");
    // With 64-byte lines, the partial line at 0x1000 is skipped and only the whole lines up to
    // 0x1100 are invalidated.
    EXPECT_EQ(sim::cache_take_invalidated(), (std::vector<uintptr_t>{0x1040, 0x1080, 0x10C0}));
    v7_dcache_inval_range(0x1000, 0x1030);
    EXPECT_EQ(sim::console_take_output(), "ERROR: v7_dcache_inval_range - stop address is not "
                                          "aligned to 64 - 0x00001030\r\n");
    // 0x1000-0x1030 lies inside one partial line, so nothing is invalidated.
    EXPECT_TRUE(sim::cache_take_invalidated().empty());
}

} // namespace
