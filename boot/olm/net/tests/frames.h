// Frames for the network tests, built and read here with a checksum of the
// tests' own (big-endian words), independent of the loader's.
#ifndef OLM_NET_TESTS_FRAMES_H
#define OLM_NET_TESTS_FRAMES_H

#include <algorithm>
#include <array>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace nettest {

using Bytes = std::vector<uint8_t>;
using Mac = std::array<uint8_t, 6>;
using Ip = std::array<uint8_t, 4>;

// The loader's and the peer's addresses are on one /24, so frames between them need no router.
inline const Mac BROADCAST_MAC = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
inline const Ip LOADER_IP = {192, 168, 77, 1};
inline const Mac LOADER_MAC = {0x02, 0x4B, 0x56, 0x00, 0x00, 0x01};
inline const Ip PEER_IP = {192, 168, 77, 2};
inline const Mac PEER_MAC = {0x02, 0x00, 0x00, 0x00, 0x00, 0x02};

// Both helpers go through at(), so an offset past the end throws std::out_of_range rather than
// touching memory.
inline uint16_t be16(const Bytes &b, size_t at) { return uint16_t(b.at(at) << 8 | b.at(at + 1)); }
inline void put16(Bytes &b, size_t at, uint16_t v) {
    b.at(at) = uint8_t(v >> 8);
    b.at(at + 1) = uint8_t(v);
}
// Byte by byte: g++ 12 at -O3 takes a range insert for an overflow.
template <typename Range>
void append(Bytes &to, const Range &more) {
    for (uint8_t b : more)
        to.push_back(b);
}

// The one's complement of the one's complement sum of big-endian words.
inline uint16_t checksum(const Bytes &data, size_t from, size_t n, const Bytes &first = {}) {
    // The sum is 32-bit, so carries out of 16 bits pile up in the high half until the fold below.
    uint32_t sum = 0;
    auto add = [&sum](const Bytes &b, size_t at, size_t len) {
        // An odd length pads its last byte with a zero low byte: {0x01,0x02,0x03} adds 0x0102 +
        // 0x0300 = 0x0402, and the result is 0xFBFD.
        for (size_t i = 0; i < len; i += 2)
            sum += uint32_t(b[at + i]) << 8 | (i + 1 < len ? b[at + i + 1] : 0);
    };
    // `first` is summed as its own run of words, so it must have an even length to line up with
    // `data`; the 12-byte pseudo-header does.
    add(first, 0, first.size());
    add(data, from, n);
    // Folds the carries back in until none are left: 0x1FFFE becomes 0xFFFE + 1 = 0xFFFF, and its
    // complement is 0x0000.
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    return uint16_t(~sum);
}

inline Bytes ether(const Mac &dest, const Mac &source, uint16_t type, const Bytes &payload) {
    Bytes f;
    append(f, dest);
    append(f, source);
    f.push_back(uint8_t(type >> 8));
    f.push_back(uint8_t(type));
    append(f, payload);
    return f;
}

inline Bytes vlan_ether(const Mac &dest, const Mac &source, uint16_t tci, uint16_t type,
                        const Bytes &payload) {
    // The 802.1Q tag comes before the inner EtherType, and the frame's outer type is the tag type
    // 0x8100.
    Bytes inner = {uint8_t(tci >> 8), uint8_t(tci), uint8_t(type >> 8), uint8_t(type)};
    append(inner, payload);
    return ether(dest, source, 0x8100, inner);
}

struct IpOptions {
    uint8_t ttl = 64;
    uint16_t id = 0x1234;
    uint8_t header_words = 5; // options of zeros beyond 5
    // A negative value means the length is the header plus the payload; any other value is written
    // as given, even if it is wrong.
    int total_length = -1; // as computed unless set
    bool bad_checksum = false;
};

inline Bytes ipv4(const Ip &source, const Ip &dest, uint8_t protocol, const Bytes &payload,
                  const IpOptions &o = {}) {
    // A header claiming fewer than 20 bytes still holds the 20.
    Bytes p(std::max<size_t>(20, size_t(o.header_words) * 4), 0);
    // The low nibble is the header length in 32-bit words.
    p[0] = uint8_t(0x40 | o.header_words);
    size_t total = o.total_length >= 0 ? size_t(o.total_length) : p.size() + payload.size();
    put16(p, 2, uint16_t(total));
    put16(p, 4, o.id);
    p[8] = o.ttl;
    p[9] = protocol;
    std::copy(source.begin(), source.end(), p.begin() + 12);
    std::copy(dest.begin(), dest.end(), p.begin() + 16);
    // `p` starts zeroed, so the checksum field counts as zero while it is summed. The total length
    // and the ID are written first, so the sum covers them. A nonzero XOR spoils the checksum on
    // purpose.
    put16(p, 10, uint16_t(checksum(p, 0, p.size()) ^ (o.bad_checksum ? 0x5555 : 0)));
    append(p, payload);
    return p;
}

inline Bytes pseudo(const Ip &source, const Ip &dest, uint8_t protocol, size_t length) {
    Bytes p;
    append(p, source);
    append(p, dest);
    p.push_back(0);
    p.push_back(protocol);
    p.push_back(uint8_t(length >> 8));
    p.push_back(uint8_t(length));
    return p;
}

inline Bytes udp(const Ip &source, const Ip &dest, uint16_t sport, uint16_t dport,
                 const Bytes &payload, bool bad_checksum = false) {
    Bytes u(8, 0);
    put16(u, 0, sport);
    put16(u, 2, dport);
    // The length field is written before the checksum, because the checksum covers the UDP header
    // as well as the pseudo-header's copy of the length.
    put16(u, 4, uint16_t(8 + payload.size()));
    append(u, payload);
    put16(u, 6,
          uint16_t(checksum(u, 0, u.size(), pseudo(source, dest, 17, u.size())) ^
                   (bad_checksum ? 0x00F0 : 0)));
    return u;
}

inline Bytes icmp_echo(uint8_t type, uint16_t id, uint16_t seq, const Bytes &data,
                       bool bad_checksum = false) {
    Bytes m = {type, 0, 0, 0, uint8_t(id >> 8), uint8_t(id), uint8_t(seq >> 8), uint8_t(seq)};
    append(m, data);
    put16(m, 2, uint16_t(checksum(m, 0, m.size()) ^ (bad_checksum ? 0x0F00 : 0)));
    return m;
}

inline Bytes arp(uint16_t operation, const Mac &sender_mac, const Ip &sender_ip,
                 const Mac &target_mac, const Ip &target_ip) {
    // Hardware type Ethernet, protocol IPv4, address lengths 6 and 4, then the operation.
    Bytes a = {0, 1, 8, 0, 6, 4, uint8_t(operation >> 8), uint8_t(operation)};
    append(a, sender_mac);
    append(a, sender_ip);
    append(a, target_mac);
    append(a, target_ip);
    return a;
}

// Common frames from the peer to the loader.
inline Bytes ping_frame(uint16_t id, uint16_t seq, const Bytes &data, const Ip &dest = LOADER_IP,
                        const Mac &mac = LOADER_MAC, const Ip &source = PEER_IP,
                        const Mac &source_mac = PEER_MAC) {
    return ether(mac, source_mac, 0x0800, ipv4(source, dest, 1, icmp_echo(8, id, seq, data)));
}

inline Bytes discovery_request(uint32_t kind, const Ip &address,
                               std::array<uint8_t, 4> tag = {7, 0x00, 0x12, 0x01}) {
    Bytes d;
    append(d, tag);
    // `kind` is written low byte first: 0x01020304 becomes 04 03 02 01. The request is 16 bytes in
    // all.
    for (int i = 0; i < 4; i++)
        d.push_back(uint8_t(kind >> (8 * i)));
    append(d, address);
    d.insert(d.end(), 4, 0);
    return d;
}

inline Bytes discovery_frame(const Bytes &request, const Ip &dest = {255, 255, 255, 255},
                             uint16_t sport = 40000, uint16_t dport = 5035) {
    // The frame goes to the broadcast MAC even when `dest` is a unicast address.
    return ether(BROADCAST_MAC, PEER_MAC, 0x0800,
                 ipv4(PEER_IP, dest, 17, udp(PEER_IP, dest, sport, dport, request)));
}

inline Bytes pattern(size_t n, uint8_t seed = 1) {
    Bytes b(n);
    for (size_t i = 0; i < n; i++)
        b[i] = uint8_t(seed + i * 7);
    return b;
}

} // namespace nettest

#endif
