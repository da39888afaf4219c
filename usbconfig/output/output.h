// Writing a configuration out for the tools: to standard output, or to a
// file through the engine's atomic save.
#pragma once

#include <portconf/portconf.h>

namespace portconf::output {

// The largest configuration text the tools write.
inline constexpr size_t kMaxText = 128 * 1024;

// The exit status of a failed output.
inline constexpr int kFailed = 64;

// Writes root to target: "-" is standard output; a regular file, or none, is
// replaced atomically (temporary file of mode 0600, fsync, rename, and the
// backup copy where the save style of the path asks for one); anything else
// (a device, a pipe, a link) is written to as it is. A text over kMaxText is
// not written. 0, or kFailed.
int write(const char *target, const PORTCONF_root *root);

} // namespace portconf::output
