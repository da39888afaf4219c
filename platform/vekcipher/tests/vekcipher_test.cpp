// The cipher stand-in against published vectors: AES-256-CBC (NIST SP 800-38A,
// F.2.5 and F.2.6) and MD5 (RFC 1321).
#include <vekcipher/vekcipher.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Reads two hex digits at a time. The i + 1 < size bound drops a trailing odd digit, and a non-hex
// pair makes std::stoi throw.
std::vector<unsigned char> hex(const std::string &h) {
    std::vector<unsigned char> out;
    for (size_t i = 0; i + 1 < h.size(); i += 2)
        out.push_back(static_cast<unsigned char>(std::stoi(h.substr(i, 2), nullptr, 16)));
    return out;
}

// 64 digits make the 32-byte key; the IV is 16 bytes, and the plain and cipher texts are 64 bytes
// each, four AES blocks.
const auto kKey = hex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
const auto kIv = hex("000102030405060708090a0b0c0d0e0f");
const auto kPlain = hex("6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
                        "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");
const auto kCipher = hex("f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d"
                         "39f23369a9d9bacfa530e26304231461b2eb05e2c39be9fcda6c19078c6a9d1b");

// Both calls share one context, so the CBC chain carries across the split. first_part must be a
// multiple of 16 and at most in.size(); 0 or the full size makes one call carry zero bytes, which
// still succeeds.
std::vector<unsigned char> run(int encrypt, const std::vector<unsigned char> &in,
                               size_t first_part) {
    CIPHER_Context *ctx = CIPHER_Init(AES256_Environ(), kKey.data(), kIv.data(), encrypt);
    EXPECT_NE(ctx, nullptr);
    std::vector<unsigned char> out(in.size());
    EXPECT_NE(CIPHER_Update(ctx, out.data(), in.data(), first_part), 0);
    EXPECT_NE(
        CIPHER_Update(ctx, out.data() + first_part, in.data() + first_part, in.size() - first_part),
        0);
    // The context is released and out returned even when an expectation failed, so the comparison
    // shows what came out.
    CIPHER_Cleanup(ctx);
    return out;
}

// Feeds each part in order into one context. final writes the 16 bytes, matching digestlen, and
// releases the context, so there is no separate free.
std::string md5_hex(const std::vector<std::string> &parts) {
    const HASH_Environ *md5 = MD5_Environ();
    void *ctx = md5->init();
    EXPECT_NE(ctx, nullptr);
    for (const std::string &p : parts)
        EXPECT_NE(md5->update(ctx, p.data(), p.size()), 0);
    unsigned char digest[16];
    EXPECT_NE(md5->final(ctx, digest), 0);
    std::string out;
    char b[3];
    for (unsigned char c : digest) {
        // Each byte becomes two lowercase hex digits; b holds the two digits and the terminator.
        std::snprintf(b, sizeof b, "%02x", c);
        out += b;
    }
    return out;
}

} // namespace

TEST(Vekcipher, EnvironsDescribeAes256AndMd5) {
    const CIPHER_Environ *aes = AES256_Environ();
    EXPECT_EQ(aes->blocksize, 16u);
    EXPECT_EQ(aes->keylen, 32u);
    EXPECT_EQ(aes->ivlen, 16u);
    EXPECT_EQ(MD5_Environ()->digestlen, 16u);
}

TEST(Vekcipher, EncryptionMatchesTheStandardVectorInOneOrSeveralCalls) {
    // 0 and 64 put all four blocks in one call. 16 and 48 split inside the chain, so the second
    // call must continue from the first call's last block.
    for (size_t first : {size_t{0}, size_t{16}, size_t{48}, size_t{64}})
        EXPECT_EQ(run(1, kPlain, first), kCipher) << first;
}

// Padding is off, so update returns every block, including the last, without a final call.
TEST(Vekcipher, DecryptionGivesEveryBlockWithoutAFinalCall) {
    for (size_t first : {size_t{0}, size_t{32}, size_t{64}})
        EXPECT_EQ(run(0, kCipher, first), kPlain) << first;
}

TEST(Vekcipher, DecryptionInPlaceWorks) {
    std::vector<unsigned char> buf = kCipher;
    CIPHER_Context *ctx = CIPHER_Init(AES256_Environ(), kKey.data(), kIv.data(), 0);
    // The same buffer is passed as in and out, which the header allows.
    ASSERT_NE(CIPHER_Update(ctx, buf.data(), buf.data(), buf.size()), 0);
    CIPHER_Cleanup(ctx);
    EXPECT_EQ(buf, kPlain);
}

TEST(Vekcipher, PartialBlocksAndMissingArgumentsFail) {
    CIPHER_Context *ctx = CIPHER_Init(AES256_Environ(), kKey.data(), kIv.data(), 1);
    ASSERT_NE(ctx, nullptr);
    unsigned char out[32];
    // 15 and 17 are not multiples of the 16-byte block, so both calls are refused.
    EXPECT_EQ(CIPHER_Update(ctx, out, kPlain.data(), 15), 0);
    EXPECT_EQ(CIPHER_Update(ctx, out, kPlain.data(), 17), 0);
    EXPECT_EQ(CIPHER_Update(ctx, nullptr, kPlain.data(), 16), 0);
    EXPECT_EQ(CIPHER_Update(nullptr, out, kPlain.data(), 16), 0);
    CIPHER_Cleanup(ctx);
    // A NULL context is accepted and does nothing.
    CIPHER_Cleanup(nullptr);
    EXPECT_EQ(CIPHER_Init(nullptr, kKey.data(), kIv.data(), 1), nullptr);
    EXPECT_EQ(CIPHER_Init(AES256_Environ(), nullptr, kIv.data(), 1), nullptr);
    EXPECT_EQ(CIPHER_Init(AES256_Environ(), kKey.data(), nullptr, 1), nullptr);
}

TEST(Vekcipher, Md5MatchesKnownDigestsAlsoInParts) {
    // The empty list goes straight from init to final. The empty middle part checks that a
    // zero-length update succeeds.
    EXPECT_EQ(md5_hex({}), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(md5_hex({"abc"}), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(md5_hex({"message ", "", "digest"}), "f96b697d7cb7938d525a2f31aaf161d0");
}
