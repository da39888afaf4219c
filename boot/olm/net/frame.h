// Layouts on the wire: Ethernet II, IEEE 802.1Q tag, IPv4, ARP, ICMP, UDP
// and the discovery datagram. Every field is a byte array in network byte
// order (big-endian) unless its comment says otherwise, read and written
// through the helpers below; frames lie in buffers at any alignment.
#ifndef OLM_NET_FRAME_H
#define OLM_NET_FRAME_H

#include <stddef.h>
#include <stdint.h>

#include "core/byte_order.h"

namespace olm {

// A 32-bit field as it lies in memory: an address in network order stays in
// network order.
inline uint32_t get_raw32(const uint8_t *p) {
    uint32_t v;
    __builtin_memcpy(&v, p, 4);
    return v;
}

inline void put_raw32(uint8_t *p, uint32_t v) { __builtin_memcpy(p, &v, 4); }

constexpr size_t MAC_SIZE = 6;

struct EthHeader {
    uint8_t dest[MAC_SIZE];
    uint8_t source[MAC_SIZE];
    uint8_t type[2];
};
static_assert(sizeof(EthHeader) == 14);

struct VlanTag {
    uint8_t tci[2];
    uint8_t type[2]; // the type of what follows the tag
};
static_assert(sizeof(VlanTag) == 4);

constexpr uint16_t ETH_TYPE_IPV4 = 0x0800;
constexpr uint16_t ETH_TYPE_ARP = 0x0806;
constexpr uint16_t ETH_TYPE_VLAN = 0x8100;
constexpr size_t ETH_MIN_FRAME = 60; // without the frame check sequence

struct Ipv4Header {
    uint8_t version_ihl; // version << 4 | header length in words
    uint8_t tos;
    uint8_t total_length[2];
    uint8_t id[2];
    uint8_t fragment[2];
    uint8_t ttl;
    uint8_t protocol;
    uint8_t checksum[2]; // as ip_checksum gives it
    uint8_t source[4];
    uint8_t dest[4];
};
static_assert(sizeof(Ipv4Header) == 20);
static_assert(offsetof(Ipv4Header, checksum) == 10);
static_assert(offsetof(Ipv4Header, dest) == 16);

constexpr uint8_t IP_PROTO_ICMP = 1;
constexpr uint8_t IP_PROTO_TCP = 6;
constexpr uint8_t IP_PROTO_UDP = 17;
constexpr uint8_t IP_TTL = 250;

// Header room of a frame built for sending: Ethernet, and IPv4 behind it.
constexpr uint32_t ETH_HEADER_ROOM = sizeof(EthHeader);
constexpr uint32_t IP_HEADER_ROOM = sizeof(EthHeader) + sizeof(Ipv4Header);

struct ArpPacket {
    uint8_t hardware_type[2];
    uint8_t protocol_type[2];
    uint8_t hardware_size;
    uint8_t protocol_size;
    uint8_t operation[2];
    uint8_t sender_mac[MAC_SIZE];
    uint8_t sender_ip[4];
    uint8_t target_mac[MAC_SIZE];
    uint8_t target_ip[4];
};
static_assert(sizeof(ArpPacket) == 28);
static_assert(offsetof(ArpPacket, sender_ip) == 14);
static_assert(offsetof(ArpPacket, target_ip) == 24);

constexpr uint16_t ARP_HARDWARE_ETHERNET = 1;
constexpr uint16_t ARP_REQUEST = 1;
constexpr uint16_t ARP_REPLY = 2;

struct IcmpHeader {
    uint8_t type;
    uint8_t code;
    uint8_t checksum[2];
    uint8_t rest[4]; // an echo's identifier and sequence number
};
static_assert(sizeof(IcmpHeader) == 8);

constexpr uint8_t ICMP_ECHO_REPLY = 0;
constexpr uint8_t ICMP_ECHO_REQUEST = 8;

struct UdpHeader {
    uint8_t source_port[2];
    uint8_t dest_port[2];
    uint8_t length[2];
    uint8_t checksum[2];
};
static_assert(sizeof(UdpHeader) == 8);

// What the transport checksums of IPv4 add first.
struct PseudoHeader {
    uint8_t source[4];
    uint8_t dest[4];
    uint8_t zero;
    uint8_t protocol;
    uint8_t length[2];
};
static_assert(sizeof(PseudoHeader) == 12);

// The discovery datagram on UDP port 5035, request and reply alike.
struct DiscoveryPacket {
    uint8_t tag[4]; // any byte, then 0x00 0x12 0x01
    uint8_t kind[4]; // little-endian: 1 request, 2 reply
    uint8_t address[4]; // request: the address to take (0: keep); reply: see discovery.cpp
    uint8_t unused[4];
};
static_assert(sizeof(DiscoveryPacket) == 16);

constexpr uint16_t DISCOVERY_PORT = 5035;
constexpr uint32_t DISCOVERY_REQUEST = 1;
constexpr uint32_t DISCOVERY_REPLY = 2;
// A request is read up to its address; shorter datagrams are dropped.
constexpr size_t DISCOVERY_REQUEST_MIN = offsetof(DiscoveryPacket, unused);

} // namespace olm

#endif
