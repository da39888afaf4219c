/*
 * Formats printf-style texts into one process-wide RotatingBuffer under one process-wide POSIX
 * mutex and returns pointers into that buffer. print_text gathers the arguments, and
 * print_text_with takes the lock, lets vprint place the text, then unlocks. vprint writes each
 * text after the previous one and restarts at the array's start when the rest is too short, so a
 * returned text stays intact only until later texts wrap round onto it.
 */
#include "text_buffer.h"

#include <pthread.h>

#include <cstdio>

#include "log.h"

namespace radioctl {

namespace {

constexpr const char *kTag = "radioctl_types_str_convert";

class PosixTextLock final : public TextLock {
public:
    int lock() override { return pthread_mutex_lock(&mu_); }
    int unlock() override { return pthread_mutex_unlock(&mu_); }

private:
    pthread_mutex_t mu_ = PTHREAD_MUTEX_INITIALIZER;
};

// Both live until the process ends, so texts stay usable from static destructors.
RotatingBuffer &process_buffer() {
    static RotatingBuffer *buffer = new RotatingBuffer;
    return *buffer;
}

TextLock &process_lock() {
    static PosixTextLock *lock = new PosixTextLock;
    return *lock;
}

} // namespace

const char *RotatingBuffer::vprint(const char *format, va_list args) {
    uint32_t start = pos_;
    int n = -1;
    if (start < kSize) {
        // The second attempt needs the arguments again.
        va_list again;
        va_copy(again, args);
        n = std::vsnprintf(buf_ + start, kSize - start, format, again);
        va_end(again);
    }
    uint32_t end;
    // With kSize 4096 and pos_ 4000, a 150-character text makes n 150, which is not below 96, so
    // the text is printed again from 0; end is 150 and pos_ becomes 151.
    if (n >= 0 && static_cast<size_t>(n) < kSize - start) {
        end = start + static_cast<uint32_t>(n);
    } else {
        start = 0;
        n = std::vsnprintf(buf_, kSize, format, args);
        if (n < 0) {
            // An encoding error leaves no usable text.
            buf_[0] = '\0';
            n = 0;
        }
        end = static_cast<size_t>(n) < kSize ? static_cast<uint32_t>(n) : kSize - 1;
    }
    // The next text starts one past this text's terminator, except at kSize - 1, where nothing
    // fits after it and the next text starts at 0.
    pos_ = end == kSize - 1 ? 0 : end + 1;
    return buf_ + start;
}

const char *print_text_with(RotatingBuffer &buffer, TextLock &lock, const char *format,
                            va_list args) {
    if (lock.lock() != 0) {
        RADIOCTL_LOG(kTag, "pthread_mutex_lock() failed!");
        return kEmptyText;
    }
    const char *text = buffer.vprint(format, args);
    if (lock.unlock() != 0)
        RADIOCTL_LOG(kTag, "pthread_mutex_unlock() failed!");
    return text;
}

const char *print_text(const char *format, ...) {
    va_list args;
    va_start(args, format);
    const char *text = print_text_with(process_buffer(), process_lock(), format, args);
    va_end(args);
    return text;
}

} // namespace radioctl
