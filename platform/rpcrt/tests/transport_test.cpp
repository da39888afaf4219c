// The runtime's stream transports over socket pairs and a listening Unix socket
// in a private directory: synchronous calls, one-way calls and servers that never
// reply, records of any fragmenting, and the connection limits on a stepped clock.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "rpcrt/vek_rpc.h"
#include "rpcrt/vek_rpc_script.h"

namespace {

constexpr rpcprog_t kProg = 0x20000777;
constexpr rpcprog_t kOneWayProg = 0x30000777;
constexpr rpcvers_t kVers = 1;
constexpr rpcproc_t kEcho = 1; // int -> int + 1
constexpr rpcproc_t kNote = 2; // string, kept in g_notes -> nothing
constexpr rpcproc_t kLength = 3; // string, kept in g_notes -> its length
constexpr rpcproc_t kBulk = 4; // string -> kBulkReply bytes, more than a socket takes
constexpr u_int kBulkReply = 1u << 20;

template <class F>
xdrproc_t xp(F f) {
    return reinterpret_cast<xdrproc_t>(reinterpret_cast<void (*)()>(f));
}

bool_t xdr_any_string(XDR *x, char **p) { return xdr_string(x, p, ~0u); }

// What the note procedures received: written by whichever thread serves, read
// by the test while a serving thread may still run.
class Notes {
public:
    void add(std::string text) {
        std::lock_guard<std::mutex> hold(lock_);
        texts_.push_back(std::move(text));
    }
    void clear() {
        std::lock_guard<std::mutex> hold(lock_);
        texts_.clear();
    }
    size_t size() {
        std::lock_guard<std::mutex> hold(lock_);
        return texts_.size();
    }
    std::vector<std::string> all() {
        std::lock_guard<std::mutex> hold(lock_);
        return texts_;
    }

private:
    std::mutex lock_;
    std::vector<std::string> texts_;
};
Notes g_notes;

void dispatch(svc_req *rq, SVCXPRT *xprt) {
    switch (rq->rq_proc) {
    case NULLPROC: svc_sendreply(xprt, xp(xdr_void), nullptr); return;
    case kEcho: {
        int v = 0;
        if (!svc_getargs(xprt, xp(xdr_int), reinterpret_cast<char *>(&v))) {
            svcerr_decode(xprt);
            return;
        }
        v += 1;
        svc_sendreply(xprt, xp(xdr_int), reinterpret_cast<char *>(&v));
        return;
    }
    case kNote:
    case kLength: {
        char *text = nullptr;
        if (!svc_getargs(xprt, xp(xdr_any_string), reinterpret_cast<char *>(&text))) {
            g_notes.add("undecodable");
            svcerr_decode(xprt);
            return;
        }
        u_int len = static_cast<u_int>(std::strlen(text));
        g_notes.add(text);
        // A one-way transport must drop either reply.
        if (rq->rq_proc == kNote)
            svc_sendreply(xprt, xp(xdr_void), nullptr);
        else
            svc_sendreply(xprt, xp(xdr_u_int), reinterpret_cast<char *>(&len));
        svc_freeargs(xprt, xp(xdr_any_string), reinterpret_cast<char *>(&text));
        return;
    }
    case kBulk: {
        char *text = nullptr;
        if (!svc_getargs(xprt, xp(xdr_any_string), reinterpret_cast<char *>(&text))) {
            svcerr_decode(xprt);
            return;
        }
        svc_freeargs(xprt, xp(xdr_any_string), reinterpret_cast<char *>(&text));
        static std::string bulk(kBulkReply, 'b');
        char *p = bulk.data();
        svc_sendreply(xprt, xp(xdr_any_string), reinterpret_cast<char *>(&p));
        return;
    }
    default: svcerr_noproc(xprt);
    }
}

struct Listener {
    std::string path;
    int fd = -1;
    SVCXPRT *xprt = nullptr;
    sockaddr_un addr{};

    Listener(bool one_way = false) {
        char dir[] = "/tmp/rpcrt_test.XXXXXX";
        EXPECT_NE(mkdtemp(dir), nullptr);
        path = std::string(dir) + "/listener.socket";
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
        fd = socket(AF_UNIX, SOCK_STREAM, 0);
        EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
        EXPECT_EQ(listen(fd, 8), 0);
        xprt = one_way ? vek_svc_vca_create(fd, 0, 0) : vek_svc_vc_create(fd, 0, 0);
        EXPECT_NE(xprt, nullptr);
        EXPECT_TRUE(vek_svc_register(xprt, one_way ? kOneWayProg : kProg, kVers, dispatch, 0));
    }
    ~Listener() {
        if (xprt)
            svc_destroy(xprt);
        unlink(path.c_str());
        rmdir(path.substr(0, path.rfind('/')).c_str());
    }
    netbuf nb() { return netbuf{sizeof addr, sizeof addr, &addr}; }
    int connect_raw() {
        int c = socket(AF_UNIX, SOCK_STREAM, 0);
        EXPECT_EQ(connect(c, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
        return c;
    }
};

// A client on a socket of its own: the runtime's synchronous or one-way client,
// or libtirpc's own with its defaults (fragments of 9000 bytes on Unix sockets).
enum class Kind { runtime, one_way, plain };

struct Client {
    int fd = -1;
    CLIENT *cl = nullptr;

    Client(Listener &l, Kind kind, rpcvers_t vers = kVers) {
        fd = socket(AF_UNIX, SOCK_STREAM, 0);
        netbuf nb = l.nb();
        rpcprog_t prog = kind == Kind::one_way ? kOneWayProg : kProg;
        switch (kind) {
        case Kind::runtime: cl = vek_clnt_vc_create(fd, &nb, prog, vers, 0, 0); break;
        case Kind::one_way: cl = vek_clnt_vca_create(fd, &nb, prog, vers, 0, 0); break;
        case Kind::plain: cl = clnt_vc_create(fd, &nb, prog, vers, 0, 0); break;
        }
        EXPECT_NE(cl, nullptr);
    }
    ~Client() {
        if (cl)
            clnt_destroy(cl);
        close(fd);
    }
    clnt_stat echo(int in, int *out, timeval tv = {5, 0}) {
        return clnt_call(cl, kEcho, xp(xdr_int), reinterpret_cast<char *>(&in), xp(xdr_int),
                         reinterpret_cast<char *>(out), tv);
    }
    clnt_stat text(rpcproc_t proc, const std::string &t, u_int *len = nullptr,
                   timeval tv = {5, 0}) {
        char *p = const_cast<char *>(t.c_str());
        return clnt_call(cl, proc, xp(xdr_any_string), reinterpret_cast<char *>(&p),
                         len ? xp(xdr_u_int) : xp(xdr_void), reinterpret_cast<char *>(len), tv);
    }
};

void serve_ready(int wait_ms) {
    std::vector<pollfd> fds;
    for (int i = 0; i < svc_max_pollfd; ++i)
        if (svc_pollfd[i].fd >= 0)
            fds.push_back({svc_pollfd[i].fd, POLLIN, 0});
    if (poll(fds.data(), fds.size(), wait_ms) <= 0)
        return;
    for (auto &p : fds)
        if (p.revents)
            vek_svc_getreq_common(p.fd);
}

// Serves every readable descriptor of the runtime until it goes out of scope.
class ServeLoop {
public:
    ServeLoop()
        : thread_([this] {
              while (!stop_)
                  serve_ready(20);
          }) {}
    ~ServeLoop() {
        stop_ = true;
        thread_.join();
    }

private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Serves in the calling thread for a few passes.
void serve_for(int passes) {
    for (int i = 0; i < passes; ++i)
        serve_ready(10);
}

// Waits for the serving thread to hold n connections.
bool wait_connections(Listener &l, int n) {
    for (int i = 0; i < 2000; ++i) {
        if (vek_rpc_script_connections(l.fd) == n)
            return true;
        usleep(1000);
    }
    return false;
}

bool peer_closed(int fd, int wait_ms) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, wait_ms) <= 0)
        return false;
    char b;
    return recv(fd, &b, 1, MSG_DONTWAIT) == 0;
}

int registered_descriptors() {
    int n = 0;
    for (int i = 0; i < svc_max_pollfd; ++i)
        n += svc_pollfd[i].fd >= 0;
    return n;
}

using Bytes = std::vector<unsigned char>;

// The body of a call record (no marks), encoded by libtirpc.
Bytes call_body(uint32_t xid, rpcproc_t proc, xdrproc_t args, void *argp, std::size_t room) {
    Bytes b(room);
    XDR x;
    xdrmem_create(&x, reinterpret_cast<char *>(b.data()), static_cast<u_int>(b.size()), XDR_ENCODE);
    rpc_msg m{};
    m.rm_xid = xid;
    m.rm_direction = CALL;
    m.rm_call.cb_rpcvers = RPC_MSG_VERSION;
    m.rm_call.cb_prog = kProg;
    m.rm_call.cb_vers = kVers;
    m.rm_call.cb_proc = proc;
    m.rm_call.cb_cred = _null_auth;
    m.rm_call.cb_verf = _null_auth;
    EXPECT_TRUE(xdr_callmsg(&x, &m) && args(&x, argp));
    b.resize(xdr_getpos(&x));
    xdr_destroy(&x);
    return b;
}

Bytes echo_body(uint32_t xid, int v) { return call_body(xid, kEcho, xp(xdr_int), &v, 256); }

// The body cut into fragments of the given sizes (the rest as the last one).
Bytes framed(const Bytes &body, std::vector<std::size_t> sizes) {
    Bytes out;
    std::size_t at = 0;
    auto mark = [&](std::size_t n, bool last) {
        uint32_t m = htonl((last ? 0x80000000u : 0u) | static_cast<uint32_t>(n));
        auto *p = reinterpret_cast<unsigned char *>(&m);
        out.insert(out.end(), p, p + 4);
        out.insert(out.end(), body.begin() + static_cast<std::ptrdiff_t>(at),
                   body.begin() + static_cast<std::ptrdiff_t>(at + n));
        at += n;
    };
    for (std::size_t n : sizes)
        mark(std::min(n, body.size() - at), false);
    mark(body.size() - at, true);
    return out;
}

bool send_all(int fd, const Bytes &b, std::size_t piece = SIZE_MAX) {
    for (std::size_t at = 0; at < b.size();) {
        std::size_t n = std::min(piece, b.size() - at);
        ssize_t w = send(fd, b.data() + at, n, MSG_NOSIGNAL);
        if (w <= 0)
            return false;
        at += static_cast<std::size_t>(w);
    }
    return true;
}

// The echo result of the next reply record on fd, or INT32_MIN.
int read_echo_reply(int fd, uint32_t *xid = nullptr) {
    Bytes rec;
    for (bool last = false; !last;) {
        uint32_t m = 0;
        if (recv(fd, &m, 4, MSG_WAITALL) != 4)
            return INT32_MIN;
        m = ntohl(m);
        last = m & 0x80000000u;
        std::size_t n = m & 0x7FFFFFFFu, at = rec.size();
        rec.resize(at + n);
        if (n && recv(fd, rec.data() + at, n, MSG_WAITALL) != static_cast<ssize_t>(n))
            return INT32_MIN;
    }
    XDR x;
    xdrmem_create(&x, reinterpret_cast<char *>(rec.data()), static_cast<u_int>(rec.size()),
                  XDR_DECODE);
    int v = INT32_MIN;
    rpc_msg m{};
    m.acpted_rply.ar_verf = _null_auth;
    m.acpted_rply.ar_results.where = reinterpret_cast<caddr_t>(&v);
    m.acpted_rply.ar_results.proc = xp(xdr_int);
    bool ok = xdr_replymsg(&x, &m);
    xdr_destroy(&x);
    if (xid)
        *xid = m.rm_xid;
    return ok ? v : INT32_MIN;
}

TEST(RpcrtSync, CallsAreAnsweredAndPipelinedCallsAllComplete) {
    Listener l;
    ServeLoop loop;
    Client c(l, Kind::runtime);
    for (int i = 0; i < 200; ++i) {
        int out = -1;
        ASSERT_EQ(c.echo(i, &out), RPC_SUCCESS);
        ASSERT_EQ(out, i + 1);
    }
}

// Records of every size up to the bound, from the runtime's client (256 KiB
// fragments) and from a plain libtirpc client (9000-byte fragments).
TEST(RpcrtSync, RequestsOfAnySizeUpToTheRecordBoundArriveInTheirFragments) {
    Listener l;
    ServeLoop loop;
    for (Kind kind : {Kind::runtime, Kind::plain}) {
        Client c(l, kind);
        for (std::size_t size :
             {std::size_t{1000}, std::size_t{100000}, std::size_t{1} << 20, std::size_t{3900000}}) {
            g_notes.clear();
            std::string big(size, 'z');
            for (std::size_t i = 0; i < size; i += 4096)
                big[i] = static_cast<char>('a' + (i / 4096) % 26);
            u_int len = 0;
            ASSERT_EQ(c.text(kLength, big, &len), RPC_SUCCESS) << size;
            EXPECT_EQ(len, size);
            const auto notes = g_notes.all();
            ASSERT_EQ(notes.size(), 1u);
            EXPECT_TRUE(notes[0] == big) << size;
        }
    }
}

// Fragments of any shape: one byte, empty ones, marks split across reads.
TEST(RpcrtSync, RecordsAreReassembledFromFragmentsOfAnyShape) {
    Listener l;
    ServeLoop loop;
    struct Case {
        std::vector<std::size_t> sizes;
        std::size_t piece; // bytes per write
    } cases[] = {
        {{}, SIZE_MAX}, {{1, 1, 1}, SIZE_MAX}, {{0, 0, 5}, SIZE_MAX}, {{4, 4, 4, 4}, 1},
        {{3}, 2},       {{1000}, SIZE_MAX},    {{44, 0}, 3}, // the body whole, then an empty last fragment
    };
    int fd = l.connect_raw();
    uint32_t xid = 100;
    for (const Case &c : cases) {
        ++xid;
        Bytes body = echo_body(xid, static_cast<int>(xid));
        ASSERT_TRUE(send_all(fd, framed(body, c.sizes), c.piece));
        uint32_t got = 0;
        EXPECT_EQ(read_echo_reply(fd, &got), static_cast<int>(xid) + 1);
        EXPECT_EQ(got, xid);
    }
    close(fd);
}

TEST(RpcrtSync, RecordsWrittenTogetherAreAllServedInOrder) {
    Listener l;
    int fd = l.connect_raw();
    Bytes all;
    for (int i = 0; i < 50; ++i) {
        Bytes r = framed(echo_body(static_cast<uint32_t>(i), i), {});
        all.insert(all.end(), r.begin(), r.end());
    }
    serve_for(2);
    ASSERT_TRUE(send_all(fd, all));
    // One readiness report: everything read with it must be served.
    serve_ready(1000);
    for (int i = 0; i < 50; ++i)
        ASSERT_EQ(read_echo_reply(fd), i + 1) << i;
    close(fd);
}

TEST(RpcrtSync, RecordOverTheBoundClosesOnlyItsConnectionWithALogLine) {
    Listener l;
    Client other(l, Kind::runtime);
    int fd = l.connect_raw();
    serve_for(3);
    ::testing::internal::CaptureStderr();
    // Two fragments whose sum passes the bound; the second is only announced.
    uint32_t marks[2] = {htonl(VEK_RPC_MAX_RECORD - 8), htonl(0x80000000u | 9)};
    ASSERT_EQ(send(fd, &marks[0], 4, 0), 4);
    std::vector<char> filler(VEK_RPC_MAX_RECORD - 8, 0);
    std::thread writer([&] {
        send(fd, filler.data(), filler.size(), MSG_NOSIGNAL);
        send(fd, &marks[1], 4, MSG_NOSIGNAL);
    });
    bool closed = false;
    for (int i = 0; i < 500 && !closed; ++i) {
        serve_for(1);
        closed = vek_rpc_script_connections(l.fd) == 1;
    }
    writer.join();
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(closed);
    EXPECT_NE(err.find("record over 4194304 bytes, connection closed"), std::string::npos) << err;
    ServeLoop loop;
    int out = 0;
    EXPECT_EQ(other.echo(1, &out), RPC_SUCCESS);
    EXPECT_EQ(out, 2);
    close(fd);
}

TEST(RpcrtSync, UndecodableCallHeaderClosesTheConnection) {
    Listener l;
    int fd = l.connect_raw();
    Bytes junk = framed(Bytes(12, 0xEE), {});
    ASSERT_TRUE(send_all(fd, junk));
    serve_for(3);
    EXPECT_TRUE(peer_closed(fd, 200));
    close(fd);
}

TEST(RpcrtSync, WrongVersionGetsTheProgramMismatchReply) {
    Listener l;
    ServeLoop loop;
    Client c(l, Kind::runtime, 7);
    timeval tv{5, 0};
    EXPECT_EQ(clnt_call(c.cl, NULLPROC, xp(xdr_void), nullptr, xp(xdr_void), nullptr, tv),
              RPC_PROGVERSMISMATCH);
    rpc_err e{};
    clnt_geterr(c.cl, &e);
    EXPECT_EQ(e.re_vers.low, kVers);
    EXPECT_EQ(e.re_vers.high, kVers);
}

TEST(RpcrtSync, PeerThatTakesNoRepliesIsClosedAndTheServerGoesOn) {
    Listener l;
    vek_rpc_script_reply_wait(0);
    int fd = l.connect_raw();
    serve_for(2);
    // Requests faster than their replies are read: the replies fill the socket.
    Bytes flood;
    for (int i = 0; i < 20000; ++i) {
        Bytes r = framed(echo_body(static_cast<uint32_t>(i), i), {});
        flood.insert(flood.end(), r.begin(), r.end());
    }
    std::thread writer([&] { send_all(fd, flood); });
    bool closed = false;
    for (int i = 0; i < 1000 && !closed; ++i) {
        serve_for(1);
        closed = vek_rpc_script_connections(l.fd) == 0;
    }
    shutdown(fd, SHUT_RDWR);
    writer.join();
    vek_rpc_script_reply_wait(-1);
    EXPECT_TRUE(closed);
    ServeLoop loop;
    Client c(l, Kind::runtime);
    int out = 0;
    EXPECT_EQ(c.echo(5, &out), RPC_SUCCESS);
    EXPECT_EQ(out, 6);
    close(fd);
}

// A peer that sends requests and never reads its replies, connecting again
// each time it is let go, does not hold the server: a reply that finds no room
// is kept for that connection while the others are served.
TEST(RpcrtSync, NonReadingPeerBesideANormalClientLeavesItsCallsFast) {
    Listener l;
    ServeLoop loop;
    Bytes flood;
    for (int i = 0; i < 20000; ++i) {
        Bytes r = framed(echo_body(static_cast<uint32_t>(i), i), {});
        flood.insert(flood.end(), r.begin(), r.end());
    }
    std::atomic<bool> stop{false};
    std::atomic<int> rounds{0};
    std::thread non_reader([&] {
        while (!stop) {
            int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
            if (connect(fd, reinterpret_cast<sockaddr *>(&l.addr), sizeof l.addr) == 0) {
                for (std::size_t at = 0; at < flood.size() && !stop;) {
                    ssize_t w = send(fd, flood.data() + at, flood.size() - at, MSG_NOSIGNAL);
                    if (w > 0) {
                        at += static_cast<std::size_t>(w);
                        continue;
                    }
                    if (w < 0 && errno != EAGAIN)
                        break;
                    pollfd p{fd, POLLOUT, 0};
                    poll(&p, 1, 20);
                }
                ++rounds;
            }
            close(fd);
        }
    });
    Client c(l, Kind::runtime);
    // Each call has less time than a reply may wait for room: a server that
    // waited on the non-reader would make calls fail.
    for (int i = 0; i < 300; ++i) {
        int out = 0;
        ASSERT_EQ(c.echo(i, &out, {1, 0}), RPC_SUCCESS) << "call " << i;
        ASSERT_EQ(out, i + 1);
        if (i % 100 == 99)
            usleep(100 * 1000); // spread over the time the non-reader's replies wait
    }
    stop = true;
    non_reader.join();
}

// Unfinished records of many connections hold no more than the server's
// budget: past it the largest record in progress is closed.
TEST(RpcrtSync, UnfinishedLargeRecordsOfManyPeersStayInsideTheBudget) {
    // Only the budget closes here: on a loaded machine the 32 MB take longer
    // than the stall limit, which would close every record in progress.
    vek_rpc_script_limits(0, 3600000, 0);
    struct Restore {
        ~Restore() { vek_rpc_script_limits(0, 0, 0); }
    } restore;
    Listener l;
    constexpr int kPeers = 32;
    constexpr std::size_t kEach = 1u << 20;
    std::vector<int> peers;
    std::vector<std::size_t> sent(kPeers, 0);
    for (int i = 0; i < kPeers; ++i) {
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
        ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&l.addr), sizeof l.addr), 0);
        uint32_t mark = htonl(VEK_RPC_MAX_RECORD - 8);
        ASSERT_EQ(send(fd, &mark, 4, MSG_NOSIGNAL), 4);
        peers.push_back(fd);
        serve_for(1); // the queue holds 8
    }
    ASSERT_EQ(vek_rpc_script_connections(l.fd), kPeers);
    ::testing::internal::CaptureStderr();
    std::vector<char> filler(kEach, 0);
    std::size_t most = 0;
    for (int pass = 0; pass < 20000; ++pass) {
        bool more = false;
        for (int i = 0; i < kPeers; ++i) {
            if (sent[i] >= kEach)
                continue;
            ssize_t w = send(peers[i], filler.data() + sent[i], kEach - sent[i], MSG_NOSIGNAL);
            if (w > 0)
                sent[i] += static_cast<std::size_t>(w);
            else if (w < 0 && errno != EAGAIN)
                sent[i] = kEach; // closed by the server
            more = more || sent[i] < kEach;
        }
        serve_for(1);
        most = std::max(most, vek_rpc_script_record_bytes(l.fd));
        if (!more)
            break;
    }
    serve_for(5);
    most = std::max(most, vek_rpc_script_record_bytes(l.fd));
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_LE(most, VEK_RPC_RECORD_BUDGET);
    EXPECT_NE(err.find("closed, server over 8388608 bytes"), std::string::npos) << err;
    int open = vek_rpc_script_connections(l.fd);
    EXPECT_GT(open, 0);
    EXPECT_LT(open, kPeers);
    for (int fd : peers)
        close(fd);
    ServeLoop loop;
    Client c(l, Kind::runtime);
    int out = 0;
    EXPECT_EQ(c.echo(1, &out), RPC_SUCCESS);
}

// Going on with kept replies serves what a connection had read already; going
// over the budget there closes another connection whose reply is kept too,
// and the pass must not touch it after (A: kept reply, then part of a record
// staged; B: the largest record and a kept reply; C: a record in progress).
TEST(RpcrtSync, BudgetClosingAnotherWaitingConnectionLeavesThePassSound) {
    Listener l;
    int a = l.connect_raw(), b = l.connect_raw(), c = l.connect_raw();
    serve_for(1);
    ASSERT_EQ(vek_rpc_script_connections(l.fd), 3);
    auto readable = [](int fd) {
        pollfd p{fd, POLLIN, 0};
        return poll(&p, 1, 0) == 1;
    };
    std::string note(190 * 1024, 'n');
    char *np = note.data();
    Bytes big = framed(call_body(7, kBulk, xp(xdr_any_string), &np, note.size() + 256), {});
    std::thread writer([&] { send_all(b, big); });
    for (int i = 0; i < 2000 && !readable(b); ++i)
        serve_for(1);
    writer.join();
    ASSERT_TRUE(readable(b)); // its reply began and is kept
    uint32_t mark = htonl(200 * 1024);
    Bytes part(reinterpret_cast<unsigned char *>(&mark),
               reinterpret_cast<unsigned char *>(&mark) + 4);
    part.resize(4 + 100 * 1024, 0);
    ASSERT_TRUE(send_all(c, part));
    for (int i = 0; i < 20 && vek_rpc_script_record_bytes(l.fd) < 400 * 1024; ++i)
        serve_for(1);
    char *ap = const_cast<char *>("a");
    Bytes first = framed(call_body(8, kBulk, xp(xdr_any_string), &ap, 256), {});
    mark = htonl(64 * 1024);
    first.insert(first.end(), reinterpret_cast<unsigned char *>(&mark),
                 reinterpret_cast<unsigned char *>(&mark) + 4);
    first.resize(first.size() + 8 * 1024, 0);
    ASSERT_TRUE(send_all(a, first));
    for (int i = 0; i < 200 && !readable(a); ++i)
        serve_for(1);
    ASSERT_TRUE(readable(a));
    // The part of A's next record now read takes the server over its budget;
    // B holds the largest record. The records' own bytes count (about 300 KiB,
    // 195 of them B's), not the room their buffers keep beyond them.
    std::size_t held = vek_rpc_script_record_bytes(l.fd);
    constexpr std::size_t kBudget = 200 * 1024;
    vek_rpc_script_record_budget(kBudget);
    ::testing::internal::CaptureStderr();
    std::size_t got = 0;
    std::vector<char> sink(64 * 1024);
    for (int i = 0; i < 20000 && vek_rpc_script_connections(l.fd) == 3; ++i) {
        ssize_t n;
        while ((n = recv(a, sink.data(), sink.size(), MSG_DONTWAIT)) > 0)
            got += static_cast<std::size_t>(n);
        serve_for(1);
    }
    serve_for(3);
    std::string err = ::testing::internal::GetCapturedStderr();
    vek_rpc_script_record_budget(0);
    for (ssize_t n; (n = recv(a, sink.data(), sink.size(), MSG_DONTWAIT)) > 0;)
        got += static_cast<std::size_t>(n);
    EXPECT_GT(got, kBulkReply); // A's reply went on whole
    EXPECT_EQ(vek_rpc_script_connections(l.fd), 2);
    EXPECT_NE(err.find("closed, server over"), std::string::npos) << err;
    EXPECT_LE(vek_rpc_script_record_bytes(l.fd), std::min(held, kBudget));
    bool ended = false;
    for (int i = 0; i < 200 && !ended; ++i) {
        ssize_t n = recv(b, sink.data(), sink.size(), MSG_DONTWAIT);
        ended = n == 0;
        if (n < 0)
            serve_for(1);
    }
    EXPECT_TRUE(ended);
    for (int fd : {a, b, c})
        close(fd);
}

// With no descriptor left, a waiting connection is taken with the spare one
// and reset, so the listener does not stay readable and the loop does not spin.
// Sends b on fd while serving in this thread, then serves until fd has the
// length reply of its kLength call: the length, or -1.
int length_call(int fd, const Bytes &b) {
    for (std::size_t at = 0; at < b.size();) {
        ssize_t w = send(fd, b.data() + at, b.size() - at, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (w > 0)
            at += static_cast<std::size_t>(w);
        else if (errno != EAGAIN)
            return -1;
        serve_for(1);
    }
    pollfd p{fd, POLLIN, 0};
    for (int i = 0; i < 200 && poll(&p, 1, 0) != 1; ++i)
        serve_for(1);
    return read_echo_reply(fd);
}

Bytes length_call_record(uint32_t xid, const std::string &text) {
    char *p = const_cast<char *>(text.c_str());
    return framed(call_body(xid, kLength, xp(xdr_any_string), &p, text.size() + 256), {});
}

// A connection keeps the buffer of its large records while it goes on sending
// them and gives the part above 1 MiB back once quiet; what quiet connections
// keep together, even past the budget, never closes another's record.
TEST(RpcrtSync, RecordBuffersAreKeptWhileBusyAndQuietOnesCostNoRecord) {
    vek_rpc_script_clock_install(1000);
    constexpr std::size_t kMiB = 1u << 20;
    {
        Listener l;
        int big = l.connect_raw();
        serve_for(1);
        std::string text(3 * kMiB, 'x');
        Bytes rec = length_call_record(1, text);
        for (int round = 0; round < 2; ++round) {
            EXPECT_EQ(length_call(big, rec), static_cast<int>(text.size()));
            EXPECT_GE(vek_rpc_script_record_bytes(l.fd), text.size());
        }
        vek_rpc_script_clock_step(999);
        serve_for(2);
        EXPECT_GE(vek_rpc_script_record_bytes(l.fd), text.size());
        vek_rpc_script_clock_step(1);
        serve_for(2);
        EXPECT_LE(vek_rpc_script_record_bytes(l.fd), kMiB);

        // Ten peers each keep 1 MiB once quiet, more than the budget of 8 MiB
        // together: what they keep goes back as others' records arrive.
        ::testing::internal::CaptureStderr();
        std::vector<int> quiet;
        std::string nine(900 * 1024, 'q');
        Bytes nine_rec = length_call_record(2, nine);
        for (int i = 0; i < 10; ++i) {
            quiet.push_back(l.connect_raw());
            serve_for(1);
            EXPECT_EQ(length_call(quiet.back(), nine_rec), static_cast<int>(nine.size()));
            vek_rpc_script_clock_step(1000);
            serve_for(2);
        }
        std::string half(512 * 1024, 'h');
        EXPECT_EQ(length_call(big, length_call_record(3, half)), static_cast<int>(half.size()));
        std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(err.find("closed"), std::string::npos) << err;
        EXPECT_EQ(vek_rpc_script_connections(l.fd), 11);
        EXPECT_LE(vek_rpc_script_record_bytes(l.fd), VEK_RPC_RECORD_BUDGET);
        for (int fd : quiet)
            close(fd);
        close(big);
        serve_for(2);
    }
    g_notes.clear();
    vek_rpc_script_clock_restore();
}

TEST(RpcrtServer, ConnectionsWithNoDescriptorLeftAreResetNotLeftWaiting) {
    Listener l;
    std::vector<int> peers;
    for (int i = 0; i < 3; ++i)
        peers.push_back(socket(AF_UNIX, SOCK_STREAM, 0));
    ::testing::internal::CaptureStderr();
    rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
    int top = dup(0);
    close(top);
    // No descriptor can be opened any more, only the spare one freed.
    rlimit tight = old;
    tight.rlim_cur = static_cast<rlim_t>(top);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
    for (int fd : peers)
        ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&l.addr), sizeof l.addr), 0);
    vek_svc_getreq_common(l.fd);
    pollfd p{l.fd, POLLIN, 0};
    int waiting = poll(&p, 1, 0);
    setrlimit(RLIMIT_NOFILE, &old);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(waiting, 0) << "a connection still waits on the listener";
    EXPECT_EQ(vek_rpc_script_connections(l.fd), 0);
    EXPECT_NE(err.find("out of descriptors"), std::string::npos) << err;
    for (int fd : peers) {
        char b;
        EXPECT_LE(recv(fd, &b, 1, 0), 0);
        close(fd);
    }
    // With descriptors back the server takes connections again.
    ServeLoop loop;
    Client c(l, Kind::runtime);
    int out = 0;
    EXPECT_EQ(c.echo(2, &out), RPC_SUCCESS);
    EXPECT_EQ(out, 3);
}

short listener_events(int fd) {
    for (int i = 0; i < svc_max_pollfd; ++i)
        if (svc_pollfd[i].fd == fd)
            return svc_pollfd[i].events;
    return -1;
}

// When not even the spare descriptor lets the server take a waiting
// connection, its listener rests instead of keeping the loop busy, and is
// watched again after the rest.
TEST(RpcrtServer, ListenerRestsWhenNotEvenTheSpareDescriptorHelps) {
    Listener l;
    int peer = socket(AF_UNIX, SOCK_STREAM, 0);
    ::testing::internal::CaptureStderr();
    rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
    // Below every descriptor the server holds, its spare one included.
    rlimit tight = old;
    tight.rlim_cur = 3;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
    ASSERT_EQ(connect(peer, reinterpret_cast<sockaddr *>(&l.addr), sizeof l.addr), 0);
    vek_svc_getreq_common(l.fd);
    short resting = listener_events(l.fd);
    setrlimit(RLIMIT_NOFILE, &old);
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(resting & POLLIN, 0);
    // The runtime's timer ends the rest.
    for (int i = 0; i < 500 && !(listener_events(l.fd) & POLLIN); ++i)
        serve_for(1);
    EXPECT_NE(listener_events(l.fd) & POLLIN, 0);
    serve_for(3);
    EXPECT_EQ(vek_rpc_script_connections(l.fd), 1);
    close(peer);
    for (int i = 0; i < 500 && vek_rpc_script_connections(l.fd) != 0; ++i)
        serve_for(1);
}

TEST(RpcrtOneWay, CallsReturnAtOnceAndTheServerNeverReplies) {
    Listener l(true);
    Client c(l, Kind::one_way);
    g_notes.clear();
    timeval tv{1, 0};
    for (const char *t : {"one", "two", "three"})
        // Nobody serves yet: a call that waited for a reply would not return.
        ASSERT_EQ(c.text(kNote, t, nullptr, tv), RPC_SUCCESS);
    // A wrong version on a one-way transport gets no error reply either.
    netbuf nb = l.nb();
    CLIENT *bad = vek_clnt_vca_create(c.fd, &nb, kOneWayProg, 9, 0, 0);
    ASSERT_NE(bad, nullptr);
    EXPECT_EQ(clnt_call(bad, NULLPROC, xp(xdr_void), nullptr, xp(xdr_void), nullptr, tv),
              RPC_SUCCESS);
    clnt_destroy(bad);
    for (int i = 0; i < 50 && g_notes.size() < 3; ++i)
        serve_for(1);
    ASSERT_EQ(g_notes.all(), (std::vector<std::string>{"one", "two", "three"}));
    serve_for(5);
    pollfd p{c.fd, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 50), 0) << "the one-way server wrote to its peer";
}

TEST(RpcrtOneWay, LargeRecordsArriveWhole) {
    Listener l(true);
    ServeLoop loop;
    Client c(l, Kind::one_way);
    g_notes.clear();
    timeval tv{2, 0};
    for (size_t size : {size_t{60000}, size_t{300000}, size_t{5}}) {
        clnt_stat st = c.text(kNote, std::string(size, 'y'), nullptr, tv);
        rpc_err e{};
        clnt_geterr(c.cl, &e);
        ASSERT_EQ(st, RPC_SUCCESS) << size << " " << std::strerror(e.re_errno);
    }
    for (int i = 0; i < 200 && g_notes.size() < 3; ++i)
        usleep(10000);
    const auto notes = g_notes.all();
    ASSERT_EQ(notes.size(), 3u);
    EXPECT_EQ(notes[0].size(), 60000u);
    EXPECT_EQ(notes[1].size(), 300000u);
}

TEST(RpcrtOneWay, RecordsOfAPeerThatClosesAtOnceAreStillServed) {
    Listener l(true);
    g_notes.clear();
    {
        Client c(l, Kind::one_way);
        for (const char *t : {"a", "b", "c"})
            ASSERT_EQ(c.text(kNote, t), RPC_SUCCESS);
    }
    for (int i = 0; i < 50 && (g_notes.size() < 3 || vek_rpc_script_connections(l.fd)); ++i)
        serve_for(1);
    EXPECT_EQ(g_notes.all(), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(vek_rpc_script_connections(l.fd), 0);
}

TEST(RpcrtOneWay, FullSocketBoundsTheCallAndACutRecordBreaksTheClient) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    CLIENT *cl = vek_clnt_vca_create(sv[0], nullptr, kOneWayProg, kVers, 0, 0);
    ASSERT_NE(cl, nullptr);
    std::string big(1 << 20, 'x');
    char *p = big.data();
    timeval zero{0, 0};
    auto t0 = std::chrono::steady_clock::now();
    clnt_stat st = clnt_call(cl, kNote, xp(xdr_any_string), reinterpret_cast<char *>(&p),
                             xp(xdr_void), nullptr, zero);
    EXPECT_EQ(st, RPC_TIMEDOUT);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
    char *s = const_cast<char *>("small");
    EXPECT_EQ(clnt_call(cl, kNote, xp(xdr_wrapstring), reinterpret_cast<char *>(&s), xp(xdr_void),
                        nullptr, zero),
              RPC_CANTSEND);
    clnt_destroy(cl);
    close(sv[0]);
    close(sv[1]);
}

TEST(RpcrtOneWay, ConnectingToNoListenerFails) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, "/tmp/rpcrt_test_nobody_listens_here.socket");
    unlink(a.sun_path);
    netbuf nb{sizeof a, sizeof a, &a};
    int c = socket(AF_UNIX, SOCK_STREAM, 0);
    EXPECT_EQ(vek_clnt_vca_create(c, &nb, kOneWayProg, kVers, 0, 0), nullptr);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(vek_clnt_vc_create(c, &nb, kProg, kVers, 0, 0), nullptr);
    close(c);
}

TEST(RpcrtServer, OnlyListeningStreamSocketsMakeServersAndTheCallerKeepsTheRest) {
    int dgram = socket(AF_UNIX, SOCK_DGRAM, 0);
    EXPECT_EQ(vek_svc_vc_create(dgram, 0, 0), nullptr);
    EXPECT_NE(fcntl(dgram, F_GETFD), -1);
    close(dgram);
    int unbound = socket(AF_UNIX, SOCK_STREAM, 0);
    EXPECT_EQ(vek_svc_vc_create(unbound, 0, 0), nullptr);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_NE(fcntl(unbound, F_GETFD), -1);
    close(unbound);
    EXPECT_EQ(vek_svc_vca_create(-1, 0, 0), nullptr);
    EXPECT_EQ(errno, EBADF);
}

TEST(RpcrtServer, TheTimerDescriptorLivesAsLongAsAServerOrConnection) {
    int before = registered_descriptors();
    int peer = -1;
    {
        Listener l;
        EXPECT_EQ(registered_descriptors(), before + 2); // listener and timer
        peer = l.connect_raw();
        serve_for(2);
        EXPECT_EQ(registered_descriptors(), before + 3);
    }
    // The connection outlives its server, and the timer with it.
    EXPECT_EQ(registered_descriptors(), before + 2);
    close(peer);
    for (int i = 0; i < 5 && registered_descriptors() != before; ++i)
        serve_for(1);
    EXPECT_EQ(registered_descriptors(), before);
}

class RpcrtLimits : public ::testing::Test {
protected:
    void SetUp() override {
        vek_rpc_script_clock_install(1000);
        vek_rpc_script_limits(3, 100, 1000);
    }
    void TearDown() override {
        vek_rpc_script_clock_restore();
        vek_rpc_script_limits(0, 0, 0);
    }
};

TEST_F(RpcrtLimits, HalfARecordOnAQuietServerIsClosedAfterTheStallLimit) {
    Listener l;
    ServeLoop loop;
    int half = l.connect_raw();
    ASSERT_TRUE(wait_connections(l, 1));
    Bytes rec = framed(echo_body(1, 1), {});
    ASSERT_TRUE(send_all(half, Bytes(rec.begin(), rec.begin() + 12)));
    // Others are served meanwhile.
    {
        Client c(l, Kind::plain);
        int out = 0;
        EXPECT_EQ(c.echo(41, &out), RPC_SUCCESS);
        EXPECT_EQ(out, 42);
    }
    vek_rpc_script_clock_step(99);
    EXPECT_FALSE(peer_closed(half, 50));
    // Nothing else happens on the server: its own timer closes the connection.
    vek_rpc_script_clock_step(1);
    EXPECT_TRUE(peer_closed(half, 2000));
    close(half);
}

TEST_F(RpcrtLimits, QuietConnectionsAreClosedWhenIdleAndActivityKeepsThemOpen) {
    Listener l;
    ServeLoop loop;
    int quiet = l.connect_raw();
    Client busy(l, Kind::runtime);
    ASSERT_TRUE(wait_connections(l, 2));
    int out = 0;
    for (int i = 0; i < 3; ++i) {
        vek_rpc_script_clock_step(400);
        ASSERT_EQ(busy.echo(i, &out), RPC_SUCCESS);
    }
    // 1200 ms without a request: the quiet one goes, the busy one stays.
    EXPECT_TRUE(peer_closed(quiet, 2000));
    EXPECT_EQ(busy.echo(7, &out), RPC_SUCCESS);
    vek_rpc_script_clock_step(1000);
    EXPECT_TRUE(peer_closed(busy.fd, 2000));
    close(quiet);
}

TEST_F(RpcrtLimits, FullServerTurnsNewcomersAwayUntilAConnectionIsQuietForTheStallLimit) {
    Listener l;
    std::vector<int> peers;
    for (int i = 0; i < 3; ++i) {
        peers.push_back(l.connect_raw());
        serve_for(2);
        vek_rpc_script_clock_step(10);
    }
    EXPECT_EQ(vek_rpc_script_connections(l.fd), 3);
    int late = l.connect_raw();
    serve_for(3);
    EXPECT_TRUE(peer_closed(late, 200));
    EXPECT_EQ(vek_rpc_script_connections(l.fd), 3);
    // After the stall limit the longest-quiet one makes room.
    vek_rpc_script_clock_step(80);
    int later = l.connect_raw();
    serve_for(3);
    EXPECT_TRUE(peer_closed(peers[0], 200));
    EXPECT_FALSE(peer_closed(later, 0));
    EXPECT_EQ(vek_rpc_script_connections(l.fd), 3);
    for (int p : peers)
        close(p);
    close(late);
    close(later);
}

// One user keeping every place busy: a newcomer of another user still gets
// in (the largest holder gives up a place), one more of that user does not.
TEST_F(RpcrtLimits, OneUsersBusyConnectionsLeaveRoomForAnotherUsersNewcomer) {
    if (geteuid() != 0)
        GTEST_SKIP() << "another user is played by a child that needs root to change user";
    constexpr uid_t kNobody = 65534;
    vek_rpc_script_limits(32, 100, 1000);
    Listener l;
    ASSERT_EQ(chmod(l.path.substr(0, l.path.rfind('/')).c_str(), 0755), 0);
    ASSERT_EQ(chmod(l.path.c_str(), 0777), 0);
    int ready[2], cmd[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(cmd), 0);
    std::unique_ptr<ServeLoop> loop = std::make_unique<ServeLoop>();
    pid_t pid = fork();
    if (pid == 0) {
        close(ready[0]);
        close(cmd[1]);
        std::vector<int> busy;
        bool ok = setgid(kNobody) == 0 && setuid(kNobody) == 0;
        // Each connection has a call answered: none is quiet.
        for (int i = 0; ok && i < 32; ++i) {
            int fd = l.connect_raw();
            ok = send_all(fd, framed(echo_body(10 + i, i), {})) && read_echo_reply(fd) == i + 1;
            busy.push_back(fd);
        }
        char r = ok;
        (void)!write(ready[1], &r, 1);
        // On a byte: one more connection, reporting whether the server keeps it.
        for (char c; read(cmd[0], &c, 1) == 1;) {
            int fd = l.connect_raw();
            r = send_all(fd, framed(echo_body(99, 99), {})) && read_echo_reply(fd) == 100;
            (void)!write(ready[1], &r, 1);
        }
        _exit(0);
    }
    close(ready[1]);
    close(cmd[0]);
    char r = 0;
    ASSERT_EQ(read(ready[0], &r, 1), 1);
    ASSERT_EQ(r, 1) << "the other user's connections were not all served";
    ASSERT_TRUE(wait_connections(l, 32));
    {
        Client newcomer(l, Kind::plain);
        int out = 0;
        EXPECT_EQ(newcomer.echo(41, &out), RPC_SUCCESS);
        EXPECT_EQ(out, 42);
        EXPECT_EQ(vek_rpc_script_connections(l.fd), 32);
        // The holder's own newcomer takes nobody's place.
        ASSERT_EQ(write(cmd[1], "x", 1), 1);
        ASSERT_EQ(read(ready[0], &r, 1), 1);
        EXPECT_EQ(r, 0) << "one more of the largest holder was served";
        EXPECT_EQ(newcomer.echo(43, &out), RPC_SUCCESS);
        EXPECT_EQ(out, 44);
    }
    close(cmd[1]);
    close(ready[0]);
    waitpid(pid, nullptr, 0);
    loop.reset();
}

TEST_F(RpcrtLimits, PeersThatHungUpFreeTheirPlacesAtOnce) {
    Listener l;
    std::vector<int> peers;
    for (int i = 0; i < 3; ++i)
        peers.push_back(l.connect_raw());
    serve_for(3);
    ASSERT_EQ(vek_rpc_script_connections(l.fd), 3);
    for (int p : peers)
        close(p);
    // The newcomer is handled before the hang-ups are noticed.
    int next = l.connect_raw();
    vek_svc_getreq_common(l.fd);
    EXPECT_EQ(vek_rpc_script_connections(l.fd), 1);
    ServeLoop loop;
    Bytes r = framed(echo_body(3, 3), {});
    ASSERT_TRUE(send_all(next, r));
    EXPECT_EQ(read_echo_reply(next), 4);
    close(next);
}

} // namespace
