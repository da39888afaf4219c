/*
 * Spawns a program with its output and errors on two pipes and its input from /dev/null or a
 * non-blocking pipe. pump is the one loop step: it polls the three descriptors, writes pending
 * input and appends arriving output to result_, closing each descriptor that ends or fails and
 * setting it to -1. wait_for_err and finish both drive pump, so errors read while waiting stay in
 * the result; finish then reaps the child and sets pid_ to -1, which leaves the destructor only
 * descriptors to close.
 */
#include <runproc/runproc.h>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>

namespace runproc {

Process::Process(const std::vector<std::string> &argv) { start(argv, false); }

Process::Process(const std::vector<std::string> &argv, const std::string &input) : input_(input) {
    start(argv, true);
}

void Process::start(const std::vector<std::string> &argv, bool piped) {
    if (argv.empty())
        throw std::invalid_argument("runproc: no program");
    int out[2], err[2], in[2] = {-1, -1};
    if (pipe2(out, O_CLOEXEC) != 0)
        throw std::runtime_error("runproc: pipe failed");
    if (pipe2(err, O_CLOEXEC) != 0 || (piped && pipe2(in, O_CLOEXEC) != 0)) {
        for (int fd : {out[0], out[1], err[0], err[1]})
            if (fd >= 0)
                close(fd);
        throw std::runtime_error("runproc: pipe failed");
    }
    // The pointers stay valid because argv outlives posix_spawn; the trailing nullptr ends the
    // list.
    std::vector<char *> args;
    for (const auto &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    // posix_spawn rather than fork: a test process under AddressSanitizer is
    // large, and copying its page tables for every child is slow.
    if (piped)
        signal(SIGPIPE, SIG_IGN); // a child that closes its input is no failure of the test
    // The child starts with the default action of SIGPIPE whatever this process does.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    // The default set is applied only when this flag is set.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (piped)
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    else
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    // posix_spawn returns its error number instead of setting errno, hence strerror(rc) below.
    int rc = posix_spawn(&pid_, args[0], &fa, &attr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    // The write ends must be closed here, or reads would never see end of file once the child
    // exits.
    close(out[1]);
    close(err[1]);
    out_fd_ = out[0];
    err_fd_ = err[0];
    if (piped) {
        close(in[0]);
        in_fd_ = in[1];
        // A child that stops reading must not stop the test.
        fcntl(in_fd_, F_SETFL, O_NONBLOCK);
        // Empty input is closed at once, so the child sees end of input immediately.
        if (input_.empty()) {
            close(in_fd_);
            in_fd_ = -1;
        }
    }
    // A constructor that throws runs no destructor, so everything opened is closed here.
    if (rc != 0) {
        pid_ = -1;
        close(out_fd_);
        close(err_fd_);
        if (in_fd_ >= 0)
            close(in_fd_);
        throw std::runtime_error("runproc: cannot run " + argv[0] + ": " + std::strerror(rc));
    }
}

Process::~Process() {
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    for (int fd : {out_fd_, err_fd_, in_fd_})
        if (fd >= 0)
            close(fd);
}

// One round of reading whatever is ready and writing what input the child
// takes; false once both outputs are closed.
bool Process::pump() {
    // poll ignores entries whose descriptor is negative, so a closed stream drops out without
    // further checks.
    pollfd fds[3] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}, {in_fd_, POLLOUT, 0}};
    if (out_fd_ < 0 && err_fd_ < 0)
        return false;
    if (poll(fds, 3, -1) < 0) {
        if (errno == EINTR)
            return true;
        throw std::runtime_error("runproc: poll failed");
    }
    // POLLERR and POLLHUP also lead to a write, and that write's error (EPIPE, since SIGPIPE is
    // ignored) closes the pipe.
    if (in_fd_ >= 0 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
        ssize_t put = write(in_fd_, input_.data() + input_at_, input_.size() - input_at_);
        if (put > 0)
            input_at_ += static_cast<size_t>(put);
        // EAGAIN means the pipe is full: 100000 bytes of input go in over several rounds, and
        // input_at_ grows until it equals the size.
        if ((put < 0 && errno != EAGAIN && errno != EINTR) || input_at_ == input_.size()) {
            close(in_fd_); // the end of the input, or a child that closed its end
            in_fd_ = -1;
        }
    }
    for (int i = 0; i < 2; ++i) {
        if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
            continue;
        char buf[4096];
        ssize_t got = read(fds[i].fd, buf, sizeof buf);
        if (got > 0) {
            (i == 0 ? result_.out : result_.err).append(buf, static_cast<size_t>(got));
        } else if (got == 0 || errno != EINTR) {
            close(fds[i].fd);
            (i == 0 ? out_fd_ : err_fd_) = -1;
        }
    }
    return out_fd_ >= 0 || err_fd_ >= 0;
}

bool Process::wait_for_err(const std::string &text) {
    while (result_.err.find(text) == std::string::npos) {
        // The check after a false pump catches text that the last round brought in.
        if (err_fd_ < 0 || !pump())
            return result_.err.find(text) != std::string::npos;
    }
    return true;
}

Result Process::finish() {
    // Both outputs are drained before waitpid, so a child blocked on a full pipe can still finish.
    while (pump()) {
    }
    int st = 0;
    if (waitpid(pid_, &st, 0) != pid_)
        throw std::runtime_error("runproc: waitpid failed");
    pid_ = -1;
    // exit(3) gives 3, and death by SIGKILL (9) gives 137.
    result_.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return result_;
}

Result run(const std::vector<std::string> &argv) { return Process(argv).finish(); }

Result run(const std::vector<std::string> &argv, const std::string &input) {
    return Process(argv, input).finish();
}

void put_file(const std::string &path, const std::string &bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
    if (!out.flush())
        throw std::runtime_error("runproc: cannot write " + path);
}

} // namespace runproc
