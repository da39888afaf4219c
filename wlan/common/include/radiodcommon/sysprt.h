#ifndef RADIODCOMMON_SYSPRT_H
#define RADIODCOMMON_SYSPRT_H

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#include "export.h"

RDC_BEGIN_DECLS

enum sysprt_level {
    SYSPRT_LEVEL_ALWAYS = -2, // no tag, never filtered; its name is "INVALID"
    SYSPRT_LEVEL_CRITICAL = -1,
    SYSPRT_LEVEL_ERROR = 0,
    SYSPRT_LEVEL_WARNING = 1,
    SYSPRT_LEVEL_INFO = 2,
    SYSPRT_LEVEL_VERBOSE = 3,
};

#define SYSPRT_MODULE_NAME_SIZE 32
#define SYSPRT_MESSAGE_BUFFER_SIZE 4096

typedef struct sysprt_module {
    char name[SYSPRT_MODULE_NAME_SIZE]; // first, so the record is its own string key
    int8_t level;
} sysprt_module;

// The host's log channel: receives the message buffer and the text's length.
typedef void (*sysprt_sink_fn)(const char *text, size_t length);

RDC_API void sysprt_init(sysprt_sink_fn sink);
RDC_API void sysprt_deinit(void);

RDC_API void _sysprt_print_i(const char *module, int level, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
RDC_API void sysprt_always(const char *format, ...) __attribute__((format(printf, 1, 2)));

RDC_API void sysprt_console(const char *format, ...) __attribute__((format(printf, 1, 2)));
RDC_API void sysprt_console_v(const char *format, va_list args, int newline);
RDC_API void sysprt_console_with_prefix(const char *format, ...)
    __attribute__((format(printf, 1, 2)));
RDC_API void sysprt_console_with_prefix_v(const char *format, va_list args, int newline);
RDC_API void sysprt_console_memdump(const void *data, size_t size, const char *name);

RDC_API int sysprt_module_register(const char *name);
RDC_API int sysprt_module_deregister(const char *name);
RDC_API int sysprt_module_set_level(const char *name, int level);
RDC_API void sysprt_modules_dump(void);

// Fuzz binaries only: with on set, every message and console line is dropped
// (no sink call, no console opened); off goes back to normal output.
RDC_API void sysprt_test_discard(int on);

RDC_API const char *sysprt_level_to_str(int level);
RDC_API int sysprt_level_from_str(const char *text, int8_t *level);
RDC_API const char *sysprt_get_fd_info_string(int fd);

// Every message of this system begins with the function name and source line.
#define sysprt_print(module, level, fmt, ...)                                                      \
    sysprt_print_at(__func__, __LINE__, module, level, fmt, ##__VA_ARGS__)
// A helper that logs for the function that called it names that function and
// the line of the call (in C++ from defaulted arguments __builtin_FUNCTION()
// and __builtin_LINE()), so that a message leads to the call that failed.
#define sysprt_print_at(function, line, module, level, fmt, ...)                                   \
    _sysprt_print_i((module), (level), "%s:%d: " fmt, (function), (line), ##__VA_ARGS__)
#define sysprt_err_at(function, line, module, fmt, ...)                                            \
    sysprt_print_at(function, line, module, SYSPRT_LEVEL_ERROR, fmt, ##__VA_ARGS__)
#define sysprt_wrn_at(function, line, module, fmt, ...)                                            \
    sysprt_print_at(function, line, module, SYSPRT_LEVEL_WARNING, fmt, ##__VA_ARGS__)
#define sysprt_inf_at(function, line, module, fmt, ...)                                            \
    sysprt_print_at(function, line, module, SYSPRT_LEVEL_INFO, fmt, ##__VA_ARGS__)
#define sysprt_crt(module, fmt, ...) sysprt_print(module, SYSPRT_LEVEL_CRITICAL, fmt, ##__VA_ARGS__)
#define sysprt_err(module, fmt, ...) sysprt_print(module, SYSPRT_LEVEL_ERROR, fmt, ##__VA_ARGS__)
#define sysprt_wrn(module, fmt, ...) sysprt_print(module, SYSPRT_LEVEL_WARNING, fmt, ##__VA_ARGS__)
#define sysprt_inf(module, fmt, ...) sysprt_print(module, SYSPRT_LEVEL_INFO, fmt, ##__VA_ARGS__)
#define sysprt_ver(module, fmt, ...) sysprt_print(module, SYSPRT_LEVEL_VERBOSE, fmt, ##__VA_ARGS__)

RDC_END_DECLS

#endif
