/* Encryption of the configuration's secret members. The library registers
 * these with the configuration engine when it is loaded. */
#ifndef PORTCONF_PWCRYPT_H
#define PORTCONF_PWCRYPT_H

#include <stddef.h>

#include <portconf/portconf.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Key material: a pointer to it, its length written to *len. */
typedef const void *(*pwcrypt_keyfunc)(size_t *len);

/* Builds key A (from key_a's material, or from one zero byte) and key B (from
 * key_b's material; none without key_b), releasing earlier keys, and registers
 * encode and decode with the engine (decode only when decode_only is set):
 * 0, or -1 with no keys and nothing registered. */
PORTCONF_API int pwcrypt_init(pwcrypt_keyfunc key_a, pwcrypt_keyfunc key_b, int decode_only);
/* The stored form of text in out: out, or NULL when nothing was written (out
 * too small, no key, cipher failure). The empty text stays empty. */
PORTCONF_API char *pwcrypt_encode(const char *text, char *out, size_t size);
/* The decoded text in out; a value that decodes under neither key (or does
 * not fit) is copied as it is, cut to out and terminated. Returns out. */
PORTCONF_API char *pwcrypt_decode(const char *stored, char *out, size_t size);

#ifdef __cplusplus
}
#endif

#endif
