// The recovery FTP server in process on the stepped clock, with peers of its
// own: hosts on one link (each with an address, a MAC and TCP connections of
// a small client stack), FTP clients and hostile hosts driven by scripts,
// and a link that loses, duplicates, reorders and delays frames from a seed.
// Every run of the same steps gives the same frames in the same order.
#ifndef OLM_NET_TESTS_FTP_WORLD_H
#define OLM_NET_TESTS_FTP_WORLD_H

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "board/board.h"
#include "board/sim/nand_chip.h"
#include "board/sim/nand_direct.h"
#include "board/sim/sim.h"
#include "core/loader.h"
#include "core/queue.h"
#include "drivers/serial.h"
#include "image/fit.h"
#include "net/ftp.h"
#include "net/net.h"
#include "net/tcp.h"
#include "net/tests/tcp_frames.h"
#include "store/env.h"
#include "start/start.h"
#include "store/flash.h"

namespace ftpworld {

using nettest::Bytes;
using nettest::Ip;
using nettest::Mac;

// splitmix64, for the link's faults.
struct Rand {
    uint64_t state;
    uint64_t next() {
        uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        return z ^ (z >> 31);
    }
    bool chance(uint32_t per_mille) { return next() % 1000 < per_mille; }
    uint32_t below(uint32_t n) { return n ? uint32_t(next() % n) : 0; }
};

inline bool seq_lt(uint32_t a, uint32_t b) { return int32_t(a - b) < 0; }

// Faults of one direction, in thousandths of the frames.
struct Impair {
    uint32_t loss = 0, duplicate = 0, reorder = 0;
    uint32_t delay_ms = 0; // up to this much more, per frame
};

class Host;

// A TCP connection of a host: active opens only, in-order reception,
// go-back-N retransmission with a doubling time-out from 1 s, and a fast
// retransmission of the first unacknowledged segment on the third duplicate
// acknowledgement (same window, nothing else in it) and on each partial one
// after it (no selective ones).
class Conn {
public:
    enum State { CLOSED, SYN_SENT, ESTABLISHED };
    Conn(Host *host, uint16_t port, uint16_t dport, uint32_t iss)
        : port(port), dport(dport), host_(host), iss_(iss), una_(iss), nxt_(iss) {}

    void open(uint32_t now);
    void send(const std::string &bytes) { out_ += bytes; }
    // The FIN behind every byte queued. A connection still opening is
    // dropped instead, as a stack drops a socket closed while it connects:
    // a SYN|ACK that comes later opens nothing.
    void finish() {
        if (state == SYN_SENT)
            state = CLOSED;
        fin_queued_ = true;
    }
    void segment(const nettest::Sent &s, uint32_t now);
    void tick(uint32_t now);

    State state = CLOSED;
    uint16_t port, dport;
    std::string in; // bytes received in order
    bool peer_fin = false;
    bool reset = false; // ended by the loader's reset
    bool established_once = false;
    // Every byte sent, and the FIN, acknowledged.
    bool all_acked() const { return fin_queued_ && una_ == iss_ + 2 + out_.size(); }
    // Segments the host drops before they leave (a test's loss of one frame).
    std::function<bool(const nettest::Tcp &)> drop_out;
    // A reader that stopped reading: nothing more is taken, the window is 0.
    bool stalled = false;

private:
    void emit(uint32_t seq, uint8_t flags, const std::string &data);
    void send_window(uint32_t now);
    void resend_first();
    Host *host_;
    uint32_t iss_, una_, nxt_, rcv_nxt_ = 0;
    uint32_t window_ = 1440;
    std::string out_;
    bool fin_queued_ = false;
    uint32_t due_ = 0, rto_ = 1000;
    bool ack_now_ = false;
    uint32_t dup_acks_ = 0, recover_ = 0;
    bool recovering_ = false;
    bool time_wait_ = false;
};

class World;

class Host {
public:
    Host(World *world, Ip ip, Mac mac) : world(world), ip(ip), mac(mac) {}
    Conn *connect(uint16_t dport, uint32_t now);
    void frame(const Bytes &f, uint32_t now);
    void tick(uint32_t now) {
        for (auto &c : conns)
            c->tick(now);
    }
    void forget_closed() {
        std::erase_if(conns,
                      [](const std::unique_ptr<Conn> &c) { return c->state == Conn::CLOSED; });
    }
    World *world;
    Ip ip;
    Mac mac;
    std::vector<std::unique_ptr<Conn>> conns;
    uint16_t next_port = 40000;
    uint32_t pings_answered = 0;
};

// The loader and its link.
class World {
public:
    explicit World(uint64_t seed = 1) : rand_{seed} {
        olm::sim::models_reset();
        olm::sim::console_use_memory();
        olm::sim::clock_use_virtual(48000ull * 1000);
        olm::sim::clock_set_auto_step(0);
        olm::board_timer_init();
        olm::serial_init();
        olm::loader_state = {};
        chip_ = olm::sim::NandChip::in_memory(16);
        olm::sim::nand_attach(chip_.get());
        olm::loader_state.rows[3] = {2 * olm::sim::NandChip::BLOCK_SIZE,
                                     8 * olm::sim::NandChip::BLOCK_SIZE};
        olm::EnvInit();
        olm::queue_init_buffers();
        olm::timer_init();
        for (olm::msg_queue *q : {&olm::tcp_Queue, &olm::arp_Queue, &olm::icmp_Queue,
                                  &olm::flash_Queue, &olm::timer_Queue})
            *q = {};
        olm::net_state = {};
        std::memcpy(&olm::net_state.my_ip, nettest::LOADER_IP.data(), 4);
        std::memcpy(olm::net_state.my_mac, nettest::LOADER_MAC.data(), 6);
        olm::arp_init();
        olm::icmp_init();
        olm::tcp_init();
        olm::ftp_init();
        olm::ftp = {};
        olm::ftp_listen();
        olm::sim::console_take_output();
    }
    ~World() {
        olm::loader_state.rows[3] = {};
        std::memset(olm::env_name_table, 0, sizeof olm::env_name_table);
        olm::sim::nand_attach(nullptr);
    }
    World(const World &) = delete;
    World &operator=(const World &) = delete;

    Host &host(uint8_t last) {
        hosts.push_back(
            std::make_unique<Host>(this, Ip{192, 168, 77, last}, Mac{0x02, 0, 0, 0, 0, last}));
        return *hosts.back();
    }

    uint32_t now() const { return olm::timer_now_ms(); }

    // A frame from a host onto the link (faults of the uplink).
    void to_loader(const Bytes &f) { queue(up, f, to_loader_); }

    // One millisecond: the loader's passes, the link, the hosts.
    void step() {
        olm::sim::clock_advance_ticks((uint64_t(1) << 21) / 43 + 1);
        const uint32_t t = now();
        deliver(to_loader_, t, [this](const Bytes &f) { rx_.push_back(f); });
        for (int i = 0; i < 6; i++) {
            feed_rx();
            poll_pass();
        }
        while (olm::msg_buffer *b = olm::Dequeue(&olm::net_state.tx_queue)) {
            queue(down, Bytes(b->inline_payload, b->inline_payload + b->spare), to_hosts_);
            olm::Enqueue(b->return_queue, b);
        }
        deliver(to_hosts_, t, [this, t](const Bytes &f) {
            for (auto &h : hosts)
                if (nettest::be16(f, 12) == 0x0806 || std::memcmp(f.data(), h->mac.data(), 6) == 0)
                    h->frame(f, t);
        });
        for (auto &h : hosts)
            h->tick(t);
        for (auto &s : scripts)
            s(t);
    }
    void run(uint32_t ms) {
        for (uint32_t i = 0; i < ms; i++)
            step();
    }
    // Steps until `done` or `ms` passed; whether it came.
    bool until(const std::function<bool()> &done, uint32_t ms) {
        for (uint32_t i = 0; i < ms; i++) {
            if (done())
                return true;
            step();
        }
        return done();
    }

    Impair up, down;
    std::vector<std::unique_ptr<Host>> hosts;
    // Called every millisecond, after the hosts.
    std::vector<std::function<void(uint32_t)>> scripts;

private:
    struct InFlight {
        uint32_t due;
        Bytes frame;
    };
    void queue(const Impair &im, const Bytes &f, std::deque<InFlight> &to) {
        if (im.loss && rand_.chance(im.loss))
            return;
        const uint32_t t = now();
        const uint32_t due = t + (im.delay_ms ? rand_.below(im.delay_ms + 1) : 0);
        if (im.reorder && !to.empty() && rand_.chance(im.reorder))
            to.insert(to.end() - 1, {due, f});
        else
            to.push_back({due, f});
        if (im.duplicate && rand_.chance(im.duplicate))
            to.push_back({due + 1, f});
    }
    template <typename F>
    void deliver(std::deque<InFlight> &from, uint32_t t, F to) {
        // In order of arrival; one due later holds none behind it back.
        for (auto it = from.begin(); it != from.end();) {
            if (int32_t(t - it->due) >= 0) {
                Bytes f = std::move(it->frame);
                it = from.erase(it);
                to(f);
            } else {
                ++it;
            }
        }
    }
    // The driver: frames stay in its ring while buffers are short.
    void feed_rx() {
        while (!rx_.empty() && !olm::queue_buffers_short()) {
            olm::msg_buffer *b = olm::Dequeue(&olm::free_Queue);
            std::memcpy(b->inline_payload, rx_.front().data(), rx_.front().size());
            b->spare = uint32_t(rx_.front().size());
            olm::Enqueue(&olm::net_state.rx_queue, b);
            rx_.pop_front();
        }
    }
    static void poll_pass() {
        olm::timer_task();
        if (olm::ftp_data_task() > 5)
            return;
        if (olm::ftp_control_Queue.count)
            olm::ftp_control_task();
        if (olm::fit_Queue.count)
            olm::fit_collect();
        olm::tcp_task();
        olm::ip_receive_task();
        olm::arp_task();
        olm::icmp_task();
        if (olm::flash_Queue.count)
            olm::flash_task();
    }

    Rand rand_;
    std::unique_ptr<olm::sim::NandChip> chip_;
    std::deque<InFlight> to_loader_, to_hosts_;
    std::deque<Bytes> rx_;
};

inline void Conn::emit(uint32_t seq, uint8_t flags, const std::string &data) {
    nettest::Tcp t{.sport = port, .dport = dport, .seq = seq, .ack = rcv_nxt_, .flags = flags};
    t.window = stalled ? 0 : 8192;
    t.payload.assign(data.begin(), data.end());
    if (drop_out && drop_out(t))
        return;
    host_->world->to_loader(
        nettest::ether(nettest::LOADER_MAC, host_->mac, 0x0800,
                       nettest::ipv4(host_->ip, nettest::LOADER_IP, 6,
                                     nettest::tcp_segment(host_->ip, nettest::LOADER_IP, t))));
}

inline void Conn::open(uint32_t now) {
    state = SYN_SENT;
    nxt_ = iss_ + 1;
    emit(iss_, 0x02, "");
    due_ = now + rto_;
}

inline void Conn::send_window(uint32_t now) {
    // Offset 0 of out_ is sequence iss_ + 1; the FIN follows the last byte.
    const uint32_t end = iss_ + 1 + uint32_t(out_.size());
    while (seq_lt(nxt_, end) && nxt_ - una_ < window_) {
        const uint32_t n = std::min<uint32_t>({1440, end - nxt_, window_ - (nxt_ - una_)});
        emit(nxt_, 0x18, out_.substr(nxt_ - iss_ - 1, n));
        nxt_ += n;
        ack_now_ = false;
        if (due_ == 0)
            due_ = now + rto_;
    }
    if (fin_queued_ && nxt_ == end) {
        emit(nxt_, 0x11, "");
        nxt_ += 1;
        ack_now_ = false;
        if (due_ == 0)
            due_ = now + rto_;
    }
}

inline void Conn::resend_first() {
    const uint32_t end = iss_ + 1 + uint32_t(out_.size());
    if (seq_lt(una_, end))
        emit(una_, 0x18, out_.substr(una_ - iss_ - 1, std::min<uint32_t>(1440, end - una_)));
    else if (fin_queued_ && una_ == end)
        emit(una_, 0x11, "");
}

inline void Conn::tick(uint32_t now) {
    if (state == CLOSED)
        return;
    if (due_ && int32_t(now - due_) >= 0) {
        if (rto_ >= 64000) {
            state = CLOSED;
            return;
        }
        rto_ *= 2;
        due_ = now + rto_;
        recovering_ = false;
        dup_acks_ = 0;
        if (state == SYN_SENT) {
            emit(iss_, 0x02, "");
            return;
        }
        nxt_ = una_;
    }
    if (state == ESTABLISHED)
        send_window(now);
    if (ack_now_ && state == ESTABLISHED) {
        emit(nxt_, 0x10, "");
        ack_now_ = false;
    }
}

inline void Conn::segment(const nettest::Sent &s, uint32_t now) {
    // Closed after both FINs: the peer's FIN sent again (our last ACK was
    // lost) is acknowledged again, as in TIME-WAIT.
    if (state == CLOSED) {
        if (time_wait_ && (s.flags & 0x01) && !(s.flags & 0x04))
            emit(nxt_, 0x10, "");
        return;
    }
    if (s.flags & 0x04) {
        if (state == SYN_SENT ? (s.flags & 0x10) && s.ack == iss_ + 1 : s.seq == rcv_nxt_) {
            reset = true;
            state = CLOSED;
        }
        return;
    }
    if (state == SYN_SENT) {
        if ((s.flags & 0x12) == 0x12 && s.ack == iss_ + 1) {
            rcv_nxt_ = s.seq + 1;
            una_ = iss_ + 1;
            state = ESTABLISHED;
            established_once = true;
            due_ = 0;
            rto_ = 1000;
            window_ = s.window;
            emit(nxt_, 0x10, "");
        }
        return;
    }
    if (s.flags & 0x02) { // a SYN|ACK again: our ACK was lost
        emit(nxt_, 0x10, "");
        return;
    }
    if ((s.flags & 0x10) && seq_lt(una_, s.ack) && !seq_lt(nxt_, s.ack)) {
        una_ = s.ack;
        rto_ = 1000;
        due_ = una_ == nxt_ ? 0 : now + rto_;
        dup_acks_ = 0;
        if (recovering_ && seq_lt(una_, recover_))
            resend_first();
        else
            recovering_ = false;
    } else if ((s.flags & 0x10) && s.ack == una_ && una_ != nxt_ && s.payload.empty() &&
               !(s.flags & 0x01) && s.window == window_) {
        if (++dup_acks_ == 3 && !recovering_) {
            recovering_ = true;
            recover_ = nxt_;
            resend_first();
        }
    } else if ((s.flags & 0x10) && seq_lt(nxt_, s.ack) && !seq_lt(iss_ + 2 + out_.size(), s.ack)) {
        // Acknowledges what a go-back left behind nxt_.
        una_ = nxt_ = s.ack;
        rto_ = 1000;
        due_ = 0;
    }
    if (s.flags & 0x10)
        window_ = s.window;
    // A keep-alive probe (behind rcv_nxt) is answered.
    if (seq_lt(s.seq, rcv_nxt_))
        ack_now_ = true;
    if (!s.payload.empty() || (s.flags & 0x01)) {
        if (s.seq == rcv_nxt_ && !stalled) {
            in.append(s.payload.begin(), s.payload.end());
            rcv_nxt_ += uint32_t(s.payload.size());
            if ((s.flags & 0x01) && !peer_fin) {
                peer_fin = true;
                rcv_nxt_ += 1;
                finish();
            }
        }
        ack_now_ = true;
    }
    // Both FINs acknowledged: done, once the peer's FIN is.
    if (peer_fin && all_acked()) {
        emit(nxt_, 0x10, "");
        state = CLOSED;
        time_wait_ = true;
    }
}

inline Conn *Host::connect(uint16_t dport, uint32_t now) {
    const uint16_t port = next_port++;
    conns.push_back(std::make_unique<Conn>(this, port, dport, uint32_t(port) * 7919u + now));
    conns.back()->open(now);
    return conns.back().get();
}

inline void Host::frame(const Bytes &f, uint32_t now) {
    const uint16_t type = nettest::be16(f, 12);
    if (type == 0x0806) {
        // An ARP request for this host: the reply.
        if (f.size() >= 42 && nettest::be16(f, 20) == 1 &&
            std::memcmp(f.data() + 38, ip.data(), 4) == 0) {
            Mac to;
            std::memcpy(to.data(), f.data() + 22, 6);
            Ip to_ip;
            std::memcpy(to_ip.data(), f.data() + 28, 4);
            world->to_loader(nettest::ether(to, mac, 0x0806, nettest::arp(2, mac, ip, to, to_ip)));
        }
        return;
    }
    if (type != 0x0800 || f.size() < 34 || std::memcmp(f.data() + 30, ip.data(), 4) != 0)
        return;
    if (f[23] == 1) {
        pings_answered++;
        return;
    }
    auto s = nettest::read_segment(f);
    if (!s)
        return;
    for (auto &c : conns)
        if (c->port == s->dport && c->dport == s->sport) {
            c->segment(*s, now);
            return;
        }
}

// The replies of a control connection so far, line by line.
inline std::vector<std::string> lines(const std::string &in) {
    std::vector<std::string> out;
    size_t at = 0;
    for (size_t nl; (nl = in.find('\n', at)) != std::string::npos; at = nl + 1)
        out.push_back(in.substr(at, nl - at + 1));
    return out;
}

constexpr uint32_t RAM_AT = 0x84000000;

// The port a "227" names; 0 for any other line.
inline uint16_t pasv_port(const std::string &line) {
    unsigned a, b, c, d, p1, p2;
    const size_t open = line.find('(');
    if (line.substr(0, 3) != "227" || open == std::string::npos ||
        std::sscanf(line.c_str() + open, "(%u,%u,%u,%u,%u,%u)", &a, &b, &c, &d, &p1, &p2) != 6)
        return 0;
    return uint16_t(p1 * 256 + p2);
}

// An FTP client of one host: connects (again after `retry_ms` when turned
// away or cut), logs in, stores `data` into RAM through a passive data
// connection and quits. With no data it stays logged in, quiet.
class Client {
public:
    enum Phase { WAIT, GREETING, USER, PASS, MEDIA, TYPE, PASV, DATA, STOR, SENDING, QUIT, DONE };
    Client(Host &host, std::string data, uint32_t retry_ms, uint32_t start_ms)
        : host(host), data(std::move(data)), retry_ms(retry_ms), next_try_(start_ms) {}

    void tick(uint32_t now) {
        if (phase == DONE)
            return;
        if (phase == WAIT) {
            if (int32_t(now - next_try_) < 0)
                return;
            if (first_try_ms == ~0u)
                first_try_ms = now;
            tries++;
            host.forget_closed();
            ctl_ = host.connect(21, now);
            seen_ = 0;
            heard_bytes_ = 0;
            heard_ms_ = now;
            phase = GREETING;
            return;
        }
        if (ctl_->state == Conn::CLOSED && !(phase == QUIT && ctl_->peer_fin)) {
            fail(now, "control closed");
            return;
        }
        // A reply awaited too long: the client gives up and tries again. A
        // greeting is awaited 5 s (the reset that turned it away may be
        // lost; a lost greeting comes again after 3.5 s).
        if (ctl_->in.size() != heard_bytes_) {
            heard_bytes_ = ctl_->in.size();
            heard_ms_ = now;
        } else if (now - heard_ms_ > (phase == GREETING  ? 3000u
                                      : phase == SENDING ? 150000u
                                                         : 30000u)) {
            fail(now, "no reply");
            return;
        }
        if (phase == DATA && dat_->state != Conn::SYN_SENT) {
            say("STOR 0x" + hex(address) + " " + std::to_string(data.size()));
            phase = STOR;
        }
        const auto got = lines(ctl_->in);
        for (; seen_ < got.size() && phase != WAIT; seen_++)
            reply(got[seen_], now);
    }

    Host &host;
    std::string data;
    uint32_t retry_ms;
    uint32_t address = RAM_AT;
    Phase phase = WAIT;
    uint32_t first_try_ms = ~0u;
    uint32_t served_ms = 0; // the first "230"
    uint32_t tries = 0;
    // The reply that ended the upload ("226", "553", "426", "425"), and
    // whether every data byte and the FIN were acknowledged then.
    std::string result;
    bool data_acked = false;
    std::string last_failure;
    // When the last upload's "150" came and when its result did.
    uint32_t sending_ms = 0, result_ms = 0;

private:
    static std::string hex(uint32_t v) {
        char b[16];
        std::snprintf(b, sizeof b, "%X", v);
        return b;
    }
    void say(const std::string &line) { ctl_->send(line + "\r\n"); }

public:
    Conn *control() const { return phase == WAIT ? nullptr : ctl_; }
    Conn *data_conn() const { return phase >= DATA && phase <= QUIT ? dat_ : nullptr; }

private:
    void fail(uint32_t now, const std::string &why) {
        last_failure = why + " after: " + ctl_->in;
        if (ctl_->state != Conn::CLOSED)
            ctl_->finish();
        phase = WAIT;
        next_try_ = now + retry_ms;
    }
    void reply(const std::string &line, uint32_t now) {
        const std::string code = line.substr(0, 3);
        if (code == "421") {
            fail(now, line);
            return;
        }
        if (code == "120")
            return;
        switch (phase) {
        case GREETING:
            if (code == "220") {
                say(std::string("USER ") + OLM_FTP_CREDENTIAL);
                phase = USER;
            }
            break;
        case USER:
            if (code == "331") {
                say(std::string("PASS ") + OLM_FTP_CREDENTIAL);
                phase = PASS;
            }
            break;
        case PASS:
            if (code == "230") {
                if (!served_ms)
                    served_ms = now;
                if (data.empty()) {
                    phase = DONE;
                    return;
                }
                say("MEDIA SDRAM");
                phase = MEDIA;
            }
            break;
        case MEDIA:
            say("TYPE I");
            phase = TYPE;
            break;
        case TYPE:
            say("PASV");
            phase = PASV;
            break;
        case PASV: {
            const uint16_t port = pasv_port(line);
            if (!port)
                return fail(now, line);
            dat_ = host.connect(port, now);
            if (drop_data)
                dat_->drop_out = drop_data;
            phase = DATA;
            break;
        }
        case STOR:
            if (code == "150") {
                dat_->send(data);
                dat_->finish();
                sending_ms = now;
                phase = SENDING;
            } else {
                result = line;
                say("QUIT");
                phase = QUIT;
            }
            break;
        case SENDING:
            if (code == "226" || code == "553" || code == "426" || code == "425") {
                result = line;
                result_ms = now;
                data_acked = dat_->all_acked();
                say("QUIT");
                phase = QUIT;
            }
            break;
        case QUIT:
            if (code == "221") {
                ctl_->finish();
                phase = DONE;
            }
            break;
        default: break;
        }
    }

    uint32_t next_try_;
    size_t heard_bytes_ = 0;
    uint32_t heard_ms_ = 0;
    Conn *ctl_ = nullptr;
    Conn *dat_ = nullptr;
    size_t seen_ = 0;

public:
    // Segments of the data connection the client's host drops.
    std::function<bool(const nettest::Tcp &)> drop_data;
};

// A hostile host on port 21. RECONNECT: connects at once again after every
// end of its connection ("421", a reset), never logs in. QUIET_LOGIN: logs in
// and sends one line every `period` ms, connecting again after each end.
// SYN_STORM: a new connection every `period` ms, each left silent.
class Hog {
public:
    enum Kind { RECONNECT, QUIET_LOGIN, SYN_STORM };
    Hog(Host &host, Kind kind, uint32_t period) : host(host), kind(kind), period(period) {}
    void tick(uint32_t now) {
        if (kind == SYN_STORM) {
            if (int32_t(now - next_) >= 0) {
                if (host.conns.size() > 40)
                    host.conns.erase(host.conns.begin());
                host.connect(21, now);
                next_ = now + period;
            }
            return;
        }
        if (!ctl_ || ctl_->state == Conn::CLOSED || ctl_->in.find("421") != std::string::npos) {
            host.conns.clear();
            ctl_ = host.connect(21, now);
            logged_ = false;
            connects++;
            return;
        }
        if (kind == QUIET_LOGIN) {
            if (!logged_ && ctl_->in.find("220") != std::string::npos) {
                ctl_->send(std::string("USER ") + OLM_FTP_CREDENTIAL + "\r\nPASS " +
                           OLM_FTP_CREDENTIAL + "\r\n");
                logged_ = true;
                next_ = now + period;
            } else if (logged_ && int32_t(now - next_) >= 0) {
                ctl_->send("SYST\r\n");
                next_ = now + period;
            }
        }
    }
    Host &host;
    Kind kind;
    uint32_t period;
    uint32_t connects = 0;

private:
    Conn *ctl_ = nullptr;
    bool logged_ = false;
    uint32_t next_ = 0;
};

// Random bytes of a seed, for uploads.
inline std::string payload(size_t n, uint64_t seed) {
    Rand r{seed};
    std::string s(n, 0);
    for (auto &c : s)
        c = char(r.next());
    return s;
}

// Whether RAM at `at` holds `data`.
inline bool ram_holds(const std::string &data, uint32_t at = RAM_AT) {
    return std::memcmp(olm::phys_to_virt(at), data.data(), data.size()) == 0;
}

} // namespace ftpworld

#endif
