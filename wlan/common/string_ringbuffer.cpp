/*
 * Keeps the last capacity log lines, each a heap string stamped with the wall-clock time and the
 * values from util_get_boottime. Writes fill slots in order and, once full, free and replace the
 * oldest line. A separate read index lets a reader be placed a number of lines back from the
 * newest with string_ringbuffer_set_read_index, then step forward with
 * string_ringbuffer_read_next. The buffer owns every line until it is overwritten or cleaned up.
 */
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "radiodcommon/string_ringbuffer.h"
#include "radiodcommon/sysprt.h"
#include "radiodcommon/util.h"

namespace {

// One allocated line: the time-of-day and boot-time prefix, then the text.
__attribute__((format(printf, 1, 0))) char *make_line(const char *format, va_list args) {
    time_t now = std::time(nullptr);
    struct tm local {};
    ::localtime_r(&now, &local);
    int boot_s = 0, boot_ms = 0;
    util_get_boottime(&boot_s, &boot_ms);
    char prefix[64];
    int plen = std::snprintf(
        prefix, sizeof prefix, "%02u:%02u.%02u [%d.%d]: ", static_cast<unsigned>(local.tm_hour),
        static_cast<unsigned>(local.tm_min), static_cast<unsigned>(local.tm_sec), boot_s, boot_ms);
    va_list copy;
    va_copy(copy, args);
    // The text is measured on a copy because vsnprintf consumes the va_list, and args is used
    // again below for the real write. Example: the prefix "12:03.07 [42.500]: " of 19 characters
    // and the text "hi" give a size of 22.
    int tlen = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (plen < 0 || tlen < 0)
        return nullptr;
    size_t size = static_cast<size_t>(plen) + static_cast<size_t>(tlen) + 1;
    auto *line = static_cast<char *>(std::malloc(size));
    if (!line)
        return nullptr;
    std::snprintf(line, size, "%s", prefix);
    std::vsnprintf(line + plen, size - static_cast<size_t>(plen), format, args);
    return line;
}

} // namespace

extern "C" {

int init_string_ringbuffer(string_ringbuffer *buffer, size_t capacity) {
    if (!buffer) {
        sysprt_err(nullptr, "srb is NULL");
        return -EINVAL;
    }
    if (capacity == 0) {
        sysprt_err(nullptr, "won't create string buffer with no capacity!");
        return -EINVAL;
    }
    // Frees the lines of any earlier init, so the struct must be zeroed or initialized beforehand;
    // create_string_ringbuffer zeroes it with calloc.
    cleanup_string_ringbuffer(buffer);
    auto **slots = static_cast<char **>(std::calloc(capacity, sizeof(char *)));
    if (!slots) {
        sysprt_err(nullptr, "error allocating ring buffer");
        return -ENOMEM;
    }
    *buffer = string_ringbuffer{capacity, 0, 0, 0, slots};
    return 0;
}

string_ringbuffer *create_string_ringbuffer(size_t capacity) {
    auto *b = static_cast<string_ringbuffer *>(std::calloc(1, sizeof(string_ringbuffer)));
    if (!b || init_string_ringbuffer(b, capacity) != 0) {
        std::free(b);
        sysprt_err(nullptr, "failed to initialize string ring buffer!");
        return nullptr;
    }
    return b;
}

// Resets every field to zero afterwards, so a second cleanup or a later init finds nothing to
// free.
void cleanup_string_ringbuffer(string_ringbuffer *buffer) {
    if (!buffer)
        return;
    if (buffer->slots)
        for (size_t i = 0; i < buffer->capacity; ++i)
            std::free(buffer->slots[i]);
    std::free(buffer->slots);
    *buffer = string_ringbuffer{0, 0, 0, 0, nullptr};
}

void destroy_string_ringbuffer(string_ringbuffer *buffer) {
    cleanup_string_ringbuffer(buffer);
    std::free(buffer);
}

int vstring_ringbuffer_write(string_ringbuffer *buffer, const char *format, va_list args) {
    if (!buffer) {
        sysprt_err(nullptr, "srb is NULL");
        return -EINVAL;
    }
    if (!format) {
        sysprt_err(nullptr, "format is NULL");
        return -EINVAL;
    }
    if (buffer->capacity == 0 || !buffer->slots) {
        sysprt_err(nullptr, "ring buffer with capacity 0 in unusable");
        return -EINVAL;
    }
    char *line = make_line(format, args);
    if (!line) {
        sysprt_err(nullptr, "cannot allocate string");
        return -ENOMEM;
    }
    // When the buffer is full, write_index points at the oldest line. If the reader was about to
    // read that line, it moves on to the next oldest. Example with capacity 3, write 0 and read 0:
    // slot 0 is freed, read becomes 1, the new line goes into slot 0 and write becomes 1, so
    // reading yields slots 1, 2, 0.
    if (buffer->count == buffer->capacity) {
        std::free(buffer->slots[buffer->write_index]);
        if (buffer->read_index == buffer->write_index)
            buffer->read_index = (buffer->read_index + 1) % buffer->capacity;
    } else {
        ++buffer->count;
    }
    buffer->slots[buffer->write_index] = line;
    buffer->write_index = (buffer->write_index + 1) % buffer->capacity;
    return 0;
}

int string_ringbuffer_write(string_ringbuffer *buffer, const char *format, ...) {
    va_list args;
    va_start(args, format);
    int rc = vstring_ringbuffer_write(buffer, format, args);
    va_end(args);
    return rc;
}

size_t string_ringbuffer_set_read_index(string_ringbuffer *buffer, size_t n) {
    if (!buffer || buffer->capacity == 0)
        return 0;
    // An n of 0, or more than the lines stored, means all of them.
    if (n == 0 || n > buffer->count)
        n = buffer->count;
    // Example with capacity 4, write_index 1, count 3 and n 2: read_index becomes 3, so the next
    // reads return slots 3 and 0.
    buffer->read_index = (buffer->write_index + buffer->capacity - n) % buffer->capacity;
    return n;
}

const char *string_ringbuffer_read_next(string_ringbuffer *buffer) {
    if (!buffer || buffer->capacity == 0 || !buffer->slots)
        return nullptr;
    // count is not consulted: reads wrap round the slots and give NULL for a slot never written,
    // so the caller reads as many lines as set_read_index returned.
    const char *line = buffer->slots[buffer->read_index];
    buffer->read_index = (buffer->read_index + 1) % buffer->capacity;
    return line;
}

} // extern "C"
