/*
 * zlib deflate compression of a whole file into another file, or of one memory buffer into
 * another. Both paths feed input to a deflate stream in 16 KiB steps and request the finish flush
 * with the last step. They keep calling deflate while it fills the offered output space. Small
 * RAII wrappers free the work buffers, close files and end the deflate stream on every early
 * return.
 */
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <zlib.h>

#include "radiodcommon/sysprt.h"
#include "radiodcommon/util.h"

namespace {

constexpr size_t kStep = 16384;

struct FreeDeleter {
    void operator()(void *p) const { std::free(p); }
};
using Buffer = std::unique_ptr<unsigned char, FreeDeleter>;

struct FileCloser {
    void operator()(FILE *f) const {
        if (f)
            std::fclose(f);
    }
};
using File = std::unique_ptr<FILE, FileCloser>;

// deflateEnd on every way out once initialised.
struct Deflater {
    z_stream zs{};
    bool ready = false;
    // ready is true only if deflateInit succeeded, and only then does the destructor call
    // deflateEnd; copying is deleted so that call happens once.
    explicit Deflater(int level) { ready = deflateInit(&zs, level) == Z_OK; }
    ~Deflater() {
        if (ready)
            deflateEnd(&zs);
    }
    Deflater(const Deflater &) = delete;
    Deflater &operator=(const Deflater &) = delete;
};

} // namespace

extern "C" {

int util_compress_file(const char *source, const char *target, int level) {
    Buffer in(static_cast<unsigned char *>(std::malloc(kStep)));
    Buffer out(static_cast<unsigned char *>(std::malloc(kStep)));
    if (!in || !out)
        return -ENOMEM;
    if (!source || !target)
        return RDC_FAIL_GENERAL;

    // The trailing 'e' asks glibc to open the descriptor close-on-exec.
    File src(std::fopen(source, "rbe"));
    if (!src) {
        sysprt_err(nullptr, "Opening '%s' failed, reason: %s", source, std::strerror(errno));
        return RDC_FAIL_GENERAL;
    }
    File dst(std::fopen(target, "wbe"));
    if (!dst) {
        sysprt_err(nullptr, "Opening '%s' failed, reason: %s", target, std::strerror(errno));
        return RDC_FAIL_GENERAL;
    }
    Deflater d(level);
    if (!d.ready) {
        sysprt_err(nullptr, "Initializing compression failed");
        return RDC_FAIL_GENERAL;
    }
    int flush = Z_NO_FLUSH;
    do {
        size_t n = std::fread(in.get(), 1, kStep, src.get());
        if (std::ferror(src.get())) {
            sysprt_err(nullptr, "Reading '%s' failed", source);
            return RDC_FAIL_GENERAL;
        }
        // The finish flush goes with the read that reaches end of file, so an empty source yields
        // one finish call with no input.
        flush = std::feof(src.get()) ? Z_FINISH : Z_NO_FLUSH;
        d.zs.next_in = in.get();
        d.zs.avail_in = static_cast<uInt>(n);
        // A completely filled output block means deflate may still hold output, so it is called
        // again with the same flush.
        do {
            d.zs.next_out = out.get();
            d.zs.avail_out = kStep;
            if (deflate(&d.zs, flush) == Z_STREAM_ERROR)
                return RDC_FAIL_GENERAL;
            size_t have = kStep - d.zs.avail_out;
            if (std::fwrite(out.get(), 1, have, dst.get()) != have) {
                sysprt_err(nullptr, "Writing '%s' failed, reason: %s", target,
                           std::strerror(errno));
                return RDC_FAIL_GENERAL;
            }
        } while (d.zs.avail_out == 0);
    } while (flush != Z_FINISH);
    // Data still buffered in the stream must reach the file too.
    if (std::fclose(dst.release()) != 0) {
        sysprt_err(nullptr, "Writing '%s' failed, reason: %s", target, std::strerror(errno));
        return RDC_FAIL_GENERAL;
    }
    return 0;
}

int util_compress_buffer(const void *input, size_t length, void *output, size_t *size, int level) {
    if (!size)
        return -EINVAL;
    if ((!input && length > 0) || (!output && *size > 0)) {
        *size = 0;
        return -EINVAL;
    }
    // *size is zeroed first, so every failure reports 0 bytes; only success sets the produced
    // length.
    const size_t capacity = *size;
    *size = 0;
    Deflater d(level);
    if (!d.ready) {
        sysprt_err(nullptr, "Initializing compression failed");
        return RDC_FAIL_GENERAL;
    }
    const auto *in = static_cast<const unsigned char *>(input);
    auto *out = static_cast<unsigned char *>(output);
    size_t offset = 0, produced = 0;
    for (;;) {
        size_t step = length - offset < kStep ? length - offset : kStep;
        // The step that consumes the last input byte carries Z_FINISH; with length 0 the first
        // step is already final, giving a stream for empty input.
        int flush = offset + step == length ? Z_FINISH : Z_NO_FLUSH;
        d.zs.next_in = const_cast<unsigned char *>(in ? in + offset : nullptr);
        d.zs.avail_in = static_cast<uInt>(step);
        int rc = Z_OK;
        do {
            size_t room = capacity - produced;
            // Example: with capacity 10 and more output due, the first call fills all 10 bytes,
            // the loop repeats and finds no room left, so the buffer is reported too small.
            if (room == 0)
                return RDC_ERR_BUFFER_TOO_SMALL; // more output is still due
            size_t offer = room < kStep ? room : kStep;
            d.zs.next_out = out + produced;
            d.zs.avail_out = static_cast<uInt>(offer);
            rc = deflate(&d.zs, flush);
            if (rc == Z_STREAM_ERROR)
                return RDC_FAIL_GENERAL;
            produced += offer - d.zs.avail_out;
        } while (d.zs.avail_out == 0 && rc != Z_STREAM_END);
        if (flush == Z_FINISH)
            break;
        offset += step;
    }
    *size = produced;
    return 0;
}

} // extern "C"
