/*
 * Bounded string building into caller buffers. A position cursor lets repeated calls append, and
 * each call reports whether its text fit whole. util_str_vsnprintf is the core formatter.
 * util_str_buffer wraps a heap buffer with a used count and a valid flag; the flag drops to 0 at
 * the first truncation or failure, after which appends through it do nothing. Also here are a
 * bounded copy, a check for printable text without spaces, and a duplicate that reuses the
 * caller's buffer when it is large enough.
 */
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "radiodcommon/util_str.h"

extern "C" {

// Writes at *pos (or at 0) and returns 1 only when the whole text fit. On truncation the cursor
// moves to size - 1, where vsnprintf put the NUL, so later appends through the same cursor add no
// characters. For example, size 8, pos 5 and text "abcd" give n 4 and room 3: "ab" is written and
// pos becomes 7.
int util_str_vsnprintf(size_t *pos, char *buffer, size_t size, const char *format, va_list args) {
    if (!buffer || !format || size == 0)
        return 0;
    size_t start = pos ? *pos : 0;
    if (start >= size)
        return 0;
    size_t room = size - start;
    int n = std::vsnprintf(buffer + start, room, format, args);
    // An encoding error leaves the cursor where it was.
    if (n < 0)
        return 0;
    if (static_cast<size_t>(n) < room) {
        if (pos)
            *pos = start + static_cast<size_t>(n);
        return 1;
    }
    if (pos)
        *pos = size - 1;
    return 0;
}

int util_str_snprintf(size_t *pos, char *buffer, size_t size, const char *format, ...) {
    va_list args;
    va_start(args, format);
    int rc = util_str_vsnprintf(pos, buffer, size, format, args);
    va_end(args);
    return rc;
}

// Copies at most limit bytes, zero-fills the rest up to the limit and returns the new cursor. For
// example, size 10, pos 0, limit 20 and src "hello" give room 10 and max 9; five bytes are copied,
// bytes 5 to 9 are zeroed and the cursor becomes 5. Truncation is silent: the caller can only see
// it by comparing the result with the source length.
size_t util_str_strncpy(size_t *pos, char *dest, size_t size, const char *src, size_t limit) {
    size_t start = pos ? *pos : 0;
    if (!dest || !src || start >= size)
        return start;
    size_t room = size - start; // the NUL needs one byte of it
    size_t max = limit < room - 1 ? limit : room - 1;
    size_t len = ::strnlen(src, max);
    std::memcpy(dest + start, src, len);
    std::memset(dest + start + len, 0, max - len + 1);
    if (pos)
        *pos = start + len;
    return start + len;
}

// Returns text only when it is shorter than limit and every byte is a visible non-space character;
// an empty string passes.
const char *util_str_validate_extern(const char *text, size_t limit) {
    if (!text || limit == 0)
        return nullptr;
    size_t len = ::strnlen(text, limit);
    // A text that reaches limit bytes has no NUL within the limit, so it is refused.
    if (len > limit - 1)
        return nullptr;
    for (size_t i = 0; i < len; ++i)
        if (!std::isgraph(static_cast<unsigned char>(text[i])))
            return nullptr;
    return text;
}

// The first argument is ignored, and a null text is copied as the empty string.
int util_str_dup_ext(const void *, const char *text, size_t size, char **buffer, size_t *size_out) {
    if (!buffer)
        return -EINVAL;
    if (!text)
        text = "";
    size_t need = std::strlen(text) + 1;
    // When the existing buffer can hold the text and its NUL, it is reused in place; memmove
    // allows text to lie inside *buffer. In this case size_out reports the buffer's capacity, not
    // the text length.
    if (*buffer && need <= size) {
        std::memmove(*buffer, text, need);
        if (size_out)
            *size_out = size;
        return 0;
    }
    // Otherwise an exact-size copy replaces the buffer. The old buffer is freed only after the
    // copy is made, so on -ENOMEM *buffer is left untouched.
    auto *copy = static_cast<char *>(std::malloc(need));
    if (!copy)
        return -ENOMEM;
    std::memcpy(copy, text, need);
    std::free(*buffer);
    *buffer = copy;
    if (size_out)
        *size_out = need;
    return 0;
}

util_str_buffer *util_str_buffer_create(size_t size) {
    if (size == 0)
        return nullptr;
    auto *b = static_cast<util_str_buffer *>(std::malloc(sizeof(util_str_buffer)));
    if (!b)
        return nullptr;
    // Zero-filled, so the buffer starts out as an empty string.
    b->buffer = static_cast<char *>(std::calloc(1, size));
    if (!b->buffer) {
        std::free(b);
        return nullptr;
    }
    b->size = size;
    b->used = 0;
    b->valid = 1;
    return b;
}

void util_str_buffer_destroy(util_str_buffer *builder) {
    if (!builder)
        return;
    std::free(builder->buffer);
    std::free(builder);
}

const char *util_str_buffer_get_buffer(const util_str_buffer *builder) {
    return builder ? builder->buffer : nullptr;
}

int util_str_buffer_is_valid(const util_str_buffer *builder) {
    return builder && builder->valid ? 1 : 0;
}

int util_str_buffer_vsnprintf(util_str_buffer *builder, const char *format, va_list args) {
    if (!builder || !builder->valid)
        return 0;
    int rc = util_str_vsnprintf(&builder->used, builder->buffer, builder->size, format, args);
    if (rc == 0)
        builder->valid = 0;
    return rc;
}

int util_str_buffer_snprintf(util_str_buffer *builder, const char *format, ...) {
    va_list args;
    va_start(args, format);
    int rc = util_str_buffer_vsnprintf(builder, format, args);
    va_end(args);
    return rc;
}

int util_str_buffer_strncat(util_str_buffer *builder, const char *text, size_t limit) {
    // A truncated text stays as it was cut: nothing is appended after a gap.
    if (!builder || !builder->valid)
        return 0;
    if (!text)
        return 1;
    size_t len = ::strnlen(text, limit);
    // used stays at most size - 1 when only these calls move it, so the subtraction cannot wrap.
    size_t room = builder->size - 1 - builder->used;
    size_t n = len < room ? len : room;
    std::memcpy(builder->buffer + builder->used, text, n);
    builder->used += n;
    builder->buffer[builder->used] = '\0';
    // For example, with room 3 and text "hello", "hel" is kept and the builder is marked invalid.
    if (n < len) {
        builder->valid = 0;
        return 0;
    }
    return 1;
}

} // extern "C"
