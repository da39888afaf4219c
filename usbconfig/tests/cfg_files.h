// Shared pieces of the tests that put configuration files at their fixed
// paths (inside test/isolate) and run the library as a process.
#pragma once

#include <portconf/portconf.h>

#include <testproc/process.h>

#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace cfgtest {

inline constexpr const char *kUsbCfg = "/var/flash/usb.cfg";
inline constexpr const char *kHubenv = "/var/tmp/hubenv.fixture";
inline constexpr const char *kUitext = "/var/tmp/uitext.fixture";

inline void put(const std::string &path, const std::string &text) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    if (!testproc::put_file(path, text))
        throw std::runtime_error("cannot write " + path);
}

inline std::string read(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline bool exists(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// Empties the folders the library reads and writes. They are the machine's
// own unless test/isolate laid a tmpfs over each in a mount namespace of the
// test's own (as ctest runs these suites): a test binary started by hand
// stops here instead of emptying the machine's folders.
inline void clear_paths() {
    namespace fs = std::filesystem;
    constexpr const char *dirs[] = {"/var/flash", "/etc/default", "/var/tmp"};
    std::error_code ec;
    const bool own_namespace =
        fs::read_symlink("/proc/self/ns/mnt", ec) != fs::read_symlink("/proc/1/ns/mnt", ec);
    for (const char *dir : dirs) {
        struct statfs fs_of;
        struct stat here, parent;
        const bool laid = own_namespace && statfs(dir, &fs_of) == 0 &&
                          fs_of.f_type == TMPFS_MAGIC && stat(dir, &here) == 0 &&
                          stat((std::string(dir) + "/..").c_str(), &parent) == 0 &&
                          here.st_dev != parent.st_dev;
        if (!laid) {
            std::fprintf(stderr,
                         "%s is not a tmpfs of the test's own: run this test through ctest "
                         "(test/isolate)\n",
                         dir);
            std::abort();
        }
    }
    for (const char *dir : dirs)
        for (const auto &e : fs::directory_iterator(dir))
            fs::remove_all(e.path());
}

// A root record block with the given members, e.g. usbhost("a = 1;").
inline std::string record(const std::string &name, const std::string &members) {
    return name + " {\n" + members + "\n}\n";
}

// The paths below /var/flash and /etc/default that a traced process opened,
// in order (strace -f -e trace=openat output).
inline std::vector<std::string> opened(const std::string &log) {
    std::vector<std::string> paths;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        size_t at = line.find("openat(");
        if (at == std::string::npos)
            continue;
        size_t q = line.find('"', at);
        size_t e = q == std::string::npos ? q : line.find('"', q + 1);
        if (e == std::string::npos)
            continue;
        std::string p = line.substr(q + 1, e - q - 1);
        if (p.starts_with("/var/flash/") || p.starts_with("/etc/default/"))
            paths.push_back(p);
    }
    return paths;
}

// Runs argv under strace, recording its openat calls; the result, and the
// paths opened.
struct Traced {
    testproc::Ran result;
    std::vector<std::string> paths;
};
inline Traced traced(const std::vector<std::string> &argv) {
    const std::string log = "/var/tmp/openat.log";
    std::vector<std::string> cmd = {"/usr/bin/strace", "-f", "-qq", "-o", log, "-e",
                                    "trace=openat"};
    cmd.insert(cmd.end(), argv.begin(), argv.end());
    // LeakSanitizer cannot run under ptrace.
    setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
    Traced t{testproc::run(cmd), {}};
    unsetenv("ASAN_OPTIONS");
    t.paths = opened(read(log));
    std::remove(log.c_str());
    return t;
}

// The calls of a traced run (strace -f -o output, "<pid> <call>(...) = ..."),
// by name, with how often each was made.
inline std::map<std::string, int> strace_calls(const std::string &log) {
    std::map<std::string, int> calls;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string pid, call;
        words >> pid >> call;
        if (call.find('(') != std::string::npos)
            calls[call.substr(0, call.find('('))]++;
    }
    return calls;
}

// Equal records of every root slot, lists element by element.
inline bool roots_equal(const PORTCONF_root &a, const PORTCONF_root &b, std::string &where) {
    for (const config_structdef *d = PORTCONF_struct; d->name; ++d) {
        if (d->kind != CONFIG_KIND_ROOT)
            continue;
        void *ra, *rb;
        std::memcpy(&ra, reinterpret_cast<const char *>(&a) + d->rootslot, sizeof ra);
        std::memcpy(&rb, reinterpret_cast<const char *>(&b) + d->rootslot, sizeof rb);
        if (!ra || !rb) {
            if (ra != rb) {
                where = d->name;
                return false;
            }
            continue;
        }
        for (const config_memberdef *m = d->members; m->name; ++m) {
            if (!config_memberequal(m, ra, rb)) {
                where = std::string(d->name) + "." + m->name;
                return false;
            }
        }
    }
    return true;
}

} // namespace cfgtest
