// The discovery responder on UDP port 5035: a recovery tool finds the loader,
// holds its autoload back once, and may give it a new address.
#include "core/loader.h"
#include "core/queue.h"
#include "core/rt.h"
#include "net/frame.h"
#include "net/net.h"
#include "net/tcp.h"
#include "store/env.h"

namespace olm {
namespace {

uint32_t discovered;

constexpr uint32_t REFUSED = 1;
constexpr uint32_t OTHER_PORT = 2;

uint32_t refuse(const char *why) {
    printf("[%s] %s\n", "autodetect_Handler", why);
    return REFUSED;
}

uint32_t get_le32(const uint8_t *p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void put_le32(uint8_t *p, uint32_t v) {
    for (int i = 0; i < 4; i++)
        p[i] = uint8_t(v >> (8 * i));
}

// An address the next start reads back from "my_ipaddress": no octet of 255,
// which the address parser refuses (and would replace by the default).
bool takes_address(const uint8_t *a) {
    for (int i = 0; i < 4; i++)
        if (a[i] == 255)
            return false;
    return true;
}

void take_address(const uint8_t *a) {
    net_state.my_ip = get_raw32(a);
    tcp_set_local_address(net_state.my_ip);
    char text[16];
    sprintf(text, "%d.%d.%d.%d", a[0], a[1], a[2], a[3]);
    printf("<set IP-Address to %s>\n", text);
    sys_setenv("my_ipaddress", text);
}

} // namespace

void discovery_init() { discovered = 0; }

uint32_t autodetect_Handler(msg_buffer *b) {
    const uint8_t *ip = b->data;
    // The receive task checked both lengths against the frame.
    uint32_t hl = uint32_t(ip[0] & 0x0F) * 4;
    uint32_t udp_length = get_be16(ip + offsetof(Ipv4Header, total_length)) - hl;
    const uint8_t *udp = ip + hl;
    if (udp_length < sizeof(UdpHeader))
        return REFUSED;
    PseudoHeader pseudo{};
    memcpy(pseudo.source, ip + offsetof(Ipv4Header, source), 4);
    memcpy(pseudo.dest, ip + offsetof(Ipv4Header, dest), 4);
    pseudo.protocol = IP_PROTO_UDP;
    put_be16(pseudo.length, uint16_t(udp_length));
    if (ip_checksum(udp, udp_length, &pseudo) != 0)
        return refuse("checksum error");
    if (get_be16(udp + offsetof(UdpHeader, dest_port)) != DISCOVERY_PORT)
        return OTHER_PORT;
    // Too short to hold the tag, the kind and the address: dropped unread.
    if (udp_length < sizeof(UdpHeader) + DISCOVERY_REQUEST_MIN)
        return REFUSED;
    const uint8_t *request = udp + sizeof(UdpHeader);
    if (request[1] != 0x00 || request[2] != 0x12 || request[3] != 0x01)
        return refuse("kestrin Version error");
    if (get_le32(request + offsetof(DiscoveryPacket, kind)) != DISCOVERY_REQUEST)
        return refuse("no");
    if (!discovered) {
        timer_cancel(TIMER_AUTOBOOT);
        timer_post(reinterpret_cast<uintptr_t>(&free_Queue), TIMER_AUTOBOOT,
                   timer_now_ms() + AUTOBOOT_DELAY_MS);
        discovered = 1;
    }
    const uint8_t *wanted = request + offsetof(DiscoveryPacket, address);
    uint32_t wanted_ip = get_raw32(wanted);
    // An open connection keeps the address it was made to.
    if (wanted_ip != 0 && wanted_ip != net_state.my_ip && takes_address(wanted) &&
        tcp_any_active() == 0)
        take_address(wanted);
    DiscoveryPacket reply{};
    memcpy(reply.tag, request, sizeof reply.tag);
    put_le32(reply.kind, DISCOVERY_REPLY);
    // The address's first octet is the most significant byte of a
    // little-endian word: the octets in reverse order.
    uint8_t mine[4];
    put_raw32(mine, net_state.my_ip);
    put_le32(reply.address,
             uint32_t(mine[0]) << 24 | uint32_t(mine[1]) << 16 | uint32_t(mine[2]) << 8 | mine[3]);
    return udp_send(get_raw32(ip + offsetof(Ipv4Header, source)), &reply, sizeof reply);
}

} // namespace olm
