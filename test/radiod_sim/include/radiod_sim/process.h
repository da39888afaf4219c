// radiod_sim as a child process: started on a scenario file, up once it says
// "ready", stopped with SIGTERM. Its sockets and lock file are at their real
// paths, so tests run under test/isolate with a private /var/tmp.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <testproc/process.h>

namespace radiod_sim_test {

inline constexpr const char *kLogPath = "/var/tmp/radiod_sim.log";

class Daemon {
public:
    // Starts it with its further options and waits until it serves; up()
    // tells whether it does.
    explicit Daemon(const std::string &scenario, const std::vector<std::string> &options = {});
    ~Daemon();
    Daemon(const Daemon &) = delete;
    Daemon &operator=(const Daemon &) = delete;

    bool up() const { return up_; }
    // Its standard error so far (why it did not come up, say).
    const std::string &errors() const { return proc_.errors(); }
    // Stops it and returns its exit status (the first call; later ones return it again).
    int stop();
    // Waits for an end it comes to by itself; its exit status, as stop() gives it.
    int wait();
    // Started with --stepped-clock: moves the runtime's clock ms forward and
    // waits until it has.
    bool step_clock(uint64_t ms);
    // The request log so far.
    std::string log() const;

private:
    testproc::Process proc_;
    bool up_ = false;
    bool stopped_ = false;
    int status_ = -1;
};

std::string read_file(const std::string &path);

// True when /var/tmp is a tmpfs of the test's own (test/isolate gives one).
bool private_var_tmp();

} // namespace radiod_sim_test
