// picsniff FILE: the image format of FILE as the exit status (0 unknown,
// 1 JPEG, 2 PNG, 3 GIF, 4 raw PBM; -1 no file named, -2 not readable).
// Diagnostics only, on standard error.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include "sniff.h"

namespace {

// The file's first bytes, read once: the signatures all look at the start,
// and a pipe or FIFO cannot seek back to it.
size_t read_head(int fd, uint8_t (&head)[picsniff::kHeadSize]) {
    size_t n = 0;
    while (n < sizeof head) {
        ssize_t got = read(fd, head + n, sizeof head - n);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        n += static_cast<size_t>(got);
    }
    return n;
}

// Opened read-only without waiting: a FIFO without a writer would hold the
// open for ever, and with its signals ignored only SIGKILL ends this tool.
// The reads then wait again, and such a FIFO reads as empty.
int open_without_waiting(const char *path) {
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return -1;
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        int err = errno;
        close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

} // namespace

int main(int argc, char **argv) {
    for (int sig : {SIGHUP, SIGRTMIN, SIGTTOU, SIGPIPE, SIGINT, SIGTERM})
        std::signal(sig, SIG_IGN);
    const char *prog = argc > 0 && argv[0][0] ? argv[0] : "picsniff";
    if (const char *slash = std::strrchr(prog, '/'); slash && slash[1])
        prog = slash + 1;

    std::fprintf(stderr, "%s, init\n", prog);
    if (argc < 2) {
        std::fprintf(stderr, "%s, missing input file\n", prog);
        std::fprintf(stderr, "%s, ret: <0: error, 0: unknown, 1: jpeg, 2: png, 3: gif, 4: pbm\n",
                     prog);
        return -1;
    }
    int fd = open_without_waiting(argv[1]);
    if (fd < 0) {
        std::fprintf(stderr, "%s, failed to open %s, err: %s\n", prog, argv[1],
                     std::strerror(errno));
        return -2;
    }
    uint8_t head[picsniff::kHeadSize];
    size_t n = read_head(fd, head);
    close(fd);
    unsigned found = picsniff::classify(std::span<const uint8_t>(head, n));
    std::fprintf(stderr, "%s, found %u\n", prog, found);
    return static_cast<int>(found);
}
