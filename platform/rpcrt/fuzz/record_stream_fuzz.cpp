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
#include <vector>

#include <sys/socket.h>
#include <unistd.h>

#include "rpcrt/vek_rpc.h"
#include "fuzz_server.h"
#include "rpcrt/vek_rpc_script.h"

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
    fuzz_server::Address address;
    int fd = -1;
};

Server make_server(const char *name, bool one_way) {
    Server s;
    s.address = fuzz_server::abstract_address("rpcrt_fuzz", name);
    s.fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (bind(s.fd, reinterpret_cast<sockaddr *>(&s.address.addr), s.address.len) != 0 ||
        listen(s.fd, 8) != 0)
        std::abort();
    SVCXPRT *x = one_way ? vek_svc_vca_create(s.fd, 0, 0) : vek_svc_vc_create(s.fd, 0, 0);
    if (!x || !vek_svc_register(x, one_way ? kOneWayProg : kProg, kVers, dispatch, 0))
        std::abort();
    return s;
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
    fuzz_server::feed(server.address, server.fd, data + 5, size - 5, rng);
    if (!fuzz_server::null_call_answered(setup.sync.address, setup.sync.fd, kProg, kVers))
        std::abort();
    return 0;
}
