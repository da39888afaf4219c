// Interference bands against an independent Python reference, over the edge
// cases and a few hundred generated SNR tables.
#include <coex/measurement.h>

#include <gtest/gtest.h>

#include <array>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "peers.h"

namespace {

using Table = std::array<int8_t, dsl::kTones>;

// One input row for the reference: a name for failure messages, the line parameters, and the
// current and reference SNR tables with one int8_t per tone.
struct Case {
    std::string name;
    dsl::SLineParams params;
    Table cur, ref;
};

// Turns the case into one space-separated line (tone parameter, band plan, group size, then both
// tables as comma lists). As a side effect it runs compute_interference_bands, so the caller gets
// the result and table for exactly the serialised input.
std::string format(const Case &c, int *result, dsl::InterferenceTable *out) {
    std::ostringstream os;
    os << int(c.params.tone_param) << " " << int(c.params.band_plan) << " " << c.params.group_size
       << " ";
    for (size_t i = 0; i < c.cur.size(); ++i)
        os << (i ? "," : "") << int(c.cur[i]);
    os << " ";
    for (size_t i = 0; i < c.ref.size(); ++i)
        os << (i ? "," : "") << int(c.ref[i]);
    *result = dsl::compute_interference_bands(c.cur, c.ref, c.params, *out);
    return os.str();
}

// Builds the line the Python reference is expected to print: the return value, then start:stop for
// every table entry, with unused entries showing as 0:0.
std::string expected_line(int result, const dsl::InterferenceTable &t) {
    std::ostringstream os;
    os << result;
    for (const auto &b : t)
        os << (&b == &t[0] ? " " : " ") << b.start << ":" << b.stop;
    return os.str();
}

// Starting point for every case: both tables flat at level (40 by default), so there is no loss
// anywhere, with tone parameter 1 and band plan 9.
Case flat(const std::string &name, uint16_t group, int8_t level = 40) {
    Case c;
    c.name = name;
    c.params.tone_param = 1;
    c.params.band_plan = 9;
    c.params.group_size = group;
    c.cur.fill(level);
    c.ref.fill(level);
    return c;
}

// Lowers cur to db below ref over from..to inclusive, stopping at the last tone; with level 40,
// dip(c, 100, 120, 20) sets tones 100 to 120 to 20.
void dip(Case &c, unsigned from, unsigned to, int db) {
    for (unsigned t = from; t <= to && t < dsl::kTones; ++t)
        c.cur[t] = static_cast<int8_t>(c.ref[t] - db);
}

// EdgeCasesGiveTheDescribedBands picks these cases by index, so a new case belongs at the end.
std::vector<Case> edge_cases() {
    std::vector<Case> v;
    v.push_back(flat("no loss", 32));
    {
        Case c = flat("tone 0 above its reference", 32);
        c.cur[0] = 41;
        dip(c, 100, 120, 20);
        v.push_back(c);
    }
    {
        // group 8: 34.5 kHz per tone, about six tones per grid step.
        Case c = flat("a region in the grid step of the band before continues it", 8);
        dip(c, 60, 80, 20);
        dip(c, 82, 90, 20);
        v.push_back(c);
    }
    {
        Case c = flat("a region above the band before starts a new one", 8);
        dip(c, 60, 80, 20);
        dip(c, 95, 110, 20);
        v.push_back(c);
    }
    {
        Case c = flat("a narrow region open at the top is widened downwards", 32);
        dip(c, 489, 511, 20);
        v.push_back(c);
    }
    {
        Case c = flat("widening at the top reaching into the band before extends it", 32);
        dip(c, 480, 486, 20);
        dip(c, 489, 490, 20);
        v.push_back(c);
    }
    {
        Case c = flat("nine regions fill the table", 32);
        for (unsigned k = 0; k < 9; ++k)
            dip(c, 220 + 30 * k, 230 + 30 * k, 20);
        v.push_back(c);
    }
    {
        Case c = flat("a notch splits a region", 32);
        dip(c, 40, 90, 20); // 5.5 to 12.4 MHz across the 7 and 10 MHz notches
        v.push_back(c);
    }
    {
        Case c = flat("losses at or below half the largest are no band", 32);
        dip(c, 100, 110, 20);
        dip(c, 200, 210, 10);
        dip(c, 300, 310, 11);
        v.push_back(c);
    }
    {
        Case c = flat("a one-tone region inside is narrower than a grid step", 32);
        dip(c, 150, 150, 20);
        v.push_back(c);
    }
    {
        Case c = flat("tone spacing doubled", 16);
        c.params.tone_param = 2;
        dip(c, 100, 140, 15);
        v.push_back(c);
    }
    {
        Case c = flat("losses below 1.8 MHz are not looked at", 32);
        dip(c, 1, 12, 25);
        v.push_back(c);
    }
    return v;
}

// The fixed seed gives the same tables on every run, so a mismatch can be replayed.
std::vector<Case> generated(unsigned n) {
    std::mt19937 rng(20160122);
    auto uni = [&](int a, int b) { return std::uniform_int_distribution<int>(a, b)(rng); };
    std::vector<Case> v;
    // 32 is listed twice, so half the cases use group 32 and a quarter each use 8 and 16.
    static constexpr uint16_t kGroups[] = {8, 16, 32, 32};
    for (unsigned i = 0; i < n; ++i) {
        Case c = flat("generated " + std::to_string(i), kGroups[uni(0, 3)]);
        // uni(1, 4) == 4 doubles the tone spacing in about one case in four.
        c.params.tone_param = static_cast<uint8_t>(uni(1, 4) == 4 ? 2 : 1);
        for (unsigned t = 0; t < dsl::kTones; ++t) {
            c.ref[t] = static_cast<int8_t>(uni(20, 50));
            c.cur[t] = static_cast<int8_t>(c.ref[t] - uni(0, 3));
        }
        // About one case in 21 gets tone 0 above its reference, which edge case 1 shows makes the
        // result 1.
        if (uni(0, 20) == 0)
            c.cur[0] = static_cast<int8_t>(c.ref[0] + 1);
        // Adds up to ten regions of 1 to 41 tones with 4 to 30 dB loss. They may overlap, and dip
        // cuts off any region that runs past the last tone.
        int regions = uni(0, 10);
        for (int r = 0; r < regions; ++r) {
            unsigned from = static_cast<unsigned>(uni(0, 511));
            dip(c, from, from + static_cast<unsigned>(uni(0, 40)), uni(4, 30));
        }
        v.push_back(c);
    }
    return v;
}

TEST(InterferenceBands, MatchThePythonReferenceOnEdgeCasesAndGeneratedTables) {
    std::vector<Case> cases = edge_cases();
    for (Case &c : generated(300))
        cases.push_back(std::move(c));
    std::string input;
    std::vector<std::string> want;
    for (const Case &c : cases) {
        int r;
        dsl::InterferenceTable t;
        input += format(c, &r, &t) + "\n";
        want.push_back(expected_line(r, t));
    }
    // All cases go to the reference in one run, one line each, and its output is compared line by
    // line in the same order.
    auto res = hgtest::run_python(COEX_TEST_DIR "/bands_reference.py", {}, input);
    ASSERT_EQ(res.status, 0) << res.out;
    std::istringstream got(res.out);
    std::string line;
    size_t i = 0, banded = 0;
    while (std::getline(got, line) && i < cases.size()) {
        EXPECT_EQ(want[i], line) << cases[i].name;
        // A line counts as banded unless it holds eight empty bands in a row. More than half must
        // be banded, so the generated tables really exercise the band search.
        banded += want[i].find(" 0:0 0:0 0:0 0:0 0:0 0:0 0:0 0:0") == std::string::npos;
        ++i;
    }
    // Fewer output lines than cases means the reference stopped early.
    EXPECT_EQ(i, cases.size());
    EXPECT_GT(banded, cases.size() / 2) << "the generated tables should mostly give bands";
}

TEST(InterferenceBands, EdgeCasesGiveTheDescribedBands) {
    auto cases = edge_cases();
    auto run = [&](size_t i) {
        dsl::InterferenceTable t;
        int r = dsl::compute_interference_bands(cases[i].cur, cases[i].ref, cases[i].params, t);
        return std::make_pair(r, t);
    };
    EXPECT_EQ(run(1).first, 1); // tone 0 above its reference
    auto [r2, cont] = run(2);
    EXPECT_EQ(r2, 0);
    EXPECT_NE(cont[0].stop, 0u);
    EXPECT_EQ(cont[1].stop, 0u) << "one band";
    auto [r3, split] = run(3);
    EXPECT_NE(split[1].stop, 0u) << "two bands";
    auto [r4, top] = run(4);
    // The narrow region open at the top is widened downwards to a band 200000 wide that ends at
    // 67400000.
    EXPECT_EQ(top[0].stop - top[0].start, 200000u);
    EXPECT_EQ(top[0].stop, 67400000u);
    // Nine separate regions fill the table, so the result is 1.
    EXPECT_EQ(run(6).first, 1); // table full
}

} // namespace
