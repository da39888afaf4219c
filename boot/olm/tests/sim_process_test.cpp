// olm_sim as a process: console through pipes, virtual clock stepped over
// its control socket. Waiting is always for output or a reply, never for
// time to pass.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "olm_sim/process.h"

namespace {

std::vector<std::string> with(std::vector<std::string> extra) {
    return OlmSimProcess::virtual_clock(std::move(extra));
}

TEST(OlmSim, PrintsBannerAndPromptAndPollsUntilTheConsoleCloses) {
    OlmSimProcess sim({});
    ASSERT_TRUE(sim.wait_for("\r\n\r(Vek) Olm Revision: 1.11581\r\n\rDate: ")) << sim.output();
    ASSERT_TRUE(sim.wait_for("\r\n[SYSTEM:] CortexA9 \r\n")) << sim.output();
    ASSERT_TRUE(sim.wait_for("\r\n\r\nOlm_Vek >")) << sim.output();
    sim.type("abc");
    sim.close_console();
    EXPECT_EQ(sim.exit_status(), 0);
    EXPECT_NE(sim.errors().find("olm_sim: console closed"), std::string::npos) << sim.errors();
}

TEST(OlmSim, PostedTimerFiresOnTheVirtualClock) {
    char led_log[] = "/tmp/olm_sim_leds_XXXXXX";
    int fd = mkstemp(led_log);
    ASSERT_GE(fd, 0);
    close(fd);
    struct Remove {
        const char *path;
        ~Remove() { unlink(path); }
    } remove_log{led_log};
    std::string diag;
    {
        OlmSimProcess sim(with({"--pending-error=5", "--post-timer=0x3005,1000",
                                std::string("--led-log=") + led_log}));
        ASSERT_TRUE(sim.wait_for("Olm_Vek >")) << sim.output();
        sim.advance(500);
        sim.settle();
        EXPECT_EQ(sim.output().find("<ERROR"), std::string::npos) << "fired early";
        sim.advance(600);
        ASSERT_TRUE(sim.wait_for("\r\n<ERROR: no Config - USING Defaultconfig!>\r\n"))
            << sim.output();
        sim.advance(800);
        sim.settle();
        diag = sim.replies() + sim.output();
        // A round trip can be answered by the counter read that stamps an LED
        // event, before the event is logged: let the program end on its own.
        sim.close_console();
        EXPECT_EQ(sim.exit_status(), 0);
    }
    std::ifstream log(led_log);
    std::stringstream text;
    text << log.rdbuf();
    EXPECT_NE(text.str().find(" led 0 0\n"), std::string::npos) << text.str();
    EXPECT_NE(text.str().find(" led 1 1\n"), std::string::npos) << "blink pattern started:\n"
                                                                << text.str() << diag;
}

TEST(OlmSim, AutoloadWithoutAKernelShowsError3AndKeepsRunning) {
    OlmSimProcess sim(with({"--post-timer=0x3003,10000", "--post-timer=0x3005,11000"}));
    ASSERT_TRUE(sim.wait_for("Olm_Vek >"));
    sim.advance(11500);
    ASSERT_TRUE(sim.wait_for("<ERROR: FIRMWARE_ILLEGAL_CONFIG>")) << sim.output();
    sim.settle();
    sim.close_console();
    EXPECT_EQ(sim.exit_status(), 0);
}

struct InputCase {
    const char *name;
    const char *input;
    bool cancels;
};

class ConsoleInput : public ::testing::TestWithParam<InputCase> {};

TEST_P(ConsoleInput, FirstLineEndCancelsTheAutoload) {
    const InputCase &c = GetParam();
    // The built-in default "autoload" = "yes" arms the autoload.
    OlmSimProcess sim(with({"--pending-error=7", "--post-timer=0x3005,12000"}));
    ASSERT_TRUE(sim.wait_for("Olm_Vek >"));
    uint64_t sent = 0;
    for (const char *p = c.input; *p; p++) {
        sim.type(std::string(1, *p));
        sim.wait_rx(++sent);
    }
    sim.advance(13000);
    // A start without a kernel leaves error 3 instead of the 7 pending.
    ASSERT_TRUE(sim.wait_for("<ERROR: ")) << sim.output();
    sim.settle();
    bool started = sim.output().find("<ERROR: FIRMWARE_ILLEGAL_CONFIG>") != std::string::npos;
    EXPECT_EQ(started, !c.cancels) << sim.output();
}

INSTANTIATE_TEST_SUITE_P(Lines, ConsoleInput,
                         ::testing::Values(InputCase{"OtherCharacters", "x y", false},
                                           InputCase{"CarriageReturn", "x\r", true},
                                           InputCase{"LineFeed", "\n", true},
                                           InputCase{"NothingTyped", "", false}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(OlmSim, ResetEndsTheProcessWithItsOwnStatus) {
    OlmSimProcess sim(with({"--post-timer=0x3004,100"}));
    ASSERT_TRUE(sim.wait_for("Olm_Vek >"));
    sim.advance(200);
    EXPECT_EQ(sim.exit_status(), 64);
    EXPECT_NE(sim.errors().find("olm_sim: reset"), std::string::npos) << sim.errors();
}

TEST(OlmSim, BadOptionGivesUsage) {
    OlmSimProcess sim({"--bogus"});
    EXPECT_EQ(sim.exit_status(), 71);
    EXPECT_NE(sim.errors().find("usage: olm_sim"), std::string::npos);
}

} // namespace
