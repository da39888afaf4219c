/*
 * Declares bounded text building in two forms. Free functions write at a position that the caller
 * tracks within a fixed buffer. A builder record keeps the buffer, its size and the used count
 * together, so its functions take only the builder.
 */
#ifndef RADIODCOMMON_UTIL_STR_H
#define RADIODCOMMON_UTIL_STR_H

#include <stdarg.h>
#include <stddef.h>

#include "export.h"

RDC_BEGIN_DECLS

// Bounded formatting at a tracked position: 1 when the whole text fitted,
// else 0 with the position on the buffer's last byte.
RDC_API int util_str_vsnprintf(size_t *pos, char *buffer, size_t size, const char *format,
                               va_list args) __attribute__((format(printf, 4, 0)));
RDC_API int util_str_snprintf(size_t *pos, char *buffer, size_t size, const char *format, ...)
    __attribute__((format(printf, 4, 5)));
RDC_API size_t util_str_strncpy(size_t *pos, char *dest, size_t size, const char *src,
                                size_t limit);
RDC_API const char *util_str_validate_extern(const char *text, size_t limit);
RDC_API int util_str_dup_ext(const void *unused, const char *text, size_t size, char **buffer,
                             size_t *size_out);

typedef struct util_str_buffer {
    char *buffer;
    size_t size;
    // Position of the next write; the builder's counterpart of the free functions' pos.
    size_t used;
    int valid; // cleared by the first truncation
} util_str_buffer;

RDC_API util_str_buffer *util_str_buffer_create(size_t size);
RDC_API void util_str_buffer_destroy(util_str_buffer *builder);
RDC_API const char *util_str_buffer_get_buffer(const util_str_buffer *builder);
RDC_API int util_str_buffer_is_valid(const util_str_buffer *builder);
// These builder functions match the free formatting and copy functions; once valid is cleared,
// is_valid reports that some text was cut.
RDC_API int util_str_buffer_vsnprintf(util_str_buffer *builder, const char *format, va_list args)
    __attribute__((format(printf, 2, 0)));
RDC_API int util_str_buffer_snprintf(util_str_buffer *builder, const char *format, ...)
    __attribute__((format(printf, 2, 3)));
RDC_API int util_str_buffer_strncat(util_str_buffer *builder, const char *text, size_t limit);

RDC_END_DECLS

#endif
