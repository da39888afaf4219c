// Secret members in stored form: AES-256 under a key made from per-device
// boot-loader variables, a check word, and a base-32 text (RFC 4648 symbols).
#include <portconf/pwcrypt.h>

#include <hubenv/hubenv.h>
#include <vekcipher/vekcipher.h>
#include <vekcsock/config.h>
#include <vekcsock/cstr.h>
#include <vekcsock/slab.h>

#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

namespace {

// Keeps two AES keys, each made from an MD5 digest of boot-loader variable values, and registers
// pwcrypt_encode and pwcrypt_decode with the configuration library. Encoding builds a plaintext
// record around the text, encrypts it under key A with a random IV, and writes "$$$$" followed by
// base-32 groups of the IV and ciphertext. Decoding tries key A, then key B, and accepts a result
// only when its check word and length agree; otherwise it copies the stored value as plain text.
// The load-time constructor makes the keys and wipes the gathered values, and buffers that held
// plain text are wiped too.
constexpr const char *kTag = "pwcrypt";
constexpr std::string_view kMark = "$$$$";
// A symbol's index is its 5-bit value: letters give 0 to 25 and digits 2 to 7 give 26 to 31;
// symbol_value inverts this.
constexpr char kSymbols[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
// Plaintext record: check word, big-endian length (with the NUL), the text
// with its NUL, one 0 byte, random filler; whole blocks, 32 bytes at least.
constexpr size_t kCheckAt = 0;
constexpr size_t kCheckSize = 4;
constexpr size_t kLengthAt = 4;
constexpr size_t kTextAt = 8;
constexpr size_t kMinRecord = 32;
constexpr size_t kMaxText = 1u << 20;

// Each key is null until pwcrypt_init succeeds and then holds keylen bytes from the slab
// allocator.
unsigned char *g_key_a = nullptr;
unsigned char *g_key_b = nullptr;

// ---- names of the key variables, kept scrambled in the library ----

template <size_t N>
struct Scrambled {
    // N counts the terminating NUL, so the NUL is scrambled along with the text.
    unsigned char bytes[N];
};

// The next key depends on the previous plain byte, so bytes must be unscrambled in order from the
// first.
constexpr unsigned next_key(unsigned k, unsigned char plain) {
    return (k * 29u + 0x3Bu + plain) & 0xFFu;
}

template <size_t N>
consteval Scrambled<N> scramble(const char (&text)[N]) {
    Scrambled<N> out{};
    unsigned k = 0xA7;
    for (size_t i = 0; i < N; ++i) {
        auto plain = static_cast<unsigned char>(text[i]);
        out.bytes[i] = static_cast<unsigned char>(plain ^ k);
        k = next_key(k, plain);
    }
    return out;
}

template <size_t N>
const char *unscramble(const Scrambled<N> &s, char (&buf)[32]) {
    // Names of up to 31 characters fit, since N includes the NUL.
    static_assert(N <= sizeof buf);
    unsigned k = 0xA7;
    for (size_t i = 0; i < N; ++i) {
        auto plain = static_cast<unsigned char>(s.bytes[i] ^ k);
        buf[i] = static_cast<char>(plain);
        k = next_key(k, plain);
    }
    return buf;
}

// In the order they are hashed; key B takes the first two.
constexpr auto kVar0 = scramble("maca");
constexpr auto kVar1 = scramble("SerialNumber");
constexpr auto kVar2 = scramble("webgui_pass");
constexpr auto kVar3 = scramble("wlan_key");

char g_names[4][32];
// Each value is read into 256 bytes with its NUL, so the buffer holds at most 4 * 255 value bytes
// plus the two added line feeds.
unsigned char g_material[4 * 256 + 2];

const char *var_name(int i) {
    switch (i) {
    case 0: return unscramble(kVar0, g_names[0]);
    case 1: return unscramble(kVar1, g_names[1]);
    case 2: return unscramble(kVar2, g_names[2]);
    default: return unscramble(kVar3, g_names[3]);
    }
}

// The first two values end with one line feed; absent variables give nothing.
const void *material(int count, size_t *len) {
    size_t n = 0;
    char value[256];
    for (int i = 0; i < count; ++i) {
        if (kestrin_getenv_r(var_name(i), value, sizeof value) != 0)
            continue;
        size_t v = std::strlen(value);
        std::memcpy(g_material + n, value, v);
        n += v;
        // A line feed is added only where one is missing, so "abc" and "abc\n" feed the hash the
        // same bytes.
        if (i < 2 && (v == 0 || value[v - 1] != '\n'))
            g_material[n++] = '\n';
    }
    explicit_bzero(value, sizeof value);
    // The names are wiped as soon as they have been read; g_material is wiped by pwcrypt_load
    // after both keys are made.
    explicit_bzero(g_names, sizeof g_names);
    *len = n;
    return g_material;
}

const void *key_a_material(size_t *len) { return material(4, len); }
const void *key_b_material(size_t *len) { return material(2, len); }

// ---- primitives ----

bool md5(const void *data, size_t len, unsigned char digest[16]) {
    const HASH_Environ *h = MD5_Environ();
    void *ctx = h->init();
    if (!ctx)
        return false;
    // final runs even when update failed, and both must succeed for md5 to return true.
    bool ok = h->update(ctx, data, len) != 0;
    return h->final(ctx, digest) != 0 && ok;
}

void random_bytes(unsigned char *p, size_t n) {
    for (size_t i = 0; i < n; ++i)
        p[i] = static_cast<unsigned char>(utillib_random() & 0xFF);
}

// Runs len bytes through AES-256-CBC; the context goes on every path.
bool cipher(const unsigned char *key, const unsigned char *iv, int encrypt, const unsigned char *in,
            unsigned char *out, size_t len) {
    // No padding is added, so callers pass whole blocks only.
    CIPHER_Context *ctx = CIPHER_Init(AES256_Environ(), key, iv, encrypt);
    if (!ctx)
        return false;
    bool ok = CIPHER_Update(ctx, out, in, len) != 0;
    CIPHER_Cleanup(ctx);
    return ok;
}

int symbol_value(char c) {
    // Only upper-case letters and the digits 2 to 7 are symbols; "=" or a lower-case letter makes
    // the value undecodable.
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= '2' && c <= '7')
        return c - '2' + 26;
    return -1;
}

void release_keys() {
    const size_t keylen = AES256_Environ()->keylen;
    for (unsigned char **key : {&g_key_a, &g_key_b}) {
        // Each key is wiped before it is freed, and the pointer is set to null so a later release
        // or init starts from null.
        if (*key)
            explicit_bzero(*key, keylen);
        slab_cbcontext_free(*key);
        *key = nullptr;
    }
}

unsigned char *make_key(const void *data, size_t len) {
    const size_t keylen = AES256_Environ()->keylen;
    auto *key = static_cast<unsigned char *>(slab_dcalloc(1, keylen, kTag, __LINE__));
    unsigned char digest[16];
    // The keylen bytes start zeroed, and the 16-byte digest fills their start.
    if (key && !md5(data, len, digest)) {
        slab_cbcontext_free(key);
        key = nullptr;
    }
    if (key)
        std::memcpy(key, digest, sizeof digest);
    explicit_bzero(digest, sizeof digest);
    return key;
}

// Wipes a buffer that held a record in clear when it goes.
struct Clear {
    std::vector<unsigned char> bytes;
    explicit Clear(size_t n) : bytes(n, 0) {}
    ~Clear() {
        if (!bytes.empty())
            explicit_bzero(bytes.data(), bytes.size());
    }
    unsigned char *data() { return bytes.data(); }
};

// Decoding under one key: 0 with the text in out, -2 when out is too small,
// -1 for anything else.
int decode_with(const unsigned char *key, std::string_view stored, char *out, size_t size) {
    const CIPHER_Environ *aes = AES256_Environ();
    if (stored.substr(0, kMark.size()) != kMark)
        return -1;
    std::string_view rest = stored.substr(kMark.size());
    // Eight symbols carry five bytes and no padding symbols are used, so the length must be a
    // multiple of 8.
    if (rest.size() % 8 != 0)
        return -1;
    for (char c : rest)
        if (symbol_value(c) < 0)
            return -1;
    size_t bytes = rest.size() / 8 * 5;
    // The smallest record is 32 bytes: anything shorter cannot hold one, and
    // reading its IV and record would go past the value.
    size_t whole = bytes / aes->blocksize * aes->blocksize;
    // For example, the 84-character value of a short text has 80 symbols, which give 50 bytes, 48
    // of them in whole 16-byte blocks: a 16-byte IV and a 32-byte record. The last 2 bytes are
    // ignored.
    if (whole < aes->ivlen + kMinRecord)
        return -1;
    size_t c = whole - aes->ivlen;
    Clear raw(bytes);
    for (size_t g = 0; g < rest.size() / 8; ++g) {
        uint64_t bits = 0;
        for (size_t i = 0; i < 8; ++i)
            bits = (bits << 5) | static_cast<unsigned>(symbol_value(rest[g * 8 + i]));
        // The 40 bits of a group split into five bytes, most significant first.
        for (size_t i = 0; i < 5; ++i)
            raw.data()[g * 5 + i] = static_cast<unsigned char>(bits >> (32 - 8 * i));
    }
    Clear plain(c);
    if (!cipher(key, raw.data(), 0, raw.data() + aes->ivlen, plain.data(), c))
        return -1;
    unsigned char digest[16];
    // A wrong key or a damaged value fails here unless the four check bytes match by chance, and
    // the decode then moves on to the next key.
    if (!md5(plain.data() + kLengthAt, c - kLengthAt, digest) ||
        std::memcmp(digest, plain.data() + kCheckAt, kCheckSize) != 0)
        return -1;
    unsigned char *pt = plain.data();
    pt[c - 1] = 0;
    const unsigned char *l = pt + kLengthAt;
    size_t len = (size_t{l[0]} << 24) | (size_t{l[1]} << 16) | (size_t{l[2]} << 8) | l[3];
    // The length counts the terminating NUL, which must be where it says.
    if (len == 0 || len > c - kTextAt || pt[kTextAt + len - 1] != 0)
        return -1;
    // Nothing is written to out in this case.
    if (size < len)
        return -2;
    std::memcpy(out, pt + kTextAt, len);
    return 0;
}

} // namespace

extern "C" {

int pwcrypt_init(pwcrypt_keyfunc key_a, pwcrypt_keyfunc key_b, int decode_only) {
    release_keys();
    static const unsigned char zero = 0;
    size_t len = 1;
    // Without key_a, the key is made from a single zero byte.
    const void *data = key_a ? key_a(&len) : &zero;
    g_key_a = data ? make_key(data, len) : nullptr;
    bool ok = g_key_a != nullptr;
    if (ok && key_b) {
        data = key_b(&len);
        g_key_b = data ? make_key(data, len) : nullptr;
        ok = g_key_b != nullptr;
    }
    // Any failure leaves neither key set and no functions registered.
    if (!ok) {
        release_keys();
        config_set_pwfuncs(nullptr, nullptr);
        return -1;
    }
    config_set_pwfuncs(decode_only ? nullptr : pwcrypt_encode, pwcrypt_decode);
    return 0;
}

char *pwcrypt_encode(const char *text, char *out, size_t size) {
    if (!text || !out)
        return nullptr;
    size_t n = std::strlen(text);
    // An empty text is stored as an empty string and needs no key.
    if (n == 0) {
        if (size < 1)
            return nullptr;
        out[0] = '\0';
        return out;
    }
    if (!g_key_a || n > kMaxText)
        return nullptr;
    const CIPHER_Environ *aes = AES256_Environ();
    size_t len = n + 1;
    // For example, "abc" gives len 4 and 13 bytes of record, raised to 32. With a 16-byte IV that
    // makes 48 bytes, padded to 50, and 4 + 10 * 8 = 84 characters, so out needs 85.
    size_t record = kTextAt + len + 1 > kMinRecord ? kTextAt + len + 1 : kMinRecord;
    record = (record + aes->blocksize - 1) / aes->blocksize * aes->blocksize;
    size_t bytes = aes->ivlen + record;
    size_t padded = (bytes + 4) / 5 * 5;
    size_t stored = kMark.size() + padded / 5 * 8;
    if (size < stored + 1)
        return nullptr;

    Clear rec(record);
    unsigned char *r = rec.data();
    r[kLengthAt] = static_cast<unsigned char>(len >> 24);
    r[kLengthAt + 1] = static_cast<unsigned char>(len >> 16);
    r[kLengthAt + 2] = static_cast<unsigned char>(len >> 8);
    r[kLengthAt + 3] = static_cast<unsigned char>(len);
    std::memcpy(r + kTextAt, text, len);
    r[kTextAt + len] = 0;
    // The rest of the record after the text's NUL and the extra zero byte is random filler.
    random_bytes(r + kTextAt + len + 1, record - kTextAt - len - 1);
    unsigned char digest[16];
    // The check word covers everything after it: the length, the text and the filler.
    if (!md5(r + kLengthAt, record - kLengthAt, digest))
        return nullptr;
    std::memcpy(r + kCheckAt, digest, kCheckSize);

    std::vector<unsigned char> raw(padded, 0);
    random_bytes(raw.data(), aes->ivlen);
    if (!cipher(g_key_a, raw.data(), 1, r, raw.data() + aes->ivlen, record))
        return nullptr;

    char *o = out;
    std::memcpy(o, kMark.data(), kMark.size());
    o += kMark.size();
    // Each five bytes become eight symbols, highest bits first.
    for (size_t g = 0; g < padded / 5; ++g) {
        uint64_t bits = 0;
        for (size_t i = 0; i < 5; ++i)
            bits = (bits << 8) | raw[g * 5 + i];
        for (int i = 7; i >= 0; --i)
            *o++ = kSymbols[(bits >> (5 * i)) & 31];
    }
    *o = '\0';
    return out;
}

char *pwcrypt_decode(const char *stored, char *out, size_t size) {
    // out is returned untouched when it is null or size is 0.
    if (!out || size == 0)
        return out;
    if (!stored) {
        out[0] = '\0';
        return out;
    }
    for (const unsigned char *key : {g_key_a, g_key_b})
        if (key && decode_with(key, stored, out, size) == 0)
            return out;
    // Not ours: the value is taken as plain text.
    size_t n = strnlen(stored, size - 1);
    std::memmove(out, stored, n);
    out[n] = '\0';
    return out;
}

} // extern "C"

// The keys are made when the library is loaded.
__attribute__((constructor)) static void pwcrypt_load() {
    pwcrypt_init(key_a_material, key_b_material, 0);
    // The concatenated variable values are wiped once both keys exist.
    explicit_bzero(g_material, sizeof g_material);
}
