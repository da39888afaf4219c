// libradioctl_priv in one process: addresses, servers and clients and their
// failures, listener paths, the lock file and the status ranking. Runs under
// test/isolate with a private /var/tmp.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <radiodcommon/sysprt.h>

#include "radioctl/radioctl_priv_rpc.h"

namespace {

// Tests the transport helpers of libradioctl_priv directly, in one process, with sysprt messages
// collected in g_log so each test can check what a failure logged. The Priv fixture installs the
// sink once for the suite. Before each test it requires /var/tmp to be a tmpfs and clears the log,
// because the tests create and remove sockets and the lock file at fixed paths there. Descriptor
// leaks are checked by comparing the lowest free descriptor, found through dup, or the whole set
// of open descriptors, before and after a call.
std::vector<std::string> g_log;
// Stores each message with its given length, so a test can look for any part of it.
void sink(const char *text, size_t length) { g_log.emplace_back(text, length); }

// Both dispatchers answer every call with no-such-procedure. They differ only in address, which
// lets a test register the same program under a second dispatcher and see the registration
// refused.
void dispatch(svc_req *, SVCXPRT *xprt) { svcerr_noproc(xprt); }
void other_dispatch(svc_req *, SVCXPRT *xprt) { svcerr_noproc(xprt); }

// True if any collected message contains part anywhere, so a check can match a function-name
// prefix or a fragment of a longer message.
bool logged(const std::string &part) {
    for (auto &l : g_log)
        if (l.find(part) != std::string::npos)
            return true;
    return false;
}

// F_GETFD fails only on a descriptor that is not open.
bool fd_open(int fd) { return fcntl(fd, F_GETFD) != -1; }

class Priv : public ::testing::Test {
protected:
    static void SetUpTestSuite() { sysprt_init(sink); }
    void SetUp() override {
        struct statfs fs {};
        // Every test writes under /var/tmp, so the fixture stops here unless that directory is a
        // private tmpfs.
        ASSERT_TRUE(::statfs("/var/tmp", &fs) == 0 && fs.f_type == TMPFS_MAGIC)
            << "/var/tmp is not a private tmpfs: run this test under test/isolate";
        g_log.clear();
    }
};

TEST_F(Priv, UnixAddressTakesPathsUpTo107Bytes) {
    // 9 bytes of prefix plus 98 letters make 107 bytes, the longest path that fits with its
    // terminating NUL in the 108-byte sun_path.
    std::string p107 = "/var/tmp/" + std::string(98, 'a');
    ASSERT_EQ(p107.size(), 107u);
    socklen_t len = 0;
    sockaddr *a = prepare_unix_server_addr(&len, p107.c_str());
    ASSERT_NE(a, nullptr);
    // 110 is the two-byte family field plus the full 108-byte sun_path.
    EXPECT_EQ(len, 110u);
    EXPECT_EQ(a->sa_family, AF_UNIX);
    EXPECT_EQ(std::string(reinterpret_cast<sockaddr_un *>(a)->sun_path), p107);
    char *name = get_unix_rpc_server_name(a);
    EXPECT_EQ(std::string(name), p107);
    std::free(name);
    // A Unix address has no port, which the call reports as -1.
    EXPECT_EQ(get_unix_rpc_server_port(a), -1);
    std::free(a);
    std::string p108 = p107 + "b";
    // One more byte no longer fits with its NUL, so the address is refused and the path is logged.
    EXPECT_EQ(prepare_unix_server_addr(&len, p108.c_str()), nullptr);
    EXPECT_TRUE(logged("prepare_unix_server_addr:"));
    EXPECT_TRUE(logged("sock_path '" + p108 + "' too long."));
}

TEST_F(Priv, DescriptorsMatchTheirPrograms) {
    EXPECT_EQ(sync_service->program, 0x20000099u);
    EXPECT_EQ(async_service->program, 0x30000099u);
    EXPECT_EQ(async_callback_service->program, 0x10000099u);
    for (auto *s : {sync_service, async_service, async_callback_service}) {
        EXPECT_EQ(s->version, 1u);
        EXPECT_EQ(s->reserved, 0u);
        // All three descriptors share one transport table.
        EXPECT_EQ(s->transport, sync_service->transport);
    }
    EXPECT_EQ(sync_service->client_create, &vek_clnt_vc_create);
    EXPECT_EQ(async_service->server_create, &vek_svc_vca_create);
    EXPECT_EQ(async_callback_service->server_address, nullptr);
    EXPECT_EQ(sync_service->transport->create_server, &create_unix_rpc_server);
    EXPECT_EQ(sync_service->transport->cleanup_client, &cleanup_gen_rpc_client);
}

TEST_F(Priv, StaleSyncSocketIsReplacedAndCleanUpRemovesIt) {
    // A plain file left at the sync socket path must be replaced by the new server's socket.
    int fd = open("/var/tmp/radioctl_sync.socket", O_CREAT | O_WRONLY, 0600);
    close(fd);
    radioctl_rpc_server *s = create_unix_rpc_server(sync_service, dispatch);
    ASSERT_NE(s, nullptr);
    struct stat st {};
    ASSERT_EQ(stat("/var/tmp/radioctl_sync.socket", &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    // The new socket is created with mode 0660.
    EXPECT_EQ(st.st_mode & 0777, 0660u);
    // A second server refuses to take over the live socket.
    EXPECT_EQ(create_unix_rpc_server(sync_service, dispatch), nullptr);
    EXPECT_TRUE(logged("A server answers at '/var/tmp/radioctl_sync.socket' already."));
    EXPECT_EQ(stat("/var/tmp/radioctl_sync.socket", &st), 0);
    // The listening descriptor is read before cleanup frees s, so the test can check afterwards
    // that it was closed.
    int listen_fd = s->transport->xp_fd;
    cleanup_unix_rpc_server(s);
    // Cleanup removes the socket file as well as closing the descriptor.
    EXPECT_NE(access("/var/tmp/radioctl_sync.socket", F_OK), 0);
    EXPECT_FALSE(fd_open(listen_fd));
}

TEST_F(Priv, BindFailureReturnsNullAndLeavesThePath) {
    // A file in the way of the path, and a directory that does not exist.
    int fd = open("/var/tmp/not_ours.socket", O_CREAT | O_WRONLY, 0600);
    close(fd);
    for (const char *path : {"/var/tmp/not_ours.socket", "/var/tmp/no/such/dir.socket"}) {
        g_log.clear();
        socklen_t len = 0;
        sockaddr *a = prepare_unix_server_addr(&len, path);
        // dup followed by close finds the lowest free descriptor number before the call; after the
        // failed bind, that same number must still be the lowest free one.
        int before = dup(0);
        close(before);
        EXPECT_EQ(create_gen_rpc_server_by_addr(sync_service, dispatch, a, len), nullptr);
        EXPECT_TRUE(logged(std::string("create_gen_rpc_server_by_addr:")));
        EXPECT_TRUE(logged(std::string("Bind for '") + path + "' failed, reason: ")) << path;
        // No descriptor is left open.
        int after = dup(0);
        EXPECT_EQ(after, before);
        close(after);
        std::free(a);
    }
    // The file that was in the way is left as it was: a server that failed to bind does not unlink
    // the path.
    EXPECT_EQ(access("/var/tmp/not_ours.socket", F_OK), 0);
    unlink("/var/tmp/not_ours.socket");
}

TEST_F(Priv, FailedRegistrationClosesTheListeningDescriptorOnce) {
    socklen_t len = 0;
    sockaddr *a = prepare_unix_server_addr(&len, "/var/tmp/reg_a.socket");
    sockaddr *b = prepare_unix_server_addr(&len, "/var/tmp/reg_b.socket");
    // The first server registers the sync program with dispatch, so the second registration, with
    // other_dispatch, conflicts with it.
    radioctl_rpc_server *first = create_gen_rpc_server_by_addr(sync_service, dispatch, a, len);
    ASSERT_NE(first, nullptr);
    // The program is taken by another dispatcher: registration fails after the
    // transport exists.
    int probe = dup(0);
    close(probe);
    EXPECT_EQ(create_gen_rpc_server_by_addr(sync_service, other_dispatch, b, len), nullptr);
    EXPECT_TRUE(logged("Unable to register service."));
    // The same number is free again, and a descriptor opened meanwhile would not
    // have been closed under its owner.
    int now = dup(0);
    // Getting the probed number back shows that the failed server's listening descriptor was
    // closed.
    EXPECT_EQ(now, probe);
    EXPECT_TRUE(fd_open(now));
    close(now);
    cleanup_unix_rpc_server(first);
    unlink("/var/tmp/reg_b.socket");
    // Removes the sync program's registration so that later tests can register it again.
    svc_unregister(sync_service->program, sync_service->version);
    std::free(a);
    std::free(b);
}

// Collects every open descriptor below 1024, for comparing the whole set before and after a call.
std::set<int> open_descriptors() {
    std::set<int> fds;
    for (int fd = 0; fd < 1024; ++fd)
        if (fd_open(fd))
            fds.insert(fd);
    return fds;
}

// Each case gives an unconnected socket to a client constructor that must fail. The test then
// checks that the constructor closed this caller-supplied socket and opened or closed no other
// descriptor.
TEST_F(Priv, FailedClientOnACallersConnectionClosesItsDescriptorAndNothingElse) {
    // Removing the fixed socket paths makes sure no server answers on them.
    unlink("/var/tmp/radioctl_sync.socket");
    unlink("/var/tmp/radioctl_async.socket");
    socklen_t len = 0;
    sockaddr *nobody = prepare_unix_server_addr(&len, "/var/tmp/nobody.socket");
    struct Case {
        const char *name;
        radioctl_rpc_client *(*create)(radioctl_client_connection *, const sockaddr *, socklen_t);
        // Whether the RPC runtime's client creation is reached and logs its own failure; with no
        // address at all the call fails before that point.
        bool runtime_refused = true;
    } cases[] = {
        {"synchronous, no server",
         [](radioctl_client_connection *c, const sockaddr *, socklen_t) {
             return create_unix_rpc_client(sync_service, c);
         }},
        {"asynchronous, no server",
         [](radioctl_client_connection *c, const sockaddr *, socklen_t) {
             return create_unix_rpc_client(async_service, c);
         }},
        {"by address, no server",
         [](radioctl_client_connection *c, const sockaddr *a, socklen_t l) {
             return create_gen_rpc_client_by_addr(sync_service, c, a, l);
         }},
        {"by address, no address",
         [](radioctl_client_connection *c, const sockaddr *, socklen_t) {
             return create_gen_rpc_client_by_addr(async_service, c, nullptr, 0);
         },
         false},
    };
    for (const Case &c : cases) {
        g_log.clear();
        // conn holds a new unconnected Unix stream socket, which the failing call is expected to
        // close.
        radioctl_client_connection conn{socket(AF_UNIX, SOCK_STREAM, 0)};
        ASSERT_GE(conn.fd, 0);
        std::set<int> before = open_descriptors();
        EXPECT_EQ(c.create(&conn, nobody, len), nullptr) << c.name;
        EXPECT_TRUE(logged("create_gen_rpc_client_by_addr:")) << c.name;
        EXPECT_TRUE(logged("Failed to create rpc client.")) << c.name;
        if (c.runtime_refused) {
            EXPECT_TRUE(logged("create_clnt:")) << c.name;
            EXPECT_TRUE(logged("Failed to create rpc client: ")) << c.name;
        }
        errno = 0;
        EXPECT_EQ(fcntl(conn.fd, F_GETFD), -1) << c.name;
        EXPECT_EQ(errno, EBADF) << c.name;
        // Apart from conn's descriptor, the set of open descriptors must be the same as before the
        // call.
        before.erase(conn.fd);
        EXPECT_EQ(open_descriptors(), before) << c.name;
    }
    std::free(nobody);
    // Without a connection the socket it opened is closed again.
    std::set<int> before = open_descriptors();
    // With a null connection the call opens its own socket, and when it fails that socket is
    // closed again.
    EXPECT_EQ(create_unix_rpc_client(async_service, nullptr), nullptr);
    EXPECT_EQ(open_descriptors(), before);
}

TEST_F(Priv, ClientOnAConnectionOwnsItsDescriptor) {
    radioctl_rpc_server *s = create_unix_rpc_server(sync_service, dispatch);
    ASSERT_NE(s, nullptr);
    radioctl_client_connection conn{socket(AF_UNIX, SOCK_STREAM, 0)};
    // The client uses the caller's descriptor rather than opening a new one, and cleaning up the
    // client closes it.
    radioctl_rpc_client *c = create_unix_rpc_client(sync_service, &conn);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->fd, conn.fd);
    cleanup_gen_rpc_client(c);
    EXPECT_FALSE(fd_open(conn.fd));
    cleanup_unix_rpc_server(s);
    // Cleanup is also called with a null client and a null server, which it must accept.
    cleanup_gen_rpc_client(nullptr);
    cleanup_gen_rpc_server(nullptr);
}

TEST_F(Priv, ListenerPathsAreUniqueAndOfTheirOwnForm) {
    // Two callback servers made in a row must get different paths, each matching the listener form
    // with a hexadecimal part.
    radioctl_rpc_server *a = create_unix_rpc_callback_server(async_callback_service, dispatch);
    radioctl_rpc_server *b = create_unix_rpc_callback_server(async_callback_service, dispatch);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    std::string pa = reinterpret_cast<sockaddr_un *>(a->address)->sun_path;
    std::string pb = reinterpret_cast<sockaddr_un *>(b->address)->sun_path;
    EXPECT_NE(pa, pb);
    EXPECT_TRUE(std::regex_match(pa, std::regex("/var/tmp/radioctl_listener_[0-9a-f]+\\.socket")))
        << pa;
    struct stat st {};
    ASSERT_EQ(stat(pa.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0660u);
    // The daemon calls a listener back only at a path of that form, and only
    // one a peer registered (the peer tests register them).
    radioctl_arg_register_listener req{};
    req.address = pa.data();
    g_log.clear();
    EXPECT_EQ(create_unix_rpc_callback_client(async_callback_service, &req), nullptr);
    EXPECT_TRUE(logged("Listener address refused."));
    // Refused paths: a non-listener name, a path with "..", another directory, an empty
    // hexadecimal part, a non-hexadecimal letter and the empty string.
    const char *refused[] = {
        "/var/tmp/radioctl_sync.socket",         "/var/tmp/radioctl_listener_../../x.socket",
        "/tmp/radioctl_listener_1.socket",       "/var/tmp/radioctl_listener_.socket",
        "/var/tmp/radioctl_listener_12G.socket", ""};
    for (const char *p : refused) {
        g_log.clear();
        req.address = const_cast<char *>(p);
        EXPECT_EQ(create_unix_rpc_callback_client(async_callback_service, &req), nullptr) << p;
        EXPECT_TRUE(logged("create_unix_rpc_callback_client:")) << p;
    }
    g_log.clear();
    // A null request is refused with its own message.
    EXPECT_EQ(create_unix_rpc_callback_client(async_callback_service, nullptr), nullptr);
    EXPECT_TRUE(logged("Invalid parameter."));
    cleanup_unix_rpc_server(a);
    cleanup_unix_rpc_server(b);
    // Cleaning up a callback server removes its socket file too.
    EXPECT_NE(access(pa.c_str(), F_OK), 0);
}

TEST_F(Priv, LockFileStates) {
    unlink(RADIOCTL_LOCK_FILE_PATH);
    EXPECT_EQ(radioctl_is_radiod_locked(), 0);
    // With no lock file present, removal reports -1.
    EXPECT_EQ(radioctl_remove_radiod_lock_file(), -1);
    radioctl_create_radiod_lock_file();
    EXPECT_EQ(radioctl_is_radiod_locked(), 1);
    struct stat st {};
    // lstat, not stat, so a link at the path is seen as a link rather than as its target.
    ASSERT_EQ(lstat(RADIOCTL_LOCK_FILE_PATH, &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    radioctl_create_radiod_lock_file(); // again: truncated, still there
    EXPECT_EQ(radioctl_is_radiod_locked(), 1);
    EXPECT_EQ(radioctl_remove_radiod_lock_file(), 0);
    EXPECT_EQ(radioctl_is_radiod_locked(), 0);
    // A planted link is neither followed nor taken for a lock.
    int victim = open("/var/tmp/victim", O_CREAT | O_WRONLY, 0600);
    ASSERT_EQ(write(victim, "keep", 4), 4);
    close(victim);
    ASSERT_EQ(symlink("/var/tmp/victim", RADIOCTL_LOCK_FILE_PATH), 0);
    g_log.clear();
    radioctl_create_radiod_lock_file();
    EXPECT_TRUE(logged("Warning: Could not create lock file, reason: "));
    // The link is not taken as a lock, and the target keeps its four bytes.
    EXPECT_EQ(radioctl_is_radiod_locked(), 0);
    ASSERT_EQ(stat("/var/tmp/victim", &st), 0);
    EXPECT_EQ(st.st_size, 4);
    // Removal unlinks the link itself and reports 0.
    EXPECT_EQ(radioctl_remove_radiod_lock_file(), 0);
    // A FIFO in its place does not hold the daemon.
    ASSERT_EQ(mkfifo(RADIOCTL_LOCK_FILE_PATH, 0600), 0);
    g_log.clear();
    radioctl_create_radiod_lock_file();
    EXPECT_TRUE(logged("Warning: Could not create lock file"));
    unlink(RADIOCTL_LOCK_FILE_PATH);
    unlink("/var/tmp/victim");
}

// Each case gives two statuses and the one radioctl_get_worse_status must return. Swapping a and b
// does not change the result. 7 against 9 gives 7 while 0 against 3 gives 3, so the ranking is not
// plain numeric order; NOT_APPLICABLE loses even to 5.
TEST_F(Priv, WorseStatusFollowsTheRanking) {
    struct Case {
        radioctl_status_t a, b, worse;
    } cases[] = {
        {2, 1, 1},
        {1, 2, 1},
        {RADIOCTL_STATUS_FAIL_GENERAL, 5, RADIOCTL_STATUS_FAIL_GENERAL},
        {5, RADIOCTL_STATUS_FAIL_GENERAL, RADIOCTL_STATUS_FAIL_GENERAL},
        {7, 9, 7},
        {4, 4, 4},
        {0, 3, 3},
        {-16, -11, -11},
        {RADIOCTL_STATUS_FAIL_NOT_APPLICABLE, 5, 5},
        {4, -16, -16},
    };
    for (auto &c : cases)
        EXPECT_EQ(radioctl_get_worse_status(c.a, c.b), c.worse) << c.a << " " << c.b;
}

} // namespace
