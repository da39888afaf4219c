// olm_sim as a process: console through pipes, virtual clock stepped over
// its control socket. Waiting is always for output or a reply, never for
// time to pass.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <regex>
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
        // A variant without Ethernet: the Ethernet start posts the LED
        // timers of its own.
        OlmSimProcess sim(with({"--board=249", "--pending-error=5", "--post-timer=0x3005,1000",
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
        sim.advance(800);
        sim.settle();
        diag = sim.replies() + sim.output();
        // The second blink step ran in the pass before the last answer.
        sim.close_console();
        EXPECT_EQ(sim.exit_status(), 0);
    }
    std::ifstream log(led_log);
    std::stringstream text;
    text << log.rdbuf();
    // The heartbeat LED stays dark while the error blinks on LED 1 (this
    // board's LED table lights it at time 0; the blink puts it out).
    std::istringstream lines(text.str());
    for (std::string line; std::getline(lines, line);)
        EXPECT_FALSE(line.find(" led 0 1") != std::string::npos && line.rfind("0 ", 0) != 0)
            << text.str();
    EXPECT_NE(text.str().find(" led 1 1\n"), std::string::npos) << "blink pattern started:\n"
                                                                << text.str() << diag;
    EXPECT_NE(text.str().find(" led 1 0\n"), std::string::npos) << text.str() << diag;
}

// A temporary file that goes away with the test.
struct TempFile {
    char path[32] = "/tmp/olm_sim_trace_XXXXXX";
    TempFile() { close(mkstemp(path)); }
    ~TempFile() { unlink(path); }
    std::string text() const {
        std::ifstream f(path);
        std::stringstream s;
        s << f.rdbuf();
        return s.str();
    }
};

// The trace of a 246 board: its PHY reset with the pauses on the virtual
// clock, its LED set-up, then the reset a reboot timer makes, with the two
// secure calls before the power hold goes.
TEST(OlmSim, RegisterTraceShowsWritesAndSecureCallsWithTheirTimes) {
    TempFile trace;
    OlmSimProcess sim(with(
        {"--board=246.2", std::string("--trace-regs=") + trace.path, "--post-timer=0x3004,1000"}));
    ASSERT_TRUE(sim.wait_for("Olm_Vek >")) << sim.output();
    sim.advance(1500);
    EXPECT_EQ(sim.exit_status(), 64) << sim.errors();
    EXPECT_NE(sim.errors().find("olm_sim: reset"), std::string::npos) << sim.errors();

    const std::regex write(R"(W (0x[0-9a-f]{8}) (0x[0-9a-f]{8}) ([0-9]+))");
    const std::regex call(R"(S (0x[0-9a-f]+) (0x[0-9a-f]+) (0x[0-9a-f]*) ([0-9]+))");
    std::istringstream lines(trace.text());
    std::vector<std::string> seen;
    std::map<std::string, uint64_t> first_at;
    uint64_t last = 0;
    for (std::string line; std::getline(lines, line);) {
        std::smatch m;
        uint64_t t;
        if (std::regex_match(line, m, write)) {
            t = std::stoull(m[3]);
            std::string w = m[1].str() + " " + m[2].str();
            first_at.emplace(w, t);
            if (m[1].str().compare(0, 7, "0x078af") != 0) // the UART's
                seen.push_back("W " + w);
        } else {
            ASSERT_TRUE(std::regex_match(line, m, call)) << line;
            t = std::stoull(m[4]);
            seen.push_back("S " + m[1].str() + " " + m[2].str() + " " + m[3].str());
        }
        EXPECT_GE(t, last) << line;
        last = t;
    }
    auto at = [&](const char *w) {
        auto it = first_at.find(w);
        EXPECT_NE(it, first_at.end()) << w;
        return it == first_at.end() ? 0 : it->second;
    };
    // GPIO 47 low, 10 ms, high; GPIO 35 configured, 200 ms, high.
    EXPECT_GE(at("0x0102f004 0x00000002") - at("0x0102f000 0x000003c0"), 10000u);
    EXPECT_GE(at("0x01023004 0x00000002") - at("0x01023000 0x000003c0"), 200000u);
    EXPECT_NE(std::find(seen.begin(), seen.end(), "W 0x01948000 0x00000303"), seen.end());
    ASSERT_GE(seen.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(seen.end() - 3, seen.end()),
              (std::vector<std::string>{"S 0x1 0x9 0x0100000000000000", "S 0x1 0x10 0x00000000",
                                        "W 0x004ab000 0x00000000"}));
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
