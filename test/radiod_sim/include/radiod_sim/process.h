// radiod_sim as a child process: started on a scenario file, up once its lock
// file is there, stopped with SIGTERM. Its sockets and lock file are at their
// real paths, so tests run under test/isolate with a private /var/tmp.
#pragma once

#include <memory>
#include <string>

#include <runproc/runproc.h>

namespace radiod_sim_test {

inline constexpr const char *kLogPath = "/var/tmp/radiod_sim.log";

class Daemon {
public:
    // Starts it and waits (up to 10 s) until it serves; up() tells whether it does.
    explicit Daemon(const std::string &scenario);
    ~Daemon();
    Daemon(const Daemon &) = delete;
    Daemon &operator=(const Daemon &) = delete;

    bool up() const { return up_; }
    // Stops it and returns its exit status (the first call; later ones return it again).
    int stop();
    // The request log so far.
    std::string log() const;

private:
    std::unique_ptr<runproc::Process> proc_;
    bool up_ = false;
    int status_ = -1;
};

std::string read_file(const std::string &path);

} // namespace radiod_sim_test
