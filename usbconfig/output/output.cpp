// Output of the tools. A configuration is always rendered into a bounded
// memory stream first, so an over-long one fails before any file is touched.
#include "output.h"

#include <vekcsock/slab.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

namespace portconf::output {

namespace {

bool write_all(int fd, const char *p, size_t n) {
    while (n) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// Writes to what is at the path as it is: it exists and is no regular file.
bool write_in_place(const char *path, const char *text, size_t n) {
    int fd = open(path, O_WRONLY | O_TRUNC | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool ok = write_all(fd, text, n);
    return close(fd) == 0 && ok;
}

bool write_target(const char *target, const PORTCONF_root *root, const char *text, size_t n) {
    if (std::string_view(target) == "-")
        return std::fwrite(text, 1, n, stdout) == n && std::fflush(stdout) == 0;
    struct stat st;
    if (lstat(target, &st) != 0) {
        if (errno != ENOENT)
            return false;
    } else if (!S_ISREG(st.st_mode)) {
        return write_in_place(target, text, n);
    }
    return config_varsave(PORTCONF_struct, target, root) == 0;
}

} // namespace

int write(const char *target, const PORTCONF_root *root) {
    if (!target || !*target || !root)
        return kFailed;
    auto *buf = static_cast<char *>(slab_dmalloc(kMaxText, "portconf_output", __LINE__));
    if (!buf)
        return kFailed;
    outstream *os = outstream_mem(buf, kMaxText);
    int rc = os ? config_varsave_ostream(PORTCONF_struct, os, root) : -1;
    size_t n = outstream_size(os);
    bool ok = os && outstream_close(os) == 0 && rc == 0 && write_target(target, root, buf, n);
    slab_cbcontext_free(buf);
    return ok ? 0 : kFailed;
}

} // namespace portconf::output
