/*
 * Checks the campaign library against a toy area whose sequences fail when they hold both 3 and 7.
 * Generation must be fixed by its seed. shrink must cut a failing sequence down to the steps the
 * failure needs, and walk a step through its simpler forms. run_isolated must turn each way a run
 * can end into a failing verdict whose text names the cause: a failing verdict, an exception, a
 * signal, an exit, or a hang past the timeout.
 */
#include <campaign/campaign.h>

#include <gtest/gtest.h>

#include <csignal>
#include <unistd.h>

namespace {

using campaign::Area;
using campaign::Json;
using campaign::Verdict;

// A sequence of numbers fails when it holds both 3 and 7, in any order.
Area pair_area() {
    Area a;
    a.name = "toy";
    a.generate = [](uint64_t seed) {
        campaign::Rng rng(seed);
        Json steps = Json::array();
        // Twelve steps of op "n", each with a value drawn from the seeded generator.
        for (int i = 0; i < 12; ++i)
            steps.push_back({{"op", "n"}, {"v", rng.range(0, 9)}});
        return steps;
    };
    a.run = [](const Json &steps) {
        bool three = false, seven = false;
        for (auto &s : steps) {
            // Any step may set either flag and order does not matter, so 7 before 3 fails as well.
            three |= s["v"] == 3;
            seven |= s["v"] == 7;
        }
        return three && seven ? Verdict::fail("3 and 7") : Verdict::pass();
    };
    return a;
}

TEST(CampaignCore, TheSameSeedDrawsTheSameSequence) {
    Area a = pair_area();
    EXPECT_EQ(a.generate(41), a.generate(41));
    // Seeds 41 and 42 must differ, so the generator does not ignore its seed.
    EXPECT_NE(a.generate(41), a.generate(42));
}

TEST(CampaignCore, ShrinkKeepsOnlyTheStepsTheFailureNeeds) {
    Area a = pair_area();
    Json failing = Json::array();
    for (int v : {1, 3, 5, 5, 8, 7, 2, 3, 9})
        failing.push_back({{"op", "n"}, {"v", v}});
    Verdict last;
    Json small = campaign::shrink(a, failing, 300, last);
    // Of the nine steps only one 3 and the 7 are needed; the second 3 and every other value can
    // go.
    ASSERT_EQ(small.size(), 2u) << small.dump();
    // last holds the verdict of the smallest failing run, so it is still a failure.
    EXPECT_FALSE(last.ok);
    EXPECT_FALSE(a.run(small).ok);
}

TEST(CampaignCore, ShrinkTriesTheSimplerFormsOfAStep) {
    Area a = pair_area();
    a.run = [](const Json &steps) {
        for (auto &s : steps)
            if (s["v"].get<int>() >= 4)
                return Verdict::fail("big");
        return Verdict::pass();
    };
    // Each step offers one simpler form, its value minus one, down to 0.
    a.simplify = [](const Json &step) {
        std::vector<Json> out;
        if (step["v"].get<int>() > 0)
            out.push_back({{"op", "n"}, {"v", step["v"].get<int>() - 1}});
        return out;
    };
    Verdict last;
    Json small = campaign::shrink(a, Json::array({{{"op", "n"}, {"v", 9}}}), 300, last);
    // 9 is walked down through 8, 7, 6 and 5 to 4; 3 would pass, so 4 is the smallest value that
    // still fails.
    EXPECT_EQ(small, Json::array({{{"op", "n"}, {"v", 4}}}));
}

struct Ending {
    const char *name;
    std::function<Verdict(const Json &)> run;
    const char *said;
};

class CampaignRunEnds : public testing::TestWithParam<Ending> {};

TEST_P(CampaignRunEnds, EveryWayARunEndsIsAVerdict) {
    Area a = pair_area();
    // One second keeps the Hangs case short, and its message must then say "within 1 s".
    a.timeout_s = 1;
    a.run = GetParam().run;
    // With no steps, s.at(5) in the Throws case throws, and the verdict must carry the text
    // expected for that case.
    Verdict v = campaign::run_isolated(a, Json::array());
    EXPECT_FALSE(v.ok);
    EXPECT_NE(v.what.find(GetParam().said), std::string::npos) << v.what;
}

INSTANTIATE_TEST_SUITE_P(
    Endings, CampaignRunEnds,
    testing::Values(Ending{"Fails", [](const Json &) { return Verdict::fail("broke"); }, "broke"},
                    Ending{"Throws", [](const Json &s) { return Verdict::fail(s.at(5).dump()); },
                           "does not fit"},
                    Ending{"Dies",
                           [](const Json &) {
                               ::raise(SIGKILL);
                               // Never reached: the process is killed first, which must be
                               // reported as signal 9.
                               return Verdict::pass();
                           },
                           "signal 9"},
                    Ending{"Exits",
                           [](const Json &) {
                               ::_exit(3);
                               return Verdict::pass();
                           },
                           "status 3"},
                    Ending{"Hangs",
                           [](const Json &) {
                               // pause returns only on a caught signal, so the run stays alive
                               // until the timeout ends it.
                               for (;;)
                                   ::pause();
                               return Verdict::pass();
                           },
                           "within 1 s"}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
