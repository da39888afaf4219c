// Shared pieces inside libvekcsock; nothing here is exported.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <new>
#include <string>
#include <string_view>
#include <utility>

#include <vekcsock/slab.h>

namespace vekcsock {

// Debug traces switched on by debug_option().
enum DebugBits : unsigned {
    kDebugSlab = 1u << 0,
    kDebugCsock = 1u << 1,
    kDebugCtimer = 1u << 2,
    kDebugVekipc = 1u << 3,
    kDebugCprocess = 1u << 4,
};
extern std::atomic<unsigned> g_debug;
inline bool debug_on(unsigned bit) { return (g_debug.load(std::memory_order_relaxed) & bit) != 0; }

// One complete line (with its line end) to the error outputs and the test buffer.
void log_line(std::string_view line);
// "<program>: " or "" before every line.
std::string line_prefix();
// The library's own messages: "[<program>: ]<component>: <text>\n".
void logf(const char *component, const char *format, ...) __attribute__((format(printf, 2, 3)));
std::string vformat(const char *format, va_list args) __attribute__((format(printf, 1, 0)));
// The raw format to standard error, for when memory ran out making a line.
void emergency_line(const char *component, const char *format) noexcept;

// Error-output switches of ctrlerrmsg().
void set_error_outputs(unsigned flags);
unsigned error_outputs();
// The program name of setpgmname() ("" before).
std::string program_name();
void set_program_name(const char *name);

// The program begins its own work (setpgmname): blocks allocated before, by the
// constructors of the libraries it links, live as long as those libraries and
// are left out of debug_free_handles().
void slab_program_begins();

// Length of the well-formed UTF-8 sequence of a multi-byte character at p (no
// overlong forms, no surrogates, nothing above U+10FFFF), or 0.
size_t utf8_sequence(const unsigned char *p, const unsigned char *end);

// C++ objects in slab memory, so the fail switch reaches the library's records.
template <typename T, typename... Args>
T *slab_new(const char *tag, int line, Args &&...args) {
    void *mem = slab_dmalloc(sizeof(T), tag, line);
    if (!mem)
        return nullptr;
    return new (mem) T(std::forward<Args>(args)...);
}
template <typename T>
void slab_delete(T *p) {
    if (!p)
        return;
    p->~T();
    slab_cbcontext_free(p);
}

} // namespace vekcsock
