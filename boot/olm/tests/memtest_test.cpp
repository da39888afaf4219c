// The RAM tests on a small RAM (a stored block's RAM size just above the
// loader's own memory), with faulty cells injected by the simulated board.
#include <regex>
#include <string>
#include <vector>

#include "board/memtest.h"
#include "board/mmio.h"
#include "sim_fixture.h"
#include "store/config.h"

namespace {

using namespace olm;

constexpr uint32_t FIRST_FREE = 0x882540E8;

// The console's arguments of a test command.
struct Args {
    std::vector<std::string> words;
    std::vector<char *> argv;
    explicit Args(std::vector<std::string> w) : words(std::move(w)) {
        for (std::string &s : words)
            argv.push_back(s.data());
        argv.push_back(nullptr);
    }
    int argc() const { return int(words.size()); }
};

size_t count(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1))
        n++;
    return n;
}

class Memtest : public SimLoader {
protected:
    // A stored configuration block: version 3, then the RAM size.
    uint32_t block[3] = {3, 0, 0};

    void ram_ends_at(uint32_t end) {
        block[1] = end - RAM_PHYS_BASE;
        loader_state.config = reinterpret_cast<ConfigBlock *>(block);
    }
    void TearDown() override { loader_state.config = nullptr; }

    std::string run(int (*test)(int, char **), std::vector<std::string> words) {
        Args a(std::move(words));
        EXPECT_EQ(test(a.argc(), a.argv.data()), 0);
        return sim::console_take_output();
    }
};

// The shift register of new_memtest4 as the test keeps it.
struct ShiftRegister {
    uint32_t s = MEMTEST4_SEED;
    uint32_t step() {
        s = s << 1 | (1 ^ ((s >> 2) & 1) ^ ((s >> 27) & 1));
        return s & 0xFFFF;
    }
    std::vector<uint32_t> masks() {
        std::vector<uint32_t> m;
        for (unsigned i = 0; i < MEMTEST4_ROUNDS; i++) {
            step();
            step();
            m.push_back((step() << 2) & 0xFFFF);
        }
        return m;
    }
};

std::string round_line(uint32_t i, uint32_t start, uint32_t init, uint32_t pattern) {
    char line[96];
    snprintf(line, sizeof line, "\r\n[test4] loop %u start 0x%X (init 0x%X, pattern 0x%X)  ", i,
             start, init, pattern);
    return line;
}

// One case, and the first of the binary to run the test: the register
// carries over from run to run, so the runs go in this order from the
// power-on value.
TEST_F(Memtest, NewMemtest4FollowsItsShiftRegisterAndReportsBothErrorKinds) {
    constexpr uint32_t START = 0x88260000;
    ShiftRegister model;

    // Eight blocks of 8 KiB from the first 64 KiB boundary above the
    // loader's memory plus 64 KiB.
    ram_ends_at(0x88284000);
    std::vector<uint32_t> m = model.masks();
    std::string out = run(new_memtest4, {"new_memtest4", "2"});
    EXPECT_EQ(out, round_line(1, START, model.s, m[0]) + round_line(2, START, model.s, m[1]));

    // A stuck cell reads wrong twice; a flaky one only once.
    m = model.masks();
    const uint32_t stuck = (START + 0x2000 + 0x100) ^ m[0];
    sim::ram_stick_bits(stuck, 0x1, 0x1);
    out = run(new_memtest4, {"new_memtest4", "x"});
    char want[128];
    snprintf(want, sizeof want,
             "\r\n[test4] <FFFF-Write-ERROR> 0x%X=0xFFFF0001 - 0xFFFF0000  (0xFFFF0000) ", stuck);
    EXPECT_EQ(out, round_line(1, START, model.s, m[0]) + want);
    sim::ram_faults_clear();

    m = model.masks();
    const uint32_t flaky = (START + 0x4000 + 0x40) ^ m[0];
    sim::ram_flaky_read(flaky, 0x00010000);
    out = run(new_memtest4, {"new_memtest4", "1"});
    snprintf(want, sizeof want,
             "\r\n[test4] <FFFF-Read-ERROR> 0x%X=0xFFFE0000/0xFFFF0000 - 0xFFFF0000 (0xFFFF0000) ",
             flaky);
    EXPECT_EQ(out, round_line(1, START, model.s, m[0]) + want);

    // Without a count 1024 rounds run, and never more; with two arguments
    // none (and the register stays as it is). One block is enough here.
    ram_ends_at(START + 0x6000);
    m = model.masks();
    out = run(new_memtest4, {"new_memtest4"});
    EXPECT_EQ(count(out, "[test4] loop "), size_t(MEMTEST4_ROUNDS));
    EXPECT_NE(out.find(round_line(MEMTEST4_ROUNDS, START, model.s, m[MEMTEST4_ROUNDS - 1])),
              std::string::npos);
    m = model.masks();
    out = run(new_memtest4, {"new_memtest4", "5000"});
    EXPECT_EQ(count(out, "[test4] loop "), size_t(MEMTEST4_ROUNDS));
    EXPECT_EQ(run(new_memtest4, {"new_memtest4", "1", "2"}), "");
    m = model.masks();
    EXPECT_EQ(run(new_memtest4, {"new_memtest4", "1"}), round_line(1, START, model.s, m[0]));
}

TEST_F(Memtest, RangeEndsAtTheBlocksRamSizeInsideTheRamWindow) {
    struct Case {
        uint32_t ram_size, end;
    } cases[] = {
        {0x10000000, 0x90000000}, // all of RAM
        {0x20000000, 0x90000000}, // a block that claims more than there is
        {0xFFFFFFFF, 0x90000000}, // and where the sum wraps
        {0x08258002, 0x88258000}, // whole words only
        {0x01000000, 0x81000000}, // below the loader's own memory
        {0, 0x80000000},
    };
    for (const Case &c : cases) {
        block[1] = c.ram_size;
        loader_state.config = reinterpret_cast<ConfigBlock *>(block);
        MemtestRange r = memtest_range();
        EXPECT_EQ(r.start, FIRST_FREE);
        EXPECT_EQ(r.end, c.end) << std::hex << c.ram_size;
    }
}

TEST_F(Memtest, ShortTestPassesMarksEveryFourMibAndStopsAtTheFirstBadWord) {
    ram_ends_at(0x88400010);
    EXPECT_EQ(short_memtest(), 0);
    EXPECT_EQ(sim::console_take_output(), ".*") << "0x88400000 is the one 4 MiB mark";
    EXPECT_EQ(mem_read32(0x8830000C), 0x8830000Cu);

    sim::ram_stick_bits(0x88300000, 0x1, 0x1);
    sim::ram_stick_bits(0x88300100, 0x1, 0x1);
    EXPECT_EQ(short_memtest(), 1);
    EXPECT_EQ(sim::console_take_output(), ".[short_memtest] failed on 0x88300000 - 0x88300001\r\n");
}

TEST_F(Memtest, NothingRunsWhenRamEndsBelowTheFirstFreeAddress) {
    ram_ends_at(0x81000000);
    mem_write32(FIRST_FREE, 0x5A5A5A5A);
    EXPECT_EQ(short_memtest(), 0);
    EXPECT_EQ(sim::console_take_output(), "");
    run(new_memtest, {"new_memtest", "1"});
    EXPECT_EQ(run(new_memtest4, {"new_memtest4", "1"}).find("ERROR"), std::string::npos);
    EXPECT_EQ(mem_read32(FIRST_FREE), 0x5A5A5A5Au) << "nothing written";
}

TEST_F(Memtest, NewMemtestRoundsFollowItsArgument) {
    ram_ends_at(0x88256000);
    struct Case {
        std::vector<std::string> words;
        size_t patterns; // printed pattern headers
    } cases[] = {
        {{"new_memtest", "0x2"}, 16},
        {{"new_memtest", "two"}, 8},
        {{"new_memtest", "0"}, 0},
        {{"new_memtest", "1", "2"}, 0},
    };
    for (const Case &c : cases) {
        std::string out = run(new_memtest, c.words);
        EXPECT_EQ(count(out, "\r\n0x"), c.patterns) << c.words[1];
        EXPECT_EQ(count(out, "."), 21 * c.patterns) << c.words[1];
        if (c.patterns) {
            EXPECT_EQ(out.substr(0, 15), "\r\n0xAAAAAAAA: .");
        }
    }
}

TEST_F(Memtest, CarriageReturnEndsNewMemtestWithAllLedsOff) {
    ram_ends_at(0x88256000);
    led_set(0xFF, 1);
    sim::console_feed("ab\r");
    // Without a count it runs until the carriage return: two steps, then
    // the end at the next.
    std::string out = run(new_memtest, {"new_memtest"});
    EXPECT_EQ(out, "\r\n0xAAAAAAAA: ..");
    for (unsigned i = 0; i < 8; i++)
        EXPECT_EQ(sim::led_state(i), 0u) << i;
}

TEST_F(Memtest, NewMemtestReportsEachBadWordAndSignalsOnTheLeds) {
    ram_ends_at(0x88256000);
    led_set(0xFF, 1);
    sim::led_events_clear();
    // A cell stuck at 1 in a word that the offsets 0 and 80 read back.
    const uint32_t bad = FIRST_FREE + 80 * 10;
    sim::ram_stick_bits(bad, 0x1, 0x1);
    std::string out = run(new_memtest, {"new_memtest", "1"});
    const char *wrong[] = {"0xAAAAAAAB - 0xAAAAAAAA", "0xFFFF0001 - 0xFFFF0000",
                           "0xF0F0F0F1 - 0xF0F0F0F0", "0x1 - 0x0"};
    EXPECT_EQ(count(out, "[test1] <ERROR> "), 8u) << out;
    for (const char *w : wrong)
        EXPECT_EQ(count(out, std::string("[test1] <ERROR> 0x88254408=") + w + "\r\n"), 2u)
            << w << "\n"
            << out;
    const auto &ev = sim::led_events();
    ASSERT_FALSE(ev.empty());
    EXPECT_EQ(ev[0].index, 0u);
    EXPECT_EQ(ev[0].state, 0u) << "the first error switches LED 0 off";
    // From then on every step toggles all LEDs.
    size_t led1 = 0;
    for (const auto &e : ev)
        led1 += e.index == 1;
    EXPECT_EQ(led1, size_t(8 * 21 - 1)) << "every step after the first";
}

} // namespace
