/*
 * Builds the pieces of a phone book exchange file: the XML header with owner and escaped name, and
 * the length of an escaped name that the header may hold. It also creates the file exclusively,
 * without following links, and writes text in full. escaped_cut bounds the name passed to
 * build_header, and create_exchange_file yields the stream that write_all fills.
 */
#include "xmlframe.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <vekcsock/cstr.h>

namespace tqpbook {

char *build_header(int owner, const char *escaped_name) {
    return cstr_asprintf("<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n<phonebooks>\n<phonebook "
                         "owner=\"%d\" name=\"%s\">\n",
                         owner, escaped_name);
}

size_t escaped_cut(std::string_view escaped, size_t whole, size_t max) {
    if (escaped.size() <= whole)
        return escaped.size();
    size_t n = max;
    // An entity whose ';' lies beyond the cut is left out whole.
    if (n > 0) {
        size_t amp = escaped.rfind('&', n - 1);
        // Example: with max 127 and an "&amp;" starting at 124, its ';' lies at 128, which is at
        // or past the cut, so n drops to 124 and the whole entity goes.
        if (amp != std::string_view::npos && escaped.find(';', amp) >= n)
            n = amp;
    }
    // The first byte cut off must not continue a multi-byte character.
    while (n > 0 && (static_cast<unsigned char>(escaped[n]) & 0xC0) == 0x80)
        --n;
    return n;
}

FILE *create_exchange_file(const char *path) {
    if (unlink(path) != 0 && errno != ENOENT)
        return nullptr;
    int fd = open(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return nullptr;
    FILE *f = fdopen(fd, "w+");
    // The file is removed and the descriptor closed so a failed fdopen leaves nothing behind;
    // errno is saved around the cleanup so the caller still sees fdopen's reason.
    if (!f) {
        int err = errno;
        close(fd);
        unlink(path);
        errno = err;
    }
    return f;
}

bool write_all(FILE *stream, std::string_view text) {
    return std::fwrite(text.data(), 1, text.size(), stream) == text.size();
}

} // namespace tqpbook
