/*
 * Starts programs with posix_spawn and functions with fork, places each requested descriptor at
 * its number in the child, and keeps the test's ends of the pipes in a Process. Every read goes
 * through pump(), which polls the output and error pipes (and, in wait(), the child's pidfd) and
 * appends what comes to out_.text and err_.text until a condition holds, both pipes have ended or
 * a deadline passes. wait_for, line, lines and read_to_end differ only in that condition. wait()
 * alternates pumping with a non-blocking reap, so the child never blocks on a full pipe.
 */
#include <testproc/process.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fstream>

// Passed to posix_spawn so that a program gets the test's environment.
extern char **environ;

namespace testproc {

namespace {

// Setting fd to -1 makes a second call on the same variable do nothing, so close_all and release
// can run over descriptors already handed out or closed.
void close_fd(int &fd) {
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

// Reads errno at the call, so it must come before any other call that can change errno; every
// caller here calls it before close_all.
std::string errtext(const char *what) { return std::string(what) + ": " + std::strerror(errno); }

} // namespace

// -1 (what reap() records when the status was lost) and any status that is neither an exit nor a
// signal give -1. Example: a child killed by SIGKILL (9) gives 137.
int exit_code(int wait_status) {
    if (wait_status == -1)
        return -1;
    if (WIFEXITED(wait_status))
        return WEXITSTATUS(wait_status);
    if (WIFSIGNALED(wait_status))
        return 128 + WTERMSIG(wait_status);
    return -1;
}

Process Process::spawn(const std::vector<std::string> &argv, const Options &options) {
    // No child is made: pid_ stays -1, so started() is false and error_ holds the reason.
    if (argv.empty()) {
        Process p;
        p.error_ = "no program given";
        return p;
    }
    return start(&argv, nullptr, options);
}

Process Process::fork(const std::function<int()> &fn, const Options &options) {
    return start(nullptr, &fn, options);
}

// Makes the pipes and /dev/null, plans which test descriptor goes to which child number, copies
// every source above all targets, then spawns or forks and keeps only the test's pipe ends. Each
// failure sets error_, closes everything made so far and returns a Process that did not start.
Process Process::start(const std::vector<std::string> *argv, const std::function<int()> *fn,
                       const Options &options) {
    Process p;
    int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
    int null_fd = -1;
    std::vector<int> copies;
    // Entries already moved into p are -1 by then, so only the child's ends, /dev/null and the
    // copies are closed.
    auto close_all = [&] {
        for (int *fd : {&in[0], &in[1], &out[0], &out[1], &err[0], &err[1], &null_fd})
            close_fd(*fd);
        for (int &fd : copies)
            close_fd(fd);
    };
    const Stream streams[3] = {options.in, options.out, options.err};
    int *pipes[3] = {in, out, err};
    for (int i = 0; i < 3; ++i) {
        // O_CLOEXEC keeps these ends out of any program started later; a child gets its ends only
        // through the dup2 onto 0, 1 or 2.
        if (streams[i] == Stream::Pipe && pipe2(pipes[i], O_CLOEXEC) != 0) {
            p.error_ = errtext("pipe");
            close_all();
            return p;
        }
        // A single read-write /dev/null descriptor serves every stream set to Null.
        if (streams[i] == Stream::Null && null_fd < 0 &&
            (null_fd = open("/dev/null", O_RDWR | O_CLOEXEC)) < 0) {
            p.error_ = errtext("/dev/null");
            close_all();
            return p;
        }
    }

    std::vector<std::pair<int, int>> plan; // {child's number, test's descriptor}
    // Only Pipe and Null are placed here; Inherit and ToOut leave descriptors 0 and 1 as the child
    // inherits them. ToOut is acted on after the plan, and only for standard error.
    if (options.in != Stream::Inherit && options.in != Stream::ToOut)
        plan.emplace_back(0, options.in == Stream::Pipe ? in[0] : null_fd);
    if (options.out != Stream::Inherit && options.out != Stream::ToOut)
        plan.emplace_back(1, options.out == Stream::Pipe ? out[1] : null_fd);
    if (options.err == Stream::Pipe || options.err == Stream::Null)
        plan.emplace_back(2, options.err == Stream::Pipe ? err[1] : null_fd);
    // The caller's fds come after the standard streams, so an entry for 0, 1 or 2 is placed later
    // and wins.
    plan.insert(plan.end(), options.fds.begin(), options.fds.end());
    // top starts at 2 so that copies land above the standard streams. Example: targets 0, 1 and 3
    // give top 3, so every copy is 4 or higher.
    int top = 2;
    for (const auto &[target, source] : plan)
        top = std::max(top, target);
    // Each source is first copied above every target, so that placing one
    // target cannot overwrite a source still to be placed.
    for (const auto &[target, source] : plan) {
        // The copies are close-on-exec; dup2 onto a target clears the flag only there, so after
        // exec just the targets remain.
        copies.push_back(fcntl(source, F_DUPFD_CLOEXEC, top + 1));
        if (copies.back() < 0) {
            p.error_ = errtext("fcntl");
            close_all();
            return p;
        }
    }

    // A forked function holds copies of the test's stdio buffers, and a flush inside it would
    // otherwise write the test's pending output again.
    std::fflush(nullptr); // nothing buffered is written twice
    pid_t pid = -1;
    if (argv) {
        // posix_spawn, unlike fork, does not copy the test's (sanitizer-sized)
        // address space, and reports a program that cannot start.
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        for (size_t i = 0; i < plan.size(); ++i)
            posix_spawn_file_actions_adddup2(&actions, copies[i], plan[i].first);
        if (options.err == Stream::ToOut)
            posix_spawn_file_actions_adddup2(&actions, 1, 2);
        if (!options.keep_other_fds)
            posix_spawn_file_actions_addclosefrom_np(&actions, top + 1);
        std::vector<char *> args;
        for (const auto &a : *argv)
            args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        // A name without a slash, such as "sh", is searched in PATH by posix_spawnp; "/bin/cat" is
        // used as given.
        const bool search_path = (*argv)[0].find('/') == std::string::npos;
        int rc = search_path ? posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ)
                             : posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        // posix_spawn returns an error number instead of setting errno, hence strerror(rc).
        if (rc != 0) {
            p.error_ = "cannot run " + (*argv)[0] + ": " + std::strerror(rc);
            close_all();
            return p;
        }
    } else {
        pid = ::fork();
        // In the child: status 127 means a descriptor could not be placed.
        if (pid == 0) {
            for (size_t i = 0; i < plan.size(); ++i)
                if (dup2(copies[i], plan[i].first) < 0)
                    _exit(127);
            if (options.err == Stream::ToOut && dup2(1, 2) < 0)
                _exit(127);
            // The pipes' far ends would keep the test from seeing their end.
            for (int fd : copies)
                close(fd);
            // An original pipe end or /dev/null whose number is a target is kept, since the dup2
            // just put a wanted descriptor there.
            for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1], null_fd}) {
                bool placed = false;
                for (const auto &[target, source] : plan)
                    placed |= target == fd;
                if (fd >= 0 && !placed)
                    close(fd);
            }
            // _exit skips atexit handlers and stdio flushing, so the test's state is not torn down
            // twice; fn must flush what it writes through stdio.
            _exit((*fn)());
        }
        if (pid < 0) {
            p.error_ = errtext("fork");
            close_all();
            return p;
        }
    }
    p.pid_ = pid;
    p.reaped_ = false;
    // pidfd_open may fail and give -1; wait() then looks every 10 ms instead.
    p.pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    // The test keeps the write end of input and the read ends of output and errors; exchange
    // leaves -1 behind so that close_all skips them.
    p.in_ = std::exchange(in[1], -1);
    p.out_.fd = std::exchange(out[0], -1);
    p.err_.fd = std::exchange(err[0], -1);
    // Closing the child's ends here is what lets the test see the output end once the child closes
    // its copies.
    close_all();
    return p;
}

// Members start at their defaults (reaped_ true), so the release() inside the assignment does
// nothing.
Process::Process(Process &&other) noexcept { *this = std::move(other); }

Process &Process::operator=(Process &&other) noexcept {
    if (this != &other) {
        // A child this handle still holds is killed and reaped before another takes its place.
        release();
        pid_ = std::exchange(other.pid_, -1);
        // other is left like a default Process, so its destructor kills nothing.
        reaped_ = std::exchange(other.reaped_, true);
        status_ = std::exchange(other.status_, 0);
        pidfd_ = std::exchange(other.pidfd_, -1);
        in_ = std::exchange(other.in_, -1);
        out_ = std::exchange(other.out_, {});
        err_ = std::exchange(other.err_, {});
        line_at_ = std::exchange(other.line_at_, 0);
        error_ = std::exchange(other.error_, {});
    }
    return *this;
}

Process::~Process() { release(); }

void Process::release() {
    // The blocking reap(0) after SIGKILL, which cannot be caught, leaves no zombie.
    if (!reaped_) {
        ::kill(pid_, SIGKILL);
        reap(0);
    }
    close_fd(in_);
    close_fd(out_.fd);
    close_fd(err_.fd);
    close_fd(pidfd_);
}

// True once the status is known. With WNOHANG, waitpid gives 0 while the child runs, which gives
// false; the pidfd is closed once reaped.
bool Process::reap(int flags) {
    if (reaped_)
        return true;
    int st = 0;
    pid_t r;
    do
        r = waitpid(pid_, &st, flags);
    while (r < 0 && errno == EINTR);
    if (r == 0)
        return false;
    // Reaped by someone else (r < 0): its status is lost.
    status_ = r == pid_ ? st : -1;
    reaped_ = true;
    close_fd(pidfd_);
    return true;
}

bool Process::write(std::string_view data) {
    if (in_ < 0)
        return false;
    // A child that stopped reading gives EPIPE, not a SIGPIPE that would end
    // the test.
    sigset_t pipe_only, old, pending;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    // Blocks SIGPIPE in this thread only; a SIGPIPE raised by a failed write stays pending instead
    // of being delivered.
    pthread_sigmask(SIG_BLOCK, &pipe_only, &old);
    sigpending(&pending);
    // A SIGPIPE pending before this call is not this write's, so it is left for the test.
    const bool was_pending = sigismember(&pending, SIGPIPE);
    bool ok = true;
    while (!data.empty()) {
        ssize_t n = ::write(in_, data.data(), data.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            ok = false;
            if (errno == EPIPE && !was_pending) {
                const timespec now{};
                // With a zero timeout this takes the pending SIGPIPE this write raised, so
                // restoring the mask does not deliver it.
                sigtimedwait(&pipe_only, nullptr, &now);
            }
            break;
        }
        // A partial write is continued from where it stopped.
        data.remove_prefix(static_cast<size_t>(n));
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return ok;
}

void Process::close_input() { close_fd(in_); }

// Each round polls the open pipes and wake_fd, reads up to 4096 bytes from each ready pipe, then
// checks done() again.
bool Process::pump(Clock::time_point deadline, const std::function<bool()> &done, int wake_fd) {
    while (!done()) {
        pollfd fds[3];
        Collected *from[3] = {};
        nfds_t n = 0;
        for (Collected *c : {&out_, &err_})
            if (c->fd >= 0) {
                fds[n] = {c->fd, POLLIN, 0};
                from[n++] = c;
            }
        if (wake_fd >= 0)
            fds[n++] = {wake_fd, POLLIN, 0};
        // Nothing left to poll: nothing can change, so it returns at once.
        if (n == 0)
            return false;
        auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
        // A past deadline gives a timeout of 0, so poll reports only what is ready now; long
        // limits are capped at INT_MAX ms.
        int r = poll(fds, n, static_cast<int>(std::clamp<long long>(left, 0, INT_MAX)));
        if (r < 0 && errno == EINTR)
            continue;
        // r == 0 is the deadline passing with nothing ready.
        if (r <= 0)
            return false;
        for (nfds_t i = 0; i < n; ++i) {
            if (!fds[i].revents)
                continue;
            // The only entry without a Collected is wake_fd.
            if (!from[i])
                return true;
            char buf[4096];
            ssize_t got = read(from[i]->fd, buf, sizeof buf);
            if (got < 0 && errno == EINTR)
                continue;
            // 0 is the end of the stream (a hung-up pipe reads 0 once drained); an error closes
            // the pipe the same way, so later polls leave it out.
            if (got <= 0)
                close_fd(from[i]->fd);
            else
                from[i]->text.append(buf, static_cast<size_t>(got));
        }
    }
    return false;
}

bool Process::wait_for(std::string_view text, milliseconds limit) {
    auto found = [&] { return out_.text.find(text) != std::string::npos; };
    // Stops early once the output has ended, since no more text can come.
    pump(Clock::now() + limit, [&] { return found() || out_.fd < 0; });
    return found();
}

bool Process::wait_for_errors(std::string_view text, milliseconds limit) {
    auto found = [&] { return err_.text.find(text) != std::string::npos; };
    pump(Clock::now() + limit, [&] { return found() || err_.fd < 0; });
    return found();
}

std::optional<std::string> Process::line(milliseconds limit) {
    // line_at_ is where the next line starts; text before it stays in output().
    auto end_of_line = [&] { return out_.text.find('\n', line_at_); };
    pump(Clock::now() + limit, [&] { return end_of_line() != std::string::npos || out_.fd < 0; });
    size_t nl = end_of_line();
    if (nl == std::string::npos) {
        // A line without its end is given only after the output ended, since more may still come;
        // an ended output with nothing left gives nothing.
        if (out_.fd >= 0 || line_at_ == out_.text.size())
            return std::nullopt;
        nl = out_.text.size();
    }
    std::string l = out_.text.substr(line_at_, nl - line_at_);
    // Example: "one\n\ntwo" with line_at_ 0: nl 3 gives "one", line_at_ 4; then nl 4 gives "",
    // line_at_ 5. After a last line without an end, min keeps line_at_ at the size.
    line_at_ = std::min(nl + 1, out_.text.size());
    return l;
}

std::vector<std::string> Process::lines(milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    std::vector<std::string> all;
    // All calls share one deadline; once it has passed, each line() reads only what is ready, so
    // the loop ends with the buffered lines.
    while (auto l = line(std::chrono::duration_cast<milliseconds>(deadline - Clock::now())))
        all.push_back(std::move(*l));
    return all;
}

void Process::read_to_end(milliseconds limit) {
    // done() never holds, so this stops only when both pipes are closed or at the deadline.
    pump(Clock::now() + limit, [] { return false; });
}

// A child reaped earlier counts as not running.
bool Process::running() { return !reap(WNOHANG); }

void Process::signal(int sig) {
    // After reaping, the pid may belong to another process, so nothing is sent.
    if (!reaped_)
        ::kill(pid_, sig);
}

int Process::wait(milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    // Each round first tries a non-blocking reap, then pumps.
    while (!reap(WNOHANG)) {
        const auto now = Clock::now();
        if (now >= deadline) {
            std::fprintf(stderr, "testproc: process %d still running after %lld ms: killed\n",
                         static_cast<int>(pid_), static_cast<long long>(limit.count()));
            ::kill(pid_, SIGKILL);
            reap(0);
            break;
        }
        // Output is collected meanwhile, so that the child never blocks on a
        // full pipe. Its pidfd wakes this up at its end; without one, a look
        // every 10 ms.
        if (pidfd_ >= 0) {
            pump(
                deadline, [] { return false; }, pidfd_);
        } else if (!pump(std::min(deadline, now + milliseconds(10)), [] { return false; }) &&
                   out_.fd < 0 && err_.fd < 0) {
            // With both pipes closed, pump returns at once; this sleep keeps the loop from
            // spinning.
            poll(nullptr, 0, 10);
        }
    }
    // What the child wrote before it ended is still in the pipes.
    pump(Clock::now(), [] { return false; });
    // status_ is -1 when the child was reaped elsewhere, and exit_code passes that on as -1.
    return exit_code(status_);
}

namespace {

// run() with standard output on out_fd where it is not -1.
Ran run_with_output(const std::vector<std::string> &argv, Errors errors,
                    std::optional<std::string_view> input_text, milliseconds limit, int out_fd) {
    Ran r;
    // The input is a file of its own: no pipe to keep filled while the
    // program writes.
    int input = input_text ? memfd_create("testproc-input", MFD_CLOEXEC)
                           : open("/dev/null", O_RDONLY | O_CLOEXEC);
    // A short write or a failed seek counts as failure; the seek back to 0 lets the child read the
    // input from its start.
    if (input < 0 || (input_text && (::write(input, input_text->data(), input_text->size()) !=
                                         static_cast<ssize_t>(input_text->size()) ||
                                     lseek(input, 0, SEEK_SET) != 0))) {
        // 127, as for a program that cannot start, with the reason in err.
        r.status = 127;
        r.err = errtext("standard input");
        close_fd(input);
        return r;
    }
    Options options;
    // With out_fd, standard output stays Inherit here and is placed through options.fds, like the
    // input.
    options.out = out_fd < 0 ? Stream::Pipe : Stream::Inherit;
    options.err = errors == Errors::Merged  ? Stream::ToOut
                  : errors == Errors::Shown ? Stream::Inherit
                                            : Stream::Pipe;
    // options.in stays Inherit, so descriptor 0 is placed only by this entry.
    options.fds = {{0, input}};
    if (out_fd >= 0)
        options.fds.emplace_back(1, out_fd);
    Process p = Process::spawn(argv, options);
    // The child holds its own copy by now; the test's is closed whether or not the spawn worked.
    close_fd(input);
    if (!p.started()) {
        r.status = 127;
        r.err = p.error();
        return r;
    }
    // wait() pumps both pipes while it waits, so output() and errors() hold what the child wrote.
    r.status = p.wait(limit);
    r.out = p.output();
    r.err = p.errors();
    return r;
}

} // namespace

Ran run(const std::vector<std::string> &argv, Errors errors,
        std::optional<std::string_view> input_text, milliseconds limit) {
    return run_with_output(argv, errors, input_text, limit, -1);
}

Ran run_shell(const std::string &command, Errors errors, std::optional<std::string_view> input,
              milliseconds limit) {
    // The command is a single argument of sh -c; any quoting within it is the shell's.
    return run({"/bin/sh", "-c", command}, errors, input, limit);
}

Ran run_output_to(Output where, const std::vector<std::string> &argv,
                  std::optional<std::string_view> input, milliseconds limit) {
    if (where == Output::Pipe)
        return run(argv, Errors::Apart, input, limit);
    if (where == Output::Widowed) {
        int p[2];
        if (pipe2(p, O_CLOEXEC) != 0) {
            Ran r;
            r.status = 127;
            r.err = errtext("pipe");
            return r;
        }
        // The read end is closed before the run, so the pipe has no reader for the child's writes.
        close(p[0]);
        // trap '' PIPE sets SIGPIPE to ignored, which exec keeps; "sh" becomes $0 and argv follows
        // as "$@".
        std::vector<std::string> shell = {"/bin/sh", "-c", "trap '' PIPE; exec \"$@\"", "sh"};
        shell.insert(shell.end(), argv.begin(), argv.end());
        Ran r = run_with_output(shell, Errors::Apart, input, limit, p[1]);
        // The child had its own copy at descriptor 1, so the test's is closed after the run.
        close(p[1]);
        return r;
    }
    std::vector<std::string> shell = {
        "/bin/sh", "-c", where == Output::Full ? "exec \"$@\" >/dev/full" : "exec \"$@\" >&-",
        "sh"};
    shell.insert(shell.end(), argv.begin(), argv.end());
    return run(shell, Errors::Apart, input, limit);
}

bool put_file(const std::string &path, std::string_view bytes) {
    // trunc drops any earlier content; binary keeps every byte, NUL and line ends included,
    // unchanged.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // A failed open leaves the stream failed, so the write and flush do nothing and this gives
    // false.
    return static_cast<bool>(out.flush());
}

} // namespace testproc
