// The network layer: Ethernet II framing, IPv4 for one address (no routing,
// no fragments), a five-entry ARP cache, ICMP echo replies, UDP sending for
// the discovery responder. Frames stay in their message buffers from
// reception to release: the buffer's data pointer walks forward as layers
// are stripped, and its spare word holds the frame length.
#ifndef OLM_NET_NET_H
#define OLM_NET_NET_H

#include <stddef.h>
#include <stdint.h>

#include "core/queue.h"

namespace olm {

// Results of the network functions.
constexpr uint32_t NET_OK = 0;
constexpr uint32_t NET_NOTHING_TO_DO = 0x2000;
constexpr uint32_t NET_NOT_FOUND = 0x1002;
constexpr uint32_t NET_NO_SEND_BUFFER = 0x2001;
constexpr uint32_t NET_BAD_ACK = 0x2004;
constexpr uint32_t NET_NOT_RESOLVED = 0x3002;
constexpr uint32_t NET_NO_BUFFER = 0x3003;

constexpr const char *NET_DEFAULT_ADDRESS = "192.168.77.1";

struct NetState {
    uint32_t my_ip; // bytes in network order
    msg_queue rx_queue; // received frames, from the Ethernet driver
    msg_queue tx_queue; // frames to send, drained by the Ethernet driver
    uint8_t my_mac[6];
    uint16_t ip_id; // next IPv4 identification
};

extern NetState net_state;

// Addresses in the functions below are in network order, as on the wire.

// 0, or 1 when "my_ipaddress" had to be set to the default address.
int net_init();
// Start-up: net_init, and the pending error 7 when the address was missing.
void network_start();

// A buffer from free_Queue for a frame with header_room bytes of headers in
// front: its data and payload pointers at the room, the frame length (the
// spare word) the room, the first 54 bytes cleared. Gives the payload.
uint8_t *net_alloc_packet(msg_buffer **buffer, uint32_t header_room);
// Fills the Ethernet header (no dest: broadcast), pads the frame to 60 bytes
// and queues it for sending. 0, or NET_NO_BUFFER without a buffer.
uint32_t eth_send(msg_buffer *buffer, const uint8_t *dest_mac, uint16_t type);
// Puts the IPv4 header in front of `length` transport bytes and sends: 0, or
// NET_NOT_RESOLVED when the destination's MAC address is not known (an ARP
// request goes out and the buffer goes to its return queue).
uint32_t ip_send(msg_buffer *buffer, uint32_t dest, uint8_t protocol, uint32_t length);
uint32_t ip_receive_task();
// Sends length bytes to port 5035 of dest, from port 5035.
uint32_t udp_send(uint32_t dest, const void *data, uint32_t length);

// The Internet checksum of data, the 12-byte pseudo header (or none) added
// first; in memory byte order, so stored as it comes, and 0 over data that
// holds its own.
uint16_t ip_checksum(const void *data, uint32_t length, const void *pseudo);

// ARP.
constexpr unsigned ARP_ENTRIES = 5;
struct ArpEntry {
    uint32_t valid;
    uint8_t mac[6];
    uint32_t ip;
};
extern ArpEntry arp_cache[ARP_ENTRIES];
extern uint16_t arp_count;
void arp_init();
uint32_t arp_task();
uint32_t arp_resolve(uint32_t ip, uint8_t mac[6]);
void arp_update(uint32_t ip, const uint8_t mac[6]);
void arp_send(const uint8_t *target_mac, uint32_t target_ip, uint16_t operation);

// ICMP: echo replies, one request per call. Gives the requests still queued.
constexpr uint16_t ICMP_QUEUE_MAX = 4;
void icmp_init();
uint32_t icmp_task();

// The discovery responder, for every UDP datagram that reaches the loader
// (data pointer at its IPv4 header): 1 refused, 2 not for its port, else
// the result of udp_send.
uint32_t autodetect_Handler(msg_buffer *buffer);
// Not yet discovered, as at reset.
void discovery_init();

// Parsers of the environment's texts.
int parse_mac_variable(const char *name, uint8_t mac[6]);
// 1 and *result (first number most significant) when text is four numbers
// from 0 to 254.
int parse_ipv4(const char *text, uint32_t *result);

} // namespace olm

#endif
