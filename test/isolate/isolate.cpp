// isolate: run a command in a private mount namespace with a fresh tmpfs over
// each directory given, so programs with fixed paths can be tested without
// touching the machine's own files. Needs root (CAP_SYS_ADMIN).
//
//   isolate [--tmpfs DIR]... [--] COMMAND [ARG]...
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

int usage() {
    std::fprintf(stderr, "usage: isolate [--tmpfs DIR]... [--] COMMAND [ARG]...\n");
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

} // namespace

int main(int argc, char **argv) {
    std::vector<std::string> dirs;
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
    execvp(argv[i], argv + i);
    std::fprintf(stderr, "isolate: %s: %s\n", argv[i], std::strerror(errno));
    return 127;
}
