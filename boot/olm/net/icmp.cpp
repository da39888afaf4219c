// ICMP: replies to echo requests for the loader's own address.
#include "core/rt.h"
#include "net/frame.h"
#include "net/net.h"

namespace olm {
namespace {

void icmp_input(const uint8_t *ip) {
    // The receive task checked both lengths against the frame.
    uint32_t hl = uint32_t(ip[0] & 0x0F) * 4;
    // The IPv4 total length less the header length gives the ICMP bytes: a total of 84 with a
    // 20-byte header leaves a 64-byte message.
    uint32_t length = get_be16(ip + offsetof(Ipv4Header, total_length)) - hl;
    const uint8_t *message = ip + hl;
    // A checksum taken over a message that holds its own comes out 0 when intact. Anything shorter
    // than the ICMP header is dropped.
    if (length < sizeof(IcmpHeader) || ip_checksum(message, length, nullptr) != 0)
        return;
    uint32_t source = get_raw32(ip + offsetof(Ipv4Header, source));
    uint32_t dest = get_raw32(ip + offsetof(Ipv4Header, dest));
    // Only echo requests addressed to the loader's own address are answered, and never one that
    // claims to come from it.
    if (message[0] != ICMP_ECHO_REQUEST || dest != net_state.my_ip || source == net_state.my_ip)
        return;
    msg_buffer *b;
    uint8_t *reply = net_alloc_packet(&b, IP_HEADER_ROOM);
    // The reply is the request copied whole, so its identifier, sequence and data come back
    // unchanged.
    memcpy(reply, message, length);
    reply[offsetof(IcmpHeader, type)] = ICMP_ECHO_REPLY;
    // The checksum field is zeroed before summing, then the sum is stored as it comes.
    put_be16(reply + offsetof(IcmpHeader, checksum), 0);
    uint16_t sum = ip_checksum(reply, length, nullptr);
    __builtin_memcpy(reply + offsetof(IcmpHeader, checksum), &sum, 2);
    // The request's source becomes the reply's destination.
    ip_send(b, source, IP_PROTO_ICMP, length);
}

} // namespace

void icmp_init() { icmp_Queue = {}; }

uint32_t icmp_task() {
    msg_buffer *b = Dequeue(&icmp_Queue);
    if (!b)
        return 0;
    icmp_input(b->data);
    Enqueue(&free_Queue, b);
    // The requests still waiting, so the caller knows whether another pass is needed.
    return icmp_Queue.count;
}

} // namespace olm
