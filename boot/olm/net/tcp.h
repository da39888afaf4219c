// A small TCP for the loader's recovery services: passive opens on blocks
// the users own, in-order delivery with a short out-of-order hold, one MSS
// option, retransmission with a doubling time-out, a simple fast retransmit
// and a short close (the peer's FIN is answered by a FIN at once). Users are
// told of events through their owner queue; data goes out through tcp_send.
#ifndef OLM_NET_TCP_H
#define OLM_NET_TCP_H

#include <stddef.h>
#include <stdint.h>

#include "core/queue.h"

namespace olm {

// Connection states; the numbers are kept by the users.
enum : uint16_t {
    TCP_CLOSED = 0,
    TCP_LISTEN = 1,
    TCP_SYN_RECEIVED = 2,
    TCP_SYN_SENT = 3, // never entered: the loader only opens passively
    TCP_ESTABLISHED = 4,
    TCP_FIN_WAIT_1 = 5,
    TCP_FIN_WAIT_2 = 6,
    TCP_CLOSING = 7,
    TCP_LAST_ACK = 8,
    TCP_TIME_WAIT = 9,
};

// Header flags.
enum : uint16_t {
    TCP_FIN = 0x01,
    TCP_SYN = 0x02,
    TCP_RST = 0x04,
    TCP_PSH = 0x08,
    TCP_ACK = 0x10,
    TCP_URG = 0x20,
};

// The code IPv4 gives a received segment (its protocol number).
constexpr uint16_t MSG_TCP_SEGMENT = 6;

constexpr uint32_t TCP_RETRIES = 4;
constexpr uint32_t TCP_INITIAL_RTO_MS = 14000;
// The time-out doubles with each retransmission that ran out, up to the one
// the last retry of a fresh connection waits: 224 s.
constexpr uint32_t TCP_RTO_MAX_MS = TCP_INITIAL_RTO_MS << TCP_RETRIES;
constexpr uint32_t TCP_MSS = 1440;
constexpr uint32_t TCP_WINDOW = 23040;
constexpr uint32_t TCP_PEER_WINDOW_MAX = 5760;
constexpr uint32_t TCP_ACK_DELAY_MS = 5;
constexpr uint32_t TCP_TIME_WAIT_MS = 10;
// A half-open connection (SYN-RECEIVED) keeps its port from other peers'
// SYNs this long after its peer's last SYN, which are dropped meanwhile (their
// own retransmission comes back); after that the next one takes the block
// over, so one peer that never completes its handshake locks no one out.
constexpr uint32_t TCP_HALF_OPEN_HOLD_MS = 2000;
// Segments held ahead of rcv_nxt per connection; later ones are dropped.
constexpr uint16_t TCP_HOLD_MAX = 4;
// tcp_send takes no buffer while no more than this many are free: what it
// keeps for retransmission must leave room to receive the acknowledgements.
constexpr uint16_t TCP_SEND_RESERVE = 2 * MSG_RECEIVE_RESERVE;

constexpr uint32_t TCP_NOTHING_TO_DO = 0x2000;
constexpr uint32_t TCP_BAD_ACK = 0x2004;

struct tcp_block {
    uint16_t state;
    uint16_t flags; // of the next segment; also the last input's reaction
    uint16_t push;
    uint32_t conn_id;
    uint32_t rto;
    uint32_t mss;
    uint32_t rcv_nxt;
    uint32_t rcv_window;
    uint16_t local_port; // network order
    uint32_t local_ip; // network order
    uint32_t snd_nxt;
    uint32_t snd_una;
    uint32_t snd_window;
    uint32_t unacked;
    uint16_t remote_port; // network order; 0 while listening
    uint32_t remote_ip; // network order
    msg_queue send_queue;
    msg_queue *owner;
    tcp_block *next;
    msg_queue ooo_queue;
    uint32_t syn_ms; // when the peer's SYN that made it half-open came
};

void tcp_init();
// port in host order.
uint32_t tcp_listen(tcp_block *block, uint16_t port, msg_queue *owner);
uint32_t tcp_close(tcp_block *block);
uint32_t tcp_abort(tcp_block *block);
int32_t tcp_send(tcp_block *block, const void *data, uint32_t length);
int32_t tcp_send_string(tcp_block *block, const char *text, uint32_t length);
uint32_t tcp_flush(tcp_block *block);
void tcp_send_ack(tcp_block *block);
uint32_t tcp_task();
uint32_t tcp_any_active();
void tcp_set_local_address(uint32_t address);
// One message of the TCP input queue: a segment (data pointer at its IPv4
// header), a fired timer or a data buffer given back.
void tcp_Packet(msg_buffer *buffer);

// Sequence numbers compared modulo 2^32.
constexpr bool seq_before(uint32_t a, uint32_t b) { return int32_t(a - b) < 0; }
constexpr bool seq_after(uint32_t a, uint32_t b) { return int32_t(a - b) > 0; }

} // namespace olm

#endif
