#ifndef RADIODCOMMON_STRING_RINGBUFFER_H
#define RADIODCOMMON_STRING_RINGBUFFER_H

#include <stdarg.h>
#include <stddef.h>

#include "export.h"

RDC_BEGIN_DECLS

// Time-stamped text lines; the buffer owns the lines.
typedef struct string_ringbuffer {
    size_t capacity;
    size_t count;
    size_t write_index;
    size_t read_index;
    char **slots;
} string_ringbuffer;

RDC_API int init_string_ringbuffer(string_ringbuffer *buffer, size_t capacity);
RDC_API string_ringbuffer *create_string_ringbuffer(size_t capacity);
RDC_API void cleanup_string_ringbuffer(string_ringbuffer *buffer);
RDC_API void destroy_string_ringbuffer(string_ringbuffer *buffer);
RDC_API int string_ringbuffer_write(string_ringbuffer *buffer, const char *format, ...)
    __attribute__((format(printf, 2, 3)));
RDC_API int vstring_ringbuffer_write(string_ringbuffer *buffer, const char *format, va_list args)
    __attribute__((format(printf, 2, 0)));
// Reads start n entries back from the newest (0 or more than stored: all);
// returns the number of entries to read.
RDC_API size_t string_ringbuffer_set_read_index(string_ringbuffer *buffer, size_t n);
RDC_API const char *string_ringbuffer_read_next(string_ringbuffer *buffer);

RDC_END_DECLS

#endif
