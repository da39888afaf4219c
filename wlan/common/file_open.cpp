/*
 * Implements the stream helpers and the /var/tmp openers. InDir checks that the name is a bare
 * file name, copies it into a NUL-terminated buffer and opens /var/tmp as a directory descriptor.
 * Both openers then work relative to that descriptor through openat and unlinkat, and InDir's
 * destructor closes it on every return path. Failures come back as negative errno values rather
 * than through errno.
 */
#include "file_open.h"

#include <cerrno>
#include <climits>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The directory's descriptor and the name as a C text, or -errno.
class InDir {
public:
    explicit InDir(std::string_view name) {
        // Rejecting empty names and any slash keeps the name a single entry inside the directory,
        // so "../x" or "a/b" give -EINVAL.
        if (name.empty() || name.find('/') != std::string_view::npos) {
            error_ = -EINVAL;
            return;
        }
        // The buffer holds NAME_MAX characters plus the terminator; with NAME_MAX at 255, a
        // 255-character name fits and a 256-character one gives -ENAMETOOLONG.
        if (name.size() >= sizeof name_) {
            error_ = -ENAMETOOLONG;
            return;
        }
        std::memcpy(name_, name.data(), name.size());
        name_[name.size()] = '\0';
        dir_ = ::open(rdc::kVarTmpDir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dir_ < 0)
            error_ = -errno;
    }
    ~InDir() {
        if (dir_ >= 0)
            ::close(dir_);
    }
    InDir(const InDir &) = delete;
    InDir &operator=(const InDir &) = delete;
    int error() const { return error_; }
    int dir() const { return dir_; }
    const char *name() const { return name_; }

private:
    int dir_ = -1;
    int error_ = 0;
    char name_[NAME_MAX + 1] = {};
};

} // namespace

FILE *rdc::stream_of(int fd, const char *mode) {
    if (fd < 0)
        return nullptr;
    FILE *f = ::fdopen(fd, mode);
    if (!f) {
        // Saved because close may overwrite errno, so the caller still sees why fdopen failed.
        int err = errno;
        ::close(fd);
        errno = err;
    }
    return f;
}

FILE *rdc::open_stream(const char *path, int flags, const char *mode) {
    // A failed open yields -1, which stream_of turns into NULL while leaving open's errno in
    // place.
    return stream_of(::open(path, flags), mode);
}

int rdc::open_var_tmp_truncated(std::string_view name) {
    InDir at(name);
    if (at.error())
        return at.error();
    // O_NOFOLLOW makes a planted symlink fail instead of being followed. O_NONBLOCK keeps the open
    // from waiting when a FIFO stands under the name.
    int fd = ::openat(at.dir(), at.name(),
                      O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0644);
    if (fd < 0)
        return -errno;
    struct stat st {};
    // Only a regular file with exactly one link passes; a FIFO, a device or a file that is
    // hard-linked elsewhere is closed and reported as -EINVAL before anything is truncated.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) {
        ::close(fd);
        return -EINVAL;
    }
    // Truncation happens only after that check. The non-blocking flag is then cleared so that
    // later writes behave normally.
    if (::ftruncate(fd, 0) != 0 || ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
        int err = errno;
        ::close(fd);
        return -err;
    }
    return fd;
}

int rdc::create_var_tmp_fresh(std::string_view name) {
    InDir at(name);
    if (at.error())
        return at.error();
    // ENOENT only means nothing was there. Any other unlink failure is returned and nothing is
    // created.
    if (::unlinkat(at.dir(), at.name(), 0) != 0 && errno != ENOENT)
        return -errno;
    // O_EXCL makes the open fail with EEXIST if something reappeared under the name between the
    // unlink and this call.
    int fd = ::openat(at.dir(), at.name(),
                      O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0644);
    return fd < 0 ? -errno : fd;
}
