#include "toolcommon/toolcommon.h"

#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

namespace toolcommon {

namespace {

// The standard descriptors that were closed at the start.
bool g_was_closed[3] = {};

} // namespace

bool keep_standard_descriptors() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF)
            continue;
        g_was_closed[fd] = true;
        // The lowest free number is fd, since every one below it is open.
        int got = open("/dev/null", fd == 0 ? O_WRONLY : O_RDONLY);
        if (got != fd) {
            if (got >= 0)
                close(got);
            return false;
        }
    }
    return true;
}

bool names_closed_descriptor(const char *path) {
    if (!g_was_closed[0] && !g_was_closed[1] && !g_was_closed[2])
        return false;
    // The links are followed by name up to the folder of descriptors, which
    // the kernel shows as /proc/<pid>/fd (or a task's fd) under any of its
    // names; the last name there is the descriptor's number.
    char p[PATH_MAX];
    if (snprintf(p, sizeof p, "%s", path) >= static_cast<int>(sizeof p))
        return false;
    char own[64];
    snprintf(own, sizeof own, "/proc/%d/", static_cast<int>(getpid()));
    for (int hops = 0; hops < 40; ++hops) {
        char *slash = strrchr(p, '/');
        const char *name = slash ? slash + 1 : p;
        char folder[PATH_MAX], real[PATH_MAX];
        if (!slash)
            snprintf(folder, sizeof folder, ".");
        else
            snprintf(folder, sizeof folder, "%.*s", slash == p ? 1 : static_cast<int>(slash - p),
                     p);
        if (realpath(folder, real)) {
            const size_t n = strlen(real), own_n = strlen(own);
            const bool descriptors =
                strncmp(real, own, own_n) == 0 && n >= 3 && strcmp(real + n - 3, "/fd") == 0;
            if (descriptors) {
                const int fd = name[0] >= '0' && name[0] <= '2' && !name[1] ? name[0] - '0' : -1;
                return fd >= 0 && g_was_closed[fd];
            }
        }
        char to[PATH_MAX];
        ssize_t len = readlink(p, to, sizeof to - 1);
        if (len <= 0)
            return false; // no link: a file of its own
        to[len] = '\0';
        if (to[0] == '/' || !slash)
            snprintf(p, sizeof p, "%s", to);
        else if (snprintf(folder, sizeof folder, "%.*s/%s", static_cast<int>(slash - p), p, to) <
                 static_cast<int>(sizeof folder))
            snprintf(p, sizeof p, "%s", folder);
        else
            return false;
    }
    return false;
}

void write_error(int err) {
    if (err)
        fprintf(stderr, "write error: %s\n", strerror(err));
    else
        fputs("write error\n", stderr);
}

namespace {

// The reason of the first failed flush.
int g_flush_errno = 0;

} // namespace

bool flush_output() {
    if (fflush(stdout) == 0)
        return !ferror(stdout);
    if (!g_flush_errno)
        g_flush_errno = errno;
    return false;
}

int finish_output(int status, int failed) {
    if (flush_output())
        return status;
    // Without a failed flush the reason of an earlier failed write is gone.
    write_error(g_flush_errno);
    return status != 0 ? status : failed;
}

bool parse_number(const char *text, uint64_t max, uint64_t *out) {
    // strtoull negates a number after "-" in 64 bits, so that
    // "-18446744073709551615" would read as 1: no sign is taken.
    const char *at = text;
    while (isspace(static_cast<unsigned char>(*at)))
        ++at;
    if (*at == '-')
        return false;
    errno = 0;
    char *end = nullptr;
    unsigned long long v = strtoull(text, &end, 0);
    if (end == text || *end || errno == ERANGE || v > max)
        return false; // no digit, text after the digits, or out of range
    *out = v;
    return true;
}

} // namespace toolcommon
