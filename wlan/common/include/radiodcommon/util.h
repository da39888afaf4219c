#ifndef RADIODCOMMON_UTIL_H
#define RADIODCOMMON_UTIL_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <time.h>

#include "export.h"

RDC_BEGIN_DECLS

// zlib-format compression in 16 KiB steps.
RDC_API int util_compress_file(const char *source, const char *target, int level);
RDC_API int util_compress_buffer(const void *input, size_t length, void *output, size_t *size,
                                 int level);

RDC_API int util_init(void);
RDC_API void util_deinit(void);
RDC_API long util_random(void);
RDC_API int util_random_bytes(void *buffer, size_t length);
RDC_API long util_get_uptime(void);
RDC_API int util_get_boottime(int *seconds, int *milliseconds);
RDC_API const char *util_current_timestamp_get(void);

#define UTIL_LOGSTR_SIZE 20
// Writes "YYYYMMDD-hhmmss" (local time) or, for times before 2000, the time
// since start as "YYYYMMDD-hhmmss[up]"; buffer holds UTIL_LOGSTR_SIZE bytes.
RDC_API char *util_time_to_logstr(const time_t *time, char *buffer);

RDC_API int util_file_exists(const char *path);
RDC_API int64_t util_get_file_size(const char *path);
RDC_API int util_get_used_fd_count(void);

// Text that names what a descriptor is used for, or NULL.
typedef const char *(*util_fd_info_fn)(int fd);
typedef int (*util_print_fn)(FILE *stream, const char *format, ...);
RDC_API int util_get_used_fds(int range, int **list, int *count, util_fd_info_fn info,
                              util_print_fn print, FILE *stream);

RDC_API int util_set_nonblocking(int fd);
RDC_API int util_set_blocking(int fd);

RDC_END_DECLS

#endif
