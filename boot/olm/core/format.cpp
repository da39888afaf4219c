// The formatter behind printf, sprintf and snprintf.
//
// Every character goes through Out::put, which never lets the position pass
// the last byte of the buffer: console output is sent and the buffer reused,
// buffer output stops. A buffer larger than a reserve keeps it: each format
// character starts only with more than 66 bytes left, each byte of a dump
// with more than 10; short of that, console output is sent first and buffer
// output ends there. A smaller buffer has no reserve.
#include "core/rt.h"
#include "drivers/serial.h"

namespace olm {
namespace {

constexpr size_t FORMAT_RESERVE = 66;
constexpr size_t DUMP_RESERVE = 10;

struct Out {
    int mode;
    char *buf;
    size_t size;
    size_t p = 0;
    // The buffer filled up: the output ends there, cut, terminated.
    bool stopped = false;

    // Sent by length, so that NUL bytes of %c or %t go out too. A console
    // buffer of one byte is full with one character and has no room for
    // the terminator.
    void flush() {
        if (p < size)
            buf[p] = 0;
        serial_write(buf, p);
        p = 0;
    }

    bool put(char c) {
        if (stopped)
            return false;
        if (p + 1 >= size) {
            if (mode == FORMAT_CONSOLE) {
                flush();
            } else {
                buf[p] = 0;
                stopped = true;
                return false;
            }
        }
        buf[p++] = c;
        return true;
    }

    void puts(const char *s, size_t n) {
        for (size_t i = 0; i < n && put(s[i]); i++) {
        }
    }

    void pad(size_t n, char fill) {
        for (size_t i = 0; i < n && put(fill); i++) {
        }
    }

    // False when formatting has to end here.
    bool reserve(size_t r) {
        if (stopped)
            return false;
        if (size <= r || p < size - r)
            return true;
        if (mode == FORMAT_CONSOLE) {
            flush();
            return true;
        }
        buf[p] = 0;
        stopped = true;
        return false;
    }
};

size_t to_digits(uint64_t v, unsigned base, char *out) {
    static constexpr char digits[] = "0123456789ABCDEF";
    char tmp[65];
    size_t n = 0;
    do {
        tmp[n++] = digits[v % base];
        v /= base;
    } while (v);
    for (size_t i = 0; i < n; i++)
        out[i] = tmp[n - 1 - i];
    return n;
}

struct Conversion {
    bool left = false;
    bool zero = false;
    char slot = 0; // '+', ' ', '0' (from '#') or ':'
    size_t width = 0;
    bool has_precision = false;
    size_t precision = 0;
};

// before: written ahead of the padding; after: between padding and digits.
void emit_field(Out &o, const Conversion &s, const char *before, const char *after,
                const char *digits, size_t n) {
    o.puts(before, strlen(before));
    char fill = s.zero && !s.left ? '0' : ' ';
    size_t padding = s.width > n ? s.width - n : 0;
    if (!s.left)
        o.pad(padding, fill);
    o.puts(after, strlen(after));
    o.puts(digits, n);
    if (s.left)
        o.pad(padding, ' ');
}

size_t read_count(const char *&f) {
    size_t v = 0;
    while (*f >= '0' && *f <= '9') {
        if (v < SIZE_MAX / 16)
            v = v * 10 + static_cast<size_t>(*f - '0');
        f++;
    }
    return v;
}

void emit_dump(Out &o, const Conversion &s, const unsigned char *bytes) {
    if (!bytes) {
        o.puts("(null)", 6);
        return;
    }
    static constexpr char hex[] = "0123456789ABCDEF";
    size_t count = s.width ? s.width : 1;
    for (size_t i = 0; i < count; i++) {
        if (!o.reserve(DUMP_RESERVE))
            return;
        unsigned char b = s.left ? bytes[count - 1 - i] : bytes[i];
        if (i)
            o.put(s.slot == ':' ? ':' : ' ');
        if (s.slot == '0')
            o.puts("0x", 2);
        o.put(hex[b >> 4]);
        o.put(hex[b & 15]);
    }
}

// Flags, width, precision and length letters after the '%'; f is left on
// the conversion letter.
Conversion read_conversion(const char *&f, va_list &ap) {
    Conversion s;
    for (;; f++) {
        if (*f == '-')
            s.left = true;
        else if (*f == '0')
            s.zero = true;
        else if (*f == '+' || *f == '#' || *f == ':')
            s.slot = *f == '#' ? '0' : *f;
        else if (*f == ' ')
            s.slot = s.slot ? s.slot : ' ';
        else
            break;
    }
    if (*f == '*') {
        f++;
        int w = va_arg(ap, int);
        if (w < 0) {
            s.left = true;
            s.width = static_cast<size_t>(-static_cast<int64_t>(w));
        } else {
            s.width = static_cast<size_t>(w);
        }
    } else {
        s.width = read_count(f);
    }
    if (*f == '.') {
        f++;
        s.has_precision = true;
        if (*f == '*') {
            f++;
            int pr = va_arg(ap, int);
            s.has_precision = pr >= 0;
            s.precision = pr >= 0 ? static_cast<size_t>(pr) : 0;
        } else {
            s.precision = read_count(f);
        }
    }
    while (*f == 'h' || *f == 'l' || *f == 'N' || *f == 'F')
        f++;
    return s;
}

// No field may be wider than the buffer itself; a dump's width is its byte
// count, bounded by the reserve check before each byte. A number's precision
// is its least width.
void bound_conversion(Conversion &s, char conv, size_t size) {
    if (s.left)
        s.zero = false;
    if (conv != 'B') {
        if (s.width > size)
            s.width = size;
        if (s.precision > size)
            s.precision = size;
    }
    if (conv != 's' && s.has_precision && s.precision > s.width)
        s.width = s.precision;
}

// Room for the digits of any number a conversion takes.
constexpr size_t DIGITS_ROOM = 72;

// %d, %i and %u: the sign, or the sign slot, ahead of the padding.
void emit_decimal(Out &o, const Conversion &s, uint32_t magnitude, bool negative) {
    char digits[DIGITS_ROOM];
    const char slot_text[2] = {s.slot, 0};
    size_t n = to_digits(magnitude, 10, digits);
    emit_field(o, s, negative ? "-" : slot_text, "", digits, n);
}

// %o and %b take no sign slot; '#' puts a '0' ahead of a non-zero octal
// number.
void emit_unsigned(Out &o, const Conversion &s, uint32_t v, unsigned base) {
    char digits[DIGITS_ROOM];
    size_t n = 0;
    if (base == 8 && s.slot == '0' && v)
        digits[n++] = '0';
    n += to_digits(v, base, digits + n);
    emit_field(o, s, "", "", digits, n);
}

// %x, %X, %p and %P: "0x" from '#' goes ahead of zero padding but after
// blank padding. A NULL pointer's text takes the place of the digits only.
void emit_hex(Out &o, const Conversion &s, uint64_t v, bool pointer) {
    char digits[DIGITS_ROOM];
    const char *prefix = s.slot == '0' ? "0x" : "";
    const char *text = digits;
    size_t n;
    if (pointer && !v) {
        text = "(null)";
        n = 6;
    } else {
        n = to_digits(v, 16, digits);
    }
    if (s.zero)
        emit_field(o, s, prefix, "", text, n);
    else
        emit_field(o, s, "", prefix, text, n);
}

// %s: without a precision a buffer's text ends two bytes before its end.
void emit_text(Out &o, const Conversion &s, const char *text) {
    if (!text)
        text = "(null)";
    size_t limit = SIZE_MAX;
    if (s.has_precision)
        limit = s.precision;
    else if (o.mode == FORMAT_BUFFER)
        limit = o.size > o.p + 2 ? o.size - 2 - o.p : 0;
    size_t n = 0;
    while (n < limit && text[n])
        n++;
    emit_field(o, s, "", "", text, n);
}

// %t: the word's four bytes, least significant first, between 0xAB and 0xBA.
void emit_raw_word(Out &o, uint32_t v) {
    o.put(static_cast<char>(0xAB));
    for (int i = 0; i < 4; i++)
        o.put(static_cast<char>((v >> (8 * i)) & 0xFF));
    o.put(static_cast<char>(0xBA));
}

void emit_conversion(Out &o, const Conversion &s, char conv, va_list &ap) {
    switch (conv) {
    case 'd':
    case 'i': {
        int32_t v = static_cast<int32_t>(va_arg(ap, unsigned int));
        uint32_t mag = v < 0 ? 0u - static_cast<uint32_t>(v) : static_cast<uint32_t>(v);
        emit_decimal(o, s, mag, v < 0);
        break;
    }
    case 'u': emit_decimal(o, s, va_arg(ap, unsigned int), false); break;
    case 'o': emit_unsigned(o, s, va_arg(ap, unsigned int), 8); break;
    case 'b': emit_unsigned(o, s, va_arg(ap, unsigned int), 2); break;
    case 'x':
    case 'X': emit_hex(o, s, va_arg(ap, unsigned int), false); break;
    case 'p':
    case 'P': emit_hex(o, s, reinterpret_cast<uintptr_t>(va_arg(ap, void *)), true); break;
    case 's': emit_text(o, s, va_arg(ap, const char *)); break;
    case 'c': o.put(static_cast<char>(va_arg(ap, unsigned int) & 0xFF)); break;
    case 'n': {
        int *target = va_arg(ap, int *);
        if (target)
            *target = static_cast<int>(o.p);
        break;
    }
    case 'B': emit_dump(o, s, va_arg(ap, const unsigned char *)); break;
    case 't': emit_raw_word(o, va_arg(ap, unsigned int)); break;
    default: o.put(conv); break;
    }
}

// A tab pads with blanks to the next multiple of 4, a backspace steps back.
void emit_literal(Out &o, char c) {
    if (c == '\t') {
        while (o.p % 4 && o.put(' ')) {
        }
    } else if (c == '\b') {
        if (o.p > 0)
            o.p--;
    } else {
        o.put(c);
    }
}

} // namespace

int format_engine(int mode, char *buffer, size_t size, const char *format, va_list args) {
    if (!buffer || size == 0 || !format)
        return 0;
    Out o{mode, buffer, size};
    va_list ap;
    va_copy(ap, args);

    for (const char *f = format; *f;) {
        if (!o.reserve(FORMAT_RESERVE))
            break;
        char c = *f++;
        if (c != '%') {
            emit_literal(o, c);
            continue;
        }
        Conversion s = read_conversion(f, ap);
        char conv = *f;
        if (!conv)
            break;
        f++;
        bound_conversion(s, conv, size);
        emit_conversion(o, s, conv, ap);
    }
    va_end(ap);

    if (o.stopped)
        return static_cast<int>(o.p);
    if (mode == FORMAT_CONSOLE) {
        if (o.p)
            o.flush();
        return 0;
    }
    // An empty result is still a terminated text.
    buffer[o.p] = 0;
    return 0;
}

int printf(const char *format, ...) {
    char buffer[PRINTF_BUFFER_SIZE];
    va_list ap;
    va_start(ap, format);
    format_engine(FORMAT_CONSOLE, buffer, sizeof buffer, format, ap);
    va_end(ap);
    return 0;
}

int vsnprintf(char *buffer, size_t size, const char *format, va_list args) {
    return format_engine(FORMAT_BUFFER, buffer, size, format, args);
}

int snprintf(char *buffer, size_t size, const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    int r = format_engine(FORMAT_BUFFER, buffer, size, format, ap);
    va_end(ap);
    return r;
}

} // namespace olm
