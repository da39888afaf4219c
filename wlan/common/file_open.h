// Opening files as streams, and the library's own files in the shared
// directory /var/tmp, where anyone may have planted a link or a file under
// the name beforehand.
#pragma once

#include <cstdio>
#include <string_view>

namespace rdc {

// A stream in mode over fd, which is closed when no stream can be made.
// NULL (errno set) for a negative fd or on failure.
FILE *stream_of(int fd, const char *mode);

// open(2) of path with flags, as a stream in mode; NULL with errno set.
FILE *open_stream(const char *path, int flags, const char *mode);

inline constexpr const char *kVarTmpDir = "/var/tmp";

// Opens name (a plain file name) in /var/tmp for writing and truncates it,
// without following a planted link and without writing through a second hard
// link, a FIFO or a device in its place. A descriptor, or -errno.
int open_var_tmp_truncated(std::string_view name);

// Creates name in /var/tmp afresh with mode 0644: whatever stands there is
// removed first, then it is created exclusively without following links. A
// descriptor, or -errno.
int create_var_tmp_fresh(std::string_view name);

} // namespace rdc
