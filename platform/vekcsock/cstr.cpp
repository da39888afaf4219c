// Text helpers.
#include <vekcsock/cstr.h>
#include <vekcsock/clogmod.h>

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "internal.h"

namespace {

constexpr const char *kTag = "cstr";

// Fills buf from the kernel's random source; false when no source answers.
bool kernel_random(void *buf, size_t len) {
    // getrandom may fill fewer bytes than asked, so the loop continues. Any error other than EINTR
    // falls through to the device file, which fills in from where getrandom stopped.
    auto *p = static_cast<unsigned char *>(buf);
    while (len) {
        ssize_t n = getrandom(p, len, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        p += n;
        len -= static_cast<size_t>(n);
    }
    if (!len)
        return true;
    // Kernels without getrandom: the device file gives the same pool.
    int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    while (len) {
        ssize_t n = read(fd, p, len);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        p += n;
        len -= static_cast<size_t>(n);
    }
    close(fd);
    return len == 0;
}

} // namespace

// Returns the length of a valid multi-byte sequence at p, or 0. ASCII bytes are left to the
// caller. For example, E2 82 AC builds cp 0x20AC, which is at least 0x800, so the result is 3,
// while C0 80 builds 0, which is below 0x80, so it is overlong and the result is 0.
size_t vekcsock::utf8_sequence(const unsigned char *p, const unsigned char *end) {
    unsigned c = *p;
    size_t more;
    unsigned cp;
    unsigned min;
    if ((c & 0xE0) == 0xC0) {
        more = 1, cp = c & 0x1F, min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
        more = 2, cp = c & 0x0F, min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
        more = 3, cp = c & 0x07, min = 0x10000;
    } else {
        return 0; // continuation byte first, or 0xF8..0xFF
    }
    // more+1 bytes are needed before end. With fewer, the sequence is cut off.
    if (static_cast<size_t>(end - p) <= more)
        return 0;
    for (size_t i = 1; i <= more; ++i) {
        if ((p[i] & 0xC0) != 0x80)
            return 0;
        cp = (cp << 6) | (p[i] & 0x3F);
    }
    if (cp < min || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF)
        return 0; // overlong form, surrogate, or beyond Unicode
    return more + 1;
}

extern "C" {

// Formats into a string that is copied into slab memory tagged "cstr". Returns null for a null
// format or when memory runs out.
char *cstr_asprintf(const char *format, ...) {
    if (!format)
        return nullptr;
    va_list ap;
    va_start(ap, format);
    std::string text;
    try {
        text = vekcsock::vformat(format, ap);
    } catch (const std::bad_alloc &) {
        va_end(ap);
        return nullptr;
    }
    va_end(ap);
    char *out = static_cast<char *>(slab_dmalloc(text.size() + 1, kTag, __LINE__));
    if (out)
        std::memcpy(out, text.c_str(), text.size() + 1);
    return out;
}

int cstr_is_set(const char *text) { return text && *text; }

// The copy is made before the old text is freed, so a failed copy leaves *dst untouched. Null text
// frees the old text and stores null.
int str___set_text(char **dst, const char *text, const char *tag, int line) {
    if (!dst)
        return -1;
    char *copy = nullptr;
    if (text) {
        copy = slab_dstrdup(text, tag, line);
        if (!copy)
            return -1;
    }
    slab_cbcontext_free(*dst);
    *dst = copy;
    return 0;
}

int str___set_text_not_null(char **dst, const char *text, const char *tag, int line) {
    return str___set_text(dst, text ? text : "", tag, line);
}

void str___clear_text(char **dst) {
    if (!dst)
        return;
    slab_cbcontext_free(*dst);
    *dst = nullptr;
}

// Two nulls compare equal, and a null sorts before any string.
int strcmp_safe(const char *a, const char *b) {
    if (a == b)
        return 0;
    if (!a)
        return -1;
    if (!b)
        return 1;
    return std::strcmp(a, b);
}

// Checks every byte up to the terminator. One bad sequence makes the result 0, and null text also
// gives 0.
int is_utf8_string(const char *text) {
    if (!text)
        return 0;
    const auto *p = reinterpret_cast<const unsigned char *>(text);
    const auto *end = p + std::strlen(text);
    while (p < end) {
        size_t n = *p < 0x80 ? 1 : vekcsock::utf8_sequence(p, end);
        if (n == 0)
            return 0;
        p += n;
    }
    return 1;
}

// Replaces the five XML special characters and returns a slab copy tagged "MiniXML", or null when
// the text is null or memory runs out.
char *MiniXML_escape_chars(const char *text) {
    if (!text)
        return nullptr;
    std::string out;
    try {
        for (const char *p = text; *p; ++p) {
            switch (*p) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&apos;"; break;
            default: out += *p;
            }
        }
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
    return slab_dstrdup(out.c_str(), "MiniXML", __LINE__);
}

// Aborts instead of returning when neither getrandom nor the device file can fill the value.
unsigned int utillib_random(void) {
    unsigned int v;
    if (!kernel_random(&v, sizeof v)) {
        // A predictable value here would weaken every key made from it.
        bugmsg("utillib_random: no random source available");
        std::abort();
    }
    return v;
}

} // extern "C"
