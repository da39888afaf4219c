/*
 * Routes log messages from named modules to a sink that the caller supplies, and writes
 * diagnostics straight to the system console. sysprt_init stores the sink and opens a shared
 * console stream; sysprt_deinit closes that stream, frees every registered module and drops the
 * sink, so prints outside that window reach no sink. vprint looks the module up, drops messages
 * above its level, puts the level tag in front and formats everything into one module-wide buffer
 * before passing it to the sink. Console writes use the shared stream when it is open and
 * otherwise open and close the console for that one call. A test flag silences both the sink and
 * the console paths.
 */
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include <fcntl.h>
#include <unistd.h>

#include "file_open.h"
#include "radiodcommon/linked_map.h"
#include "radiodcommon/map_utils.h"
#include "radiodcommon/sysprt.h"
#include "radiodcommon/util.h"
#include "radiodcommon/util_str.h"

namespace {

constexpr const char *kConsolePath = "/dev/console";

// Only `on` is ever tested: sysprt_init refuses a second call only while on, and sysprt_deinit
// does nothing unless on.
enum class State { off = 0, initialising = 1, on = 2 };

struct LevelInfo {
    int level;
    const char *name;
    const char *tag;
};

// The first entry is also the fallback for any unknown level. Its empty tag means no prefix, which
// is how sysprt_always messages reach the sink untagged, and its name is what sysprt_level_to_str
// returns for unknown levels.
constexpr LevelInfo kLevels[] = {
    {SYSPRT_LEVEL_ALWAYS, "INVALID", ""},   {SYSPRT_LEVEL_CRITICAL, "CRITICAL", "[CRT]"},
    {SYSPRT_LEVEL_ERROR, "ERROR", "[ERR]"}, {SYSPRT_LEVEL_WARNING, "WARNING", "[WRN]"},
    {SYSPRT_LEVEL_INFO, "INFO", "[INF]"},   {SYSPRT_LEVEL_VERBOSE, "VERBOSE", "[VER]"},
};

// The result is never null, so callers read ->tag and ->name without checking.
const LevelInfo *level_info(int level) {
    for (const auto &l : kLevels)
        if (l.level == level)
            return &l;
    return &kLevels[0];
}

// g_console stays null before init, after deinit, or when the open failed; console writes then
// open the device for each call.
State g_state = State::off;
FILE *g_console = nullptr;
// While this is null, vprint drops every message, so prints made before init or after deinit
// vanish silently.
sysprt_sink_fn g_sink = nullptr;
bool g_discard = false;
// Module records are their own keys; the value cleaner frees them.
constinit linked_map g_registry{0,       map_cmp_str_keys, nullptr, map_cleaner_mem_free,
                                nullptr, nullptr};
// Every vprint reuses this buffer, so the text handed to the sink is only valid until the next
// print.
char g_message[SYSPRT_MESSAGE_BUFFER_SIZE];

// O_APPEND matches the "a" mode, so each write lands at the end; O_CLOEXEC keeps the stream out of
// child processes.
FILE *open_console() {
    // O_NOCTTY: a daemon must not make the console its controlling terminal.
    return rdc::open_stream(kConsolePath, O_WRONLY | O_APPEND | O_NOCTTY | O_CLOEXEC, "a");
}

// The open console stream, or one opened for this call only.
class Console {
public:
    // Ownership is settled at construction: a stream opened here is closed by the destructor,
    // while the shared one is only flushed so its output appears at once. If the open fails, get()
    // returns null and every caller checks that before writing.
    Console() : f_(g_console ? g_console : open_console()), own_(!g_console) {}
    ~Console() {
        if (!f_)
            return;
        std::fflush(f_);
        if (own_)
            std::fclose(f_);
    }
    Console(const Console &) = delete;
    Console &operator=(const Console &) = delete;
    FILE *get() const { return f_; }
    void prefix() const {
        std::fprintf(f_, "%s[%d]:%s: ", program_invocation_name, static_cast<int>(::getpid()),
                     util_current_timestamp_get());
    }

private:
    FILE *f_;
    bool own_;
};

// The discard and null-format checks come before the Console is made, so a silenced call never
// opens the device. The va_list is consumed exactly once by vfprintf.
void console_write(bool with_prefix, const char *format, va_list args, bool newline) {
    if (!format || g_discard)
        return;
    Console c;
    if (!c.get())
        return;
    if (with_prefix)
        c.prefix();
    std::vfprintf(c.get(), format, args);
    if (newline)
        std::fputc('\n', c.get());
}

// Internal misuse reports go to the console with the program prefix and not to the sink, so they
// still appear before init. Callers put the newline in their own format.
__attribute__((format(printf, 1, 2))) void notice(const char *format, ...) {
    va_list args;
    va_start(args, format);
    console_write(true, format, args, false);
    va_end(args);
}

// Module names are stored cut to the record's field; every lookup cuts the
// same way, so a long name finds the module it registered.
struct ModuleKey {
    // strncpy copies at most size-1 bytes, and the last byte is forced to the terminator. With an
    // 8-byte field, for example, "abcdefghij" would become "abcdefg".
    explicit ModuleKey(const char *name) {
        std::strncpy(text, name, sizeof text - 1);
        text[sizeof text - 1] = '\0';
    }
    char text[SYSPRT_MODULE_NAME_SIZE] = {};
};

sysprt_module *find_module(const char *name) {
    ModuleKey key(name);
    return static_cast<sysprt_module *>(linked_map_get(&g_registry, key.text));
}

// A null module skips both the lookup and the level filter, so sysprt_always reaches the sink
// whatever the module levels are. A message passes when its level is not above the module's level;
// a module at error, for example, drops info. An unknown module name is refused with a console
// notice.
void vprint(const char *module, int level, const char *format, va_list args) {
    if (!format || !g_sink || g_discard)
        return;
    if (module) {
        sysprt_module *m = find_module(module);
        if (!m) {
            notice("Received call for unknown module %s. REJECTED.\n", module);
            return;
        }
        if (m->level < level)
            return;
    }
    // Clearing first means no bytes from an earlier, longer message remain after the new text.
    std::memset(g_message, 0, sizeof g_message);
    size_t pos = 0;
    const char *tag = level_info(level)->tag;
    if (*tag)
        util_str_snprintf(&pos, g_message, sizeof g_message, "%s", tag);
    // Cut at the buffer: the position stops on its last byte.
    util_str_vsnprintf(&pos, g_message, sizeof g_message, format, args);
    // pos counts the bytes written after the tag and text, so the sink receives the length without
    // the terminator.
    g_sink(g_message, pos);
}

} // namespace

extern "C" {

// A console that fails to open is reported but is not fatal: the sink is still installed and the
// console falls back to being opened per call. A call after sysprt_deinit starts afresh.
void sysprt_init(sysprt_sink_fn sink) {
    if (g_state == State::on) {
        notice("sysprt module is already initialized!\n");
        return;
    }
    g_state = State::initialising;
    g_console = open_console();
    if (!g_console)
        notice("Error opening %s!\n", kConsolePath);
    g_sink = sink;
    g_state = State::on;
}

void sysprt_deinit(void) {
    if (g_state != State::on)
        return;
    if (g_console)
        std::fclose(g_console);
    g_console = nullptr;
    // The registry's value cleaner frees each module record, so modules must register again after
    // the next init.
    linked_map_clear(&g_registry);
    g_sink = nullptr;
    g_state = State::off;
}

void sysprt_test_discard(int on) { g_discard = on != 0; }

void _sysprt_print_i(const char *module, int level, const char *format, ...) {
    va_list args;
    va_start(args, format);
    vprint(module, level, format, args);
    va_end(args);
}

void sysprt_always(const char *format, ...) {
    va_list args;
    va_start(args, format);
    vprint(nullptr, SYSPRT_LEVEL_ALWAYS, format, args);
    va_end(args);
}

void sysprt_console(const char *format, ...) {
    va_list args;
    va_start(args, format);
    console_write(false, format, args, false);
    va_end(args);
}

void sysprt_console_v(const char *format, va_list args, int newline) {
    console_write(false, format, args, newline != 0);
}

void sysprt_console_with_prefix(const char *format, ...) {
    va_list args;
    va_start(args, format);
    console_write(true, format, args, false);
    va_end(args);
}

void sysprt_console_with_prefix_v(const char *format, va_list args, int newline) {
    console_write(true, format, args, newline != 0);
}

// Prints 16 bytes per row: an offset, the hex field padded to 50 columns, then the bytes as text
// with non-printables shown as '.'. A size of 0 prints only the header and the two rulers.
void sysprt_console_memdump(const void *data, size_t size, const char *name) {
    if (!data) {
        notice("No memory address to dump provided!\n");
        return;
    }
    Console c;
    if (!c.get())
        return;
    c.prefix();
    std::fprintf(c.get(), "Hexdump of %s with start adress '%p' (%zu bytes):\n",
                 name ? name : "memory", data, size);
    std::fputs("-------\n", c.get());
    const auto *bytes = static_cast<const unsigned char *>(data);
    for (size_t off = 0; off < size; off += 16) {
        char hex[48] = {};
        char chars[17] = {};
        // This handles the last, partial row; with 37 bytes, for example, the row at offset 32
        // gets n = 5.
        size_t n = size - off < 16 ? size - off : 16;
        for (size_t j = 0; j < n; ++j) {
            unsigned char b = bytes[off + j];
            // The sixteenth byte's blank falls off the end of the field.
            std::snprintf(hex + 3 * j, sizeof hex - 3 * j, "%02X ", b);
            chars[j] = std::isprint(b) ? static_cast<char>(b) : '.';
        }
        std::fprintf(c.get(), "%08X: %-50s%s\n", static_cast<unsigned>(off), hex, chars);
    }
    std::fputs("-------\n", c.get());
}

// Registering a name already present returns 0 and leaves its level alone. The record is both key
// and value, and its name is cut exactly as ModuleKey cuts lookups. New modules start at the error
// level. If the put fails, the record is freed and the put's status is returned.
int sysprt_module_register(const char *name) {
    if (!name || !*name) {
        notice("Cannot register sysprt module without name.\n");
        return -EINVAL;
    }
    if (find_module(name))
        return 0;
    auto *m = static_cast<sysprt_module *>(std::calloc(1, sizeof(sysprt_module)));
    if (!m) {
        sysprt_err(nullptr, "Insufficient memory");
        return -ENOMEM;
    }
    std::memcpy(m->name, ModuleKey(name).text, sizeof m->name);
    m->level = SYSPRT_LEVEL_ERROR;
    int rc = linked_map_put(&g_registry, m, m);
    if (rc != 0) {
        notice("Cannot add module '%s' to sysprt module, status = %d\n", m->name, rc);
        std::free(m);
    }
    return rc;
}

// An empty name is not refused here; since registration refuses empty names, the lookup finds
// nothing and the call returns -ENOENT.
int sysprt_module_deregister(const char *name) {
    if (!name) {
        notice("Cannot deregister sysprt module without name.\n");
        return -EINVAL;
    }
    ModuleKey key(name);
    return linked_map_remove_and_free(&g_registry, key.text) ? 0 : -ENOENT;
}

// A level outside the error-to-verbose range is clamped to the nearer end, so 99, for example,
// becomes verbose. With vprint's test, error is therefore the quietest setting a module can have.
int sysprt_module_set_level(const char *name, int level) {
    if (!name) {
        notice("Cannot set loglevel for sysprt module without name.\n");
        return -EINVAL;
    }
    sysprt_module *m = find_module(name);
    if (!m) {
        notice("Cannot find sysprt module with name '%s'.\n", name);
        return -ENOENT;
    }
    if (level < SYSPRT_LEVEL_ERROR)
        level = SYSPRT_LEVEL_ERROR;
    if (level > SYSPRT_LEVEL_VERBOSE)
        level = SYSPRT_LEVEL_VERBOSE;
    m->level = static_cast<int8_t>(level);
    notice("Set level of module '%s' to level '%s'.\n", m->name, sysprt_level_to_str(level));
    return 0;
}

// Writes to the console, not the sink, walking the registry's node list directly under one prefix
// line.
void sysprt_modules_dump(void) {
    if (!g_registry.first) {
        notice("No modules registered.\n");
        return;
    }
    Console c;
    if (!c.get())
        return;
    c.prefix();
    std::fputs("Registered sysprt modules:\n", c.get());
    for (linked_map_node *n = g_registry.first; n; n = n->next) {
        auto *m = static_cast<sysprt_module *>(n->value);
        std::fprintf(c.get(), "Module: %-32s level: %d (%s)\n", m->name, m->level,
                     sysprt_level_to_str(m->level));
    }
}

const char *sysprt_level_to_str(int level) { return level_info(level)->name; }

// A name is matched first, ignoring case, so "warning" works; the entry shared with the fallback
// is skipped by its level. Otherwise the text is read as a decimal number, and text that is not a
// number reads as 0. *level is written even when the call returns 0.
int sysprt_level_from_str(const char *text, int8_t *level) {
    if (!text || !level) {
        sysprt_err(nullptr, "Invalid param: %s%s", text ? "" : "str_param", level ? "" : "output");
        return 0;
    }
    for (const auto &l : kLevels) {
        if (l.level != SYSPRT_LEVEL_ALWAYS && ::strcasecmp(text, l.name) == 0) {
            *level = static_cast<int8_t>(l.level);
            return 1;
        }
    }
    *level = static_cast<int8_t>(std::strtol(text, nullptr, 10));
    if (*level >= SYSPRT_LEVEL_CRITICAL && *level <= SYSPRT_LEVEL_VERBOSE)
        return 1;
    sysprt_err(nullptr, "Invalid parameter value %s.", text);
    return 0;
}

// Lets a caller that lists open descriptors label the shared console one. It returns null for any
// other descriptor, or when no shared stream is open.
const char *sysprt_get_fd_info_string(int fd) {
    return g_console && fd >= 0 && ::fileno(g_console) == fd ? "sysprt console fd" : nullptr;
}

} // extern "C"
