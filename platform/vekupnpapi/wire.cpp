/*
 * Encodes and decodes length-prefixed frames, and reads or writes whole frames on blocking
 * descriptors. encode and decode mirror each other, so a decoded frame re-encodes to the same
 * bytes. read_frame repeats decode over a growing buffer until a whole frame is present. write_all
 * is what carries the encoded bytes out.
 */
#include "wire.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace upnpwire {

namespace {

// Reads four bytes as a little-endian unsigned value, lowest byte first.
uint32_t le32(const uint8_t *p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// Appends only the low `bytes` bytes of v, lowest first; higher bits are dropped.
void put(std::string &out, uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i)
        out.push_back(static_cast<char>(v >> (8 * i)));
}

} // namespace

std::string encode(const Fields &fields) {
    size_t body = 0;
    for (const auto &f : fields) {
        if (f.size() > 0xFFFF)
            return {};
        // Each field costs its 2-byte length prefix plus its bytes, so {"ADD","a"} gives a body of
        // 5 + 3 = 8 and a 12-byte frame.
        body += 2 + f.size();
    }
    if (fields.empty() || body > kMaxBody)
        return {};
    std::string out;
    out.reserve(4 + body);
    put(out, static_cast<uint32_t>(body), 4);
    for (const auto &f : fields) {
        put(out, static_cast<uint32_t>(f.size()), 2);
        out += f;
    }
    return out;
}

long decode(const uint8_t *bytes, size_t size, Fields &fields) {
    if (size < 4)
        return 0;
    uint32_t body = le32(bytes);
    // A body under 2 bytes cannot hold even one field prefix, so every accepted frame has at least
    // one field.
    if (body < 2 || body > kMaxBody)
        return -1;
    if (size - 4 < body)
        return 0;
    fields.clear();
    const uint8_t *p = bytes + 4, *end = p + body;
    while (p < end) {
        // A trailing single byte, or a length running past the body, makes the whole frame invalid
        // rather than incomplete.
        if (end - p < 2)
            return -1;
        size_t n = static_cast<size_t>(p[0] | (p[1] << 8));
        p += 2;
        if (static_cast<size_t>(end - p) < n)
            return -1;
        fields.emplace_back(reinterpret_cast<const char *>(p), n);
        p += n;
    }
    return static_cast<long>(4 + body);
}

bool read_frame(int fd, Fields &fields, int timeout_ms, std::string *rest) {
    std::string buf;
    for (;;) {
        long n = decode(reinterpret_cast<const uint8_t *>(buf.data()), buf.size(), fields);
        if (n > 0) {
            if (rest)
                *rest = buf.substr(static_cast<size_t>(n));
            // Without rest, bytes beyond the first frame make the read fail instead of being
            // dropped silently.
            return rest || static_cast<size_t>(n) == buf.size();
        }
        if (n < 0)
            return false;
        pollfd pf{fd, POLLIN, 0};
        // The timeout bounds each wait for more bytes, not the whole read.
        int r = poll(&pf, 1, timeout_ms);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return false;
        char tmp[4096];
        ssize_t got = read(fd, tmp, sizeof tmp);
        if (got <= 0)
            return false;
        buf.append(tmp, static_cast<size_t>(got));
    }
}

bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of SIGPIPE.
        ssize_t n = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

} // namespace upnpwire
