// TCP: connection blocks, the input task, the state machine and sending.
#include "net/tcp.h"

#include "core/rt.h"
#include "drivers/eth.h"
#include "net/frame.h"
#include "net/net.h"

namespace olm {
namespace {

constexpr uint32_t HEADER = 20;
constexpr uint32_t MSS_OPTION = 4;
constexpr uint32_t SEGMENT_ROOM = IP_HEADER_ROOM + HEADER;

// Reactions of the state machine to one input.
enum : uint16_t {
    REACT_RELEASE = 0,
    REACT_FIN = 1,
    REACT_RESET = 4,
    REACT_PUSH = 8,
    REACT_TIME_WAIT_ACK = 9,
    REACT_TIME_WAIT = 10,
    REACT_ACK = 0x10,
    REACT_NOTHING = 0x2000,
};

tcp_block *blocks;
tcp_block refusal;

struct Segment {
    const uint8_t *ip;
    const uint8_t *tcp;
    uint32_t source;
    uint32_t seq;
    uint32_t ack;
    uint16_t flags;
    uint16_t window;
    uint16_t source_port;
    uint16_t dest_port;
};

uint16_t raw16(const uint8_t *p) {
    uint16_t v;
    __builtin_memcpy(&v, p, 2);
    return v;
}

uintptr_t owner_param(const tcp_block *b) { return reinterpret_cast<uintptr_t>(b->owner); }

bool is_segment_of(const msg_buffer *m, const tcp_block *b) {
    return m->code == TIMER_TCP_RETRANSMIT && m->param == owner_param(b) &&
           m->conn_id == b->conn_id;
}

void init_block(tcp_block *b, bool refusing) {
    memset(b, 0, sizeof *b);
    b->local_ip = net_state.my_ip;
    b->conn_id = net_state.ip_id++;
    if (refusing)
        return;
    b->rcv_window = TCP_WINDOW;
    b->mss = TCP_MSS;
    b->rto = TCP_INITIAL_RTO_MS;
    b->snd_nxt = b->snd_una = random_port();
}

bool listed(const tcp_block *b) {
    for (const tcp_block *p = blocks; p; p = p->next)
        if (p == b)
            return true;
    return false;
}

void unlink(tcp_block *b) {
    for (tcp_block **p = &blocks; *p; p = &(*p)->next)
        if (*p == b) {
            *p = b->next;
            break;
        }
    b->next = nullptr;
}

// The acknowledgement that covers a kept segment whole: its sequence end,
// and one more for the SYN or FIN it carries (else an acknowledgement of the
// data before a FIN would drop the FIN's only copy, and a lost FIN would
// never go out again).
uint32_t acked_at(const msg_buffer *m) {
    uint8_t flags = m->inline_payload[IP_HEADER_ROOM + 13];
    return m->seq_end + ((flags & (TCP_SYN | TCP_FIN)) ? 1 : 0);
}

// Takes this block's kept segments acknowledged by `ack` off the timer queue
// (every one with `all`); with none taken, counts a duplicate acknowledgement
// of the segment that starts at it. Gives the segment to send again at once.
msg_buffer *purge_acked(tcp_block *b, uint32_t ack, bool all) {
    bool purged = false;
    uint16_t n = timer_Queue.count;
    for (uint16_t i = 0; i < n; i++) {
        msg_buffer *m = Dequeue(&timer_Queue);
        if (is_segment_of(m, b) && (all || !seq_after(acked_at(m), ack))) {
            b->unacked -= m->data_length < b->unacked ? m->data_length : b->unacked;
            Enqueue(&free_Queue, m);
            purged = true;
        } else {
            Enqueue(&timer_Queue, m);
        }
    }
    if (purged || all || timer_Queue.count <= 2)
        return nullptr;
    n = timer_Queue.count;
    msg_buffer *again = nullptr;
    for (uint16_t i = 0; i < n; i++) {
        msg_buffer *m = Dequeue(&timer_Queue);
        if (!again && is_segment_of(m, b) && m->seq_end - m->data_length == ack) {
            if (m->dup_acks++ == 2) {
                m->dup_acks = 0;
                again = m;
                continue;
            }
        }
        Enqueue(&timer_Queue, m);
    }
    return again;
}

// The time-out from the smoothed round trip and its variation.
void rto_set(tcp_block *b) {
    const uint32_t rto = b->srtt + (4 * b->rttvar > 10 ? 4 * b->rttvar : 10);
    b->rto = rto < TCP_RTO_MIN_MS ? TCP_RTO_MIN_MS : rto > TCP_RTO_MAX_MS ? TCP_RTO_MAX_MS : rto;
}

// A round-trip sample of `ms`.
void rtt_sample(tcp_block *b, uint32_t ms) {
    if (!b->measured) {
        b->measured = 1;
        b->srtt = ms;
        b->rttvar = ms / 2;
    } else {
        const uint32_t delta = b->srtt > ms ? b->srtt - ms : ms - b->srtt;
        b->rttvar = (3 * b->rttvar + delta) / 4;
        b->srtt = (7 * b->srtt + ms) / 8;
    }
    rto_set(b);
}

// A new acknowledgement ends the back-off.
void rto_reset(tcp_block *b) {
    if (b->measured)
        rto_set(b);
    else
        b->rto = TCP_INITIAL_RTO_MS;
}

// `timed_out`: the segment's time-out ran out, so the time-out doubles, up to
// TCP_RTO_MAX_MS. A fast retransmission keeps it: the duplicate
// acknowledgements show the peer answering. Doubled for each of them without
// a bound, a long transfer's time-out wrapped past 2^32 ms to due times
// already past, or to 0, and every segment then ran out of its retries in a
// few passes, before the peer's acknowledgement could come.
void retransmit(tcp_block *b, msg_buffer *m, bool timed_out) {
    m->return_queue = &timer_Queue;
    uint32_t length = HEADER + m->opt_len + m->data_length;
    m->spare = IP_HEADER_ROOM;
    if (timed_out)
        b->rto = b->rto < TCP_RTO_MAX_MS / 2 ? b->rto * 2 : TCP_RTO_MAX_MS;
    // A segment sent again gives no sample: its acknowledgement may be the
    // first sending's.
    b->timing = 0;
    m->due = timer_now_ms() + b->rto;
    ip_send(m, b->remote_ip, IP_PROTO_TCP, length);
}

// An event for the block's owner, with the block's connection number: an
// owner of several blocks tells by it which one the event is of.
void notify(tcp_block *b, uint16_t code, const void *payload, size_t length) {
    queue_send(b->owner, owner_param(b), code, payload, length);
    b->owner->tail->conn_id = b->conn_id;
}

void release(tcp_block *b) {
    b->state = TCP_CLOSED;
    if (b->owner) {
        const uint8_t how = b->peer_fin ? TCP_CLOSED_ORDERLY : 0;
        notify(b, MSG_TCP_CLOSED, &how, sizeof how);
        purge_acked(b, 0, true);
    }
    unlink(b);
    queue_flush(&b->send_queue);
    queue_flush(&b->ooo_queue);
}

// The last unsent buffer still takes bytes (it waits for more).
bool tail_open(const tcp_block *b) {
    const msg_buffer *tail = b->send_queue.tail;
    return tail && tail->due != 0;
}

// Buffers the block holds for sending: not sent yet, or kept for
// retransmission.
uint32_t send_buffers(const tcp_block *b) {
    uint32_t n = b->send_queue.count;
    for (const msg_buffer *m = timer_Queue.head; m; m = m->next)
        if (is_segment_of(m, b))
            n++;
    return n;
}

msg_buffer *get_send_buffer(tcp_block *b) {
    if (tail_open(b))
        return queue_remove_last(&b->send_queue);
    msg_buffer *m;
    net_alloc_packet(&m, SEGMENT_ROOM);
    m->data_length = 0;
    m->opt_len = 0;
    m->due = b->push ? 0 : timer_now_ms() + TCP_ACK_DELAY_MS;
    m->conn_id = b->conn_id;
    m->param = owner_param(b);
    m->return_queue = &free_Queue;
    return m;
}

// `keep`: a segment with FIN, SYN, URG or payload stays for retransmission.
void send_segment(tcp_block *b, bool keep) {
    msg_buffer *m = Dequeue(&b->send_queue);
    if (!m)
        return;
    uint8_t *tcp = m->inline_payload + IP_HEADER_ROOM;
    uint16_t flags = uint8_t(b->flags);
    // The option goes where the payload would start: a SYN carries none.
    m->opt_len = (flags & TCP_SYN) && m->data_length == 0 ? MSS_OPTION : 0;
    uint32_t header = HEADER + m->opt_len;
    uint32_t length = header + m->data_length;
    memcpy(tcp + 0, &b->local_port, 2);
    memcpy(tcp + 2, &b->remote_port, 2);
    put_be32(tcp + 4, b->snd_nxt);
    put_be32(tcp + 8, b->rcv_nxt);
    tcp[12] = uint8_t(header / 4 << 4);
    tcp[13] = uint8_t(flags);
    put_be16(tcp + 14, uint16_t(b->rcv_window));
    put_be16(tcp + 16, 0);
    put_be16(tcp + 18, 0);
    if (m->opt_len) {
        tcp[20] = 2;
        tcp[21] = 4;
        put_be16(tcp + 22, uint16_t(TCP_MSS));
    }
    PseudoHeader pseudo{};
    put_raw32(pseudo.source, b->local_ip);
    put_raw32(pseudo.dest, b->remote_ip);
    pseudo.protocol = IP_PROTO_TCP;
    put_be16(pseudo.length, uint16_t(length));
    uint16_t sum = ip_checksum(tcp, length, &pseudo);
    __builtin_memcpy(tcp + 16, &sum, 2);
    b->snd_nxt += m->data_length;
    // A reset is never sent again: kept resets to stray segments would tie
    // up buffers for the whole time-out.
    if (keep && ((flags & (TCP_FIN | TCP_SYN | TCP_URG)) || m->data_length)) {
        m->retries = TCP_RETRIES;
        m->code = TIMER_TCP_RETRANSMIT;
        m->param = owner_param(b);
        m->conn_id = b->conn_id;
        m->due = timer_now_ms() + b->rto;
        m->seq_end = b->snd_nxt;
        if (!b->timing) {
            b->timing = 1;
            b->rtt_ack = acked_at(m);
            b->rtt_sent_ms = timer_now_ms();
        }
        m->dup_acks = 0;
        m->return_queue = &timer_Queue;
    } else {
        m->code = 0;
        m->return_queue = &free_Queue;
    }
    m->spare = IP_HEADER_ROOM;
    ip_send(m, b->remote_ip, IP_PROTO_TCP, length);
    b->flags = 0;
    if (flags & (TCP_SYN | TCP_FIN))
        b->snd_nxt += 1;
}

void output(tcp_block *b, bool keep = true) {
    if (!b->send_queue.head)
        Enqueue(&b->send_queue, get_send_buffer(b));
    send_segment(b, keep);
}

void send_flags(tcp_block *b, uint16_t flags) {
    b->flags = uint16_t(flags | TCP_ACK);
    output(b);
}

uint32_t check_ack(tcp_block *b, const Segment &s) {
    if (s.flags & TCP_ACK) {
        if (seq_after(s.ack, b->snd_nxt)) {
            printf("[tcp_check_ack] <wrong ack> %u %u\n", s.ack, b->snd_nxt);
            return TCP_BAD_ACK;
        }
        if (!seq_before(s.ack, b->snd_una)) {
            if (seq_after(s.ack, b->snd_una)) {
                if (b->timing && !seq_before(s.ack, b->rtt_ack)) {
                    b->timing = 0;
                    rtt_sample(b, timer_now_ms() - b->rtt_sent_ms);
                } else {
                    rto_reset(b);
                }
            }
            b->snd_una = s.ack;
            if (msg_buffer *again = purge_acked(b, s.ack, false))
                retransmit(b, again, false);
        }
    }
    return b->snd_nxt - b->snd_una;
}

uint32_t held_seq(const msg_buffer *m) {
    const uint8_t *ip = m->saved_data;
    return get_be32(ip + (ip[0] & 0x0F) * 4 + 4);
}

// The sequence number behind a held segment: its payload, and one for its
// FIN.
uint32_t held_end(const msg_buffer *m) {
    const uint8_t *ip = m->saved_data;
    return held_seq(m) + m->data_length + (ip[(ip[0] & 0x0F) * 4 + 13] & TCP_FIN ? 1 : 0);
}

// Holds a segment that lies ahead of rcv_nxt, unless the hold is full,
// already has one starting there, or holding would eat the buffers replies
// and acknowledgements need.
void hold(tcp_block *b, msg_buffer *m, uint32_t seq) {
    m->return_queue = &free_Queue;
    if (b->ooo_queue.count >= TCP_HOLD_MAX || queue_free_count() <= TCP_SEND_RESERVE)
        return;
    for (msg_buffer *h = b->ooo_queue.head; h; h = h->next)
        if (held_seq(h) == seq)
            return;
    m->return_queue = &b->ooo_queue;
}

// Takes the segment's new bytes in order: 0 when it starts at or before
// rcv_nxt, TCP_NOTHING_TO_DO when it lies ahead (held, with its FIN, until the
// gap is filled).
uint32_t receive_data(tcp_block *b, uint32_t seq, msg_buffer *m, bool fin) {
    if (m->data_length == 0 && (!fin || !seq_after(seq, b->rcv_nxt)))
        return 0;
    if (seq_after(seq, b->rcv_nxt)) {
        printf("<REJECTED 0x%x>\n", seq);
        send_flags(b, TCP_ACK);
        hold(b, m, seq);
        return TCP_NOTHING_TO_DO;
    }
    if (seq_before(seq, b->rcv_nxt)) {
        uint32_t cut = b->rcv_nxt - seq;
        if (cut >= m->data_length)
            cut = m->data_length;
        m->data += cut;
        m->data_length = uint16_t(m->data_length - cut);
    }
    if (m->data_length) {
        b->rcv_nxt += m->data_length;
        b->rcv_window -= m->data_length;
        m->code = MSG_TCP_DATA;
        m->return_queue = b->owner;
        Enqueue(&b->send_queue, get_send_buffer(b));
    }
    return 0;
}

// The peer's FIN counts once every byte before it is in: it sits right at
// rcv_nxt.
bool fin_in_order(const tcp_block *b, const Segment &s, uint32_t length) {
    return (s.flags & TCP_FIN) && s.seq + length == b->rcv_nxt;
}

void take_fin(tcp_block *b) {
    b->rcv_nxt += 1;
    b->peer_fin = 1;
}

uint16_t state_input(tcp_block *b, const Segment &s, msg_buffer *m) {
    uint32_t length = m->data_length;
    const bool synchronized = b->state > TCP_SYN_SENT;
    // A reset counts only at rcv_nxt: one elsewhere in the window gets an
    // acknowledgement (the peer that really reset answers it with a reset at
    // the right number), one outside it nothing, so a blind guess ends no
    // connection.
    if (b->state >= TCP_SYN_RECEIVED && (s.flags & TCP_RST)) {
        if (s.seq == b->rcv_nxt)
            return REACT_RELEASE;
        const uint32_t window = b->rcv_window ? b->rcv_window : 1;
        return s.seq - b->rcv_nxt < window ? REACT_ACK : REACT_NOTHING;
    }
    // A SYN on a synchronized connection, old copy or new, is acknowledged:
    // a peer that lost the connection answers with a reset at rcv_nxt.
    if (synchronized && (s.flags & TCP_SYN))
        return REACT_ACK;
    // An acknowledgement of bytes never sent is no peer's that knows the
    // connection: the segment is answered with an acknowledgement and
    // dropped whole, its data and FIN with it, so a blind guess cuts no
    // transfer.
    if (b->state > TCP_SYN_RECEIVED && (s.flags & TCP_ACK) && seq_after(s.ack, b->snd_nxt))
        return REACT_ACK;
    if (synchronized && length) {
        if (b->rcv_window == 0)
            return REACT_ACK;
        auto inside = [b](uint32_t x) { return x - b->rcv_nxt < b->rcv_window; };
        if (!inside(s.seq) && !inside(s.seq + length - 1))
            return REACT_ACK;
    }
    // A FIN alone ahead of rcv_nxt is held like data if the window has it;
    // one outside the window is only acknowledged.
    if (synchronized && !length && (s.flags & TCP_FIN) &&
        s.seq - b->rcv_nxt >= (b->rcv_window ? b->rcv_window : 1))
        return REACT_ACK;
    // An empty segment behind rcv_nxt (a keep-alive probe) is answered.
    if (synchronized && !length && !(s.flags & TCP_FIN) && seq_before(s.seq, b->rcv_nxt)) {
        check_ack(b, s);
        return REACT_ACK;
    }
    b->push = s.flags & TCP_PSH;
    b->snd_window = s.window < TCP_PEER_WINDOW_MAX ? s.window : TCP_PEER_WINDOW_MAX;
    uint32_t outstanding = check_ack(b, s);
    bool fin = fin_in_order(b, s, length);
    switch (b->state) {
    case TCP_SYN_RECEIVED:
        if (s.flags & TCP_ACK) {
            if (s.ack != b->snd_nxt)
                return REACT_RESET;
            b->snd_una = s.ack;
            b->state = TCP_ESTABLISHED;
            notify(b, MSG_TCP_CONNECTED, nullptr, 0);
            // The handshake's last ACK may be lost: the peer's first data
            // (or FIN), carrying the same acknowledgement, ends it and is
            // taken as on an established connection.
            if (!length && !(s.flags & TCP_FIN))
                return REACT_NOTHING;
        } else {
            return fin && !length ? REACT_FIN : REACT_NOTHING;
        }
        [[fallthrough]];
    case TCP_ESTABLISHED:
        if (receive_data(b, s.seq, m, s.flags & TCP_FIN) != 0)
            return REACT_NOTHING; // held, and acknowledged already
        if (fin_in_order(b, s, length))
            return REACT_FIN;
        return (s.flags & TCP_PSH) ? REACT_PUSH : REACT_NOTHING;
    case TCP_FIN_WAIT_1:
        if (receive_data(b, s.seq, m, s.flags & TCP_FIN) != 0)
            return REACT_NOTHING;
        fin = fin_in_order(b, s, length);
        if (outstanding == 0) {
            b->state = TCP_FIN_WAIT_2;
            return fin ? REACT_TIME_WAIT_ACK : REACT_NOTHING;
        }
        if (fin) {
            take_fin(b);
            b->state = TCP_CLOSING;
            return REACT_ACK;
        }
        return REACT_NOTHING;
    case TCP_FIN_WAIT_2:
        if (receive_data(b, s.seq, m, s.flags & TCP_FIN) == 0 && fin_in_order(b, s, length))
            return REACT_TIME_WAIT_ACK;
        return REACT_NOTHING;
    case TCP_CLOSING: return outstanding == 0 ? REACT_TIME_WAIT : REACT_NOTHING;
    case TCP_LAST_ACK: return outstanding ? REACT_FIN : REACT_RELEASE;
    case TCP_TIME_WAIT: return (s.flags & TCP_FIN) ? REACT_ACK : REACT_NOTHING;
    default: return REACT_NOTHING;
    }
}

void enter_time_wait(tcp_block *b) {
    b->state = TCP_TIME_WAIT;
    timer_post(owner_param(b), TIMER_TCP_CLOSE, timer_now_ms() + TCP_TIME_WAIT_MS);
    // Its connection number, not one left in the buffer from earlier use,
    // which could name a later connection of the same owner.
    timer_Queue.tail->conn_id = b->conn_id;
}

void react(tcp_block *b, const Segment &s, uint32_t length) {
    switch (b->flags) {
    case REACT_RELEASE: release(b); break;
    case REACT_FIN:
        if (b->state == TCP_LAST_ACK) {
            // The first FIN stays kept with its retries; a copy of it for
            // every segment the peer sends meanwhile would pin a buffer each
            // for the whole time-out.
            b->snd_nxt -= 1;
            b->flags = TCP_FIN | TCP_ACK;
            output(b, b->send_queue.head && b->send_queue.head->data_length);
            break;
        }
        tcp_flush(b);
        take_fin(b);
        b->state = TCP_LAST_ACK;
        send_flags(b, TCP_FIN);
        break;
    case REACT_RESET:
        // The reset carries nothing that waited to be sent.
        queue_flush(&b->send_queue);
        if (s.flags & TCP_ACK) {
            b->snd_nxt = s.ack;
            b->flags = TCP_RST;
            output(b);
        } else {
            b->rcv_nxt += length;
            send_flags(b, TCP_RST);
        }
        release(b);
        break;
    case REACT_PUSH: send_flags(b, TCP_PSH); break;
    case REACT_TIME_WAIT_ACK:
        take_fin(b);
        enter_time_wait(b);
        send_flags(b, 0);
        break;
    case REACT_TIME_WAIT: enter_time_wait(b); break;
    case REACT_ACK: send_flags(b, 0); break;
    default: break;
    }
}

// The block of the segment's connection.
tcp_block *connection_of(const Segment &s) {
    for (tcp_block *b = blocks; b; b = b->next)
        if (b->local_port == s.dest_port && b->remote_port == s.source_port &&
            b->remote_ip == s.source)
            return b;
    return nullptr;
}

tcp_block *listener_on(uint16_t port) {
    for (tcp_block *b = blocks; b; b = b->next)
        if (b->local_port == port && b->remote_port == 0 && b->state == TCP_LISTEN)
            return b;
    return nullptr;
}

// A handshake under way: the peer's SYN answered, its ACK awaited.
struct HalfOpen {
    uint32_t remote_ip; // network order
    uint16_t remote_port; // network order; 0: a free slot
    uint16_t local_port; // network order
    // The numbers of the peer's latest SYNs, oldest first: guesses in its
    // name may come between its own SYN and its ACK.
    uint32_t irs[TCP_HALF_OPEN_SYNS];
    uint32_t syns;
    uint32_t iss; // ours, from which each SYN's own is made (iss_for)
    uint32_t mss;
    uint32_t first_ms; // the peer's first SYN
    uint32_t sent_ms; // the last SYN|ACK
    uint32_t resends; // SYN|ACKs sent again on time
};
HalfOpen half_open[TCP_HALF_OPEN_SLOTS];

HalfOpen *half_open_of(const Segment &s) {
    for (HalfOpen &h : half_open)
        if (h.remote_port && h.remote_port == s.source_port && h.remote_ip == s.source &&
            h.local_port == s.dest_port)
            return &h;
    return nullptr;
}

// The peer's MSS option, within what the loader sends.
uint32_t peer_mss(const uint8_t *tcp, uint32_t header, uint32_t mss) {
    for (uint32_t at = HEADER; at < header;) {
        uint8_t kind = tcp[at];
        if (kind == 0)
            break;
        if (kind == 1) {
            at++;
            continue;
        }
        if (at + 1 >= header || tcp[at + 1] == 0)
            break;
        uint8_t length = tcp[at + 1];
        if (kind == 2 && length == 4 && at + 4 <= header) {
            uint32_t value = get_be16(tcp + at + 2);
            // A peer's MSS of 0 would leave no room for data at all.
            if (value < TCP_MSS && value > 0)
                mss = value;
        }
        at += length;
    }
    return mss;
}

// The refusal block made ready to answer one segment of this peer.
tcp_block *scratch_for(uint32_t remote_ip, uint16_t remote_port, uint16_t local_port) {
    tcp_block *b = &refusal;
    init_block(b, true);
    b->state = TCP_LISTEN;
    b->owner = &free_Queue;
    b->local_port = local_port;
    b->remote_port = remote_port;
    b->remote_ip = remote_ip;
    return b;
}

// Our number in the SYN|ACK to the SYN numbered `irs`: each SYN gets one of
// its own (of 16 bits, as every number the loader starts with), so that
// only a peer that saw the SYN|ACK to a SYN completes the handshake of that
// SYN, however many others come in its name.
uint32_t iss_for(const HalfOpen &h, uint32_t irs) {
    uint32_t x = irs ^ (h.iss * 0x9E3779B9u);
    x ^= x >> 16;
    x *= 0x7FEB352Du;
    x ^= x >> 15;
    x *= 0x846CA68Bu;
    x ^= x >> 16;
    return (h.iss + x) & 0xFFFF;
}

// The entry's SYN|ACK to its SYN numbered `irs` (the newest by default),
// built anew each time; nothing keeps it.
void send_syn_ack(HalfOpen &h, uint32_t irs) {
    if (queue_free_count() <= TCP_SEND_RESERVE)
        return;
    tcp_block *b = scratch_for(h.remote_ip, h.remote_port, h.local_port);
    b->rcv_nxt = irs + 1;
    b->rcv_window = TCP_WINDOW;
    b->snd_nxt = iss_for(h, irs);
    b->flags = TCP_SYN | TCP_ACK;
    output(b, false);
    h.sent_ms = timer_now_ms();
}

void send_syn_ack(HalfOpen &h) { send_syn_ack(h, h.irs[h.syns - 1]); }

// The kept SYN numbered `irs` is forgotten.
void forget_syn(HalfOpen &h, uint32_t irs) {
    uint32_t n = 0;
    for (uint32_t i = 0; i < h.syns; i++)
        if (h.irs[i] != irs)
            h.irs[n++] = h.irs[i];
    h.syns = n;
}

// A SYN numbered `irs` becomes the entry's newest (an older one kept with
// the same number moves up; the oldest gives way when all are taken).
void note_syn(HalfOpen &h, uint32_t irs) {
    forget_syn(h, irs);
    uint32_t n = h.syns;
    if (n == TCP_HALF_OPEN_SYNS) {
        for (uint32_t i = 1; i < n; i++)
            h.irs[i - 1] = h.irs[i];
        n--;
    }
    h.irs[n++] = irs;
    h.syns = n;
}

// A SYN on a listening port: a new entry, in the oldest one's slot when the
// table is full, so that a stream of SYNs that never complete takes no
// listener and no buffer.
void open_half(const Segment &s, const uint8_t *tcp, uint32_t header) {
    if (queue_free_count() <= TCP_SEND_RESERVE || s.source_port == 0)
        return;
    const uint32_t now = timer_now_ms();
    HalfOpen *slot = &half_open[0];
    // One host's SYNs take at most TCP_HALF_OPEN_PER_HOST slots: beyond
    // them they replace its own oldest, never another host's handshake.
    HalfOpen *own = nullptr;
    uint32_t owned = 0;
    for (HalfOpen &h : half_open)
        if (h.remote_port && h.remote_ip == s.source) {
            owned++;
            if (!own || now - h.first_ms > now - own->first_ms)
                own = &h;
        }
    if (owned >= TCP_HALF_OPEN_PER_HOST)
        slot = own;
    else
        for (HalfOpen &h : half_open) {
            if (!h.remote_port) {
                slot = &h;
                break;
            }
            if (now - h.first_ms > now - slot->first_ms)
                slot = &h;
        }
    *slot = {};
    slot->remote_ip = s.source;
    slot->remote_port = s.source_port;
    slot->local_port = s.dest_port;
    note_syn(*slot, s.seq);
    slot->iss = random_port();
    slot->mss = peer_mss(tcp, header, TCP_MSS);
    slot->first_ms = now;
    send_syn_ack(*slot);
}

void refuse(const Segment &s, uint32_t length) {
    if (s.flags & TCP_RST)
        return;
    // The refusal answers the sender whatever the segment carries (FIN,
    // data, no flags at all): its address first, then the reset; there is
    // no connection whose acknowledgements could be checked. The reset
    // acknowledges the segment's length, its SYN and its FIN counting one
    // each.
    tcp_block *b = scratch_for(s.source, s.source_port, s.dest_port);
    b->rcv_nxt = s.seq + ((s.flags & TCP_SYN) ? 1 : 0) + ((s.flags & TCP_FIN) ? 1 : 0);
    b->flags = REACT_RESET;
    react(b, s, length);
}

// Whether a segment with an ACK follows a SYN whose SYN|ACK it
// acknowledges, and that SYN's number: the one just below its own number
// (the peer's first segment), else the nearest kept one within the window
// (its first segments lost).
bool syn_followed(const HalfOpen &h, const Segment &s, uint32_t &irs) {
    if (s.ack == iss_for(h, s.seq - 1) + 1) {
        irs = s.seq - 1;
        return true;
    }
    bool found = false;
    for (uint32_t i = 0; i < h.syns; i++)
        if (s.seq - (h.irs[i] + 1) < TCP_WINDOW && s.ack == iss_for(h, h.irs[i]) + 1 &&
            (!found || s.seq - h.irs[i] < s.seq - irs)) {
            irs = h.irs[i];
            found = true;
        }
    return found;
}

// A segment of a handshake under way. Each SYN of its peer is answered with
// a SYN|ACK to its own number: one with another number may be the peer's
// own after guesses in its name, and the ACK, which only the peer that saw
// that SYN|ACK can send, tells which it followed. A reset at a SYN's number
// (the peer's answer to a SYN|ACK to a guess) gives that SYN up, the
// handshake ends with the last. The ACK of the SYN|ACK gives the connection
// to the port's listener, which goes on as SYN-RECEIVED would. Returns that
// block, or null when the segment is done.
tcp_block *half_open_input(HalfOpen &h, const Segment &s, uint32_t length) {
    if (s.flags & TCP_RST) {
        forget_syn(h, s.seq - 1);
        if (h.syns == 0)
            h = {};
        return nullptr;
    }
    if (!(s.flags & TCP_ACK)) {
        if (s.flags & TCP_SYN) {
            note_syn(h, s.seq);
            send_syn_ack(h);
        }
        return nullptr;
    }
    uint32_t irs = 0;
    if ((s.flags & TCP_SYN) || !syn_followed(h, s, irs)) {
        refuse(s, length);
        return nullptr;
    }
    const uint32_t iss = iss_for(h, irs);
    tcp_block *b = listener_on(h.local_port);
    const HalfOpen taken = h;
    h = {};
    if (!b) {
        refuse(s, length);
        return nullptr;
    }
    b->state = TCP_SYN_RECEIVED;
    b->remote_ip = taken.remote_ip;
    b->remote_port = taken.remote_port;
    b->rcv_nxt = irs + 1;
    b->snd_una = iss;
    b->snd_nxt = iss + 1;
    b->mss = taken.mss;
    // A SYN|ACK sent once: the handshake's round trip.
    if (taken.resends == 0)
        rtt_sample(b, timer_now_ms() - taken.sent_ms);
    return b;
}

// Entries whose SYN|ACK is due again, or whose time is up.
void half_open_task() {
    const uint32_t now = timer_now_ms();
    for (HalfOpen &h : half_open) {
        if (!h.remote_port)
            continue;
        if (now - h.first_ms >= TCP_HALF_OPEN_LIFETIME_MS)
            h = {};
        else if (now - h.sent_ms >= (TCP_SYN_ACK_RESEND_MS << h.resends)) {
            h.resends++;
            send_syn_ack(h);
        }
    }
}

// A silent peer of a block that asked for it: probes (an acknowledgement
// one below snd_una, which the peer answers), then a reset.
void keep_alive_task() {
    const uint32_t now = timer_now_ms();
    for (tcp_block *b = blocks; b;) {
        tcp_block *next = b->next;
        if (b->keep_alive && b->state >= TCP_ESTABLISHED && b->state != TCP_TIME_WAIT &&
            now - b->heard_ms >=
                TCP_KEEPALIVE_IDLE_MS + uint32_t(b->probes) * TCP_KEEPALIVE_INTERVAL_MS) {
            if (b->probes >= TCP_KEEPALIVE_PROBES) {
                printf("<tcp peer silent>\n");
                tcp_abort(b);
            } else {
                b->probes++;
                if (!b->send_queue.head && queue_free_count() > TCP_SEND_RESERVE) {
                    const uint32_t next_seq = b->snd_nxt;
                    b->snd_nxt = b->snd_una - 1;
                    b->flags = TCP_ACK;
                    output(b, false);
                    b->snd_nxt = next_seq;
                }
            }
        }
        b = next;
    }
}

// A received segment; the buffer goes to its return queue afterwards.
void segment_input(msg_buffer *m) {
    const uint8_t *ip = m->data;
    uint32_t hl = uint32_t(ip[0] & 0x0F) * 4;
    uint32_t total = get_be16(ip + offsetof(Ipv4Header, total_length));
    // IPv4 reception checked both lengths against the frame.
    uint32_t tcp_length = total - hl;
    const uint8_t *tcp = ip + hl;
    if (tcp_length < HEADER)
        return;
    uint32_t header = uint32_t(tcp[12] >> 4) * 4;
    if (header < HEADER || header > tcp_length)
        return;
    m->data = const_cast<uint8_t *>(tcp + header);
    m->data_length = uint16_t(tcp_length - header);
    PseudoHeader pseudo{};
    memcpy(pseudo.source, ip + offsetof(Ipv4Header, source), 4);
    memcpy(pseudo.dest, ip + offsetof(Ipv4Header, dest), 4);
    pseudo.protocol = IP_PROTO_TCP;
    put_be16(pseudo.length, uint16_t(tcp_length));
    if (ip_checksum(tcp, tcp_length, &pseudo) != 0) {
        printf("tcp_Packet <Checksum not correct!>\n");
        return;
    }
    Segment s{};
    s.ip = ip;
    s.tcp = tcp;
    s.source = get_raw32(ip + offsetof(Ipv4Header, source));
    s.source_port = raw16(tcp);
    s.dest_port = raw16(tcp + 2);
    s.seq = get_be32(tcp + 4);
    s.ack = get_be32(tcp + 8);
    s.flags = tcp[13];
    s.window = get_be16(tcp + 14);
    uint32_t length = m->data_length;
    tcp_block *b = connection_of(s);
    if (!b) {
        if (HalfOpen *h = half_open_of(s)) {
            b = half_open_input(*h, s, length);
            if (!b)
                return;
        } else if (listener_on(s.dest_port)) {
            // A listener answers only SYNs; other segments to it are no
            // connection's and get the refusal (a reset, none for a reset),
            // which leaves the listener as it was.
            if ((s.flags & (TCP_SYN | TCP_ACK | TCP_RST)) == TCP_SYN)
                open_half(s, tcp, header);
            else if (s.flags & (TCP_ACK | TCP_RST))
                refuse(s, length);
            return;
        } else {
            refuse(s, length);
            return;
        }
    }
    b->heard_ms = timer_now_ms();
    b->probes = 0;
    m->param = owner_param(b);
    m->conn_id = b->conn_id;
    if (header > HEADER)
        b->mss = peer_mss(tcp, header, b->mss);
    b->flags = state_input(b, s, m);
    react(b, s, length);
}

tcp_block *block_of(const msg_buffer *m) {
    for (tcp_block *b = blocks; b; b = b->next)
        if (owner_param(b) == m->param &&
            ((b->state == TCP_TIME_WAIT && m->code == TIMER_TCP_CLOSE) || b->conn_id == m->conn_id))
            return b;
    return nullptr;
}

} // namespace

void tcp_init() {
    queue_flush(&tcp_Queue);
    tcp_Queue = {};
    blocks = nullptr;
    for (HalfOpen &h : half_open)
        h = {};
}

void tcp_keep_alive(tcp_block *b) {
    b->keep_alive = 1;
    b->heard_ms = timer_now_ms();
}

uint32_t tcp_half_open_count() {
    uint32_t n = 0;
    for (const HalfOpen &h : half_open)
        n += h.remote_port != 0;
    return n;
}

bool tcp_peer_in_use(uint32_t ip) {
    for (const tcp_block *b = blocks; b; b = b->next)
        if (b->state > TCP_LISTEN && b->remote_ip == ip)
            return true;
    for (const HalfOpen &h : half_open)
        if (h.remote_port && h.remote_ip == ip)
            return true;
    return false;
}

uint32_t tcp_half_open_on(const tcp_block *listener) {
    uint32_t n = 0;
    for (const HalfOpen &h : half_open)
        n += h.remote_port != 0 && h.local_port == listener->local_port;
    return n;
}

uint32_t tcp_listen(tcp_block *b, uint16_t port, msg_queue *owner) {
    // A block its user gave up without closing leaves the list (and its
    // peer is reset) before it is listened on again: it is never linked
    // twice.
    if (listed(b)) {
        queue_flush(&b->send_queue);
        if (b->state > TCP_LISTEN)
            send_flags(b, TCP_RST);
        purge_acked(b, 0, true);
        unlink(b);
        queue_flush(&b->send_queue);
        queue_flush(&b->ooo_queue);
    }
    init_block(b, false);
    b->state = TCP_LISTEN;
    b->owner = owner;
    uint8_t be[2];
    put_be16(be, port);
    b->local_port = raw16(be);
    b->next = blocks;
    blocks = b;
    return 0;
}

uint32_t tcp_close(tcp_block *b) {
    switch (b->state) {
    case TCP_LISTEN:
    case TCP_SYN_SENT: release(b); return 0;
    case TCP_SYN_RECEIVED:
    case TCP_ESTABLISHED:
        tcp_flush(b);
        send_flags(b, TCP_FIN);
        b->state = TCP_FIN_WAIT_1;
        return 0;
    default: return TCP_NOTHING_TO_DO;
    }
}

uint32_t tcp_abort(tcp_block *b) {
    queue_flush(&b->send_queue);
    b->unacked = 0;
    if (b->state != TCP_CLOSED && b->state != TCP_LISTEN)
        send_flags(b, TCP_RST);
    release(b);
    return 0;
}

int32_t tcp_send(tcp_block *b, const void *data, uint32_t length) {
    if (b->state != TCP_ESTABLISHED)
        return -1;
    const uint8_t *from = static_cast<const uint8_t *>(data);
    uint32_t taken = 0;
    // Sending leaves the receive reserve and as many again: a peer announcing
    // a tiny MSS would otherwise have a long send take every buffer, and the
    // acknowledgements that free them must still be received.
    while (taken < length && b->snd_window > b->unacked && queue_free_count() > TCP_SEND_RESERVE) {
        // A peer taking many small sends (one reply per line it floods)
        // would fill its window with a buffer each and leave the pool to
        // nobody else.
        if (!b->last_reply && !tail_open(b) && send_buffers(b) >= TCP_SEND_BUFFERS_MAX)
            break;
        msg_buffer *m = get_send_buffer(b);
        uint32_t amount = length - taken;
        if (m->data_length + amount > b->mss) {
            m->due = 0;
            amount = b->mss - m->data_length;
        }
        if (amount > b->snd_window)
            amount = b->snd_window;
        memcpy(m->payload + m->data_length, from + taken, amount);
        m->data_length = uint16_t(m->data_length + amount);
        b->snd_window -= amount;
        b->unacked += amount;
        taken += amount;
        Enqueue(&b->send_queue, m);
        if (b->push)
            tcp_flush(b);
    }
    return int32_t(taken);
}

int32_t tcp_send_string(tcp_block *b, const char *text, uint32_t length) {
    if (!text || !text[0])
        return 0;
    return tcp_send(b, text, length ? length : uint32_t(strlen(text)));
}

uint32_t tcp_flush(tcp_block *b) {
    if (b->state == TCP_CLOSED || b->state == TCP_LISTEN)
        return TCP_NOTHING_TO_DO;
    uint32_t result = TCP_NOTHING_TO_DO;
    while (b->send_queue.head && b->unacked != 0) {
        b->flags = TCP_PSH | TCP_ACK;
        output(b);
        result = 0;
    }
    return result;
}

void tcp_send_ack(tcp_block *b) { send_flags(b, 0); }

void tcp_Packet(msg_buffer *m) {
    if (m->code == MSG_TCP_SEGMENT) {
        segment_input(m);
        Enqueue(m->return_queue, m);
        return;
    }
    tcp_block *b = block_of(m);
    m->return_queue = &free_Queue;
    switch (b ? m->code : 0) {
    case MSG_TCP_DATA: b->rcv_window += m->data_length; break;
    case TIMER_TCP_RETRANSMIT:
        if (m->retries != 0) {
            m->retries--;
            retransmit(b, m, true);
            return;
        }
        tcp_abort(b);
        break;
    case TIMER_TCP_CLOSE: release(b); break;
    default: break;
    }
    Enqueue(&free_Queue, m);
}

uint32_t tcp_task() {
    uint32_t now = timer_now_ms();
    for (tcp_block *b = blocks; b; b = b->next)
        while (msg_buffer *head = b->send_queue.head) {
            if (head->due != 0 && !timer_due(head->due, now))
                break;
            b->flags = b->push ? TCP_PSH | TCP_ACK : TCP_ACK;
            output(b);
        }
    half_open_task();
    keep_alive_task();
    if (msg_buffer *m = Dequeue(&tcp_Queue)) {
        m->saved_data = m->data;
        tcp_Packet(m);
    }
    for (tcp_block *b = blocks; b;) {
        tcp_block *next = b->next;
        uint16_t n = b->ooo_queue.count;
        for (uint16_t i = 0; i < n && listed(b); i++) {
            msg_buffer *m = Dequeue(&b->ooo_queue);
            uint32_t seq = held_seq(m);
            if (seq_after(seq, b->rcv_nxt)) {
                Enqueue(&b->ooo_queue, m);
            } else if (!seq_after(held_end(m), b->rcv_nxt)) {
                Enqueue(&free_Queue, m);
            } else {
                // At rcv_nxt, or overlapping it after a retransmission
                // filled the gap: its new bytes are still wanted.
                m->data = m->saved_data;
                m->return_queue = &free_Queue;
                m->code = MSG_TCP_SEGMENT;
                tcp_Packet(m);
            }
        }
        b = next;
    }
    return TCP_NOTHING_TO_DO;
}

// Handshakes under way do not count: a host re-sending SYNs inside their
// lifetime would otherwise hold the address for ever.
uint32_t tcp_any_active() {
    for (const tcp_block *b = blocks; b; b = b->next)
        if (b->state > TCP_LISTEN)
            return TCP_NOTHING_TO_DO;
    return 0;
}

// Handshakes under way were made to the old address: their SYN|ACKs would
// go out from the new one, so they are dropped (the peer's SYN again starts
// afresh on the new address).
void tcp_set_local_address(uint32_t address) {
    for (tcp_block *b = blocks; b; b = b->next)
        b->local_ip = address;
    for (HalfOpen &h : half_open)
        h = {};
}

} // namespace olm
