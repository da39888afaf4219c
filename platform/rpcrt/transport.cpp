// Stream transports of the RPC runtime over libtirpc: the ordinary calls forward
// to libtirpc; server transports read without blocking and are watched for
// stalled, idle and surplus connections; the asynchronous pair is one-way.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <type_traits>
#include <new>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <fcntl.h>
#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "rpcrt/vek_rpc.h"
#include "rpcrt/vek_rpc_script.h"

#include <rpc/rpc_com.h>

namespace {

using xp_ops = std::remove_cv_t<std::remove_pointer_t<decltype(SVCXPRT::xp_ops)>>;
using clnt_ops = std::remove_cv_t<std::remove_pointer_t<decltype(CLIENT::cl_ops)>>;

uint64_t monotonic_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

struct Limits {
    unsigned max_connections = VEK_RPC_MAX_CONNECTIONS;
    unsigned stall_ms = VEK_RPC_STALL_MS;
    unsigned idle_ms = VEK_RPC_IDLE_MS;
};

struct Server {
    bool one_way;
    unsigned connections;
};

struct Conn {
    int listen_fd; // -1 once its server is gone
    bool one_way;
    uint64_t since; // connected, or last complete request
    uint64_t partial; // first bytes of a record not yet complete; 0 for none
};

// The runtime may be entered from several threads; libtirpc is never called with
// this held, since its operations call back into the wrappers below.
std::mutex g_mu;
uint64_t (*g_clock)() = monotonic_ms;
Limits g_limits;
std::unordered_map<int, Server> g_servers;
std::unordered_map<int, Conn> g_conns;

// libtirpc's connection operations, shared by every accepted connection: the
// runtime wraps receive (activity), reply (dropped on one-way transports) and
// destroy (book-keeping). Rendezvous transports get a wrapped copy of their own.
xp_ops g_conn_orig{};
bool g_conn_wrapped = false;
xp_ops g_rdv_ops{};
xp_ops g_rdv_orig{};
bool g_rdv_ready = false;

uint64_t now_ms() {
    uint64_t t = g_clock();
    return t ? t : 1; // 0 marks "no partial record"
}

bool_t conn_recv(SVCXPRT *xprt, rpc_msg *msg) {
    bool_t ok = g_conn_orig.xp_recv(xprt, msg);
    if (ok) {
        std::lock_guard lock(g_mu);
        auto it = g_conns.find(xprt->xp_fd);
        if (it != g_conns.end()) {
            it->second.since = now_ms();
            it->second.partial = 0;
        }
    }
    return ok;
}

bool_t conn_reply(SVCXPRT *xprt, rpc_msg *msg) {
    {
        std::lock_guard lock(g_mu);
        auto it = g_conns.find(xprt->xp_fd);
        if (it != g_conns.end() && it->second.one_way)
            return TRUE;
    }
    return g_conn_orig.xp_reply(xprt, msg);
}

void forget_conn_locked(int fd) {
    auto it = g_conns.find(fd);
    if (it == g_conns.end())
        return;
    auto s = g_servers.find(it->second.listen_fd);
    if (s != g_servers.end() && s->second.connections)
        --s->second.connections;
    g_conns.erase(it);
}

void conn_destroy(SVCXPRT *xprt) {
    {
        std::lock_guard lock(g_mu);
        forget_conn_locked(xprt->xp_fd);
    }
    g_conn_orig.xp_destroy(xprt);
}

void rdv_destroy(SVCXPRT *xprt) {
    {
        std::lock_guard lock(g_mu);
        g_servers.erase(xprt->xp_fd);
        for (auto &[fd, c] : g_conns)
            if (c.listen_fd == xprt->xp_fd)
                c.listen_fd = -1;
    }
    g_rdv_orig.xp_destroy(xprt);
}

// True when addr lies in a writable mapping of this process.
bool writable(const void *addr) {
    std::FILE *maps = std::fopen("/proc/self/maps", "re");
    if (!maps)
        return false;
    auto a = reinterpret_cast<uintptr_t>(addr);
    char line[512];
    bool ok = false;
    while (std::fgets(line, sizeof line, maps)) {
        unsigned long lo = 0, hi = 0;
        char perms[5] = {};
        if (std::sscanf(line, "%lx-%lx %4s", &lo, &hi, perms) == 3 && a >= lo && a < hi) {
            ok = perms[1] == 'w';
            break;
        }
    }
    std::fclose(maps);
    return ok;
}

// Finds libtirpc's connection operations through a throw-away connection transport
// and wraps them once. Called with g_mu held.
bool wrap_conn_ops_locked() {
    if (g_conn_wrapped)
        return true;
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
        return false;
    SVCXPRT *probe = svc_fd_create(sv[0], 0, 0);
    if (!probe) {
        close(sv[0]);
        close(sv[1]);
        return false;
    }
    auto *ops = const_cast<xp_ops *>(probe->xp_ops);
    bool ok = writable(ops);
    if (ok) {
        g_conn_orig = *ops;
        ops->xp_recv = conn_recv;
        ops->xp_reply = conn_reply;
        ops->xp_destroy = conn_destroy;
        g_conn_wrapped = true;
    }
    // Unwrapped destroy: the wrapper would take the lock held here.
    (ok ? g_conn_orig.xp_destroy : ops->xp_destroy)(probe); // closes sv[0]
    close(sv[1]);
    return ok;
}

SVCXPRT *create_server(int fd, u_int sendsz, u_int recvsz, bool one_way) {
    std::lock_guard lock(g_mu);
    // A readiness report that another reader took first must not leave the
    // server waiting in accept.
    int flags = fcntl(fd, F_GETFL);
    if (flags >= 0)
        fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    if (!wrap_conn_ops_locked()) {
        errno = ENOSYS;
        return nullptr;
    }
    // The record bound is read when the transport is made: it turns libtirpc's
    // connections non-blocking, so no peer can hold the server in a read.
    int previous = 0;
    rpc_control(RPC_SVC_CONNMAXREC_GET, &previous);
    int bound = VEK_RPC_MAX_RECORD;
    rpc_control(RPC_SVC_CONNMAXREC_SET, &bound);
    SVCXPRT *xprt = svc_vc_create(fd, sendsz, recvsz);
    // libtirpc refuses to set 0 again: then the bound stays for the process,
    // which only its own later svc_vc_create calls would notice.
    rpc_control(RPC_SVC_CONNMAXREC_SET, &previous);
    if (!xprt)
        return nullptr;
    if (!g_rdv_ready) {
        g_rdv_orig = *xprt->xp_ops;
        g_rdv_ops = g_rdv_orig;
        g_rdv_ops.xp_destroy = rdv_destroy;
        g_rdv_ready = true;
    }
    xprt->xp_ops = &g_rdv_ops;
    g_servers[xprt->xp_fd] = Server{one_way, 0};
    return xprt;
}

std::unordered_set<int> registered_fds() {
    std::unordered_set<int> fds;
    for (int i = 0; i < svc_max_pollfd; ++i)
        if (svc_pollfd[i].fd >= 0)
            fds.insert(svc_pollfd[i].fd);
    return fds;
}

// Connections to close, chosen under the lock and closed without it.
void sweep_locked(uint64_t now, std::vector<int> &out) {
    for (auto &[fd, c] : g_conns) {
        bool stalled = c.partial && now - c.partial >= g_limits.stall_ms;
        bool idle = now - c.since >= g_limits.idle_ms;
        if ((stalled || idle) && std::find(out.begin(), out.end(), fd) == out.end())
            out.push_back(fd);
    }
}

// libtirpc keeps the transport of a connection to itself; a shut-down socket
// reads as end of file, on which it destroys the transport and closes it.
void close_conn(int fd) {
    shutdown(fd, SHUT_RDWR);
    svc_getreq_common(fd);
    std::lock_guard lock(g_mu);
    forget_conn_locked(fd);
}

// One-way client ------------------------------------------------------------

struct OneWay {
    int fd = -1;
    bool close_fd = false;
    bool broken = false;
    uint32_t xid = 0;
    rpcprog_t prog = 0;
    rpcvers_t vers = 0;
    timeval wait{};
    bool wait_set = false;
    rpc_err err{};
    netbuf raddr{};
    XDR xdrs{};
    std::vector<char> record;
};

OneWay *one_way_of(CLIENT *cl) { return static_cast<OneWay *>(cl->cl_private); }

// xdrrec hands over one fragment at a time, its 4-byte mark first; the record
// is sent as one fragment, which every server of this runtime reads.
int collect(void *handle, void *buf, int len) {
    auto *ow = static_cast<OneWay *>(handle);
    const char *p = static_cast<const char *>(buf);
    if (len < 4)
        return -1;
    try {
        if (ow->record.empty())
            ow->record.resize(4);
        ow->record.insert(ow->record.end(), p + 4, p + len);
    } catch (const std::bad_alloc &) {
        return -1;
    }
    return len;
}

int no_read(void *, void *, int) { return -1; }

// Writes the whole record by the deadline. Returns RPC_SUCCESS, or the status;
// a record cut short leaves the stream unusable.
clnt_stat send_record(OneWay *ow, uint64_t deadline_ms) {
    size_t done = 0;
    const auto &r = ow->record;
    while (done < r.size()) {
        ssize_t n = send(ow->fd, r.data() + done, r.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            uint64_t now = monotonic_ms();
            if (now < deadline_ms) {
                pollfd p{ow->fd, POLLOUT, 0};
                int ms = static_cast<int>(std::min<uint64_t>(deadline_ms - now, 60000));
                if (poll(&p, 1, ms) >= 0 || errno == EINTR)
                    continue;
            }
            ow->err.re_errno = EAGAIN;
            if (done)
                ow->broken = true;
            return RPC_TIMEDOUT;
        }
        ow->err.re_errno = n < 0 ? errno : EPIPE;
        ow->broken = true;
        return RPC_CANTSEND;
    }
    return RPC_SUCCESS;
}

clnt_stat ow_call(CLIENT *cl, rpcproc_t proc, xdrproc_t xargs, void *argsp, xdrproc_t, void *,
                  timeval timeout) {
    OneWay *ow = one_way_of(cl);
    ow->err = {};
    if (ow->broken) {
        ow->err.re_errno = EPIPE;
        return ow->err.re_status = RPC_CANTSEND;
    }
    rpc_msg msg{};
    msg.rm_xid = ++ow->xid;
    msg.rm_direction = CALL;
    msg.rm_call.cb_rpcvers = RPC_MSG_VERSION;
    msg.rm_call.cb_prog = ow->prog;
    msg.rm_call.cb_vers = ow->vers;
    msg.rm_call.cb_proc = proc;
    msg.rm_call.cb_cred = cl->cl_auth->ah_cred;
    msg.rm_call.cb_verf = cl->cl_auth->ah_verf;
    ow->record.clear();
    ow->xdrs.x_op = XDR_ENCODE;
    bool encoded = xdr_callmsg(&ow->xdrs, &msg) && (!xargs || xargs(&ow->xdrs, argsp));
    // The record goes to memory first, so a failed encoding is dropped whole.
    bool ended = xdrrec_endofrecord(&ow->xdrs, TRUE);
    if (!encoded || !ended || ow->record.size() < 4 || ow->record.size() - 4 > 0x7FFFFFFFu) {
        ow->record.clear();
        return ow->err.re_status = encoded ? RPC_CANTSEND : RPC_CANTENCODEARGS;
    }
    uint32_t mark = htonl(0x80000000u | static_cast<uint32_t>(ow->record.size() - 4));
    std::memcpy(ow->record.data(), &mark, 4);
    timeval t = ow->wait_set ? ow->wait : timeout;
    uint64_t wait_ms =
        static_cast<uint64_t>(t.tv_sec) * 1000u + static_cast<uint64_t>(t.tv_usec) / 1000u;
    clnt_stat st = send_record(ow, monotonic_ms() + wait_ms);
    ow->record.clear();
    if (ow->record.capacity() > (1u << 20))
        ow->record.shrink_to_fit();
    return ow->err.re_status = st;
}

void ow_abort(CLIENT *) {}

void ow_geterr(CLIENT *cl, rpc_err *e) { *e = one_way_of(cl)->err; }

bool_t ow_freeres(CLIENT *, xdrproc_t proc, void *res) {
    if (proc && res)
        xdr_free(proc, res);
    return TRUE;
}

void ow_destroy(CLIENT *cl) {
    OneWay *ow = one_way_of(cl);
    XDR_DESTROY(&ow->xdrs);
    if (ow->close_fd && ow->fd >= 0)
        close(ow->fd);
    delete[] static_cast<char *>(ow->raddr.buf);
    delete ow;
    delete cl;
}

bool_t ow_control(CLIENT *cl, u_int request, void *info) {
    OneWay *ow = one_way_of(cl);
    switch (request) {
    case CLSET_FD_CLOSE: ow->close_fd = true; return TRUE;
    case CLSET_FD_NCLOSE: ow->close_fd = false; return TRUE;
    default: break;
    }
    if (!info)
        return FALSE;
    switch (request) {
    case CLSET_TIMEOUT:
        ow->wait = *static_cast<timeval *>(info);
        ow->wait_set = true;
        return TRUE;
    case CLGET_TIMEOUT: *static_cast<timeval *>(info) = ow->wait; return TRUE;
    case CLGET_FD: *static_cast<int *>(info) = ow->fd; return TRUE;
    case CLGET_SERVER_ADDR: *static_cast<netbuf *>(info) = ow->raddr; return TRUE;
    case CLGET_XID: *static_cast<uint32_t *>(info) = ow->xid; return TRUE;
    case CLSET_XID: ow->xid = *static_cast<uint32_t *>(info) - 1; return TRUE;
    case CLGET_VERS: *static_cast<uint32_t *>(info) = static_cast<uint32_t>(ow->vers); return TRUE;
    case CLSET_VERS: ow->vers = *static_cast<uint32_t *>(info); return TRUE;
    case CLGET_PROG: *static_cast<uint32_t *>(info) = static_cast<uint32_t>(ow->prog); return TRUE;
    case CLSET_PROG: ow->prog = *static_cast<uint32_t *>(info); return TRUE;
    default: return FALSE;
    }
}

clnt_ops g_one_way_ops = {ow_call, ow_abort, ow_geterr, ow_freeres, ow_destroy, ow_control};

void create_error(clnt_stat st, int err) {
    rpc_createerr.cf_stat = st;
    rpc_createerr.cf_error.re_errno = err;
    errno = err;
}

// Connects fd to raddr unless it is connected already; never waits for a
// listener whose queue is full.
bool ensure_connected(int fd, const netbuf *raddr) {
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    if (getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &len) == 0)
        return true;
    if (errno != ENOTCONN)
        return false;
    if (!raddr || !raddr->buf) {
        errno = EDESTADDRREQ;
        return false;
    }
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0)
        return false;
    int rc;
    do {
        rc = connect(fd, static_cast<const sockaddr *>(raddr->buf), raddr->len);
    } while (rc != 0 && errno == EINTR);
    int saved = errno;
    fcntl(fd, F_SETFL, flags);
    errno = saved;
    return rc == 0;
}

} // namespace

extern "C" {

CLIENT *vek_clnt_vc_create(int fd, const struct netbuf *raddr, rpcprog_t prog, rpcvers_t vers,
                           u_int sendsz, u_int recvsz) {
    // libtirpc's non-blocking server connections read records of one fragment only;
    // its client sends fragments of at most 256 KiB, by default far fewer.
    constexpr u_int kFragment = 256u * 1024u;
    return clnt_vc_create(fd, raddr, prog, vers, sendsz ? sendsz : kFragment, recvsz);
}

CLIENT *vek_clnt_vca_create(int fd, const struct netbuf *raddr, rpcprog_t prog, rpcvers_t vers,
                            u_int sendsz, u_int) {
    if (fd < 0) {
        create_error(RPC_SYSTEMERROR, EBADF);
        return nullptr;
    }
    if (!ensure_connected(fd, raddr)) {
        create_error(RPC_SYSTEMERROR, errno);
        return nullptr;
    }
    auto *cl = new (std::nothrow) CLIENT{};
    auto *ow = new (std::nothrow) OneWay{};
    char *addr = nullptr;
    if (cl && ow && raddr && raddr->buf && raddr->len) {
        addr = new (std::nothrow) char[raddr->len];
        if (addr)
            std::memcpy(addr, raddr->buf, raddr->len);
    }
    if (!cl || !ow || (raddr && raddr->buf && raddr->len && !addr)) {
        delete cl;
        delete ow;
        delete[] addr;
        create_error(RPC_SYSTEMERROR, ENOMEM);
        return nullptr;
    }
    ow->fd = fd;
    ow->prog = prog;
    ow->vers = vers;
    ow->xid = static_cast<uint32_t>(getpid()) ^ static_cast<uint32_t>(monotonic_ms());
    ow->wait = {25, 0};
    if (addr)
        ow->raddr = netbuf{raddr->len, raddr->len, addr};
    xdrrec_create(&ow->xdrs, sendsz ? sendsz : 64u * 1024u, 0, reinterpret_cast<char *>(ow),
                  no_read, collect);
    cl->cl_ops = &g_one_way_ops;
    cl->cl_private = ow;
    cl->cl_auth = authnone_create();
    return cl;
}

SVCXPRT *vek_svc_vc_create(int fd, u_int sendsz, u_int recvsz) {
    return create_server(fd, sendsz, recvsz, false);
}

SVCXPRT *vek_svc_vca_create(int fd, u_int sendsz, u_int recvsz) {
    return create_server(fd, sendsz, recvsz, true);
}

bool_t vek_svc_register(SVCXPRT *xprt, rpcprog_t prog, rpcvers_t vers,
                        void (*dispatch)(struct svc_req *, SVCXPRT *), int protocol) {
    return svc_register(xprt, prog, vers, dispatch, protocol);
}

void vek_svc_getreq_common(int fd) {
    uint64_t now = now_ms();
    std::vector<int> to_close;
    {
        std::lock_guard lock(g_mu);
        sweep_locked(now, to_close);
    }
    for (int cfd : to_close)
        close_conn(cfd);
    if (std::find(to_close.begin(), to_close.end(), fd) != to_close.end())
        return;
    to_close.clear();

    bool listening = false;
    bool one_way = false;
    {
        std::lock_guard lock(g_mu);
        if (auto s = g_servers.find(fd); s != g_servers.end()) {
            listening = true;
            one_way = s->second.one_way;
        } else if (auto c = g_conns.find(fd); c != g_conns.end() && !c->second.partial) {
            c->second.partial = now;
        }
    }
    if (!listening) {
        svc_getreq_common(fd);
        return;
    }
    std::unordered_set<int> before = registered_fds();
    svc_getreq_common(fd);
    {
        std::lock_guard lock(g_mu);
        auto s = g_servers.find(fd);
        for (int nfd : registered_fds()) {
            if (s == g_servers.end())
                break;
            if (before.count(nfd) || g_servers.count(nfd))
                continue;
            g_conns[nfd] = Conn{fd, one_way, now, 0};
            if (++s->second.connections <= g_limits.max_connections)
                continue;
            // Full: make room by dropping the longest-quiet connection that has been
            // quiet for the stall limit, or else turn the newcomer away.
            int victim = nfd;
            uint64_t oldest = now;
            for (auto &[cfd, c] : g_conns) {
                if (c.listen_fd != fd || cfd == nfd)
                    continue;
                if (std::find(to_close.begin(), to_close.end(), cfd) != to_close.end())
                    continue;
                if (now - c.since >= g_limits.stall_ms && c.since < oldest) {
                    oldest = c.since;
                    victim = cfd;
                }
            }
            to_close.push_back(victim);
        }
    }
    for (int cfd : to_close)
        close_conn(cfd);
}

void vek_rpc_script_clock(uint64_t (*now)(void)) {
    std::lock_guard lock(g_mu);
    g_clock = now ? now : monotonic_ms;
}

void vek_rpc_script_limits(unsigned max_connections, unsigned stall_ms, unsigned idle_ms) {
    std::lock_guard lock(g_mu);
    g_limits.max_connections = max_connections ? max_connections : VEK_RPC_MAX_CONNECTIONS;
    g_limits.stall_ms = stall_ms ? stall_ms : VEK_RPC_STALL_MS;
    g_limits.idle_ms = idle_ms ? idle_ms : VEK_RPC_IDLE_MS;
}

int vek_rpc_script_connections(int listen_fd) {
    std::lock_guard lock(g_mu);
    auto s = g_servers.find(listen_fd);
    return s == g_servers.end() ? -1 : static_cast<int>(s->second.connections);
}

} // extern "C"
