// AES-256 and MD5 over OpenSSL's libcrypto.
#include <vekcipher/vekcipher.h>

#include <openssl/evp.h>

#include <climits>
#include <new>

// Holds the OpenSSL context and the block size taken from the descriptor, against which
// CIPHER_Update checks every length.
struct CIPHER_Context {
    EVP_CIPHER_CTX *evp;
    unsigned blocksize;
};

namespace {

// 16-byte blocks, 32-byte key, 16-byte IV. CIPHER_Init accepts only this object's address, not an
// equal copy.
constexpr CIPHER_Environ kAes256{16, 32, 16};

void *md5_init() {
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    if (ctx && EVP_DigestInit_ex(ctx, EVP_md5(), nullptr) != 1) {
        EVP_MD_CTX_free(ctx);
        return nullptr;
    }
    return ctx;
}

int md5_update(void *ctx, const void *data, size_t len) {
    // data may be NULL only when len is 0; the result is 1 or 0.
    return ctx && (data || !len) &&
           EVP_DigestUpdate(static_cast<EVP_MD_CTX *>(ctx), data, len) == 1;
}

int md5_final(void *ctx, unsigned char *digest) {
    auto *md = static_cast<EVP_MD_CTX *>(ctx);
    int ok = md && digest && EVP_DigestFinal_ex(md, digest, nullptr) == 1;
    // Released whether or not the digest succeeded, because the header makes final the end of
    // every context.
    EVP_MD_CTX_free(md);
    return ok;
}

constexpr HASH_Environ kMd5{16, md5_init, md5_update, md5_final};

} // namespace

extern "C" {

const CIPHER_Environ *AES256_Environ(void) { return &kAes256; }

const HASH_Environ *MD5_Environ(void) { return &kMd5; }

CIPHER_Context *CIPHER_Init(const CIPHER_Environ *env, const void *key, const void *iv,
                            int encrypt) {
    // The descriptor is matched by address, so only AES256_Environ's object is accepted.
    if (env != &kAes256 || !key || !iv)
        return nullptr;
    EVP_CIPHER_CTX *evp = EVP_CIPHER_CTX_new();
    if (!evp)
        return nullptr;
    // Padding off: records are whole blocks, and with padding on a decryption
    // holds its last block back until a final call.
    if (EVP_CipherInit_ex(evp, EVP_aes_256_cbc(), nullptr, static_cast<const unsigned char *>(key),
                          static_cast<const unsigned char *>(iv), encrypt ? 1 : 0) != 1 ||
        EVP_CIPHER_CTX_set_padding(evp, 0) != 1) {
        EVP_CIPHER_CTX_free(evp);
        return nullptr;
    }
    // nothrow keeps an allocation failure from throwing across the C interface. On NULL the
    // OpenSSL context is freed and NULL returned.
    auto *ctx = new (std::nothrow) CIPHER_Context{evp, env->blocksize};
    if (!ctx)
        EVP_CIPHER_CTX_free(evp);
    return ctx;
}

int CIPHER_Update(CIPHER_Context *ctx, void *out, const void *in, size_t len) {
    // The length must be whole blocks (32 passes, 17 fails with 17 % 16 = 1) and fit the int that
    // EVP_CipherUpdate takes.
    if (!ctx || !out || !in || len % ctx->blocksize != 0 || len > INT_MAX)
        return 0;
    int written = 0;
    if (EVP_CipherUpdate(ctx->evp, static_cast<unsigned char *>(out), &written,
                         static_cast<const unsigned char *>(in), static_cast<int>(len)) != 1)
        return 0;
    // With padding off, whole blocks come out in full, so any shorter count is reported as
    // failure.
    return static_cast<size_t>(written) == len;
}

void CIPHER_Cleanup(CIPHER_Context *ctx) {
    if (!ctx)
        return;
    EVP_CIPHER_CTX_free(ctx->evp); // clears the key schedule
    delete ctx;
}

} // extern "C"
