/*
 * System helpers for Linux: random seeding and random bytes from /dev/urandom, uptime and boot
 * time from sysinfo and /proc/uptime, log timestamps, file checks, descriptor flags, and listings
 * of the process's open descriptors through /proc/self/fd. util_init seeds random() once per
 * init/deinit cycle, and util_random relies on that seed. The timestamp helpers write into a
 * static buffer or a caller's buffer. The descriptor helpers read a directory listing that also
 * includes the descriptor used for reading it.
 */
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include "radiodcommon/sysprt.h"
#include "radiodcommon/util.h"

namespace {

constexpr const char *kUrandom = "/dev/urandom";
constexpr const char *kFdDir = "/proc/self/fd";
// The last second before 2000 began in central Europe (1999-12-31 22:59:59
// UTC); the logs have always split calendar time from uptime here.
constexpr time_t kLastBefore2000 = 946681199;

bool g_initialised = false;

// Returns true only when the buffer is filled completely. Short reads and EINTR are retried; end
// of file or any other error stops the loop.
bool read_urandom(void *buffer, size_t length) {
    int fd = ::open(kUrandom, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    auto *p = static_cast<unsigned char *>(buffer);
    size_t done = 0;
    while (done < length) {
        ssize_t n = ::read(fd, p + done, length - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += static_cast<size_t>(n);
    }
    ::close(fd);
    return done == length;
}

// Skips "." and "..", leaving one entry per descriptor.
bool is_listed(const dirent *e) { return e->d_name[0] != '.'; }

} // namespace

extern "C" {

int util_init(void) {
    if (g_initialised)
        return 0;
    unsigned int seed = 0;
    // If /dev/urandom cannot be read, rand() supplies the seed instead.
    if (!read_urandom(&seed, sizeof seed))
        seed = static_cast<unsigned int>(std::rand());
    ::srandom(seed);
    g_initialised = true;
    return 0;
}

// Only the flag is cleared, so the next util_init reseeds.
void util_deinit(void) { g_initialised = false; }

long util_random(void) { return ::random(); }

// A null buffer is accepted only with length 0; that call reads nothing and returns 1 if
// /dev/urandom opens.
int util_random_bytes(void *buffer, size_t length) {
    if (!buffer && length > 0)
        return 0;
    return read_urandom(buffer, length) ? 1 : 0;
}

long util_get_uptime(void) {
    struct sysinfo info {};
    if (::sysinfo(&info) != 0)
        return -1;
    return info.uptime;
}

// Both outputs are zeroed first, so any failure leaves 0 and 0. /proc/uptime gives seconds with
// two decimals: "1234.56" yields 1234 s and 560 ms.
int util_get_boottime(int *seconds, int *milliseconds) {
    if (seconds)
        *seconds = 0;
    if (milliseconds)
        *milliseconds = 0;
    if (!seconds || !milliseconds)
        return -1;
    FILE *f = std::fopen("/proc/uptime", "re");
    if (!f)
        return -1;
    int s = 0, hundredths = 0;
    int n = std::fscanf(f, "%d.%d", &s, &hundredths);
    std::fclose(f);
    if (n != 2)
        return -1;
    *seconds = s;
    *milliseconds = hundredths * 10;
    return 0;
}

// Every call returns the same static buffer, so it is overwritten by the next call. The result is
// local wall-clock time as hh:mm.ss followed by the boot time, e.g. "14:03.07/[1234.560]". If
// localtime fails, the time reads 00:00.00; if /proc/uptime cannot be read, the boot part is left
// off.
const char *util_current_timestamp_get(void) {
    static char text[32];
    time_t now = std::time(nullptr);
    struct tm lt {};
    unsigned h = 0, m = 0, s = 0;
    if (::localtime_r(&now, &lt)) {
        h = static_cast<unsigned>(lt.tm_hour);
        m = static_cast<unsigned>(lt.tm_min);
        s = static_cast<unsigned>(lt.tm_sec);
    }
    int len = std::snprintf(text, sizeof text, "%02u:%02u.%02u", h, m, s);
    int sec = 0, ms = 0;
    if (len > 0 && static_cast<size_t>(len) < sizeof text && util_get_boottime(&sec, &ms) == 0)
        std::snprintf(text + len, sizeof text - static_cast<size_t>(len), "/[%04d.%03d]", sec, ms);
    return text;
}

// buffer must hold UTIL_LOGSTR_SIZE bytes. It is left empty for a null or negative time or when
// conversion fails. Values past kLastBefore2000 are printed in local time as year, month, day,
// then hour, minute and second.
char *util_time_to_logstr(const time_t *time, char *buffer) {
    if (!buffer)
        return nullptr;
    buffer[0] = '\0';
    if (!time || *time < 0)
        return buffer;
    struct tm t {};
    if (*time > kLastBefore2000) {
        if (!::localtime_r(time, &t))
            return buffer;
        std::snprintf(buffer, UTIL_LOGSTR_SIZE, "%04u%02u%02u-%02u%02u%02u",
                      static_cast<unsigned>(t.tm_year + 1900), static_cast<unsigned>(t.tm_mon + 1),
                      static_cast<unsigned>(t.tm_mday), static_cast<unsigned>(t.tm_hour),
                      static_cast<unsigned>(t.tm_min), static_cast<unsigned>(t.tm_sec));
        return buffer;
    }
    // A time since start is a duration: broken down without any time zone,
    // so it reads the same whatever zone the device is set to.
    if (!::gmtime_r(time, &t))
        return buffer;
    // Each field is an elapsed count, with the epoch offsets removed: 90061 seconds (1 day, 1 h, 1
    // min, 1 s) gives "00000001-010101[up]".
    std::snprintf(buffer, UTIL_LOGSTR_SIZE, "%04u%02u%02u-%02u%02u%02u[up]",
                  static_cast<unsigned>(t.tm_year - 70), static_cast<unsigned>(t.tm_mon),
                  static_cast<unsigned>(t.tm_mday - 1), static_cast<unsigned>(t.tm_hour),
                  static_cast<unsigned>(t.tm_min), static_cast<unsigned>(t.tm_sec));
    return buffer;
}

int util_file_exists(const char *path) {
    if (!path)
        return 0;
    struct stat st {};
    if (::stat(path, &st) != 0)
        return 0;
    // A character device counts only if it can also be opened, without blocking and without
    // becoming the controlling terminal; a device node that fails to open reads as missing.
    if (S_ISCHR(st.st_mode)) {
        int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd < 0)
            return 0;
        ::close(fd);
    }
    return 1;
}

int64_t util_get_file_size(const char *path) {
    struct stat st {};
    // Returns -1 on failure and logs it; a null path is reported with EINVAL's message.
    if (!path || ::stat(path, &st) != 0) {
        sysprt_err(nullptr, "Failed to get file size of '%s', reason: %s", path ? path : "(null)",
                   std::strerror(path ? errno : EINVAL));
        return -1;
    }
    return st.st_size;
}

// The count includes the descriptor that opendir itself holds.
int util_get_used_fd_count(void) {
    DIR *dir = ::opendir(kFdDir);
    if (!dir) {
        sysprt_err(nullptr, "Failed to open fd dir, reason: %s", std::strerror(errno));
        return -1;
    }
    int count = 0;
    while (const dirent *e = ::readdir(dir))
        if (is_listed(e))
            ++count;
    ::closedir(dir);
    return count;
}

// list requires count. When list is given, it receives a calloc'd array of the selected
// descriptors that the caller frees, and *count gives its length. Each selected descriptor is
// printed with its link target and the text from info.
int util_get_used_fds(int range, int **list, int *count, util_fd_info_fn info, util_print_fn print,
                      FILE *stream) {
    if (list) {
        if (!count)
            return -1;
        *list = nullptr;
    }
    if (count)
        *count = 0;
    DIR *dir = ::opendir(kFdDir);
    if (!dir) {
        sysprt_err(nullptr, "Failed to open '%s', reason: %s", kFdDir, std::strerror(errno));
        return -1;
    }
    long long total = 0;
    while (const dirent *e = ::readdir(dir))
        if (is_listed(e))
            ++total;

    // The window is taken over the first pass's count: range > 0 keeps the first range entries,
    // range < 0 keeps the last -range entries, and 0 or a range at least the total keeps all. For
    // example, 12 entries with range -3 give first 9 and selected 3.
    long long first = 0, selected = total;
    if (range > 0 && range < total) {
        selected = range;
    } else if (range < 0 && -static_cast<long long>(range) < total) {
        selected = -static_cast<long long>(range);
        first = total - selected;
    }
    if (list && selected > 0) {
        *list = static_cast<int *>(std::calloc(static_cast<size_t>(selected), sizeof(int)));
        if (!*list) {
            ::closedir(dir);
            return -1;
        }
    }

    // Lines go to print if it is given, otherwise to stream, otherwise to sysprt_always.
    auto emit = [&](const char *line) {
        if (print)
            print(stream, "%s", line);
        else if (stream)
            std::fputs(line, stream);
        else
            sysprt_always("%s", line);
    };
    emit("Current FDs in use: \n");
    const int own = ::dirfd(dir);
    ::rewinddir(dir);
    long long index = 0, filled = 0;
    while (const dirent *e = ::readdir(dir)) {
        if (!is_listed(e))
            continue;
        long long i = index++;
        if (i < first || filled >= selected)
            continue;
        int fd = std::atoi(e->d_name);
        if (list)
            (*list)[filled] = fd;
        ++filled;
        char target[64] = {};
        // readlinkat writes no NUL; the zeroed array and the size - 1 limit keep the target
        // terminated, cut to 63 bytes.
        ssize_t n = ::readlinkat(own, e->d_name, target, sizeof target - 1);
        if (n < 0)
            target[0] = '\0';
        const char *text = nullptr;
        // The directory's own descriptor is labelled here rather than passed to info.
        if (fd == own)
            text = "-- proc dir fd used by this check --";
        else if (info)
            text = info(fd);
        if (!text)
            text = "-- not available --";
        char line[256];
        // i is the entry's position in the whole listing, not in the selection.
        std::snprintf(line, sizeof line, "  fd[%lld]: %d, (Info: %s [%s])\n", i, fd, text, target);
        emit(line);
    }
    if (count)
        *count = static_cast<int>(filled);
    ::closedir(dir);
    return 0;
}

int util_set_nonblocking(int fd) {
    // The current status flags are read first, so only O_NONBLOCK changes.
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
        sysprt_err(nullptr, "Calling fcntl failed, reason: %s.", std::strerror(errno));
        return -1;
    }
    return 0;
}

int util_set_blocking(int fd) {
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0) {
        sysprt_err(nullptr, "Calling fcntl failed, reason: %s.", std::strerror(errno));
        return -1;
    }
    return 0;
}

} // extern "C"
