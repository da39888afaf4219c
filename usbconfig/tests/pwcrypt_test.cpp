// Password encryption: the stored form's edge cases, every short stored text
// under AddressSanitizer, the keys, and outside peers (coreutils base32,
// openssl, python3-cryptography) reading and writing stored values.
#include <portconf/portconf.h>
#include <portconf/pwcrypt.h>

#include <vekcsock/cstr.h>
#include <vekcsock/slab.h>
#include <vekcsock/vekcsock_test.h>

#include <gtest/gtest.h>
#include <testproc/process.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

// PwcryptPeer::board writes the variable lines to this file before each tool run. TearDown deletes
// it so no board carries over into the next test.
constexpr const char *kFixture = "/var/tmp/hubenv.fixture";
// Default output capacity for the helpers. The longest value the tests encode is 100 characters,
// and stored_length(100) is 212, so this leaves room to spare.
constexpr size_t kOut = 4096;

// Fills one byte more than `size` with '#' and hands the library only `size` bytes. It returns
// "<null>" when pwcrypt_encode returns null, so a failure can be told apart from an empty stored
// value.
std::string encode(const char *text, size_t size = kOut) {
    std::vector<char> out(size + 1, '#');
    return pwcrypt_encode(text, out.data(), size) ? std::string(out.data()) : std::string("<null>");
}

// The output gets one '#' sentinel byte past `size`. The result is read up to its first NUL, so it
// is whatever text the library left for a caller of that capacity.
std::string decode(const std::string &stored, size_t size = kOut) {
    std::vector<char> out(size + 1, '#');
    // pwcrypt_decode must hand back the output buffer itself, whether or not the value decoded.
    EXPECT_EQ(pwcrypt_decode(stored.c_str(), out.data(), size), out.data());
    // The sentinel at out[size] must still be '#'. A decode that wrote even one byte beyond its
    // capacity fails here.
    EXPECT_EQ(out[size], '#') << "nothing written past the output";
    return std::string(out.data());
}

// Stored length for a text of n characters: "$$$$" and 8 symbols per 5 bytes
// of IV and record, the record a whole number of 16-byte blocks, 32 at least.
size_t stored_length(size_t n) {
    size_t record = std::max<size_t>(n + 1 + 9, 32);
    record = (record + 15) / 16 * 16;
    // IV (16 bytes) plus record is rounded up to whole 5-byte groups of 8 symbols, so no '='
    // appears. For n=5: (16+32+4)/5 = 10 groups, 80 symbols, plus "$$$$" gives 84. The last two of
    // those 50 bytes are zero padding.
    return 4 + (16 + record + 4) / 5 * 8;
}

// Exit status and standard output of a shell command run by run().
struct Result {
    int status;
    std::string out;
};

// A shell command's status and output without its final line ends.
Result run(const std::string &cmd) {
    // Standard output is captured into `out`. The status is the command's exit status, which every
    // caller compares with 0.
    testproc::Ran ran = testproc::run_shell(cmd, testproc::Errors::Shown);
    Result r{ran.status, ran.out};
    // Drops trailing newlines so output can be compared directly with stored values; the tool
    // prints each result with "\n".
    while (!r.out.empty() && r.out.back() == '\n')
        r.out.pop_back();
    return r;
}

std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Lowercase, two digits per byte. This matches the form openssl takes for -K and -iv and the form
// `openssl dgst -r` prints.
std::string hex(const std::string &bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// Key material of the test's own key functions.
std::string g_material_a = "material A";
std::string g_material_b = "material B";
// Key function handed to pwcrypt_init. It reports the global string's bytes and length through
// *len, so the key depends on g_material_a's current contents.
const void *material_a(size_t *len) {
    *len = g_material_a.size();
    return g_material_a.data();
}
const void *material_b(size_t *len) {
    *len = g_material_b.size();
    return g_material_b.data();
}

// Every test starts with pwcrypt_init(nullptr, nullptr, 0) and ends with the allocation count it
// began with.
class Pwcrypt : public ::testing::Test {
protected:
    void SetUp() override {
        // With no key functions the library still holds one "pwcrypt" allocation; KeysAreReplaced
        // counts it as its base. Encoding works from the start of each test.
        ASSERT_EQ(pwcrypt_init(nullptr, nullptr, 0), 0);
        live = slab_test_live_count(nullptr);
    }
    void TearDown() override {
        // Clears any injected allocation failure first, so the count check and later tests run
        // with normal allocation.
        slab_test_fail_nth(0);
        // Any allocation left by the test, in the library or the helpers, shows up here as a leak.
        EXPECT_EQ(slab_test_live_count(nullptr), live);
    }
    long live = 0;
};

} // namespace

TEST_F(Pwcrypt, EmptyPasswordIsStoredEmpty) {
    // An empty password is stored as the empty string. It needs only the 1 byte for its NUL, so a
    // size of 0 fails.
    EXPECT_EQ(encode(""), "");
    EXPECT_EQ(encode("", 1), "");
    EXPECT_EQ(encode("", 0), "<null>");
    EXPECT_EQ(decode(""), "");
}

TEST_F(Pwcrypt, FiveCharactersNeed85BytesAnd84AreTooFew) {
    // stored_length(5) is 84 symbols, and their NUL makes 85 bytes. With 84 bytes, encode returns
    // null and the buffer must stay untouched.
    std::vector<char> out(84, 'x');
    EXPECT_EQ(pwcrypt_encode("abcde", out.data(), out.size()), nullptr);
    EXPECT_EQ(std::string(out.data(), out.size()), std::string(84, 'x')) << "nothing written";
    std::string stored = encode("abcde", 85);
    EXPECT_EQ(stored.size(), 84u);
    EXPECT_EQ(stored.substr(0, 4), "$$$$");
    EXPECT_EQ(decode(stored), "abcde");
}

TEST_F(Pwcrypt, StoredLengthFollowsTheRecordSizeAndEveryLengthDecodes) {
    // Lengths 1 to 100 cross several record sizes. For example, n=22 still fits a 32-byte record
    // (84 symbols), while n=23 needs 48 bytes (108 symbols).
    for (size_t n = 1; n <= 100; ++n) {
        std::string text(n, static_cast<char>('a' + n % 26));
        std::string stored = encode(text.c_str());
        ASSERT_EQ(stored.size(), stored_length(n)) << n;
        ASSERT_EQ(decode(stored), text) << n;
    }
}

TEST_F(Pwcrypt, TwoEncodingsDifferAndBothDecode) {
    std::string a = encode("same password");
    std::string b = encode("same password");
    // Encoding the same text twice gives different values, so equal stored values cannot show that
    // two passwords are equal.
    EXPECT_NE(a, b);
    EXPECT_EQ(decode(a), "same password");
    EXPECT_EQ(decode(b), "same password");
}

TEST_F(Pwcrypt, NonAsciiTextComesBack) {
    const char *text = "p\xC3\xA4ss w\xE2\x82\xAC"
                       "rd \"'\\";
    EXPECT_EQ(decode(encode(text)), text);
}

struct PlainCase {
    const char *name;
    std::string stored;
};

class PwcryptPlain : public Pwcrypt, public ::testing::WithParamInterface<PlainCase> {};

// A value that does not decode is copied to the output unchanged rather than rejected.
TEST_P(PwcryptPlain, ValueThatDoesNotDecodeReadsBackAsItself) {
    EXPECT_EQ(decode(GetParam().stored), GetParam().stored);
}

// Each case fails a different check. It may lack the mark, or have a rest of 81, 48 or 72 symbols
// instead of a whole 80-symbol value. Or it may have the right length but a wrong check, the
// symbol '1' (not in the base32 alphabet), lower case, or bytes with the high bit set.
INSTANTIATE_TEST_SUITE_P(
    Cases, PwcryptPlain,
    ::testing::Values(PlainCase{"no_prefix", "secret"}, PlainCase{"legacy_mark_only", "$$$$"},
                      PlainCase{"rest_of_81", "$$$$" + std::string(81, 'A')},
                      PlainCase{"rest_of_48", "$$$$" + std::string(48, 'B')},
                      PlainCase{"rest_of_72", "$$$$" + std::string(72, 'C')},
                      PlainCase{"rest_of_80_wrong_check", "$$$$" + std::string(80, 'D')},
                      PlainCase{"symbol_outside_the_table", "$$$$" + std::string(79, 'A') + "1"},
                      PlainCase{"lower_case", "$$$$" + std::string(80, 'a')},
                      PlainCase{"high_bit_alias_of_a_symbol", "$$$$" + std::string(80, '\xC1')}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(Pwcrypt, DamagedValueReadsBackAsItself) {
    std::string stored = encode("password");
    // Symbols in the IV, the record's first and its last block (the last two
    // symbols only carry the zero padding).
    for (size_t at : {size_t{4}, size_t{30}, size_t{76}}) {
        std::string bad = stored;
        // Swapping between 'A' and 'B' always changes the symbol and keeps it inside the alphabet.
        bad[at] = bad[at] == 'A' ? 'B' : 'A';
        EXPECT_EQ(decode(bad), bad) << at;
    }
}

TEST_F(Pwcrypt, DecodedTextLongerThanTheOutputFallsBackToTheStoredTextCut) {
    std::string stored = encode("0123456789"); // 11 bytes with its NUL
    EXPECT_EQ(decode(stored, 11), "0123456789");
    // With 10 bytes the 11-byte text does not fit. The output receives the first 9 characters of
    // the stored value ("$$$$" and 5 symbols) and a NUL.
    EXPECT_EQ(decode(stored, 10), stored.substr(0, 9)) << "the stored text, never a cut password";
    EXPECT_EQ(decode(stored, 1), "");
}

// Under AddressSanitizer this walks every cut of a real value and every filler rest. Each decode
// must leave the sentinel alone and return the stored text cut to the output size.
TEST_F(Pwcrypt, EveryRestLengthUpTo88IsSafe) {
    // The rest of a real stored value cut to each length, and filler symbols.
    std::string real = encode(std::string(40, 'k').c_str()).substr(4);
    ASSERT_GE(real.size(), 88u);
    for (size_t r = 0; r <= 88; ++r) {
        for (const std::string &rest : {real.substr(0, r), std::string(r, 'Q')}) {
            std::string stored = "$$$$" + rest;
            // Size r+5 holds the whole stored value (r+4 characters) and its NUL exactly. Sizes 1
            // and 3 force a cut even at r=0.
            for (size_t size : {size_t{1}, size_t{3}, r + 5, size_t{200}}) {
                // For size 1 this is the empty string: only the NUL fits.
                std::string want = stored.substr(0, size - 1);
                ASSERT_EQ(decode(stored, size), want) << "rest " << r << " size " << size;
            }
        }
    }
}

TEST_F(Pwcrypt, ValueOfKeyBDecodesAfterKeyAFailed) {
    // Only key B exists here, so under_b can be read back only with key B.
    ASSERT_EQ(pwcrypt_init(material_b, nullptr, 0), 0);
    std::string under_b = encode("old device");
    // Key A is primary and key B is also given. Decoding falls back to B, while encoding uses A.
    ASSERT_EQ(pwcrypt_init(material_a, material_b, 0), 0);
    EXPECT_EQ(decode(under_b), "old device");
    std::string under_a = encode("new");
    // Dropping key B leaves the value encoded under B unreadable, so it comes back as stored.
    ASSERT_EQ(pwcrypt_init(material_a, nullptr, 0), 0);
    EXPECT_EQ(decode(under_a), "new") << "values are encrypted with key A";
    EXPECT_EQ(decode(under_b), under_b) << "without key B";
}

TEST_F(Pwcrypt, KeysAreReplacedAndFailedAllocationLeavesNone) {
    // Counts only allocations tagged "pwcrypt". One key function holds as many as the setup state,
    // and two hold one more.
    long base = slab_test_live_count("pwcrypt");
    ASSERT_EQ(pwcrypt_init(material_a, material_b, 0), 0);
    EXPECT_EQ(slab_test_live_count("pwcrypt"), base + 1);
    ASSERT_EQ(pwcrypt_init(material_a, nullptr, 0), 0);
    EXPECT_EQ(slab_test_live_count("pwcrypt"), base);
    for (unsigned long n : {1ul, 2ul}) {
        // Fails the first allocation, then the second, inside init with both keys. In both cases
        // init returns -1 and the earlier key is gone too.
        slab_test_fail_nth(n);
        EXPECT_EQ(pwcrypt_init(material_a, material_b, 0), -1);
        slab_test_fail_nth(0);
        EXPECT_EQ(slab_test_live_count("pwcrypt"), base - 1) << "no key left";
        EXPECT_EQ(encode("x"), "<null>");
    }
    // Restores the setup's key so TearDown's total matches the count taken in SetUp.
    ASSERT_EQ(pwcrypt_init(nullptr, nullptr, 0), 0);
}

class PwcryptFile : public Pwcrypt {
protected:
    // A fresh directory per test, so saved files never collide. TearDown removes it.
    void SetUp() override {
        Pwcrypt::SetUp();
        char tmpl[] = "/tmp/pwcrypt.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        path = dir + "/usb.cfg";
    }
    void TearDown() override {
        // Frees the members the test set before the directory goes. The default keys are then
        // restored before the base class checks for leaks.
        PORTCONF_varfree(&root);
        std::filesystem::remove_all(dir);
        ASSERT_EQ(pwcrypt_init(nullptr, nullptr, 0), 0);
        Pwcrypt::TearDown();
    }
    void set(char **field, const char *text) {
        // A failed assertion here returns only from this helper; the test itself goes on.
        ASSERT_EQ(str___set_text(field, text, "test", __LINE__), 0);
    }
    std::string dir, path;
    PORTCONF_root root{};
};

TEST_F(PwcryptFile, EverySecretMemberIsStoredEncryptedAndLoadsDecoded) {
    root.usbhost = PORTCONF_usbhost_alloc();
    set(&root.usbhost->password, "hunter2");
    root.usbhost->users = PORTCONF_storage_user_alloc();
    set(&root.usbhost->users->password, "user pw");
    set(&root.usbhost->users->internet_password, "inet pw");
    root.usbhost->filelinks = PORTCONF_filelink_alloc();
    set(&root.usbhost->filelinks->id, "link id");
    root.webdavclient = PORTCONF_webdavclient_alloc();
    set(&root.webdavclient->username, "dav user");
    set(&root.webdavclient->password, "dav pw");
    ASSERT_EQ(PORTCONF_varsave(path.c_str(), &root), 0);
    std::string text = read_file(path);
    // None of the six secret texts may appear in the saved file.
    for (const char *secret : {"hunter2", "user pw", "inet pw", "link id", "dav user", "dav pw"})
        EXPECT_EQ(text.find(secret), std::string::npos) << secret;
    // A secret member is written as a quoted "$$$$" value.
    EXPECT_NE(text.find("\tpassword = \"$$$$"), std::string::npos);
    PORTCONF_root back{};
    ASSERT_EQ(PORTCONF_varload(path.c_str(), &back), 0);
    EXPECT_STREQ(back.usbhost->password, "hunter2");
    EXPECT_STREQ(back.usbhost->users->internet_password, "inet pw");
    EXPECT_STREQ(back.usbhost->filelinks->id, "link id");
    EXPECT_STREQ(back.webdavclient->username, "dav user");
    PORTCONF_varfree(&back);
}

TEST_F(PwcryptFile, DecodeOnlyRegistersNoEncoderSoClearSecretsAreNotSaved) {
    ASSERT_EQ(pwcrypt_init(nullptr, nullptr, 0), 0);
    root.usbhost = PORTCONF_usbhost_alloc();
    set(&root.usbhost->password, "hunter2");
    ASSERT_EQ(PORTCONF_varsave(path.c_str(), &root), 0);
    // A third argument of 1 leaves decoding working, but saving a secret then writes nothing.
    ASSERT_EQ(pwcrypt_init(nullptr, nullptr, 1), 0);
    PORTCONF_root back{};
    ASSERT_EQ(PORTCONF_varload(path.c_str(), &back), 0);
    EXPECT_STREQ(back.usbhost->password, "hunter2") << "decoding still works";
    std::string before = read_file(path);
    // Saving returns 4, and the file must be byte for byte as before, so no secret reaches disk in
    // clear.
    EXPECT_EQ(PORTCONF_varsave(path.c_str(), &back), 4);
    EXPECT_EQ(read_file(path), before);
    PORTCONF_varfree(&back);
}

// ---- the library's own keys, from the board's variables, against peers ----

class PwcryptPeer : public ::testing::Test {
protected:
    void TearDown() override {
        std::remove(kFixture);
        std::filesystem::remove_all(dir);
    }
    // The board: variable values (absent when not listed).
    void board(const std::map<std::string, std::string> &vars) {
        std::ofstream f(kFixture);
        for (const auto &[name, value] : vars) {
            std::string v;
            for (char c : value)
                v += c == '\n'  ? std::string("\\n")
                     : c == ' ' ? std::string("\\x20")
                                : std::string(1, c);
            f << "env " << name << (v.empty() ? "" : " ") << v << "\n";
        }
    }
    static std::string tool(const std::string &args) {
        // Runs the helper binary and expects exit status 0. It returns the printed value without
        // its line end.
        Result r = run(std::string(PWCRYPT_TOOL_PATH) + " " + args);
        EXPECT_EQ(r.status, 0) << args;
        return r.out;
    }
    std::string tmp(const std::string &name) { return dir + "/" + name; }
    void SetUp() override {
        char tmpl[] = "/tmp/pwpeer.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    std::string dir;
};

struct BoardCase {
    const char *name;
    std::map<std::string, std::string> vars;
    std::string material; // key A's, as the four values are hashed
};

class PwcryptKeyA : public PwcryptPeer, public ::testing::WithParamInterface<BoardCase> {};

TEST_P(PwcryptKeyA, OpensslDecryptsTheStoredValueAndItsCheckWordIsMd5) {
    const BoardCase &c = GetParam();
    board(c.vars);
    const std::string text = "Pa55 w\xC3\xB6rd";
    std::string stored = tool("encode '" + text + "'");
    ASSERT_EQ(stored.substr(0, 4), "$$$$");
    std::ofstream(tmp("b32")) << stored.substr(4) << "\n";
    ASSERT_EQ(run("base32 -d " + tmp("b32") + " > " + tmp("raw")).status, 0);
    std::string raw = read_file(tmp("raw"));
    // A 10-byte text needs a 32-byte record. With the 16-byte IV that makes 48 bytes, and the two
    // zero bytes that complete the last 5-byte group make 50.
    ASSERT_EQ(raw.size(), 50u);
    // 50/16*16 = 48, minus the 16-byte IV, leaves the 32 bytes of the record and drops the
    // padding.
    size_t c_len = raw.size() / 16 * 16 - 16;
    std::ofstream(tmp("ct"), std::ios::binary) << raw.substr(16, c_len);
    std::ofstream(tmp("material"), std::ios::binary) << c.material;
    Result md5 = run("openssl dgst -md5 -r " + tmp("material"));
    ASSERT_EQ(md5.status, 0);
    // The MD5 of the material gives 32 hex digits (16 bytes). Zeros fill the key out to the 32
    // bytes AES-256 needs.
    std::string key = md5.out.substr(0, 32) + std::string(32, '0');
    ASSERT_EQ(run("openssl enc -d -aes-256-cbc -nopad -K " + key + " -iv " +
                  hex(raw.substr(0, 16)) + " -in " + tmp("ct") + " -out " + tmp("pt"))
                  .status,
              0);
    std::string pt = read_file(tmp("pt"));
    ASSERT_EQ(pt.size(), 32u);
    // Bytes 4 to 7 hold the length big-endian. For this 10-byte text plus its NUL that is 11.
    size_t len = (size_t(uint8_t(pt[4])) << 24) | (size_t(uint8_t(pt[5])) << 16) |
                 (size_t(uint8_t(pt[6])) << 8) | uint8_t(pt[7]);
    EXPECT_EQ(len, text.size() + 1);
    EXPECT_EQ(pt.substr(8, len), text + '\0');
    EXPECT_EQ(pt[8 + len], '\0');
    std::ofstream(tmp("rest"), std::ios::binary) << pt.substr(4);
    Result check = run("openssl dgst -md5 -r " + tmp("rest"));
    // The first 4 bytes of the record must be the first 4 bytes of the MD5 of the rest of the
    // record.
    EXPECT_EQ(check.out.substr(0, 8), hex(pt.substr(0, 4)));
    EXPECT_EQ(tool("decode '" + stored + "' 256"), text) << "and the library reads it back";
}

INSTANTIATE_TEST_SUITE_P(
    Boards, PwcryptKeyA,
    ::testing::Values(BoardCase{"all_four",
                                {{"maca", "00:1A:4F:00:00:01"},
                                 {"SerialNumber", "S123"},
                                 {"webgui_pass", "gui"},
                                 {"wlan_key", "wlan"}},
                                "00:1A:4F:00:00:01\nS123\nguiwlan"},
                      BoardCase{"line_feeds_and_absent",
                                {{"maca", ""}, {"SerialNumber", "S9\n"}, {"wlan_key", "k\n"}},
                                "\nS9\nk\n"},
                      BoardCase{"no_board", {}, ""}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(PwcryptPeer, RecordOfPythonUnderKeyBDecodes) {
    board({{"maca", "00:1A:4F:00:00:02"},
           {"SerialNumber", "S42"},
           {"webgui_pass", "x"},
           {"wlan_key", "y"}});
    // The peer script is given the two variables in hex and prints a stored value encoded under
    // key B.
    Result py = run(std::string(PYTHON3 " ") + PEER_SCRIPT + " " + hex("00:1A:4F:00:00:02") + " " +
                    hex("S42") + " -- 'old device pw'");
    ASSERT_EQ(py.status, 0) << py.out;
    ASSERT_EQ(py.out.substr(0, 4), "$$$$");
    // The 13-character password must give stored_length(13): a 32-byte record and 84 symbols.
    EXPECT_EQ(py.out.size(), stored_length(13));
    EXPECT_EQ(tool("decode '" + py.out + "' 256"), "old device pw");
    // Another board's key B does not decode it: the value stays as stored.
    board({{"maca", "00:1A:4F:00:00:03"}, {"SerialNumber", "S42"}});
    EXPECT_EQ(tool("decode '" + py.out + "' 256"), py.out);
}
