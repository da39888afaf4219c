// The Ethernet far end's impairments: the option's grammar, and what each
// does to frames toward the loader on the virtual clock.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "board/sim/eth_model.h"
#include "board/sim/sim.h"

namespace {

using namespace olm::sim;

// The expected fields for an accepted spec. Rows that are refused leave them at 0, and they go
// unchecked.
struct SpecCase {
    const char *spec;
    bool ok;
    unsigned loss = 0, dup = 0, reorder = 0, delay_min = 0, delay_max = 0;
};

// Specs are comma-separated key=value pairs. delay=N sets both bounds to N, and delay=A-B needs A
// <= B. A value of 101 is refused, as are an empty spec, an unknown key, a missing value and a
// trailing comma. seed is taken but not stored in these fields.
const SpecCase spec_cases[] = {
    {"", false},
    {"loss=5,dup=10,reorder=100", true, 5, 10, 100, 0, 0},
    {"delay=7", true, 0, 0, 0, 7, 7},
    {"delay=2-9,seed=42", true, 0, 0, 0, 2, 9},
    {"loss=101", false},
    {"loss=-1", false},
    {"delay=9-2", false},
    {"delay=", false},
    {"jitter=3", false},
    {"loss", false},
    {"loss=5,", false},
};

TEST(FarEnd, ImpairmentSpecsParseOrSayWhy) {
    for (const SpecCase &c : spec_cases) {
        Impairment im;
        std::string error;
        ASSERT_EQ(impairment_parse(c.spec, &im, &error), c.ok) << c.spec;
        if (!c.ok) {
            // A refused spec explains itself with "bad impairment". continue skips the field
            // checks that only apply to accepted specs.
            EXPECT_NE(error.find("bad impairment"), std::string::npos) << c.spec;
            continue;
        }
        EXPECT_EQ(im.loss, c.loss) << c.spec;
        EXPECT_EQ(im.duplicate, c.dup) << c.spec;
        EXPECT_EQ(im.reorder, c.reorder) << c.spec;
        EXPECT_EQ(im.delay_min_ms, c.delay_min) << c.spec;
        EXPECT_EQ(im.delay_max_ms, c.delay_max) << c.spec;
    }
}

class Impaired : public ::testing::Test {
protected:
    void SetUp() override {
        // The virtual clock moves only through clock_advance_ticks, so the delays below release
        // frames at exact points.
        clock_use_virtual();
        far_end_use_queue();
    }
    // Resets to no impairment so that a later test starts on a clean wire.
    void TearDown() override { far_end_impair({}); }

    static void impair(const char *spec) {
        Impairment im;
        std::string error;
        ASSERT_TRUE(impairment_parse(spec, &im, &error)) << error;
        far_end_impair(im);
    }
    // The first byte of each frame that reaches the loader now.
    static std::string arrived() {
        std::string out;
        Frame f;
        // Drains only the frames due at the current clock time; held frames stay queued.
        while (far_end_next(&f))
            out += char(f[0]);
        return out;
    }
    // Sends each mark as a one-byte frame, so arrived() can tell the frames apart.
    static void send(const char *marks) {
        for (const char *m = marks; *m; m++)
            far_end_to_loader(Frame{uint8_t(*m)});
    }
};

TEST_F(Impaired, LossDropsDuplicationDoublesDelayHoldsBack) {
    impair("loss=100");
    send("ab");
    EXPECT_EQ(arrived(), "");
    // A new impairment replaces the previous one: after loss=100, dup=100 delivers frames again.
    impair("dup=100");
    send("ab");
    EXPECT_EQ(arrived(), "aabb");
    impair("delay=5");
    send("ab");
    EXPECT_EQ(arrived(), "");
    // 4 ms is one short of delay=5, and the fifth ms releases both frames together.
    clock_advance_ticks(4 * TICKS_PER_MS);
    EXPECT_EQ(arrived(), "");
    clock_advance_ticks(TICKS_PER_MS);
    EXPECT_EQ(arrived(), "ab");
}

TEST_F(Impaired, ReorderingPutsAFrameBehindTheNextOrSendsItAloneLater) {
    impair("reorder=100");
    send("abc");
    // a is held, b passes and takes it along; c is held again.
    EXPECT_EQ(arrived(), "ba");
    // The last held frame has no follower to ride behind, so after enough clock time it is sent on
    // its own.
    clock_advance_ticks(50 * TICKS_PER_MS);
    EXPECT_EQ(arrived(), "c");
}

TEST_F(Impaired, TheSameSeedGivesTheSameWire) {
    auto run = [] {
        impair("loss=30,dup=30,reorder=30,seed=7");
        send("abcdefghijklmnop");
        clock_advance_ticks(100 * TICKS_PER_MS);
        return arrived();
    };
    std::string first = run();
    EXPECT_EQ(run(), first);
    // Two runs with the same seed must match, and the output must differ from the plain order, so
    // the impairments really acted.
    EXPECT_NE(first, "abcdefghijklmnop");
}

} // namespace
