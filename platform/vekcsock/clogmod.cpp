// Error log: modules, the line writer behind every message of the library, and
// the buffer that tests read.
#include <vekcsock/clogmod.h>
#include <vekcsock/vekcsock_test.h>

#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "internal.h"

// One object per module name, keyed in LogState::modules; line is the one given at the first
// allocation.
struct clogmod {
    std::string name;
    int line;
};

namespace vekcsock {

// Process-wide debug level; atomic, so reads need not take the log mutex.
std::atomic<unsigned> g_debug{0};

namespace {

// 262144 bytes; past this the test buffer drops its oldest lines.
constexpr size_t kBufferLimit = 256 * 1024;
// Bit flags in LogState::outputs; set_error_outputs replaces the whole set.
constexpr unsigned kToStderr = 0x001;
constexpr unsigned kToSyslog = 0x200;

struct LogState {
    std::mutex mu;
    std::string program;
    // Only standard error by default. Syslog is opened lazily on its first line.
    unsigned outputs = kToStderr;
    bool syslog_open = false;
    bool discard = false;
    std::string buffer;
    std::unordered_map<std::string, std::unique_ptr<clogmod>> modules;
};

// Never destroyed, so messages from static destructors still have a home.
LogState &log_state() {
    static LogState *s = new LogState;
    return *s;
}

// Retries after partial writes and EINTR. Any other error ends the write silently, so logging
// never reports failure.
void write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        text.remove_prefix(static_cast<size_t>(n));
    }
}

} // namespace

// Memory ran out while a line was being made: the format at least reaches
// standard error, so the message is not lost and nothing unwinds into a caller.
void emergency_line(const char *component, const char *format) noexcept {
    // Uses no allocation and writes the format unexpanded, since expanding it needs memory.
    if (component) {
        write_all(STDERR_FILENO, component);
        write_all(STDERR_FILENO, ": ");
    }
    write_all(STDERR_FILENO, format ? format : "");
    write_all(STDERR_FILENO, "\n");
}

// vsnprintf consumes its va_list, so the first try runs on a copy into a 256-byte stack buffer.
// For a 300-character result it returns 300; a 300-byte string is then filled with size 301, the
// extra byte being the terminator the string keeps.
std::string vformat(const char *format, va_list args) {
    if (!format)
        return {}; // no format: an empty text
    va_list copy;
    va_copy(copy, args);
    char small[256];
    int n = std::vsnprintf(small, sizeof small, format, copy);
    va_end(copy);
    // A negative count means formatting failed; the text is then empty.
    if (n < 0)
        return {};
    if (static_cast<size_t>(n) < sizeof small)
        return std::string(small, static_cast<size_t>(n));
    std::string out(static_cast<size_t>(n), '\0');
    std::vsnprintf(out.data(), out.size() + 1, format, args);
    return out;
}

std::string line_prefix() {
    LogState &s = log_state();
    std::lock_guard lock(s.mu);
    return s.program.empty() ? std::string() : s.program + ": ";
}

// The mutex is held across every output and the buffer, so lines from different threads do not
// interleave. discard suppresses all of them.
void log_line(std::string_view line) {
    LogState &s = log_state();
    std::lock_guard lock(s.mu);
    if (s.discard)
        return;
    if (s.outputs & kToStderr)
        write_all(STDERR_FILENO, line);
    if (s.outputs & kToSyslog) {
        if (!s.syslog_open) {
            // The identity is the program name, or NULL when none is set. set_program_name closes
            // the log, so the next line reopens it with the new name.
            openlog(s.program.empty() ? nullptr : s.program.c_str(), LOG_PID, LOG_USER);
            s.syslog_open = true;
        }
        // "%.*s" bounds the view, which has no terminator, and keeps any % in the line from being
        // read as a directive.
        syslog(LOG_ERR, "%.*s", static_cast<int>(line.size()), line.data());
    }
    try {
        s.buffer.append(line);
    } catch (const std::bad_alloc &) {
        return; // the outputs have the line; the buffer goes without it
    }
    // Example: at 262200 bytes, cut is 56. The first newline at or after 56 is found and
    // everything through it erased, so the result may fall under the limit. With no such newline
    // the buffer is emptied.
    if (s.buffer.size() > kBufferLimit) {
        // Drop whole lines from the front.
        size_t cut = s.buffer.size() - kBufferLimit;
        size_t nl = s.buffer.find('\n', cut);
        s.buffer.erase(0, nl == std::string::npos ? s.buffer.size() : nl + 1);
    }
}

void logf(const char *component, const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    try {
        std::string text = vformat(format, ap);
        // Dropping one trailing newline makes every line end with exactly one.
        if (!text.empty() && text.back() == '\n')
            text.pop_back();
        log_line(line_prefix() + component + ": " + text + "\n");
    } catch (const std::bad_alloc &) {
        emergency_line(component, format);
    }
    // Reached also after the catch, so the list is always ended.
    va_end(ap);
}

void set_error_outputs(unsigned flags) {
    LogState &s = log_state();
    std::lock_guard lock(s.mu);
    s.outputs = flags;
}

unsigned error_outputs() {
    LogState &s = log_state();
    std::lock_guard lock(s.mu);
    return s.outputs;
}

std::string program_name() {
    LogState &s = log_state();
    std::lock_guard lock(s.mu);
    return s.program;
}

void set_program_name(const char *name) {
    LogState &s = log_state();
    std::lock_guard lock(s.mu);
    // NULL clears the name, and lines then carry no program prefix.
    s.program = name ? name : "";
    if (s.syslog_open) {
        closelog();
        s.syslog_open = false;
    }
}

} // namespace vekcsock

using vekcsock::log_state;

extern "C" {

// Only a NULL context and a non-empty name are served. A repeated name returns the same object
// with its first line. Entries are never removed and the state is never destroyed, so the pointers
// stay valid.
clogmod *clogmod_get_or_alloc_main(void *context, const char *module, int line) {
    if (context || !module || !*module)
        return nullptr;
    auto &s = log_state();
    std::lock_guard lock(s.mu);
    try {
        auto &slot = s.modules[module];
        if (!slot)
            slot.reset(new clogmod{module, line});
        return slot.get();
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}

void clogmod__verr(clogmod *mod, const char *tag, const char *function, int line,
                   const char *format, va_list args) {
    try {
        std::string text = vekcsock::vformat(format, args);
        if (!text.empty() && text.back() == '\n')
            text.pop_back();
        std::string out = vekcsock::line_prefix();
        out += mod ? mod->name : std::string("unknown");
        out += ": ERR ";
        if (tag)
            out += std::string(tag) + ":";
        if (function)
            out += std::string(function) + ":";
        out += std::to_string(line) + ": " + text + "\n";
        vekcsock::log_line(out);
    } catch (const std::bad_alloc &) {
        vekcsock::emergency_line(mod ? mod->name.c_str() : "unknown", format);
    }
}

void bugmsg(const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    try {
        std::string text = vekcsock::vformat(format, ap);
        if (!text.empty() && text.back() == '\n')
            text.pop_back();
        // Lines carry "BUG:" where module messages carry a module name.
        vekcsock::log_line(vekcsock::line_prefix() + "BUG: " + text + "\n");
    } catch (const std::bad_alloc &) {
        vekcsock::emergency_line("BUG", format);
    }
    va_end(ap);
}

void clogmod_test_log_discard(int on) {
    auto &s = log_state();
    std::lock_guard lock(s.mu);
    s.discard = on != 0;
}

// Copies at most size - 1 bytes plus a terminator and returns the full length. A return of size or
// more means the copy was cut: with size 10 and 25 buffered bytes, 9 are copied and 25 returned.
size_t clogmod_test_log_get(char *buf, size_t size) {
    auto &s = log_state();
    std::lock_guard lock(s.mu);
    if (buf && size) {
        size_t n = std::min(size - 1, s.buffer.size());
        std::memcpy(buf, s.buffer.data(), n);
        buf[n] = '\0';
    }
    return s.buffer.size();
}

int clogmod_test_log_contains(const char *text) {
    auto &s = log_state();
    std::lock_guard lock(s.mu);
    // A NULL text is never found.
    return text && s.buffer.find(text) != std::string::npos;
}

void clogmod_test_log_clear(void) {
    auto &s = log_state();
    std::lock_guard lock(s.mu);
    // Empties only the buffer; outputs, program name and modules stay.
    s.buffer.clear();
}

} // extern "C"
