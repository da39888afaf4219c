#include "log.h"

#include <vekcsock/clogmod.h>

#include <atomic>
#include <cstdarg>

namespace radioctl {

namespace {

// The module handle lives until the process ends; a failed lookup is retried
// by the next message.
clogmod *module_handle() {
    static std::atomic<clogmod *> handle{nullptr};
    clogmod *h = handle.load(std::memory_order_acquire);
    if (!h) {
        h = clogmod_get_or_alloc_main(nullptr, "radioctl", __LINE__);
        if (h)
            handle.store(h, std::memory_order_release);
    }
    return h;
}

} // namespace

void log_errorv(const char *tag, const char *function, int line, const char *format, va_list args) {
    clogmod__verr(module_handle(), tag, function, line, format, args);
}

void log_error(const char *tag, const char *function, int line, const char *format, ...) {
    va_list args;
    va_start(args, format);
    clogmod__verr(module_handle(), tag, function, line, format, args);
    va_end(args);
}

} // namespace radioctl
