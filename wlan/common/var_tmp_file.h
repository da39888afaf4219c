// Opening files of the library's own in the shared directory /var/tmp, where
// anyone may have planted a link or a file under the name beforehand.
#pragma once

#include <string_view>

namespace rdc {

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
