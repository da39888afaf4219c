#include "toolcommon/toolcommon.h"

#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

namespace toolcommon {

bool keep_standard_descriptors() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF)
            continue;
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
    if (end == text || errno == ERANGE || v > max)
        return false; // no digit, or out of range
    *out = v;
    return true;
}

} // namespace toolcommon
