// The test process helper against the shell and against children of its own.
#include <testproc/process.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <string>

namespace {

using testproc::Errors;
using testproc::Options;
using testproc::Process;
using testproc::Stream;

TEST(Run, OutputErrorsAndExitCodeAreCollectedApart) {
    // Errors::Apart is the default, so the two streams go to separate pipes and exit 3 comes back
    // as the status.
    testproc::Ran r = testproc::run_shell("echo out; echo err >&2; exit 3");
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.out, "out\n");
    EXPECT_EQ(r.err, "err\n");
}

TEST(Run, MergedErrorsKeepTheirPlaceInTheOutput) {
    // ToOut puts standard error on the output pipe, so the order of writes is kept: "a\nb\nc\n".
    testproc::Ran r = testproc::run_shell("echo a; echo b >&2; echo c", Errors::Merged);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "a\nb\nc\n");
    EXPECT_EQ(r.err, "");
    // Shown inherits the test's standard error, so "b" is printed there and not collected.
    r = testproc::run_shell("echo a; echo b >&2", Errors::Shown);
    EXPECT_EQ(r.out, "a\n");
    EXPECT_EQ(r.err, "") << "shown on the test's own standard error";
}

TEST(Run, ProgramIsFoundInThePathOrNamedWhyItCannotStart) {
    // "sh" has no slash, so it is searched in PATH.
    EXPECT_EQ(testproc::run({"sh", "-c", "exit 4"}).status, 4);
    testproc::Ran r = testproc::run({"/nonexistent/program", "x"});
    EXPECT_EQ(r.status, 127);
    // The text built by start from argv[0] and strerror of posix_spawn's result.
    EXPECT_EQ(r.err, "cannot run /nonexistent/program: No such file or directory");
    // spawn() itself reports the failure through started() and error().
    Process p = Process::spawn({"no-such-program-anywhere"});
    EXPECT_FALSE(p.started());
    EXPECT_NE(p.error().find("cannot run no-such-program-anywhere"), std::string::npos);
}

TEST(Run, LargeOutputOnBothStreamsNeverBlocksTheChild) {
    // Far beyond a pipe's buffer on each stream, written interleaved.
    testproc::Ran r = testproc::run_shell(
        "i=0; while [ $i -lt 3000 ]; do echo 0123456789012345678901234567890123456789; "
        "echo abcdefghijabcdefghijabcdefghijabcdefghij >&2; i=$((i+1)); done");
    EXPECT_EQ(r.status, 0);
    // Each line is 40 characters plus a newline, 41 bytes; 3000 lines give 123000 bytes per
    // stream, collected by wait() while the child writes.
    EXPECT_EQ(r.out.size(), 3000u * 41);
    EXPECT_EQ(r.err.size(), 3000u * 41);
}

TEST(Run, InputOfAnySizeIsTheStandardInputOtherwiseItIsEmpty) {
    std::string big;
    for (int i = 0; i < 20000; ++i)
        big += "line " + std::to_string(i) + "\n"; // beyond any pipe's buffer
    testproc::Ran r = testproc::run({"/bin/cat"}, Errors::Apart, big);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, big);
    // Without input the child reads /dev/null, so cat sees its end at once and writes nothing.
    r = testproc::run({"/bin/cat"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
}

TEST(Run, OutputGoesWhereTold) {
    // /bin/echo reports its own failed write with status 1.
    struct Case {
        testproc::Output to;
        int status;
        const char *err; // part of the child's errors
    };
    using testproc::Output;
    // Each failing case gives status 1, and err holds the strerror text of the failed write.
    const Case cases[] = {
        {Output::Pipe, 0, ""},
        {Output::Full, 1, "No space left on device"},
        {Output::Closed, 1, "Bad file descriptor"},
        {Output::Widowed, 1, "Broken pipe"},
    };
    for (const Case &c : cases) {
        // The enum's number tells which case failed.
        SCOPED_TRACE(static_cast<int>(c.to));
        testproc::Ran r = testproc::run_output_to(c.to, {"/bin/echo", "x"});
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.to == Output::Pipe ? "x\n" : "");
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    }
}

TEST(Run, FileIsPutForTheChildToRead) {
    char dir[] = "/tmp/testproc_test.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/fixture";
    // The length 3 keeps the NUL inside the string.
    ASSERT_TRUE(testproc::put_file(path, std::string("a\0b", 3)));
    // od -c shows the NUL as \0 between a and b.
    EXPECT_EQ(testproc::run({"/usr/bin/od", "-An", "-c", path}).out, "   a  \\0   b\n");
    // A missing parent directory makes the open fail, so put_file gives false.
    EXPECT_FALSE(testproc::put_file(std::string(dir) + "/no/such/dir", "x"));
    unlink(path.c_str());
    rmdir(dir);
}

TEST(Spawn, InputIsWrittenAndOutputReadByLine) {
    Options o;
    o.in = Stream::Pipe;
    o.out = Stream::Pipe;
    Process cat = Process::spawn({"/bin/cat"}, o);
    ASSERT_TRUE(cat.started()) << cat.error();
    // The write ends without a line end, so "three" waits for the input to close.
    EXPECT_TRUE(cat.write("one\n\ntwo\nthree"));
    EXPECT_EQ(cat.line(), "one");
    // The empty line between the two line ends comes back as "".
    EXPECT_EQ(cat.line(), "");
    EXPECT_EQ(cat.line(), "two");
    // Closing the input lets cat reach its end and close its output, so the unterminated "three"
    // can be given out.
    cat.close_input();
    EXPECT_EQ(cat.line(), "three"); // the last line, without its line end
    EXPECT_EQ(cat.line(), std::nullopt);
    EXPECT_EQ(cat.wait(), 0);
    EXPECT_EQ(cat.output(), "one\n\ntwo\nthree");
}

TEST(Spawn, WaitForTextReadsUntilItCameOrTheOutputEnded) {
    Options o;
    o.out = Stream::Pipe;
    Process p = Process::spawn({"/bin/sh", "-c", "echo starting; echo ready now"}, o);
    EXPECT_TRUE(p.wait_for("ready"));
    // False as soon as the output ends, not after the 60-second bound.
    EXPECT_FALSE(p.wait_for("never written"));
    EXPECT_EQ(p.wait(), 0);
    // wait_for does not advance line_at_, so lines() starts from the first line.
    EXPECT_EQ(p.lines(), (std::vector<std::string>{"starting", "ready now"}));
}

TEST(Spawn, WaitForErrorsReadsTheErrorStream) {
    Options o;
    o.in = Stream::Pipe;
    o.err = Stream::Pipe;
    // The child blocks on read until the test writes, so "started" is collected before "done".
    Process p = Process::spawn({"/bin/sh", "-c", "echo started >&2; read x; echo $x >&2"}, o);
    EXPECT_TRUE(p.wait_for_errors("started\n"));
    EXPECT_TRUE(p.write("done\n"));
    EXPECT_EQ(p.wait(), 0);
    EXPECT_EQ(p.errors(), "started\ndone\n");
}

TEST(Spawn, DescriptorsGoUnderTheirNumbersAndNoOthersAreInherited) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    // dup gives a copy without close-on-exec, which only closefrom keeps out of the child.
    int stray = dup(sv[0]); // open without close-on-exec
    ASSERT_GE(stray, 0);
    const std::string probe =
        "echo hi >&3; if [ -e /proc/self/fd/" + std::to_string(stray) + " ]; then exit 1; fi";
    Options o;
    // Target 3 makes top 3, so everything from 4 up is closed in the child.
    o.fds = {{3, sv[1]}};
    Process p = Process::spawn({"/bin/sh", "-c", probe}, o);
    EXPECT_EQ(p.wait(), 0) << "an fd not asked for was inherited";
    char buf[8] = {};
    // The other end of the socketpair receives the 3 bytes "hi\n".
    EXPECT_EQ(read(sv[0], buf, sizeof buf), 3);
    EXPECT_STREQ(buf, "hi\n");
    o.keep_other_fds = true;
    // With keep_other_fds the stray copy survives exec, so the probe exits 1.
    EXPECT_EQ(Process::spawn({"/bin/sh", "-c", probe}, o).wait(), 1);
    close(stray);
    close(sv[0]);
    close(sv[1]);
}

TEST(Spawn, WritingToAChildThatEndedFailsWithoutEndingTheTest) {
    Options o;
    o.in = Stream::Pipe;
    Process p = Process::spawn({"/bin/true"}, o);
    EXPECT_EQ(p.wait(), 0);
    // The child has ended and been reaped, so the pipe has no reader: the write fails with EPIPE
    // while SIGPIPE stays blocked.
    EXPECT_FALSE(p.write("nobody reads this\n"));
}

TEST(Fork, FunctionsExitCodeOrSignalIsTheStatus) {
    EXPECT_EQ(Process::fork([] { return 7; }).wait(), 7);
    Process p = Process::fork([] {
        // SIGTERM's default action ends the child, giving 128 + 15.
        raise(SIGTERM);
        return 0;
    });
    EXPECT_EQ(p.wait(), 128 + SIGTERM);
    // status() holds the raw wait status.
    EXPECT_TRUE(WIFSIGNALED(p.status()) && WTERMSIG(p.status()) == SIGTERM);
}

TEST(Fork, StandardStreamsOfAFunctionGoToPipesOrNowhere) {
    Options o;
    o.out = Stream::Pipe;
    o.err = Stream::Pipe;
    Process p = Process::fork(
        [] {
            std::fputs("to out\n", stdout);
            // The child ends with _exit, which does not flush stdio, so this flush is needed.
            std::fflush(stdout);
            return ::write(2, "to err\n", 7) == 7 ? 0 : 1;
        },
        o);
    EXPECT_EQ(p.wait(), 0);
    EXPECT_EQ(p.output(), "to out\n");
    EXPECT_EQ(p.errors(), "to err\n");
    o.out = Stream::Null;
    o.err = Stream::ToOut;
    // ToOut sends descriptor 2 to /dev/null as well, where the write succeeds.
    EXPECT_EQ(Process::fork([] { return ::write(2, "x", 1) == 1 ? 0 : 1; }, o).wait(), 0);
}

TEST(Fork, StuckChildIsKilledAtTheBoundAndAtTheEndOfItsHandle) {
    Process stuck = Process::fork([] {
        pause();
        return 0;
    });
    EXPECT_TRUE(stuck.running());
    // Past the 50 ms bound the child gets SIGKILL: 128 + 9.
    EXPECT_EQ(stuck.wait(testproc::milliseconds(50)), 128 + SIGKILL);
    EXPECT_FALSE(stuck.running());
    pid_t pid;
    {
        Process left = Process::fork([] {
            pause();
            return 0;
        });
        pid = left.pid();
    }
    // The destructor killed and reaped the child, so no child with that pid is left and waitpid
    // gives -1.
    EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), -1) << "killed and reaped by the handle";
}

} // namespace
