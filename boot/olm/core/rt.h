// The loader's own runtime library: formatted console output, memory and
// string routines, character classes and number parsers. The loader links
// nothing else, so these are the only such routines it has. They live in
// namespace olm so that the host build (which also links the C library for
// the simulated board and the tests) never mixes the two.
#ifndef OLM_CORE_RT_H
#define OLM_CORE_RT_H

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

namespace olm {

// Formatter. Integer arguments are 32-bit words; 's', 'p', 'B' and 'n' take
// pointers.
enum : int { FORMAT_CONSOLE = 0, FORMAT_BUFFER = 1 };
constexpr size_t PRINTF_BUFFER_SIZE = 1024;

int format_engine(int mode, char *buffer, size_t size, const char *format, va_list args);
int printf(const char *format, ...);
int snprintf(char *buffer, size_t size, const char *format, ...);
int vsnprintf(char *buffer, size_t size, const char *format, va_list args);

// sprintf formats into an array whose size the compiler knows; a plain
// pointer has no size, so such callers must use snprintf.
template <size_t N>
inline int sprintf(char (&buffer)[N], const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    int r = format_engine(FORMAT_BUFFER, buffer, N, format, ap);
    va_end(ap);
    return r;
}

// Memory and strings.
void *memset(void *dst, int byte, size_t n);
void *memcpy(void *dst, const void *src, size_t n);
int memcmp(const void *a, const void *b, size_t n);
size_t strlen(const char *s);
// The text's length, or max when its first max bytes hold no NUL.
size_t strnlen(const char *s, size_t max);
char *strcpy(char *dst, const char *src);
char *strcat(char *dst, const char *src);
char *strncpy(char *dst, const char *src, size_t n);
int stricmp(const char *a, const char *b);
int strnicmp(const char *a, const char *b, size_t n);
size_t str_nocase_mismatch(const char *a, const char *b);
size_t strspn(const char *s, const char *accept);
size_t strcspn(const char *s, const char *reject);
char *strtok(char *s, const char *delimiters);

// Character classes (ASCII).
int toupper(int c);
int isalpha(int c);
int isalnum(int c);
int isxdigit(int c);
int is_punct(int c);
int is_text_char(int c);
void skip_blanks(const char **p);

// Numbers. Parsers wrap silently modulo the result width.
char *number_to_text(uint32_t value, char *buffer, unsigned base);
int32_t str_to_long(const char *s, unsigned base);
int32_t atoi(const char *s);
int parse_uint(const char *s, uint32_t *value, unsigned base);
int parse_uint_auto(const char *s, uint32_t *value);
uint32_t str_to_ulong(const char *s, const char **end, unsigned base);
uint64_t str_to_ulonglong(const char *s, const char **end, unsigned base);

} // namespace olm

#endif
