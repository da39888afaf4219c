/* Crash handler with a callback of the program's own. */
#ifndef CRASHGUARD_H
#define CRASHGUARD_H

#if defined(__GNUC__)
#define CRASHGUARD_API __attribute__((visibility("default")))
#else
#define CRASHGUARD_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Called from the handler with the crash signal; may only do what is safe in
 * a signal handler. */
typedef void (*crashguard_callback)(int signal);

/* Installs the crash handler for SIGSEGV, SIGBUS, SIGILL, SIGFPE and SIGABRT:
 * it records the crash of name in the device's crash record, calls callback
 * (when given) with the signal, and ends the process with that signal. 0, or
 * -1 for a bad name or when a handler cannot be installed. */
CRASHGUARD_API int install_crash_handler_with_callback(const char *name,
                                                       crashguard_callback callback);

#ifdef __cplusplus
}
#endif

#endif
