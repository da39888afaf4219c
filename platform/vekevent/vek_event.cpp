// Event channels as folders of FIFOs: every registrant holds its own FIFO
// open for reading; a trigger writes the event word into the others'. A FIFO
// whose reader is gone (open for writing gives ENXIO) is removed on the way.
#include <vekevent/vek_event.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <platform/valid_name.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

namespace {

constexpr const char *kBase = "/var/run/vekevent";

struct Registration {
    std::string dir;
    std::string fifo; // file name inside dir
};

std::map<int, Registration> &registry() {
    static auto *map = new std::map<int, Registration>;
    return *map;
}

int make_dir(const std::string &d) {
    if (mkdir(d.c_str(), 0770) != 0 && errno != EEXIST)
        return -errno;
    struct stat st {};
    if (lstat(d.c_str(), &st) != 0)
        return -errno;
    return S_ISDIR(st.st_mode) ? 0 : -ENOTDIR;
}

} // namespace

extern "C" {

int vek_event_register20(const char *name, int mode, uint32_t events) {
    if (!platform::valid_name(name, 64) || mode != 1 || !events)
        return -EINVAL;
    std::string dir = std::string(kBase) + "/" + name;
    int r = make_dir(kBase);
    if (r == 0)
        r = make_dir(dir);
    if (r != 0)
        return r;
    static unsigned counter = 0;
    for (int attempt = 0; attempt < 100; ++attempt) {
        char file[64];
        std::snprintf(file, sizeof file, "%ld-%u-%08x", static_cast<long>(getpid()), counter++,
                      events);
        std::string path = dir + "/" + file;
        if (mkfifo(path.c_str(), 0660) != 0) {
            if (errno == EEXIST)
                continue;
            return -errno;
        }
        // Read-write, so the descriptor never sees an end when writers leave.
        int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0) {
            int err = errno;
            unlink(path.c_str());
            return -err;
        }
        if (fd == 0) {
            // 0 would read as a failure to callers that test for 1 or more.
            int moved = fcntl(fd, F_DUPFD_CLOEXEC, 1);
            close(fd);
            if (moved < 0) {
                unlink(path.c_str());
                return -EMFILE;
            }
            fd = moved;
        }
        try {
            registry()[fd] = Registration{dir, file};
        } catch (const std::bad_alloc &) {
            close(fd);
            unlink(path.c_str());
            return -ENOMEM;
        }
        return fd;
    }
    return -EEXIST;
}

int vek_event_trigger(int handle, uint32_t events) {
    auto it = registry().find(handle);
    if (it == registry().end())
        return -EBADF;
    const Registration &self = it->second;
    DIR *d = opendir(self.dir.c_str());
    if (!d)
        return -errno;
    int reached = 0;
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] == '.' || self.fifo == e->d_name)
            continue;
        const char *mask = std::strrchr(e->d_name, '-');
        uint32_t wanted = mask ? static_cast<uint32_t>(std::strtoul(mask + 1, nullptr, 16)) : 0;
        if (!(wanted & events))
            continue;
        std::string path = self.dir + "/" + e->d_name;
        int fd = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            if (errno == ENXIO)
                unlink(path.c_str()); // its registrant is gone
            continue;
        }
        struct stat st {};
        if (fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode) &&
            write(fd, &events, sizeof events) == static_cast<ssize_t>(sizeof events))
            ++reached;
        close(fd);
    }
    closedir(d);
    return reached;
}

int vek_event_release(int handle) {
    auto it = registry().find(handle);
    if (it == registry().end())
        return -EBADF;
    unlink((it->second.dir + "/" + it->second.fifo).c_str());
    close(handle);
    registry().erase(it);
    return 0;
}

} // extern "C"
