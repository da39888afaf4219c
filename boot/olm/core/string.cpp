// Memory, string, character and number routines of the loader.
#include "core/rt.h"

namespace olm {

// Fills byte by byte with the low 8 bits of byte; an n of zero writes nothing and still returns
// dst.
void *memset(void *dst, int byte, size_t n) {
    auto *d = static_cast<unsigned char *>(dst);
    for (size_t i = 0; i < n; i++)
        d[i] = static_cast<unsigned char>(byte);
    return dst;
}

// Copies forward, one byte at a time, lowest address first.
void *memcpy(void *dst, const void *src, size_t n) {
    auto *d = static_cast<unsigned char *>(dst);
    const auto *s = static_cast<const unsigned char *>(src);
    for (size_t i = 0; i < n; i++)
        d[i] = s[i];
    return dst;
}

// Compares as unsigned bytes and reports only the sign: 1 or -1 at the first differing byte, 0
// when all n match or n is zero.
int memcmp(const void *a, const void *b, size_t n) {
    const auto *x = static_cast<const unsigned char *>(a);
    const auto *y = static_cast<const unsigned char *>(b);
    for (size_t i = 0; i < n; i++) {
        if (x[i] != y[i])
            return x[i] > y[i] ? 1 : -1;
    }
    return 0;
}

// A null pointer counts as the empty string here, unlike strnlen, which reads s without a check.
size_t strlen(const char *s) {
    if (!s)
        return 0;
    size_t n = 0;
    while (s[n])
        n++;
    return n;
}

size_t strnlen(const char *s, size_t max) {
    size_t n = 0;
    while (n < max && s[n])
        n++;
    return n;
}

// Copies up to and including the terminator, so dst must hold strlen(src) + 1 bytes.
char *strcpy(char *dst, const char *src) {
    size_t i = 0;
    for (; src[i]; i++)
        dst[i] = src[i];
    dst[i] = 0;
    return dst;
}

// Appends at dst's terminator, so dst must already be terminated and have room for both strings.
char *strcat(char *dst, const char *src) {
    strcpy(dst + strlen(dst), src);
    return dst;
}

// Pads the rest of n with zeros when src is shorter; when src has n or more characters, dst gets
// no terminator.
char *strncpy(char *dst, const char *src, size_t n) {
    size_t i = 0;
    for (; i < n && src[i]; i++)
        dst[i] = src[i];
    for (; i < n; i++)
        dst[i] = 0;
    return dst;
}

int toupper(int c) { return (c >= 'a' && c <= 'z') ? c - 'a' + 'A' : c; }

// Compares letters without case, stopping after n characters or at a terminator both share; on a
// mismatch it returns the difference of the original bytes, not of the uppercased ones.
int strnicmp(const char *a, const char *b, size_t n) {
    for (size_t i = 0; i < n; i++) {
        auto ca = static_cast<unsigned char>(a[i]);
        auto cb = static_cast<unsigned char>(b[i]);
        if (toupper(ca) != toupper(cb))
            return ca - cb;
        if (!ca)
            return 0;
    }
    return 0;
}

// SIZE_MAX lets the terminator alone end the comparison.
int stricmp(const char *a, const char *b) { return strnicmp(a, b, SIZE_MAX); }

// Gives the index of the first character that differs without case, and 0 for equal strings: "abc"
// and "ABd" give 2, "ab" and "AB" give 0.
size_t str_nocase_mismatch(const char *a, const char *b) {
    for (size_t i = 0;; i++) {
        if (toupper(static_cast<unsigned char>(a[i])) != toupper(static_cast<unsigned char>(b[i])))
            return i;
        if (!a[i])
            return 0;
    }
}

// The set's terminator is never a member, so a c of zero is never found.
static bool in_set(char c, const char *set) {
    for (; *set; set++) {
        if (*set == c)
            return true;
    }
    return false;
}

size_t strspn(const char *s, const char *accept) {
    size_t n = 0;
    while (s[n] && in_set(s[n], accept))
        n++;
    return n;
}

size_t strcspn(const char *s, const char *reject) {
    size_t n = 0;
    while (s[n] && !in_set(s[n], reject))
        n++;
    return n;
}

// Keeps its place in a static between calls, so only one string can be split at a time, and the
// terminator written over each delimiter changes s. For "a,,b" split on "," the calls give "a",
// then "b" (the empty field is skipped), then null.
char *strtok(char *s, const char *delimiters) {
    static char *position;
    if (s)
        position = s;
    if (!position)
        return nullptr;
    char *start = position + strspn(position, delimiters);
    if (!*start) {
        position = nullptr;
        return nullptr;
    }
    char *end = start + strcspn(start, delimiters);
    // A token that ends at the string's end leaves no position, so the next call with null returns
    // null.
    if (*end) {
        *end = 0;
        position = end + 1;
    } else {
        position = nullptr;
    }
    return start;
}

int isalpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

static int isdigit_(int c) { return c >= '0' && c <= '9'; }

int isalnum(int c) { return isalpha(c) || isdigit_(c); }

int isxdigit(int c) { return isdigit_(c) || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'); }

// Covers the ASCII runs from the double quote to the slash and from the colon to the at sign.
int is_punct(int c) { return (c >= '"' && c <= '/') || (c >= ':' && c <= '@'); }

int is_text_char(int c) { return isalnum(c) || is_punct(c) || c == ' ' || c == '\n'; }

void skip_blanks(const char **p) {
    while (**p == ' ' || **p == '\t')
        (*p)++;
}

// Builds the digits least significant first in tmp, then reverses them into buffer; 33 bytes hold
// 32 binary digits plus the terminator. A base outside 2 to 36 becomes 10. Example: 255 in base 16
// gives "FF".
char *number_to_text(uint32_t value, char *buffer, unsigned base) {
    static constexpr char digits[] = "0123456789ABCDEF";
    if (base < 2 || base > 36)
        base = 10;
    char tmp[33];
    size_t n = 0;
    // The do loop makes a value of zero yield "0".
    do {
        uint32_t d = value % base;
        tmp[n++] = d < 16 ? digits[d] : static_cast<char>('A' + d - 10);
        value /= base;
    } while (value);
    for (size_t i = 0; i < n; i++)
        buffer[i] = tmp[n - 1 - i];
    buffer[n] = 0;
    return buffer;
}

// Value of c as a digit, or 99 when it is none.
static unsigned digit_value(char c) {
    if (c >= '0' && c <= '9')
        return static_cast<unsigned>(c - '0');
    if (c >= 'a' && c <= 'z')
        return static_cast<unsigned>(c - 'a' + 10);
    if (c >= 'A' && c <= 'Z')
        return static_cast<unsigned>(c - 'A' + 10);
    return 99;
}

// Skips blanks, one sign and, in base 16, a 0x prefix, then takes digits up to the first the base
// cannot use. There is no error and no overflow check, so the value wraps modulo 2^32. Letters
// past f are never taken, whatever the base.
int32_t str_to_long(const char *s, unsigned base) {
    if (!s)
        return 0;
    skip_blanks(&s);
    bool negative = false;
    if (*s == '+' || *s == '-')
        negative = *s++ == '-';
    if (base == 16 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X'))
        s += 2;
    uint32_t v = 0;
    for (;; s++) {
        unsigned d;
        char c = *s;
        if (c >= '0' && c <= '7')
            d = static_cast<unsigned>(c - '0');
        else if ((c == '8' || c == '9') && base > 8)
            d = static_cast<unsigned>(c - '0');
        else if (((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')) && base > 10)
            d = digit_value(c);
        else
            break;
        v = v * base + d;
    }
    // Negating the unsigned value avoids signed overflow: "-5" gives 0xFFFFFFFB, which casts to
    // -5.
    return static_cast<int32_t>(negative ? 0u - v : v);
}

int32_t atoi(const char *s) { return str_to_long(s, 10); }

// Returns 1 and stores the value only when the whole field is digits up to a terminator, space,
// comma or colon. An empty field or any other character returns 0 and leaves *value untouched.
// Base 0 picks 16 after a 0x prefix and 10 otherwise.
int parse_uint(const char *s, uint32_t *value, unsigned base) {
    if (!s)
        return 0;
    skip_blanks(&s);
    if (base == 0) {
        if (s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
            base = 16;
            s += 2;
        } else {
            base = 10;
        }
    }
    uint32_t v = 0;
    size_t n = 0;
    for (;; s++, n++) {
        char c = *s;
        if (c == 0 || c == ' ' || c == ',' || c == ':')
            break;
        unsigned d = digit_value(c);
        // Letters pass only in base 16, so any larger base still accepts only decimal digits.
        if (d >= base || (d >= 10 && base != 16))
            return 0;
        v = v * base + d;
    }
    if (n == 0)
        return 0;
    *value = v;
    return 1;
}

int parse_uint_auto(const char *s, uint32_t *value) { return parse_uint(s, value, 0); }

// Base 0 picks 16 after 0x, 8 after a leading 0, and 10 otherwise. The 0x is skipped only when a
// hex digit follows, so "0x1g" gives 1 with end at the g, while "0xg" reads as octal 0 with end at
// the x. end receives the first unread character.
uint64_t str_to_ulonglong(const char *s, const char **end, unsigned base) {
    bool hex_prefix =
        s[0] == '0' && (s[1] == 'x' || s[1] == 'X') && isxdigit(static_cast<unsigned char>(s[2]));
    if (base == 0)
        base = hex_prefix ? 16 : (s[0] == '0' ? 8 : 10);
    if (base == 16 && hex_prefix)
        s += 2;
    uint64_t v = 0;
    for (;; s++) {
        unsigned d = digit_value(*s);
        if (d >= base)
            break;
        v = v * base + d;
    }
    if (end)
        *end = s;
    return v;
}

// Keeps the low 32 bits of the 64-bit result.
uint32_t str_to_ulong(const char *s, const char **end, unsigned base) {
    return static_cast<uint32_t>(str_to_ulonglong(s, end, base));
}

} // namespace olm
