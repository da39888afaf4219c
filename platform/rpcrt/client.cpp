// Client transports of the RPC runtime: a synchronous stream client whose
// call, reply included, ends within the call's time-out, and a one-way client
// that writes each call as one record and waits for no reply.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <type_traits>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "record.h"
#include "rpcrt/vek_rpc.h"

namespace {

using rpcrt::monotonic_ms;
using rpcrt::RecordIn;
using rpcrt::RecordOut;
using clnt_ops = std::remove_cv_t<std::remove_pointer_t<decltype(CLIENT::cl_ops)>>;

// Largest reply the synchronous client takes, all its fragments together.
constexpr std::size_t kMaxReply = 16u * 1024u * 1024u;
// A client keeps its record buffers as large as its calls and replies were, so
// one that calls again and again with large records allocates nothing; what is
// above kKeep goes back when a call comes after kSettleMs without any.
constexpr std::size_t kKeep = 1024u * 1024u;
constexpr uint64_t kSettleMs = 1000;

struct StreamClient {
    bool two_way = false;
    int fd = -1;
    bool close_fd = false;
    bool broken = false;
    uint32_t xid = 0;
    rpcprog_t prog = 0;
    rpcvers_t vers = 0;
    timeval wait{};
    bool wait_set = false;
    rpc_err err{};
    AUTH *auth = nullptr;
    netbuf raddr{};
    RecordOut out;
    RecordIn in; // replies, the synchronous client only
    uint64_t last_call_ms = 0; // when the last call ended
};

StreamClient *client_of(CLIENT *cl) { return static_cast<StreamClient *>(cl->cl_private); }

// Reads records by the deadline until the reply to xid is complete; replies to
// other calls (ones that timed out before) are skipped.
clnt_stat await_reply(StreamClient *ow, uint64_t deadline_ms, xdrproc_t xres, void *resp) {
    bool read = true;
    for (;;) {
        RecordIn::Result r = ow->in.pull(ow->fd, read, kMaxReply);
        read = true;
        if (r == RecordIn::kMore) {
            uint64_t now = monotonic_ms();
            if (now >= deadline_ms)
                return ow->err.re_status = RPC_TIMEDOUT;
            pollfd p{ow->fd, POLLIN, 0};
            int ms = static_cast<int>(std::min<uint64_t>(deadline_ms - now, 60000));
            if (poll(&p, 1, ms) < 0 && errno != EINTR) {
                ow->err.re_errno = errno;
                return ow->err.re_status = RPC_CANTRECV;
            }
            continue;
        }
        if (r != RecordIn::kRecord) {
            // A stream that ended or broke, or a reply beyond any bound, cannot
            // be followed any more.
            ow->broken = true;
            ow->err.re_errno = r == RecordIn::kClosed     ? ECONNRESET
                               : r == RecordIn::kTooLarge ? EMSGSIZE
                                                          : errno;
            return ow->err.re_status = RPC_CANTRECV;
        }
        // Records read together with this one are parsed before reading more.
        read = !ow->in.staged();
        XDR x{};
        xdrmem_create(&x, ow->in.record(), static_cast<u_int>(ow->in.record_size()), XDR_DECODE);
        rpc_msg reply{};
        reply.acpted_rply.ar_verf = _null_auth;
        reply.acpted_rply.ar_results.where = nullptr;
        reply.acpted_rply.ar_results.proc =
            reinterpret_cast<xdrproc_t>(reinterpret_cast<void (*)()>(xdr_void));
        bool head = xdr_replymsg(&x, &reply);
        auto free_verf = [&reply] {
            if (reply.acpted_rply.ar_verf.oa_base) {
                XDR f{};
                f.x_op = XDR_FREE;
                xdr_opaque_auth(&f, &reply.acpted_rply.ar_verf);
            }
        };
        if (!head || reply.rm_xid != ow->xid) {
            free_verf();
            continue;
        }
        _seterr_reply(&reply, &ow->err);
        if (ow->err.re_status == RPC_SUCCESS) {
            if (!AUTH_VALIDATE(ow->auth, &reply.acpted_rply.ar_verf))
                ow->err.re_status = RPC_AUTHERROR;
            else if (xres && !xres(&x, resp))
                ow->err.re_status = RPC_CANTDECODERES;
        }
        free_verf();
        return ow->err.re_status;
    }
}

clnt_stat ow_call(CLIENT *cl, rpcproc_t proc, xdrproc_t xargs, void *argsp, xdrproc_t xres,
                  void *resp, timeval timeout) {
    StreamClient *ow = client_of(cl);
    ow->auth = cl->cl_auth;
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
    if (monotonic_ms() - ow->last_call_ms >= kSettleMs) {
        ow->out.settle(kKeep);
        ow->in.settle(kKeep);
    }
    XDR *x = ow->out.begin();
    bool encoded = xdr_callmsg(x, &msg) && (!xargs || xargs(x, argsp));
    if (!ow->out.end(encoded))
        return ow->err.re_status = encoded ? RPC_CANTSEND : RPC_CANTENCODEARGS;
    timeval t = ow->wait_set ? ow->wait : timeout;
    uint64_t wait_ms =
        static_cast<uint64_t>(t.tv_sec) * 1000u + static_cast<uint64_t>(t.tv_usec) / 1000u;
    bool cut = false;
    // One deadline for the whole call: the write, and for a synchronous call
    // every read of the reply.
    uint64_t deadline = monotonic_ms() + wait_ms;
    clnt_stat st = ow->out.send(ow->fd, deadline, &ow->err.re_errno, &cut);
    // A record cut short leaves the stream out of step for good.
    if (cut || st == RPC_CANTSEND)
        ow->broken = true;
    ow->out.drop();
    if (st != RPC_SUCCESS || !ow->two_way) {
        ow->last_call_ms = monotonic_ms();
        return ow->err.re_status = st;
    }
    st = await_reply(ow, deadline, xres, resp);
    ow->last_call_ms = monotonic_ms();
    return st;
}

void ow_abort(CLIENT *) {}

void ow_geterr(CLIENT *cl, rpc_err *e) { *e = client_of(cl)->err; }

bool_t ow_freeres(CLIENT *, xdrproc_t proc, void *res) {
    if (proc && res)
        xdr_free(proc, res);
    return TRUE;
}

void ow_destroy(CLIENT *cl) {
    StreamClient *ow = client_of(cl);
    if (ow->close_fd && ow->fd >= 0)
        close(ow->fd);
    delete[] static_cast<char *>(ow->raddr.buf);
    delete ow;
    delete cl;
}

bool_t ow_control(CLIENT *cl, u_int request, void *info) {
    StreamClient *ow = client_of(cl);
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

CLIENT *create_client(bool two_way, int fd, const struct netbuf *raddr, rpcprog_t prog,
                      rpcvers_t vers, u_int sendsz) {
    if (fd < 0) {
        create_error(RPC_SYSTEMERROR, EBADF);
        return nullptr;
    }
    if (!ensure_connected(fd, raddr)) {
        create_error(RPC_SYSTEMERROR, errno);
        return nullptr;
    }
    auto *cl = new (std::nothrow) CLIENT{};
    auto *ow = new (std::nothrow) StreamClient{};
    char *addr = nullptr;
    bool want_addr = raddr && raddr->buf && raddr->len;
    if (cl && ow && want_addr) {
        addr = new (std::nothrow) char[raddr->len];
        if (addr)
            std::memcpy(addr, raddr->buf, raddr->len);
    }
    if (!cl || !ow || (want_addr && !addr) || !ow->out.init(sendsz)) {
        delete cl;
        delete ow;
        delete[] addr;
        create_error(RPC_SYSTEMERROR, ENOMEM);
        return nullptr;
    }
    ow->two_way = two_way;
    ow->fd = fd;
    ow->prog = prog;
    ow->vers = vers;
    ow->xid = static_cast<uint32_t>(getpid()) ^ static_cast<uint32_t>(monotonic_ms());
    ow->wait = {25, 0};
    if (addr)
        ow->raddr = netbuf{raddr->len, raddr->len, addr};
    cl->cl_ops = &g_one_way_ops;
    cl->cl_private = ow;
    cl->cl_auth = authnone_create();
    return cl;
}

} // namespace

extern "C" {

CLIENT *vek_clnt_vc_create(int fd, const struct netbuf *raddr, rpcprog_t prog, rpcvers_t vers,
                           u_int sendsz, u_int) {
    // Large records mean fewer writes for large requests.
    constexpr u_int kFragment = 256u * 1024u;
    return create_client(true, fd, raddr, prog, vers, sendsz ? sendsz : kFragment);
}

CLIENT *vek_clnt_vca_create(int fd, const struct netbuf *raddr, rpcprog_t prog, rpcvers_t vers,
                            u_int sendsz, u_int) {
    return create_client(false, fd, raddr, prog, vers, sendsz);
}

} // extern "C"
