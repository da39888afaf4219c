// Synchronous round trips per second through libradioctl_priv and the runtime
// against an rpcgen-generated client and server on the same libtirpc, both on a
// Unix stream socket: an empty call, a 1000-entry station table result, and
// support-data requests from 1 KB to 4 MB (many fragments for libtirpc's
// client, whose fragments are 9000 bytes on a Unix socket), side by side in
// one run.
//   rpc_roundtrip_bench [EMPTY [TABLE [MB [KB]]]]   calls of the first two kinds,
//       megabytes sent per support-data size, and one size (KB) alone
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <testproc/process.h>

#include "radioctl/radioctl_priv_rpc.h"
#include "roundtrip.h"

// The rpcgen server's dispatch routine. It is declared with C linkage here so that serve_reference
// can register it for BENCH_PROG and BENCH_VERS.
extern "C" void bench_prog_1(struct svc_req *rqstp, SVCXPRT *transp);

namespace {

constexpr int kStations = 1000;

// Casts any XDR routine through a plain function pointer type to libtirpc's xdrproc_t, so routines
// with their own record types can be passed to clnt_call and the svc calls.
template <class F>
xdrproc_t xp(F f) {
    return reinterpret_cast<xdrproc_t>(reinterpret_cast<void (*)()>(f));
}

// These are the replies both servers send for the station-table call; fill sets them in main
// before the server processes are forked.
radioctl_arg_cb_get_stations g_ours{};
bench_stations g_ref{};

// calloc zeroes every field, then both tables get the same three values per entry: sm_state 3,
// primary channel 5180000 and rssi -40 - i % 30, so entry 0 has -40, entry 29 has -69 and entry 30
// has -40 again.
void fill() {
    g_ours.entries_count = kStations;
    g_ours.entries =
        static_cast<radioctl_rpc_station_entry *>(std::calloc(kStations, sizeof *g_ours.entries));
    g_ref.entries.entries_len = kStations;
    g_ref.entries.entries_val =
        static_cast<bench_station *>(std::calloc(kStations, sizeof(bench_station)));
    for (int i = 0; i < kStations; ++i) {
        g_ours.entries[i].sm_state = g_ref.entries.entries_val[i].sm_state = 3;
        g_ours.entries[i].rssi = g_ref.entries.entries_val[i].rssi =
            static_cast<short>(-40 - i % 30);
        g_ours.entries[i].channel.primary = g_ref.entries.entries_val[i].channel.primary = 5180000;
    }
}

// The servers return the string length of text1 in head.value. A call counts as good only when
// that length equals the length sent, so a missing or shortened payload fails the run.
bool support_text_ok(const char *t, std::size_t expected) {
    return t && std::strlen(t) == expected;
}

// Our server's handler, chosen by procedure number: support data, the empty call, the station
// table, and a no-such-procedure error for anything else.
void ours_dispatch(svc_req *rq, SVCXPRT *xprt) {
    if (rq->rq_proc == RADIOCTL_PROC_DBG_SUPPORT_DATA) {
        radioctl_arg_dbg_support_data a{};
        radioctl_arg_cb_return_status r{};
        if (!svc_getargs(xprt, xp(xdr_radioctl_arg_dbg_support_data), reinterpret_cast<char *>(&a)))
            r.status = RADIOCTL_STATUS_FAIL_GENERAL;
        r.head = a.head;
        // The reply echoes the request's head, with value replaced by text1's length, or 0 when
        // text1 is null.
        r.head.value = a.text1 ? static_cast<uint32_t>(std::strlen(a.text1)) : 0;
        svc_sendreply(xprt, xp(xdr_radioctl_arg_cb_return_status), reinterpret_cast<char *>(&r));
        svc_freeargs(xprt, xp(xdr_radioctl_arg_dbg_support_data), reinterpret_cast<char *>(&a));
    } else if (rq->rq_proc == RADIOCTL_PROC_NULL) {
        svc_sendreply(xprt, xp(xdr_void), nullptr);
    } else if (rq->rq_proc == RADIOCTL_PROC_GET_STATIONS) {
        radioctl_arg_get_stations a{};
        // The request is decoded but not used; the reply is always the full g_ours table.
        svc_getargs(xprt, xp(xdr_radioctl_arg_get_stations), reinterpret_cast<char *>(&a));
        svc_sendreply(xprt, xp(xdr_radioctl_arg_cb_get_stations),
                      reinterpret_cast<char *>(&g_ours));
    } else {
        svcerr_noproc(xprt);
    }
}

} // namespace

// The generated server's procedure.
extern "C" bench_stations *bench_get_stations_1_svc(bench_get_stations *, struct svc_req *) {
    return &g_ref;
}

extern "C" bench_status *bench_support_data_1_svc(bench_support_data *a, struct svc_req *) {
    // Static so the returned pointer stays valid after the function returns, when the generated
    // dispatcher encodes the reply.
    static bench_status r;
    r.head = a->head;
    r.head.value = a->text1 ? static_cast<u_int>(std::strlen(a->text1)) : 0;
    r.status = 0;
    return &r;
}

namespace {

sockaddr_un address(const std::string &path) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // Copies at most sizeof sun_path - 1 bytes; the zeroed struct keeps the path NUL-terminated
    // even when it is cut short.
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    return a;
}

testproc::Process serve_ours(const std::string &path) {
    // Runs in a forked child. It exits with status 2 if the server cannot be created; otherwise
    // the loop never returns and the child ends on main's SIGTERM.
    return testproc::Process::fork([a = address(path)]() mutable {
        radioctl_rpc_server *s = create_gen_rpc_server_by_addr(
            sync_service, ours_dispatch, reinterpret_cast<sockaddr *>(&a), sizeof a);
        if (!s)
            return 2;
        // The loop svc_run runs, over the runtime's request handling.
        std::vector<pollfd> fds;
        for (;;) {
            // Copied afresh on each pass because poll writes revents and the descriptor set
            // changes as connections come and go; a failed or interrupted poll just starts another
            // pass.
            fds.assign(svc_pollfd, svc_pollfd + svc_max_pollfd);
            if (poll(fds.data(), fds.size(), -1) <= 0)
                continue;
            for (auto &p : fds)
                if (p.fd >= 0 && p.revents)
                    vek_svc_getreq_common(p.fd);
        }
    });
}

testproc::Process serve_reference(const std::string &path) {
    return testproc::Process::fork([a = address(path)] {
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        // Binds and listens with a backlog of 8 itself; svc_vc_create then accepts connections on
        // fd, with 0 for both buffer sizes so libtirpc picks its defaults.
        if (bind(fd, reinterpret_cast<const sockaddr *>(&a), sizeof a) != 0 || listen(fd, 8) != 0)
            return 2;
        SVCXPRT *x = svc_vc_create(fd, 0, 0);
        // Protocol 0 registers the dispatcher with the service only and creates no rpcbind entry;
        // the client reaches the server by path.
        if (!x || !svc_register(x, BENCH_PROG, BENCH_VERS, bench_prog_1, 0))
            return 2;
        svc_run();
        return 0;
    });
}

// A server is measured once it listens: the socket file appears at bind,
// before listen. Waits at most 5 s.
bool wait_listening(const std::string &path) {
    sockaddr_un a = address(path);
    // 2,500 attempts with 2 ms sleeps give the 5 s limit. A connect succeeds only after listen,
    // which a check for the socket file would not catch.
    for (int i = 0; i < 2500; ++i) {
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        bool up = connect(fd, reinterpret_cast<const sockaddr *>(&a), sizeof a) == 0;
        close(fd);
        if (up)
            return true;
        usleep(2000);
    }
    return false;
}

// Calls per second over n calls; the first failed call ends the whole benchmark with status 1. For
// example, 4,000 calls in 0.5 s give 8,000.
template <class F>
double rate(int n, F &&call) {
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < n; ++i)
        if (!call()) {
            std::fprintf(stderr, "call failed\n");
            std::exit(1);
        }
    std::chrono::duration<double> d = std::chrono::steady_clock::now() - t0;
    return n / d.count();
}

// Rounds of each side in turn, so a busy moment of the machine hits both; the
// best round of each counts.
template <class A, class B>
void compare(const char *what, int n, A &&ours, B &&ref) {
    constexpr int kRounds = 5;
    ours(); // the first calls connect buffers and pages
    ref();
    double best_ours = 0, best_ref = 0;
    for (int r = 0; r < kRounds; ++r) {
        // Each round makes n / kRounds calls, at least 1; the default 20,000 empty calls give
        // 4,000 per round on each side.
        best_ours = std::max(best_ours, rate(std::max(1, n / kRounds), ours));
        best_ref = std::max(best_ref, rate(std::max(1, n / kRounds), ref));
    }
    // A ratio above 1 means libradioctl made more round trips per second than the rpcgen pair.
    std::printf("%-32s %14.0f %14.0f %8.2f\n", what, best_ours, best_ref, best_ours / best_ref);
}

} // namespace

int main(int argc, char **argv) {
    // Defaults are 20,000 empty calls, 2,000 table calls and 300 MB per support-data size; only_kb
    // 0 runs every size.
    int n_empty = argc > 1 ? std::atoi(argv[1]) : 20000;
    int n_table = argc > 2 ? std::atoi(argv[2]) : 2000;
    double support_mb = argc > 3 ? std::atof(argv[3]) : 300;
    std::size_t only_kb = argc > 4 ? std::strtoul(argv[4], nullptr, 10) : 0;
    fill();
    // A private directory holds both socket files; the directory and the sockets are removed at
    // the end.
    char dir[] = "/tmp/rpc_bench.XXXXXX";
    if (!mkdtemp(dir))
        return 1;
    std::string ours_path = std::string(dir) + "/ours.socket";
    std::string ref_path = std::string(dir) + "/reference.socket";
    testproc::Process ours = serve_ours(ours_path);
    testproc::Process ref = serve_reference(ref_path);
    if (!wait_listening(ours_path) || !wait_listening(ref_path)) {
        std::fprintf(stderr, "a server did not listen within 5 s\n");
        return 1;
    }

    sockaddr_un oa = address(ours_path);
    radioctl_rpc_client *oc = create_gen_rpc_client_by_addr(
        sync_service, nullptr, reinterpret_cast<sockaddr *>(&oa), sizeof oa);
    sockaddr_un ra = address(ref_path);
    // clnt_vc_create connects this fresh socket to the address in rnb, and buffer sizes of 0
    // select libtirpc's defaults.
    int rfd = socket(AF_UNIX, SOCK_STREAM, 0);
    netbuf rnb{sizeof ra, sizeof ra, &ra};
    CLIENT *rc = clnt_vc_create(rfd, &rnb, BENCH_PROG, BENCH_VERS, 0, 0);
    if (!oc || !rc) {
        std::fprintf(stderr, "cannot connect\n");
        return 1;
    }
    timeval tv{5, 0};
    auto ours_empty = [&] {
        return clnt_call(oc->handle, RADIOCTL_PROC_NULL, xp(xdr_void), nullptr, xp(xdr_void),
                         nullptr, tv) == RPC_SUCCESS;
    };
    auto ref_empty = [&] {
        return clnt_call(rc, NULLPROC, xp(xdr_void), nullptr, xp(xdr_void), nullptr, tv) ==
               RPC_SUCCESS;
    };
    auto ours_table = [&] {
        radioctl_arg_get_stations a{};
        a.id = kStations;
        // Decoded fresh into r on each call and released by clnt_freeres, so allocating the 1,000
        // entries is part of every timed round trip, and a reply with any other count fails.
        radioctl_arg_cb_get_stations r{};
        bool ok =
            clnt_call(oc->handle, RADIOCTL_PROC_GET_STATIONS, xp(xdr_radioctl_arg_get_stations),
                      reinterpret_cast<char *>(&a), xp(xdr_radioctl_arg_cb_get_stations),
                      reinterpret_cast<char *>(&r), tv) == RPC_SUCCESS &&
            r.entries_count == kStations;
        clnt_freeres(oc->handle, xp(xdr_radioctl_arg_cb_get_stations),
                     reinterpret_cast<char *>(&r));
        return ok;
    };
    auto ref_table = [&] {
        bench_get_stations a{};
        a.id = kStations;
        bench_stations r{};
        bool ok = clnt_call(rc, BENCH_GET_STATIONS, xp(xdr_bench_get_stations),
                            reinterpret_cast<char *>(&a), xp(xdr_bench_stations),
                            reinterpret_cast<char *>(&r), tv) == RPC_SUCCESS &&
                  r.entries.entries_len == kStations;
        clnt_freeres(rc, xp(xdr_bench_stations), reinterpret_cast<char *>(&r));
        return ok;
    };
    auto ours_support = [&](const std::string &text) {
        radioctl_arg_dbg_support_data a{};
        a.text1 = const_cast<char *>(text.c_str());
        // text2 is a short fixed string; only text1 grows with the size being measured, and
        // encoding only reads both despite the const_cast.
        a.text2 = const_cast<char *>("end");
        radioctl_arg_cb_return_status r{};
        return clnt_call(oc->handle, RADIOCTL_PROC_DBG_SUPPORT_DATA,
                         xp(xdr_radioctl_arg_dbg_support_data), reinterpret_cast<char *>(&a),
                         xp(xdr_radioctl_arg_cb_return_status), reinterpret_cast<char *>(&r),
                         tv) == RPC_SUCCESS &&
               support_text_ok(text.c_str(), r.head.value);
    };
    auto ref_support = [&](const std::string &text) {
        bench_support_data a{};
        a.text1 = const_cast<char *>(text.c_str());
        a.text2 = const_cast<char *>("end");
        bench_status r{};
        return clnt_call(rc, BENCH_SUPPORT_DATA, xp(xdr_bench_support_data),
                         reinterpret_cast<char *>(&a), xp(xdr_bench_status),
                         reinterpret_cast<char *>(&r), tv) == RPC_SUCCESS &&
               support_text_ok(text.c_str(), r.head.value);
    };
    std::printf("synchronous round trips per second, Unix stream socket, libtirpc on both sides\n");
    std::printf("%-32s %14s %14s %8s\n", "call", "libradioctl", "rpcgen", "ratio");
    compare("empty request", n_empty, ours_empty, ref_empty);
    compare("1000-entry station table", n_table, ours_table, ref_table);
    for (std::size_t kb : {1, 10, 64, 100, 160, 600, 1000, 2000, 4000}) {
        if (only_kb && kb != only_kb)
            continue;
        // kb * 1000 bytes of 's', so 1 KB here is 1,000 bytes and the expected length is exactly
        // that.
        std::string text(kb * 1000, 's');
        // The call count per size aims at support_mb megabytes, held between 25 and 20,000. With
        // 300, 1 KB gives 20,000 (300,000 clamped), 64 KB gives 4,687, and 4,000 KB gives 75,
        // which is 15 per round.
        int n = static_cast<int>(std::clamp(support_mb * 1000 / kb, 25.0, 20000.0));
        char what[64];
        std::snprintf(what, sizeof what, "%zu KB support-data request", kb);
        compare(
            what, n, [&] { return ours_support(text); }, [&] { return ref_support(text); });
    }
    cleanup_gen_rpc_client(oc);
    clnt_destroy(rc);
    // clnt_destroy leaves the descriptor open by default, so it is closed here.
    close(rfd);
    // The server loops never return by themselves. SIGTERM ends them, and wait reaps them before
    // their socket files and the directory are removed.
    ours.signal(SIGTERM);
    ref.signal(SIGTERM);
    ours.wait();
    ref.wait();
    unlink(ours_path.c_str());
    unlink(ref_path.c_str());
    rmdir(dir);
    return 0;
}
