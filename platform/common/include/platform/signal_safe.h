// One line of text put together and appended to a file without the heap,
// stdio or locks, so signal handlers can write it.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

namespace platform {

class CSignalSafeLine {
public:
    CSignalSafeLine &str(const char *s) {
        size_t n = s ? std::strlen(s) : 0;
        if (n > room())
            n = room();
        std::memcpy(buf_ + len_, s, n);
        len_ += n;
        return *this;
    }
    CSignalSafeLine &num(long v) {
        char tmp[24];
        size_t n = 0;
        bool neg = v < 0;
        unsigned long u = neg ? 0ul - static_cast<unsigned long>(v) : static_cast<unsigned long>(v);
        do {
            tmp[n++] = static_cast<char>('0' + u % 10);
            u /= 10;
        } while (u);
        if (neg && room())
            buf_[len_++] = '-';
        while (n && room())
            buf_[len_++] = tmp[--n];
        return *this;
    }
    // The line and its line end appended to path (created with mode): 0 or
    // a negative errno value.
    int append_to(const char *path, mode_t mode) {
        buf_[len_++] = '\n'; // room() keeps one byte for it
        int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, mode);
        if (fd < 0)
            return -errno;
        ssize_t w = write(fd, buf_, len_);
        int err = w == static_cast<ssize_t>(len_) ? 0 : (w < 0 ? -errno : -EIO);
        close(fd);
        --len_;
        return err;
    }

private:
    size_t room() const { return sizeof buf_ - 1 - len_; }
    char buf_[256];
    size_t len_ = 0;
};

} // namespace platform
