/* Cipher library stand-in: AES-256 and MD5 through descriptors and context
 * records. Every result is non-zero (or non-NULL) for success. */
#ifndef VEKCIPHER_H
#define VEKCIPHER_H

#include <stddef.h>

#if defined(__GNUC__)
#define VEKCIPHER_API __attribute__((visibility("default")))
#else
#define VEKCIPHER_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* A block cipher: block size, key length and IV length in bytes. */
struct CIPHER_Environ {
    unsigned blocksize;
    unsigned keylen;
    unsigned ivlen;
};

/* A digest: its length, and a context that init makes, update feeds and final
 * ends (final writes digestlen bytes and releases the context, also when it
 * fails; a context is always ended by final). */
struct HASH_Environ {
    unsigned digestlen;
    void *(*init)(void);
    int (*update)(void *ctx, const void *data, size_t len);
    int (*final)(void *ctx, unsigned char *digest);
};

/* AES-256 in CBC mode without padding: 16, 32, 16. */
VEKCIPHER_API const struct CIPHER_Environ *AES256_Environ(void);
/* MD5: 16-byte digests. */
VEKCIPHER_API const struct HASH_Environ *MD5_Environ(void);

typedef struct CIPHER_Context CIPHER_Context;

/* A context for encrypting (encrypt non-zero) or decrypting with a key of
 * keylen bytes and an IV of ivlen bytes, or NULL. */
VEKCIPHER_API CIPHER_Context *CIPHER_Init(const struct CIPHER_Environ *env, const void *key,
                                          const void *iv, int encrypt);
/* Runs len bytes (a multiple of the block size) through the cipher into out
 * (which may be in): non-zero when all len bytes were written, else 0. The
 * chain goes on from one call to the next. */
VEKCIPHER_API int CIPHER_Update(CIPHER_Context *ctx, void *out, const void *in, size_t len);
/* Releases a context (NULL is accepted) and clears its key material. */
VEKCIPHER_API void CIPHER_Cleanup(CIPHER_Context *ctx);

#ifdef __cplusplus
}
#endif

#endif
