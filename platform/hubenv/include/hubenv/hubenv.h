/* Board information stand-in: the boot loader's environment variables, the
 * device's features and its RAM size, read from a fixture file. */
#ifndef HUBENV_H
#define HUBENV_H

#include <stddef.h>

#if defined(__GNUC__)
#define HUBENV_API __attribute__((visibility("default")))
#else
#define HUBENV_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The value of a boot-loader variable, cut to size - 1 bytes and terminated:
 * 0, or -1 when it is not set (or buf is NULL or size 0). */
HUBENV_API int kestrin_getenv_r(const char *name, char *buf, size_t size);
/* 1 when the device has the feature, else 0. */
HUBENV_API int hubenv_config_is(const char *feature);
/* The RAM size in MiB, 0 when unknown. */
HUBENV_API unsigned int hubenv_ramsize(void);

#ifdef __cplusplus
}
#endif

#endif
