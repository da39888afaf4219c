// isolate: run a command in a private mount namespace with a fresh tmpfs over
// each directory given, so programs with fixed paths can be tested without
// touching the machine's own files. Needs root (CAP_SYS_ADMIN).
//
//   isolate [--tmpfs DIR]... [--proc-file PATH]... [--] COMMAND [ARG]...
//
// --proc-file puts a tmpfs over /proc whose entries are links into a second
// procfs mount (so /proc/self and the command's own /proc/<pid>, which
// LeakSanitizer reads, keep working), and creates each PATH (relative to
// /proc, e.g. vek/crash.log) there as an empty plain file. Processes started
// later reach their own entries through /proc/self only.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

int usage() {
    std::fprintf(stderr,
                 "usage: isolate [--tmpfs DIR]... [--proc-file PATH]... [--] COMMAND [ARG]...\n");
    return 2;
}

bool mkdir_p(const std::string &path) {
    std::string cur;
    for (size_t i = 0; i <= path.size(); ++i) {
        if (i == path.size() || (path[i] == '/' && i > 0)) {
            cur = path.substr(0, i);
            if (mkdir(cur.c_str(), 0755) != 0 && errno != EEXIST)
                return false;
        }
    }
    return true;
}

// Where the second procfs is mounted, inside the tmpfs that covers /proc.
constexpr const char *kProcMount = ".isolate-procfs";

// A path below /proc: relative, no empty, "." or ".." component.
bool valid_proc_path(std::string_view p) {
    if (p.empty() || p.front() == '/' || p.back() == '/')
        return false;
    size_t start = 0;
    while (start <= p.size()) {
        size_t end = p.find('/', start);
        if (end == std::string_view::npos)
            end = p.size();
        std::string_view part = p.substr(start, end - start);
        if (part.empty() || part == "." || part == "..")
            return false;
        start = end + 1;
    }
    return true;
}

int fail(const char *what, const std::string &path) {
    std::fprintf(stderr, "isolate: %s %s: %s\n", what, path.c_str(), std::strerror(errno));
    return 125;
}

// Replaces /proc with a tmpfs of links into a fresh procfs plus the plain files.
int fake_proc(const std::vector<std::string> &files) {
    for (const auto &f : files) {
        if (!valid_proc_path(f)) {
            std::fprintf(stderr, "isolate: bad /proc file %s\n", f.c_str());
            return 125;
        }
    }
    if (mount("tmpfs", "/proc", "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, "mode=0755") != 0)
        return fail("tmpfs on", "/proc");
    const std::string real = std::string("/proc/") + kProcMount;
    if (mkdir(real.c_str(), 0555) != 0)
        return fail("cannot create", real);
    if (mount("proc", real.c_str(), "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0)
        return fail("procfs on", real);
    DIR *dir = opendir(real.c_str());
    if (!dir)
        return fail("cannot read", real);
    while (dirent *e = readdir(dir)) {
        std::string_view name = e->d_name;
        if (name == "." || name == "..")
            continue;
        // Relative, so /proc/self still names whoever reads it.
        std::string target = std::string(kProcMount) + "/" + e->d_name;
        std::string link = std::string("/proc/") + e->d_name;
        if (symlink(target.c_str(), link.c_str()) != 0) {
            closedir(dir);
            return fail("cannot link", link);
        }
    }
    closedir(dir);
    for (const auto &f : files) {
        std::string path = "/proc/" + f;
        size_t slash = path.rfind('/');
        std::string top = "/proc/" + f.substr(0, f.find('/'));
        struct stat st {};
        if (lstat(top.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
            std::fprintf(stderr, "isolate: %s is an entry of the real procfs\n", top.c_str());
            return 125;
        }
        if (slash > 5 && !mkdir_p(path.substr(0, slash)))
            return fail("cannot create", path.substr(0, slash));
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd < 0)
            return fail("cannot create", path);
        close(fd);
    }
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    std::vector<std::string> dirs;
    std::vector<std::string> proc_files;
    int i = 1;
    for (; i < argc; ++i) {
        std::string_view a = argv[i];
        if (a == "--") {
            ++i;
            break;
        }
        if (a == "--tmpfs") {
            if (i + 1 >= argc)
                return usage();
            dirs.emplace_back(argv[++i]);
            continue;
        }
        if (a == "--proc-file") {
            if (i + 1 >= argc)
                return usage();
            proc_files.emplace_back(argv[++i]);
            continue;
        }
        if (a.starts_with("--"))
            return usage();
        break;
    }
    if (i >= argc)
        return usage();

    if (unshare(CLONE_NEWNS) != 0) {
        std::fprintf(stderr, "isolate: cannot create a mount namespace: %s (root needed)\n",
                     std::strerror(errno));
        return 125;
    }
    // Keep our mounts from propagating back to the machine.
    if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        std::fprintf(stderr, "isolate: cannot make / private: %s\n", std::strerror(errno));
        return 125;
    }
    for (const auto &d : dirs) {
        if (d.empty() || d[0] != '/' || !mkdir_p(d)) {
            std::fprintf(stderr, "isolate: bad directory %s\n", d.c_str());
            return 125;
        }
        if (mount("tmpfs", d.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0) {
            std::fprintf(stderr, "isolate: tmpfs on %s: %s\n", d.c_str(), std::strerror(errno));
            return 125;
        }
    }
    if (!proc_files.empty()) {
        if (int rc = fake_proc(proc_files); rc != 0)
            return rc;
    }
    execvp(argv[i], argv + i);
    std::fprintf(stderr, "isolate: %s: %s\n", argv[i], std::strerror(errno));
    return 127;
}
