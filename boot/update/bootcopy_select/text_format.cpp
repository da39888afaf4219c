/*
 * Writer collects characters into the caller's buffer, holds back one byte for the terminator and
 * silently drops anything past it. format_text walks the format string and hands the next argument
 * to each %d, %u or %s conversion, whether or not its kind matches. finish() must come last: it
 * writes the NUL at the current length and returns that length.
 */
#include "text_format.h"

namespace bootcopy {
namespace {

class Writer {
public:
    // cap_ is the character limit, size - 1; with size 0, ok_ stays false, so nothing is written,
    // not even the NUL.
    Writer(char *out, size_t size) : out_(out), cap_(size ? size - 1 : 0), ok_(size != 0) {}
    void put(char c) {
        if (ok_ && len_ < cap_)
            out_[len_++] = c;
    }
    void put(const char *s) {
        for (; s && *s; ++s)
            put(*s);
    }
    // Ten digits suffice for any uint32_t (4294967295). Digits come out lowest first and are
    // emitted in reverse; the do-while makes zero print as "0".
    void put_decimal(uint32_t magnitude, bool negative) {
        char digits[10];
        size_t n = 0;
        do {
            digits[n++] = static_cast<char>('0' + magnitude % 10u);
            magnitude /= 10u;
        } while (magnitude);
        if (negative)
            put('-');
        while (n)
            put(digits[--n]);
    }
    size_t finish() {
        if (!ok_)
            return 0;
        out_[len_] = '\0';
        return len_;
    }

private:
    char *out_;
    size_t cap_;
    size_t len_ = 0;
    bool ok_;
};

} // namespace

size_t format_text(char *out, size_t size, const char *fmt, const FormatArg *args, size_t count) {
    Writer w(out, size);
    size_t next = 0;
    for (; fmt && *fmt; ++fmt) {
        if (*fmt != '%') {
            w.put(*fmt);
            continue;
        }
        // A '%' as the last character ends formatting with no output for it.
        const char conv = *++fmt;
        if (conv == '\0')
            break;
        if (conv == '%') {
            w.put('%');
            continue;
        }
        const bool takes_arg = conv == 'd' || conv == 'u' || conv == 's';
        // An argument is used up even when its kind turns out wrong: "%s%d" with int arguments 5
        // and 6 prints "6".
        const FormatArg *arg = takes_arg && next < count ? &args[next++] : nullptr;
        switch (conv) {
        case 'd':
            if (arg && arg->kind == FormatArg::Kind::Int) {
                // Magnitude in unsigned arithmetic so INT32_MIN needs no special case.
                const bool negative = (arg->number & 0x80000000u) != 0;
                w.put_decimal(negative ? 0u - arg->number : arg->number, negative);
            }
            break;
        case 'u':
            if (arg && arg->kind == FormatArg::Kind::Unsigned)
                w.put_decimal(arg->number, false);
            break;
        case 's':
            if (arg && arg->kind == FormatArg::Kind::Text)
                w.put(arg->text);
            break;
        default:
            // Unknown conversion: shown as written.
            w.put('%');
            w.put(conv);
            break;
        }
    }
    return w.finish();
}

} // namespace bootcopy
