/* Text helpers. Every text these calls allocate comes from the slab allocator
 * and is released with slab_cbcontext_free(). */
#ifndef VEKCSOCK_CSTR_H
#define VEKCSOCK_CSTR_H

#include <stddef.h>

#include <vekcsock/api.h>

VEKCSOCK_BEGIN_DECLS

/* A newly allocated formatted text, or NULL. */
VEKCSOCK_API char *cstr_asprintf(const char *format, ...) VEKCSOCK_PRINTF(1, 2);
/* 1 for a non-NULL, non-empty text, else 0. */
VEKCSOCK_API int cstr_is_set(const char *text);

/* Text members of records: *dst is NULL or a block of the slab allocator.
 * set_text replaces *dst with a copy of text (a NULL text leaves *dst NULL);
 * set_text_not_null stores an empty text for NULL. The copy carries tag and
 * line. 0, or -1 for a NULL dst or when memory runs out (*dst unchanged). */
VEKCSOCK_API int str___set_text(char **dst, const char *text, const char *tag, int line);
VEKCSOCK_API int str___set_text_not_null(char **dst, const char *text, const char *tag, int line);
/* Releases *dst and sets it to NULL (nothing for a NULL dst). */
VEKCSOCK_API void str___clear_text(char **dst);

/* strcmp that accepts NULL: NULL equals NULL and sorts before every text. */
VEKCSOCK_API int strcmp_safe(const char *a, const char *b);

/* 1 when text is well-formed UTF-8 (no overlong forms, no surrogates, nothing
 * above U+10FFFF), else 0 (also for NULL). */
VEKCSOCK_API int is_utf8_string(const char *text);

/* A copy with &, <, >, " and ' written as XML entities, or NULL for a NULL
 * text or when memory runs out. */
VEKCSOCK_API char *MiniXML_escape_chars(const char *text);

/* A random number from the kernel's random source (getrandom). */
VEKCSOCK_API unsigned int utillib_random(void);

VEKCSOCK_END_DECLS

#endif
