// Server transports of the RPC runtime. A listening transport accepts
// connections under a cap; a connection transport reassembles records without
// blocking, under a memory budget for all records of its server, and writes
// each reply without waiting: what the socket does not take is kept and
// written when it has room, while that connection's requests wait. One timer
// descriptor among the loop's descriptors closes stalled and idle connections
// and goes on with kept replies, so the limits hold on a quiet server and
// under any loop. libtirpc dispatches, authenticates and encodes the messages.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <type_traits>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include "record.h"
#include "rpcrt/vek_rpc.h"
#include "rpcrt/vek_rpc_script.h"

namespace {

using rpcrt::monotonic_ms;
using rpcrt::RecordIn;
using rpcrt::RecordOut;
using xp_ops = std::remove_cv_t<std::remove_pointer_t<decltype(SVCXPRT::xp_ops)>>;
using xp_ops2 = std::remove_cv_t<std::remove_pointer_t<decltype(SVCXPRT::xp_ops2)>>;

// A reply must be written within this (libtirpc allows its non-blocking
// connections 2 s too).
constexpr unsigned kReplyMs = 2000;
// While a reply is kept, the timer goes on with it at least this often (a loop
// may not watch the connection for room).
constexpr unsigned kFlushRetryMs = 10;
// How long a listener rests when a connection waits on it that no descriptor
// can be had for, even with the spare one.
constexpr uint64_t kAcceptRestMs = 100;
// The loop's events for a connection that is read from.
constexpr short kReadEvents = POLLIN | POLLPRI | POLLRDNORM | POLLRDBAND;
// Replies are staged through this much before they are collected whole.
constexpr u_int kReplyBuffer = 16 * 1024;
// A connection keeps record buffers as large as its records and replies were,
// so a peer that calls again and again with large records costs no
// allocation; memory above kKeepRecord (or the record budget, if less) goes
// back once the connection has been quiet for kSettleMs, and what a quiet
// connection keeps of records it read goes at once when the server is over its
// budget.
constexpr std::size_t kKeepRecord = 1024u * 1024u;
constexpr uint64_t kSettleMs = 1000;

struct Limits {
    unsigned max_connections = VEK_RPC_MAX_CONNECTIONS;
    unsigned stall_ms = VEK_RPC_STALL_MS;
    unsigned idle_ms = VEK_RPC_IDLE_MS;
    unsigned reply_ms = kReplyMs;
    std::size_t record_budget = VEK_RPC_RECORD_BUDGET;
};

struct Server {
    SVCXPRT xprt{};
    SVCXPRT_EXT ext{};
    bool one_way = false;
    sockaddr_storage local{};
    // Kept for taking and resetting a waiting connection when the process
    // has no descriptor left (-1 while used or not to be had).
    int spare = -1;
    bool refusing = false;
    // Not even the spare could be had: the listener is not watched until then
    // (real monotonic ms; 0: not resting).
    uint64_t resting_until = 0;
};

struct Conn {
    SVCXPRT xprt{};
    SVCXPRT_EXT ext{};
    bool one_way = false;
    // Under g_mu:
    Server *server = nullptr; // nullptr once its server is gone
    uint64_t since = 0; // connected, or last complete record
    uint64_t partial = 0; // first bytes of the record now arriving
    bool has_partial = false;
    bool writing = false; // a reply is kept: nothing is read meanwhile
    uint64_t writing_since = 0; // real monotonic ms
    bool doomed = false; // closed over the budget: the timer destroys it
    bool heavy = false; // holds more than it keeps when quiet
    // The serving thread's own:
    bool dead = false;
    bool continuing = false; // the next receive only parses what was read
    uint32_t xid = 0;
    XDR dec{};
    char verf[MAX_AUTH_BYTES] = {};
    sockaddr_storage peer{};
    uid_t peer_uid = static_cast<uid_t>(-1); // the user at the other end; -1: unknown
    RecordOut out;
    RecordIn in;
};

struct Timer {
    SVCXPRT xprt{};
    SVCXPRT_EXT ext{};
};

// Servers may be made and inspected from other threads than the one serving;
// libtirpc is never entered with this held where it could call back.
std::mutex g_mu;
Limits g_limits;
bool g_stepped = false;
uint64_t g_stepped_now = 0;
std::vector<Server *> g_servers;
std::vector<Conn *> g_conns;
Timer *g_timer = nullptr;
uint64_t g_armed = 0; // deadline the timer is set for; 0: none
unsigned g_writing = 0; // connections with a kept reply
unsigned g_resting = 0; // listeners resting for want of descriptors
unsigned g_doomed = 0; // connections waiting for the timer to destroy them

uint64_t now_locked() { return g_stepped ? g_stepped_now : monotonic_ms(); }

Conn *conn_of(SVCXPRT *x) { return static_cast<Conn *>(x->xp_p1); }

SVCAUTH *auth_of(SVCXPRT *x) {
    SVCAUTH *a = &SVC_XP_AUTH(x);
    return a->svc_ah_ops ? a : nullptr;
}

// The events the loop watches a descriptor for: a connection with a kept reply
// for room only (a loop that watches its own choice of events is kept from
// reading it by conn_recv), a resting listener for nothing.
void watch_for(int fd, short events) {
    for (int i = 0; i < svc_max_pollfd; ++i)
        if (svc_pollfd[i].fd == fd)
            svc_pollfd[i].events = events;
    if (fd < FD_SETSIZE) {
        if (events & POLLIN)
            FD_SET(fd, &svc_fdset);
        else
            FD_CLR(fd, &svc_fdset);
    }
}

// Timer ------------------------------------------------------------------------

void timer_set_locked(uint64_t at) {
    g_armed = at;
    if (!g_timer)
        return;
    itimerspec its{};
    int flags = 0;
    if (g_doomed) {
        its.it_value.tv_nsec = 1;
    } else if (g_writing || g_resting) {
        // Kept replies and resting listeners are gone on with in real time,
        // whatever the clock.
        its.it_value.tv_nsec = static_cast<long>(kFlushRetryMs) * 1000000L;
    } else if (at && g_stepped) {
        // A stepped clock never makes the loop wait for real time.
        if (at <= g_stepped_now)
            its.it_value.tv_nsec = 1;
    } else if (at) {
        its.it_value.tv_sec = static_cast<time_t>(at / 1000u);
        its.it_value.tv_nsec = static_cast<long>(at % 1000u) * 1000000L;
        flags = TFD_TIMER_ABSTIME;
    }
    timerfd_settime(g_timer->xprt.xp_fd, flags, &its, nullptr);
}

// Deadlines only move later with activity, so the timer stays set for the
// earliest or before it; firing early just sets it again.
void note_deadline_locked(uint64_t at) {
    if (!g_armed || at < g_armed)
        timer_set_locked(at);
}

std::size_t keep_locked() { return std::min(kKeepRecord, g_limits.record_budget); }

uint64_t next_deadline_locked() {
    uint64_t next = 0;
    for (Conn *c : g_conns) {
        uint64_t at = c->since + g_limits.idle_ms;
        if (c->has_partial)
            at = std::min(at, c->partial + g_limits.stall_ms);
        if (c->heavy)
            at = std::min(at, c->since + kSettleMs);
        if (!next || at < next)
            next = at;
    }
    return next;
}

bool due_locked(const Conn *c, uint64_t now) {
    return c->doomed || (c->has_partial && now - c->partial >= g_limits.stall_ms) ||
           now - c->since >= g_limits.idle_ms;
}

void retire_timer_if_unused() {
    Timer *t = nullptr;
    {
        std::lock_guard lock(g_mu);
        if (!g_timer || !g_servers.empty() || !g_conns.empty())
            return;
        t = g_timer;
        g_timer = nullptr;
        g_armed = 0;
    }
    xprt_unregister(&t->xprt);
    close(t->xprt.xp_fd);
    delete t;
}

void go_on_writing();

// Listeners whose rest is over are watched again.
void wake_rested() {
    std::lock_guard lock(g_mu);
    if (!g_resting)
        return;
    uint64_t now = monotonic_ms();
    for (Server *s : g_servers)
        if (s->resting_until && now >= s->resting_until) {
            s->resting_until = 0;
            --g_resting;
            watch_for(s->xprt.xp_fd, kReadEvents);
        }
    timer_set_locked(next_deadline_locked());
}

// Connections quiet for kSettleMs give back what they hold above the keep.
// The timer runs in the serving thread, whose own the record buffers are.
void settle_quiet() {
    std::lock_guard lock(g_mu);
    uint64_t now = now_locked();
    for (Conn *c : g_conns)
        if (c->heavy && !c->has_partial && !c->writing && now - c->since >= kSettleMs) {
            c->in.settle(keep_locked());
            c->out.settle(keep_locked());
            c->heavy = false;
        }
}

bool_t timer_recv(SVCXPRT *x, rpc_msg *) {
    uint64_t ticks;
    while (read(x->xp_fd, &ticks, sizeof ticks) < 0 && errno == EINTR) {
    }
    wake_rested();
    go_on_writing();
    settle_quiet();
    // One at a time: closing calls back into the book-keeping.
    for (;;) {
        Conn *due = nullptr;
        {
            std::lock_guard lock(g_mu);
            uint64_t now = now_locked();
            for (Conn *c : g_conns)
                if (due_locked(c, now)) {
                    due = c;
                    break;
                }
            if (!due) {
                timer_set_locked(next_deadline_locked());
                break;
            }
        }
        SVC_DESTROY(&due->xprt);
    }
    // x may be gone after this; libtirpc only compares it.
    retire_timer_if_unused();
    return FALSE;
}

enum xprt_stat idle_stat(SVCXPRT *) { return XPRT_IDLE; }
bool_t no_args(SVCXPRT *, xdrproc_t, void *) { return FALSE; }
bool_t no_reply(SVCXPRT *, rpc_msg *) { return FALSE; }
bool_t no_control(SVCXPRT *, const u_int, void *) { return FALSE; }
void timer_destroy(SVCXPRT *) {} // only retire_timer_if_unused ends it

const xp_ops g_timer_ops = {timer_recv, idle_stat, no_args, no_reply, no_args, timer_destroy};
const xp_ops2 g_ops2 = {no_control};

bool ensure_timer_locked() {
    if (g_timer)
        return true;
    int fd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (fd < 0)
        return false;
    auto *t = new (std::nothrow) Timer;
    if (!t) {
        close(fd);
        errno = ENOMEM;
        return false;
    }
    t->xprt.xp_fd = fd;
    t->xprt.xp_ops = &g_timer_ops;
    t->xprt.xp_ops2 = &g_ops2;
    t->xprt.xp_p1 = t;
    t->xprt.xp_p3 = &t->ext;
    g_timer = t;
    xprt_register(&t->xprt);
    timer_set_locked(next_deadline_locked());
    return true;
}

// Connections ------------------------------------------------------------------------

std::size_t count_locked(const Server *s) {
    return static_cast<std::size_t>(
        std::count_if(g_conns.begin(), g_conns.end(), [s](Conn *c) { return c->server == s; }));
}

void note_heavy_locked(Conn *c) {
    std::size_t keep = keep_locked();
    if (!c->heavy && (c->in.held() > keep || c->out.held() > keep)) {
        c->heavy = true;
        note_deadline_locked(c->since + kSettleMs);
    }
}

void note_record_locked(Conn *c) {
    c->since = now_locked();
    c->has_partial = false;
    note_heavy_locked(c);
}

void set_writing(Conn *c, bool writing) {
    if (c->writing == writing)
        return;
    c->writing = writing;
    watch_for(c->xprt.xp_fd, writing ? POLLOUT : kReadEvents);
    std::lock_guard lock(g_mu);
    c->writing_since = monotonic_ms();
    g_writing += writing ? 1 : -1;
    timer_set_locked(next_deadline_locked());
}

// Writes more of a kept reply. True when the connection may be read again;
// false while the reply is kept or when the connection is to be closed (dead).
bool write_kept(Conn *c) {
    int err = 0;
    clnt_stat st = c->out.flush(c->xprt.xp_fd, &err);
    if (st == RPC_SUCCESS) {
        c->out.drop();
        set_writing(c, false);
        std::lock_guard lock(g_mu);
        note_heavy_locked(c);
        return true;
    }
    unsigned wait_ms;
    {
        std::lock_guard lock(g_mu);
        wait_ms = g_limits.reply_ms;
    }
    // A peer that does not take its reply in time is let go.
    if (st == RPC_CANTSEND || monotonic_ms() - c->writing_since >= wait_ms)
        c->dead = true;
    return false;
}

bool conn_alive(Conn *c);

// The timer's part: each kept reply is written on, its connection closed when
// it is dead or over time, and records it had read already are served. Serving
// one may close others of the list, so each is looked up again first.
void go_on_writing() {
    std::vector<Conn *> kept;
    try {
        std::lock_guard lock(g_mu);
        for (Conn *c : g_conns)
            if (c->writing)
                kept.push_back(c);
    } catch (const std::bad_alloc &) {
        return;
    }
    for (Conn *c : kept) {
        if (!conn_alive(c))
            continue;
        bool resumed = !c->dead && write_kept(c);
        if (c->dead)
            SVC_DESTROY(&c->xprt);
        else if (resumed && c->in.staged())
            svc_getreq_common(c->xprt.xp_fd);
    }
}

// Past the server's record budget the connection with the largest record in
// progress is closed, until the server is within the budget again. Another
// connection is not destroyed here, inside c's receive, where callers may hold
// it in a list of their own: its record memory goes at once and the timer
// destroys it.
void keep_budget(Conn *c) {
    bool shed = false;
    for (int round = 0; round < 4; ++round) {
        Conn *largest = nullptr;
        std::size_t total = 0;
        std::size_t budget;
        {
            std::lock_guard lock(g_mu);
            budget = g_limits.record_budget;
            for (Conn *o : g_conns) {
                if (o->server != c->server || o->dead)
                    continue;
                total += o->in.held();
                if (o->in.started() && (!largest || o->in.held() > largest->in.held()))
                    largest = o;
            }
        }
        if (total <= budget || (!largest && shed))
            return;
        // What quiet connections keep goes first, then the room beyond the
        // bytes of records in progress: no record is closed for memory that is
        // merely kept. (A connection whose reply waits is not quiet: its
        // record is still its own.)
        if (!shed) {
            shed = true;
            std::lock_guard lock(g_mu);
            for (Conn *o : g_conns)
                if (o->server == c->server && !o->dead) {
                    if (!o->writing)
                        o->in.settle(0);
                    o->in.shed();
                }
            --round;
            continue;
        }
        std::fprintf(stderr,
                     "rpcrt: connection %d: record of %zu bytes closed, server over %zu bytes\n",
                     largest->xprt.xp_fd, largest->in.held(), budget);
        largest->dead = true;
        if (largest == c)
            return;
        largest->in.release();
        std::lock_guard lock(g_mu);
        largest->doomed = true;
        ++g_doomed;
        timer_set_locked(next_deadline_locked());
    }
}

bool_t conn_recv(SVCXPRT *x, rpc_msg *msg) {
    Conn *c = conn_of(x);
    if (c->dead)
        return FALSE;
    // Nothing is read while a reply waits for room.
    if (c->writing && !write_kept(c))
        return FALSE;
    bool read = !c->continuing;
    c->continuing = false;
    RecordIn::Result r = c->in.pull(x->xp_fd, read, VEK_RPC_MAX_RECORD);
    switch (r) {
    case RecordIn::kRecord: {
        {
            std::lock_guard lock(g_mu);
            note_record_locked(c);
        }
        xdrmem_create(&c->dec, c->in.record(), static_cast<u_int>(c->in.record_size()), XDR_DECODE);
        if (!xdr_callmsg(&c->dec, msg)) {
            c->dead = true;
            return FALSE;
        }
        c->xid = msg->rm_xid;
        return TRUE;
    }
    case RecordIn::kMore:
        if (c->in.started()) {
            {
                std::lock_guard lock(g_mu);
                if (!c->has_partial) {
                    c->has_partial = true;
                    c->partial = now_locked();
                    note_deadline_locked(c->partial + g_limits.stall_ms);
                }
            }
            keep_budget(c);
        }
        return FALSE;
    case RecordIn::kTooLarge:
        std::fprintf(stderr, "rpcrt: connection %d: record over %u bytes, connection closed\n",
                     x->xp_fd, VEK_RPC_MAX_RECORD);
        c->dead = true;
        return FALSE;
    case RecordIn::kClosed:
    case RecordIn::kError: c->dead = true; return FALSE;
    }
    return FALSE;
}

enum xprt_stat conn_stat(SVCXPRT *x) {
    Conn *c = conn_of(x);
    if (c->dead)
        return XPRT_DIED;
    // Records already read are served now: nothing would wake the loop for
    // them. Not while a reply is kept: they wait for it.
    if (c->in.staged() && !c->writing) {
        c->continuing = true;
        return XPRT_MOREREQS;
    }
    return XPRT_IDLE;
}

bool_t conn_getargs(SVCXPRT *x, xdrproc_t xargs, void *argsp) {
    Conn *c = conn_of(x);
    c->dec.x_op = XDR_DECODE;
    if (SVCAUTH *a = auth_of(x))
        return SVCAUTH_UNWRAP(a, &c->dec, xargs, static_cast<caddr_t>(argsp));
    return xargs(&c->dec, argsp);
}

bool_t conn_freeargs(SVCXPRT *x, xdrproc_t xargs, void *argsp) {
    Conn *c = conn_of(x);
    c->dec.x_op = XDR_FREE;
    return xargs(&c->dec, argsp);
}

bool_t conn_reply(SVCXPRT *x, rpc_msg *msg) {
    Conn *c = conn_of(x);
    if (c->one_way)
        return TRUE;
    if (c->dead)
        return FALSE;
    bool results = msg->rm_reply.rp_stat == MSG_ACCEPTED && msg->acpted_rply.ar_stat == SUCCESS;
    xdrproc_t proc = nullptr;
    caddr_t where = nullptr;
    if (results) {
        proc = msg->acpted_rply.ar_results.proc;
        where = msg->acpted_rply.ar_results.where;
        msg->acpted_rply.ar_results.proc =
            reinterpret_cast<xdrproc_t>(reinterpret_cast<void (*)()>(xdr_void));
        msg->acpted_rply.ar_results.where = nullptr;
    }
    msg->rm_xid = c->xid;
    XDR *xs = c->out.begin();
    bool ok = xdr_replymsg(xs, msg);
    if (ok && results) {
        SVCAUTH *a = auth_of(x);
        ok = a ? SVCAUTH_WRAP(a, xs, proc, where) : proc(xs, where);
    }
    // A reply that cannot be encoded is not sent at all.
    if (!c->out.end(ok))
        return FALSE;
    int err = 0;
    clnt_stat st = c->out.flush(x->xp_fd, &err);
    if (st == RPC_SUCCESS) {
        c->out.drop();
        std::lock_guard lock(g_mu);
        note_heavy_locked(c);
        return TRUE;
    }
    if (st == RPC_CANTSEND) {
        c->out.drop();
        c->dead = true;
        return FALSE;
    }
    // The rest is written as the socket takes it, never waited for here.
    set_writing(c, true);
    return write_kept(c) || !c->dead;
}

void conn_destroy(SVCXPRT *x) {
    Conn *c = conn_of(x);
    xprt_unregister(x);
    close(x->xp_fd);
    {
        std::lock_guard lock(g_mu);
        g_conns.erase(std::remove(g_conns.begin(), g_conns.end(), c), g_conns.end());
        g_writing -= c->writing;
        g_doomed -= c->doomed;
        if (c->writing || c->doomed)
            timer_set_locked(next_deadline_locked());
    }
    if (SVCAUTH *a = auth_of(x))
        SVCAUTH_DESTROY(a);
    delete c;
    retire_timer_if_unused();
}

const xp_ops g_conn_ops = {conn_recv,  conn_stat,     conn_getargs,
                           conn_reply, conn_freeargs, conn_destroy};

bool conn_alive(Conn *c) {
    std::lock_guard lock(g_mu);
    return std::find(g_conns.begin(), g_conns.end(), c) != g_conns.end();
}

// A full server first lets go of peers that have hung up: it serves what they
// left (a one-way peer may close right after writing) until their end is read.
void reap_hung_up(Server *s) {
    std::vector<Conn *> mine;
    try {
        std::lock_guard lock(g_mu);
        for (Conn *c : g_conns)
            if (c->server == s)
                mine.push_back(c);
    } catch (const std::bad_alloc &) {
        return;
    }
    for (Conn *c : mine) {
        if (!conn_alive(c))
            continue;
        int fd = c->xprt.xp_fd;
        pollfd p{fd, POLLRDHUP, 0};
        if (poll(&p, 1, 0) != 1 || !(p.revents & (POLLHUP | POLLRDHUP | POLLERR)))
            continue;
        // Each pass serves at least one record or reads the end.
        for (int pass = 0; pass < 4096 && conn_alive(c); ++pass)
            svc_getreq_common(fd);
    }
}

// The connection that makes room for a newcomer of user uid on a full server
// where none is quiet: the one quiet longest of the user holding the most
// places, when that user holds at least two more than the newcomer's. So no
// user keeps the others out by keeping every connection busy; places end up
// shared.
Conn *of_largest_holder_locked(Server *s, uid_t uid) {
    std::vector<std::pair<uid_t, unsigned>> held;
    try {
        for (Conn *c : g_conns) {
            if (c->server != s)
                continue;
            auto it = std::find_if(held.begin(), held.end(),
                                   [c](const auto &h) { return h.first == c->peer_uid; });
            if (it == held.end())
                held.push_back({c->peer_uid, 1});
            else
                ++it->second;
        }
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
    unsigned own = 0;
    const std::pair<uid_t, unsigned> *largest = nullptr;
    for (const auto &h : held) {
        if (h.first == uid)
            own = h.second;
        if (!largest || h.second > largest->second)
            largest = &h;
    }
    if (!largest || largest->first == uid || largest->second < own + 2)
        return nullptr;
    Conn *victim = nullptr;
    for (Conn *c : g_conns)
        if (c->server == s && c->peer_uid == largest->first &&
            (!victim || c->since < victim->since))
            victim = c;
    return victim;
}

// The user at the other end of a Unix-domain connection, or -1.
uid_t peer_uid_of(int fd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred)
        return static_cast<uid_t>(-1);
    return cred.uid;
}

// Makes room on a full server for a newcomer of user uid: hung-up peers first,
// then the connection quiet longest, if it has been quiet for the stall limit,
// then a place of the largest holder. True when there is room.
bool make_room(Server *s, uid_t uid) {
    {
        std::lock_guard lock(g_mu);
        if (count_locked(s) < g_limits.max_connections)
            return true;
    }
    reap_hung_up(s);
    Conn *victim = nullptr;
    {
        std::lock_guard lock(g_mu);
        if (count_locked(s) < g_limits.max_connections)
            return true;
        uint64_t now = now_locked();
        for (Conn *c : g_conns)
            if (c->server == s && now - c->since >= g_limits.stall_ms &&
                (!victim || c->since < victim->since))
                victim = c;
        if (!victim)
            victim = of_largest_holder_locked(s, uid);
    }
    if (!victim)
        return false;
    SVC_DESTROY(&victim->xprt);
    std::lock_guard lock(g_mu);
    return count_locked(s) < g_limits.max_connections;
}

void admit(Server *s, int fd, const sockaddr_storage &peer, socklen_t peer_len) {
    uid_t uid = peer_uid_of(fd);
    auto *c = new (std::nothrow) Conn;
    if (!c || !c->out.init(kReplyBuffer) || !make_room(s, uid)) {
        delete c;
        close(fd);
        return;
    }
    c->one_way = s->one_way;
    c->peer = peer;
    c->peer_uid = uid;
    SVCXPRT &x = c->xprt;
    x.xp_fd = fd;
    x.xp_ops = &g_conn_ops;
    x.xp_ops2 = &g_ops2;
    x.xp_p1 = c;
    x.xp_p3 = &c->ext;
    x.xp_verf.oa_base = c->verf;
    x.xp_rtaddr = netbuf{sizeof c->peer, peer_len, &c->peer};
    {
        std::lock_guard lock(g_mu);
        try {
            g_conns.push_back(c);
        } catch (const std::bad_alloc &) {
            delete c;
            close(fd);
            return;
        }
        c->server = s;
        note_record_locked(c);
        note_deadline_locked(c->since + g_limits.idle_ms);
    }
    xprt_register(&x);
}

// Listening transports -----------------------------------------------------------------

void open_spare(Server *s) {
    if (s->spare < 0)
        s->spare = open("/dev/null", O_RDONLY | O_CLOEXEC);
}

bool out_of_descriptors(int err) {
    return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM;
}

// A connection waits that no descriptor is left for: it would keep the
// listener readable, and the loop busy, as long as that lasts. It is taken
// with the spare descriptor and reset at once.
bool refuse_waiting(Server *s, int err) {
    if (!s->refusing)
        std::fprintf(stderr, "rpcrt: out of descriptors (%s): refusing connections\n",
                     std::strerror(err));
    s->refusing = true;
    bool refused = false;
    if (s->spare >= 0) {
        close(s->spare);
        s->spare = -1;
        int fd = accept4(s->xprt.xp_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
            linger reset{1, 0};
            setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
            close(fd);
            refused = true;
        }
    }
    open_spare(s);
    if (!refused) {
        // Not even that: the listener rests a moment instead of keeping the
        // loop busy.
        watch_for(s->xprt.xp_fd, 0);
        std::lock_guard lock(g_mu);
        if (!s->resting_until)
            ++g_resting;
        s->resting_until = monotonic_ms() + kAcceptRestMs;
        timer_set_locked(next_deadline_locked());
    }
    return refused;
}

bool_t rdv_recv(SVCXPRT *x, rpc_msg *) {
    auto *s = static_cast<Server *>(x->xp_p1);
    for (;;) {
        sockaddr_storage peer{};
        socklen_t len = sizeof peer;
        int fd = accept4(x->xp_fd, reinterpret_cast<sockaddr *>(&peer), &len,
                         SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            if (out_of_descriptors(errno) && refuse_waiting(s, errno))
                continue;
            return FALSE;
        }
        s->refusing = false;
        admit(s, fd, peer, len);
        open_spare(s);
    }
}

void rdv_destroy(SVCXPRT *x) {
    auto *s = static_cast<Server *>(x->xp_p1);
    xprt_unregister(x);
    close(x->xp_fd);
    {
        std::lock_guard lock(g_mu);
        g_servers.erase(std::remove(g_servers.begin(), g_servers.end(), s), g_servers.end());
        for (Conn *c : g_conns)
            if (c->server == s)
                c->server = nullptr;
        if (s->resting_until)
            --g_resting;
    }
    if (s->spare >= 0)
        close(s->spare);
    delete s;
    retire_timer_if_unused();
}

const xp_ops g_rdv_ops = {rdv_recv, idle_stat, no_args, no_reply, no_args, rdv_destroy};

SVCXPRT *create_server(int fd, bool one_way) {
    int type = 0;
    socklen_t tlen = sizeof type;
    if (fd < 0 || getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &tlen) != 0) {
        errno = fd < 0 ? EBADF : errno;
        return nullptr;
    }
    if (type != SOCK_STREAM) {
        errno = EPROTOTYPE;
        return nullptr;
    }
    int listening = 0;
    socklen_t alen = sizeof listening;
    if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &alen) != 0 || !listening) {
        errno = EINVAL;
        return nullptr;
    }
    auto *s = new (std::nothrow) Server;
    if (!s) {
        errno = ENOMEM;
        return nullptr;
    }
    socklen_t llen = sizeof s->local;
    int flags = fcntl(fd, F_GETFL);
    // A readiness report that another reader took first must not leave the
    // server waiting in accept.
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&s->local), &llen) != 0 || flags < 0 ||
        fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
        delete s;
        return nullptr;
    }
    s->one_way = one_way;
    open_spare(s);
    SVCXPRT &x = s->xprt;
    x.xp_fd = fd;
    x.xp_port = static_cast<u_short>(-1);
    x.xp_ops = &g_rdv_ops;
    x.xp_ops2 = &g_ops2;
    x.xp_p1 = s;
    x.xp_p3 = &s->ext;
    x.xp_verf = _null_auth;
    x.xp_ltaddr = netbuf{sizeof s->local, llen, &s->local};
    bool ok;
    {
        std::lock_guard lock(g_mu);
        ok = ensure_timer_locked();
        if (ok) {
            try {
                g_servers.push_back(s);
            } catch (const std::bad_alloc &) {
                ok = false;
                errno = ENOMEM;
            }
        }
    }
    if (!ok) {
        int err = errno;
        fcntl(fd, F_SETFL, flags);
        if (s->spare >= 0)
            close(s->spare);
        delete s;
        retire_timer_if_unused();
        errno = err;
        return nullptr;
    }
    xprt_register(&x);
    return &x;
}

// Connections quiet or stalled since before the clock moved keep their age.
void rebase_locked(uint64_t old_now, uint64_t new_now) {
    for (Conn *c : g_conns) {
        c->since = new_now - std::min(old_now - c->since, new_now);
        if (c->has_partial)
            c->partial = new_now - std::min(old_now - c->partial, new_now);
    }
    timer_set_locked(next_deadline_locked());
}

} // namespace

extern "C" {

SVCXPRT *vek_svc_vc_create(int fd, u_int, u_int) { return create_server(fd, false); }

SVCXPRT *vek_svc_vca_create(int fd, u_int, u_int) { return create_server(fd, true); }

bool_t vek_svc_register(SVCXPRT *xprt, rpcprog_t prog, rpcvers_t vers,
                        void (*dispatch)(struct svc_req *, SVCXPRT *), int protocol) {
    return svc_register(xprt, prog, vers, dispatch, protocol);
}

void vek_svc_getreq_common(int fd) { svc_getreq_common(fd); }

void vek_rpc_script_clock_install(uint64_t start_ms) {
    std::lock_guard lock(g_mu);
    uint64_t old_now = now_locked();
    g_stepped = true;
    g_stepped_now = start_ms;
    rebase_locked(old_now, start_ms);
}

void vek_rpc_script_clock_step(uint64_t ms) {
    std::lock_guard lock(g_mu);
    if (!g_stepped)
        return;
    g_stepped_now += ms;
    timer_set_locked(g_armed);
}

void vek_rpc_script_clock_restore(void) {
    std::lock_guard lock(g_mu);
    if (!g_stepped)
        return;
    uint64_t old_now = g_stepped_now;
    g_stepped = false;
    rebase_locked(old_now, monotonic_ms());
}

void vek_rpc_script_limits(unsigned max_connections, unsigned stall_ms, unsigned idle_ms) {
    std::lock_guard lock(g_mu);
    g_limits.max_connections = max_connections ? max_connections : VEK_RPC_MAX_CONNECTIONS;
    g_limits.stall_ms = stall_ms ? stall_ms : VEK_RPC_STALL_MS;
    g_limits.idle_ms = idle_ms ? idle_ms : VEK_RPC_IDLE_MS;
    timer_set_locked(next_deadline_locked());
}

void vek_rpc_script_record_budget(size_t bytes) {
    std::lock_guard lock(g_mu);
    g_limits.record_budget = bytes ? bytes : VEK_RPC_RECORD_BUDGET;
}

void vek_rpc_script_reply_wait(int ms) {
    std::lock_guard lock(g_mu);
    g_limits.reply_ms = ms < 0 ? kReplyMs : static_cast<unsigned>(ms);
}

size_t vek_rpc_script_record_bytes(int listen_fd) {
    std::lock_guard lock(g_mu);
    size_t total = 0;
    for (Conn *c : g_conns)
        if (c->server && c->server->xprt.xp_fd == listen_fd)
            total += c->in.held();
    return total;
}

int vek_rpc_script_connections(int listen_fd) {
    std::lock_guard lock(g_mu);
    for (Server *s : g_servers)
        if (s->xprt.xp_fd == listen_fd)
            return static_cast<int>(count_locked(s));
    return -1;
}

} // extern "C"
