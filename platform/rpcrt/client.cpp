// Client transports of the RPC runtime: libtirpc's synchronous stream client,
// and a one-way client that writes each call as one record and waits for no
// reply.
#include <cerrno>
#include <cstring>
#include <new>
#include <type_traits>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "record.h"
#include "rpcrt/vek_rpc.h"

namespace {

using rpcrt::monotonic_ms;
using rpcrt::RecordOut;
using clnt_ops = std::remove_cv_t<std::remove_pointer_t<decltype(CLIENT::cl_ops)>>;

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
    RecordOut out;
};

OneWay *one_way_of(CLIENT *cl) { return static_cast<OneWay *>(cl->cl_private); }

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
    XDR *x = ow->out.begin();
    bool encoded = xdr_callmsg(x, &msg) && (!xargs || xargs(x, argsp));
    if (!ow->out.end(encoded))
        return ow->err.re_status = encoded ? RPC_CANTSEND : RPC_CANTENCODEARGS;
    timeval t = ow->wait_set ? ow->wait : timeout;
    uint64_t wait_ms =
        static_cast<uint64_t>(t.tv_sec) * 1000u + static_cast<uint64_t>(t.tv_usec) / 1000u;
    bool cut = false;
    clnt_stat st = ow->out.send(ow->fd, monotonic_ms() + wait_ms, &ow->err.re_errno, &cut);
    // A record cut short leaves the stream out of step for good.
    if (cut || st == RPC_CANTSEND)
        ow->broken = true;
    ow->out.drop();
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
    // libtirpc's default fragment on a Unix socket is 9000 bytes; larger ones
    // mean fewer writes for large requests.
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

} // extern "C"
