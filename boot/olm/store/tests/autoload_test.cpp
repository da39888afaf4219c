// olm_sim as a process on a chip file: the environment it opens, what it
// keeps there, and the autoload that "autoload" arms.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "store/tests/store_fixture.h"

namespace store_test {
namespace {

using namespace olm;

constexpr uint32_t SIM_BLOCKS = 96; // the default rows reach 0xB00000
// Console text olm_sim prints when the autoload fires; the tests tell a fired autoload from one
// that did not fire only by whether this text is in the collected output.
const char *const NOT_STARTED =
    "[gocommand] no kernel hand-over in this build, 0x00000000 not started";

// OLM_SIM, when set, names the binary. Otherwise "olm_sim" is used, and because execv does not
// search PATH, that name is taken relative to the working directory.
const char *sim_path() {
    const char *p = getenv("OLM_SIM");
    return p ? p : "olm_sim";
}

// Runs one olm_sim child over three channels: a pipe to its stdin that acts as the typed console,
// a pipe from its stdout that is collected into output, and a socket on its fd 3 that drives the
// virtual clock. start must succeed before any other call. The destructor calls stop, which does
// nothing once the child is gone.
class Sim {
public:
    bool start(const std::vector<std::string> &extra) {
        int in[2], out[2], ctl[2];
        if (pipe(in) || pipe(out) || socketpair(AF_UNIX, SOCK_STREAM, 0, ctl))
            return false;
        pid_ = fork();
        // The child moves its ends to fds 0, 1 and 3 and closes the rest. Ends numbered 3 or below
        // are left open because, after the dup2 calls, those numbers are the installed console and
        // control descriptors.
        if (pid_ == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            dup2(ctl[1], 3);
            fcntl(3, F_SETFL, O_NONBLOCK);
            for (int fd : {in[0], in[1], out[0], out[1], ctl[0], ctl[1]})
                if (fd > 3)
                    close(fd);
            // --clock=virtual keeps olm_sim's time still except for what advance_ms sends on the
            // control socket, so the ten-second autoload depends on the test and not on real time.
            std::vector<std::string> args = {sim_path(), "--clock=virtual", "--control-fd=3"};
            args.insert(args.end(), extra.begin(), extra.end());
            std::vector<char *> argv;
            for (auto &a : args)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            // execv returns only when it fails; the child then ends with 127, which stop or
            // wait_exit report.
            _exit(127);
        }
        // The parent drops the child's ends. That way the child's exit shows as end of file on
        // out_, and closing in_ later gives the child end of input.
        close(in[0]);
        close(out[1]);
        close(ctl[1]);
        in_ = in[1];
        out_ = out[0];
        ctl_ = ctl[0];
        // A failed fork leaves pid_ at -1, so start returns false.
        return pid_ > 0;
    }

    ~Sim() { stop(); }

    // Waits (at most 20 s of real time) until the console showed `text`.
    bool wait_for(const std::string &text) {
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        // Each round polls for up to 200 ms. On the deadline or a closed console the text is
        // checked once more, so text that came with the last read still counts.
        while (output.find(text) == std::string::npos) {
            if (std::chrono::steady_clock::now() > until || read_some(200) < 0)
                return output.find(text) != std::string::npos;
        }
        return true;
    }

    void type(const std::string &s) {
        // ASSERT_EQ here returns only from type; the failure is recorded and the test goes on.
        ASSERT_EQ(write(in_, s.data(), s.size()), ssize_t(s.size()));
    }

    // advance_ms(9000) sends "+9000\n" on the control socket.
    void advance_ms(uint32_t ms) { control("+" + std::to_string(ms) + "\n"); }

    // Asks the virtual clock; the answer comes from inside a poll pass, so two
    // answers mean at least one whole pass ran after everything sent before.
    std::string query() {
        control("?\n");
        std::string line;
        char c;
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        // Reads the answer one byte at a time up to the newline. On the 20 s limit or a failed
        // read, the partial line is returned.
        while (std::chrono::steady_clock::now() < until) {
            pollfd p{ctl_, POLLIN, 0};
            if (poll(&p, 1, 200) <= 0)
                continue;
            if (read(ctl_, &c, 1) != 1)
                break;
            if (c == '\n')
                return line;
            line += c;
        }
        return line;
    }

    void settle() {
        query();
        query();
        // After the two answers, drains output until 50 ms pass without any, so output holds what
        // that poll pass printed.
        while (read_some(50) > 0) {
        }
    }

    // Bytes the console driver took so far.
    unsigned long rx_taken() {
        // The count is the number after " rx " in the clock's answer, or 0 when the answer lacks
        // it; an answer holding " rx 4" gives 4.
        std::string q = query();
        size_t at = q.find(" rx ");
        return at == std::string::npos ? 0 : strtoul(q.c_str() + at + 4, nullptr, 10);
    }

    // Closes the console; the status olm_sim ended with.
    int stop() {
        // Closing stdin lets olm_sim end on its own. Up to 200 reads of at most 10 ms each keep
        // draining stdout while waiting, and SIGKILL follows if the child is still there. A killed
        // child reports 128 plus the signal, so 137 for SIGKILL. stop returns -1 when there is no
        // child.
        if (pid_ <= 0)
            return -1;
        if (in_ >= 0)
            close(in_);
        in_ = -1;
        int status = 0;
        for (int i = 0; i < 200; i++) {
            read_some(10);
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                break;
            }
        }
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
            pid_ = -1;
        }
        for (int *fd : {&out_, &ctl_})
            if (*fd >= 0) {
                close(*fd);
                *fd = -1;
            }
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    // Waits for olm_sim to end on its own.
    int wait_exit() {
        // Unlike stop, this keeps stdin open and waits up to 2000 rounds of at most 10 ms each,
        // then falls back to stop.
        int status = 0;
        for (int i = 0; i < 2000; i++) {
            read_some(10);
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
        }
        return stop();
    }

    // Everything read from the console since start. It is never cleared, so wait_for and the
    // tests' finds search from the beginning.
    std::string output;

private:
    // 1: output came, 0: none within the time, -1: the console's far end closed.
    int read_some(int timeout_ms) {
        pollfd p{out_, POLLIN, 0};
        // out_ is -1 after stop, so later reads report a closed console.
        if (out_ < 0)
            return -1;
        if (poll(&p, 1, timeout_ms) <= 0)
            return 0;
        char buf[4096];
        ssize_t n = read(out_, buf, sizeof buf);
        if (n <= 0)
            return -1;
        output.append(buf, size_t(n));
        return 1;
    }

    void control(const std::string &s) {
        ASSERT_EQ(write(ctl_, s.data(), s.size()), ssize_t(s.size()));
    }

    pid_t pid_ = -1;
    int in_ = -1, out_ = -1, ctl_ = -1;
};

// Each test gets a fresh temporary directory holding nand.bin. SetUp also puts this process's own
// console and clock into memory and virtual mode, so with_environment can run the store code here,
// beside the child processes.
class SimProcess : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/olm_sim_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        chip_path = dir + "/nand.bin";
        olm::sim::console_use_memory();
        olm::sim::clock_use_virtual();
        olm::serial_init();
    }

    void TearDown() override {
        std::string cmd = "rm -rf " + dir;
        if (system(cmd.c_str()) != 0)
            ADD_FAILURE() << "cannot remove " << dir;
    }

    // Opens the chip file in this process as olm_sim would, to prepare or
    // inspect its environment.
    template <typename F>
    void with_environment(bool create, F f) {
        std::string error;
        auto chip = NandChip::open_file(chip_path, create, SIM_BLOCKS, &error);
        ASSERT_NE(chip, nullptr) << error;
        olm::sim::nand_attach(chip.get());
        // These are the same six rows as config_area's default_rows. They go into loader_state
        // before EnvInit, as ConfigArea::with_env also does.
        static constexpr PartitionRow rows[6] = {
            {0x0, 0x2C00000},     {0xB00000, 0x400000}, {0x0, 0x2C0000},
            {0x2C0000, 0x840000}, {0xF00000, 0x400000}, {0x1300000, 0x6D00000},
        };
        std::memcpy(loader_state.rows, rows, sizeof rows);
        EnvInit();
        f();
        // After f, the device and the chip are detached so nothing stays attached for the next
        // call, and the console output of these steps is discarded.
        vrex_attach_device(nullptr);
        olm::sim::nand_attach(nullptr);
        olm::sim::console_take_output();
    }

    void prepare(const char *autoload) {
        // Opens the chip with create set and stores autoload, unless it is nullptr, which leaves
        // the variable unset.
        with_environment(true, [&] {
            if (autoload) {
                ASSERT_EQ(sys_setenv("autoload", autoload), 0);
            }
        });
    }

    // Starts olm_sim on the chip file and waits until its poll loop runs: a
    // blank typed at the prompt (which neither cancels nor starts anything)
    // is taken only there, after the autoload was or was not armed.
    bool boot(Sim &sim) {
        if (!sim.start({"--nand=" + chip_path}) || !sim.wait_for("\r\n* >"))
            return false;
        sim.type(" ");
        // Each rx_taken is a clock query answered from a poll pass, so this loop waits by passes,
        // up to 1000 of them, not by time.
        for (int i = 0; i < 1000 && sim.rx_taken() < 1; i++) {
        }
        return sim.rx_taken() >= 1;
    }

    std::string dir, chip_path;
};

TEST_F(SimProcess, AutoloadYesOrJaFiresAfterTenSecondsOfTheVirtualClock) {
    // Every value here begins with a lowercase y or j, while "Yes" and "JA" in the next test do
    // not arm.
    for (const char *value : {"yes", "ja", "y", "jawohl"}) {
        SCOPED_TRACE(value);
        prepare(value);
        Sim sim;
        ASSERT_TRUE(boot(sim)) << sim.output;
        // 9000 ms stays below the ten seconds, so nothing may print yet; 2000 more make 11000, and
        // the text must appear.
        sim.advance_ms(9000);
        sim.settle();
        EXPECT_EQ(sim.output.find(NOT_STARTED), std::string::npos) << sim.output;
        sim.advance_ms(2000);
        EXPECT_TRUE(sim.wait_for(NOT_STARTED)) << sim.output;
        EXPECT_EQ(sim.stop(), 0);
    }
}

TEST_F(SimProcess, AutoloadOtherwiseDoesNotArm) {
    // nullptr stands for an unset variable, "" for one that is set but empty.
    const char *const values[] = {"Yes", "no", "", "JA", nullptr};
    for (const char *value : values) {
        SCOPED_TRACE(value ? value : "unset");
        prepare(value);
        Sim sim;
        ASSERT_TRUE(boot(sim)) << sim.output;
        // Thirty seconds, three times the delay after which an armed autoload fires.
        sim.advance_ms(30000);
        sim.settle();
        EXPECT_EQ(sim.output.find(NOT_STARTED), std::string::npos) << sim.output;
        EXPECT_EQ(sim.stop(), 0);
    }
}

TEST_F(SimProcess, FirstCarriageReturnOrLineFeedCancelsTheAutoloadOtherKeysDoNot) {
    // "x" alone lets the autoload fire, while "ab\r" shows that a carriage return still cancels
    // after other keys.
    struct {
        const char *keys;
        bool fires;
    } cases[] = {{"\r", false}, {"\n", false}, {"x", true}, {"ab\r", false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::string(c.keys)));
        prepare("yes");
        Sim sim;
        ASSERT_TRUE(boot(sim)) << sim.output;
        sim.type(c.keys);
        // Waits until the driver has taken the blank from boot plus every typed key, e.g. 1 + 3 =
        // 4 bytes for "ab\r", so the keys are read before the clock moves.
        for (int i = 0; i < 1000 && sim.rx_taken() < 1 + std::strlen(c.keys); i++) {
        }
        ASSERT_GE(sim.rx_taken(), 1 + std::strlen(c.keys));
        sim.advance_ms(11000);
        if (c.fires) {
            EXPECT_TRUE(sim.wait_for(NOT_STARTED)) << sim.output;
        } else {
            sim.settle();
            EXPECT_EQ(sim.output.find(NOT_STARTED), std::string::npos) << sim.output;
        }
        EXPECT_EQ(sim.stop(), 0);
    }
}

TEST_F(SimProcess, CreatedChipGetsTheNameTableAndKeepsTheVariablesOfEachStart) {
    Sim first;
    // --nand-create with 96 blocks builds the chip file that the rest of the test reopens.
    ASSERT_TRUE(first.start({"--nand=" + chip_path, "--nand-create", "--nand-blocks=96"}));
    ASSERT_TRUE(first.wait_for("\r\n* >")) << first.output;
    EXPECT_NE(first.output.find("<write new VREX3-Nametable>"), std::string::npos);
    EXPECT_EQ(first.stop(), 0);
    struct stat st;
    ASSERT_EQ(stat(chip_path.c_str(), &st), 0);
    // 96 blocks of 64 pages of 2112 bytes give 12976128 bytes.
    EXPECT_EQ(st.st_size, off_t(SIM_BLOCKS) * 64 * 2112);

    // Reopens the file in this process: the variables the first start stored must be there, and
    // the prompt set here must be what the second start shows.
    with_environment(false, [&] {
        EXPECT_STREQ(sys_getenv("bootloaderVersion"), "1.11581");
        const char *ffa = sys_getenv("firstfreeaddress");
        ASSERT_NE(ffa, nullptr);
        EXPECT_EQ(strtoul(ffa, nullptr, 16), 0x882540E8ul);
        ASSERT_EQ(sys_setenv("prompt", "Olm_Vek"), 0);
    });
    Sim second;
    ASSERT_TRUE(second.start({"--nand=" + chip_path}));
    EXPECT_TRUE(second.wait_for("\r\nOlm_Vek >")) << second.output;
    EXPECT_EQ(second.output.find("<write new VREX3-Nametable>"), std::string::npos);
    EXPECT_EQ(second.stop(), 0);
}

TEST_F(SimProcess, PowerCutEndsTheProcessAndTheNextStartFinishesTheStore) {
    Sim cut;
    ASSERT_TRUE(cut.start(
        {"--nand=" + chip_path, "--nand-create", "--nand-blocks=96", "--nand-power-cut=40"}));
    // With --nand-power-cut=40, olm_sim ends on its own with status 67.
    EXPECT_EQ(cut.wait_exit(), 67);
    Sim next;
    ASSERT_TRUE(next.start({"--nand=" + chip_path}));
    EXPECT_TRUE(next.wait_for("\r\n* >")) << next.output;
    EXPECT_EQ(next.stop(), 0);
    with_environment(false, [&] {
        EXPECT_STREQ(sys_getenv("bootloaderVersion"), "1.11581");
        // The next start must leave at least 60 of the 96 blocks free.
        EXPECT_EQ(count_free_blocks(&vrex_context) >= 60, true);
    });
}

TEST_F(SimProcess, MissingOrMalformedChipFileIsAUsageError) {
    Sim missing;
    ASSERT_TRUE(missing.start({"--nand=" + dir + "/none"}));
    EXPECT_EQ(missing.wait_exit(), 71);
    Sim nofile;
    // Without --nand there is no chip file, which also ends with 71.
    ASSERT_TRUE(nofile.start({"--nand-create"}));
    EXPECT_EQ(nofile.wait_exit(), 71);
}

} // namespace
} // namespace store_test
