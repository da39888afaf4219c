// Helpers for tests that run peers as processes: a private System V IPC
// namespace, simulators driven line by line, Python scripts, and another
// local user.
#pragma once

#include <testproc/process.h>

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace hgtest {

// Moves the process (and every child started afterwards) into a fresh IPC
// namespace, once; false (with a reason) when that is not possible (root is
// needed). Shared memory and semaphores made there never meet other tests'.
bool private_ipc(std::string *why = nullptr);
// Moves the process (and every child started afterwards) into a fresh
// network namespace whose loopback device is up, once; false (with a reason)
// when that is not possible. Fixed ports (and 127.0.0.0/8 as peers' source
// addresses) are then the test's own.
bool private_net(std::string *why = nullptr);
// System V shared memory segments and semaphore sets in this namespace.
size_t sysv_objects();
// Removes the segment and the semaphore set of key, where they exist.
void sysv_remove(unsigned key);

// A child process that takes one command per line on standard input and
// answers each with one line on standard output.
class LinePeer {
public:
    LinePeer() = default;
    ~LinePeer();
    LinePeer(const LinePeer &) = delete;
    LinePeer &operator=(const LinePeer &) = delete;

    // Starts argv and waits (up to 10 s) for its first line, which must be
    // "ready". False when it does not come.
    bool start(const std::vector<std::string> &argv);
    // One command; its answer line ("" on time-out or end).
    std::string cmd(const std::string &line);
    // "quit", then waits (up to 5 s) for the end; the exit status (-1 when
    // killed).
    int stop();
    bool running() const { return running_; }

private:
    testproc::Process proc_;
    bool running_ = false;
};

// The run of a program: exit status, output with the errors merged in.
using RunResult = testproc::Ran;
// Runs the tests' Python (HG_PYTHON3) on script args... with input on standard
// input.
RunResult run_python(const std::string &script, const std::vector<std::string> &args,
                     const std::string &input = {});

// The unprivileged user that plays another local user.
inline constexpr uid_t kNobody = 65534;

// A child process of user nobody (the test must run as root) that makes
// something with setup() (a file, a held lock, a listening socket) and keeps
// it, with whatever it holds open, until destroyed. With meanwhile, it calls
// that again and again until then (binding a path whenever it is free, say).
class OtherUser {
public:
    explicit OtherUser(const std::function<bool()> &setup,
                       const std::function<void()> &meanwhile = {});
    // Lets the child go and reaps it.
    ~OtherUser();
    OtherUser(const OtherUser &) = delete;
    OtherUser &operator=(const OtherUser &) = delete;

    // Whether the child became nobody and setup() succeeded.
    bool made() const { return made_; }

private:
    testproc::Process proc_;
    bool made_ = false;
};

} // namespace hgtest
