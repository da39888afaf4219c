// For fuzz targets of servers on the RPC runtime: a server's listening
// socket at an abstract Unix address, a peer that connects and feeds it a
// stream in pieces, one serving pass over every ready descriptor, and the
// checks that follow every input (the connection goes once the peer has gone,
// a null call is still answered).
#ifndef RPCRT_FUZZ_FUZZ_SERVER_H
#define RPCRT_FUZZ_FUZZ_SERVER_H

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "fuzz_pieces.h"
#include "rpcrt/vek_rpc.h"
#include "rpcrt/vek_rpc_script.h"

namespace fuzz_server {

struct Address {
    sockaddr_un addr{};
    socklen_t len = 0;
};

// An abstract address: no file, and unique to this process.
inline Address abstract_address(const char *prefix, const char *name) {
    Address a;
    a.addr.sun_family = AF_UNIX;
    int n = std::snprintf(a.addr.sun_path + 1, sizeof a.addr.sun_path - 1, "%s.%d.%s", prefix,
                          static_cast<int>(getpid()), name);
    a.len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + n);
    return a;
}

inline void serve_ready() {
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

inline void drain(int fd) {
    char sink[4096];
    while (recv(fd, sink, sizeof sink, MSG_DONTWAIT) > 0) {
    }
}

// A peer's connection, accepted by the server listening on listen_fd.
inline int connect_to(const Address &a, int listen_fd) {
    int c = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connect(c, reinterpret_cast<const sockaddr *>(&a.addr), a.len) != 0)
        std::abort();
    vek_svc_getreq_common(listen_fd);
    return c;
}

// A null call of prog/vers, framed by hand: the server must still answer one.
inline bool null_call_answered(const Address &a, int listen_fd, uint32_t prog, uint32_t vers) {
    int c = connect_to(a, listen_fd);
    uint32_t rec[11] = {
        htonl(0x80000000u | 40), htonl(77), 0, htonl(2), htonl(prog), htonl(vers), 0, 0, 0, 0, 0};
    bool ok = send(c, rec, sizeof rec, MSG_NOSIGNAL) == sizeof rec;
    for (int i = 0; ok && i < 4; ++i)
        serve_ready();
    uint32_t reply[7] = {};
    ok = ok && recv(c, reply, sizeof reply, MSG_DONTWAIT) == sizeof reply && ntohl(reply[1]) == 77;
    close(c);
    serve_ready();
    return ok;
}

// The stream from one peer in pieces (seed rng), served after each piece;
// now and then the limits' clock jumps past the stall limit. Then the peer
// goes, and so must its connection.
inline void feed(const Address &a, int listen_fd, const uint8_t *data, size_t size, uint32_t rng) {
    int c = connect_to(a, listen_fd);
    fuzz_pieces::send_in_pieces(c, data, size, rng, [c](uint32_t r) {
        serve_ready();
        drain(c);
        if ((r >> 12) % 97 == 0)
            vek_rpc_script_clock_step(VEK_RPC_STALL_MS);
    });
    close(c);
    // Each pass serves a record at least or reads the end.
    for (int i = 0; i < 100000 && vek_rpc_script_connections(listen_fd) != 0; ++i)
        serve_ready();
    if (vek_rpc_script_connections(listen_fd) != 0)
        std::abort();
}

} // namespace fuzz_server

#endif
