// The runtime's stream transports over socket pairs and a listening Unix socket
// in a private directory: synchronous calls, one-way calls and servers that never
// reply, and the connection limits on a stepped clock.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "rpcrt/vek_rpc.h"
#include "rpcrt/vek_rpc_script.h"

namespace {

constexpr rpcprog_t kProg = 0x20000777;
constexpr rpcprog_t kOneWayProg = 0x30000777;
constexpr rpcvers_t kVers = 1;
constexpr rpcproc_t kEcho = 1;
constexpr rpcproc_t kNote = 2;

bool_t xdr_any_string(XDR *x, char **p);

template <class F>
xdrproc_t xp(F f) {
    return reinterpret_cast<xdrproc_t>(reinterpret_cast<void (*)()>(f));
}

bool_t xdr_any_string(XDR *x, char **p) { return xdr_string(x, p, ~0u); }

// What the note procedure received; written by whichever thread serves.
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
std::atomic<uint64_t> g_now{1000};
uint64_t script_now() { return g_now.load(); }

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
    case kNote: {
        char *text = nullptr;
        if (svc_getargs(xprt, xp(xdr_any_string), reinterpret_cast<char *>(&text)))
            g_notes.add(text);
        else
            g_notes.add("undecodable");
        // A one-way transport must drop this.
        svc_sendreply(xprt, xp(xdr_void), nullptr);
        svc_freeargs(xprt, xp(xdr_any_string), reinterpret_cast<char *>(&text));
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

    Listener(const char *name, bool one_way) {
        char dir[] = "/tmp/rpcrt_test.XXXXXX";
        EXPECT_NE(mkdtemp(dir), nullptr);
        path = std::string(dir) + "/" + name;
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

// Serves every readable descriptor of the runtime until stop is set.
class ServeLoop {
public:
    ServeLoop() : thread_([this] { run(); }) {}
    ~ServeLoop() {
        stop_ = true;
        thread_.join();
    }

private:
    void run() {
        while (!stop_) {
            std::vector<pollfd> fds;
            for (int i = 0; i < svc_max_pollfd; ++i)
                if (svc_pollfd[i].fd >= 0)
                    fds.push_back({svc_pollfd[i].fd, POLLIN, 0});
            if (poll(fds.data(), fds.size(), 20) <= 0)
                continue;
            for (auto &p : fds)
                if (p.revents)
                    vek_svc_getreq_common(p.fd);
        }
    }
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Serves the runtime in the calling thread for a moment.
void serve_for(int rounds) {
    for (int r = 0; r < rounds; ++r) {
        std::vector<pollfd> fds;
        for (int i = 0; i < svc_max_pollfd; ++i)
            if (svc_pollfd[i].fd >= 0)
                fds.push_back({svc_pollfd[i].fd, POLLIN, 0});
        if (poll(fds.data(), fds.size(), 10) <= 0)
            continue;
        for (auto &p : fds)
            if (p.revents)
                vek_svc_getreq_common(p.fd);
    }
}

bool peer_closed(int fd, int wait_ms) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, wait_ms) <= 0)
        return false;
    char b;
    return recv(fd, &b, 1, MSG_DONTWAIT) == 0;
}

TEST(RpcrtSync, CallsAreAnsweredAndPipelinedCallsAllComplete) {
    Listener l("sync.socket", false);
    ServeLoop loop;
    int c = socket(AF_UNIX, SOCK_STREAM, 0);
    netbuf nb = l.nb();
    CLIENT *cl = vek_clnt_vc_create(c, &nb, kProg, kVers, 0, 0);
    ASSERT_NE(cl, nullptr);
    timeval tv{5, 0};
    for (int i = 0; i < 200; ++i) {
        int in = i, out = -1;
        ASSERT_EQ(clnt_call(cl, kEcho, xp(xdr_int), reinterpret_cast<char *>(&in), xp(xdr_int),
                            reinterpret_cast<char *>(&out), tv),
                  RPC_SUCCESS);
        ASSERT_EQ(out, i + 1);
    }
    clnt_destroy(cl);
    close(c);
}

// libtirpc's non-blocking server reads records of one fragment; the runtime's
// synchronous client sends fragments of 256 KiB.
TEST(RpcrtSync, RequestsUpToOneFragmentArrive) {
    Listener l("sync.socket", false);
    ServeLoop loop;
    int c = socket(AF_UNIX, SOCK_STREAM, 0);
    netbuf nb = l.nb();
    CLIENT *cl = vek_clnt_vc_create(c, &nb, kProg, kVers, 0, 0);
    ASSERT_NE(cl, nullptr);
    g_notes.clear();
    std::string big(200000, 'z');
    char *p = big.data();
    timeval tv{5, 0};
    EXPECT_EQ(clnt_call(cl, kNote, xp(xdr_any_string), reinterpret_cast<char *>(&p), xp(xdr_void),
                        nullptr, tv),
              RPC_SUCCESS);
    clnt_destroy(cl);
    close(c);
    const auto notes = g_notes.all();
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0].size(), big.size());
}

TEST(RpcrtSync, WrongVersionGetsTheProgramMismatchReply) {
    Listener l("sync.socket", false);
    ServeLoop loop;
    int c = socket(AF_UNIX, SOCK_STREAM, 0);
    netbuf nb = l.nb();
    CLIENT *cl = vek_clnt_vc_create(c, &nb, kProg, 7, 0, 0);
    ASSERT_NE(cl, nullptr);
    timeval tv{5, 0};
    EXPECT_EQ(clnt_call(cl, NULLPROC, xp(xdr_void), nullptr, xp(xdr_void), nullptr, tv),
              RPC_PROGVERSMISMATCH);
    rpc_err e{};
    clnt_geterr(cl, &e);
    EXPECT_EQ(e.re_vers.low, kVers);
    EXPECT_EQ(e.re_vers.high, kVers);
    clnt_destroy(cl);
    close(c);
}

TEST(RpcrtOneWay, CallsReturnAtOnceAndTheServerNeverReplies) {
    Listener l("async.socket", true);
    int c = socket(AF_UNIX, SOCK_STREAM, 0);
    netbuf nb = l.nb();
    CLIENT *cl = vek_clnt_vca_create(c, &nb, kOneWayProg, kVers, 0, 0);
    ASSERT_NE(cl, nullptr);
    g_notes.clear();
    timeval tv{1, 0};
    const char *texts[] = {"one", "two", "three"};
    for (const char *t : texts) {
        char *p = const_cast<char *>(t);
        // Nobody serves yet: a call that waited for a reply would not return.
        ASSERT_EQ(clnt_call(cl, kNote, xp(xdr_wrapstring), reinterpret_cast<char *>(&p),
                            xp(xdr_void), nullptr, tv),
                  RPC_SUCCESS);
    }
    // A wrong version on a one-way transport gets no error reply either.
    CLIENT *bad = vek_clnt_vca_create(c, &nb, kOneWayProg, 9, 0, 0);
    ASSERT_NE(bad, nullptr);
    EXPECT_EQ(clnt_call(bad, NULLPROC, xp(xdr_void), nullptr, xp(xdr_void), nullptr, tv),
              RPC_SUCCESS);
    clnt_destroy(bad);
    for (int i = 0; i < 50 && g_notes.size() < 3; ++i)
        serve_for(1);
    ASSERT_EQ(g_notes.all(), (std::vector<std::string>{"one", "two", "three"}));
    serve_for(5);
    pollfd p{c, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 50), 0) << "the one-way server wrote to its peer";
    clnt_destroy(cl);
    close(c);
}

TEST(RpcrtOneWay, LargeRecordsArriveWhole) {
    Listener l("async.socket", true);
    ServeLoop loop;
    int c = socket(AF_UNIX, SOCK_STREAM, 0);
    netbuf nb = l.nb();
    CLIENT *cl = vek_clnt_vca_create(c, &nb, kOneWayProg, kVers, 0, 0);
    ASSERT_NE(cl, nullptr);
    g_notes.clear();
    timeval tv{2, 0};
    for (size_t size : {size_t{60000}, size_t{300000}, size_t{5}}) {
        std::string big(size, 'y');
        char *p = big.data();
        clnt_stat st = clnt_call(cl, kNote, xp(xdr_any_string), reinterpret_cast<char *>(&p),
                                 xp(xdr_void), nullptr, tv);
        rpc_err e{};
        clnt_geterr(cl, &e);
        ASSERT_EQ(st, RPC_SUCCESS) << size << " " << std::strerror(e.re_errno);
    }
    for (int i = 0; i < 200 && g_notes.size() < 3; ++i)
        usleep(10000);
    const auto notes = g_notes.all();
    ASSERT_EQ(notes.size(), 3u);
    EXPECT_EQ(notes[0].size(), 60000u);
    EXPECT_EQ(notes[1].size(), 300000u);
    clnt_destroy(cl);
    close(c);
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

class RpcrtLimits : public ::testing::Test {
protected:
    void SetUp() override {
        g_now = 1000;
        vek_rpc_script_clock(script_now);
        vek_rpc_script_limits(3, 100, 1000);
    }
    void TearDown() override {
        vek_rpc_script_clock(nullptr);
        vek_rpc_script_limits(0, 0, 0);
    }
};

TEST_F(RpcrtLimits, HalfARecordDoesNotHoldTheServerAndIsClosedAfterTheStallLimit) {
    Listener l("sync.socket", false);
    int half = l.connect_raw();
    serve_for(3);
    // A record mark announcing 40 bytes, then 8 of them.
    unsigned char part[12] = {0x80, 0, 0, 40, 0, 0, 0, 1, 0, 0, 0, 0};
    ASSERT_EQ(send(half, part, sizeof part, 0), 12);
    serve_for(3);
    {
        ServeLoop loop;
        int c = socket(AF_UNIX, SOCK_STREAM, 0);
        netbuf nb = l.nb();
        CLIENT *cl = vek_clnt_vc_create(c, &nb, kProg, kVers, 0, 0);
        ASSERT_NE(cl, nullptr);
        int in = 41, out = 0;
        timeval tv{5, 0};
        EXPECT_EQ(clnt_call(cl, kEcho, xp(xdr_int), reinterpret_cast<char *>(&in), xp(xdr_int),
                            reinterpret_cast<char *>(&out), tv),
                  RPC_SUCCESS);
        EXPECT_EQ(out, 42);
        clnt_destroy(cl);
        close(c);
    }
    EXPECT_FALSE(peer_closed(half, 0));
    g_now += 150;
    int next = l.connect_raw(); // any activity sweeps
    serve_for(3);
    EXPECT_TRUE(peer_closed(half, 200));
    EXPECT_FALSE(peer_closed(next, 0));
    close(half);
    close(next);
}

TEST_F(RpcrtLimits, SilentConnectionsAreCappedAndClosedWhenIdle) {
    Listener l("sync.socket", false);
    std::vector<int> peers;
    for (int i = 0; i < 3; ++i) {
        peers.push_back(l.connect_raw());
        serve_for(2);
        g_now += 10;
    }
    EXPECT_EQ(vek_rpc_script_connections(l.fd), 3);
    // Full, and nobody has been quiet for the stall limit: the newcomer goes.
    int late = l.connect_raw();
    serve_for(3);
    EXPECT_TRUE(peer_closed(late, 200));
    EXPECT_EQ(vek_rpc_script_connections(l.fd), 3);
    // After the stall limit the longest-quiet one makes room.
    g_now += 120;
    int later = l.connect_raw();
    serve_for(3);
    EXPECT_TRUE(peer_closed(peers[0], 200));
    EXPECT_FALSE(peer_closed(later, 0));
    EXPECT_EQ(vek_rpc_script_connections(l.fd), 3);
    // The idle limit closes the rest.
    g_now += 1000;
    int last = l.connect_raw();
    serve_for(3);
    EXPECT_TRUE(peer_closed(peers[1], 200));
    EXPECT_TRUE(peer_closed(later, 200));
    EXPECT_FALSE(peer_closed(last, 0));
    EXPECT_EQ(vek_rpc_script_connections(l.fd), 1);
    close(last);
    for (int p : peers)
        close(p);
    close(late);
    close(later);
}

TEST_F(RpcrtLimits, PeerThatHangsUpIsForgotten) {
    Listener l("sync.socket", false);
    int c = l.connect_raw();
    serve_for(3);
    EXPECT_EQ(vek_rpc_script_connections(l.fd), 1);
    close(c);
    serve_for(3);
    EXPECT_EQ(vek_rpc_script_connections(l.fd), 0);
}

} // namespace
