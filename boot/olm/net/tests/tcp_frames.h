// TCP segments in frames for the in-process tests: built for a peer of the
// loader and read from the loader's frames, with the tests' own checksum.
#ifndef OLM_NET_TESTS_TCP_FRAMES_H
#define OLM_NET_TESTS_TCP_FRAMES_H

#include <optional>

#include "net/tests/frames.h"

namespace nettest {

constexpr uint16_t TEST_PORT = 7007;
constexpr uint16_t PEER_PORT = 40001;

struct Tcp {
    uint16_t sport = PEER_PORT;
    uint16_t dport = TEST_PORT;
    uint32_t seq = 0;
    uint32_t ack = 0;
    uint8_t flags = 0;
    uint16_t window = 5760;
    Bytes options = {};
    Bytes payload = {};
    bool bad_checksum = false;
};

// Builds a zero-filled 20-byte header, then appends options and payload. Byte 12 is the header
// length in 32-bit words in the high nibble: a 4-byte MSS option gives (20+4)/4 = 6, stored as
// 0x60.
inline Bytes tcp_segment(const Ip &source, const Ip &dest, const Tcp &t) {
    Bytes s(20, 0);
    put16(s, 0, t.sport);
    put16(s, 2, t.dport);
    for (int i = 0; i < 4; i++) {
        s[4 + i] = uint8_t(t.seq >> (24 - 8 * i));
        s[8 + i] = uint8_t(t.ack >> (24 - 8 * i));
    }
    s[12] = uint8_t((20 + t.options.size()) / 4 << 4);
    s[13] = t.flags;
    put16(s, 14, t.window);
    append(s, t.options);
    append(s, t.payload);
    // The checksum is taken while its own field is still zero, over the whole segment plus the
    // pseudo-header for protocol 6. bad_checksum flips one bit in each of its two bytes, so a
    // receiver's check fails.
    put16(s, 16,
          uint16_t(checksum(s, 0, s.size(), pseudo(source, dest, 6, s.size())) ^
                   (t.bad_checksum ? 0x0101 : 0)));
    return s;
}

// The source defaults to PEER_IP; passing another address lets a test play a second host.
inline Bytes tcp_frame(const Tcp &t, const Ip &source = PEER_IP) {
    return ether(LOADER_MAC, PEER_MAC, 0x0800,
                 ipv4(source, LOADER_IP, 6, tcp_segment(source, LOADER_IP, t)));
}

// A segment the loader sent, read from its frame.
struct Sent {
    uint16_t sport, dport;
    uint32_t seq, ack;
    uint8_t flags;
    uint16_t window;
    Bytes options;
    Bytes payload;
    bool checksum_ok;
};

inline uint32_t be32(const Bytes &b, size_t at) {
    return uint32_t(be16(b, at)) << 16 | be16(b, at + 2);
}

inline std::optional<Sent> read_segment(const Bytes &f) {
    // 54 bytes is the 14-byte Ethernet header plus two 20-byte headers. Byte 23 is the IPv4
    // protocol field, where 6 means TCP.
    if (f.size() < 54 || be16(f, 12) != 0x0800 || f[23] != 6)
        return std::nullopt;
    size_t ip = 14, hl = size_t(f[ip] & 0x0F) * 4, total = be16(f, ip + 2);
    // The segment length comes from the IP total length, not the frame size, so Ethernet padding
    // stays out of the payload.
    size_t t = ip + hl, length = total - hl, header = size_t(f[t + 12] >> 4) * 4;
    Sent s;
    s.sport = be16(f, t);
    s.dport = be16(f, t + 2);
    s.seq = be32(f, t + 4);
    s.ack = be32(f, t + 8);
    s.flags = f[t + 13];
    s.window = be16(f, t + 14);
    s.options.assign(f.begin() + long(t + 20), f.begin() + long(t + header));
    s.payload.assign(f.begin() + long(t + header), f.begin() + long(t + length));
    Ip src = {f[ip + 12], f[ip + 13], f[ip + 14], f[ip + 15]};
    Ip dst = {f[ip + 16], f[ip + 17], f[ip + 18], f[ip + 19]};
    Bytes seg(f.begin() + long(t), f.begin() + long(t + length));
    // A segment summed together with its own correct checksum field folds to zero.
    s.checksum_ok = checksum(seg, 0, seg.size(), pseudo(src, dst, 6, seg.size())) == 0;
    return s;
}

} // namespace nettest

#endif
