// A small TCP for the loader's recovery services: passive opens on blocks
// the users own, in-order delivery with a short out-of-order hold, one MSS
// option, retransmission on a measured time-out with back-off, a simple fast
// retransmit and a short close (the peer's FIN is answered by a FIN at
// once). Users are told of events through their owner queue; data goes out
// through tcp_send.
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

// The retransmission time-out follows the measured round trip: the
// smoothed time and its variation (the handshake's SYN|ACK gives the first
// sample, then one segment at a time that was not sent again), at least
// TCP_RTO_MIN_MS, a LAN's floor. Each time-out that runs out doubles it up
// to TCP_RTO_MAX_MS; a new acknowledgement takes it back to the measured
// value. A segment is sent TCP_RETRIES times more before the connection is
// reset: from the floor about 160 s after its first sending.
constexpr uint32_t TCP_RETRIES = 9;
constexpr uint32_t TCP_INITIAL_RTO_MS = 1000;
constexpr uint32_t TCP_RTO_MIN_MS = 200;
constexpr uint32_t TCP_RTO_MAX_MS = 60000;
constexpr uint32_t TCP_MSS = 1440;
constexpr uint32_t TCP_WINDOW = 23040;
constexpr uint32_t TCP_PEER_WINDOW_MAX = 5760;
constexpr uint32_t TCP_ACK_DELAY_MS = 5;
constexpr uint32_t TCP_TIME_WAIT_MS = 10;
// Handshakes under way live in a table of their own, not in the listening
// block: the listener stays free for every peer. A SYN|ACK is sent again,
// built anew (no buffer is kept for it), TCP_SYN_ACK_RESEND_MS after the
// first and then at doubling gaps; the entry is forgotten
// TCP_HALF_OPEN_LIFETIME_MS after the peer's first SYN. A full table gives
// the oldest entry's slot to the new SYN; a host with
// TCP_HALF_OPEN_PER_HOST entries gives its own oldest one.
constexpr uint16_t TCP_HALF_OPEN_SLOTS = 32;
constexpr uint32_t TCP_HALF_OPEN_PER_HOST = 4;
// The SYNs of one handshake whose numbers are kept (the SYN|ACK sent again
// answers the newest; a peer whose first segments after the handshake are
// lost completes it with a later one): the peer's own and guesses in its
// name. Each SYN's SYN|ACK carries a number of its own, so an ACK tells
// which SYN it follows however many came.
constexpr uint32_t TCP_HALF_OPEN_SYNS = 8;
constexpr uint32_t TCP_HALF_OPEN_LIFETIME_MS = 6000;
constexpr uint32_t TCP_SYN_ACK_RESEND_MS = 1000;
// A block whose owner asks for it (tcp_keep_alive) is probed once nothing has
// come from its peer for TCP_KEEPALIVE_IDLE_MS, again every
// TCP_KEEPALIVE_INTERVAL_MS, and reset once TCP_KEEPALIVE_PROBES probes went
// unanswered: a silent peer's connection ends 40 s after its last segment,
// whatever state it is in.
constexpr uint32_t TCP_KEEPALIVE_IDLE_MS = 20000;
constexpr uint32_t TCP_KEEPALIVE_INTERVAL_MS = 5000;
constexpr uint32_t TCP_KEEPALIVE_PROBES = 4;
// Segments held ahead of rcv_nxt per connection: the announced window in
// full-sized segments, so one retransmission fills a gap a loss left (held
// only while more than TCP_SEND_RESERVE buffers are free; later ones are
// dropped).
constexpr uint16_t TCP_HOLD_MAX = TCP_WINDOW / TCP_MSS;
// tcp_send takes no buffer while no more than this many are free: what it
// keeps for retransmission must leave room to receive the acknowledgements.
constexpr uint16_t TCP_SEND_RESERVE = 2 * MSG_RECEIVE_RESERVE;
// Buffers one connection holds for sending (not sent yet or kept for
// retransmission); tcp_send takes no more beyond them. The peer's window in
// full-sized segments fits four times over; small sends share a buffer
// while it waits. A block whose owner set `last_reply` is not held to it.
constexpr uint16_t TCP_SEND_BUFFERS_MAX = 4 * (TCP_PEER_WINDOW_MAX / TCP_MSS);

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
    uint32_t heard_ms; // when the peer's last segment came
    uint16_t probes; // keep-alive probes unanswered
    uint16_t keep_alive; // 1: probe a silent peer, then reset
    uint16_t peer_fin; // 1: the peer's FIN came in order, after all its data
    // 1 (set by the owner): what is sent now is the last before a close, and
    // not held to TCP_SEND_BUFFERS_MAX.
    uint16_t last_reply;
    // Round-trip measurement: smoothed time and variation, and
    // the one segment timed (`timing` 1), by the acknowledgement covering it.
    uint32_t srtt;
    uint32_t rttvar;
    uint32_t rtt_ack;
    uint32_t rtt_sent_ms;
    uint16_t timing;
    uint16_t measured; // 1 once a sample came
};

// The first payload byte of MSG_TCP_CLOSED: TCP_CLOSED_ORDERLY when the
// peer's FIN was taken, so every byte it sent was delivered; 0 for a reset,
// an abort or a peer that fell silent.
constexpr uint8_t TCP_CLOSED_ORDERLY = 1;

void tcp_init();
// port in host order.
uint32_t tcp_listen(tcp_block *block, uint16_t port, msg_queue *owner);
uint32_t tcp_close(tcp_block *block);
uint32_t tcp_abort(tcp_block *block);
// The block's connections (after tcp_listen) end when the peer falls silent.
void tcp_keep_alive(tcp_block *block);
// Handshakes under way; of them, those to the port `listener` listens on.
uint32_t tcp_half_open_count();
uint32_t tcp_half_open_on(const tcp_block *listener);
// Whether a connection past LISTEN or a handshake under way has this peer
// (network order).
bool tcp_peer_in_use(uint32_t ip);
int32_t tcp_send(tcp_block *block, const void *data, uint32_t length);
int32_t tcp_send_string(tcp_block *block, const char *text, uint32_t length);
uint32_t tcp_flush(tcp_block *block);
void tcp_send_ack(tcp_block *block);
uint32_t tcp_task();
// TCP_NOTHING_TO_DO while a connection is past LISTEN, else 0.
uint32_t tcp_any_active();
// Every block's address; handshakes under way are dropped.
void tcp_set_local_address(uint32_t address);
// One message of the TCP input queue: a segment (data pointer at its IPv4
// header), a fired timer or a data buffer given back.
void tcp_Packet(msg_buffer *buffer);

// Sequence numbers compared modulo 2^32.
constexpr bool seq_before(uint32_t a, uint32_t b) { return int32_t(a - b) < 0; }
constexpr bool seq_after(uint32_t a, uint32_t b) { return int32_t(a - b) > 0; }

} // namespace olm

#endif
