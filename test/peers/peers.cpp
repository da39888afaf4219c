// Process peers for tests.
#include "peers.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

namespace hgtest {

bool private_ipc(std::string *why) {
    static int state = 0; // 0 not tried, 1 done, -1 failed
    static std::string reason;
    if (state == 0) {
        if (unshare(CLONE_NEWIPC) == 0) {
            state = 1;
        } else {
            state = -1;
            reason =
                std::string("unshare(CLONE_NEWIPC): ") + std::strerror(errno) + " (root is needed)";
        }
    }
    if (why)
        *why = reason;
    return state == 1;
}

namespace {

size_t lines_of(const char *path) {
    std::ifstream f(path);
    std::string l;
    size_t n = 0;
    while (std::getline(f, l))
        ++n;
    return n ? n - 1 : 0; // less the heading
}

} // namespace

size_t sysv_objects() { return lines_of("/proc/sysvipc/shm") + lines_of("/proc/sysvipc/sem"); }

void sysv_remove(unsigned key) {
    int shm = shmget(static_cast<key_t>(key), 0, 0);
    if (shm >= 0)
        shmctl(shm, IPC_RMID, nullptr);
    int sem = semget(static_cast<key_t>(key), 0, 0);
    if (sem >= 0)
        semctl(sem, 0, IPC_RMID);
}

LinePeer::~LinePeer() {
    if (pid_ > 0)
        stop();
}

bool LinePeer::start(const std::vector<std::string> &argv) {
    int to_child[2], from_child[2];
    if (pipe2(to_child, O_CLOEXEC) != 0)
        return false;
    if (pipe2(from_child, O_CLOEXEC) != 0) {
        close(to_child[0]);
        close(to_child[1]);
        return false;
    }
    pid_t pid = fork();
    if (pid < 0)
        return false;
    if (pid == 0) {
        dup2(to_child[0], 0);
        dup2(from_child[1], 1);
        std::vector<char *> args;
        for (const auto &a : argv)
            args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    close(to_child[0]);
    close(from_child[1]);
    pid_ = pid;
    in_ = to_child[1];
    out_ = from_child[0];
    return read_line(10000) == "ready";
}

std::string LinePeer::read_line(int timeout_ms) {
    for (;;) {
        size_t nl = buf_.find('\n');
        if (nl != std::string::npos) {
            std::string line = buf_.substr(0, nl);
            buf_.erase(0, nl + 1);
            return line;
        }
        pollfd p{out_, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) <= 0)
            return {};
        char b[4096];
        ssize_t n = read(out_, b, sizeof b);
        if (n <= 0)
            return {};
        buf_.append(b, static_cast<size_t>(n));
    }
}

std::string LinePeer::cmd(const std::string &line) {
    if (pid_ <= 0)
        return {};
    std::string l = line + "\n";
    if (write(in_, l.data(), l.size()) != static_cast<ssize_t>(l.size()))
        return {};
    return read_line(10000);
}

int LinePeer::stop() {
    if (pid_ <= 0)
        return -1;
    const char q[] = "quit\n";
    if (write(in_, q, sizeof q - 1) < 0) {
        // the peer is gone already; waitpid below collects it
    }
    close(in_);
    int status = 0;
    pid_t r = 0;
    for (int i = 0; i < 500 && (r = waitpid(pid_, &status, WNOHANG)) == 0; ++i) {
        timespec t{0, 10000000};
        nanosleep(&t, nullptr);
    }
    if (r == 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
    }
    close(out_);
    pid_ = -1;
    in_ = out_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

RunResult run_python(const std::string &script, const std::vector<std::string> &args,
                     const std::string &input) {
    RunResult res;
    std::string in_path = "/tmp/hgtest_py_in." + std::to_string(getpid());
    {
        std::ofstream f(in_path, std::ios::binary);
        f << input;
    }
    std::string cmd = "/usr/bin/python3 '" + script + "'";
    for (const auto &a : args)
        cmd += " '" + a + "'";
    cmd += " < '" + in_path + "' 2>&1";
    FILE *p = popen(cmd.c_str(), "r");
    if (!p) {
        unlink(in_path.c_str());
        return res;
    }
    char b[4096];
    size_t n;
    while ((n = fread(b, 1, sizeof b, p)) > 0)
        res.out.append(b, n);
    int st = pclose(p);
    res.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    unlink(in_path.c_str());
    return res;
}

} // namespace hgtest
