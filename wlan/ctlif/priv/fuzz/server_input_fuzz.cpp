// The control interface's socket input: a server of the library's transport
// (the synchronous or the asynchronous request program) fed a byte stream
// from a peer in pieces cut at pseudo-random points. The dispatch decodes each
// call's argument with an XDR routine of the protocol picked by the procedure
// number, as the daemon's dispatch does, and frees it. Input: a 4-byte seed
// for the cuts, a byte whose bit 0 picks the asynchronous program, the
// stream. Whatever arrives, nothing may crash or leak, the connection must go
// once the peer has gone, and a null call must still be answered.
#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <radioctl/radioctl_priv_rpc.h>
#include <radioctl/radioctl_rpc.h>
#include <radioctl/radioctl_rpc_procs.h>

#include "fuzz_pieces.h"
#include "rpcrt/vek_rpc_script.h"

namespace {

template <class F>
xdrproc_t xp(F f) {
    return reinterpret_cast<xdrproc_t>(reinterpret_cast<void (*)()>(f));
}

struct Routine {
    xdrproc_t proc;
    size_t size;
};

const Routine routines[] = {
#define RADIOCTL_XDR(type) {xp(xdr_##type), sizeof(type)},
#include <radioctl/radioctl_rpc_routines.h>
#undef RADIOCTL_XDR
};
constexpr size_t kRoutines = sizeof routines / sizeof routines[0];

void dispatch(svc_req *rq, SVCXPRT *xprt) {
    if (rq->rq_proc == 0) {
        svc_sendreply(xprt, xp(xdr_void), nullptr);
        return;
    }
    const Routine &r = routines[rq->rq_proc % kRoutines];
    std::vector<char> arg(r.size);
    if (!svc_getargs(xprt, r.proc, arg.data())) {
        svc_freeargs(xprt, r.proc, arg.data());
        svcerr_decode(xprt);
        return;
    }
    svc_freeargs(xprt, r.proc, arg.data());
    if (rq->rq_prog == RADIOCTL_SYNC_PROGRAM)
        svc_sendreply(xprt, xp(xdr_void), nullptr);
}

struct Server {
    radioctl_rpc_server *server = nullptr;
    sockaddr_un addr{};
    socklen_t len = 0;
};

Server make_server(const radioctl_service_info *service, const char *name) {
    Server s;
    s.addr.sun_family = AF_UNIX;
    // An abstract address: no file, and unique to this process.
    int n = std::snprintf(s.addr.sun_path + 1, sizeof s.addr.sun_path - 1,
                          "radioctl_priv_fuzz.%d.%s", static_cast<int>(getpid()), name);
    s.len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + n);
    s.server = create_gen_rpc_server_by_addr(service, dispatch,
                                             reinterpret_cast<sockaddr *>(&s.addr), s.len);
    if (!s.server)
        std::abort();
    return s;
}

int listen_fd(const Server &s) { return s.server->transport->xp_fd; }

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
    vek_svc_getreq_common(listen_fd(s));
    return c;
}

bool null_call_answered(const Server &s) {
    int c = connect_to(s);
    uint32_t rec[11] = {htonl(0x80000000u | 40),
                        htonl(77),
                        0,
                        htonl(2),
                        htonl(RADIOCTL_SYNC_PROGRAM),
                        htonl(RADIOCTL_PROGRAM_VERSION),
                        0,
                        0,
                        0,
                        0,
                        0};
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
    Server sync, async;
    Setup() {
        vek_rpc_script_clock_install(1000);
        vek_rpc_script_reply_wait(0);
        sync = make_server(sync_service, "sync");
        async = make_server(async_service, "async");
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static Setup setup;
    if (size < 5)
        return 0;
    const uint32_t rng = fuzz_pieces::seed(data);
    const Server &server = (data[4] & 1) ? setup.async : setup.sync;
    data += 5;
    size -= 5;
    int c = connect_to(server);
    fuzz_pieces::send_in_pieces(c, data, size, rng, [c](uint32_t r) {
        serve_ready();
        drain(c);
        if ((r >> 12) % 97 == 0)
            vek_rpc_script_clock_step(VEK_RPC_STALL_MS);
    });
    close(c);
    const int fd = listen_fd(server);
    for (int i = 0; i < 100000 && vek_rpc_script_connections(fd) != 0; ++i)
        serve_ready();
    if (vek_rpc_script_connections(fd) != 0)
        std::abort();
    if (!null_call_answered(setup.sync))
        std::abort();
    return 0;
}
