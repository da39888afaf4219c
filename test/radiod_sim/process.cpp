#include <radiod_sim/process.h>

#include <csignal>
#include <fstream>
#include <sstream>

#include <linux/magic.h>
#include <sys/statfs.h>
#include <unistd.h>

namespace radiod_sim_test {

Daemon::Daemon(const std::string &scenario) {
    unlink(kLogPath);
    testproc::Options o;
    o.in = testproc::Stream::Null;
    o.out = testproc::Stream::Pipe;
    o.err = testproc::Stream::Pipe;
    proc_ = testproc::Process::spawn({RADIOD_SIM_PATH, "--scenario", scenario, "--log", kLogPath}, o);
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
