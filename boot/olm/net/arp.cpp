// ARP: the five-entry cache, learnt from every packet that reaches the
// loader and never aged (a full one keeps the entries of its connections'
// peers), and replies to requests for the loader's address.
#include "core/rt.h"
#include "net/frame.h"
#include "net/net.h"
#include "net/tcp.h"

namespace olm {

ArpEntry arp_cache[ARP_ENTRIES];
uint16_t arp_count;

namespace {

void arp_input(const uint8_t *p) {
    arp_count++;
    uint32_t sender = get_raw32(p + offsetof(ArpPacket, sender_ip));
    uint32_t target = get_raw32(p + offsetof(ArpPacket, target_ip));
    if (sender != net_state.my_ip && target != net_state.my_ip)
        return;
    const uint8_t *sender_mac = p + offsetof(ArpPacket, sender_mac);
    arp_update(sender, sender_mac);
    if (get_be16(p + offsetof(ArpPacket, operation)) == ARP_REQUEST && sender != net_state.my_ip)
        arp_send(sender_mac, sender, ARP_REPLY);
}

} // namespace

void arp_init() {
    for (ArpEntry &e : arp_cache)
        e = {};
    arp_count = 0;
    arp_Queue = {};
}

uint32_t arp_task() {
    while (msg_buffer *b = Dequeue(&arp_Queue)) {
        const uint8_t *p = b->data;
        if (get_be16(p + offsetof(ArpPacket, hardware_type)) == ARP_HARDWARE_ETHERNET &&
            get_be16(p + offsetof(ArpPacket, protocol_type)) == ETH_TYPE_IPV4)
            arp_input(p);
        Enqueue(&free_Queue, b);
    }
    return NET_OK;
}

uint32_t arp_resolve(uint32_t ip, uint8_t mac[6]) {
    // Only an entry once learnt answers: a row never filled holds address 0
    // and the zero MAC, which are nobody's. (An entry arp_update frees is
    // filled again at once.)
    for (const ArpEntry &e : arp_cache) {
        if (e.valid && e.ip == ip) {
            memcpy(mac, e.mac, MAC_SIZE);
            return NET_OK;
        }
    }
    return NET_NOT_FOUND;
}

void arp_update(uint32_t ip, const uint8_t mac[6]) {
    for (int pass = 0; pass < 2; pass++) {
        for (ArpEntry &e : arp_cache) {
            if (!e.valid || e.ip == ip) {
                e.valid = 1;
                e.ip = ip;
                memcpy(e.mac, mac, MAC_SIZE);
                return;
            }
        }
        // A full cache gives up an entry no connection or handshake uses:
        // frames of hosts the loader never talks to do not take the
        // address of a peer it does.
        uint32_t victim = arp_count % ARP_ENTRIES;
        for (uint32_t i = 0; i < ARP_ENTRIES; i++) {
            const uint32_t at = (arp_count + i) % ARP_ENTRIES;
            if (!tcp_peer_in_use(arp_cache[at].ip)) {
                victim = at;
                break;
            }
        }
        arp_cache[victim].valid = 0;
    }
}

void arp_send(const uint8_t *target_mac, uint32_t target_ip, uint16_t operation) {
    msg_buffer *b;
    uint8_t *p = net_alloc_packet(&b, ETH_HEADER_ROOM);
    put_be16(p + offsetof(ArpPacket, hardware_type), ARP_HARDWARE_ETHERNET);
    put_be16(p + offsetof(ArpPacket, protocol_type), ETH_TYPE_IPV4);
    p[offsetof(ArpPacket, hardware_size)] = MAC_SIZE;
    p[offsetof(ArpPacket, protocol_size)] = 4;
    put_be16(p + offsetof(ArpPacket, operation), operation);
    memcpy(p + offsetof(ArpPacket, sender_mac), net_state.my_mac, MAC_SIZE);
    put_raw32(p + offsetof(ArpPacket, sender_ip), net_state.my_ip);
    if (operation == ARP_REPLY && target_mac)
        memcpy(p + offsetof(ArpPacket, target_mac), target_mac, MAC_SIZE);
    else
        memset(p + offsetof(ArpPacket, target_mac), 0, MAC_SIZE);
    put_raw32(p + offsetof(ArpPacket, target_ip), target_ip);
    b->spare += sizeof(ArpPacket);
    eth_send(b, operation == ARP_REPLY ? target_mac : nullptr, ETH_TYPE_ARP);
}

} // namespace olm
