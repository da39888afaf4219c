// A network client of the device protocol, written from the protocol alone:
// little-endian header {length, command, tag, status}, then the body.
#ifndef LUMO_WIRE_CLIENT_H
#define LUMO_WIRE_CLIENT_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

using Bytes = std::vector<uint8_t>;

inline void put16(Bytes &b, uint16_t v) {
    b.push_back(static_cast<uint8_t>(v));
    b.push_back(static_cast<uint8_t>(v >> 8));
}
inline void put32(Bytes &b, uint32_t v) {
    put16(b, static_cast<uint16_t>(v));
    put16(b, static_cast<uint16_t>(v >> 16));
}
inline uint16_t get16(const uint8_t *p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint32_t get32(const uint8_t *p) {
    return get16(p) | (static_cast<uint32_t>(get16(p + 2)) << 16);
}

inline Bytes cat(Bytes a, const Bytes &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A message whose length field is the real length.
inline Bytes msg(uint16_t cmd, uint16_t tag, uint16_t status, const Bytes &body = {}) {
    Bytes b;
    put16(b, static_cast<uint16_t>(8 + body.size()));
    put16(b, cmd);
    put16(b, tag);
    put16(b, status);
    b.insert(b.end(), body.begin(), body.end());
    return b;
}

// A message whose length field says len, with exactly len bytes on the wire
// (the body is cut or padded with zeros); len below 8 sends the header alone.
inline Bytes msg_len(uint16_t len, uint16_t cmd, uint16_t tag, const Bytes &body = {}) {
    Bytes b = msg(cmd, tag, 0, body);
    b[0] = static_cast<uint8_t>(len);
    b[1] = static_cast<uint8_t>(len >> 8);
    b.resize(len < 8 ? 8 : len, 0);
    return b;
}

struct Reply {
    uint16_t length = 0, command = 0, tag = 0, status = 0;
    Bytes body; // after the header
};

class WireClient {
public:
    explicit WireClient(int port) {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(static_cast<uint16_t>(port));
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd_ < 0 || connect(fd_, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0)
            throw std::runtime_error("connect to the engine failed");
        int one = 1;
        setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    ~WireClient() { close(); }
    WireClient(const WireClient &) = delete;
    WireClient &operator=(const WireClient &) = delete;

    void close() {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }

    void send(const Bytes &b) {
        size_t off = 0;
        while (off < b.size()) {
            ssize_t n = ::send(fd_, b.data() + off, b.size() - off, MSG_NOSIGNAL);
            if (n <= 0)
                throw std::runtime_error("send to the engine failed");
            off += static_cast<size_t>(n);
        }
    }

    // Exactly n bytes, or false on end of stream / time-out.
    bool read_exact(uint8_t *p, size_t n, int timeout_ms) {
        size_t got = 0;
        while (got < n) {
            pollfd pf{fd_, POLLIN, 0};
            if (poll(&pf, 1, timeout_ms) <= 0)
                return false;
            ssize_t r = ::recv(fd_, p + got, n - got, 0);
            if (r <= 0)
                return false;
            got += static_cast<size_t>(r);
        }
        return true;
    }

    std::optional<Reply> recv(int timeout_ms = 10000) {
        uint8_t h[8];
        if (!read_exact(h, 8, timeout_ms))
            return std::nullopt;
        Reply r{get16(h), get16(h + 2), get16(h + 4), get16(h + 6), {}};
        if (r.length < 8)
            return r;
        r.body.resize(r.length - 8u);
        if (!read_exact(r.body.data(), r.body.size(), timeout_ms))
            return std::nullopt;
        return r;
    }

    // True when the engine closed the connection (within the time).
    bool closed_by_peer(int timeout_ms = 10000) {
        pollfd pf{fd_, POLLIN, 0};
        if (poll(&pf, 1, timeout_ms) <= 0)
            return false;
        uint8_t c;
        return ::recv(fd_, &c, 1, 0) == 0;
    }

private:
    int fd_ = -1;
};

#endif
