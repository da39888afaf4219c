// Saving configuration files: the text of a root, secrets in stored form, the
// atomic replacement of the file with its backup copy, and output streams.
#include <vekcsock/config.h>
#include <vekcsock/slab.h>

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "config_internal.h"
#include "internal.h"
#include "loop.h"

struct outstream {
    char *buf;
    size_t size;
    size_t pos;
    bool failed;
};

namespace vekcsock::config {

namespace {

struct Writer {
    const Schema &s;
    config_pwfunc encoder;
    Text out;

    void indent(int depth) { out.append(static_cast<size_t>(depth), '\t'); }

    // The stored form of a secret, quoted; never the secret in clear.
    int secret(const char *text, Text &quoted) {
        size_t n = std::strlen(text);
        if (n == 0) {
            quote(quoted, "");
            return 0;
        }
        if (encoder && n < SIZE_MAX / 16) {
            for (size_t size : {2 * n + 128, 8 * n + 1024}) {
                std::vector<char> buf(size, '\0');
                const char *stored = encoder(text, buf.data(), size);
                bool ok = stored && stored_form(std::string_view(stored, strnlen(stored, size)));
                if (ok)
                    quote(quoted, std::string_view(stored, strnlen(stored, size)));
                wipe(buf);
                if (ok)
                    return 0;
            }
        }
        if (stored_form(text)) {
            quote(quoted, text);
            return 0;
        }
        return CONFIG_ILLEGAL;
    }

    int value(const config_memberdef *m, const void *rec, int depth) {
        Kind k = kind_of(m);
        if (is_text(k) && !get_text(rec, m))
            return 0; // no text: left out, so it loads its default
        Text v;
        if (k == Kind::Secret) {
            if (int rc = secret(get_text(rec, m), v)) {
                logf("config", "secret %s cannot be stored encrypted; not saved", m->name);
                return rc;
            }
        } else if (k == Kind::Time) {
            v = std::to_string(time_to_save(rec, m)).c_str();
        } else {
            render_value(v, m, rec);
        }
        indent(depth);
        out += m->name;
        out += " = ";
        out += v;
        out += ";\n";
        return 0;
    }

    // The members of a record; with ref, only those that differ from it.
    int members_of(const config_structdef *def, const void *rec, int depth, const void *ref) {
        for (const config_memberdef &m : members(def)) {
            Kind k = kind_of(&m);
            if (k == Kind::Link)
                continue;
            if (ref && member_equal(&s, &m, rec, ref))
                continue;
            if (k != Kind::List) {
                if (int rc = value(&m, rec, depth))
                    return rc;
                continue;
            }
            const config_structdef *sub = s.sub(&m);
            for (const void *e = get_list(rec, &m); e; e = next_of(sub, e)) {
                indent(depth);
                out += m.name;
                out += " {\n";
                if (int rc = members_of(sub, e, depth + 1, nullptr))
                    return rc;
                indent(depth);
                out += "}\n";
            }
        }
        return 0;
    }

    int root(const void *r, const config_bstyle *style, bool diff, const void *reference,
             int flags) {
        out += "%config 1";
        if (style && (style->flags & CONFIG_BSTYLE_VERSION) && style->name &&
            is_name(style->name)) {
            out += ' ';
            out += style->name;
            out += ' ';
            out += std::to_string(style->version);
        }
        out += ";\n";
        for (const config_structdef *d = s.begin; d != s.end; ++d) {
            if (d->kind != CONFIG_KIND_ROOT)
                continue;
            const void *rec = slot(r, d);
            if (!rec)
                continue;
            const void *ref = nullptr;
            void *defaults = nullptr;
            if (diff) {
                ref = reference ? slot(reference, d) : nullptr;
                if (!ref) {
                    defaults = alloc_record(d);
                    if (!defaults)
                        return CONFIG_NOMEM;
                    ref = defaults;
                }
            }
            size_t mark = out.size();
            out += d->name;
            out += " {\n";
            size_t body = out.size();
            int rc = members_of(d, rec, 1, ref);
            free_record(&s, d, defaults);
            if (rc)
                return rc;
            if (diff && out.size() == body && !(flags & CONFIG_DIFF_ALL_RECORDS)) {
                out.resize(mark);
                continue;
            }
            out += "}\n";
        }
        return 0;
    }
};

bool write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

// What a save waits at most, on the library's clock, for a device or pipe
// written in place to take the text (a pipe without a reader, or one that
// reads nothing), and for another save of the same file to end; it looks
// again every kInPlaceSliceMs.
constexpr uint64_t kInPlaceWaitNs = 10'000'000'000u;
constexpr int kInPlaceSliceMs = 10;

bool in_time(uint64_t start_ns) { return now_ns() - start_ns < kInPlaceWaitNs; }

std::string base_of(const std::string &path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A lock file this save can trust: the caller's own regular file that nobody
// else may open (so nobody else can hold its lock) and that is no other name
// of another file.
bool private_lock_file(const struct stat &st) {
    return S_ISREG(st.st_mode) && st.st_uid == geteuid() && st.st_nlink == 1 &&
           (st.st_mode & 077) == 0;
}

bool same_file(const struct stat &a, const struct stat &b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The lock of the saves of one file, held by every save of a regular file
// from its look at the file to its end: two saves never interleave, and the
// removal of stale temporary files never meets a save in progress. It is an
// flock on "<name>.lock" beside the file, an empty private file of the
// caller's, made by the first save and kept (a lock on anything others can
// open, such as the folder, any user could hold to stop every save).
class SaveLock {
public:
    SaveLock() = default;
    SaveLock(const SaveLock &) = delete;
    SaveLock &operator=(const SaveLock &) = delete;
    ~SaveLock() {
        if (fd_ >= 0)
            close(fd_);
        if (folder_ >= 0)
            close(folder_);
    }
    // false once it has logged why (path: what the caller named).
    bool take(const std::string &target, const char *path) {
        uint64_t start = now_ns();
        folder_ = open(folder_of(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (folder_ < 0)
            return fail(path, errno);
        name_ = base_of(target) + ".lock";
        struct stat where;
        if (geteuid() != 0 && fstat(folder_, &where) == 0 && (where.st_mode & S_ISVTX) &&
            (where.st_mode & S_IWOTH)) {
            // A shared sticky folder: any user could make the common name
            // first, and the caller could never remove it. Saves of one file
            // there are one user's (the kernel lets no other replace it), so
            // the caller's own name is enough.
            name_ += "." + std::to_string(geteuid());
        }
        while (true) {
            int fd =
                openat(folder_, name_.c_str(),
                       O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
            int err = fd < 0 ? errno : 0;
            struct stat st;
            if (fd >= 0 && fstat(fd, &st) == 0 && private_lock_file(st)) {
                if (!lock(fd, start)) {
                    err = errno;
                    close(fd);
                    return fail(path, err);
                }
                // Locked after another save replaced what was there: its lock
                // holds nothing.
                struct stat now;
                if (fstatat(folder_, name_.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
                    same_file(now, st)) {
                    fd_ = fd;
                    return true;
                }
                close(fd);
            } else {
                if (fd >= 0)
                    close(fd);
                if (!discard(path, err))
                    return false;
            }
            if (!in_time(start))
                return fail(path, ETIMEDOUT);
        }
    }
    int folder() const { return folder_; }

private:
    // false with errno (ETIMEDOUT when another save holds it past the
    // bound).
    static bool lock(int fd, uint64_t start) {
        while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
            if (errno == EINTR)
                continue;
            if (errno != EWOULDBLOCK)
                return false;
            if (!in_time(start)) {
                errno = ETIMEDOUT;
                return false;
            }
            poll(nullptr, 0, kInPlaceSliceMs);
        }
        return true;
    }
    // What is at the lock file's name is not a lock file to trust (another
    // user's, a link, a pipe, a folder) or could not be made (err, from its
    // open; 0 when it opened): removed where the folder lets the caller
    // remove it (a folder that holds anything is put aside instead), so the
    // next round makes a private one. false once it has logged why not,
    // naming what is there and whose it is.
    bool discard(const char *path, int err) {
        struct stat st;
        if (fstatat(folder_, name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT && err == 0)
                return true; // gone meanwhile: made afresh
            return fail(path, err ? err : errno);
        }
        if (private_lock_file(st))
            return true; // another save made it meanwhile
        int why = 0;
        if (!S_ISDIR(st.st_mode)) {
            if (unlinkat(folder_, name_.c_str(), 0) == 0)
                return replaced(path, "replaced");
            why = errno;
        } else if (unlinkat(folder_, name_.c_str(), AT_REMOVEDIR) == 0) {
            return replaced(path, "removed");
        } else if (errno != ENOTEMPTY && errno != EEXIST) {
            why = errno;
        } else {
            // What the folder holds is nobody's to throw away: it is put aside.
            std::string aside = name_ + ".aside-" + std::to_string(st.st_ino);
            if (renameat(folder_, name_.c_str(), folder_, aside.c_str()) == 0)
                return replaced(path, ("moved aside to " + aside).c_str());
            why = errno;
        }
        logf("config",
             "%s: not saved: its lock file %s (%s of user %u) is not the caller's and cannot be "
             "replaced: %s",
             path, name_.c_str(), kind_of(st.st_mode), static_cast<unsigned>(st.st_uid),
             std::strerror(why));
        return false;
    }
    bool replaced(const char *path, const char *how) {
        logf("config", "%s: its lock file %s was not the caller's: %s", path, name_.c_str(), how);
        return true;
    }
    static const char *kind_of(mode_t mode) {
        switch (mode & S_IFMT) {
        case S_IFREG: return "a file";
        case S_IFDIR: return "a folder";
        case S_IFLNK: return "a link";
        case S_IFIFO: return "a pipe";
        case S_IFSOCK: return "a socket";
        default: return "a device";
        }
    }
    static bool fail(const char *path, int err) {
        logf("config", "%s: not saved: %s", path, std::strerror(err));
        return false;
    }

    int folder_ = -1;
    int fd_ = -1;
    std::string name_;
};

// Opens what is at target for writing without blocking; a pipe is opened
// once a reader has it. A socket (reached through a descriptor) gives ENXIO
// like a pipe without reader, but never opens: socket tells it at once.
int open_in_place(const std::string &target, uint64_t start_ns, int flags, bool &socket) {
    while (true) {
        int fd = open(target.c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC | flags);
        if (fd >= 0 || errno != ENXIO)
            return fd;
        struct stat st;
        socket = stat(target.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
        errno = ENXIO;
        if (socket || !in_time(start_ns))
            return -1;
        poll(nullptr, 0, kInPlaceSliceMs);
    }
}

// Writes all of data to a descriptor that does not block.
bool write_bounded(int fd, std::string_view data, uint64_t start_ns) {
    while (!data.empty()) {
        ssize_t n = write(fd, data.data(), data.size());
        if (n > 0) {
            data.remove_prefix(static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n == 0 || errno != EAGAIN)
            return false;
        if (!in_time(start_ns)) {
            errno = ETIMEDOUT;
            return false;
        }
        pollfd p{fd, POLLOUT, 0};
        poll(&p, 1, kInPlaceSliceMs);
    }
    return true;
}

bool pwrite_all(int fd, std::string_view data, off_t at) {
    while (!data.empty()) {
        ssize_t n = pwrite(fd, data.data(), data.size(), at);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data.remove_prefix(static_cast<size_t>(n));
        at += n;
    }
    return true;
}

// A temporary file of a save of target: "<name>.tmp" and the six characters
// mkostemp puts there.
bool is_temporary_of(std::string_view entry, std::string_view name) {
    constexpr std::string_view kMark = ".tmp";
    if (entry.size() != name.size() + kMark.size() + 6 || !entry.starts_with(name) ||
        entry.substr(name.size(), kMark.size()) != kMark)
        return false;
    for (char c : entry.substr(name.size() + kMark.size()))
        if (!std::isalnum(static_cast<unsigned char>(c)))
            return false;
    return true;
}

// Removes the temporary files that saves of target cut short left behind;
// called under the file's save lock, so no save of this library is in progress.
// One that still holds its temporary file locked is left alone.
void remove_stale_temporaries(const SaveLock &lock, const std::string &target) {
    std::string name = base_of(target);
    int dfd = dup(lock.folder());
    DIR *d = dfd >= 0 ? fdopendir(dfd) : nullptr;
    if (!d) {
        if (dfd >= 0)
            close(dfd);
        return;
    }
    rewinddir(d);
    while (dirent *e = readdir(d)) {
        if (!is_temporary_of(e->d_name, name))
            continue;
        int fd = openat(dfd, e->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0)
            continue;
        struct stat st;
        if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && flock(fd, LOCK_EX | LOCK_NB) == 0)
            unlinkat(dfd, e->d_name, 0);
        close(fd);
    }
    closedir(d);
}

// True when something is mounted at target (st: its lstat), which a rename
// cannot replace.
bool is_mount_point(const std::string &target, const struct stat &st) {
#ifdef STATX_ATTR_MOUNT_ROOT
    struct statx sx;
    if (statx(AT_FDCWD, target.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS, &sx) == 0 &&
        (sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT))
        return (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
#endif
    struct stat folder;
    return stat(folder_of(target).c_str(), &folder) == 0 && folder.st_dev != st.st_dev;
}

// Writes data into what is at target as it is: a device or a pipe, which a
// rename would replace with a plain file. flags go to its open.
int write_in_place(const std::string &target, std::string_view data, const char *path,
                   int flags = 0) {
    uint64_t start = now_ns();
    bool socket = false;
    int fd = open_in_place(target, start, flags, socket);
    if (socket) {
        logf("config", "%s: not saved: it leads to a socket, which cannot be opened", path);
        return CONFIG_OPEN;
    }
    bool ok = fd >= 0 && write_bounded(fd, data, start) &&
              (fsync(fd) == 0 || errno == EINVAL || errno == EROFS);
    int err = errno;
    if (fd >= 0 && close(fd) != 0 && ok) {
        ok = false;
        err = errno;
    }
    if (!ok) {
        logf("config", "%s: not saved: %s", path, std::strerror(err));
        return CONFIG_OPEN;
    }
    return 0;
}

// Writes data to a new file beside target and renames it over target: 0, or
// the errno of the failure with target as it was. A failure to sync the
// folder afterwards is logged only: the new file is in place.
int replace_with(const SaveLock &lock, const std::string &target, std::string_view data,
                 const char *path) {
    std::string tmp = target + ".tmpXXXXXX";
    int fd = mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0) {
        int err = errno;
        logf("config", "%s: cannot create a temporary file: %s", path, std::strerror(err));
        return err;
    }
    bool ok =
        flock(fd, LOCK_EX) == 0 && fchmod(fd, 0600) == 0 && write_all(fd, data) && fsync(fd) == 0;
    int err = errno;
    if (ok && rename(tmp.c_str(), target.c_str()) != 0) {
        ok = false;
        err = errno;
    }
    if (!ok) {
        unlink(tmp.c_str());
        close(fd);
        return err;
    }
    close(fd);
    if (fsync(lock.folder()) != 0)
        logf("config", "%s: saved, but its folder could not be synced: %s", path,
             std::strerror(errno));
    return 0;
}

// Makes room for data in fd where the file system cannot reserve it: the part
// of data beyond the current end is written first, after the file is marked
// broken (its first byte a "}", synced), so a cut meanwhile leaves a plainly
// broken file. Without room the file is cut back to its size and its first
// byte restored: whole again (untouched). false with errno when there is no
// room; marked: the mark is in place.
bool grow_first(int fd, std::string_view data, bool &marked, bool &untouched) {
    struct stat st;
    if (fstat(fd, &st) != 0)
        return false;
    const off_t old = st.st_size;
    if (static_cast<off_t>(data.size()) <= old)
        return true;
    char first = 0;
    if (old > 0 && pread(fd, &first, 1, 0) != 1)
        return false;
    untouched = false;
    const off_t from = old > 0 ? old : 1;
    marked = pwrite_all(fd, "}", 0) && fdatasync(fd) == 0;
    if (marked && pwrite_all(fd, data.substr(static_cast<size_t>(from)), from) &&
        fdatasync(fd) == 0)
        return true;
    int err = errno;
    untouched = ftruncate(fd, old) == 0 &&
                (old == 0 || pwrite_all(fd, std::string_view(&first, 1), 0)) && fsync(fd) == 0;
    marked = false;
    errno = err;
    return false;
}

// Overwrites a regular file that no rename can replace (a file mounted at
// target). Its backup copy is written first, atomically: the current file
// when that is whole, else the new text. The new size is reserved, then the
// file is made plainly broken (its first byte a "}"), written, cut to size,
// and made whole with its first byte last, each step synced: a cut or failure
// at any point leaves the old text, the new one, or a broken file beside a
// good backup copy, which a load then reads.
int overwrite_in_place(const Schema &s, const SaveLock &lock, const std::string &target,
                       std::string_view data, const char *path) {
    Text current;
    std::string_view keep = data;
    if (read_file(target.c_str(), current) == 0) {
        Syntax syn = parse_text(current, path);
        if (syn.code == 0 && !holds_clear_secret(s, syn))
            keep = current;
    }
    std::string backup = target + ".bak";
    int err = replace_with(lock, backup, keep, backup.c_str());
    wipe(current);
    if (err) {
        logf("config", "%s: not saved: its backup copy cannot be written: %s", path,
             std::strerror(err));
        return CONFIG_OPEN;
    }
    int fd = open(target.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    const off_t size = static_cast<off_t>(data.size());
    bool untouched = true, marked = false;
    bool ok = fd >= 0;
    if (ok && fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, size) != 0)
        ok = (errno == EOPNOTSUPP || errno == ENOSYS) && grow_first(fd, data, marked, untouched);
    if (ok) {
        untouched = false;
        ok = (marked || (pwrite_all(fd, "}", 0) && fdatasync(fd) == 0)) &&
             pwrite_all(fd, data.substr(1), 1) && ftruncate(fd, size) == 0 && fsync(fd) == 0 &&
             pwrite_all(fd, data.substr(0, 1), 0) && fsync(fd) == 0;
    }
    err = errno;
    if (fd >= 0 && close(fd) != 0 && ok) {
        ok = false;
        err = errno;
    }
    if (!ok) {
        logf("config", "%s: not saved: %s%s", path, std::strerror(err),
             untouched ? "" : "; its backup copy holds the settings");
        return CONFIG_OPEN;
    }
    return 0;
}

// True when the kernel reaches path through a descriptor of a process
// ("/dev/stdout", "/dev/fd/N", "/proc/PID/fd/N"): what it leads to is an open
// file, not a name a rename could replace.
bool through_descriptor(const char *path) {
#ifdef SYS_openat2
    open_how how{};
    how.flags = O_PATH | O_CLOEXEC;
    how.resolve = RESOLVE_NO_MAGICLINKS;
    long fd = syscall(SYS_openat2, AT_FDCWD, path, &how, sizeof how);
    if (fd >= 0) {
        close(static_cast<int>(fd));
        return false;
    }
    if (errno == ELOOP) {
        // Also a chain of links too long: then the kernel cannot open it.
        fd = open(path, O_PATH | O_CLOEXEC);
        if (fd < 0)
            return false;
        close(static_cast<int>(fd));
        return true;
    }
    if (errno != ENOSYS)
        return false;
#endif
    // Without openat2: the names where those links live.
    std::string_view p = path;
    return p.starts_with("/dev/fd/") || p == "/dev/stdout" || p == "/dev/stderr" ||
           (p.starts_with("/proc/") && p.find("/fd/") != std::string_view::npos);
}

// Keeps the current file as the backup copy, unless it is missing or broken:
// a broken file must not replace a good backup. A file that still holds
// secrets in clear is not kept: the backup becomes a copy of the new text.
void keep_backup(const Schema &s, const SaveLock &lock, const std::string &target,
                 std::string_view data, const char *path) {
    Text text;
    if (read_file(target.c_str(), text) != 0) {
        wipe(text);
        return;
    }
    // A syntax check is enough to tell a whole file from a damaged one.
    Syntax syn = parse_text(text, path);
    wipe(text);
    if (syn.code != 0)
        return;
    std::string backup = target + ".bak";
    if (holds_clear_secret(s, syn)) {
        if (replace_with(lock, backup, data, backup.c_str()) != 0)
            logf("config", "%s: backup copy not renewed", path);
        return;
    }
    if (unlink(backup.c_str()) != 0 && errno != ENOENT) {
        logf("config", "%s: backup copy not renewed: %s", path, std::strerror(errno));
        return;
    }
    if (link(target.c_str(), backup.c_str()) != 0)
        logf("config", "%s: no backup copy: %s", path, std::strerror(errno));
}

// Saves a regular file (or one to be made) under its save lock: refused
// when another save changed it since root was loaded from it.
int store_file(const Schema &s, const void *root, const std::string &target, const char *path,
               std::string_view data, const config_bstyle *style, bool mounted) {
    SaveLock lock;
    if (!lock.take(target, path))
        return CONFIG_OPEN;
    FileStamp loaded;
    if (loaded_stamp(root, target, loaded) && stamp_now(target) != loaded) {
        logf("config", "%s: not saved: the file changed since it was loaded", path);
        return CONFIG_OPEN;
    }
    remove_stale_temporaries(lock, target);
    remove_stale_temporaries(lock, target + ".bak");
    int rc = 0;
    if (mounted) {
        rc = overwrite_in_place(s, lock, target, data, path);
    } else {
        if (style && (style->flags & CONFIG_BSTYLE_BACKUP))
            keep_backup(s, lock, target, data, path);
        int err = replace_with(lock, target, data, path);
        if (err == EBUSY) // a file mounted at target after all
            rc = overwrite_in_place(s, lock, target, data, path);
        else if (err) {
            logf("config", "%s: not saved: %s", path, std::strerror(err));
            rc = CONFIG_OPEN;
        }
    }
    if (rc == 0)
        remember_load(root, target, stamp_of(0, data));
    return rc;
}

int store(const Schema &s, const void *root, const char *path, std::string_view data,
          const config_bstyle *style) {
    // Written where the kernel leads, at the end of what is there: the
    // descriptor's file may be one the shell appends to.
    if (through_descriptor(path))
        return write_in_place(path, data, path, O_APPEND);
    std::string target;
    if (!final_path(path, target)) {
        logf("config", "%s: not saved: %s", path, std::strerror(errno));
        return CONFIG_OPEN;
    }
    struct stat st;
    bool exists = lstat(target.c_str(), &st) == 0;
    if (exists && !S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode))
        return write_in_place(target, data, path);
    bool mounted = exists && S_ISREG(st.st_mode) && is_mount_point(target, st);
    return store_file(s, root, target, path, data, style, mounted);
}

int save(const config_structdef *schema, const char *path, const void *root, bool diff,
         const void *reference, int flags) {
    const Schema *s = learn(schema);
    if (!s || !path || !root)
        return -1;
    try {
        const config_bstyle *style = style_for(path);
        Writer w{*s, pwfuncs().encode, {}};
        if (int rc = w.root(root, style, diff, reference, flags))
            return rc;
        return store(*s, root, path, w.out, style);
    } catch (const std::bad_alloc &) {
        return CONFIG_NOMEM;
    }
}

} // namespace

} // namespace vekcsock::config

using namespace vekcsock::config;

extern "C" {

int config_varsave(const config_structdef *schema, const char *path, const void *root) {
    return save(schema, path, root, false, nullptr, 0);
}

int config_var_diffsave(const config_structdef *schema, const char *path, const void *root,
                        const void *reference, int flags, int reserved) {
    (void)reserved;
    return save(schema, path, root, true, reference, flags);
}

int config_varsave_ostream(const config_structdef *schema, struct outstream *os, const void *root) {
    const Schema *s = learn(schema);
    if (!s || !os || !root)
        return -1;
    try {
        Writer w{*s, pwfuncs().encode, {}};
        if (int rc = w.root(root, nullptr, false, nullptr, 0))
            return rc;
        if (os->failed || w.out.size() > os->size - os->pos) {
            os->failed = true;
            return CONFIG_OPEN;
        }
        std::memcpy(os->buf + os->pos, w.out.data(), w.out.size());
        os->pos += w.out.size();
        return 0;
    } catch (const std::bad_alloc &) {
        return CONFIG_NOMEM;
    }
}

struct outstream *outstream_mem(void *buf, size_t size) {
    if (!buf && size)
        return nullptr;
    auto *os = static_cast<outstream *>(slab_dmalloc(sizeof(outstream), "outstream", __LINE__));
    if (os)
        *os = {static_cast<char *>(buf), size, 0, false};
    return os;
}

size_t outstream_size(const struct outstream *os) { return os ? os->pos : 0; }

int outstream_close(struct outstream *os) {
    if (!os)
        return 0;
    int rc = os->failed ? -1 : 0;
    slab_cbcontext_free(os);
    return rc;
}

} // extern "C"
