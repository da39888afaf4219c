// The board variants: LED tables, their set-up and LED writes, the audio
// clock, the PHY reset sequences and the hardware-feature variables, as the
// registers of the simulated board see them.
#include <cctype>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "board/sim/nand_chip.h"
#include "board/sim/nand_direct.h"
#include "sim_fixture.h"
#include "store/config.h"
#include "store/env.h"
#include "store/vrex.h"

namespace {

using namespace olm;

// Register writes as the board description gives them, with the pauses
// before them (ms).
struct Write {
    uint32_t addr, value;
    uint32_t pause_ms = 0;
    // Equality ignores pause_ms, so a write rebuilt from a recorded one (pause 0) equals an
    // expectation that carries a pause; only expect_timed checks the pauses.
    bool operator==(const Write &o) const { return addr == o.addr && value == o.value; }
};

// gtest uses this to print a Write on a mismatch, and expect_timed uses it in its messages; "W 0x"
// plus two 8-digit words and " 0x" is 23 characters, well inside the 48-byte buffer.
std::ostream &operator<<(std::ostream &os, const Write &w) {
    char text[48];
    std::snprintf(text, sizeof text, "W 0x%08x 0x%08x", w.addr, w.value);
    return os << text;
}

// Builds the expected register writes in order; a pause set by pause() rides on the next reg()
// only. io_ keeps the last value written to each pin in this Expect, so output_high can set bit 1
// on top of it.
class Expect {
public:
    std::vector<Write> writes;

    void reg(uint32_t addr, uint32_t value) {
        writes.push_back({addr, value, pause_});
        pause_ = 0;
    }
    // Of two pauses set before one write, only the last is kept; a pause with no later write is
    // dropped.
    void pause(uint32_t ms) { pause_ = ms; }

    // Each GPIO has its own 0x1000-byte block: for gpio 45, the configuration goes to 0x0102D000
    // and the data (io) to 0x0102D004.
    void cfg(uint32_t gpio, uint32_t value) { reg(0x01000000 + gpio * 0x1000, value); }
    void io(uint32_t gpio, uint32_t value) {
        reg(0x01000004 + gpio * 0x1000, value);
        io_[gpio] = value;
    }
    // An output driven high: configured, then its output bit set.
    void output_high(uint32_t gpio) {
        // io_ yields 0 for a pin not yet written, so the first output_high on a pin writes 2 after
        // 0x3C0.
        cfg(gpio, 0x3C0);
        io(gpio, io_[gpio] | 2);
    }
    // An output driven low: configured (its output bit left as it is), then 0.
    void output_low(uint32_t gpio) {
        // The remembered value is written before the 0: a fresh pin gives two writes of 0, and a
        // pin raised earlier gives 2 and then 0.
        cfg(gpio, 0x3C0);
        io(gpio, io_[gpio]);
        io(gpio, 0);
    }
    // Writes 2 outright, unlike output_high, which ORs bit 1 into the last value.
    void high(uint32_t gpio) { io(gpio, 2); }

    // Three writes per transaction: the register number with the PHY address shifted left by 8
    // (phy 2, register 13 gives 0x20D), then the value, then 0x101.
    void mdio(uint32_t phy, uint32_t r, uint32_t value) {
        reg(0x00090044, r | phy << 8);
        reg(0x00090048, value);
        reg(0x00090050, 0x101);
    }
    // Indirect MMD access through registers 13 and 14: device, address, then 0x4000 | device, then
    // the data. That is four transactions, or 12 writes.
    void mmd(uint32_t phy, uint32_t dev, uint32_t r, uint32_t value) {
        mdio(phy, 13, dev);
        mdio(phy, 14, r);
        mdio(phy, 13, 0x4000 | dev);
        mdio(phy, 14, value);
    }
    // Two rows per PHY: row r goes to PHY r / 2, at register 0x8075 for even rows and 0x8077 for
    // odd ones. For example, row 5 goes to PHY 2 at 0x8077.
    void phy_led(uint32_t row, uint32_t value) {
        mmd(row / 2, 7, row % 2 ? 0x8077 : 0x8075, value);
    }
    // Rows 0 to 9 cover PHYs 0 to 4. Each row clears the register one below its LED register, then
    // writes 0x8000 to the LED register: 20 MMD accesses, or 240 writes.
    void phy_leds_reset() {
        for (uint32_t row = 0; row < 10; row++) {
            mmd(row / 2, 7, row % 2 ? 0x8076 : 0x8074, 0);
            phy_led(row, 0x8000);
        }
    }
    // The three colour words go to 0x07700020, 0x07700024 and 0x07700028 in that order, each with
    // its top two bits set.
    void pwm(const uint32_t (&v)[3]) {
        for (uint32_t n = 0; n < 3; n++)
            reg(0x07700020 + 4 * n, v[n] | 0xC0000000);
    }

private:
    uint32_t pause_ = 0;
    std::map<uint32_t, uint32_t> io_;
};

constexpr uint32_t COLOUR_A[3] = {0x1FD, 0x7F9FD, 0x7F9FD};
constexpr uint32_t COLOUR_B[3] = {0x669FD, 0x1FD, 0x7D1FD};
constexpr uint32_t DARK[3] = {0x7F9FD, 0x7F9FD, 0x7F9FD};

// Expected writes up to the audio clock update. Each of the first six writes is followed by a 10
// ms pause, and the last three follow at once. The final write of 3 is the update whose clearing
// the board waits for; the AudioClock tests vary when it clears.
void audio_start(Expect &e) {
    e.reg(0x01807000, 0xFFFFFFFF);
    e.pause(10);
    e.reg(0x01806000, 0xFFFFFFFF);
    e.pause(10);
    e.reg(0x0182105C, 1);
    e.pause(10);
    e.reg(0x07700200, 1);
    e.pause(10);
    e.reg(0x0181B008, 1);
    e.pause(10);
    e.reg(0x0181B008, 0);
    e.pause(10);
    e.reg(0x0181B000, 2);
    e.reg(0x0181B004, 0x101);
    e.reg(0x0181B000, 3); // update
}

// What the board writes once the update has cleared. The loop covers the same three registers as
// pwm(), and 0xC007F5FD already has the top bits set.
void audio_rest(Expect &e) {
    e.reg(0x0181B00C, 1);
    e.pause(10);
    e.reg(0x0770002C, 0xFF4803FF);
    for (uint32_t n = 0; n < 3; n++)
        e.reg(0x07700020 + 4 * n, 0xC007F5FD);
    for (uint32_t gpio : {30u, 31u, 32u})
        e.cfg(gpio, 0x1CC);
    e.cfg(33, 0x1C8);
}

// Drops the times, so the results compare with want through Write's equality.
std::vector<Write> plain(const std::vector<sim::RegWrite> &got) {
    std::vector<Write> out;
    for (const auto &w : got)
        out.push_back({w.addr, w.value});
    return out;
}

// The writes match, and each expected pause lies between its write and the
// one before (the waits run on the counter, a microsecond or so per
// millisecond more); writes without a pause follow at once.
void expect_timed(const std::vector<sim::RegWrite> &got, const std::vector<Write> &want) {
    ASSERT_EQ(plain(got), want);
    for (size_t i = 1; i < got.size(); i++) {
        uint64_t gap = got[i].time_us - got[i - 1].time_us;
        uint64_t pause = uint64_t(want[i].pause_ms) * 1000;
        EXPECT_GE(gap, pause) << "before " << want[i];
        EXPECT_LE(gap, pause + pause / 500 + 10) << "before " << want[i];
    }
}

// The test passes hw and sub to the simulated environment. init gives the writes of
// board_led_select, led0_on those of led_set(0x01, 1), and led1_on those of led_toggle(0x02).
struct TableCase {
    const char *name;
    uint32_t hw, sub;
    std::vector<uint32_t> pins; // LEDs 0, 1, ... that have a set function
    void (*init)(Expect &);
    void (*led0_on)(Expect &);
    void (*led1_on)(Expect &);
};

void t0_init(Expect &e) {
    e.phy_leds_reset();
    e.phy_led(5, 0xA000);
    e.phy_led(6, 0xA000);
}
void t1_init(Expect &e) {
    e.phy_leds_reset();
    e.phy_led(3, 0xA000);
}
void t2_init(Expect &e) {
    e.phy_leds_reset();
    e.phy_led(6, 0x8000);
}
void t3_init(Expect &e) {
    audio_start(e);
    audio_rest(e);
}
void t4_init(Expect &e) {
    for (uint32_t gpio : {32u, 33u, 34u, 35u, 39u, 45u})
        e.output_high(gpio);
}
void t5_init(Expect &e) {
    for (uint32_t gpio : {45u, 49u, 50u})
        e.output_high(gpio);
}
void t6_init(Expect &e) {
    for (uint32_t gpio : {9u, 30u, 31u, 32u, 33u})
        e.output_high(gpio);
}
// Pin 30 is raised along with the others and then written 0 on its own.
void t7_init(Expect &e) {
    for (uint32_t gpio : {32u, 33u, 34u, 35u, 45u, 30u})
        e.output_high(gpio);
    e.io(30, 0);
}

// 236.0 and 247.1 take the T4 set-up, while 236.2, 258 and 262 take T7. The unknown hw 300 gets
// the same T0 table as 227.1.
const TableCase table_cases[] = {
    {"T0 for 227.1",
     227,
     1,
     {3, 1, 9, 2, 0, 4},
     t0_init,
     [](Expect &e) { e.phy_led(3, 0x8000); },
     [](Expect &e) { e.phy_led(1, 0x8000); }},
    {"T1 for 227.2",
     227,
     2,
     {5, 1, 7, 2, 0, 6},
     t1_init,
     [](Expect &e) { e.phy_led(5, 0xA000); },
     [](Expect &e) { e.phy_led(1, 0xA000); }},
    {"T2 for 229",
     229,
     0,
     {7, 9, 8},
     t2_init,
     [](Expect &e) { e.phy_led(7, 0xA000); },
     [](Expect &e) { e.phy_led(9, 0xA000); }},
    {"T3 for 235",
     235,
     3,
     {0, 1},
     t3_init,
     [](Expect &e) { e.pwm(COLOUR_B); },
     [](Expect &e) { e.pwm(COLOUR_A); }},
    {"T4 for 236.0",
     236,
     0,
     {39, 32, 33, 34, 35, 45},
     t4_init,
     [](Expect &e) { e.io(39, 0); },
     [](Expect &e) { e.io(32, 0); }},
    {"T4 for 247.1",
     247,
     1,
     {39, 32, 33, 34, 35, 45},
     t4_init,
     [](Expect &e) { e.io(39, 0); },
     [](Expect &e) { e.io(32, 0); }},
    {"T7 for 236.2",
     236,
     2,
     {39, 32, 33, 34, 35, 45},
     t7_init,
     [](Expect &e) { e.io(39, 0); },
     [](Expect &e) { e.io(32, 0); }},
    {"T5 for 244",
     244,
     0,
     {45, 50, 49},
     t5_init,
     [](Expect &e) { e.io(45, 2); },
     [](Expect &e) { e.io(50, 0); }},
    {"T6 for 246",
     246,
     2,
     {9 | 33 << 8, 30, 31, 32},
     t6_init,
     [](Expect &e) {
         // Slot 0 of the 246 table holds 9 | 33 << 8 = 0x2109, and lighting it writes 0 to pin 9
         // and then to pin 33.
         e.io(9, 0);
         e.io(33, 0);
     },
     [](Expect &e) { e.io(30, 0); }},
    {"T7 for 258",
     258,
     0,
     {39, 32, 33, 34, 35, 45},
     t7_init,
     [](Expect &e) { e.io(39, 0); },
     [](Expect &e) { e.io(32, 0); }},
    {"T7 for 262",
     262,
     5,
     {39, 32, 33, 34, 35, 45},
     t7_init,
     [](Expect &e) { e.io(39, 0); },
     [](Expect &e) { e.io(32, 0); }},
    {"T0 for an unknown variant",
     300,
     0,
     {3, 1, 9, 2, 0, 4},
     t0_init,
     [](Expect &e) { e.phy_led(3, 0x8000); },
     [](Expect &e) { e.phy_led(1, 0x8000); }},
};

// Makes gtest show the case name in failure output.
void PrintTo(const TableCase &c, std::ostream *os) { *os << c.name; }

class BoardTables : public SimLoader, public ::testing::WithParamInterface<TableCase> {};

// Only hw is checked against board_hw_revision; sub only steers the table choice. Mask bit i
// selects LED i (0x01 is LED 0, 0x02 is LED 1, 0xFF is all eight). The final led_set is checked
// only through the simulated LED states, not its writes.
TEST_P(BoardTables, TableSetUpAndLedWritesFollowTheVariant) {
    const TableCase &c = GetParam();
    SimEnvironment env;
    env.variant(c.hw, c.sub);
    Expect init;
    c.init(init);
    std::vector<sim::RegWrite> got = register_writes([] { board_led_select(); });
    expect_timed(got, init.writes);
    EXPECT_EQ(board_hw_revision, c.hw);

    // Slots past the table's listed pins, up to the eight checked, must have no set function.
    for (unsigned i = 0; i < 8; i++) {
        if (i < c.pins.size()) {
            EXPECT_EQ(board_table->leds[i].pin, c.pins[i]) << "LED " << i;
            EXPECT_NE(board_table->leds[i].set, nullptr) << "LED " << i;
        } else {
            EXPECT_EQ(board_table->leds[i].set, nullptr) << "LED " << i;
        }
    }

    Expect on;
    c.led0_on(on);
    EXPECT_EQ(plain(register_writes([] { led_set(0x01, 1); })), on.writes);
    EXPECT_EQ(sim::led_state(0), 1u) << "the board shows LED 0 lit";
    Expect toggle;
    c.led1_on(toggle);
    // LED 1 reads 1 after the toggle, so the select left it off.
    EXPECT_EQ(plain(register_writes([] { led_toggle(0x02); })), toggle.writes);
    EXPECT_EQ(board_table->leds[1].state, 1u);
    EXPECT_EQ(sim::led_state(1), 1u);
    led_set(0xFF, 0);
    for (unsigned i = 0; i < 8; i++)
        EXPECT_EQ(sim::led_state(i), 0u) << "LED " << i;
}

INSTANTIATE_TEST_SUITE_P(Variants, BoardTables, ::testing::ValuesIn(table_cases),
                         case_name<::testing::TestParamInfo<TableCase>>);

class AudioClock : public SimLoader {};

// With POLLS_NEVER the update never clears, so the writes stop after audio_start and the rest is
// skipped.
TEST_F(AudioClock, UpdateThatNeverClearsTimesOutAndLeavesTheLedDark) {
    SimEnvironment env;
    env.variant(235, 0);
    sim::reg_poll_clears(AUDIO_CLOCK_UPDATE, 1, sim::POLLS_NEVER);
    uint64_t before = sim::clock_us();
    Expect e;
    audio_start(e);
    std::vector<sim::RegWrite> got = register_writes([] { board_led_select(); });
    expect_timed(got, e.writes);
    // Time spent polling after the update write. Each of the AUDIO_UPDATE_WAITS polls costs at
    // least 1 µs and under about 2 µs.
    uint64_t waited = sim::clock_us() - got.back().time_us;
    EXPECT_GE(waited, AUDIO_UPDATE_WAITS);
    EXPECT_LT(waited, 2 * AUDIO_UPDATE_WAITS + 10);
    // The six 10 ms pauses of audio_start make at least 60000 µs.
    EXPECT_GE(sim::clock_us() - before, 60000u);
    EXPECT_NE(sim::console_take_output().find("Timeout waiting for Audio clock update\r\n"),
              std::string::npos);
    led_set(0x01, 1);
    EXPECT_EQ(sim::led_state(0), 0u) << "no PWM without its clock";
}

// The update clears on the last permitted poll, so the full T3 sequence runs with no timeout. Both
// LEDs share the three PWM registers: lighting LED 1 writes colour A, so LED 0 then reads 0.
// Switching LED 1 off writes the DARK words.
TEST_F(AudioClock, UpdateClearingOnTheLastWaitStillCompletes) {
    SimEnvironment env;
    env.variant(235, 0);
    sim::reg_poll_clears(AUDIO_CLOCK_UPDATE, 1, AUDIO_UPDATE_WAITS);
    Expect e;
    t3_init(e);
    EXPECT_EQ(plain(register_writes([] { board_led_select(); })), e.writes);
    EXPECT_EQ(sim::console_take_output().find("Timeout"), std::string::npos);
    led_set(0x01, 1);
    EXPECT_EQ(sim::led_state(0), 1u);
    led_set(0x02, 1);
    EXPECT_EQ(sim::led_state(0), 0u) << "colour A replaces colour B";
    EXPECT_EQ(sim::led_state(1), 1u);
    Expect dark;
    dark.pwm(DARK);
    EXPECT_EQ(plain(register_writes([] { led_set(0x02, 0); })), dark.writes);
}

// The test always uses sub 0; expect builds the writes expected before the first MDIO transaction.
struct EthCase {
    const char *name;
    uint32_t hw;
    void (*expect)(Expect &);
};

// Every variant that does MDIO traffic writes these two configurations; 230, 235 and the default
// do not.
void mdio_pins(Expect &e) {
    e.cfg(6, 0x4806);
    e.cfg(7, 0x4806);
}

void phy_control(Expect &e) { e.reg(0x01948000, 0x303); }

// The pin is driven low, held for ms milliseconds, then written 2 without a new configuration. For
// pulse(e, 47, 10): 0x3C0 to 0x0102F000, then 0 twice to 0x0102F004, and 2 after 10 ms.
void pulse(Expect &e, uint32_t gpio, uint32_t ms) {
    e.output_low(gpio);
    e.pause(ms);
    e.high(gpio);
}

// Pin 11 is held low, 47 is pulsed for 10 ms, and pin 50 gets its own configuration and is raised
// only after 200 ms.
void reset_236(Expect &e) {
    phy_control(e);
    e.output_low(11);
    pulse(e, 47, 10);
    mdio_pins(e);
    e.cfg(50, 0x4202);
    e.pause(200);
    e.high(50);
}

// Like 236, but pin 40 is held low, and pins 9 and 31 are configured and set to 0 with no pause.
void reset_258(Expect &e) {
    phy_control(e);
    e.output_low(40);
    pulse(e, 47, 10);
    mdio_pins(e);
    e.cfg(9, 0x4202);
    e.cfg(31, 0x4202);
    e.io(9, 0);
    e.io(31, 0);
}

// Pin 59 is pulsed for 1 ms and pins 52 and 53 are configured; 237 and hw 1 both get this.
void reset_default(Expect &e) {
    pulse(e, 59, 1);
    e.cfg(52, 0x480A);
    e.cfg(53, 0x480A);
}

// 230 expects no writes at all before MDIO. 235 only holds three pins low, so its list has no
// pause.
const EthCase eth_cases[] = {
    {"230 touches nothing", 230, [](Expect &) {}},
    {"235 holds the PHY in reset", 235,
     [](Expect &e) {
         phy_control(e);
         e.output_low(18);
         e.output_low(9);
         e.output_low(54);
     }},
    {"236", 236, reset_236},
    {"247 as 236", 247, reset_236},
    {"244", 244,
     [](Expect &e) {
         mdio_pins(e);
         phy_control(e);
         pulse(e, 19, 1);
     }},
    {"246", 246,
     [](Expect &e) {
         phy_control(e);
         pulse(e, 47, 10);
         mdio_pins(e);
         e.cfg(35, 0x3C0);
         e.pause(200);
         e.high(35);
     }},
    {"249", 249,
     [](Expect &e) {
         mdio_pins(e);
         phy_control(e);
         e.output_low(18);
         pulse(e, 19, 1);
     }},
    {"258", 258, reset_258},
    {"262 as 258", 262, reset_258},
    {"237 takes the default", 237, reset_default},
    {"an unknown variant takes the default", 1, reset_default},
};

void PrintTo(const EthCase &c, std::ostream *os) { *os << c.name; }

class PhyReset : public SimLoader, public ::testing::WithParamInterface<EthCase> {};

// The board's own part of the reset: the writes up to the PHY detection's
// first MDIO transaction (the detection has its own tests).
std::vector<sim::RegWrite> before_mdio(std::vector<sim::RegWrite> got) {
    for (size_t i = 0; i < got.size(); i++)
        if (got[i].addr >= 0x00090000 && got[i].addr < 0x00090100) {
            got.resize(i);
            break;
        }
    return got;
}

TEST_P(PhyReset, SequenceAndPausesFollowTheVariant) {
    const EthCase &c = GetParam();
    SimEnvironment env;
    env.variant(c.hw, 0);
    Expect e;
    c.expect(e);
    expect_timed(before_mdio(register_writes([] { board_eth_reset(); })), e.writes);
}

INSTANTIATE_TEST_SUITE_P(Variants, PhyReset, ::testing::ValuesIn(eth_cases),
                         case_name<::testing::TestParamInfo<EthCase>>);

// The variables go into the environment: a store on a chip in memory.
class HardwareFeatures : public SimLoader {
protected:
    // The environment is made after the loader's set-up. TearDown drops it first, then clears
    // loader_state, so the config pointer to this test's static block does not reach the next
    // test.
    void SetUp() override {
        SimLoader::SetUp();
        env = std::make_unique<SimEnvironment>();
    }
    void TearDown() override {
        env.reset();
        loader_state = {};
    }
    std::unique_ptr<SimEnvironment> env;
};

// NOR size 0x800000 shows as 8MB, and the NAND size comes from the simulated chip. The id word's
// top 20 bits give cpu=0x20050 (0x20050E1C >> 12). The block is static, so the pointer stays valid
// until it is cleared; with no block the NOR size reads 0.
TEST_F(HardwareFeatures, FlashSizesAndCpuIdFromTheBlockAndTheIdWord) {
    // A stored block: version 3, RAM size, NOR size 8 MiB.
    static uint32_t block[3] = {3, 0x10000000, 0x800000};
    loader_state.config = reinterpret_cast<ConfigBlock *>(block);
    sim::soc_id_set(0x20050E1C);
    hardware_features();
    ASSERT_NE(sys_getenv("flashsize"), nullptr);
    EXPECT_STREQ(sys_getenv("flashsize"), "nor_size=8MB sflash_size=0KB nand_size=128MB");
    ASSERT_NE(sys_getenv("HardwareFeatures"), nullptr);
    EXPECT_STREQ(sys_getenv("HardwareFeatures"), "nand=0x98F1801572,cpu=0x20050");
    loader_state.config = nullptr;
    hardware_features();
    EXPECT_STREQ(sys_getenv("flashsize"), "nor_size=0MB sflash_size=0KB nand_size=128MB");
}

// The text and guard are adjacent char arrays. An untouched guard shows that an id cut to 256
// characters, plus ",cpu=0xFFFFF" and the terminator (269 bytes), stays inside the buffer. A null
// id leaves only the cpu part, and the cpu value is again the word shifted right by 12.
TEST(HardwareFeaturesText, LongestIdTextAndCpuFitTheBuffer) {
    struct {
        char text[HARDWARE_FEATURES_SIZE];
        char guard[16];
    } buf;
    std::memset(&buf, '#', sizeof buf);
    std::string id(300, 'n');
    hardware_features_text(buf.text, id.c_str(), 0xFFFFFFFF);
    EXPECT_EQ(std::string(buf.text), std::string(256, 'n') + ",cpu=0xFFFFF");
    EXPECT_EQ(std::string(buf.guard, sizeof buf.guard), std::string(16, '#'));
    hardware_features_text(buf.text, "nand=0x98f1801572", 0x12345678);
    EXPECT_STREQ(buf.text, "nand=0x98f1801572,cpu=0x12345");
    hardware_features_text(buf.text, nullptr, 0);
    EXPECT_STREQ(buf.text, ",cpu=0x0");
}

} // namespace
