/*
 * Runs olm_sim as a child with its standard input, output and error on pipes and a socket pair as
 * descriptor 3. Output, error text and control replies collect in member strings. Every blocking
 * read goes through read_some with a deadline from bound(), so a hung program ends a wait after
 * WAIT_MS instead of stalling the test. query, and rx_taken, settle and wait_rx on top of it, each
 * send "?" and take one reply line. exit_status reaps the child once, caches its status and sets
 * pid_ to -1, so the destructor then kills nothing.
 */
#include "olm_sim/process.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

namespace {

constexpr int WAIT_MS = 20000;

// A child killed by SIGKILL (9) reads as 137; a normal exit gives its own code.
int decode(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

} // namespace

std::vector<std::string> OlmSimProcess::virtual_clock(std::vector<std::string> extra) {
    std::vector<std::string> args = {"--clock=virtual", "--control-fd=3"};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
}

OlmSimProcess::OlmSimProcess(std::vector<std::string> args)
    : OlmSimProcess(std::move(args), OLM_SIM_PATH) {}

OlmSimProcess::OlmSimProcess(std::vector<std::string> args, const std::string &program) {
    int in[2], out[2], err[2], ctl[2];
    if (pipe(in) || pipe(out) || pipe(err) || socketpair(AF_UNIX, SOCK_STREAM, 0, ctl)) {
        ADD_FAILURE() << "no pipes for olm_sim";
        return;
    }
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>(program.c_str()));
    for (auto &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = fork();
    // In the child, descriptors 0 to 3 become the console, output, error and control ends.
    // closefrom(4) drops every other inherited descriptor, including the parent's ends, so the
    // child sees end of file on the console once the parent closes it.
    if (pid_ == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        dup2(ctl[1], 3);
        closefrom(4);
        execv(program.c_str(), argv.data());
        // _exit keeps the forked copy from running the parent's atexit handlers; 127 marks a
        // failed exec.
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
    if (pid_ < 0)
        ADD_FAILURE() << "cannot start olm_sim";
}

OlmSimProcess::~OlmSimProcess() {
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    for (int fd : {console_, out_, err_, ctl_})
        if (fd >= 0)
            close(fd);
}

OlmSimProcess::Clock::time_point OlmSimProcess::bound() {
    return Clock::now() + std::chrono::milliseconds(WAIT_MS);
}

void OlmSimProcess::type(const std::string &text) {
    ASSERT_EQ(write(console_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
}

void OlmSimProcess::close_console() {
    if (console_ >= 0)
        close(console_);
    console_ = -1;
}

bool OlmSimProcess::wait_for(const std::string &text) {
    auto until = bound();
    while (output_.find(text) == std::string::npos) {
        if (!read_some(out_, output_, until))
            return output_.find(text) != std::string::npos;
    }
    return true;
}

void OlmSimProcess::advance(unsigned ms) {
    char line[32];
    std::snprintf(line, sizeof line, "+%u\n", ms);
    send_control(line);
}

std::string OlmSimProcess::query() {
    send_control("?\n");
    auto until = bound();
    size_t nl;
    while ((nl = control_in_.find('\n')) == std::string::npos) {
        if (!read_some(ctl_, control_in_, until)) {
            // Reaping here puts the exit status and the collected error text into the failure
            // message.
            int status = exit_status();
            ADD_FAILURE() << "no reply from olm_sim (exit status " << status << ")\n" << errors();
            return {};
        }
    }
    std::string reply = control_in_.substr(0, nl);
    // Bytes after the first newline stay in control_in_ for the next query.
    control_in_.erase(0, nl + 1);
    unsigned long long ticks = 0, rx = 0, tx = 0;
    EXPECT_EQ(std::sscanf(reply.c_str(), "clock %llu rx %llu tx %llu", &ticks, &rx, &tx), 3)
        << reply;
    replies_ += reply + "\n";
    // Takes whatever console output is waiting without blocking, so output() is current after each
    // round trip.
    drain_output();
    return reply;
}

uint64_t OlmSimProcess::rx_taken() {
    std::string reply = query();
    size_t at = reply.find(" rx ");
    return at == std::string::npos ? 0 : std::strtoull(reply.c_str() + at + 4, nullptr, 10);
}

void OlmSimProcess::settle() {
    query();
    query();
}

void OlmSimProcess::wait_rx(uint64_t n) {
    // The loop stops after 100000 queries; a failed query reads as 0 bytes taken.
    for (int i = 0; i < 100000 && rx_taken() < n; i++) {
    }
    settle();
}

int OlmSimProcess::exit_status() {
    if (pid_ <= 0)
        return status_;
    auto until = bound();
    // Output and error are read to end of file or the deadline before reaping, so a child blocked
    // on a full pipe can still finish.
    while (read_some(out_, output_, until)) {
    }
    while (read_some(err_, errors_, until)) {
    }
    int status = 0;
    // Checks every 10 ms until the same deadline, then kills and reaps the child.
    while (waitpid(pid_, &status, WNOHANG) == 0) {
        if (Clock::now() > until) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
            break;
        }
        poll(nullptr, 0, 10);
    }
    pid_ = -1;
    status_ = decode(status);
    return status_;
}

int OlmSimProcess::stop() {
    close_console();
    return exit_status();
}

void OlmSimProcess::send_control(const std::string &text) {
    // A loader that has ended fails the test, not the test program.
    ASSERT_EQ(send(ctl_, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()))
        << "olm_sim has ended";
}

void OlmSimProcess::drain_output() {
    pollfd p{out_, POLLIN, 0};
    char buf[4096];
    while (poll(&p, 1, 0) == 1 && (p.revents & POLLIN)) {
        ssize_t n = read(out_, buf, sizeof buf);
        if (n <= 0)
            break;
        output_.append(buf, static_cast<size_t>(n));
    }
}

bool OlmSimProcess::read_some(int fd, std::string &into, Clock::time_point until) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    // A closed descriptor or a deadline already passed gives false without waiting.
    if (fd < 0 || left.count() <= 0)
        return false;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) != 1)
        return false;
    char buf[4096];
    ssize_t n = read(fd, buf, sizeof buf);
    // 0 means end of file, and an error ends reading the same way.
    if (n <= 0)
        return false;
    into.append(buf, static_cast<size_t>(n));
    return true;
}
