// olm_sim as a process: console through pipes, virtual clock stepped over
// its control socket. Waiting is always for output or a reply, never for
// time to pass.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

constexpr int WAIT_MS = 20000; // only a bound for a stuck program

class SimProcess {
public:
    explicit SimProcess(std::vector<std::string> args) {
        int in[2], out[2], err[2], ctl[2];
        if (pipe(in) || pipe(out) || pipe(err) || socketpair(AF_UNIX, SOCK_STREAM, 0, ctl))
            throw std::runtime_error("pipes");
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            dup2(err[1], 2);
            dup2(ctl[1], 3);
            for (int fd = 4; fd < 256; fd++)
                close(fd);
            std::vector<char *> argv;
            argv.push_back(const_cast<char *>(OLM_SIM_PATH));
            for (auto &a : args)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(OLM_SIM_PATH, argv.data());
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        close(err[1]);
        close(ctl[1]);
        console_ = in[1];
        out_ = out[0];
        err_ = err[0];
        ctl_ = ctl[0];
    }

    ~SimProcess() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        for (int fd : {console_, out_, err_, ctl_}) {
            if (fd >= 0)
                close(fd);
        }
    }

    void type(const std::string &s) {
        ASSERT_EQ(write(console_, s.data(), s.size()), static_cast<ssize_t>(s.size()));
    }

    void close_console() {
        close(console_);
        console_ = -1;
    }

    // Reads console output until it holds text (true) or the program ends.
    bool wait_for(const std::string &text) {
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(WAIT_MS);
        while (output_.find(text) == std::string::npos) {
            if (!read_some(out_, output_, until))
                return output_.find(text) != std::string::npos;
        }
        return true;
    }

    // Steps the virtual clock by ms of counter time.
    void advance(unsigned ms) {
        char line[32];
        std::snprintf(line, sizeof line, "+%u\n", ms);
        send_control(line);
    }

    // One round trip on the control socket; answers the bytes the driver
    // has taken from the UART so far.
    uint64_t query() {
        send_control("?\n");
        std::string reply;
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(WAIT_MS);
        while (reply.find('\n') == std::string::npos) {
            if (!read_some(ctl_, reply, until))
                ADD_FAILURE() << "no reply from olm_sim";
            if (reply.empty())
                return 0;
        }
        unsigned long long ticks = 0, rx = 0, tx = 0;
        EXPECT_EQ(std::sscanf(reply.c_str(), "clock %llu rx %llu tx %llu", &ticks, &rx, &tx), 3)
            << reply;
        replies_ += reply;
        drain_output();
        return rx;
    }

    // olm_sim answers one report per counter read, and its poll pass reads
    // the counter once; so two round trips let at least one whole pass run
    // after what was sent before them.
    void settle() {
        query();
        query();
    }

    void wait_rx(uint64_t n) {
        for (int i = 0; i < 100000 && query() < n; i++) {
        }
        settle();
    }

    // Waits for the end of the program and gives its exit status.
    int exit_status() {
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(WAIT_MS);
        while (read_some(out_, output_, until)) {
        }
        while (read_some(err_, errors_, until)) {
        }
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    const std::string &output() const { return output_; }
    const std::string &errors() const { return errors_; }
    const std::string &replies() const { return replies_; }

private:
    void send_control(const std::string &s) {
        ASSERT_EQ(write(ctl_, s.data(), s.size()), static_cast<ssize_t>(s.size()));
    }

    void drain_output() {
        pollfd p{out_, POLLIN, 0};
        char buf[4096];
        while (poll(&p, 1, 0) == 1 && (p.revents & POLLIN)) {
            ssize_t n = read(out_, buf, sizeof buf);
            if (n <= 0)
                break;
            output_.append(buf, static_cast<size_t>(n));
        }
    }

    // False at end of file or when the bound has passed.
    static bool read_some(int fd, std::string &into, std::chrono::steady_clock::time_point until) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left.count())) != 1)
            return false;
        char buf[4096];
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0)
            return false;
        into.append(buf, static_cast<size_t>(n));
        return true;
    }

    pid_t pid_ = -1;
    int console_ = -1, out_ = -1, err_ = -1, ctl_ = -1;
    std::string output_, errors_, replies_;
};

const std::vector<std::string> virtual_clock = {"--clock=virtual", "--control-fd=3"};

std::vector<std::string> with(std::vector<std::string> extra) {
    std::vector<std::string> v = virtual_clock;
    v.insert(v.end(), extra.begin(), extra.end());
    return v;
}

TEST(OlmSim, PrintsBannerAndPromptAndPollsUntilTheConsoleCloses) {
    SimProcess sim({});
    ASSERT_TRUE(sim.wait_for("\r\n\r(Vek) Olm Revision: 1.11581\r\n\rDate: ")) << sim.output();
    ASSERT_TRUE(sim.wait_for("\r\n[SYSTEM:] CortexA9 \r\n")) << sim.output();
    ASSERT_TRUE(sim.wait_for("\r\n\r\n* >")) << sim.output();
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
        SimProcess sim(with({"--pending-error=5", "--post-timer=0x3005,1000",
                             std::string("--led-log=") + led_log}));
        ASSERT_TRUE(sim.wait_for("* >")) << sim.output();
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

TEST(OlmSim, AutoloadTimerWithoutHandOverSaysSoAndKeepsRunning) {
    SimProcess sim(with({"--post-timer=0x3003,10000"}));
    ASSERT_TRUE(sim.wait_for("* >"));
    sim.advance(10500);
    ASSERT_TRUE(sim.wait_for("[gocommand] no kernel hand-over in this build")) << sim.output();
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
    SimProcess sim(
        with({"--post-timer=0x3003,10000", "--pending-error=7", "--post-timer=0x3005,12000"}));
    ASSERT_TRUE(sim.wait_for("* >"));
    uint64_t sent = 0;
    for (const char *p = c.input; *p; p++) {
        sim.type(std::string(1, *p));
        sim.wait_rx(++sent);
    }
    sim.advance(13000);
    ASSERT_TRUE(sim.wait_for("<ERROR: IP_NO_ADDRESS found>")) << sim.output();
    bool started = sim.output().find("[gocommand]") != std::string::npos;
    EXPECT_EQ(started, !c.cancels) << sim.output();
}

INSTANTIATE_TEST_SUITE_P(Lines, ConsoleInput,
                         ::testing::Values(InputCase{"OtherCharacters", "x y", false},
                                           InputCase{"CarriageReturn", "x\r", true},
                                           InputCase{"LineFeed", "\n", true},
                                           InputCase{"NothingTyped", "", false}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(OlmSim, ResetEndsTheProcessWithItsOwnStatus) {
    SimProcess sim(with({"--post-timer=0x3004,100"}));
    ASSERT_TRUE(sim.wait_for("* >"));
    sim.advance(200);
    EXPECT_EQ(sim.exit_status(), 64);
    EXPECT_NE(sim.errors().find("olm_sim: reset"), std::string::npos) << sim.errors();
}

TEST(OlmSim, BadOptionGivesUsage) {
    SimProcess sim({"--bogus"});
    EXPECT_EQ(sim.exit_status(), 71);
    EXPECT_NE(sim.errors().find("usage: olm_sim"), std::string::npos);
}

} // namespace
