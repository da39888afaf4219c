// Writing a configuration out for the tools: to standard output, or through
// the engine's save.
#pragma once

#include <portconf/portconf.h>

namespace portconf::output {

// The largest configuration text the tools write.
inline constexpr size_t kMaxText = 128 * 1024;

// The exit status of a failed output.
inline constexpr int kFailed = 64;

// Writes root to target: "-" is standard output; any other target is saved
// as the library saves usb.cfg (the engine's save: a file, or the file a
// symbolic link leads to, replaced atomically; a device or pipe written to as
// it is). A text over kMaxText is not written. 0, or kFailed.
int write(const char *target, const PORTCONF_root *root);

} // namespace portconf::output
