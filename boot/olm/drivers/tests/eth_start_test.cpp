// Ethernet starts as register traces, from the port layouts and sequences by
// board variant: MDIO transactions decoded into PHY register writes and MMD
// writes, every other register write as it went out. The PHY's detection,
// the PSGMII self-test's retries and the link poll of variant 244.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <utility>
#include <string>
#include <vector>

#include "drivers/edma.h"
#include "drivers/eth.h"
#include "drivers/mdio.h"
#include "drivers/psgmii.h"
#include "drivers/qca8075.h"
#include "tests/sim_fixture.h"

namespace {

using namespace olm;

// Starts Ethernet on the simulated board for each variant and compares the register writes it
// makes against a trace built from the board configuration tables. decode turns the captured
// writes into text lines and folds each MDIO address, data and command triple back into a PHY
// register write or an MMD write. The Trace helpers build the same text from stage functions
// (ess_reset, calibrate, psgmii, edma_setup, switch_setup, edma_start), which common, start_235
// and start_244 put together. Further tests drive the PSGMII self-test's retry script, the
// calibration messages, PHY base detection by sub-revision, halt and the link poll of variant 244.
// Traces are compared as vectors of strings, so both sides must format every line the same way.
constexpr uint32_t MDIO_ADDR = 0x00090044, MDIO_DATA = 0x00090048, MDIO_CMD = 0x00090050;
// Writes to these two addresses carry buffer addresses, so decode and Trace::ring print "*" in
// place of the value.
constexpr uint32_t TX_RING_BASE = EDMA_BASE + 0x420, RX_RING_BASE = EDMA_BASE + 0x950;

// Formats up to four values into a 64-byte buffer, so anything past 63 characters is cut; the
// trace formats stay well under that. snprintf ignores any arguments the format does not use.
std::string text(const char *format, uint32_t a, uint32_t b = 0, uint32_t c = 0, uint32_t d = 0) {
    char s[64];
    std::snprintf(s, sizeof s, format, a, b, c, d);
    return s;
}

// The trace as lines: "W addr value" for a register ("*" for the ring
// addresses, which lie where the board puts them), "M phy reg value" for a
// PHY register write, "X phy device reg value" for an MMD write, and with
// reads on, "R phy reg" for a PHY register read outside the MMD window.
std::vector<std::string> decode(const std::vector<sim::RegWrite> &got, bool reads = false) {
    std::vector<std::string> out;
    // Hold the last values written to the address and data registers until a command write uses
    // them. A write transaction is address, data, command; a read leaves the data register alone.
    uint32_t address = 0, data = 0;
    // Per-PHY MMD window state, indexed by the 5-bit PHY field. It keeps the device selected
    // through register 13, the MMD register latched through register 14, and whether the next
    // register-14 write is data (register 13 written with bit 14 set).
    struct Window {
        uint32_t device = 0, reg = 0;
        bool data_next = false;
    } window[32];
    for (const auto &w : got) {
        if (w.addr == MDIO_ADDR) {
            address = w.value;
        } else if (w.addr == MDIO_DATA) {
            data = w.value;
        } else if (w.addr == MDIO_CMD) {
            // The address register holds the PHY in bits 8–12 and the register in bits 0–4. For
            // example, 0x0209 is PHY 2, register 9.
            uint32_t phy = (address >> 8) & 0x1F, reg = address & 0x1F;
            Window &m = window[phy];
            // A command value of 0x101 is taken as a write, and any other value as a read.
            // Example: mmd_write(2, 7, 0x8075, 0xA000) writes 13←7, 14←0x8075, 13←0x4007,
            // 14←0xA000, and these collapse into the single line "X 0x2 7 0x8075 0xa000".
            if (w.value == 0x101 && reg == 13) {
                // With bit 14 clear, the write selects a device for the register-14 write that
                // follows; with bit 14 set, the device is kept and the next register-14 write is
                // data. data_next is not cleared after a data line, so a further data write in the
                // same window also prints.
                m.data_next = data & 0x4000;
                if (!m.data_next)
                    m.device = data & 0x1F;
            } else if (w.value == 0x101 && reg == 14) {
                if (m.data_next)
                    out.push_back(text("X 0x%x %u 0x%x 0x%x", phy, m.device, m.reg, data));
                else
                    m.reg = data;
            } else if (w.value == 0x101) {
                // Plain register writes, including those sent to the broadcast PHY 0x1F.
                out.push_back(text("M 0x%x 0x%x 0x%x", phy, reg, data));
            } else if (reads && reg != 14) {
                out.push_back(text("R 0x%x 0x%x", phy, reg));
            }
        } else if (w.addr == TX_RING_BASE || w.addr == RX_RING_BASE) {
            out.push_back(text("W 0x%08x *", w.addr));
        } else {
            out.push_back(text("W 0x%08x 0x%x", w.addr, w.value));
        }
    }
    return out;
}

// The expected trace, built from the tables.
struct Trace {
    std::vector<std::string> lines;
    void w(uint32_t addr, uint32_t value) { lines.push_back(text("W 0x%08x 0x%x", addr, value)); }
    void ring(uint32_t addr) { lines.push_back(text("W 0x%08x *", addr)); }
    // Offsets from ESS_BASE and EDMA_BASE; the absolute address is printed with eight hex digits.
    void ess(uint32_t offset, uint32_t value) { w(ESS_BASE + offset, value); }
    void edma(uint32_t offset, uint32_t value) { w(EDMA_BASE + offset, value); }
    void m(uint32_t phy, uint32_t reg, uint32_t value) {
        lines.push_back(text("M 0x%x 0x%x 0x%x", phy, reg, value));
    }
    void x(uint32_t phy, uint32_t device, uint32_t reg, uint32_t value) {
        lines.push_back(text("X 0x%x %u 0x%x 0x%x", phy, device, reg, value));
    }
};

// Appears once at the start of common and once inside every calibrate, so a common trace holds one
// pair more than it has calibrations.
void ess_reset(Trace &t) {
    t.w(0x01812008, 1);
    t.w(0x01812008, 0);
}

// One calibration as it appears on the bus: writes to PHY 5 registers 0 and 0x1A on either side of
// an ess_reset. psgmii runs it once at the start and again after each failed self-test round.
void calibrate(Trace &t) {
    t.m(5, 0, 0x5B);
    t.m(5, 0, 0x1B);
    t.m(5, 0, 0x5B);
    t.m(5, 0x1A, 0x2230);
    ess_reset(t);
    t.m(5, 0x1A, 0x3230);
    t.m(5, 0, 0x5F);
}

// For each port, sets bit 21 at 0x660 + 12 × (port + 1), so port 0 gives 0x66C and port 3 gives
// 0x690. It then runs the same six writes on each port's PHY and last on the broadcast address
// 0x1F.
void self_test_round(Trace &t, const EthBoardConfig &c) {
    for (uint32_t i = 0; i < c.port_count; i++)
        t.ess(0x660 + 12 * (c.ports[i] + 1), 1u << 21);
    auto run = [&](uint32_t phy) {
        t.m(phy, 0, 0x9000);
        t.m(phy, 0, 0x4140);
        t.x(phy, 7, 0x8029, 0);
        t.x(phy, 7, 0x8029, 3);
        t.x(phy, 7, 0x8020, 0xA000);
        t.m(phy, 0, 0x1840);
    };
    for (uint32_t i = 0; i < c.port_count; i++)
        run(c.ports[i]);
    run(0x1F);
}

// Each failed round adds one self_test_round and one calibrate before the passing round; common
// uses the default of zero. After the passing round, the broadcast MMD registers are cleared. Each
// port then has its bit 21 cleared, its 0x8028 value set back to 0x1F and register 0 written with
// 0x9200.
void psgmii(Trace &t, const EthBoardConfig &c, unsigned failing_rounds = 0) {
    t.w(0x0009878C, 0x2803);
    t.w(0x0009809C, 0x4ADA);
    t.w(0x0009809C, 0xADA);
    calibrate(t);
    t.m(4, 0x1F, 0x8500);
    for (uint32_t i = 0; i < c.port_count; i++)
        t.x(c.ports[i], 7, 0x8028, 0x801F);
    t.m(0x1F, 0, 0x1840);
    t.x(0x1F, 7, 0x8021, 0x3000);
    t.x(0x1F, 7, 0x8062, 0x5E0);
    t.m(0x1F, 0x10, 0x6800);
    for (unsigned r = 0; r < failing_rounds; r++) {
        self_test_round(t, c);
        calibrate(t);
    }
    self_test_round(t, c);
    t.x(0x1F, 7, 0x8021, 0);
    t.x(0x1F, 7, 0x8029, 0);
    t.x(0x1F, 7, 0x8020, 0);
    t.m(0x1F, 0x10, 0x6860);
    for (uint32_t i = 0; i < c.port_count; i++) {
        t.ess(0x660 + 12 * (c.ports[i] + 1), 0);
        t.x(c.ports[i], 7, 0x8028, 0x1F);
        t.m(c.ports[i], 0, 0x9200);
    }
}

// Two passes write the same four offsets, but only the first pass also clears 0xA18, 0x404 and
// 0x284, so those three come right after the first 0x218 write. The two ring-base writes are
// recorded as "*".
void edma_setup(Trace &t) {
    for (uint32_t o : {0x300u, 0x340u, 0x214u, 0x218u})
        t.edma(o, 0);
    for (int twice = 0; twice < 2; twice++) {
        t.edma(0x200, 0xFF);
        t.edma(0x208, 0xFFFF);
        t.edma(0x210, 0x1FFF);
        t.edma(0x218, 1);
        if (!twice) {
            t.edma(0xA18, 0);
            t.edma(0x404, 0);
            t.edma(0x284, 0);
        }
    }
    t.edma(0xC08, 0);
    t.edma(0x280, 0x100C8);
    t.edma(0x404, 0x01000105);
    t.edma(0x894, 1);
    t.edma(0xA14, 0x1008);
    t.edma(0xA18, 2);
    t.ring(TX_RING_BASE);
    t.edma(0x460, 0);
    t.edma(0x240, 0);
    t.edma(0x41C, 8);
    t.ring(RX_RING_BASE);
    // 16 goes in the low half and 0x604 in the high half, giving 0x06040010, because << binds
    // tighter than |.
    t.edma(0xA10, 16 | 0x604 << 16);
    t.edma(0x408, 0);
    t.edma(0x400, 0x10000);
}

// Mode 5 writes 0x8C, 0x90, 0x34 and 0x690. Every other mode writes 0x140000 to the six port slots
// 0x660 to 0x69C, then two words per port at 0x970 + 8 × port; ports 0 and 5 get 0x1E444444 and
// the others 0x1E004444.
void switch_setup(Trace &t, uint32_t mode) {
    t.ess(0x624, 0x3E3E3E);
    t.ess(0x7C, 0x72);
    if (mode == 5) {
        t.ess(0x8C, 0x7E);
        t.ess(0x90, 0x7E);
        t.ess(0x34, 0x100000);
        t.ess(0x690, 0x34006F);
    } else {
        for (uint32_t p = 0; p <= 5; p++)
            t.ess(0x660 + 12 * p, 0x140000);
        for (uint32_t p = 0; p <= 5; p++) {
            t.ess(0x970 + 8 * p, p == 0 || p == 5 ? 0x1E444444 : 0x1E004444);
            t.ess(0x974 + 8 * p, 0x1C6);
        }
    }
    t.ess(0x7C, 0x7E);
    t.ess(0x30, 1);
    t.ess(0x624, 0x7F7F7F);
}

// Writes sixteen identical words at 0x840 to 0x87C. It then moves 0x404 from setup's 0x01000105 to
// 0x01000125, and 0xA18 from 2 to 0xFF02.
void edma_start(Trace &t) {
    t.edma(0x9B0, 15);
    for (uint32_t i = 0; i < 16; i++)
        t.edma(0x840 + 4 * i, 0x64206420);
    t.edma(0x404, 0x01000125);
    t.edma(0xA18, 0xFF02);
}

// Expected start for the PSGMII variants, in order: reset, PSGMII bring-up passing at the first
// try, EDMA setup, switch setup by the config's mode, EDMA start, then per-port writes. ports[0]
// gets 0x14047E at 0x660, and every further port gets 0x140401 at 0x660 + 12 × port, without the
// +1 the self-test adds; port 2, for example, lands at 0x678.
void common(Trace &t, const EthBoardConfig &c, uint32_t hw) {
    ess_reset(t);
    t.w(0x01826000, 1);
    t.w(0x00090040, 0x150FF);
    psgmii(t, c);
    edma_setup(t);
    switch_setup(t, c.mode);
    edma_start(t);
    t.ess(0x618, 1);
    t.ess(0x624, 0x7F7F7F7F);
    t.ess(0x7C, 0x7E);
    t.ess(0x660, 0x14047E);
    for (uint32_t i = 1; i < c.port_count; i++)
        t.ess(0x660 + 12 * c.ports[i], 0x140401);
    // 0x69C is port 5's slot in the 0x660 + 12 × port layout; variant 246 leaves it unwritten.
    if (hw != 246)
        t.ess(0x69C, 0x40400);
    t.ess(0x60C, 0x80000001);
}

// The RGMII start has no PSGMII bring-up and no switch_setup. It writes each of the two 0x9809C
// values four times rather than once.
void start_235(Trace &t) {
    t.w(TLMM_GPIO_CFG(6), 0x4806);
    t.w(TLMM_GPIO_CFG(7), 0x4806);
    for (uint32_t g = 36; g <= 43; g++)
        t.w(TLMM_GPIO_CFG(g), 0x49C6);
    t.w(TLMM_GPIO_IO(9), GPIO_OUT_HIGH);
    t.w(0x01953000, 2);
    t.ess(0x04, 0x1000000);
    t.ess(0x808, 0x7F007F);
    t.ess(0x90, 0x7D);
    t.w(0x000981B4, 0x2200);
    t.w(0x00098288, 0x8380);
    t.ess(0x78C, 0x2803);
    for (int i = 0; i < 4; i++)
        t.w(0x0009809C, 0x4ADA);
    for (int i = 0; i < 4; i++)
        t.w(0x0009809C, 0xADA);
    edma_setup(t);
    edma_start(t);
    t.ess(0x7C, 0x7E);
}

// Configures GPIOs 22 to 33. It then makes three write pairs to PHY 4, writing register 0x1D with
// the first number of each pair and 0x1E with the second. switch_setup's mode-5 branch is used
// whatever the config holds.
void start_244(Trace &t) {
    t.w(TLMM_GPIO_CFG(22), 0x1C6);
    t.w(TLMM_GPIO_CFG(33), 0x1C6);
    for (uint32_t g = 23; g <= 32; g++)
        t.w(TLMM_GPIO_CFG(g), 0x1CA);
    for (auto [reg, value] : {std::pair{5u, 0x2D47u}, {0x0Bu, 0xBC40u}, {0u, 0x82EEu}}) {
        t.m(4, 0x1D, reg);
        t.m(4, 0x1E, value);
    }
    t.w(0x01953000, 1);
    t.ess(0x04, 0x400);
    edma_setup(t);
    switch_setup(t, 5);
    edma_start(t);
    t.ess(0x7C, 0x7E);
}

// Each test starts with the EDMA powered on, MDIO PHY base 0 and no board LED table; TearDown
// stops the EDMA.
class EthStart : public SimLoader {
protected:
    void SetUp() override {
        SimLoader::SetUp();
        // The LEDs are the board tables' (their own tests): none here.
        board_table = nullptr;
        mdio_phy_base = 0;
        edma_power_on();
    }
    void TearDown() override { edma_stop(); }
};

// One parametrised start: the variant number given to the simulator, the builder of the expected
// trace, and the timers the start must leave queued, in queue order.
struct VariantCase {
    const char *name;
    uint32_t hw;
    void (*expect)(Trace &);
    std::vector<std::pair<uint32_t, uint32_t>> timers; // code, ms after posting
};

// Timer codes with their delay after posting. Every case that starts Ethernet expects these two,
// and the 244 case adds 0x3008 at 1500 ms.
const std::vector<std::pair<uint32_t, uint32_t>> LED_TIMERS = {{0x3009, 500}, {0x3005, 1000}};

// Variant 249 and the unknown variant 1 expect an empty trace and no timers, and so, through the
// edma_running check, an engine that is not running.
const VariantCase variant_cases[] = {
    {"227 C0", 227, [](Trace &t) { common(t, eth_board_configs[0], 227); }, LED_TIMERS},
    {"229 C1", 229, [](Trace &t) { common(t, eth_board_configs[1], 229); }, LED_TIMERS},
    {"236 C2", 236, [](Trace &t) { common(t, eth_board_configs[2], 236); }, LED_TIMERS},
    {"237 C2", 237, [](Trace &t) { common(t, eth_board_configs[2], 237); }, LED_TIMERS},
    {"258 C2", 258, [](Trace &t) { common(t, eth_board_configs[2], 258); }, LED_TIMERS},
    {"262 C2", 262, [](Trace &t) { common(t, eth_board_configs[2], 262); }, LED_TIMERS},
    {"246 C3 without port 5 lookup", 246, [](Trace &t) { common(t, eth_board_configs[3], 246); },
     LED_TIMERS},
    {"247 C2 advertising no 1000BASE-T on PHYs 2 and 3", 247,
     [](Trace &t) {
         // Variant 247 first clears register 9 and writes 0x9200 to register 0 on PHYs 2 and 3,
         // before the common start.
         for (uint32_t phy : {2u, 3u}) {
             t.m(phy, 9, 0);
             t.m(phy, 0, 0x9200);
         }
         common(t, eth_board_configs[2], 247);
     },
     LED_TIMERS},
    {"235 C4 RGMII", 235, start_235, LED_TIMERS},
    {"244 C5 SGMII with the link poll",
     244,
     start_244,
     {{0x3009, 500}, {0x3005, 1000}, {0x3008, 1500}}},
    {"249 stays off", 249, [](Trace &) {}, {}},
    {"an unknown variant stays off", 1, [](Trace &) {}, {}},
};

// Makes gtest print each parameter by its case name.
void PrintTo(const VariantCase &c, std::ostream *os) { *os << c.name; }

class EthVariants : public EthStart, public ::testing::WithParamInterface<VariantCase> {};

TEST_P(EthVariants, StartWritesTheTablesSequence) {
    const VariantCase &c = GetParam();
    SimEnvironment env;
    env.variant(c.hw, 0);
    uint32_t start = 0;
    // Only writes made inside the lambda are captured. start is read inside it, so start bounds
    // every timer that eth_board_init posts.
    auto got = register_writes([&] {
        start = timer_now_ms();
        EXPECT_EQ(eth_board_init(), 0);
    });
    Trace want;
    c.expect(want);
    EXPECT_EQ(decode(got), want.lines);
    // Each timer is due its time after the moment it was posted, during
    // the start.
    const uint32_t end = timer_now_ms();
    std::vector<std::string> posted;
    // A queued timer matches when its code equals an entry's code and its due time lies between
    // start + after and end + after, meaning it was posted during the start. Example: start 100,
    // end 130 and due 630 match a 500 ms entry. An unmatched timer shows as "?", and the list is
    // compared in order.
    for (msg_buffer *b = timer_Queue.head; b; b = b->next) {
        std::string match = "?";
        for (const auto &[code, after] : c.timers)
            if (b->code == code && b->due - start >= after && b->due - end <= after)
                match = text("0x%x@%u", code, after);
        posted.push_back(match);
    }
    std::vector<std::string> want_timers;
    for (const auto &[code, after] : c.timers)
        want_timers.push_back(text("0x%x@%u", code, after));
    EXPECT_EQ(posted, want_timers);
    // Only cases that start Ethernet list timers, so the engine must be running exactly when
    // timers are expected.
    EXPECT_EQ(edma_running(), !c.timers.empty());
    EXPECT_EQ(sim::console_take_output(), "");
}

INSTANTIATE_TEST_SUITE_P(Variants, EthVariants, ::testing::ValuesIn(variant_cases),
                         case_name<::testing::TestParamInfo<VariantCase>>);

TEST_F(EthStart, SelfTestFailingTwiceCalibratesAgainAndPassesInTheThirdRound) {
    // Port 3 fails alone in the first round, port 4 together in the second.
    sim::phy_self_test_script({1u << 3, 1u << (4 + 8)});
    const EthBoardConfig &c = eth_board_configs[1];
    uint32_t rounds = 0;
    // psgmii_self_test returns how many rounds it ran: here two failures and the pass.
    auto got = register_writes([&] { rounds = psgmii_self_test(c); });
    EXPECT_EQ(rounds, 3u);
    EXPECT_EQ(sim::phy_self_test_rounds(), 3u);
    Trace all;
    psgmii(all, c, 2);
    // The self-test's part of the whole PSGMII start: after the first
    // calibration, up to the test's end.
    Trace before;
    before.w(0x0009878C, 0x2803);
    before.w(0x0009809C, 0x4ADA);
    before.w(0x0009809C, 0xADA);
    calibrate(before);
    // Drops the four bring-up lines before the self-test, and the 1 + 3 × port_count writes after
    // it: the 0x6860 write plus each port's three restore writes. The three broadcast MMD clears
    // stay in.
    std::vector<std::string> want(all.lines.begin() + long(before.lines.size()),
                                  all.lines.end() - long(1 + 3 * c.port_count));
    EXPECT_EQ(decode(got), want);
}

TEST_F(EthStart, SelfTestGivesUpAfterAHundredRounds) {
    // 200 failing entries outlast the round limit, so the limit is what ends the test, and it is
    // also the count returned.
    sim::phy_self_test_script(std::vector<uint32_t>(200, 1u << (3 + 8)));
    EXPECT_EQ(psgmii_self_test(eth_board_configs[1]), PSGMII_SELF_TEST_ROUNDS);
    EXPECT_EQ(sim::phy_self_test_rounds(), PSGMII_SELF_TEST_ROUNDS);
}

TEST_F(EthStart, CalibrationNotReadySaysSoAndGoesOn) {
    // Both the PHY and the PSGMII side report calibration as not ready. psgmii_calibrate prints
    // one line for each and returns normally.
    sim::phy_set_calibrated(false);
    sim::psgmii_set_calibrated(false);
    psgmii_calibrate();
    EXPECT_EQ(sim::console_take_output(),
              "qca8075 PSGMII PLL_VCO_CALIB Not Ready\r\nPSGMII PLL_VCO_CALIB Not Ready\r\n");
}

// One detection scenario: the sub-revision passed to qca8075_detect, where the PHY model answers,
// the expected result, whether PHY address 0x18 register 2 gets read, and mdio_phy_base
// afterwards.
struct DetectCase {
    const char *name;
    uint32_t sub;
    uint32_t phy_base; // where the model answers
    int result;
    bool probes_high; // reads at base 0x18
    uint32_t base_after;
};

// Sub-revisions 0 and 1 probe 0x18; with the model at 0, sub 1 ends on base 0. Sub 2 tries only
// base 0, so with the model at 0x18 detection fails with -1.
const DetectCase detect_cases[] = {
    {"sub 0 finds the PHY at 0x18", 0, 0x18, 0, true, 0x18},
    {"sub 1 falls back to base 0", 1, 0, 0, true, 0},
    {"sub 2 never probes 0x18", 2, 0x18, -1, false, 0},
    {"sub 2 finds the PHY at 0", 2, 0, 0, false, 0},
};

void PrintTo(const DetectCase &c, std::ostream *os) { *os << c.name; }

class PhyDetect : public EthStart, public ::testing::WithParamInterface<DetectCase> {};

TEST_P(PhyDetect, BaseBySubRevision) {
    const DetectCase &c = GetParam();
    sim::phy_set_base(c.phy_base);
    int result = 0;
    // Reads are decoded too, so the ID probe at 0x18 appears as "R 0x18 0x2".
    auto ops = decode(register_writes([&] { result = qca8075_detect(c.sub); }), true);
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(mdio_phy_base, c.base_after);
    bool high = false;
    for (const std::string &op : ops)
        if (op == "R 0x18 0x2")
            high = true;
    EXPECT_EQ(high, c.probes_high);
    // A failed detection prints the not-found message with the all-ones ID that reads from an
    // empty address return.
    if (c.result) {
        EXPECT_EQ(sim::console_take_output(),
                  "\r\nCould not detect QCA8075 on the mdio bus.\r\nMalibu ID FFFFFFFF\r\n");
    }
}

INSTANTIATE_TEST_SUITE_P(SubRevisions, PhyDetect, ::testing::ValuesIn(detect_cases),
                         case_name<::testing::TestParamInfo<DetectCase>>);

TEST_F(EthStart, DetectedRevisionB0GetsItsSettingsOnEveryCopperPort) {
    // With this ID, detection writes PHY 5's MMD 1 register 0x6D and two MMD 3 registers on each
    // of PHYs 0 to 4.
    sim::phy_set_id(0x004DD0B0);
    ASSERT_EQ(qca8075_detect(2), 0);
    EXPECT_EQ(sim::phy_mmd(5, 1, 0x6D), 0x220C);
    for (uint32_t phy = 0; phy <= 4; phy++) {
        EXPECT_EQ(sim::phy_mmd(phy, 3, 0x804E), 0x7062) << phy;
        EXPECT_EQ(sim::phy_mmd(phy, 3, 0x8005), 0x4000) << phy;
    }
}

TEST_F(EthStart, HaltStopsTheEngineAndTheCpuPortAndFreesThe244Pins) {
    // The environment is shared by both variants. edma_power_on is repeated before each start
    // because halt stops the engine.
    SimEnvironment env;
    for (uint32_t hw : {236u, 244u}) {
        env.variant(hw, 0);
        edma_power_on();
        eth_board_init();
        Trace t;
        // Halt repeats the first pass of the setup writes, sets 0xA18 and 0x404 back to their
        // setup values, and writes 0x72 to 0x7C and 0 to 0x9B0. For 244 it also sets GPIOs 22 to
        // 33 to 0x1C0.
        for (uint32_t o : {0x300u, 0x340u, 0x214u, 0x218u})
            t.edma(o, 0);
        t.edma(0x200, 0xFF);
        t.edma(0x208, 0xFFFF);
        t.edma(0x210, 0x1FFF);
        t.edma(0x218, 1);
        t.edma(0xA18, 2);
        t.edma(0x404, 0x01000105);
        t.ess(0x7C, 0x72);
        t.edma(0x9B0, 0);
        if (hw == 244)
            for (uint32_t g = 22; g <= 33; g++)
                t.w(TLMM_GPIO_CFG(g), 0x1C0);
        EXPECT_EQ(decode(register_writes([] { eth_halt(); })), t.lines) << hw;
        EXPECT_FALSE(edma_running());
    }
}

// Each step sets PHY 4 register 0x11 and polls once. The port-status register is written only when
// the status key differs from the one before, so two 0xAC00 polls write once. 100 full and 100
// half both write 0x7d because they are different keys.
TEST_F(EthStart, LinkPollWritesThePortStatusOncePerKey) {
    SimEnvironment env;
    env.variant(244, 0);
    eth_board_init();
    struct Step {
        uint16_t status; // PHY 4 register 0x11
        std::vector<std::string> writes;
    };
    const Step steps[] = {
        {0xFFFF, {}}, // no PHY
        {0xA000, {}}, // no link
        {0xAC00, {"W 0x0c000090 0x7e"}}, // 1000 full
        {0xAC00, {}},
        {0x6C00, {"W 0x0c000090 0x7d"}}, // 100 full
        {0x4C00, {"W 0x0c000090 0x7d"}}, // 100 half: the same value, another key
        {0x0C00, {"W 0x0c000090 0x7c"}}, // 10 half
        {0x0C00, {}},
    };
    for (const Step &s : steps) {
        sim::phy_set_reg(4, 0x11, s.status);
        EXPECT_EQ(decode(register_writes([] { eth_link_poll(); })), s.writes)
            << std::hex << s.status;
    }
}

} // namespace
