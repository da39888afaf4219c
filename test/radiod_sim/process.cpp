#include <radiod_sim/process.h>

#include <csignal>
#include <fstream>
#include <sstream>

#include <sys/stat.h>
#include <unistd.h>

namespace radiod_sim_test {
namespace {

bool exists(const char *path) {
    struct stat st {};
    return ::stat(path, &st) == 0;
}

} // namespace

Daemon::Daemon(const std::string &scenario) {
    // What an earlier daemon may have left: this one's readiness is told by them.
    unlink(kLogPath);
    unlink("/var/tmp/radiod_lock_file");
    proc_ = std::make_unique<runproc::Process>(
        std::vector<std::string>{RADIOD_SIM, "--scenario", scenario, "--log", kLogPath});
    // The lock file comes after both servers.
    for (int i = 0; i < 1000 && !up_; ++i) {
        up_ = exists("/var/tmp/radiod_lock_file") && exists("/var/tmp/radioctl_sync.socket");
        if (!up_)
            usleep(10000);
    }
}

Daemon::~Daemon() { stop(); }

int Daemon::stop() {
    if (proc_) {
        kill(proc_->pid(), SIGTERM);
        status_ = proc_->finish().status;
        proc_.reset();
    }
    return status_;
}

std::string Daemon::log() const { return read_file(kLogPath); }

std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

} // namespace radiod_sim_test
