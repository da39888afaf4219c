// String, time, Base64, compression and system helpers, checked against
// independent peers (coreutils base64, Python's base64 and zlib) where one exists.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <testproc/process.h>

#include "console_capture.h"
#include "radiodcommon/bin_coding.h"
#include "radiodcommon/sysprt.h"
#include "radiodcommon/time_util.h"
#include "radiodcommon/util.h"
#include "radiodcommon/util_str.h"

namespace {

using rdc_test::read_file;
using rdc_test::SinkRecord;

// Interpreter path from the PYTHON3 macro, used to run Python's base64 and zlib as independent
// peers.
const std::string kPython = PYTHON3;

// The output of a shell command that is to succeed.
std::string run(const std::string &cmd) {
    // A non-zero exit status only records a test failure; the captured standard output is returned
    // either way, so the comparison that follows still runs.
    testproc::Ran r = testproc::run_shell(cmd);
    EXPECT_EQ(r.status, 0) << cmd << ": " << r.err;
    return r.out;
}

void write_bytes(const std::string &path, const std::vector<unsigned char> &data) {
    // Binary mode and the default truncation make the file hold exactly these bytes, even when an
    // earlier, longer run used the same path.
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char *>(data.data()),
              static_cast<std::streamsize>(data.size()));
}

// The same seed gives the same bytes, so any failure can be reproduced; compressible data draws
// from a nine-character pool of three letters so zlib can shrink it, while the default spans all
// 256 byte values.
std::vector<unsigned char> random_bytes(size_t n, unsigned seed, bool compressible = false) {
    std::mt19937 rng(seed);
    std::vector<unsigned char> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = compressible ? static_cast<unsigned char>("abcabcabd"[rng() % 9])
                            : static_cast<unsigned char>(rng());
    return v;
}

// Fixture that routes every sysprt message into SinkRecord so that tests can check what the code
// under test logged.
class UtilTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(rdc_test::capture_console());
        // The sink is installed and the record reset before each test, so logged() sees only that
        // test's messages; TearDown removes the sink again.
        sysprt_init(SinkRecord::sink);
        SinkRecord::reset();
    }
    void TearDown() override { sysprt_deinit(); }
    // Matches substrings, so callers can check the fixed part of a message while ignoring any
    // prefix the logger adds.
    static bool logged(const std::string &part) {
        for (auto &m : SinkRecord::messages())
            if (m.find(part) != std::string::npos)
                return true;
        return false;
    }
};

// ---- bounded strings ----

TEST_F(UtilTest, SnprintfTracksPositionAndStopsAtLastByte) {
    char buf[8];
    size_t pos = 0;
    // Eight bytes hold seven characters and a NUL. The ten-character text is cut to seven, pos
    // stops at the last byte and the 0 result reports the truncation. A further write then finds
    // no room at all.
    EXPECT_EQ(util_str_snprintf(&pos, buf, sizeof buf, "%s", "abcdefghij"), 0);
    EXPECT_STREQ(buf, "abcdefg");
    EXPECT_EQ(pos, 7u);
    EXPECT_EQ(util_str_snprintf(&pos, buf, sizeof buf, "%s", "x"), 0);
    EXPECT_STREQ(buf, "abcdefg");
    EXPECT_EQ(pos, 7u);

    pos = 0;
    // A result of 1 means the whole text fitted. Each call appends at pos, so 12 and then -ab give
    // 12-ab with pos 5.
    EXPECT_EQ(util_str_snprintf(&pos, buf, sizeof buf, "%d", 12), 1);
    EXPECT_EQ(util_str_snprintf(&pos, buf, sizeof buf, "-%s", "ab"), 1);
    EXPECT_STREQ(buf, "12-ab");
    EXPECT_EQ(pos, 5u);
    EXPECT_EQ(util_str_snprintf(&pos, buf, sizeof buf, "%s", "cd"), 1); // exactly fills
    EXPECT_EQ(pos, 7u);
    // A position past the buffer's end writes nothing and leaves pos unchanged.
    pos = 9;
    EXPECT_EQ(util_str_snprintf(&pos, buf, sizeof buf, "x"), 0);
    EXPECT_EQ(pos, 9u);
    // Without a position pointer the write starts at the head of the buffer.
    EXPECT_EQ(util_str_snprintf(nullptr, buf, sizeof buf, "%s", "new"), 1);
    EXPECT_STREQ(buf, "new");
    EXPECT_EQ(util_str_snprintf(&pos, nullptr, 8, "x"), 0);
}

TEST_F(UtilTest, StrncpyCopiesBelowRemainingSizeAndLimit) {
    char buf[32];
    std::string src(40, 'q');
    // Returns the new end position, counted from 0 when no position pointer is given. The copy
    // stops one byte short of the 32-byte buffer, so 31 of the 40 characters land.
    EXPECT_EQ(util_str_strncpy(nullptr, buf, sizeof buf, src.c_str(), 32), 31u);
    EXPECT_EQ(std::strlen(buf), 31u);

    size_t pos = 0;
    EXPECT_EQ(util_str_strncpy(&pos, buf, sizeof buf, "hello", 3), 3u);
    // Each call appends at pos and advances it: 3 characters of hello, then all 6 of -world
    // because the limit of 100 exceeds them, which gives position 9.
    EXPECT_EQ(util_str_strncpy(&pos, buf, sizeof buf, "-world", 100), 9u);
    EXPECT_STREQ(buf, "hel-world");
    EXPECT_EQ(pos, 9u);
    // A position equal to the buffer size is returned unchanged. At 30, only one character of xyz
    // fits before the closing NUL at index 31.
    pos = 32;
    EXPECT_EQ(util_str_strncpy(&pos, buf, sizeof buf, "x", 1), 32u);
    pos = 30;
    EXPECT_EQ(util_str_strncpy(&pos, buf, sizeof buf, "xyz", 3), 31u);
    EXPECT_EQ(buf[31], '\0');
    pos = 4;
    // A null source copies nothing and returns the old position.
    EXPECT_EQ(util_str_strncpy(&pos, buf, sizeof buf, nullptr, 3), 4u);
}

TEST_F(UtilTest, ValidateExternAcceptsOnlyShortGraphicText) {
    struct Case {
        const char *text;
        size_t limit;
        bool ok;
    };
    // Text is accepted only when it is non-null, shorter than the limit (abc passes at 4, abcd
    // fails) and made of printable non-space characters. Space, tab and DEL all fail, and a zero
    // limit rejects even empty text.
    const Case cases[] = {{"abc", 4, true},     {"abcd", 4, false},  {"a b", 10, false},
                          {"", 1, true},        {"a\tb", 10, false}, {"x\x7f", 10, false},
                          {nullptr, 10, false}, {"abc", 0, false}};
    for (const Case &c : cases)
        EXPECT_EQ(util_str_validate_extern(c.text, c.limit) != nullptr, c.ok)
            << (c.text ? c.text : "NULL");
}

TEST_F(UtilTest, DupExtReusesFittingBufferElseReplacesIt) {
    char *buf = nullptr;
    size_t size = 0;
    // Sizes count the NUL, so hello needs 6 bytes. With a null buffer and size 0, a new buffer is
    // allocated.
    ASSERT_EQ(util_str_dup_ext(nullptr, "hello", 0, &buf, &size), 0);
    EXPECT_STREQ(buf, "hello");
    EXPECT_EQ(size, 6u);
    char *first = buf;
    // hi needs 3 bytes, which fit in the 6 already held, so the same buffer is kept and the
    // recorded size stays 6.
    ASSERT_EQ(util_str_dup_ext(nullptr, "hi", size, &buf, &size), 0);
    EXPECT_EQ(buf, first);
    EXPECT_EQ(size, 6u);
    // 14 bytes do not fit in 6, so the buffer is replaced and the caller's pointer and size are
    // updated.
    ASSERT_EQ(util_str_dup_ext(nullptr, "a longer text", size, &buf, &size), 0);
    EXPECT_STREQ(buf, "a longer text");
    EXPECT_EQ(size, 14u);
    // A null source stores an empty string, and the size pointer may be null.
    ASSERT_EQ(util_str_dup_ext(nullptr, nullptr, size, &buf, nullptr), 0);
    EXPECT_STREQ(buf, "");
    // Without a buffer pointer nothing can be handed back, so the call fails with -EINVAL.
    EXPECT_EQ(util_str_dup_ext(nullptr, "x", 0, nullptr, &size), -EINVAL);
    std::free(buf);
}

TEST_F(UtilTest, BuilderTurnsInvalidAtFirstTruncation) {
    // A capacity of 4 holds three characters and the NUL.
    util_str_buffer *b = util_str_buffer_create(4);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(util_str_buffer_snprintf(b, "%s", "abc"), 1);
    EXPECT_EQ(util_str_buffer_is_valid(b), 1);
    // d does not fit, so the append fails and the builder becomes invalid.
    EXPECT_EQ(util_str_buffer_snprintf(b, "%s", "d"), 0);
    EXPECT_EQ(util_str_buffer_is_valid(b), 0);
    // Once the builder is invalid, every append fails, even an empty one, and the earlier text is
    // kept.
    EXPECT_EQ(util_str_buffer_snprintf(b, "%s", ""), 0);
    EXPECT_STREQ(util_str_buffer_get_buffer(b), "abc");
    util_str_buffer_destroy(b);

    b = util_str_buffer_create(6);
    // The length limit cuts abcdef to ab; xyz then fits whole and fills 5 of the 6 bytes.
    EXPECT_EQ(util_str_buffer_strncat(b, "abcdef", 2), 1);
    EXPECT_EQ(util_str_buffer_strncat(b, "xyz", 10), 1);
    EXPECT_STREQ(util_str_buffer_get_buffer(b), "abxyz");
    EXPECT_EQ(util_str_buffer_strncat(b, "q", 1), 0); // full
    EXPECT_EQ(util_str_buffer_is_valid(b), 0);
    util_str_buffer_destroy(b);

    b = util_str_buffer_create(5);
    // An overlong append keeps the four characters that fit and still reports failure.
    EXPECT_EQ(util_str_buffer_strncat(b, "abcdefgh", 100), 0);
    EXPECT_STREQ(util_str_buffer_get_buffer(b), "abcd");
    util_str_buffer_destroy(b);
    // A zero capacity is refused outright.
    EXPECT_EQ(util_str_buffer_create(0), nullptr);
}

// ---- time stamps ----

TEST_F(UtilTest, TimeStampArithmeticNormalises) {
    struct Case {
        time_util_tstamp in, out;
    };
    // The third case traces the borrow: -2500000 usec moves -2 into seconds and leaves -500000,
    // which one more borrow lifts to sec -3, usec 500000.
    const Case cases[] = {{{1, -1}, {0, 999999}},
                          {{0, 2500000}, {2, 500000}},
                          {{0, -2500000}, {-3, 500000}},
                          {{5, 0}, {5, 0}},
                          {{-1, 1000000}, {0, 0}}};
    for (const Case &c : cases) {
        time_util_tstamp t = c.in;
        time_util_normalize(&t);
        EXPECT_EQ(t.sec, c.out.sec) << c.in.sec << "," << c.in.usec;
        EXPECT_EQ(t.usec, c.out.usec) << c.in.sec << "," << c.in.usec;
    }
    time_util_tstamp a{2, 700000}, b{1, 800000}, r{};
    // 2.7 + 1.8 sums to sec 3, usec 1500000, which normalizes to sec 4, usec 500000.
    time_util_add(&a, &b, &r);
    EXPECT_EQ(r.sec, 4);
    EXPECT_EQ(r.usec, 500000);
    // 1.8 - 2.7 is -0.9, stored as sec -1 plus usec 100000 because usec stays non-negative.
    time_util_sub(&b, &a, &r);
    EXPECT_EQ(r.sec, -1);
    EXPECT_EQ(r.usec, 100000);
    EXPECT_EQ(time_util_tstamp_cmp(&a, &b), 1);
    EXPECT_EQ(time_util_tstamp_cmp(&b, &a), -1);
    EXPECT_EQ(time_util_tstamp_cmp(&a, &a), 0);
    EXPECT_DOUBLE_EQ(time_util_tstamp_to_double(&a), 2.7);
    EXPECT_DOUBLE_EQ(time_util_tstamp_to_double(nullptr), 0.0);
    EXPECT_EQ(time_util_is_set(&a), 1);
    time_util_clear(&a);
    EXPECT_EQ(time_util_is_set(&a), 0);
    // A null operand makes add return without touching the result.
    time_util_add(nullptr, &b, &r); // nothing happens
}

TEST_F(UtilTest, NowIsMonotonicAndNormalised) {
    time_util_tstamp t1{}, t2{};
    ASSERT_EQ(time_util_now(&t1), 0);
    ASSERT_EQ(time_util_now(&t2), 0);
    // Two readings taken in order never go backwards, and usec stays within one second.
    EXPECT_LE(time_util_tstamp_cmp(&t1, &t2), 0);
    EXPECT_GE(t1.usec, 0);
    EXPECT_LT(t1.usec, 1000000);
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // The stamp follows CLOCK_MONOTONIC, so its seconds match a direct reading to within one.
    EXPECT_NEAR(t2.sec, ts.tv_sec, 1);
}

// ---- Base64 ----

std::string encode(const std::vector<unsigned char> &data) {
    // Encoded text takes 4 characters for each started group of 3 bytes. The extra 8 leave room
    // for padding and the trailing NUL; for example, 1 byte needs 4 characters plus the NUL, and
    // gets 9 bytes.
    std::vector<char> out(data.size() * 4 / 3 + 8);
    size_t size = out.size();
    EXPECT_EQ(bin_coding_b64_encode_buffer(data.data(), data.size(), out.data(), &size), 0);
    // On success, size is overwritten with the number of characters written, not counting the NUL.
    return std::string(out.data(), size);
}

TEST_F(UtilTest, Base64MatchesRfc4648Vectors) {
    // Known vectors for one to six input bytes, covering two, one and zero padding characters.
    const std::pair<const char *, const char *> vectors[] = {
        {"f", "Zg=="},        {"fo", "Zm8="},        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}};
    for (auto [in, out] : vectors)
        EXPECT_EQ(encode(std::vector<unsigned char>(in, in + std::strlen(in))), out);
}

TEST_F(UtilTest, Base64EncodingMatchesCoreutilsAndPython) {
    // Lengths 1, 2 and 3 give each padding case. Lengths 95 to 97 straddle 96 bytes, which encode
    // to exactly one 128-character chunk, and 1000 and 4099 span several chunks.
    for (size_t n : {size_t{1}, size_t{2}, size_t{3}, size_t{95}, size_t{96}, size_t{97},
                     size_t{1000}, size_t{4099}}) {
        auto data = random_bytes(n, static_cast<unsigned>(n));
        write_bytes("/var/tmp/b64.bin", data);
        std::string ours = encode(data);
        // -w0 turns off line wrapping, so coreutils emits one unbroken line like ours.
        EXPECT_EQ(ours, run("/usr/bin/base64 -w0 /var/tmp/b64.bin")) << n;
        EXPECT_EQ(ours, run(kPython + " -c \"import base64,sys;"
                                      "sys.stdout.write(base64.b64encode(open('/var/tmp/"
                                      "b64.bin','rb').read()).decode())\""))
            << n;
        std::FILE *f = std::fopen("/var/tmp/b64.txt", "w");
        size_t count = 0;
        // The stream encoder must write the same text and report its character count.
        ASSERT_EQ(bin_coding_b64_encode_file(data.data(), data.size(), &count, f), 0);
        std::fclose(f);
        EXPECT_EQ(count, ours.size());
        EXPECT_EQ(read_file("/var/tmp/b64.txt"), ours);
    }
}

TEST_F(UtilTest, Base64BufferWithoutRoomForNulIsTooSmall) {
    auto data = random_bytes(30, 1); // 40 characters
    char out[64];
    // 40 characters plus the NUL need 41 bytes, so a size of 40 is refused and a size of 41 is
    // accepted.
    size_t size = 40;
    EXPECT_EQ(bin_coding_b64_encode_buffer(data.data(), data.size(), out, &size),
              RDC_ERR_BUFFER_TOO_SMALL);
    EXPECT_TRUE(logged(": Output buffer to small."));
    size = 41;
    EXPECT_EQ(bin_coding_b64_encode_buffer(data.data(), data.size(), out, &size), 0);
    EXPECT_EQ(size, 40u);
    EXPECT_EQ(out[40], '\0');

    // Past the first 128-character chunk: the chunks that fitted stay written.
    auto big = random_bytes(200, 2); // 268 characters
    std::vector<char> out2(200);
    size = out2.size();
    EXPECT_EQ(bin_coding_b64_encode_buffer(big.data(), big.size(), out2.data(), &size),
              RDC_ERR_BUFFER_TOO_SMALL);
    // 200 bytes hold one 128-character chunk and its NUL but not a second chunk of 128, so 128 is
    // reported.
    EXPECT_EQ(size, 128u);
    EXPECT_EQ(std::string(out2.data()), encode(big).substr(0, 128));
}

TEST_F(UtilTest, Base64RejectsBadParameters) {
    char out[8];
    size_t size = sizeof out;
    // A zero length, a null input and a zero output size each fail with -EINVAL. The file encoder
    // also needs both a stream and a count pointer.
    EXPECT_EQ(bin_coding_b64_encode_buffer("a", 0, out, &size), -EINVAL);
    EXPECT_TRUE(logged(": Invalid parameter (in="));
    EXPECT_EQ(bin_coding_b64_encode_buffer(nullptr, 1, out, &size), -EINVAL);
    size = 0;
    EXPECT_EQ(bin_coding_b64_encode_buffer("a", 1, out, &size), -EINVAL);
    size_t count;
    EXPECT_EQ(bin_coding_b64_encode_file("a", 1, &count, nullptr), -EINVAL);
    EXPECT_EQ(bin_coding_b64_encode_file("a", 1, nullptr, stdout), -EINVAL);
    // The decoder needs an output stream and an input length that is a multiple of 4, so the
    // three-character Zg= is refused.
    EXPECT_EQ(bin_coding_b64_decode("Zg==", 4, &count, nullptr), -EINVAL);
    EXPECT_TRUE(logged(": No out stream specified."));
    std::FILE *f = std::tmpfile();
    EXPECT_EQ(bin_coding_b64_decode("Zg=", 3, &count, f), -EINVAL);
    EXPECT_TRUE(logged(": Invalid input_length."));
    std::fclose(f);
}

// The decoder writes bytes to a stream, so a temporary file is rewound and read back byte by byte;
// length receives the number of decoded bytes.
std::vector<unsigned char> decode(const std::string &text, size_t *length) {
    std::FILE *f = std::tmpfile();
    EXPECT_EQ(bin_coding_b64_decode(text.data(), text.size(), length, f), 0);
    std::vector<unsigned char> out;
    std::rewind(f);
    int c;
    while ((c = std::fgetc(f)) != EOF)
        out.push_back(static_cast<unsigned char>(c));
    std::fclose(f);
    return out;
}

TEST_F(UtilTest, Base64DecodesWhatPythonEncoded) {
    // 128, 129 and 130 leave remainders of 2, 0 and 1 modulo 3, so Python's text covers every
    // padding case; 5000 spans many chunks.
    for (size_t n :
         {size_t{1}, size_t{2}, size_t{3}, size_t{128}, size_t{129}, size_t{130}, size_t{5000}}) {
        auto data = random_bytes(n, static_cast<unsigned>(n + 7));
        write_bytes("/var/tmp/b64.bin", data);
        std::string text = run(
            kPython +
            " -c \"import base64,sys;"
            "sys.stdout.write(base64.b64encode(open('/var/tmp/b64.bin','rb').read()).decode())\"");
        size_t length = 0;
        EXPECT_EQ(decode(text, &length), data) << n;
        EXPECT_EQ(length, n);
    }
    // length starts at 99 to show that each decode overwrites it. Empty text decodes to no bytes
    // and sets length to 0.
    size_t length = 99;
    EXPECT_EQ(decode("Zm8=", &length), (std::vector<unsigned char>{'f', 'o'}));
    EXPECT_EQ(length, 2u);
    EXPECT_TRUE(decode("", &length).empty());
    EXPECT_EQ(length, 0u);
}

// ---- compression ----

std::string py_inflate(const std::string &path) {
    // zlib.decompress with default settings needs the zlib header and checksum, so this checks the
    // stream format as well as the bytes.
    return run(kPython +
               " -c \"import zlib,sys;"
               "sys.stdout.buffer.write(zlib.decompress(open('" +
               path + "','rb').read()))\"");
}

TEST_F(UtilTest, CompressedBufferInflatesWithPythonZlib) {
    // Sizes include empty input and values on either side of 16384, each tried in both
    // compressible and random form.
    for (size_t n : {size_t{0}, size_t{100}, size_t{16384}, size_t{16385}, size_t{100000}}) {
        for (bool compressible : {true, false}) {
            auto data = random_bytes(n, static_cast<unsigned>(n), compressible);
            // Random data barely shrinks, so the output buffer gets n plus 1% plus 64 bytes of
            // room.
            std::vector<unsigned char> out(n + n / 100 + 64);
            size_t size = out.size();
            ASSERT_EQ(util_compress_buffer(data.data(), data.size(), out.data(), &size, 6), 0) << n;
            // size now holds the stream's real length, so only those bytes are handed to Python.
            out.resize(size);
            write_bytes("/var/tmp/z.bin", out);
            EXPECT_EQ(py_inflate("/var/tmp/z.bin"), std::string(data.begin(), data.end())) << n;
        }
    }
}

TEST_F(UtilTest, CompressBufferThatFillsUpIsTooSmall) {
    // Random data cannot fit in 20000 bytes, and the failure reports size 0 rather than a partial
    // length.
    auto data = random_bytes(50000, 3);
    std::vector<unsigned char> out(20000);
    size_t size = out.size();
    EXPECT_EQ(util_compress_buffer(data.data(), data.size(), out.data(), &size, 6),
              RDC_ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(size, 0u);
    // Exactly the needed size is enough.
    std::vector<unsigned char> big(60000);
    size = big.size();
    ASSERT_EQ(util_compress_buffer(data.data(), data.size(), big.data(), &size, 6), 0);
    // Level 6 output is deterministic, so the length found here is exactly what the following
    // calls need.
    std::vector<unsigned char> fit(size);
    size_t exact = size - 1; // one byte short of the whole stream
    ASSERT_EQ(util_compress_buffer(data.data(), data.size(), fit.data(), &exact, 6),
              RDC_ERR_BUFFER_TOO_SMALL);
    exact = fit.size();
    // With exactly that room the call succeeds and reports the same length.
    EXPECT_EQ(util_compress_buffer(data.data(), data.size(), fit.data(), &exact, 6), 0);
    EXPECT_EQ(exact, size);
    size = big.size();
    // A level outside zlib's range fails with RDC_FAIL_GENERAL and size 0.
    EXPECT_EQ(util_compress_buffer(data.data(), data.size(), big.data(), &size, 42),
              RDC_FAIL_GENERAL);
    EXPECT_EQ(size, 0u);
}

TEST_F(UtilTest, CompressedFileInflatesWithPythonZlib) {
    for (size_t n : {size_t{0}, size_t{16384}, size_t{70000}}) {
        auto data = random_bytes(n, 9, true);
        write_bytes("/var/tmp/plain.bin", data);
        // Level 9 on compressible data; even empty input must give a stream that Python accepts.
        ASSERT_EQ(util_compress_file("/var/tmp/plain.bin", "/var/tmp/plain.z", 9), 0);
        EXPECT_EQ(py_inflate("/var/tmp/plain.z"), std::string(data.begin(), data.end())) << n;
    }
    // A missing input, an output in a missing directory and an invalid level each fail with
    // RDC_FAIL_GENERAL; the first also logs the errno text.
    EXPECT_EQ(util_compress_file("/var/tmp/missing", "/var/tmp/out.z", 6), RDC_FAIL_GENERAL);
    EXPECT_TRUE(logged(": Opening '/var/tmp/missing' failed, reason: No such file or directory"));
    EXPECT_EQ(util_compress_file("/var/tmp/plain.bin", "/var/tmp/nodir/out.z", 6),
              RDC_FAIL_GENERAL);
    EXPECT_EQ(util_compress_file("/var/tmp/plain.bin", "/var/tmp/out.z", 42), RDC_FAIL_GENERAL);
}

// ---- time texts ----

class TimeZone {
public:
    // Sets TZ for one scope and calls tzset so the C library rereads it. had_ tells an unset TZ
    // apart from one set to an empty value, so the destructor can restore either case exactly.
    explicit TimeZone(const char *tz) {
        const char *old = std::getenv("TZ");
        had_ = old != nullptr;
        if (had_)
            old_ = old;
        ::setenv("TZ", tz, 1);
        ::tzset();
    }
    ~TimeZone() {
        if (had_)
            ::setenv("TZ", old_.c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }

private:
    bool had_ = false;
    std::string old_;
};

std::string logstr(time_t t) {
    char buf[UTIL_LOGSTR_SIZE];
    // Filling with X means the result only matches when the call writes the whole text including
    // its NUL.
    std::memset(buf, 'X', sizeof buf);
    return util_time_to_logstr(&t, buf);
}

TEST_F(UtilTest, UptimeLogTimeReadsTheSameInEveryZone) {
    struct Case {
        time_t t;
        const char *text;
    };
    // Small values print as elapsed years, months, days and time since the epoch in UTC, tagged
    // [up]. For example, 40 days reaches February 10, printed as month 01 day 09. The zone loop
    // shows that no offset is applied.
    const Case cases[] = {{3723, "00000000-010203[up]"},
                          {0, "00000000-000000[up]"},
                          {3 * 86400 + 3723, "00000003-010203[up]"},
                          {40 * 86400, "00000109-000000[up]"},
                          {946681199, "00291130-225959[up]"}};
    for (const char *zone : {"UTC", "CET-1", "IST-5:30", "PST8"}) {
        TimeZone tz(zone);
        for (const Case &c : cases)
            EXPECT_EQ(logstr(c.t), c.text) << zone << " " << c.t;
    }
}

TEST_F(UtilTest, CalendarLogTimeUsesLocalZone) {
    {
        TimeZone tz("UTC");
        // From 946681200 on, the time prints as the local calendar date: 1700000000 reads 22:13:20
        // in UTC and an hour later in CET-1.
        EXPECT_EQ(logstr(1700000000), "20231114-221320");
        EXPECT_EQ(logstr(946684800), "20000101-000000");
        EXPECT_EQ(logstr(946681200), "19991231-230000"); // first second of the calendar form
    }
    {
        TimeZone tz("CET-1");
        EXPECT_EQ(logstr(1700000000), "20231114-231320");
    }
    // A negative time gives an empty string, and null arguments give null.
    EXPECT_EQ(logstr(-5), "");
    EXPECT_EQ(util_time_to_logstr(nullptr, nullptr), nullptr);
}

TEST_F(UtilTest, CurrentTimestampShowsTimeOfDayAndBootTime) {
    std::string text = util_current_timestamp_get();
    EXPECT_TRUE(std::regex_match(text, std::regex("\\d\\d:\\d\\d\\.\\d\\d/\\[\\d{4,}\\.\\d{3}\\]")))
        << text;
    int s = -1, ms = -1;
    // Milliseconds come out in steps of 10, and the total must agree with /proc/uptime within two
    // seconds.
    ASSERT_EQ(util_get_boottime(&s, &ms), 0);
    double up = std::stod(read_file("/proc/uptime"));
    EXPECT_NEAR(s + ms / 1000.0, up, 2.0);
    EXPECT_EQ(ms % 10, 0);
    // Without a millisecond pointer the call fails with -1 and zeroes the seconds.
    EXPECT_EQ(util_get_boottime(&s, nullptr), -1);
    EXPECT_EQ(s, 0);
    EXPECT_GE(util_get_uptime(), 0);
}

// ---- system ----

TEST_F(UtilTest, RandomSeedingAndBytes) {
    // Repeated init succeeds, and random bytes are still produced after deinit.
    EXPECT_EQ(util_init(), 0);
    EXPECT_EQ(util_init(), 0);
    util_deinit();
    unsigned char a[32] = {}, zero[32] = {};
    EXPECT_EQ(util_random_bytes(a, sizeof a), 1);
    EXPECT_NE(std::memcmp(a, zero, sizeof a), 0);
    EXPECT_GE(util_random(), 0);
    // A null buffer returns 0, whereas success returns 1.
    EXPECT_EQ(util_random_bytes(nullptr, 4), 0);
}

TEST_F(UtilTest, FileQueries) {
    write_bytes("/var/tmp/sized", std::vector<unsigned char>(1234, 1));
    // Directories and device nodes count as existing, not just regular files.
    EXPECT_EQ(util_file_exists("/var/tmp/sized"), 1);
    EXPECT_EQ(util_file_exists("/var/tmp"), 1);
    EXPECT_EQ(util_file_exists("/dev/null"), 1);
    EXPECT_EQ(util_file_exists("/var/tmp/none"), 0);
    EXPECT_EQ(util_file_exists(nullptr), 0);
    EXPECT_EQ(util_get_file_size("/var/tmp/sized"), 1234);
    // A missing file gives -1 and logs the errno text.
    EXPECT_EQ(util_get_file_size("/var/tmp/none"), -1);
    EXPECT_TRUE(
        logged(": Failed to get file size of '/var/tmp/none', reason: No such file or directory"));
}

// Counts /proc/self/fd entries other than . and ..; the descriptor that opendir holds is among
// them.
int count_fd_entries() {
    DIR *d = ::opendir("/proc/self/fd");
    int n = 0;
    while (dirent *e = ::readdir(d))
        if (e->d_name[0] != '.')
            ++n;
    ::closedir(d);
    return n;
}

// Writes the listing to a temporary stream and returns its lines; the stream's own descriptor is
// open during the listing, so it appears there. As the tests show, range 0 lists every descriptor,
// a negative range the last few and a positive range the first few.
std::vector<std::string> listing(int range, int **list, int *count) {
    std::FILE *out = std::tmpfile();
    EXPECT_EQ(util_get_used_fds(range, list, count, nullptr, nullptr, out), 0);
    std::rewind(out);
    std::vector<std::string> lines;
    char buf[512];
    while (std::fgets(buf, sizeof buf, out))
        lines.emplace_back(buf);
    std::fclose(out);
    return lines;
}

TEST_F(UtilTest, DescriptorCountAndListing) {
    // Both counts are expected to agree; the pipe's two ends and the directory then add 3.
    int base = util_get_used_fd_count();
    EXPECT_EQ(base, count_fd_entries());
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    int extra = ::open("/var/tmp", O_RDONLY | O_DIRECTORY);
    EXPECT_EQ(util_get_used_fd_count(), base + 3);

    int *list = nullptr, count = -1;
    auto all = listing(0, &list, &count);
    ASSERT_GT(count, 3);
    // One header line precedes one line per listed descriptor, and the listing marks the /proc
    // directory descriptor it opens for itself.
    EXPECT_EQ(all.size(), static_cast<size_t>(count) + 1);
    EXPECT_EQ(all[0], "Current FDs in use: \n");
    bool saw_own = false;
    for (auto &l : all)
        saw_own |= l.find("(Info: -- proc dir fd used by this check -- [") != std::string::npos;
    EXPECT_TRUE(saw_own);
    // Entry 0 is descriptor 0, marked with a not-available note.
    EXPECT_NE(std::string(all[1]).find("  fd[0]: 0, (Info: -- not available -- ["),
              std::string::npos)
        << all[1];
    std::free(list);

    int *last = nullptr, last_count = 0;
    // -2 selects the last two descriptors; their lines carry their index in the full listing and
    // the values returned in last.
    auto tail = listing(-2, &last, &last_count);
    ASSERT_EQ(last_count, 2);
    ASSERT_EQ(tail.size(), 3u);
    int total = count_fd_entries() + 1; // as the listing counts, with its tmpfile and its own
    EXPECT_EQ(tail[1].rfind(
                  "  fd[" + std::to_string(total - 2) + "]: " + std::to_string(last[0]) + ", ", 0),
              0u)
        << tail[1];
    EXPECT_EQ(tail[2].rfind(
                  "  fd[" + std::to_string(total - 1) + "]: " + std::to_string(last[1]) + ", ", 0),
              0u)
        << tail[2];
    std::free(last);

    int *first = nullptr, first_count = 0;
    // 2 selects the first two descriptors, starting at descriptor 0.
    auto head = listing(2, &first, &first_count);
    ASSERT_EQ(first_count, 2);
    EXPECT_EQ(head.size(), 3u);
    EXPECT_EQ(first[0], 0);
    std::free(first);

    // A list pointer without a count pointer fails with -1.
    EXPECT_EQ(util_get_used_fds(0, &list, nullptr, nullptr, nullptr, nullptr), -1);
    ::close(fds[0]);
    ::close(fds[1]);
    ::close(extra);
}

TEST_F(UtilTest, DescriptorListingGoesToLoggerWithoutStream) {
    // Without an output stream each line goes to the log sink as its own message: the header and,
    // for range 1, descriptor 0.
    ASSERT_EQ(util_get_used_fds(1, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
    ASSERT_EQ(SinkRecord::messages().size(), 2u);
    EXPECT_EQ(SinkRecord::messages()[0], "Current FDs in use: \n");
    EXPECT_EQ(SinkRecord::messages()[1].rfind("  fd[0]: 0, (Info: ", 0), 0u);
}

TEST_F(UtilTest, BlockingModeIsSwitched) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // Each helper switches O_NONBLOCK, and the flag is checked directly with F_GETFL.
    ASSERT_EQ(util_set_nonblocking(fds[0]), 0);
    EXPECT_TRUE(::fcntl(fds[0], F_GETFL) & O_NONBLOCK);
    ASSERT_EQ(util_set_blocking(fds[0]), 0);
    EXPECT_FALSE(::fcntl(fds[0], F_GETFL) & O_NONBLOCK);
    ::close(fds[0]);
    ::close(fds[1]);
    // An invalid descriptor makes fcntl fail; the helper returns -1 and logs the errno text.
    EXPECT_EQ(util_set_nonblocking(-1), -1);
    EXPECT_TRUE(logged(": Calling fcntl failed, reason: Bad file descriptor."));
}

} // namespace
