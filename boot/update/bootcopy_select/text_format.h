// Bounded text formatting for the first stage, which has no stdio: %d, %u, %s
// and %% into a caller's buffer, truncated and always NUL-terminated.
#ifndef BOOTCOPY_SELECT_TEXT_FORMAT_H
#define BOOTCOPY_SELECT_TEXT_FORMAT_H

#include <stddef.h>
#include <stdint.h>

namespace bootcopy {

struct FormatArg {
    enum class Kind : uint8_t { Int, Unsigned, Text };
    Kind kind;
    uint32_t number;
    const char *text;

    static constexpr FormatArg of_int(int32_t v) {
        return {Kind::Int, static_cast<uint32_t>(v), nullptr};
    }
    static constexpr FormatArg of_unsigned(uint32_t v) { return {Kind::Unsigned, v, nullptr}; }
    static constexpr FormatArg of_text(const char *s) { return {Kind::Text, 0, s}; }
};

// Formats fmt with args into out[0..size). A conversion without a matching
// argument, or of the wrong kind, prints nothing; a null text prints nothing.
// Returns the length written, excluding the NUL (0 when size is 0).
size_t format_text(char *out, size_t size, const char *fmt, const FormatArg *args, size_t count);

template <size_t N, size_t M>
size_t format_text(char (&out)[N], const char *fmt, const FormatArg (&args)[M]) {
    return format_text(out, N, fmt, args, M);
}

} // namespace bootcopy

#endif
