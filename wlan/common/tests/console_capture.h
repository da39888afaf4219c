// Test helper: replaces /dev/console with a plain file inside the test's
// private mount namespace (the test runs under test/isolate with a tmpfs on
// /var/tmp), and collects what the library's sink receives.
#pragma once

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <linux/magic.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "radiodcommon/sysprt.h"

namespace rdc_test {

inline constexpr const char *kConsoleFile = "/var/tmp/console.txt";

// Binds the capture file over /dev/console once per process. Fails the
// test with a clear message where that is not possible (no root, no private
// mount namespace): console output must never reach the machine's console.
inline ::testing::AssertionResult capture_console() {
    static int state = 0; // 0 not tried, 1 done, -1 failed
    static std::string why;
    if (state == 0) {
        // A mount namespace of this process's own, so the bind never reaches the
        // machine's console, and the isolate helper's tmpfs on /var/tmp.
        struct statfs fs {};
        if (::statfs("/var/tmp", &fs) != 0 || fs.f_type != TMPFS_MAGIC) {
            why = "/var/tmp is not a private tmpfs: run this test under test/isolate";
        } else if (::unshare(CLONE_NEWNS) != 0 ||
                   ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            why = std::string("cannot make a private mount namespace (root needed): ") +
                  std::strerror(errno);
        }
        if (!why.empty()) {
            state = -1;
            return ::testing::AssertionFailure() << why;
        }
        int fd = ::open(kConsoleFile, O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd < 0) {
            why = std::string("cannot create ") + kConsoleFile + ": " + std::strerror(errno);
        } else {
            ::close(fd);
            if (::mount(kConsoleFile, "/dev/console", nullptr, MS_BIND, nullptr) != 0)
                why = std::string("cannot bind a file over /dev/console (needs root and the "
                                  "isolate helper's private mount namespace): ") +
                      std::strerror(errno);
        }
        state = why.empty() ? 1 : -1;
    }
    if (state < 0)
        return ::testing::AssertionFailure() << why;
    return ::testing::AssertionSuccess();
}

inline std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Everything written to the console since the last call.
inline std::string take_console() {
    std::string text = read_file(kConsoleFile);
    std::FILE *f = std::fopen(kConsoleFile, "w");
    if (f)
        std::fclose(f);
    return text;
}

struct SinkRecord {
    static std::vector<std::string> &messages() {
        static std::vector<std::string> m;
        return m;
    }
    static std::vector<size_t> &lengths() {
        static std::vector<size_t> l;
        return l;
    }
    static void sink(const char *text, size_t length) {
        messages().emplace_back(text, length);
        lengths().push_back(length);
    }
    static void reset() {
        messages().clear();
        lengths().clear();
    }
    // Some message holds part.
    static bool contains(const std::string &part) {
        for (const auto &m : messages())
            if (m.find(part) != std::string::npos)
                return true;
        return false;
    }
    // Some message begins "function:line: " and holds part after it.
    static bool contains_from(const std::string &function, const std::string &part) {
        for (const auto &m : messages()) {
            size_t at = m.find(function + ":");
            // After the level tag, or at the start for level always.
            if (at == std::string::npos || (at != 0 && m[at - 1] != ']'))
                continue;
            size_t digits = at + function.size() + 1;
            size_t end = m.find_first_not_of("0123456789", digits);
            if (end != digits && end != std::string::npos && m.compare(end, 2, ": ") == 0 &&
                m.find(part, end + 2) != std::string::npos)
                return true;
        }
        return false;
    }
};

// Base of suites that read the library's log: the console is captured and
// the sink records, empty at the start of every test.
class LoggingTest : public ::testing::Test {
public:
    static void SetUpTestSuite() {
        ASSERT_TRUE(capture_console());
        sysprt_init(SinkRecord::sink);
    }
    void SetUp() override { SinkRecord::reset(); }
    static bool logged(const std::string &part) { return SinkRecord::contains(part); }
    // Logged by the named function (its name and a line ahead of the text).
    static bool logged_in(const std::string &function, const std::string &part) {
        return SinkRecord::contains_from(function, part);
    }
};

} // namespace rdc_test
