// Process peers for tests.
#include "peers.h"

#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <fstream>

namespace hgtest {

// The first call's outcome is kept in statics, so unshare runs at most once per process and later
// calls only report it; after success the reason stays empty.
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

// Uses the same once-only pattern, but state starts at -1 so any failing step leaves it failed.
// The loopback of a fresh network namespace is down, so its flags are read and IFF_UP set through
// ioctls on a datagram socket.
bool private_net(std::string *why) {
    static int state = 0;
    static std::string reason;
    if (state == 0) {
        state = -1;
        if (unshare(CLONE_NEWNET) != 0) {
            reason =
                std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno) + " (root is needed)";
        } else {
            int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            ifreq ifr{};
            std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
            if (fd >= 0 && ioctl(fd, SIOCGIFFLAGS, &ifr) == 0) {
                ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP | IFF_RUNNING);
                if (ioctl(fd, SIOCSIFFLAGS, &ifr) == 0)
                    state = 1;
            }
            // errno here comes from whichever of socket or the two ioctls failed.
            if (state != 1)
                reason = std::string("loopback up: ") + std::strerror(errno);
            if (fd >= 0)
                close(fd);
        }
    }
    if (why)
        *why = reason;
    return state == 1;
}

namespace {

// A missing file reads as 0, and so does a file holding only its heading.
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
    // Size 0 and no flags only look up an existing object; for a key with none, the call gives -1
    // and nothing is removed.
    int shm = shmget(static_cast<key_t>(key), 0, 0);
    if (shm >= 0)
        shmctl(shm, IPC_RMID, nullptr);
    int sem = semget(static_cast<key_t>(key), 0, 0);
    if (sem >= 0)
        semctl(sem, 0, IPC_RMID);
}

LinePeer::~LinePeer() {
    if (running_)
        stop();
}

bool LinePeer::start(const std::vector<std::string> &argv) {
    testproc::Options o;
    o.in = testproc::Stream::Pipe;
    o.out = testproc::Stream::Pipe;
    proc_ = testproc::Process::spawn(argv, o);
    // running_ follows the spawn, not the ready line, so the destructor still stops a peer that
    // started but never said ready.
    running_ = proc_.started();
    return running_ && proc_.line(std::chrono::seconds(10)) == "ready";
}

std::string LinePeer::cmd(const std::string &line) {
    if (!running_ || !proc_.write(line + "\n"))
        return {};
    return proc_.line(std::chrono::seconds(10)).value_or("");
}

int LinePeer::stop() {
    if (!running_)
        return -1;
    running_ = false;
    proc_.write("quit\n"); // a peer that is gone already is collected all the same
    proc_.close_input();
    proc_.wait(std::chrono::seconds(5));
    const int status = proc_.status();
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

RunResult run_python(const std::string &script, const std::vector<std::string> &args,
                     const std::string &input) {
    std::vector<std::string> argv = {PYTHON3, script};
    argv.insert(argv.end(), args.begin(), args.end());
    return testproc::run(argv, testproc::Errors::Merged, input);
}

OtherUser::OtherUser(const std::function<bool()> &setup, const std::function<void()> &meanwhile) {
    testproc::Options o;
    o.in = testproc::Stream::Pipe;
    o.out = testproc::Stream::Pipe;
    proc_ = testproc::Process::fork(
        [&] {
            // setgid has to come before setuid, because after giving up root the process can no
            // longer change its group.
            const bool ok = setgid(kNobody) == 0 && setuid(kNobody) == 0 && setup();
            if (write(1, ok ? "made\n" : "failed\n", ok ? 5 : 7) < 0 || !ok)
                return 1;
            // Standard input ends when the test lets go.
            pollfd stop{0, POLLIN, 0};
            // A poll with zero timeout returns 0 while standard input is empty; once the test
            // closes it, the poll reports the hang-up and the loop ends.
            while (meanwhile && poll(&stop, 1, 0) == 0)
                meanwhile();
            char c;
            // Reads to end of file, so the child keeps what setup made until the test closes its
            // input.
            while (read(0, &c, 1) > 0) {
            }
            return 0;
        },
        o);
    // made_ needs the child's first line to be exactly "made"; "failed" or no line leaves it
    // false.
    made_ = proc_.started() && proc_.line() == "made";
}

OtherUser::~OtherUser() {
    if (!proc_.started())
        return;
    // Closing the input lets the child leave its loops and return 0, and wait then reaps it.
    proc_.close_input();
    proc_.wait();
}

} // namespace hgtest
