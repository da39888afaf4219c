#include "toolcommon/toolcommon.h"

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

int finish_output(int status, int failed) {
    errno = 0;
    bool flushed = fflush(stdout) == 0;
    int err = flushed ? 0 : errno;
    if (flushed && !ferror(stdout))
        return status;
    // An earlier write failed; its errno is gone unless the flush failed too.
    write_error(err);
    return status != 0 ? status : failed;
}

bool parse_number(const char *text, uint64_t max, uint64_t *out) {
    // A sign is negated in 64 bits: "-1" is the largest value, refused too.
    errno = 0;
    unsigned long long v = strtoull(text, nullptr, 0);
    if (errno == ERANGE || v > max)
        return false;
    *out = v;
    return true;
}

} // namespace toolcommon
