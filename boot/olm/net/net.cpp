// Ethernet framing, IPv4 send and receive, UDP sending, the checksum, and
// the network's start from the environment.
#include "net/net.h"
#include "net/ftp.h"

#include "core/mac_prefix.h"
#include "core/rt.h"
#include "drivers/eth.h"
#include "net/frame.h"
#include "net/tcp.h"
#include "shell/shell.h"
#include "store/env.h"

namespace olm {

// Shared by every layer: addresses in network order, the driver's receive and send queues, and the
// next IPv4 identification.
NetState net_state;

namespace {

// Used by eth_send when no destination MAC is given.
constexpr uint8_t BROADCAST_MAC[MAC_SIZE] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
constexpr size_t CLEARED_HEADER_BYTES = 54;
constexpr uint32_t BROADCAST_IP = 0xFFFFFFFFu;

// The frame always starts at the inline payload; only the data pointer moves as headers are
// stripped.
uint8_t *frame_of(msg_buffer *b) { return b->inline_payload; }

// The last byte of a destination in network order: x.x.x.255 is a directed
// broadcast of some network.
bool is_broadcast(const uint8_t *dest) { return dest[3] == 255; }

// A received IPv4 packet at p with `avail` bytes behind it: its header length,
// or 0 when the header or the total length do not fit the bytes received.
size_t ip_header_length(const uint8_t *p, size_t avail) {
    if (avail < sizeof(Ipv4Header))
        return 0;
    size_t hl = size_t(p[0] & 0x0F) * 4;
    size_t total = get_be16(p + offsetof(Ipv4Header, total_length));
    // For example, p[0] = 0x45 gives hl 20. A total length of 60 with 64 bytes received passes,
    // since Ethernet padding may follow. A total of 70 fails and gives 0.
    if (hl < sizeof(Ipv4Header) || hl > avail || total < hl || total > avail)
        return 0;
    return hl;
}

void release(msg_buffer *b) { Enqueue(&free_Queue, b); }

void ip_receive(msg_buffer *b) {
    // Set first so that every consumer, and every early exit, returns the buffer to the free
    // queue.
    b->return_queue = &free_Queue;
    uint8_t *frame = frame_of(b);
    // The driver leaves the received frame length in the spare word.
    size_t length = b->spare;
    if (length > MSG_PAYLOAD_MAX || length < sizeof(EthHeader))
        return release(b);
    size_t at = offsetof(EthHeader, type);
    uint16_t type = get_be16(frame + at);
    at += 2;
    // One VLAN tag is skipped; the real type is read from inside it.
    if (type == ETH_TYPE_VLAN) {
        if (length < at + sizeof(VlanTag))
            return release(b);
        type = get_be16(frame + at + offsetof(VlanTag, type));
        at += sizeof(VlanTag);
    }
    uint8_t *ip = frame + at;
    size_t avail = length - at;
    // Every consumer finds its packet at the data pointer: the ARP or IPv4 header.
    b->data = ip;
    if (type == ETH_TYPE_ARP) {
        if (avail < sizeof(ArpPacket))
            return release(b);
        b->data_length = uint16_t(sizeof(ArpPacket));
        return Enqueue(&arp_Queue, b);
    }
    if (type != ETH_TYPE_IPV4)
        return release(b);
    size_t hl = ip_header_length(ip, avail);
    if (!hl)
        return release(b);
    // The IPv4 total length, not the frame length, so Ethernet padding is left out.
    b->data_length = get_be16(ip + offsetof(Ipv4Header, total_length));
    const uint8_t *dest = ip + offsetof(Ipv4Header, dest);
    uint32_t dest_ip = get_raw32(dest);
    bool broadcast = is_broadcast(dest);
    // Accepted are the limited broadcast, the loader's own address, or any address ending in 255.
    if (dest_ip != BROADCAST_IP && dest_ip != net_state.my_ip && !broadcast)
        return release(b);
    // Only the header is checked here; each transport checks its own data.
    if (ip_checksum(ip, uint32_t(hl), nullptr) != 0) {
        printf("ip checksum error\n");
        return release(b);
    }
    uint8_t protocol = ip[offsetof(Ipv4Header, protocol)];
    // A broadcast may reach only UDP, which is where the discovery responder listens.
    if (broadcast && protocol != IP_PROTO_UDP)
        return release(b);
    // The sender's MAC address is learned from every accepted packet, so replies need no ARP round
    // trip.
    arp_update(get_raw32(ip + offsetof(Ipv4Header, source)), frame + offsetof(EthHeader, source));
    switch (protocol) {
    case IP_PROTO_TCP: b->code = MSG_TCP_SEGMENT; return Enqueue(&tcp_Queue, b);
    // UDP is handled at once, and the buffer is freed right after.
    case IP_PROTO_UDP: autodetect_Handler(b); return release(b);
    case IP_PROTO_ICMP:
        // Answered one per pass: a flood beyond a few waiting is dropped
        // rather than left to drain the buffers.
        if (icmp_Queue.count >= ICMP_QUEUE_MAX)
            return release(b);
        return Enqueue(&icmp_Queue, b);
    default: return release(b);
    }
}

} // namespace

// Sums 16-bit words in memory order and pads an odd last byte with zero. Because the
// ones'-complement sum is byte-order neutral, the result can be stored without swapping.
uint16_t ip_checksum(const void *data, uint32_t length, const void *pseudo) {
    uint32_t sum = 0;
    auto add = [&sum](const uint8_t *p, uint32_t n) {
        for (; n >= 2; p += 2, n -= 2) {
            uint16_t w;
            __builtin_memcpy(&w, p, 2);
            sum += w;
        }
        if (n) {
            uint8_t last[2] = {p[0], 0};
            uint16_t w;
            __builtin_memcpy(&w, last, 2);
            sum += w;
        }
    };
    if (pseudo)
        add(static_cast<const uint8_t *>(pseudo), sizeof(PseudoHeader));
    add(static_cast<const uint8_t *>(data), length);
    // Carries fold back into the low 16 bits: 0x1FFFE becomes 0xFFFF, whose complement is 0.
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    return uint16_t(~sum);
}

uint8_t *net_alloc_packet(msg_buffer **buffer, uint32_t header_room) {
    msg_buffer *b = Dequeue(&free_Queue);
    *buffer = b;
    memset(frame_of(b), 0, CLEARED_HEADER_BYTES);
    // The caller writes its transport header and data at the payload, and ip_send and eth_send
    // fill the room in front of it.
    b->data = b->payload = frame_of(b) + header_room;
    // The frame length starts as the header room; ip_send adds the transport bytes to it.
    b->spare = header_room;
    return b->payload;
}

uint32_t eth_send(msg_buffer *b, const uint8_t *dest_mac, uint16_t type) {
    if (!b)
        return NET_NO_BUFFER;
    uint8_t *frame = frame_of(b);
    memcpy(frame + offsetof(EthHeader, dest), dest_mac ? dest_mac : BROADCAST_MAC, MAC_SIZE);
    memcpy(frame + offsetof(EthHeader, source), net_state.my_mac, MAC_SIZE);
    put_be16(frame + offsetof(EthHeader, type), type);
    // Frames shorter than the Ethernet minimum are padded to ETH_MIN_FRAME bytes before they are
    // queued for the driver.
    if (b->spare < ETH_MIN_FRAME) {
        // The padding would otherwise carry what the buffer held before.
        memset(frame + b->spare, 0, ETH_MIN_FRAME - b->spare);
        b->spare = ETH_MIN_FRAME;
    }
    Enqueue(&net_state.tx_queue, b);
    return NET_OK;
}

uint32_t ip_send(msg_buffer *b, uint32_t dest, uint8_t protocol, uint32_t length) {
    uint8_t *ip = frame_of(b) + sizeof(EthHeader);
    // Version 4 with a five-word header: no options are ever sent, and the fragment field is zero.
    ip[offsetof(Ipv4Header, version_ihl)] = 0x45;
    ip[offsetof(Ipv4Header, tos)] = 0;
    put_be16(ip + offsetof(Ipv4Header, total_length), uint16_t(length + sizeof(Ipv4Header)));
    // Each packet takes the next identification, which wraps at 16 bits.
    put_be16(ip + offsetof(Ipv4Header, id), net_state.ip_id++);
    put_be16(ip + offsetof(Ipv4Header, fragment), 0);
    ip[offsetof(Ipv4Header, ttl)] = IP_TTL;
    ip[offsetof(Ipv4Header, protocol)] = protocol;
    put_be16(ip + offsetof(Ipv4Header, checksum), 0);
    put_raw32(ip + offsetof(Ipv4Header, source), net_state.my_ip);
    put_raw32(ip + offsetof(Ipv4Header, dest), dest);
    uint16_t sum = ip_checksum(ip, sizeof(Ipv4Header), nullptr);
    __builtin_memcpy(ip + offsetof(Ipv4Header, checksum), &sum, 2);
    // The frame length becomes the header room plus the transport bytes.
    b->spare += length;
    uint8_t mac[MAC_SIZE];
    // On failure, an ARP request is broadcast and the buffer goes to its return queue. For
    // udp_send that queue is the free queue, so the datagram is dropped.
    if (arp_resolve(dest, mac) != NET_OK) {
        printf("<ARP_RESOLUTION failed>\n");
        arp_send(nullptr, dest, ARP_REQUEST);
        b->retries++;
        Enqueue(b->return_queue, b);
        return NET_NOT_RESOLVED;
    }
    return eth_send(b, mac, ETH_TYPE_IPV4);
}

uint32_t ip_receive_task() {
    // Drains every received frame in one call and always gives NET_OK.
    while (msg_buffer *b = Dequeue(&net_state.rx_queue))
        ip_receive(b);
    return NET_OK;
}

uint32_t udp_send(uint32_t dest, const void *data, uint32_t length) {
    msg_buffer *b;
    uint8_t *udp = net_alloc_packet(&b, IP_HEADER_ROOM);
    if (!udp)
        return 1;
    // The UDP length counts the UDP header plus the data.
    uint32_t udp_length = length + sizeof(UdpHeader);
    put_be16(udp + offsetof(UdpHeader, source_port), DISCOVERY_PORT);
    put_be16(udp + offsetof(UdpHeader, dest_port), DISCOVERY_PORT);
    put_be16(udp + offsetof(UdpHeader, length), uint16_t(udp_length));
    put_be16(udp + offsetof(UdpHeader, checksum), 0);
    memcpy(udp + sizeof(UdpHeader), data, length);
    PseudoHeader pseudo{};
    put_raw32(pseudo.source, net_state.my_ip);
    put_raw32(pseudo.dest, dest);
    pseudo.protocol = IP_PROTO_UDP;
    put_be16(pseudo.length, uint16_t(udp_length));
    // The checksum covers the pseudo header (own address, destination, protocol, UDP length), then
    // the header and the data.
    uint16_t sum = ip_checksum(udp, udp_length, &pseudo);
    __builtin_memcpy(udp + offsetof(UdpHeader, checksum), &sum, 2);
    b->return_queue = &free_Queue;
    return ip_send(b, dest, IP_PROTO_UDP, udp_length);
}

int parse_mac_variable(const char *name, uint8_t mac[6]) {
    const char *text = sys_getenv(name);
    if (!text)
        return 0;
    size_t length = strlen(text);
    uint8_t out[MAC_SIZE];
    // Reads one hexadecimal number at every third character (0, 3, 6 and so on), so
    // "00:11:22:33:44:55" yields six bytes. mac is changed only when all six parse.
    for (size_t i = 0; i < MAC_SIZE; i++) {
        // A short text ends before the next number would start.
        if (3 * i >= length)
            return 0;
        uint32_t v;
        if (!parse_uint(text + 3 * i, &v, 16))
            return 0;
        out[i] = uint8_t(v);
    }
    memcpy(mac, out, MAC_SIZE);
    return 1;
}

int parse_ipv4(const char *text, uint32_t *result) {
    constexpr size_t MAX_TEXT = 31;
    size_t length = strlen(text);
    if (length < 1 || length > MAX_TEXT)
        return 0;
    char copy[MAX_TEXT + 1];
    // Tokenized in a copy, so the caller's text stays as it was; texts over 31 characters are
    // refused.
    memcpy(copy, text, length + 1);
    char *words[SHELL_MAX_WORDS];
    int count;
    if (shell_tokenize(copy, &count, words, 1) != 4)
        return 0;
    uint32_t address = 0;
    for (int i = 0; i < 4; i++) {
        // At most three significant digits: a longer number would wrap
        // around in the parser and pass as a small one.
        const char *digits = words[i];
        if (digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X'))
            digits += 2;
        // A "0x" prefix and leading zeros are skipped only for the digit count. The parser still
        // gets the whole word: "0001" counts as one digit and parses as 1.
        while (digits[0] == '0' && digits[1])
            digits++;
        uint32_t v;
        if (strlen(digits) > 3 || !parse_uint_auto(words[i], &v) || v > 254)
            return 0;
        address = address << 8 | v;
    }
    *result = address;
    return 1;
}

int net_init() {
    net_state.my_ip = 0;
    net_state.rx_queue = {};
    net_state.tx_queue = {};
    if (!parse_mac_variable("maca", net_state.my_mac))
        memcpy(net_state.my_mac, default_mac, MAC_SIZE);
    int defaulted = 0;
    uint32_t address;
    const char *text = sys_getenv("my_ipaddress");
    if (!text || !parse_ipv4(text, &address)) {
        // An unset or unparsable address is replaced by the default, both in the environment and
        // here.
        sys_setenv("my_ipaddress", NET_DEFAULT_ADDRESS);
        parse_ipv4(NET_DEFAULT_ADDRESS, &address);
        defaulted = 1;
    }
    uint8_t bytes[4] = {uint8_t(address >> 24), uint8_t(address >> 16), uint8_t(address >> 8),
                        uint8_t(address)};
    // The host-order number is written out as bytes, most significant first, then read raw, which
    // gives the network-order value that my_ip holds.
    net_state.my_ip = get_raw32(bytes);
    eth_board_init();
    // The identification starts at a random value.
    net_state.ip_id = uint16_t(random_port());
    arp_init();
    icmp_init();
    tcp_init();
    ftp_init();
    discovery_init();
    return defaulted;
}

void network_start() {
    if (net_init() != 0)
        error_set_pending(7);
}

} // namespace olm
