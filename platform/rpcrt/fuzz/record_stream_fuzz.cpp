// A server connection's input: bytes from a peer, written in pieces cut at
// pseudo-random points, served as they arrive. The input is a 4-byte seed for
// the cuts, a flags byte (bit 0: the server never replies) and the stream. Now
// and then the limits' clock jumps past the stall limit. Whatever arrives, the
// server must not crash or leak, must let the connection go once the peer has
// gone, and must serve a well-formed call afterwards.
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <vector>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "rpcrt/vek_rpc.h"
#include "rpcrt/vek_rpc_script.h"
#include "fuzz_pieces.h"

namespace {

constexpr rpcprog_t kProg = 0x20000099;
constexpr rpcprog_t kOneWayProg = 0x30000099;
constexpr rpcvers_t kVers = 1;

template <class F>
xdrproc_t xp(F f) {
    return reinterpret_cast<xdrproc_t>(reinterpret_cast<void (*)()>(f));
}

// Bounded as the control interface bounds its texts: by the record.
bool_t xdr_text(XDR *x, char **p) { return xdr_string(x, p, VEK_RPC_MAX_RECORD); }

void dispatch(svc_req *rq, SVCXPRT *xprt) {
    switch (rq->rq_proc) {
    case 0: svc_sendreply(xprt, xp(xdr_void), nullptr); return;
    case 1: {
        char *text = nullptr;
        if (!svc_getargs(xprt, xp(xdr_text), reinterpret_cast<char *>(&text))) {
            svc_freeargs(xprt, xp(xdr_text), reinterpret_cast<char *>(&text));
            svcerr_decode(xprt);
            return;
        }
        u_int len = static_cast<u_int>(std::strlen(text));
        svc_sendreply(xprt, xp(xdr_u_int), reinterpret_cast<char *>(&len));
        svc_freeargs(xprt, xp(xdr_text), reinterpret_cast<char *>(&text));
        return;
    }
    default: svcerr_noproc(xprt);
    }
}

struct Server {
    sockaddr_un addr{};
    socklen_t len = 0;
    int fd = -1;
};

Server make_server(const char *name, bool one_way) {
    Server s;
    s.addr.sun_family = AF_UNIX;
    // An abstract address: no file, and unique to this process.
    int n = std::snprintf(s.addr.sun_path + 1, sizeof s.addr.sun_path - 1, "rpcrt_fuzz.%d.%s",
                          static_cast<int>(getpid()), name);
    s.len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + n);
    s.fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (bind(s.fd, reinterpret_cast<sockaddr *>(&s.addr), s.len) != 0 || listen(s.fd, 8) != 0)
        std::abort();
    SVCXPRT *x = one_way ? vek_svc_vca_create(s.fd, 0, 0) : vek_svc_vc_create(s.fd, 0, 0);
    if (!x || !vek_svc_register(x, one_way ? kOneWayProg : kProg, kVers, dispatch, 0))
        std::abort();
    return s;
}

void serve_ready() {
    std::vector<pollfd> fds;
    for (int i = 0; i < svc_max_pollfd; ++i)
        if (svc_pollfd[i].fd >= 0)
            fds.push_back({svc_pollfd[i].fd, POLLIN, 0});
    if (poll(fds.data(), fds.size(), 0) <= 0)
        return;
    for (auto &p : fds)
        if (p.revents)
            vek_svc_getreq_common(p.fd);
}

void drain(int fd) {
    char sink[4096];
    while (recv(fd, sink, sizeof sink, MSG_DONTWAIT) > 0) {
    }
}

int connect_to(const Server &s) {
    int c = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connect(c, reinterpret_cast<const sockaddr *>(&s.addr), s.len) != 0)
        std::abort();
    vek_svc_getreq_common(s.fd);
    return c;
}

// A null call, framed by hand: the server must still answer one.
bool null_call_answered(const Server &s) {
    int c = connect_to(s);
    uint32_t rec[11] = {
        htonl(0x80000000u | 40), htonl(77), 0, htonl(2), htonl(kProg), htonl(kVers), 0, 0, 0, 0, 0};
    bool ok = send(c, rec, sizeof rec, MSG_NOSIGNAL) == sizeof rec;
    for (int i = 0; ok && i < 4; ++i)
        serve_ready();
    uint32_t reply[7] = {};
    ok = ok && recv(c, reply, sizeof reply, MSG_DONTWAIT) == sizeof reply && ntohl(reply[1]) == 77;
    close(c);
    serve_ready();
    return ok;
}

struct Setup {
    Server sync, one_way;
    Setup() {
        vek_rpc_script_clock_install(1000);
        // A reply never waits for room: this harness reads them only between pieces.
        vek_rpc_script_reply_wait(0);
        sync = make_server("sync", false);
        one_way = make_server("async", true);
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
    static Setup setup;
    if (size < 5)
        return 0;
    const uint32_t rng = fuzz_pieces::seed(data);
    const Server &server = (data[4] & 1) ? setup.one_way : setup.sync;
    data += 5;
    size -= 5;

    int c = connect_to(server);
    fuzz_pieces::send_in_pieces(c, data, size, rng, [c](uint32_t r) {
        serve_ready();
        drain(c);
        if ((r >> 12) % 97 == 0)
            vek_rpc_script_clock_step(VEK_RPC_STALL_MS);
    });
    // The peer goes: so must the connection.
    close(c);
    // Each pass serves a record at least or reads the end.
    for (int i = 0; i < 100000 && vek_rpc_script_connections(server.fd) != 0; ++i)
        serve_ready();
    if (vek_rpc_script_connections(server.fd) != 0)
        std::abort();
    if (!null_call_answered(setup.sync))
        std::abort();
    return 0;
}
