/*
 * Runs a program inside a chroot whose /dev is served by an mtdsim process. run_in_root copies the
 * program into the root and forks a runner. The runner unshares its mount namespace, starts mtdsim
 * with arguments built from the request, waits for mtdsim's ready byte, then forks the program
 * under chroot and stops mtdsim once the program has ended. The runner sends back either "status
 * N" or an error text through a pipe, and run_in_root turns that into a return value or an
 * exception. Chroot keeps each device's image and faults between runs: run writes the images to
 * files before a run and reads them back afterwards, and adds blocks the oplog shows as marked bad
 * to that device's bad_blocks.
 */
#include <algorithm>
#include "mtdharness/harness.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace mtdharness {

// The path comes from the MTDSIM_PATH macro, fixed at build time.
const char *mtdsim_path() { return MTDSIM_PATH; }

namespace {

// Every harness error carries this prefix, including runner texts that run_in_root rethrows.
std::runtime_error failure(const std::string &what) {
    return std::runtime_error("mtdharness: " + what);
}

// Reads errno when it is called, so it must run before any other call that could change errno.
std::string errtext() { return std::strerror(errno); }

// Whole files in one read at their size: images are megabytes, and growing
// a buffer step by step costs more than the run under the sanitizers.
template <class Buffer>
Buffer read_whole(const std::string &path) {
    Buffer b;
    // Opening at the end lets tellg give the file size without a second pass.
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in)
        return b;
    const std::streamoff size = in.tellg();
    // A missing, unreadable or empty file all give an empty buffer, and callers cannot tell these
    // cases apart.
    if (size <= 0)
        return b;
    b.resize(static_cast<size_t>(size));
    in.seekg(0);
    in.read(reinterpret_cast<char *>(b.data()), size);
    // Shrinks to the bytes actually read, in case the file got shorter after tellg.
    b.resize(static_cast<size_t>(in.gcount()));
    return b;
}

std::string read_file(const std::string &path) { return read_whole<std::string>(path); }

// Truncates the file first; a failed open or a short write throws.
void write_file(const std::string &path, const void *data, size_t len) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(static_cast<const char *>(data), static_cast<std::streamsize>(len));
    if (!out)
        throw failure("cannot write " + path);
}

// These spellings are the TYPE field of mtdsim's --mtd option; "?" covers values outside the enum.
const char *type_name(MtdType t) {
    switch (t) {
    case MtdType::Nor: return "nor";
    case MtdType::Nand: return "nand";
    case MtdType::MlcNand: return "mlc-nand";
    }
    return "?";
}

// Retries waitpid on EINTR and encodes the outcome as the exit code, 128 + the signal number, or
// -1 when waitpid fails or the status is neither.
int wait_status(pid_t pid) {
    int st = 0;
    while (waitpid(pid, &st, 0) < 0)
        if (errno != EINTR)
            return -1;
    if (WIFEXITED(st))
        return WEXITSTATUS(st);
    if (WIFSIGNALED(st))
        return 128 + WTERMSIG(st);
    return -1;
}

// Stops mtdsim. A SIGTERM that lands between libfuse's check for the end of
// its loop and its next read of /dev/fuse is only seen once another request
// comes, which never does: the signal goes again every 100 ms until mtdsim
// has ended, SIGKILL after 10 s.
int stop_sim(pid_t sim) {
    // 100 rounds of 20 polls 5 ms apart: SIGTERM is re-sent every 100 ms, for 10 s in all.
    for (int round = 0; round < 100; ++round) {
        kill(sim, SIGTERM);
        for (int i = 0; i < 20; ++i) {
            int st = 0;
            const pid_t r = waitpid(sim, &st, WNOHANG);
            if (r == sim)
                return WIFEXITED(st) ? WEXITSTATUS(st) : WIFSIGNALED(st) ? 128 + WTERMSIG(st) : -1;
            // r == 0 means mtdsim is still running; any error other than EINTR (such as no such
            // child) gives -1.
            if (r < 0 && errno != EINTR)
                return -1;
            usleep(5000);
        }
    }
    // Reached only after 10 s without mtdsim ending.
    kill(sim, SIGKILL);
    return wait_status(sim);
}

// Order of mtdsim's argv: its path, then each device's --mtd and fault options, then scripts,
// verbatim sim_options, --log, --ready-fd, and the mount point last. For index 0, image
// /t/mtd0.img, nand, 131072 and 2048, the device option is "--mtd"
// "0:/t/mtd0.img:nand:131072:2048", with the sizes in decimal.
std::vector<std::string> sim_arguments(const RunRequest &req, int ready_fd) {
    std::vector<std::string> a{mtdsim_path()};
    auto add = [&](const char *opt, const std::string &v) {
        a.emplace_back(opt);
        a.push_back(v);
    };
    for (const Device &d : req.devices) {
        std::string n = std::to_string(d.index);
        add("--mtd", n + ":" + d.image_path + ":" + type_name(d.type) + ":" +
                         std::to_string(d.erasesize) + ":" + std::to_string(d.writesize));
        const Faults &f = d.faults;
        // Bad blocks are joined with commas: {3, 7} on device 0 gives "--bad" "0:3,7".
        if (!f.bad_blocks.empty()) {
            std::string list;
            for (uint32_t b : f.bad_blocks) {
                if (!list.empty())
                    list += ',';
                list += std::to_string(b);
            }
            add("--bad", n + ":" + list);
        }
        if (f.erase_fail_block)
            add("--erase-fail", n + ":" + std::to_string(*f.erase_fail_block));
        if (f.write_fail_page)
            add("--write-fail", n + ":" + std::to_string(*f.write_fail_page));
        // badblock_query_fails wins over badblock_query_fails_from, and "every call" is sent as
        // "from call 1".
        if (f.badblock_query_fails)
            add("--badblock-fail", n + ":1");
        else if (f.badblock_query_fails_from)
            add("--badblock-fail", n + ":" + std::to_string(*f.badblock_query_fails_from));
        if (f.power_cut_after)
            add("--power-cut", n + ":" + std::to_string(*f.power_cut_after));
        if (f.info_query_fails)
            add("--info-fail", n);
        if (f.reported_type)
            add("--report-type", n + ":" + std::to_string(*f.reported_type));
    }
    for (const auto &s : req.scripts)
        add("--script", s);
    // Passed through unchecked after the device options, which is how mtdchroot's own device
    // options reach mtdsim.
    a.insert(a.end(), req.sim_options.begin(), req.sim_options.end());
    if (!req.oplog_path.empty())
        add("--log", req.oplog_path);
    add("--ready-fd", std::to_string(ready_fd));
    // The mount point is the only positional argument.
    a.push_back(req.root + "/dev");
    return a;
}

// The pointers point into v's strings, so v must outlive the result and stay unchanged. The
// nullptr terminator is the one execv and execve need.
std::vector<char *> c_argv(std::vector<std::string> &v) {
    std::vector<char *> p;
    for (auto &s : v)
        p.push_back(s.data());
    p.push_back(nullptr);
    return p;
}

// Sends the runner's outcome to the parent and ends the runner.
[[noreturn]] void report(int fd, const std::string &text) {
    // Writes the whole text, or stops at the first error. The parent reads until EOF, so the
    // outcome is complete only when this loop finished.
    size_t off = 0;
    while (off < text.size()) {
        ssize_t n = write(fd, text.data() + off, text.size() - off);
        if (n <= 0)
            break;
        off += static_cast<size_t>(n);
    }
    // The runner always exits 0, so its own status carries no outcome. _exit skips atexit handlers
    // and the stdio buffers copied from the test process.
    _exit(0);
}

// An empty path gives a close-on-exec duplicate of the fallback stream, so the inherited stream
// can still be dup2'd into a child. Otherwise the file is created or truncated with mode 0644,
// also close-on-exec, so only the dup2 targets 0 to 2 survive exec.
int open_output(const std::string &path, int fallback) {
    if (path.empty())
        return fcntl(fallback, F_DUPFD_CLOEXEC, 0);
    return open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
}

// The runner: a child in its own mount namespace that holds the mtdsim mount
// for the program's lifetime.
[[noreturn]] void runner(const RunRequest &req, const std::string &exec_path, int report_fd) {
    // The runner is killed if the process that forked it dies.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (unshare(CLONE_NEWNS) != 0)
        report(report_fd, "no mount namespace: unshare: " + errtext());
    // Making "/" recursively private stops the mtdsim mount made in this namespace from
    // propagating back to the host's mounts.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        report(report_fd, "cannot make / private: " + errtext());

    // The runner starts the program only after it reads one byte from this pipe. EOF, for example
    // when mtdsim exits or execv fails, counts as a failed start.
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0)
        report(report_fd, "pipe: " + errtext());
    // mtdsim is told this fixed descriptor number, and its child moves the pipe's write end onto
    // it.
    constexpr int kReadyFd = 3;
    std::vector<std::string> sim_args = sim_arguments(req, kReadyFd);
    std::vector<char *> sim_argv = c_argv(sim_args);
    // Both outputs are opened before the fork, so a failure can still be reported through
    // report_fd.
    int sim_err = open_output(req.sim_stderr_path, 2);
    int devnull = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (sim_err < 0 || devnull < 0)
        report(report_fd, "cannot open the simulator's output: " + errtext());

    pid_t sim = fork();
    if (sim < 0)
        report(report_fd, "fork: " + errtext());
    if (sim == 0) {
        // mtdsim gets SIGTERM if the runner dies, while the program gets SIGKILL.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        dup2(devnull, 0);
        dup2(sim_err, 1);
        dup2(sim_err, 2);
        // The duplicate does not close on exec.
        if (ready[1] == kReadyFd)
            fcntl(kReadyFd, F_SETFD, 0);
        else
            dup2(ready[1], kReadyFd);
        // If execv fails, the message goes to sim_err, and _exit closes the ready pipe, so the
        // runner sees EOF.
        execv(sim_argv[0], sim_argv.data());
        dprintf(2, "mtdharness: cannot start %s: %s\n", sim_argv[0], std::strerror(errno));
        _exit(127);
    }
    // The runner must drop its own write end, or the read below would never see EOF if mtdsim died
    // before signalling.
    close(ready[1]);
    close(sim_err);
    char byte;
    ssize_t got;
    do
        got = read(ready[0], &byte, 1);
    while (got < 0 && errno == EINTR);
    close(ready[0]);
    // On EOF or a read error, the runner reaps mtdsim and appends mtdsim's stderr file to the
    // report when one was set.
    if (got != 1) {
        int st = wait_status(sim);
        std::string msg = "mtdsim did not start (status " + std::to_string(st) + ")";
        if (!req.sim_stderr_path.empty())
            msg += ": " + read_file(req.sim_stderr_path);
        report(report_fd, msg);
    }

    std::vector<std::string> args = req.argv;
    std::vector<char *> prog_argv = c_argv(args);
    // PATH is the program's only environment variable.
    char env_path[] = "PATH=/bin:/sbin";
    char *envp[] = {env_path, nullptr};
    int out = open_output(req.stdout_path, 1);
    int err = open_output(req.stderr_path, 2);
    // mtdsim is already mounted at this point, so it is stopped before the error is reported.
    if (out < 0 || err < 0) {
        stop_sim(sim);
        report(report_fd, "cannot open the program's output files: " + errtext());
    }
    pid_t prog = fork();
    if (prog < 0)
        report(report_fd, "fork: " + errtext());
    if (prog == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        dup2(devnull, 0);
        dup2(out, 1);
        dup2(err, 2);
        // The output files were opened through host paths and dup2'd beforehand, so chroot does
        // not affect them. chdir("/") puts the working directory inside the root.
        if (chroot(req.root.c_str()) != 0 || chdir("/") != 0) {
            dprintf(2, "mtdharness: chroot %s: %s\n", req.root.c_str(), std::strerror(errno));
            _exit(127);
        }
        if (req.data_limit) {
            // The soft and hard limits are both set just before exec, so the program cannot raise
            // them again.
            const rlimit lim{*req.data_limit, *req.data_limit};
            if (setrlimit(RLIMIT_DATA, &lim) != 0) {
                dprintf(2, "mtdharness: setrlimit RLIMIT_DATA: %s\n", std::strerror(errno));
                _exit(127);
            }
        }
        // exec_path is resolved inside the root after chroot, and no dynamic loader is copied
        // there, hence the hint in the message below.
        execve(exec_path.c_str(), prog_argv.data(), envp);
        dprintf(2, "mtdharness: cannot run %s inside the root: %s (is it statically linked?)\n",
                exec_path.c_str(), std::strerror(errno));
        _exit(127);
    }
    close(out);
    close(err);
    // mtdsim is stopped only after the program has ended. A nonzero mtdsim status replaces the
    // program's status with an error report.
    int status = wait_status(prog);
    int sim_status = stop_sim(sim);
    if (sim_status != 0) {
        std::string msg = "mtdsim ended with status " + std::to_string(sim_status);
        if (!req.sim_stderr_path.empty())
            msg += ": " + read_file(req.sim_stderr_path);
        report(report_fd, msg);
    }
    // run_in_root parses this exact "status " prefix.
    report(report_fd, "status " + std::to_string(status));
}

// Set only after every check has passed, so a failed check runs again on the next call.
bool environment_checked = false;

} // namespace

void require_environment() {
    if (environment_checked)
        return;
    // The checks run in order: effective uid 0, read and write access to /dev/fuse, then unshare
    // in a throwaway child so the caller's own namespace stays as it was.
    if (geteuid() != 0)
        throw failure("must run as root: mounting the simulated MTD devices needs CAP_SYS_ADMIN");
    if (access("/dev/fuse", R_OK | W_OK) != 0)
        throw failure("/dev/fuse is not usable (" + errtext() +
                      "): the simulated MTD devices need FUSE");
    pid_t pid = fork();
    if (pid < 0)
        throw failure("fork: " + errtext());
    if (pid == 0)
        _exit(unshare(CLONE_NEWNS) == 0 ? 0 : 1);
    if (wait_status(pid) != 0)
        throw failure("cannot create a mount namespace (unshare CLONE_NEWNS)");
    environment_checked = true;
}

int run_in_root(const RunRequest &req) {
    if (req.argv.empty() || req.argv[0].empty())
        throw failure("no program arguments");
    // An absolute argv[0] is used as it is; otherwise the file name of the host program goes under
    // /bin. For argv[0] "probe" and host "/build/mtdprobe", exec_path is "/bin/mtdprobe", while
    // the program's argv[0] stays "probe".
    std::string exec_path = req.argv[0][0] == '/'
                                ? req.argv[0]
                                : "/bin/" + fs::path(req.host_program).filename().string();
    std::error_code ec;
    // Directory errors are ignored here; a real problem shows up as a copy_file failure below.
    fs::create_directories(req.root + "/dev", ec);
    fs::path dest = fs::path(req.root + exec_path);
    fs::create_directories(dest.parent_path(), ec);
    if (!fs::copy_file(req.host_program, dest, fs::copy_options::overwrite_existing, ec))
        throw failure("cannot copy " + req.host_program + " to " + dest.string() + ": " +
                      ec.message());
    fs::permissions(dest, fs::perms(0755), ec);

    // Close-on-exec keeps mtdsim and the program from holding the write end, so EOF arrives when
    // the runner exits.
    int rep[2];
    if (pipe2(rep, O_CLOEXEC) != 0)
        throw failure("pipe: " + errtext());
    // Flushes every stdio stream, so the buffers the child inherits are empty.
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) {
        close(rep[0]);
        close(rep[1]);
        throw failure("fork: " + errtext());
    }
    if (pid == 0) {
        close(rep[0]);
        runner(req, exec_path, rep[1]);
    }
    // The parent's write end must be closed, or the read loop would never reach EOF.
    close(rep[1]);
    std::string text;
    char buf[512];
    for (;;) {
        ssize_t n = read(rep[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        text.append(buf, static_cast<size_t>(n));
    }
    close(rep[0]);
    int runner_status = wait_status(pid);
    // The 7 characters of "status " are skipped: "status 139" returns 139.
    if (text.starts_with("status "))
        return std::atoi(text.c_str() + 7);
    // An empty report means the runner ended before report wrote anything, for example when it was
    // killed.
    if (text.empty())
        throw failure("the runner ended with status " + std::to_string(runner_status) +
                      " and no report");
    throw failure(text);
}

// Each line is read as "mtdN rest". "mtd0 erase 0x20000" gives (0, "erase 0x20000"). A line
// without the "mtd" prefix gets index -1, and a line without a space is kept whole. A missing file
// gives an empty list.
std::vector<std::pair<int, std::string>> read_oplog(const std::string &path) {
    std::vector<std::pair<int, std::string>> ops;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        int n = -1;
        auto sp = line.find(' ');
        if (line.starts_with("mtd") && sp != std::string::npos)
            n = std::atoi(line.c_str() + 3);
        ops.emplace_back(n, sp == std::string::npos ? line : line.substr(sp + 1));
    }
    return ops;
}

Chroot::Chroot() {
    require_environment();
    const char *tmp = std::getenv("TMPDIR");
    // TMPDIR is used when it is set and non-empty. dir_ holds the images, outputs and oplog, and
    // root_ = dir_/root is the chroot itself.
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/mtdharness.XXXXXX";
    if (!mkdtemp(tmpl.data()))
        throw failure("mkdtemp " + tmpl + ": " + errtext());
    dir_ = tmpl;
    root_ = dir_ + "/root";
    // Without an error_code, a failure here throws out of the constructor.
    for (const char *d : {"", "/dev", "/proc", "/bin"})
        fs::create_directories(root_ + d);
}

Chroot::~Chroot() {
    std::error_code ec;
    // Removes the images, outputs and root together, and ignores errors.
    fs::remove_all(dir_, ec);
}

void Chroot::put_file(const std::string &path, const std::string &content) {
    // Rejects relative paths and any ".." substring, which includes names such as "a..b".
    if (path.empty() || path[0] != '/' || path.find("..") != std::string::npos)
        throw failure("put_file wants an absolute path inside the root: " + path);
    fs::path p(root_ + path);
    fs::create_directories(p.parent_path());
    write_file(p.string(), content.data(), content.size());
}

void Chroot::remove_file(const std::string &path) {
    std::error_code ec;
    // The path is not checked here, and errors are ignored.
    fs::remove(root_ + path, ec);
}

void Chroot::add_mtd(int index, Flash flash) {
    // With the default sizes 0x20000 and 0x800, a block holds 64 pages, and a 0x2c0000-byte image
    // is 22 blocks. Adding an index that already exists replaces its image and faults.
    if (index < 0 || index > 1000)
        throw failure("mtd index out of range: " + std::to_string(index));
    if (flash.writesize == 0 || flash.erasesize == 0 || flash.erasesize % flash.writesize != 0 ||
        flash.image.empty() || flash.image.size() % flash.erasesize != 0)
        throw failure("mtd" + std::to_string(index) +
                      ": the image must be a non-empty whole number of erase blocks, erasesize a "
                      "multiple of writesize");
    flashes_[index] = std::move(flash);
}

void Chroot::set_faults(int index, Faults faults) {
    auto it = flashes_.find(index);
    if (it == flashes_.end())
        throw failure("no mtd" + std::to_string(index));
    it->second.faults = std::move(faults);
}

const Flash &Chroot::flash(int index) const {
    auto it = flashes_.find(index);
    if (it == flashes_.end())
        throw failure("no mtd" + std::to_string(index));
    return it->second;
}

Result Chroot::run(const std::string &host_program, const std::vector<std::string> &argv) {
    RunRequest req;
    req.root = root_;
    req.host_program = host_program;
    req.argv = argv;
    req.stdout_path = dir_ + "/stdout";
    req.stderr_path = dir_ + "/stderr";
    req.oplog_path = dir_ + "/oplog";
    req.sim_stderr_path = dir_ + "/mtdsim.err";
    req.data_limit = data_limit_;
    for (const auto &[n, f] : flashes_) {
        Device d;
        d.index = n;
        d.image_path = dir_ + "/mtd" + std::to_string(n) + ".img";
        d.type = f.type;
        d.erasesize = f.erasesize;
        d.writesize = f.writesize;
        d.faults = f.faults;
        // The image is rewritten before every run, so changes made through flash() or add_mtd take
        // effect.
        write_file(d.image_path, f.image.data(), f.image.size());
        req.devices.push_back(std::move(d));
    }

    Result r{};
    r.status = run_in_root(req);
    r.out = read_file(req.stdout_path);
    r.err = read_file(req.stderr_path);
    for (auto &[n, f] : flashes_) {
        // A missing image file reads back empty, and add_mtd forbids empty images, so that case
        // also fails the size check below.
        auto bytes = read_whole<std::vector<uint8_t>>(dir_ + "/mtd" + std::to_string(n) + ".img");
        if (bytes.size() != f.image.size())
            throw failure("the image of mtd" + std::to_string(n) + " changed its size");
        f.image = std::move(bytes);
        r.images[n] = f.image;
    }
    r.ops = 0;
    // ops counts every entry except markbad entries; all entries, markbad ones included, go into
    // oplog.
    for (auto &[n, op] : read_oplog(req.oplog_path)) {
        // A block marked bad stays bad over the next run, as on a device.
        if (op.rfind("markbad ", 0) == 0) {
            auto it = flashes_.find(n);
            const uint32_t block =
                static_cast<uint32_t>(std::stoull(op.substr(8), nullptr, 16) /
                                      (it != flashes_.end() ? it->second.erasesize : 1));
            if (it != flashes_.end()) {
                auto &bad = it->second.faults.bad_blocks;
                if (std::find(bad.begin(), bad.end(), block) == bad.end())
                    bad.push_back(block);
            }
        } else {
            ++r.ops;
        }
        r.oplog_mtd.push_back(n);
        r.oplog.push_back(std::move(op));
    }
    return r;
}

std::string proc_mtd_text(const std::vector<std::pair<uint32_t, std::string>> &parts,
                          uint32_t erasesize) {
    // Each size is printed as zero-padded lowercase hex: (0x2c0000, "boot") gives the line mtd0:
    // 002c0000 00020000 "boot". The name is appended outside the 128-byte buffer, so long names
    // are not cut.
    std::string text = "dev:    size   erasesize  name\n";
    char line[128];
    int i = 0;
    for (const auto &[size, name] : parts) {
        std::snprintf(line, sizeof line, "mtd%d: %08x %08x \"", i++, size, erasesize);
        text += line;
        text += name;
        text += "\"\n";
    }
    return text;
}

} // namespace mtdharness
