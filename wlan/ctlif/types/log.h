// Failure log of the library: error lines in the module "radioctl", each with
// the source file tag, the function and the line.
#ifndef RADIOCTL_TYPES_LOG_H
#define RADIOCTL_TYPES_LOG_H

#include <cstdarg>

namespace radioctl {

inline constexpr const char *kNoMemory = "No memory available!";
inline constexpr const char *kInvalidPointer = "Invalid pointer %s!";
inline constexpr const char *kInitError = "Init error!";
inline constexpr const char *kCopyError = "Copy error!";

void log_error(const char *tag, const char *function, int line, const char *format, ...)
    __attribute__((format(printf, 4, 5)));
void log_errorv(const char *tag, const char *function, int line, const char *format, va_list args)
    __attribute__((format(printf, 4, 0)));

} // namespace radioctl

#define RADIOCTL_LOG(tag, ...) ::radioctl::log_error(tag, __func__, __LINE__, __VA_ARGS__)

#endif
