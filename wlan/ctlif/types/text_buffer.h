// The rotating text buffer behind every formatted text of the library.
#ifndef RADIOCTL_TYPES_TEXT_BUFFER_H
#define RADIOCTL_TYPES_TEXT_BUFFER_H

#include <cstdarg>
#include <cstddef>
#include <cstdint>

namespace radioctl {

// Texts are printed one after another into one array and wrap to its start
// when the rest does not hold the next one. Not locked itself; see print_text.
class RotatingBuffer {
public:
    static constexpr size_t kSize = 4096;

    // Prints the text and returns where it starts; a text of kSize characters
    // or more is cut to kSize - 1.
    const char *vprint(const char *format, va_list args) __attribute__((format(printf, 2, 0)));

    uint32_t position() const { return pos_; }
    void set_position(uint32_t pos) { pos_ = pos < kSize ? pos : 0; }
    const char *data() const { return buf_; }

private:
    char buf_[kSize] = {};
    uint32_t pos_ = 0;
};

// What print_text locks. The process uses one POSIX mutex; tests substitute
// one that fails.
class TextLock {
public:
    virtual ~TextLock() = default;
    virtual int lock() = 0; // 0 or an error number
    virtual int unlock() = 0;
};

// Prints into buffer under lock. When the lock cannot be taken nothing is
// printed and the empty text is returned, so the buffer is never written
// without it.
const char *print_text_with(RotatingBuffer &buffer, TextLock &lock, const char *format,
                            va_list args) __attribute__((format(printf, 3, 0)));

// The process-wide buffer and its mutex.
const char *print_text(const char *format, ...) __attribute__((format(printf, 1, 2)));

// The shared empty text returned where a value has no text.
inline constexpr const char *kEmptyText = "";

} // namespace radioctl

#endif
