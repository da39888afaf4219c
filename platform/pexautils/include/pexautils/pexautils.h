/* libpexautils (stand-in): the secure element's log. */
#ifndef PEXAUTILS_PEXAUTILS_H
#define PEXAUTILS_PEXAUTILS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define PEXAUTILS_API __attribute__((visibility("default")))

/* What dump_logs fills in: the caller sets mode (0: the whole log); on
 * success data points to length bytes allocated with malloc, which the caller
 * frees (NULL when the log is empty). */
typedef struct pexa_log_dump {
    uint32_t mode;
    uint32_t length;
    uint8_t *data;
} pexa_log_dump;

/* 0, or the library's error code (a negative errno value or a positive code
 * of the secure element). Exported with the symbol version ABI_1.0. */
PEXAUTILS_API int dump_logs(pexa_log_dump *dump);

/* The text of a result of dump_logs. */
PEXAUTILS_API const char *_strerror(int err);

#ifdef __cplusplus
}
#endif

#endif
