// The control interface's socket input: a server of the library's transport
// (the synchronous or the asynchronous request program) fed a byte stream
// from a peer in pieces cut at pseudo-random points. The dispatch decodes each
// call's argument with an XDR routine of the protocol picked by the procedure
// number, as the daemon's dispatch does, and frees it. Input: a 4-byte seed
// for the cuts, a byte whose bit 0 picks the asynchronous program, the
// stream. Whatever arrives, nothing may crash or leak, the connection must go
// once the peer has gone, and a null call must still be answered.
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <radioctl/radioctl_priv_rpc.h>
#include <radioctl/radioctl_rpc.h>
#include <radioctl/radioctl_rpc_procs.h>

#include "fuzz_server.h"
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
    fuzz_server::Address address;
    int fd() const { return server->transport->xp_fd; }
};

Server make_server(const radioctl_service_info *service, const char *name) {
    Server s;
    s.address = fuzz_server::abstract_address("radioctl_priv_fuzz", name);
    s.server = create_gen_rpc_server_by_addr(
        service, dispatch, reinterpret_cast<sockaddr *>(&s.address.addr), s.address.len);
    if (!s.server)
        std::abort();
    return s;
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
    fuzz_server::feed(server.address, server.fd(), data + 5, size - 5, rng);
    if (!fuzz_server::null_call_answered(setup.sync.address, setup.sync.fd(), RADIOCTL_SYNC_PROGRAM,
                                         RADIOCTL_PROGRAM_VERSION))
        std::abort();
    return 0;
}
