// Processes started by the library and their exit reports from the loop.
#include <vekcsock/cprocess.h>
#include <vekcsock/csock.h>
#include <vekcsock/vekcsock_test.h>

#include <gtest/gtest.h>

#include "run_until.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <map>
#include <string>
#include <vector>

namespace {

struct Exits {
    // Each process keeps a list of its reports, so a second report for one process shows up as a
    // list of length two instead of overwriting the first.
    std::map<pid_t, std::vector<int>> status; // every report per process
    // Sums the lengths of all lists, so duplicate reports raise the total, for example one process
    // reported twice counts 2.
    int count() const {
        int n = 0;
        for (const auto &[pid, v] : status)
            n += static_cast<int>(v.size());
        return n;
    }
};

// Exit callback handed to the library; ctx must point to the Exits of the calling test.
void on_exit_cb(pid_t pid, int status, void *ctx) {
    static_cast<Exits *>(ctx)->status[pid].push_back(status);
}

// Waiting for child processes: a longer limit, longer passes.
template <typename F>
bool wait_for(F done) {
    // Delegates to run_until with a ten-second limit, so a hung child fails the test instead of
    // blocking it.
    return run_until(done, std::chrono::seconds(10), 20);
}

// Appends the null terminator that the argument vector needs and passes args[0] as both the
// program and the new process's first argument. The vector is taken by value, so the caller's list
// is unchanged. A timeout of 0 is what every test uses when it wants no time limit.
pid_t spawn(std::vector<const char *> args, Exits *e, cprocess_child_setup setup = nullptr,
            void *arg = nullptr, int timeout_s = 0) {
    args.push_back(nullptr);
    return cprocess_spawnprocess(args[0], const_cast<char *const *>(args.data()), timeout_s,
                                 on_exit_cb, e, setup, arg);
}

class Cprocess : public ::testing::Test {
protected:
    // Runs after each test, so every process a test starts must have been reported and its record
    // freed before the test returns.
    void TearDown() override {
        EXPECT_EQ(cprocess_test_pending_count(), 0u);
        EXPECT_EQ(slab_test_live_count("cprocess"), 0);
    }
};

TEST_F(Cprocess, ExitCallbackArrivesOnceFromTheLoopWithTheStatus) {
    Exits e;
    pid_t ok = spawn({"true"}, &e);
    pid_t bad = spawn({"false"}, &e);
    ASSERT_GT(ok, 0);
    ASSERT_GT(bad, 0);
    // The children have surely exited by now, yet the count must stay 0 because reports are only
    // delivered inside csock_select.
    usleep(50000); // the processes end; nothing may be reported outside the loop
    EXPECT_EQ(e.count(), 0);
    ASSERT_TRUE(wait_for([&] { return e.count() == 2; }));
    // Extra passes after both reports give a duplicate report the chance to appear, which the size
    // checks below would catch.
    for (int i = 0; i < 5; ++i)
        csock_select(10);
    ASSERT_EQ(e.status[ok].size(), 1u);
    ASSERT_EQ(e.status[bad].size(), 1u);
    EXPECT_EQ(e.status[ok][0], 0);
    EXPECT_NE(e.status[bad][0], 0);
    // The false program exits normally with code 1, so the raw status is nonzero but WEXITSTATUS
    // is exactly 1.
    EXPECT_TRUE(WIFEXITED(e.status[bad][0]) && WEXITSTATUS(e.status[bad][0]) == 1);
}

TEST_F(Cprocess, ManyProcessesAreEachReportedOnce) {
    Exits e;
    std::vector<pid_t> pids;
    for (int i = 0; i < 20; ++i) {
        // Odd i runs "exit 0" and even i runs "exit 7"; for example i = 0 must report 7 and i = 1
        // must report 0.
        pid_t p = spawn({"/bin/sh", "-c", i % 2 ? "exit 0" : "exit 7"}, &e);
        ASSERT_GT(p, 0);
        pids.push_back(p);
    }
    ASSERT_TRUE(wait_for([&] { return e.count() == 20; }));
    for (size_t i = 0; i < pids.size(); ++i) {
        ASSERT_EQ(e.status[pids[i]].size(), 1u);
        EXPECT_EQ(WEXITSTATUS(e.status[pids[i]][0]), i % 2 ? 0 : 7);
    }
}

TEST_F(Cprocess, ArgumentsReachTheProgramUnchangedWithoutAShell) {
    Exits e;
    const char *tricky = "a b;c $(id) `id` *";
    // test compares its first and third arguments as strings. It exits 0 only if the spaces,
    // semicolon, substitutions and star all arrive untouched as single arguments.
    pid_t p = spawn({"test", tricky, "=", tricky}, &e);
    ASSERT_GT(p, 0);
    ASSERT_TRUE(wait_for([&] { return e.count() == 1; }));
    EXPECT_EQ(e.status[p][0], 0);
}

TEST_F(Cprocess, ProgramThatCannotStartGivesNoProcessAndNoCallback) {
    Exits e;
    errno = 0;
    // A program that cannot be found yields pid 0 and leaves ENOENT in errno.
    EXPECT_EQ(spawn({"no_such_program_for_vekcsock"}, &e), 0);
    EXPECT_EQ(errno, ENOENT);
    // A file that exists but cannot be executed yields 0 with EACCES.
    EXPECT_EQ(spawn({"/etc/passwd"}, &e), 0);
    EXPECT_EQ(errno, EACCES);
    // A null path and argument vector also yield 0; the loop passes below confirm that none of the
    // three failures produces a report.
    EXPECT_EQ(cprocess_spawnprocess(nullptr, nullptr, 0, on_exit_cb, &e, nullptr, nullptr), 0);
    for (int i = 0; i < 5; ++i)
        csock_select(10);
    EXPECT_EQ(e.count(), 0);
}

TEST_F(Cprocess, ClosefdsClosesInheritedDescriptors) {
    // Opened without O_CLOEXEC, so only an explicit close in the child can hide it from the
    // program.
    int fd = open("/dev/null", O_RDONLY); // inherited: no close-on-exec
    // Above 2 guarantees the descriptor is not stdin, stdout or stderr, which the check must not
    // confuse with the probed one.
    ASSERT_GT(fd, 2);
    std::string path = "/proc/self/fd/" + std::to_string(fd);
    Exits e;
    // In the child, /proc/self/fd/N exists only if descriptor N is open, so test -e fails exactly
    // when cprocess_closefds closed it.
    pid_t closed = spawn({"test", "-e", path.c_str()}, &e, cprocess_closefds);
    pid_t open_ = spawn({"test", "-e", path.c_str()}, &e);
    ASSERT_GT(closed, 0);
    ASSERT_GT(open_, 0);
    ASSERT_TRUE(wait_for([&] { return e.count() == 2; }));
    EXPECT_NE(e.status[closed][0], 0) << "descriptor still open after cprocess_closefds";
    EXPECT_EQ(e.status[open_][0], 0);
    close(fd);
}

// The one descriptor given to cprocess_closefds reaches the program (even one
// opened close-on-exec); the others are closed all the same.
TEST_F(Cprocess, ClosefdsKeepsTheGivenDescriptorForTheProgram) {
    int kept = open("/dev/null", O_RDONLY | O_CLOEXEC);
    int other = open("/dev/null", O_RDONLY);
    ASSERT_GT(kept, 2);
    ASSERT_GT(other, 2);
    Exits e;
    std::string kept_path = "/proc/self/fd/" + std::to_string(kept);
    std::string other_path = "/proc/self/fd/" + std::to_string(other);
    // Passing &kept as the setup argument names the descriptor to keep; the same setup is used for
    // both children so only the probed path differs.
    pid_t has_kept = spawn({"test", "-e", kept_path.c_str()}, &e, cprocess_closefds, &kept);
    pid_t has_other = spawn({"test", "-e", other_path.c_str()}, &e, cprocess_closefds, &kept);
    ASSERT_GT(has_kept, 0);
    ASSERT_GT(has_other, 0);
    ASSERT_TRUE(wait_for([&] { return e.count() == 2; }));
    EXPECT_EQ(e.status[has_kept][0], 0) << "the given descriptor did not reach the program";
    EXPECT_NE(e.status[has_other][0], 0) << "another descriptor stayed open";
    // The caller's own descriptor keeps its flag.
    EXPECT_EQ(fcntl(kept, F_GETFD), FD_CLOEXEC);
    // Closed only after both reports, because the children probe these numbers in their own
    // descriptor tables.
    close(kept);
    close(other);
}

TEST_F(Cprocess, ExitCallbackMayStartTheNextProcess) {
    // Bundles the reports with a count of started processes; it begins at 1 for the process
    // started directly by the test.
    struct Chain {
        Exits e;
        int started = 1;
    } chain;
    // Runs from the loop when a process ends. It records the report and, while fewer than three
    // processes have started, starts another one.
    auto again = [](pid_t pid, int status, void *ctx) {
        auto *c = static_cast<Chain *>(ctx);
        c->e.status[pid].push_back(status);
        if (c->started < 3) {
            char *const argv[] = {const_cast<char *>("true"), nullptr};
            if (cprocess_spawnprocess(
                    "true", argv, 0,
                    +[](pid_t p, int s, void *x) {
                        // The inner callback only records the report and starts nothing more, so
                        // the chain stops after a single follow-up process.
                        static_cast<Chain *>(x)->e.status[p].push_back(s);
                    },
                    c, nullptr, nullptr) > 0)
                ++c->started;
        }
    };
    char *const argv[] = {const_cast<char *>("true"), nullptr};
    ASSERT_GT(cprocess_spawnprocess("true", argv, 0, again, &chain, nullptr, nullptr), 0);
    // Two reports are expected: the first process and the one started from its callback. That
    // gives started == 2 despite the limit of 3.
    ASSERT_TRUE(wait_for([&] { return chain.e.count() == 2; }));
    EXPECT_EQ(chain.started, 2);
}

class SteppedCprocess : public Cprocess {
protected:
    // Stepped clock starting at 0 ms, so a 30-second limit falls due at 30000.
    void SetUp() override { csock_test_clock_install(0); }
    void TearDown() override {
        // The real clock is restored before the base checks, so those checks run under the normal
        // clock.
        csock_test_clock_restore();
        Cprocess::TearDown();
    }
};

TEST_F(SteppedCprocess, ProcessPastItsTimeLimitIsTerminated) {
    Exits e;
    pid_t p = spawn({"sleep", "100"}, &e, cprocess_closefds, nullptr, 30);
    ASSERT_GT(p, 0);
    // At 29000 ms the 30-second limit has not been reached, so the sleep must still be running.
    csock_test_clock_run(29000);
    csock_select(50);
    EXPECT_EQ(e.count(), 0) << "ended before its limit";
    // The last 1000 ms reaches 30000 ms, and the report must show termination by SIGTERM.
    csock_test_clock_run(1000);
    ASSERT_TRUE(wait_for([&] { return e.count() == 1; }));
    EXPECT_TRUE(WIFSIGNALED(e.status[p][0]) && WTERMSIG(e.status[p][0]) == SIGTERM)
        << e.status[p][0];
}

// Setup hook run in the child: it makes the pipe's read end the child's stdin, so the shell's read
// has nothing to consume.
void stdin_from_pipe(void *arg) { dup2(*static_cast<int *>(arg), 0); }

TEST_F(SteppedCprocess, ProcessIgnoringTerminationIsKilledAfterTheGraceTime) {
    int p[2];
    ASSERT_EQ(pipe(p), 0); // never written: the shell's read waits for ever
    Exits e;
    pid_t pid = spawn({"/bin/sh", "-c", "trap '' TERM; read x"}, &e, stdin_from_pipe, &p[0], 30);
    ASSERT_GT(pid, 0);
    // SIGTERM sent before the trap is set would end the shell and defeat the test.
    usleep(100000); // let the shell install its trap
    // Exactly the limit is reached, so SIGTERM is sent, and the trap makes the shell ignore it.
    csock_test_clock_run(30000);
    csock_select(100);
    EXPECT_EQ(e.count(), 0) << "the shell should have ignored SIGTERM";
    // Within 5000 ms more the grace time has passed, and the report must show SIGKILL.
    csock_test_clock_run(5000);
    ASSERT_TRUE(wait_for([&] { return e.count() == 1; }));
    EXPECT_TRUE(WIFSIGNALED(e.status[pid][0]) && WTERMSIG(e.status[pid][0]) == SIGKILL)
        << e.status[pid][0];
    close(p[0]);
    close(p[1]);
}

TEST_F(Cprocess, AllocationFailureStartsNothing) {
    Exits e;
    // Makes the next slab allocation fail, so the spawn cannot get its record; 0 turns the
    // injection off again.
    slab_test_fail_nth(1);
    EXPECT_EQ(spawn({"true"}, &e), 0);
    slab_test_fail_nth(0);
    for (int i = 0; i < 5; ++i)
        csock_select(10);
    EXPECT_EQ(e.count(), 0);
    int st;
    // With WNOHANG, ECHILD means this process has no children left at all, so the failed spawn
    // left no unreaped process behind.
    EXPECT_EQ(waitpid(-1, &st, WNOHANG), -1) << "no child was left behind";
    EXPECT_EQ(errno, ECHILD);
}

} // namespace
