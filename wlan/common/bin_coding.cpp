/*
 * Base64 encoding into a caller buffer or a FILE stream, and decoding from text into a stream. A
 * shared template encoder builds output in a fixed chunk and hands each full or final chunk to a
 * callback, so the buffer and stream variants differ only in where chunks go. Decoding likewise
 * collects bytes in a chunk and writes them with the same helper, which logs write failures.
 */
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "radiodcommon/bin_coding.h"
#include "radiodcommon/sysprt.h"

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// 128 is a multiple of 4 and 129 a multiple of 3, so each chunk fills exactly at the end of a
// whole 4-character or 3-byte group, and the equality checks below catch it.
constexpr size_t kEncodeChunk = 128; // characters
constexpr size_t kDecodeChunk = 129; // bytes

constexpr std::array<unsigned char, 256> make_decode_table() {
    std::array<unsigned char, 256> t{}; // characters outside the alphabet count as 0
    for (unsigned i = 0; i < 64; ++i)
        t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<unsigned char>(i);
    return t;
}
constexpr auto kDecode = make_decode_table();

// Encodes the input in chunks of at most 128 characters, handing each chunk
// to emit(chunk, length), which answers 0 or an error result.
template <typename Emit>
int encode(const unsigned char *in, size_t length, Emit emit) {
    char chunk[kEncodeChunk];
    size_t used = 0;
    // Each group of up to 3 bytes becomes 4 characters, and a short final group is padded with
    // '=': 5 input bytes give 8 characters, the last of them '='.
    for (size_t i = 0; i < length; i += 3) {
        size_t rest = length - i;
        uint32_t v = uint32_t{in[i]} << 16;
        if (rest > 1)
            v |= uint32_t{in[i + 1]} << 8;
        if (rest > 2)
            v |= in[i + 2];
        chunk[used++] = kAlphabet[(v >> 18) & 63];
        chunk[used++] = kAlphabet[(v >> 12) & 63];
        chunk[used++] = rest > 1 ? kAlphabet[(v >> 6) & 63] : '=';
        chunk[used++] = rest > 2 ? kAlphabet[v & 63] : '=';
        if (used == kEncodeChunk) {
            if (int rc = emit(chunk, used))
                return rc;
            used = 0;
        }
    }
    if (used)
        if (int rc = emit(chunk, used))
            return rc;
    return 0;
}

int write_all(FILE *stream, const void *data, size_t length) {
    if (std::fwrite(data, 1, length, stream) != length) {
        sysprt_err(nullptr, "Failed to write encoded bytes, reason: %s", std::strerror(errno));
        return RDC_FAIL_GENERAL;
    }
    return 0;
}

} // namespace

extern "C" {

int bin_coding_b64_encode_buffer(const void *data, size_t length, char *output, size_t *size) {
    if (length == 0 || !data || !output || !size || *size == 0) {
        sysprt_err(nullptr, "Invalid parameter (in=%p/%zu,out=%p/%p=%zu).", data, length,
                   static_cast<void *>(output), static_cast<void *>(size), size ? *size : 0);
        return -EINVAL;
    }
    const size_t capacity = *size;
    size_t written = 0;
    output[0] = '\0';
    int rc =
        encode(static_cast<const unsigned char *>(data), length, [&](const char *chunk, size_t n) {
            // Each chunk must fit with room for its terminator: 3 input bytes yield 4 characters,
            // so *size must be at least 5. On failure, output still holds the earlier chunks
            // NUL-terminated, and *size reports their length.
            if (capacity - written < n + 1) { // the chunk and its NUL
                sysprt_err(nullptr, "Output buffer to small.");
                return RDC_ERR_BUFFER_TOO_SMALL;
            }
            std::memcpy(output + written, chunk, n);
            written += n;
            output[written] = '\0';
            return 0;
        });
    *size = written;
    return rc;
}

int bin_coding_b64_encode_file(const void *data, size_t length, size_t *count, FILE *stream) {
    if (!data || !stream || !count) {
        sysprt_err(nullptr, "Invalid parameter (%p,%p,%p).", data, static_cast<void *>(count),
                   static_cast<void *>(stream));
        return -EINVAL;
    }
    *count = 0;
    // An empty input emits no chunk, leaving *count at 0.
    return encode(static_cast<const unsigned char *>(data), length,
                  [&](const char *chunk, size_t n) {
                      if (int rc = write_all(stream, chunk, n))
                          return rc;
                      *count += n;
                      return 0;
                  });
}

int bin_coding_b64_decode(const char *text, size_t length, size_t *decoded_length, FILE *stream) {
    if (!stream) {
        sysprt_err(nullptr, "No out stream specified.");
        return -EINVAL;
    }
    if (length % 4 != 0 || (!text && length > 0)) {
        sysprt_err(nullptr, "Invalid input_length.");
        return -EINVAL;
    }
    // The output length comes from the padding: 8 characters ending in one '=' give 8/4*3-1 = 5
    // bytes. It is reported before any write, so a later write failure leaves it set even though
    // fewer bytes reached the stream.
    size_t total = length / 4 * 3;
    if (length > 0 && text[length - 1] == '=') {
        --total;
        if (text[length - 2] == '=')
            --total;
    }
    if (decoded_length)
        *decoded_length = total;
    unsigned char out[kDecodeChunk];
    size_t used = 0, done = 0;
    // Stopping once total bytes are collected keeps the zero filler of a padded last group out of
    // the stream.
    for (size_t i = 0; i < length && done + used < total; i += 4) {
        uint32_t v = 0;
        for (size_t j = 0; j < 4; ++j)
            v = (v << 6) | kDecode[static_cast<unsigned char>(text[i + j])];
        const unsigned char bytes[3] = {static_cast<unsigned char>(v >> 16),
                                        static_cast<unsigned char>(v >> 8),
                                        static_cast<unsigned char>(v)};
        for (unsigned char b : bytes) {
            if (done + used == total)
                break;
            out[used++] = b;
        }
        if (used == kDecodeChunk) {
            if (int rc = write_all(stream, out, used))
                return rc;
            done += used;
            used = 0;
        }
    }
    if (used)
        if (int rc = write_all(stream, out, used))
            return rc;
    return 0;
}

} // extern "C"
