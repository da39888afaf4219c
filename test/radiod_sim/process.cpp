/*
 * Runs radiod_sim as a child with all three standard streams piped, and counts it as up only once
 * it prints "ready" within ten seconds. stop and wait share stopped_ and status_, so the child is
 * reaped once and later calls, the destructor's included, return that same status.
 */
#include <radiod_sim/process.h>

#include <csignal>
#include <fstream>
#include <sstream>

#include <linux/magic.h>
#include <sys/statfs.h>
#include <unistd.h>

namespace radiod_sim_test {

Daemon::Daemon(const std::string &scenario, const std::vector<std::string> &options) {
    // Removing the old log first makes log() show only this daemon's requests.
    unlink(kLogPath);
    testproc::Options o;
    o.in = testproc::Stream::Pipe;
    o.out = testproc::Stream::Pipe;
    o.err = testproc::Stream::Pipe;
    std::vector<std::string> argv{RADIOD_SIM_PATH, "--scenario", scenario, "--log", kLogPath};
    argv.insert(argv.end(), options.begin(), options.end());
    proc_ = testproc::Process::spawn(argv, o);
    up_ = proc_.started() && proc_.wait_for("ready\n", testproc::milliseconds(10000));
}

Daemon::~Daemon() { stop(); }

int Daemon::stop() {
    if (!stopped_ && proc_.started()) {
        proc_.signal(SIGTERM);
        status_ = proc_.wait();
    }
    stopped_ = true;
    return status_;
}

int Daemon::wait() {
    if (!stopped_ && proc_.started())
        status_ = proc_.wait();
    stopped_ = true;
    return status_;
}

bool Daemon::step_clock(uint64_t ms) {
    const std::string stepped = "stepped " + std::to_string(ms);
    if (!proc_.write("step " + std::to_string(ms) + "\n"))
        return false;
    // Lines other than the reply are skipped: step_clock(250) writes "step 250", returns true on
    // the line "stepped 250", and returns false once no more lines come.
    while (std::optional<std::string> l = proc_.line())
        if (*l == stepped)
            return true;
    return false;
}

std::string Daemon::log() const { return read_file(kLogPath); }

std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

bool private_var_tmp() {
    struct statfs fs {};
    return ::statfs("/var/tmp", &fs) == 0 && fs.f_type == TMPFS_MAGIC;
}

} // namespace radiod_sim_test
