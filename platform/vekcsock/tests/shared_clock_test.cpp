// The clock shared across processes: programs started by a test follow it,
// and the test moves it from one due timer of theirs to the next.
#include <vekcsock/vekcsock_test.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// A clock_peer with its standard input and output on pipes.
class Peer {
public:
    explicit Peer(const char *mode) {
        int in[2], out[2];
        // Both pipes are close-on-exec, and dup2 clears that flag on the new descriptor, so the
        // peer keeps only its standard input and output.
        EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
        EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            execl(VEKCSOCK_CLOCK_PEER_PATH, VEKCSOCK_CLOCK_PEER_PATH, mode,
                  static_cast<char *>(nullptr));
            // Exit code 127 shows that execl failed.
            _exit(127);
        }
        // The child's ends are closed here so that closing in_ later gives the peer end of file.
        close(in[0]);
        close(out[1]);
        in_ = in[1];
        out_ = out[0];
    }
    ~Peer() { stop(); }
    void kill_it() {
        kill(pid_, SIGKILL);
        stop();
    }
    // Each newline asks the peer for one line of output.
    void ask() { ASSERT_EQ(write(in_, "\n", 1), 1); }
    // Every line written so far (waits up to a second for more).
    std::string lines(size_t at_least) {
        // This waits at most 100 polls of 10 ms, about one second, and then returns whatever text
        // has arrived, even with fewer lines than asked for.
        for (int i = 0; i < 100 && count(text_, '\n') < at_least; ++i) {
            pollfd p{out_, POLLIN, 0};
            if (poll(&p, 1, 10) > 0) {
                char b[512];
                ssize_t n = read(out_, b, sizeof b);
                if (n > 0)
                    text_.append(b, static_cast<size_t>(n));
            }
        }
        return text_;
    }
    // Closing in_ tells the peer to end; pid_ is set to -1 afterwards, so a second call, or the
    // destructor after kill_it, returns -1 without waiting again.
    int stop() {
        if (pid_ <= 0)
            return -1;
        close(in_);
        int st = 0;
        waitpid(pid_, &st, 0);
        close(out_);
        pid_ = -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }

private:
    static size_t count(const std::string &s, char c) {
        size_t n = 0;
        for (char x : s)
            n += x == c;
        return n;
    }
    pid_t pid_ = -1;
    int in_ = -1, out_ = -1;
    std::string text_;
};

class SharedClock : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps the path separate for each test run; the clock starts at 1000000
        // ms.
        path_ = "/tmp/vekcsock_clock." + std::to_string(getpid());
        ASSERT_EQ(csock_test_clock_share(path_.c_str(), 1000000), 0);
    }
    void TearDown() override {
        csock_test_clock_unshare();
        // After unshare the test checks that VEKCSOCK_TEST_CLOCK is no longer set in the
        // environment.
        EXPECT_EQ(std::getenv("VEKCSOCK_TEST_CLOCK"), nullptr);
        unlink(path_.c_str());
    }
    std::string path_;
};

TEST_F(SharedClock, ALoopInAnotherProcessRunsItsTimersAtTheSteppedTimes) {
    Peer peer("--loop");
    // This waits up to 5000 ms until one follower has settled.
    ASSERT_EQ(csock_test_clock_settle(1, 5000), 0);
    EXPECT_EQ(csock_test_clock_loops(), 1u);
    // Nothing happens while the clock stands, however long real time passes.
    usleep(50000);
    ASSERT_EQ(csock_test_clock_settle(1, 5000), 0);
    EXPECT_EQ(peer.lines(0), "");
    // Steps at 5, 7, 10, 15 and 20 s.
    EXPECT_EQ(csock_test_clock_advance(20000, 1, 5000), 5);
    EXPECT_EQ(csock_test_clock_now_ms(), 1020000u);
    peer.ask();
    ASSERT_EQ(csock_test_clock_settle(1, 5000), 0);
    // The peer has a timer every 5 s and a single one at 7 s.
    EXPECT_EQ(peer.lines(6), "tick 1005000\nonce 1007000\ntick 1010000\ntick 1015000\n"
                             "tick 1020000\nnow 1020000\n");
    EXPECT_EQ(peer.stop(), 0);
    EXPECT_EQ(csock_test_clock_loops(), 0u) << "an ended process gives its place back";
}

TEST_F(SharedClock, AProcessWithItsOwnPollReadsTheClockAndSettles) {
    Peer peer("--poll");
    ASSERT_EQ(csock_test_clock_settle(1, 5000), 0);
    // step moves the clock by a fixed amount without stopping at timers.
    csock_test_clock_step(2500);
    peer.ask();
    ASSERT_EQ(csock_test_clock_settle(1, 5000), 0);
    EXPECT_EQ(peer.lines(1), "now 1002500\n");
    // Without timers of its own, advancing goes to the end in one step.
    EXPECT_EQ(csock_test_clock_advance(60000, 1, 5000), 1);
    peer.ask();
    EXPECT_EQ(peer.lines(2), "now 1002500\nnow 1062500\n");
}

TEST_F(SharedClock, SettlingWaitsForTheNamedNumberOfProcesses) {
    // settle gives -ETIMEDOUT when fewer followers than named exist before the limit runs out.
    EXPECT_EQ(csock_test_clock_settle(1, 50), -ETIMEDOUT) << "nobody follows the clock yet";
    EXPECT_EQ(csock_test_clock_settle(0, 50), 0);
}

TEST_F(SharedClock, AKilledFollowerNoLongerHoldsTheClockBack) {
    Peer peer("--poll");
    ASSERT_EQ(csock_test_clock_settle(1, 5000), 0);
    // Even a follower killed without closing its input must give its place back.
    peer.kill_it();
    EXPECT_EQ(csock_test_clock_loops(), 0u);
    EXPECT_EQ(csock_test_clock_settle(0, 1000), 0);
}

TEST(SharedClockOff, CallsWithoutASharedClockAreRefused) {
    EXPECT_EQ(csock_test_clock_settle(0, 10), -EINVAL);
    EXPECT_EQ(csock_test_clock_advance(10, 0, 10), -EINVAL);
    EXPECT_EQ(csock_test_clock_loops(), 0u);
    EXPECT_EQ(csock_test_clock_share("", 0), -EINVAL);
}

} // namespace
