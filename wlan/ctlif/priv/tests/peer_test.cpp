// The transport against hostile local peers: listener paths that lead
// elsewhere, another user's server at the daemon's path, and daemons that stall
// a synchronous call. Runs under test/isolate with a private /var/tmp, as root
// (other users are played by forked children).
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <radiodcommon/sysprt.h>

#include "peers.h"

#include "radioctl/radioctl_priv_rpc.h"
#include "radioctl/radioctl_rpc.h"
#include "radioctl/radioctl_rpc_procs.h"

namespace {

constexpr uid_t kNobody = 65534;
constexpr timeval kTwoSeconds{2, 0};
constexpr timeval kTenSeconds{10, 0};

// Lines come from the serving thread too.
std::mutex g_log_mu;
std::vector<std::string> g_log;
void sink(const char *text, size_t length) {
    std::lock_guard lock(g_log_mu);
    g_log.emplace_back(text, length);
}
void clear_log() {
    std::lock_guard lock(g_log_mu);
    g_log.clear();
}
bool logged(const std::string &part) {
    std::lock_guard lock(g_log_mu);
    for (auto &l : g_log)
        if (l.find(part) != std::string::npos)
            return true;
    return false;
}

template <class F>
xdrproc_t xp(F f) {
    return reinterpret_cast<xdrproc_t>(reinterpret_cast<void (*)()>(f));
}

sockaddr_un unix_address(const char *path) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path, sizeof a.sun_path - 1);
    return a;
}

int listen_at(const char *path, int backlog) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a = unix_address(path);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        listen(fd, backlog) != 0) {
        if (fd >= 0)
            close(fd);
        return -1;
    }
    return fd;
}

// Whether step, run in a child as user nobody, succeeded.
template <class Step>
bool as_nobody(Step step) {
    pid_t pid = fork();
    if (pid == 0)
        _exit(setgid(kNobody) == 0 && setuid(kNobody) == 0 && step() ? 0 : 1);
    int status = 0;
    return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
}

// A process of user nobody listening at path until stopped. Binding again
// and again, it takes the path whenever it is free, keeping one socket live.
class ForeignListener : public hgtest::OtherUser {
public:
    enum Bind { kOnce, kInALoop };
    explicit ForeignListener(const char *path, Bind bind = kOnce)
        : OtherUser([&] { return bind == kInALoop || listen_at(path, 8) >= 0; },
                    bind == kOnce ? std::function<void()>() : [path, live = -1]() mutable {
                        int fd = listen_at(path, 8);
                        if (fd < 0)
                            return;
                        if (live >= 0)
                            close(live);
                        live = fd;
                    }) {}
    bool listening() const { return made(); }
};

class Peers : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        sysprt_deinit();
        sysprt_init(sink);
    }
    static void TearDownTestSuite() { sysprt_deinit(); }
    void SetUp() override {
        struct statfs fs {};
        ASSERT_TRUE(::statfs("/var/tmp", &fs) == 0 && fs.f_type == TMPFS_MAGIC)
            << "/var/tmp is not a private tmpfs: run this test under test/isolate";
        if (geteuid() != 0)
            GTEST_SKIP() << "other users are played by children that need root to change user";
        // Other users may create their sockets here, as in the real /var/tmp.
        ASSERT_EQ(chmod("/var/tmp", 01777), 0);
        clear_log();
    }
};

// The daemon's side of a registration: a callback client from the request,
// made inside the dispatch of the request as the daemon makes it. Any other
// procedure connects again to the listener named, as the daemon reconnects one
// while it serves some other request.
std::atomic<int> g_accepted{-1};
void register_dispatch(svc_req *, SVCXPRT *xprt) {
    radioctl_arg_register_listener a{};
    if (!svc_getargs(xprt, xp(xdr_radioctl_arg_register_listener), reinterpret_cast<char *>(&a))) {
        svcerr_decode(xprt);
        return;
    }
    radioctl_rpc_client *c = create_unix_rpc_callback_client(async_callback_service, &a);
    g_accepted = c != nullptr;
    cleanup_gen_rpc_client(c);
    svc_freeargs(xprt, xp(xdr_radioctl_arg_register_listener), reinterpret_cast<char *>(&a));
    svc_sendreply(xprt, xp(xdr_void), nullptr);
}

// Serves the runtime's descriptors in a thread until destroyed. The runtime's
// server state belongs to one thread, as the daemon's loop has it: the test
// pauses the serving thread while it makes or destroys a server itself.
class Serving {
public:
    Serving() : thread_([this] { run(); }) {}
    ~Serving() {
        stop_ = true;
        thread_.join();
    }
    std::unique_lock<std::mutex> pause() { return std::unique_lock(mu_); }

private:
    void run() {
        while (!stop_) {
            std::lock_guard lock(mu_);
            std::vector<pollfd> fds(svc_pollfd, svc_pollfd + svc_max_pollfd);
            int n = poll(fds.data(), fds.size(), 20);
            if (n > 0)
                svc_getreq_poll(fds.data(), n);
        }
    }
    std::mutex mu_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Registers path with a daemon of this process; whether it took the listener.
int register_at(const std::string &path) {
    g_accepted = -1;
    radioctl_rpc_client *c = create_unix_rpc_client(sync_service, nullptr);
    if (!c)
        return -2;
    radioctl_arg_register_listener req{};
    req.address = const_cast<char *>(path.c_str());
    req.name = const_cast<char *>("test");
    clnt_stat st = clnt_call(c->handle, RADIOCTL_PROC_REGISTER_LISTENER,
                             xp(xdr_radioctl_arg_register_listener), reinterpret_cast<char *>(&req),
                             xp(xdr_void), nullptr, kTenSeconds);
    cleanup_gen_rpc_client(c);
    return st == RPC_SUCCESS ? g_accepted.load() : -3;
}

// Connects again to a registered listener outside any request; whether it took it.
int reconnect_outside(const std::string &path) {
    radioctl_arg_register_listener req{};
    req.address = const_cast<char *>(path.c_str());
    radioctl_rpc_client *c = create_unix_rpc_callback_client(async_callback_service, &req);
    cleanup_gen_rpc_client(c);
    return c != nullptr;
}

// Has the daemon connect again to path while it serves a request of user
// nobody (the call is encoded here; the child only writes it and waits for
// the reply).
int reconnect_in_foreign_request(const std::string &path) {
    std::vector<char> call(1024);
    XDR x;
    xdrmem_create(&x, call.data() + 4, static_cast<u_int>(call.size() - 4), XDR_ENCODE);
    rpc_msg m{};
    m.rm_xid = 77;
    m.rm_direction = CALL;
    m.rm_call = {RPC_MSG_VERSION,
                 RADIOCTL_SYNC_PROGRAM,
                 RADIOCTL_PROGRAM_VERSION,
                 RADIOCTL_PROC_UNREGISTER_LISTENER,
                 _null_auth,
                 _null_auth};
    radioctl_arg_register_listener req{};
    req.address = const_cast<char *>(path.c_str());
    req.name = const_cast<char *>("test");
    if (!xdr_callmsg(&x, &m) || !xdr_radioctl_arg_register_listener(&x, &req))
        return -2;
    uint32_t mark = htonl(0x80000000u | xdr_getpos(&x));
    call.resize(4 + xdr_getpos(&x));
    xdr_destroy(&x);
    std::memcpy(call.data(), &mark, 4);
    chmod(RADIOCTL_SYNC_SOCKET_PATH, 0666);
    g_accepted = -1;
    pid_t pid = fork();
    if (pid == 0) {
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a = unix_address(RADIOCTL_SYNC_SOCKET_PATH);
        pollfd p{fd, POLLIN, 0};
        char b;
        bool ok =
            setgid(kNobody) == 0 && setuid(kNobody) == 0 &&
            connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
            send(fd, call.data(), call.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(call.size()) &&
            poll(&p, 1, 10000) == 1 && recv(fd, &b, 1, 0) == 1;
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0)
        return -3;
    return g_accepted.load();
}

TEST_F(Peers, ListenerPathsThatLeadElsewhereAreRefused) {
    radioctl_rpc_server *daemon = create_unix_rpc_server(sync_service, register_dispatch);
    ASSERT_NE(daemon, nullptr);
    radioctl_rpc_server *own = create_unix_rpc_callback_server(async_callback_service, nullptr);
    ASSERT_NE(own, nullptr);
    const std::string own_path = reinterpret_cast<sockaddr_un *>(own->address)->sun_path;
    const std::string link = "/var/tmp/radioctl_listener_a1.socket";
    const std::string foreign = "/var/tmp/radioctl_listener_b2.socket";
    const std::string file = "/var/tmp/radioctl_listener_c3.socket";
    ASSERT_EQ(symlink(own_path.c_str(), link.c_str()), 0);
    ForeignListener other(foreign.c_str());
    ASSERT_TRUE(other.listening());
    close(open(file.c_str(), O_CREAT | O_WRONLY, 0600));
    // A listener its user lets go, whose path another user then listens at.
    radioctl_rpc_server *gone = create_unix_rpc_callback_server(async_callback_service, nullptr);
    ASSERT_NE(gone, nullptr);
    const std::string taken = reinterpret_cast<sockaddr_un *>(gone->address)->sun_path;
    std::unique_ptr<ForeignListener> taker;
    // A listener that lives on while many others come and go.
    radioctl_rpc_server *kept = create_unix_rpc_callback_server(async_callback_service, nullptr);
    ASSERT_NE(kept, nullptr);
    const std::string kept_path = reinterpret_cast<sockaddr_un *>(kept->address)->sun_path;
    // After the registration, the daemon may connect again (a reconnect): then
    // the user who registered the path counts, whoever's request is served.
    enum class Again {
        kNo,
        kOutside,
        kInForeignRequest,
        kOutsideAfterTakeOver,
        kOutsideAfterOthersWent
    };
    struct Case {
        const char *name;
        std::string path;
        int accepted;
        Again again = Again::kNo;
        int reaccepted = 0;
    } cases[] = {
        {"the caller's own listener", own_path, 1},
        {"a link to a listener", link, 0},
        {"a socket of another user", foreign, 0},
        {"a file", file, 0},
        {"nothing there", "/var/tmp/radioctl_listener_d4.socket", 0},
        {"own listener, reconnected outside a request", own_path, 1, Again::kOutside, 1},
        {"own listener, reconnected in another user's request", own_path, 1,
         Again::kInForeignRequest, 1},
        {"own listener, path then taken by another user", taken, 1, Again::kOutsideAfterTakeOver,
         0},
        {"own listener, reconnected after more others than are kept came and went", kept_path, 1,
         Again::kOutsideAfterOthersWent, 1},
    };
    {
        Serving serving;
        auto take_over = [&] {
            {
                auto paused = serving.pause();
                cleanup_unix_rpc_server(gone);
            }
            taker = std::make_unique<ForeignListener>(taken.c_str());
            return taker->listening();
        };
        // More short-lived listeners than the daemon keeps owners of (1024),
        // each registered and let go again.
        auto others_come_and_go = [&] {
            int accepted = 0;
            for (int i = 0; i < 1100; ++i) {
                char path[64];
                std::snprintf(path, sizeof path, "/var/tmp/radioctl_listener_f%x.socket", i);
                int fd = listen_at(path, 8);
                if (fd < 0)
                    return false;
                accepted += register_at(path);
                close(fd);
                unlink(path);
            }
            return accepted == 1100;
        };
        for (const Case &c : cases) {
            clear_log();
            EXPECT_EQ(register_at(c.path), c.accepted) << c.name;
            if (!c.accepted) {
                EXPECT_TRUE(logged("Listener address refused.")) << c.name;
            }
            int again = -1;
            switch (c.again) {
            case Again::kNo: continue;
            case Again::kOutside: again = reconnect_outside(c.path); break;
            case Again::kInForeignRequest: again = reconnect_in_foreign_request(c.path); break;
            case Again::kOutsideAfterTakeOver:
                ASSERT_TRUE(take_over());
                again = reconnect_outside(c.path);
                break;
            case Again::kOutsideAfterOthersWent:
                ASSERT_TRUE(others_come_and_go());
                again = reconnect_outside(c.path);
                break;
            }
            EXPECT_EQ(again, c.reaccepted) << c.name;
        }
    }
    taker.reset();
    unlink(taken.c_str());
    unlink(link.c_str());
    unlink(file.c_str());
    unlink(foreign.c_str());
    cleanup_unix_rpc_server(kept);
    cleanup_unix_rpc_server(own);
    cleanup_unix_rpc_server(daemon);
}

// What another user may leave at the daemon's path does not keep the daemon
// out: a server of its own, a link (even to a live socket of the daemon's
// user) or a file is replaced, with a warning; one that binds the path again
// and again whenever it is free never wins it between check and bind.
TEST_F(Peers, WhatAnotherUserLeavesAtTheSyncPathIsReplaced) {
    radioctl_rpc_server *own = create_unix_rpc_callback_server(async_callback_service, nullptr);
    ASSERT_NE(own, nullptr);
    const std::string own_path = reinterpret_cast<sockaddr_un *>(own->address)->sun_path;
    enum class Left {
        kServer,
        kLinkToOwnSocket,
        kFile,
        kBinderInALoop,
        kEmptyDirectory,
        kDirectoryWithForeignFile
    };
    struct Case {
        const char *name;
        Left left;
        const char *warning; // none where the binder may hold the path or not
        int creations = 1;
    } cases[] = {
        {"another user's server", Left::kServer,
         "Replacing the socket of another user at '/var/tmp/radioctl_sync.socket'."},
        {"a link at the sync path", Left::kLinkToOwnSocket,
         "Replacing a link or file that is not a socket at '/var/tmp/radioctl_sync.socket'."},
        {"a file at the sync path", Left::kFile,
         "Replacing a link or file that is not a socket at '/var/tmp/radioctl_sync.socket'."},
        {"another user binding in a loop", Left::kBinderInALoop, nullptr, 200},
        {"an empty directory", Left::kEmptyDirectory,
         "Replacing a directory at '/var/tmp/radioctl_sync.socket'."},
        {"a directory holding another user's file", Left::kDirectoryWithForeignFile,
         "Replacing a directory at '/var/tmp/radioctl_sync.socket'."},
    };
    for (const Case &c : cases) {
        clear_log();
        unlink(RADIOCTL_SYNC_SOCKET_PATH);
        std::unique_ptr<ForeignListener> impostor;
        switch (c.left) {
        case Left::kServer:
            impostor = std::make_unique<ForeignListener>(RADIOCTL_SYNC_SOCKET_PATH);
            ASSERT_TRUE(impostor->listening()) << c.name;
            break;
        case Left::kLinkToOwnSocket:
            ASSERT_EQ(symlink(own_path.c_str(), RADIOCTL_SYNC_SOCKET_PATH), 0) << c.name;
            break;
        case Left::kFile: close(open(RADIOCTL_SYNC_SOCKET_PATH, O_CREAT | O_WRONLY, 0600)); break;
        case Left::kBinderInALoop:
            impostor = std::make_unique<ForeignListener>(RADIOCTL_SYNC_SOCKET_PATH,
                                                         ForeignListener::kInALoop);
            ASSERT_TRUE(impostor->listening()) << c.name;
            break;
        case Left::kEmptyDirectory: ASSERT_EQ(mkdir(RADIOCTL_SYNC_SOCKET_PATH, 0755), 0); break;
        case Left::kDirectoryWithForeignFile:
            ASSERT_TRUE(as_nobody([] {
                return mkdir(RADIOCTL_SYNC_SOCKET_PATH, 0700) == 0 &&
                       mkdir(RADIOCTL_SYNC_SOCKET_PATH "/deeper", 0700) == 0 &&
                       close(open(RADIOCTL_SYNC_SOCKET_PATH "/deeper/file", O_CREAT | O_WRONLY,
                                  0600)) == 0 &&
                       symlink("/etc/passwd", RADIOCTL_SYNC_SOCKET_PATH "/link") == 0;
            })) << c.name;
            break;
        }
        for (int i = 0; i < c.creations; ++i) {
            radioctl_rpc_server *s = create_unix_rpc_server(sync_service, register_dispatch);
            ASSERT_NE(s, nullptr) << c.name << ", creation " << i;
            if (c.warning) {
                EXPECT_TRUE(logged(c.warning)) << c.name;
            }
            struct stat st {};
            ASSERT_EQ(lstat(RADIOCTL_SYNC_SOCKET_PATH, &st), 0) << c.name;
            EXPECT_TRUE(S_ISSOCK(st.st_mode)) << c.name;
            EXPECT_EQ(st.st_uid, 0u) << c.name;
            EXPECT_EQ(st.st_mode & 07777, 0660u) << c.name;
            // Clients now reach the daemon, not the impostor; the link's target is left.
            int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un a = unix_address(RADIOCTL_SYNC_SOCKET_PATH);
            ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0) << c.name;
            ucred cred{};
            socklen_t len = sizeof cred;
            ASSERT_EQ(getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len), 0) << c.name;
            EXPECT_EQ(cred.pid, getpid()) << c.name;
            close(fd);
            EXPECT_EQ(lstat(own_path.c_str(), &st), 0) << c.name;
            cleanup_unix_rpc_server(s);
        }
    }
    unlink(RADIOCTL_SYNC_SOCKET_PATH);
    // Nothing is left beside the path: each server was made under a name of
    // its own that became the path.
    int left_beside = 0;
    if (DIR *d = opendir("/var/tmp")) {
        while (dirent *e = readdir(d))
            left_beside += std::string(e->d_name).starts_with("radioctl_sync.socket.");
        closedir(d);
    }
    EXPECT_EQ(left_beside, 0);
    cleanup_unix_rpc_server(own);
}

// A server of user nobody at path that accepts every connection and counts
// the bytes clients send it, until stopped.
class ForeignServer {
public:
    // With bound_by_root, the socket file is bound before the child changes
    // user: a file of the daemon's user, served by another.
    explicit ForeignServer(const char *path, bool bound_by_root = false) {
        int ready[2], hold[2], told[2];
        if (pipe(ready) != 0 || pipe(hold) != 0 || pipe(told) != 0)
            return;
        pid_ = fork();
        if (pid_ == 0) {
            close(ready[0]);
            close(hold[1]);
            close(told[0]);
            int lfd = -1;
            sockaddr_un a = unix_address(path);
            if (bound_by_root) {
                lfd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
                if (bind(lfd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0)
                    _exit(1);
            }
            char ok = setgid(kNobody) == 0 && setuid(kNobody) == 0 &&
                      (bound_by_root ? listen(lfd, 8) == 0 : (lfd = listen_at(path, 8)) >= 0);
            (void)!write(ready[1], &ok, 1);
            std::vector<pollfd> fds{{hold[0], POLLIN, 0}, {lfd, POLLIN, 0}};
            uint64_t bytes = 0;
            while (ok && poll(fds.data(), fds.size(), -1) > 0 && !fds[0].revents) {
                if (fds[1].revents)
                    fds.push_back({accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC), POLLIN, 0});
                for (size_t i = 2; i < fds.size(); ++i) {
                    char b[256];
                    ssize_t n = fds[i].revents ? recv(fds[i].fd, b, sizeof b, 0) : 1;
                    if (n > 0 && fds[i].revents)
                        bytes += static_cast<uint64_t>(n);
                    if (n <= 0)
                        fds[i].fd = -1; // closed by the client: no longer polled
                }
            }
            (void)!write(told[1], &bytes, sizeof bytes);
            _exit(0);
        }
        close(ready[1]);
        close(hold[0]);
        close(told[1]);
        hold_ = hold[1];
        told_ = told[0];
        char ok = 0;
        listening_ = read(ready[0], &ok, 1) == 1 && ok == 1;
        close(ready[0]);
    }
    // Stops the server: the bytes it was sent, or -1.
    int64_t stop() {
        uint64_t bytes = 0;
        close(hold_);
        hold_ = -1;
        bool told = read(told_, &bytes, sizeof bytes) == sizeof bytes;
        close(told_);
        told_ = -1;
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
        return told ? static_cast<int64_t>(bytes) : -1;
    }
    ~ForeignServer() {
        if (pid_ > 0)
            stop();
    }
    bool listening() const { return listening_; }

private:
    pid_t pid_ = -1;
    int hold_ = -1;
    int told_ = -1;
    bool listening_ = false;
};

// While no daemon runs, whatever answers at its paths and is not of the
// daemon's user is never taken for it: creation fails and nothing is sent.
TEST_F(Peers, ClientsTalkOnlyToTheDaemonsUser) {
    enum class At {
        kForeignServer,
        kForeignServerOnDaemonUsersFile,
        kLinkToDaemonUsersSocket,
        kDaemonUsersServer
    };
    struct Case {
        const char *name;
        const radioctl_service_info *const *service;
        const char *path;
        At at;
        const char *refusal; // none: the client is made
    } cases[] = {
        {"another user's server at the sync path", &sync_service, RADIOCTL_SYNC_SOCKET_PATH,
         At::kForeignServer, "not a socket of the daemon's user (user 65534)"},
        {"another user's server at the async path", &async_service, RADIOCTL_ASYNC_SOCKET_PATH,
         At::kForeignServer, "not a socket of the daemon's user (user 65534)"},
        {"another user serving a socket file of the daemon's user", &sync_service,
         RADIOCTL_SYNC_SOCKET_PATH, At::kForeignServerOnDaemonUsersFile,
         "its server is not of the daemon's user (user 65534)"},
        {"a link to a socket of the daemon's user", &sync_service, RADIOCTL_SYNC_SOCKET_PATH,
         At::kLinkToDaemonUsersSocket, "not a socket of the daemon's user"},
        {"the daemon's user's server", &async_service, RADIOCTL_ASYNC_SOCKET_PATH,
         At::kDaemonUsersServer, nullptr},
    };
    const std::string target = "/var/tmp/daemon_users.socket";
    for (const Case &c : cases) {
        clear_log();
        unlink(c.path);
        std::unique_ptr<ForeignServer> impostor;
        int own = -1;
        switch (c.at) {
        case At::kForeignServer:
            impostor = std::make_unique<ForeignServer>(c.path);
            ASSERT_TRUE(impostor->listening()) << c.name;
            break;
        case At::kForeignServerOnDaemonUsersFile:
            impostor = std::make_unique<ForeignServer>(c.path, true);
            ASSERT_TRUE(impostor->listening()) << c.name;
            break;
        case At::kLinkToDaemonUsersSocket:
            own = listen_at(target.c_str(), 8);
            ASSERT_GE(own, 0) << c.name;
            ASSERT_TRUE(as_nobody([&] { return symlink(target.c_str(), c.path) == 0; })) << c.name;
            break;
        case At::kDaemonUsersServer:
            own = listen_at(c.path, 8);
            ASSERT_GE(own, 0) << c.name;
            break;
        }
        radioctl_rpc_client *client = create_unix_rpc_client(*c.service, nullptr);
        if (c.refusal) {
            EXPECT_EQ(client, nullptr) << c.name;
            EXPECT_TRUE(logged(c.refusal)) << c.name;
        } else {
            EXPECT_NE(client, nullptr) << c.name;
        }
        cleanup_gen_rpc_client(client);
        if (impostor) {
            EXPECT_EQ(impostor->stop(), 0) << c.name << ": bytes sent to the impostor";
        }
        if (own >= 0)
            close(own);
        unlink(c.path);
        unlink(target.c_str());
    }
}

// A daemon at the sync path that misbehaves after reading a call.
enum class Mode { kFullBacklog, kWrongXid, kTrickle, kHalfReply };

std::vector<char> void_reply(uint32_t xid) {
    uint32_t words[] = {xid, 1 /* REPLY */,         0 /* MSG_ACCEPTED */,
                        0,   0 /* null verifier */, 0 /* SUCCESS */};
    std::vector<char> out(4 + sizeof words);
    uint32_t mark = htonl(0x80000000u | sizeof words);
    std::memcpy(out.data(), &mark, 4);
    for (size_t i = 0; i < std::size(words); ++i) {
        uint32_t w = htonl(words[i]);
        std::memcpy(out.data() + 4 + 4 * i, &w, 4);
    }
    return out;
}

class FakeDaemon {
public:
    explicit FakeDaemon(Mode mode) : mode_(mode) {
        unlink(RADIOCTL_SYNC_SOCKET_PATH);
        listen_fd_ = listen_at(RADIOCTL_SYNC_SOCKET_PATH, 0);
        if (mode == Mode::kFullBacklog) {
            // Stopped: nobody accepts, and the queue is full.
            for (int i = 0; i < 64; ++i) {
                int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
                sockaddr_un a = unix_address(RADIOCTL_SYNC_SOCKET_PATH);
                if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
                    close(fd);
                    break;
                }
                queued_.push_back(fd);
            }
            return;
        }
        thread_ = std::thread([this] { run(); });
    }
    ~FakeDaemon() {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
        for (int fd : queued_)
            close(fd);
        close(listen_fd_);
        unlink(RADIOCTL_SYNC_SOCKET_PATH);
    }
    bool ok() const { return listen_fd_ >= 0; }

private:
    // Waits up to ms for fd to become readable, or the end.
    bool wait_in(int fd, int ms) {
        pollfd p{fd, POLLIN, 0};
        for (int left = ms; left > 0 && !stop_; left -= 20)
            if (poll(&p, 1, std::min(left, 20)) == 1)
                return true;
        return false;
    }
    void pace(int ms) { wait_in(-1, ms); }
    void run() {
        while (!stop_ && !wait_in(listen_fd_, 20)) {
        }
        if (stop_)
            return;
        int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        char call[512];
        ssize_t n = 0;
        while (!stop_ && n < 8 && wait_in(fd, 20)) {
            ssize_t r = recv(fd, call + n, sizeof call - n, 0);
            if (r <= 0)
                break;
            n += r;
        }
        uint32_t xid = 0;
        if (n >= 8)
            std::memcpy(&xid, call + 4, 4);
        xid = ntohl(xid);
        std::vector<char> reply = void_reply(xid);
        switch (mode_) {
        case Mode::kWrongXid:
            // Replies keep coming, never the one asked for.
            for (uint32_t other = xid + 1; !stop_; ++other) {
                std::vector<char> r = void_reply(other);
                send(fd, r.data(), r.size(), MSG_NOSIGNAL);
                pace(300);
            }
            break;
        case Mode::kTrickle:
            // Whole within 14 s, a byte at a time: each byte well inside 2 s.
            for (size_t i = 0; i < reply.size() && !stop_; ++i) {
                send(fd, &reply[i], 1, MSG_NOSIGNAL);
                pace(500);
            }
            break;
        case Mode::kHalfReply: send(fd, reply.data(), reply.size() / 2, MSG_NOSIGNAL); break;
        case Mode::kFullBacklog: break;
        }
        while (!stop_)
            pace(20);
        close(fd);
    }

    Mode mode_;
    int listen_fd_ = -1;
    std::vector<int> queued_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

TEST_F(Peers, SynchronousCallEndsWithinItsLimitWhateverTheDaemonDoes) {
    using Clock = std::chrono::steady_clock;
    struct Case {
        const char *name;
        Mode mode;
    } cases[] = {
        {"stopped with a full backlog", Mode::kFullBacklog},
        {"replies of other calls", Mode::kWrongXid},
        {"a reply trickled", Mode::kTrickle},
        {"half a reply", Mode::kHalfReply},
    };
    // The limit is 2 s for the connect and 2 s for the call; anything near
    // this bound is a wait that was never bounded.
    const auto bound = std::chrono::seconds(8);
    for (const Case &c : cases) {
        FakeDaemon daemon(c.mode);
        ASSERT_TRUE(daemon.ok()) << c.name;
        auto start = Clock::now();
        radioctl_rpc_client *client = create_unix_rpc_client(sync_service, nullptr);
        clnt_stat st = RPC_SYSTEMERROR;
        if (client)
            st = clnt_call(client->handle, NULLPROC, xp(xdr_void), nullptr, xp(xdr_void), nullptr,
                           kTwoSeconds);
        auto took = Clock::now() - start;
        if (c.mode == Mode::kFullBacklog)
            EXPECT_EQ(client, nullptr) << c.name;
        else
            EXPECT_EQ(st, RPC_TIMEDOUT) << c.name;
        EXPECT_LT(took, bound) << c.name;
        cleanup_gen_rpc_client(client);
    }
}

} // namespace
