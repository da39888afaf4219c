// Event log: one line per entry, appended to one file that every program
// shares.
#include <eventjournal/eventjournal.h>

#include <platform/valid_name.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <new>
#include <string>

// Each handle holds the program name that starts every line it writes, and the log file
// descriptor, which is opened once and kept until close.
struct bb_eventlog {
    std::string name;
    int fd = -1;
};

namespace {
constexpr const char *kPath = "/var/log/eventjournal.log";
}

extern "C" {

// A max_len of 64 allows names of at most 63 characters.
bb_eventlog *bb_eventlog_open(const char *name) {
    if (!platform::valid_name(name, 64))
        return nullptr;
    // With O_APPEND each write lands at the current end of the file, so handles of several
    // programs add their lines one after another.
    int fd = open(kPath, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return nullptr;
    // nothrow makes a failed allocation return NULL, and the descriptor opened above is closed so
    // it does not leak.
    auto *log = new (std::nothrow) bb_eventlog;
    if (!log) {
        close(fd);
        return nullptr;
    }
    log->name = name;
    log->fd = fd;
    return log;
}

int bb_eventlog_add(bb_eventlog *log, unsigned int id) {
    if (!log)
        return -EINVAL;
    // A 63-character name, a space, at most 10 digits of an unsigned int and the newline need 75
    // bytes, so 96 holds every line.
    char line[96];
    int n = std::snprintf(line, sizeof line, "%s %u\n", log->name.c_str(), id);
    ssize_t w = write(log->fd, line, static_cast<size_t>(n));
    // A write that stores only part of the line is reported as -EIO.
    return w == n ? 0 : (w < 0 ? -errno : -EIO);
}

void bb_eventlog_close(bb_eventlog *log) {
    if (!log)
        return;
    close(log->fd);
    delete log;
}

} // extern "C"
