/* Watchdog registration of a program whose select loop keeps the device's
 * watchdog informed. */
#ifndef VEKWDT_H
#define VEKWDT_H

#if defined(__GNUC__)
#define VEKWDT_API __attribute__((visibility("default")))
#else
#define VEKWDT_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Registers the process under name (letters, digits, '_', '-', '.'; at most 63
 * characters); from then on the select loop of libvekcsock feeds the watchdog.
 * One registration per process. 0, or a negative errno value (-EINVAL for a
 * bad name, -EALREADY when registered, others when the watchdog cannot be
 * reached); the program then runs unwatched. */
VEKWDT_API int watchdog_csock_init(const char *name);

/* Ends the registration (nothing when there is none). */
VEKWDT_API void watchdog_csock_release(void);

#ifdef __cplusplus
}
#endif

#endif
