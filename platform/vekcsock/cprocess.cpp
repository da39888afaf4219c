// Processes started by fork and exec; their ends reach the loop through a
// SIGCHLD self-pipe.
#include <vekcsock/cprocess.h>
#include <vekcsock/vekcsock_test.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "internal.h"
#include "loop.h"

namespace {

// Time allowed between SIGTERM and SIGKILL, in nanoseconds, so 5 seconds.
constexpr uint64_t kKillGraceNs = 5ull * 1000000000u;

// One followed process. It is slab-allocated and lives in children() from spawn until report
// deletes it, and its address also keys its time-limit timer.
struct Child {
    pid_t pid;
    cprocess_exit_callback callback;
    void *context;
    bool terminated = false; // SIGTERM sent after the time limit
};

// The self-pipe. The loop watches [0], and [1] is written by the signal handler and after each
// spawn. Both ends are non-blocking, so the handler never blocks on a full pipe.
int g_pipe[2] = {-1, -1};
// The SIGCHLD action in place before on_sigchld was installed. sigaction saves it, and the handler
// calls it in turn.
struct sigaction g_previous {};
int g_keep_fd = -1; // set in the new process: the descriptor that reports a failed exec

// Maps each followed pid to its Child. Allocated once and never destroyed.
std::map<pid_t, Child *> &children() {
    static auto *map = new std::map<pid_t, Child *>;
    return *map;
}

// The handler only calls write and the saved handler, and it restores errno for the interrupted
// code. Waiting on processes happens later, in reap on the loop.
void on_sigchld(int sig, siginfo_t *info, void *uctx) {
    int saved = errno;
    char c = 'c';
    ssize_t r = write(g_pipe[1], &c, 1); // a full pipe already wakes the loop
    (void)r;
    errno = saved;
    // Programs that had their own handler keep getting the signal.
    if (g_previous.sa_flags & SA_SIGINFO) {
        if (g_previous.sa_sigaction)
            g_previous.sa_sigaction(sig, info, uctx);
    } else if (g_previous.sa_handler != SIG_DFL && g_previous.sa_handler != SIG_IGN &&
               g_previous.sa_handler) {
        g_previous.sa_handler(sig);
    }
}

// Cancels the time-limit timer and removes the map entry before calling the callback, so the
// callback no longer finds this pid. It then frees the child. status is the raw waitpid status, or
// -1.
void report(pid_t pid, Child *child, int status) {
    vekcsock::Loop::get().timer_cancel(child);
    children().erase(pid);
    if (vekcsock::debug_on(vekcsock::kDebugCprocess))
        vekcsock::logf("cprocess", "process %d ended, status 0x%x", static_cast<int>(pid), status);
    if (child->callback)
        child->callback(pid, status, child->context);
    vekcsock::slab_delete(child);
}

// Drains the non-blocking pipe, then polls each followed pid with WNOHANG. The pids are copied
// first and looked up again, because report erases entries and callbacks may start processes. Only
// pids in the map are waited on, so other children of the program are left alone.
void reap() {
    char buf[64];
    while (read(g_pipe[0], buf, sizeof buf) > 0) {
    }
    std::vector<pid_t> pids;
    for (const auto &[pid, child] : children())
        pids.push_back(pid);
    for (pid_t pid : pids) {
        auto it = children().find(pid);
        if (it == children().end())
            continue;
        int status = 0;
        pid_t r;
        do {
            r = waitpid(pid, &status, WNOHANG);
        } while (r < 0 && errno == EINTR);
        // r == 0 means the process is still running; it is checked again on the next wake.
        if (r == pid)
            report(pid, it->second, status);
        else if (r < 0 && errno == ECHILD)
            report(pid, it->second, -1); // reaped by someone else: the outcome is unknown
    }
}

// The first call creates the pipe, registers its read end with the loop and only then installs the
// handler, so the handler never writes to an unset pipe. SA_NOCLDSTOP keeps stops and continues
// from waking the loop. Later calls return true at once.
bool ensure_signal_pipe() {
    if (g_pipe[0] >= 0)
        return true;
    int p[2];
    if (pipe2(p, O_NONBLOCK | O_CLOEXEC) != 0)
        return false;
    if (!vekcsock::Loop::get().watch(p[0], "cprocess", POLLIN, [](short) { reap(); })) {
        close(p[0]);
        close(p[1]);
        return false;
    }
    g_pipe[0] = p[0];
    g_pipe[1] = p[1];
    struct sigaction sa {};
    sa.sa_sigaction = on_sigchld;
    sa.sa_flags = SA_SIGINFO | SA_RESTART | SA_NOCLDSTOP;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGCHLD, &sa, &g_previous);
    return true;
}

// The file that execv would start, found the way a shell finds it.
bool resolve(const char *program, std::string &path) {
    auto runnable = [](const std::string &p) {
        struct stat st {};
        return stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(p.c_str(), X_OK) == 0;
    };
    // A name containing a slash is checked directly, and errno becomes EACCES when the file exists
    // but cannot be run. Otherwise each PATH entry is tried in order, and an empty entry means the
    // current directory. Example: PATH "/a::/b" with program x tries /a/x, then ./x, then /b/x.
    if (std::strchr(program, '/')) {
        path = program;
        if (runnable(path))
            return true;
        if (access(path.c_str(), F_OK) == 0)
            errno = EACCES;
        return false;
    }
    const char *env = std::getenv("PATH");
    std::string dirs = env && *env ? env : "/usr/local/bin:/usr/bin:/bin";
    size_t start = 0;
    // Using <= lets a trailing colon yield a final empty entry, which stands for the current
    // directory.
    while (start <= dirs.size()) {
        size_t end = dirs.find(':', start);
        if (end == std::string::npos)
            end = dirs.size();
        std::string dir = dirs.substr(start, end - start);
        path = (dir.empty() ? std::string(".") : dir) + "/" + program;
        if (runnable(path))
            return true;
        start = end + 1;
    }
    errno = ENOENT;
    return false;
}

// The first firing sends SIGTERM and re-arms the same timer key for the grace period, and the
// second sends SIGKILL. If the process ends in between, report cancels the timer.
void on_time_limit(pid_t pid, Child *child) {
    if (!child->terminated) {
        child->terminated = true;
        vekcsock::logf("cprocess", "process %d ran past its time limit, terminating it",
                       static_cast<int>(pid));
        kill(pid, SIGTERM);
        vekcsock::Loop::get().timer_set(child, vekcsock::now_ns() + kKillGraceNs, 0,
                                        [pid, child] { on_time_limit(pid, child); });
    } else {
        kill(pid, SIGKILL);
    }
}

} // namespace

extern "C" {

// Meant as the setup hook, with arg pointing to an int descriptor or null. It closes every
// descriptor from 3 up except the kept ones, using close_range over the gaps. The given descriptor
// has close-on-exec cleared so the program inherits it, and it is not kept if that fails. If
// close_range fails, a close loop up to the RLIMIT_NOFILE soft limit, or 65536 when that limit is
// infinite or unknown, does the job.
void cprocess_closefds(void *arg) {
    // Runs between fork and exec: system calls only. Kept: the descriptor
    // that reports a failed exec, and the caller's (inherited by the program).
    int given = arg ? *static_cast<const int *>(arg) : -1;
    if (given >= 3 && fcntl(given, F_SETFD, 0) != 0)
        given = -1;
    int keep[2] = {g_keep_fd >= 3 ? g_keep_fd : -1, given};
    // The two kept descriptors are sorted so the gaps are closed in ascending order. Example: keep
    // {9, 5} becomes {5, 9}, closing 3–4, then 6–8, then 10 and up.
    if (keep[0] > keep[1]) {
        int t = keep[0];
        keep[0] = keep[1];
        keep[1] = t;
    }
    long r = 0;
    unsigned from = 3;
    for (int k : keep) {
        // Skips -1 entries, and skips the second entry when both kept descriptors are equal, since
        // from has already passed it.
        if (k < 3 || static_cast<unsigned>(k) < from)
            continue;
        // Once one close_range fails, later calls are skipped and the fallback loop does all the
        // closing.
        if (static_cast<unsigned>(k) > from)
            r = r == 0 ? syscall(SYS_close_range, from, static_cast<unsigned>(k) - 1, 0u) : r;
        from = static_cast<unsigned>(k) + 1;
    }
    r = r == 0 ? syscall(SYS_close_range, from, ~0u, 0u) : r;
    if (r == 0)
        return;
    rlimit rl{};
    long max = getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY
                   ? static_cast<long>(rl.rlim_cur)
                   : 65536;
    for (long fd = 3; fd < max; ++fd)
        if (fd != keep[0] && fd != keep[1])
            close(static_cast<int>(fd));
}

// Returns the pid, or 0 with errno set. The path is resolved in the parent, before fork. A
// close-on-exec status pipe tells the parent how exec went: success closes the write end and the
// read returns 0 bytes, while failure makes the child write errno. Only a started process is
// entered in the map and given a timer.
pid_t cprocess_spawnprocess(const char *program, char *const argv[], int timeout_s,
                            cprocess_exit_callback exit_cb, void *context,
                            cprocess_child_setup setup, void *setup_arg) {
    // A timeout_s of 0 means no time limit, and a negative one is refused.
    if (!program || !*program || timeout_s < 0) {
        errno = EINVAL;
        return 0;
    }
    std::string path;
    try {
        if (!resolve(program, path))
            return 0;
    } catch (const std::bad_alloc &) {
        errno = ENOMEM;
        return 0;
    }
    if (!ensure_signal_pipe())
        return 0;
    auto *child = vekcsock::slab_new<Child>("cprocess", __LINE__, Child{0, exit_cb, context});
    if (!child)
        return 0;
    // With a null argv, the program name is the only argument.
    char *const default_argv[] = {const_cast<char *>(program), nullptr};
    char *const *args = argv ? argv : default_argv;

    int status_pipe[2];
    if (pipe2(status_pipe, O_CLOEXEC) != 0) {
        vekcsock::slab_delete(child);
        return 0;
    }
    pid_t pid = fork();
    if (pid < 0) {
        int err = errno;
        close(status_pipe[0]);
        close(status_pipe[1]);
        vekcsock::slab_delete(child);
        errno = err;
        return 0;
    }
    // The child resets its signal mask, SIGCHLD and SIGPIPE so the program starts with default
    // handling. g_keep_fd is set before setup runs, so cprocess_closefds keeps the status pipe
    // open.
    if (pid == 0) {
        close(status_pipe[0]);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        signal(SIGCHLD, SIG_DFL);
        signal(SIGPIPE, SIG_DFL);
        g_keep_fd = status_pipe[1];
        if (setup)
            setup(setup_arg);
        execv(path.c_str(), args);
        int err = errno;
        ssize_t w = write(status_pipe[1], &err, sizeof err);
        (void)w;
        // _exit skips the atexit handlers and stdio flushing inherited from the parent. 127 is the
        // status for a failed exec.
        _exit(127);
    }
    // The parent closes its write end, so the read returns 0 once the child's copy is closed by a
    // successful exec.
    close(status_pipe[1]);
    int exec_err = 0;
    ssize_t n;
    do {
        n = read(status_pipe[0], &exec_err, sizeof exec_err);
    } while (n < 0 && errno == EINTR);
    close(status_pipe[0]);
    // Reading a whole errno means exec failed. The child is waited for here, so it leaves no
    // zombie and no callback runs.
    if (n == sizeof exec_err) {
        // The program did not start: no process to report.
        int st;
        while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
        }
        vekcsock::slab_delete(child);
        errno = exec_err;
        return 0;
    }
    child->pid = pid;
    try {
        children().emplace(pid, child);
    } catch (const std::bad_alloc &) {
        // Started but cannot be followed: end it rather than lose its report.
        kill(pid, SIGKILL);
        int st;
        while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
        }
        vekcsock::slab_delete(child);
        errno = ENOMEM;
        return 0;
    }
    // The timer is keyed by the Child pointer, which is what report cancels.
    if (timeout_s > 0)
        vekcsock::Loop::get().timer_set(
            child, vekcsock::now_ns() + static_cast<uint64_t>(timeout_s) * 1000000000u, 0,
            [pid, child] { on_time_limit(pid, child); });
    if (vekcsock::debug_on(vekcsock::kDebugCprocess))
        vekcsock::logf("cprocess", "started %s as process %d", path.c_str(), static_cast<int>(pid));
    // A process that ended before it was entered is picked up here.
    char c = 'c';
    ssize_t w = write(g_pipe[1], &c, 1);
    (void)w;
    return pid;
}

// Number of processes still followed, that is, not yet reported.
size_t cprocess_test_pending_count(void) { return children().size(); }

} // extern "C"
