// Servers, clients and listener addresses of the control interface's RPC
// programs on Unix-domain stream sockets.
#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string_view>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include <radiodcommon/sysprt.h>

#include "radioctl/radioctl_priv_rpc.h"
#include "radioctl/radioctl_rpc_procs.h"

static_assert(sizeof(sockaddr_un) == RADIOCTL_UNIX_ADDR_LEN, "Unix socket address form");
static_assert(offsetof(sockaddr_un, sun_path) == 2, "16-bit family, then the path");
static_assert(sizeof(sockaddr_un::sun_path) == RADIOCTL_UNIX_PATH_MAX + 1, "108-byte path field");

namespace {

// Only the daemon's user and group may connect to its sockets.
constexpr mode_t kSocketMode = 0660;
constexpr int kBacklog = 8;

const char *path_of(const sockaddr *address) {
    return reinterpret_cast<const sockaddr_un *>(address)->sun_path;
}

sockaddr *sync_address(socklen_t *len) {
    return prepare_unix_server_addr(len, RADIOCTL_SYNC_SOCKET_PATH);
}
sockaddr *async_address(socklen_t *len) {
    return prepare_unix_server_addr(len, RADIOCTL_ASYNC_SOCKET_PATH);
}

const radioctl_transport_ops kUnixTransport = {
    create_unix_rpc_server,          create_unix_rpc_callback_server, create_unix_rpc_client,
    create_unix_rpc_callback_client, get_unix_rpc_server_name,        get_unix_rpc_server_port,
    cleanup_unix_rpc_server,         cleanup_gen_rpc_client,
};

const radioctl_service_info kSync = {RADIOCTL_SYNC_PROGRAM, RADIOCTL_PROGRAM_VERSION,
                                     vek_clnt_vc_create,    vek_svc_vc_create,
                                     sync_address,          sync_address,
                                     &kUnixTransport,       0};
const radioctl_service_info kAsync = {RADIOCTL_ASYNC_PROGRAM, RADIOCTL_PROGRAM_VERSION,
                                      vek_clnt_vca_create,    vek_svc_vca_create,
                                      async_address,          async_address,
                                      &kUnixTransport,        0};
const radioctl_service_info kCallback = {RADIOCTL_CALLBACK_PROGRAM,
                                         RADIOCTL_PROGRAM_VERSION,
                                         vek_clnt_vca_create,
                                         vek_svc_vca_create,
                                         nullptr,
                                         nullptr,
                                         &kUnixTransport,
                                         0};

// A connect to a server, and each synchronous call, ends within this.
constexpr unsigned kConnectMs = 2000;
// How often a connect is tried again while the server's queue is full.
constexpr unsigned kConnectRetryMs = 10;

uint64_t now_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

// The user of the process at the other end of a connected Unix socket.
bool peer_uid(int fd, uid_t *uid) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred)
        return false;
    *uid = cred.uid;
    return true;
}

// Names drawn for a server's socket beside its path before one is free.
constexpr int kBesideAttempts = 8;

// Puts path into a Unix address that has room for it.
void prepare_path(sockaddr *address, const char *path) {
    auto *a = reinterpret_cast<sockaddr_un *>(address);
    std::snprintf(a->sun_path, sizeof a->sun_path, "%s", path);
}

// Connects a stream socket by the deadline. A server whose queue is full is
// tried again until then; the socket is blocking again afterwards.
bool connect_by(int fd, const sockaddr *address, socklen_t len, uint64_t deadline) {
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0)
        return false;
    bool connected = false;
    for (;;) {
        if (connect(fd, address, len) == 0) {
            connected = true;
            break;
        }
        if (errno == EINTR)
            continue;
        uint64_t now = now_ms();
        if (errno == EINPROGRESS) {
            pollfd p{fd, POLLOUT, 0};
            int err = 0;
            socklen_t elen = sizeof err;
            if (now < deadline && poll(&p, 1, static_cast<int>(deadline - now)) == 1 &&
                getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &elen) == 0)
                errno = err;
            else
                errno = ETIMEDOUT;
            connected = errno == 0;
            break;
        }
        if (errno != EAGAIN || now >= deadline) {
            if (errno == EAGAIN)
                errno = ETIMEDOUT;
            break;
        }
        poll(nullptr, 0, static_cast<int>(std::min<uint64_t>(kConnectRetryMs, deadline - now)));
    }
    int err = errno;
    fcntl(fd, F_SETFL, flags);
    errno = err;
    return connected;
}

// Opens what is at path without following a link: the descriptor a socket
// there is connected through, so the connect reaches exactly what was checked.
int open_unfollowed(const char *path, struct stat *st) {
    int pathfd = open(path, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (pathfd >= 0 && fstat(pathfd, st) != 0) {
        close(pathfd);
        return -1;
    }
    return pathfd;
}

// The address of the socket file pathfd is open on, reached through the
// descriptor rather than by name.
sockaddr_un via_descriptor(int pathfd) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "/proc/self/fd/%d", pathfd);
    return a;
}

// Connects the non-blocking stream socket fd to the socket file pathfd is
// open on (a listener whose queue is full is not waited for).
bool connect_through(int pathfd, int fd) {
    sockaddr_un a = via_descriptor(pathfd);
    return connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
}

// The users a client takes for the daemon: root, and its own (a process of
// its own user could do whatever it does anyway).
bool is_daemon_user(uid_t uid) { return uid == 0 || uid == geteuid(); }

// A connection to the daemon's server at path, or -1: the path must hold a
// socket file (never a link) of the daemon's user, and the process that
// accepts there must be of that user too; nothing is sent before both are
// checked. The connect goes through the descriptor the file was checked on.
int connect_daemon(const char *path, uint64_t deadline) {
    struct stat st {};
    int pathfd = open_unfollowed(path, &st);
    if (pathfd < 0) {
        sysprt_err(nullptr, "Failed to create rpc client: %s", std::strerror(errno));
        return -1;
    }
    int fd = -1;
    uid_t uid = st.st_uid;
    if (!S_ISSOCK(st.st_mode) || !is_daemon_user(st.st_uid)) {
        sysprt_err(nullptr, "Refusing '%s': not a socket of the daemon's user (user %u).", path,
                   static_cast<unsigned>(st.st_uid));
    } else if ((fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) < 0) {
        sysprt_err(nullptr, "Could not open socket, reason: %s", std::strerror(errno));
    } else {
        sockaddr_un a = via_descriptor(pathfd);
        if (!connect_by(fd, reinterpret_cast<sockaddr *>(&a), sizeof a, deadline)) {
            // A server that does not take the connection in time is not
            // waited for any longer.
            sysprt_err(nullptr, "Failed to create rpc client: %s", std::strerror(errno));
            close(fd);
            fd = -1;
        } else if (!peer_uid(fd, &uid) || !is_daemon_user(uid)) {
            sysprt_err(nullptr, "Refusing '%s': its server is not of the daemon's user (user %u).",
                       path, static_cast<unsigned>(uid));
            close(fd);
            fd = -1;
        }
    }
    close(pathfd);
    return fd;
}

// What is at a server's path: nothing, something that is not a socket (a link
// or a file: stale, whatever it leads to), a server of this process's user
// (which must not be taken over) or one of another user (whose socket file is
// replaced, as binding anew does).
enum class Answer { kNobody, kNotSocket, kDirectory, kOwnUser, kOtherUser };

Answer server_at(const sockaddr *address) {
    struct stat st {};
    int pathfd = open_unfollowed(path_of(address), &st);
    if (pathfd < 0)
        return Answer::kNobody;
    Answer answer = S_ISDIR(st.st_mode) ? Answer::kDirectory : Answer::kNotSocket;
    if (S_ISSOCK(st.st_mode)) {
        answer = Answer::kNobody;
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        uid_t uid = 0;
        if (fd >= 0 && connect_through(pathfd, fd))
            answer = peer_uid(fd, &uid) && uid == geteuid() ? Answer::kOwnUser : Answer::kOtherUser;
        else if (fd >= 0 && errno == EAGAIN)
            // A full queue still means somebody listens: the socket file tells whose.
            answer = st.st_uid != geteuid() ? Answer::kOtherUser : Answer::kOwnUser;
        if (fd >= 0)
            close(fd);
    }
    close(pathfd);
    return answer;
}

// The daemon's dispatchers by program and version. Each is called through
// dispatch_with_caller, which notes the user of the peer whose request is
// being served: a listener that peer registers must be its own.
struct Dispatcher {
    rpcprog_t program;
    rpcvers_t version;
    radioctl_rpc_dispatch dispatch;
    const radioctl_rpc_server *server;
};
std::mutex g_dispatch_mu;
std::vector<Dispatcher> g_dispatchers;

struct Caller {
    bool known = false;
    // A register request is being served and its listener not connected yet.
    bool registering = false;
    uid_t uid = 0;
};
thread_local Caller t_caller;

// The user who registered each listener path, with the socket file found
// there. Every later connect to it (a reconnect, whichever request is served
// then, if any) is checked against that user, never against the peer of the
// request at hand.
struct Owner {
    std::string path;
    uid_t uid;
    dev_t dev;
    ino_t ino;
};
constexpr std::size_t kOwnersKept = 1024; // well above the daemon's listeners
std::mutex g_owner_mu;
std::deque<Owner> g_owners;

bool registered_owner(const char *path, uid_t *uid) {
    std::lock_guard lock(g_owner_mu);
    for (const Owner &o : g_owners)
        if (o.path == path) {
            *uid = o.uid;
            return true;
        }
    return false;
}

void forget_owner(const char *path) {
    std::lock_guard lock(g_owner_mu);
    std::erase_if(g_owners, [path](const Owner &o) { return o.path == path; });
}

// Whether the listener an owner was noted for is gone: its path holds no
// longer the socket file it was registered with.
bool listener_gone(const Owner &o) {
    struct stat st {};
    return lstat(o.path.c_str(), &st) != 0 || st.st_dev != o.dev || st.st_ino != o.ino;
}

// Notes (or refreshes, on a reconnect) the owner of the listener at path,
// whose socket file is st. A full table first lets go of listeners that are
// gone, and only then of the one least recently connected.
void note_owner(const char *path, uid_t uid, const struct stat &st) {
    forget_owner(path);
    std::lock_guard lock(g_owner_mu);
    try {
        if (g_owners.size() >= kOwnersKept)
            std::erase_if(g_owners, listener_gone);
        if (g_owners.size() >= kOwnersKept)
            g_owners.pop_front();
        g_owners.push_back({path, uid, st.st_dev, st.st_ino});
    } catch (...) {
        // Unrecorded, the listener is refused on its next reconnect.
    }
}

void dispatch_with_caller(svc_req *request, SVCXPRT *xprt) {
    radioctl_rpc_dispatch dispatch = nullptr;
    {
        std::lock_guard lock(g_dispatch_mu);
        for (const Dispatcher &d : g_dispatchers)
            if (d.program == request->rq_prog && d.version == request->rq_vers) {
                dispatch = d.dispatch;
                break;
            }
    }
    if (!dispatch) {
        svcerr_noprog(xprt);
        return;
    }
    Caller outer = t_caller;
    t_caller = {};
    t_caller.known = xprt && peer_uid(xprt->xp_fd, &t_caller.uid);
    t_caller.registering = t_caller.known && request->rq_proc == RADIOCTL_PROC_REGISTER_LISTENER;
    dispatch(request, xprt);
    t_caller = outer;
}

// Registers dispatch for the server: a program and version another dispatcher
// serves already is refused, as the runtime's registration does.
bool register_dispatcher(const radioctl_service_info *service, radioctl_rpc_dispatch dispatch,
                         const radioctl_rpc_server *server) {
    std::lock_guard lock(g_dispatch_mu);
    for (const Dispatcher &d : g_dispatchers)
        if (d.program == service->program && d.version == service->version &&
            d.dispatch != dispatch)
            return false;
    try {
        g_dispatchers.push_back({service->program, service->version, dispatch, server});
    } catch (...) {
        return false;
    }
    return true;
}

void forget_dispatcher(const radioctl_rpc_server *server) {
    std::lock_guard lock(g_dispatch_mu);
    std::erase_if(g_dispatchers, [server](const Dispatcher &d) { return d.server == server; });
}

// A connection to a registered listener (its socket file in *socket_file),
// or -1. The path must name a socket (never a link or a file) owned by the
// registering peer's user, and the process listening there must be of the
// same user. The connect goes through the descriptor the check was made on,
// so a link put at the path after the check cannot redirect it.
int connect_listener(const char *path, uid_t owner, struct stat *socket_file) {
    struct stat &st = *socket_file;
    int pathfd = open_unfollowed(path, &st);
    if (pathfd < 0)
        return -1;
    int fd = -1;
    uid_t listening = 0;
    if (S_ISSOCK(st.st_mode) && st.st_uid == owner)
        fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd >= 0 &&
        (!connect_through(pathfd, fd) || !peer_uid(fd, &listening) || listening != st.st_uid)) {
        close(fd);
        fd = -1;
    }
    if (fd >= 0)
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    close(pathfd);
    return fd;
}

// The listener paths this library generates: the fixed prefix and suffix around
// hexadecimal digits only, so a peer cannot steer the daemon anywhere else.
bool is_listener_path(std::string_view path) {
    constexpr std::string_view prefix = RADIOCTL_LISTENER_PATH_PREFIX;
    constexpr std::string_view suffix = RADIOCTL_LISTENER_PATH_SUFFIX;
    if (path.size() > RADIOCTL_UNIX_PATH_MAX || path.size() <= prefix.size() + suffix.size())
        return false;
    if (!path.starts_with(prefix) || !path.ends_with(suffix))
        return false;
    for (char c : path.substr(prefix.size(), path.size() - prefix.size() - suffix.size()))
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    return true;
}

} // namespace

// Inner steps, named as they are logged.
static netbuf *create_svc_addr(const sockaddr *address, socklen_t len) {
    auto *nb = static_cast<netbuf *>(std::calloc(1, sizeof(netbuf)));
    if (!nb) {
        sysprt_err(nullptr, "Insufficient memory for creating svc unix address.");
        return nullptr;
    }
    nb->buf = std::malloc(len);
    if (!nb->buf) {
        sysprt_err(nullptr, "Insufficient memory for creating unix bind address for rpc server.");
        std::free(nb);
        return nullptr;
    }
    std::memcpy(nb->buf, address, len);
    nb->maxlen = len;
    nb->len = len;
    return nb;
}

static bool create_clnt(radioctl_rpc_client *client, const radioctl_service_info *service,
                        const sockaddr *address, socklen_t len) {
    netbuf *nb = create_svc_addr(address, len);
    if (!nb) {
        sysprt_err(nullptr, "Failure creating server svc address");
        return false;
    }
    client->handle =
        service->client_create(client->fd, nb, service->program, service->version, 0, 0);
    int err = errno;
    std::free(nb->buf);
    std::free(nb);
    if (!client->handle) {
        sysprt_err(nullptr, "Failed to create rpc client: %s", std::strerror(err));
        return false;
    }
    return true;
}

static sockaddr *gen_unix_listener_addr(socklen_t *len) {
    timespec now{};
    if (clock_gettime(CLOCK_MONOTONIC, &now) != 0) {
        sysprt_err(nullptr, "Cannot create server socket name.");
        return nullptr;
    }
    char path[RADIOCTL_UNIX_PATH_MAX + 1];
    int n = std::snprintf(
        path, sizeof path,
        RADIOCTL_LISTENER_PATH_PREFIX "%x%lx%lx%lx" RADIOCTL_LISTENER_PATH_SUFFIX,
        static_cast<unsigned>(getpid()), static_cast<unsigned long>(pthread_self()),
        static_cast<unsigned long>(now.tv_sec), static_cast<unsigned long>(now.tv_nsec));
    if (n < 0 || static_cast<size_t>(n) >= sizeof path) {
        sysprt_err(nullptr, "Cannot create server socket name.");
        return nullptr;
    }
    auto *addr = static_cast<sockaddr_un *>(std::calloc(1, sizeof(sockaddr_un)));
    if (!addr) {
        sysprt_err(nullptr, "Insufficient memory.");
        return nullptr;
    }
    addr->sun_family = AF_UNIX;
    std::memcpy(addr->sun_path, path, static_cast<size_t>(n));
    if (len)
        *len = RADIOCTL_UNIX_ADDR_LEN;
    return reinterpret_cast<sockaddr *>(addr);
}

extern "C" {
RADIOCTL_API const radioctl_service_info *sync_service = &kSync;
RADIOCTL_API const radioctl_service_info *async_service = &kAsync;
RADIOCTL_API const radioctl_service_info *async_callback_service = &kCallback;
} // extern "C"

namespace {

// Binds a Unix socket at a fresh name beside path, unpredictable to other
// users: the name a server is made on before it is renamed onto path.
bool bind_beside(int fd, const char *path, sockaddr_un *bound) {
    for (int attempt = 0; attempt < kBesideAttempts; ++attempt) {
        uint64_t r = 0;
        if (getrandom(&r, sizeof r, GRND_NONBLOCK) != sizeof r)
            r ^=
                (now_ms() << 20) ^ static_cast<uint64_t>(getpid()) ^ static_cast<uint64_t>(attempt);
        *bound = {};
        bound->sun_family = AF_UNIX;
        int n = std::snprintf(bound->sun_path, sizeof bound->sun_path, "%s.%016" PRIx64, path, r);
        if (n < 0 || static_cast<size_t>(n) >= sizeof bound->sun_path) {
            errno = ENAMETOOLONG;
            return false;
        }
        if (bind(fd, reinterpret_cast<sockaddr *>(bound), sizeof *bound) == 0)
            return true;
        // Taken: somebody guessed or left something there; another name is drawn.
        if (errno != EADDRINUSE)
            return false;
    }
    return false;
}

// Removes the entry name of the folder dirfd, a folder with all it holds,
// never following a link; depth bounds how deep a tree is walked.
bool remove_entry(int dirfd, const char *name, int depth) {
    if (unlinkat(dirfd, name, 0) == 0)
        return true;
    if ((errno != EISDIR && errno != EPERM) || depth <= 0)
        return false;
    int fd = openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    DIR *dir = fd >= 0 ? fdopendir(fd) : nullptr;
    if (!dir) {
        if (fd >= 0)
            close(fd);
        return false;
    }
    bool all = true;
    while (dirent *e = readdir(dir)) {
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
            all = remove_entry(fd, e->d_name, depth - 1) && all;
    }
    closedir(dir);
    return all && unlinkat(dirfd, name, AT_REMOVEDIR) == 0;
}

// How deep a folder left at a server's path is walked to remove it.
constexpr int kRemoveDepth = 16;

// Renames the socket file at beside onto path. What is there is replaced in
// one step; a folder (which a rename cannot replace) is exchanged with the
// socket file and then removed with what it holds, or left at the name beside
// (and named) when it cannot be. A folder that cannot be moved keeps the
// server from starting, and the message names it.
bool put_in_place(const char *beside, const char *path) {
    if (rename(beside, path) == 0)
        return true;
    if (errno != EISDIR && errno != ENOTEMPTY && errno != EEXIST) {
        sysprt_err(nullptr, "Bind for '%s' failed, reason: %s", path, std::strerror(errno));
        return false;
    }
    if (renameat2(AT_FDCWD, beside, AT_FDCWD, path, RENAME_EXCHANGE) != 0) {
        sysprt_err(nullptr, "Bind for '%s' failed, reason: a directory is there (%s)", path,
                   std::strerror(errno));
        return false;
    }
    if (!remove_entry(AT_FDCWD, beside, kRemoveDepth))
        sysprt_wrn(nullptr, "The directory found at '%s' was moved to '%s'.", path, beside);
    return true;
}

// A server on address. With at (a Unix path), the socket is bound and given
// its mode beside it and then renamed onto it: whatever is at the path is
// replaced in one step, so nobody binding the path in between keeps the server
// out, and the path never holds the socket with a looser mode. (Named as the
// call it serves, which its messages name.)
radioctl_rpc_server *create_gen_rpc_server_by_addr(const radioctl_service_info *service,
                                                   radioctl_rpc_dispatch dispatch,
                                                   const sockaddr *address, socklen_t address_len,
                                                   const char *at) {
    auto *server = static_cast<radioctl_rpc_server *>(std::calloc(1, sizeof(radioctl_rpc_server)));
    if (!server) {
        sysprt_err(nullptr, "Insufficient memory for creating listener.");
        return nullptr;
    }
    server->fd = -1;
    int one = 1;
    char *name = nullptr;
    bool bound = false;
    if (!service || !address || address_len < sizeof(sa_family_t) ||
        (at && (address->sa_family != AF_UNIX || address_len < sizeof(sockaddr_un)))) {
        sysprt_err(nullptr, "Failed to create server address.");
        goto fail;
    }
    server->address = static_cast<sockaddr *>(std::malloc(address_len));
    if (!server->address) {
        sysprt_err(nullptr, "Failed to create server address.");
        goto fail;
    }
    std::memcpy(server->address, address, address_len);
    server->fd = socket(address->sa_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (server->fd < 0) {
        sysprt_err(nullptr, "Could not open listener socket, reason: %s", std::strerror(errno));
        goto fail;
    }
    if (setsockopt(server->fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0)
        sysprt_wrn(nullptr, "Set SO_REUSEADDR failed, reason: %s", std::strerror(errno));
    // The socket file takes this mode at bind, so it is never open to others.
    if (address->sa_family == AF_UNIX)
        fchmod(server->fd, kSocketMode);
    if (at ? !bind_beside(server->fd, at, reinterpret_cast<sockaddr_un *>(server->address))
           : bind(server->fd, server->address, address_len) != 0) {
        int err = errno;
        if (at)
            prepare_path(server->address, at);
        name = service->transport ? service->transport->server_name(server->address) : nullptr;
        sysprt_err(nullptr, "Bind for '%s' failed, reason: %s", name ? name : "",
                   std::strerror(err));
        std::free(name);
        goto fail;
    }
    bound = true;
    // Group access too, whatever the process's umask took away at bind.
    if (address->sa_family == AF_UNIX && path_of(server->address)[0])
        chmod(path_of(server->address), kSocketMode);
    if (listen(server->fd, kBacklog) != 0) {
        sysprt_err(nullptr, "Listen failed, reason: %s", std::strerror(errno));
        goto fail;
    }
    {
        socklen_t len = address_len;
        if (getsockname(server->fd, server->address, &len) != 0) {
            sysprt_err(nullptr, "Updating socket address failed, reason: %s", std::strerror(errno));
            goto fail;
        }
    }
    if (at) {
        if (!put_in_place(path_of(server->address), at))
            goto fail;
        // The server is at its path now: that is what the clean-up removes.
        prepare_path(server->address, at);
    }
    server->transport = service->server_create(server->fd, 0, 0);
    if (!server->transport) {
        sysprt_err(nullptr, "Insufficient memory for creating tirpc server.");
        goto fail;
    }
    if (!register_dispatcher(service, dispatch, server)) {
        sysprt_err(nullptr, "Unable to register service.");
        goto fail;
    }
    if (!vek_svc_register(server->transport, service->program, service->version,
                          dispatch_with_caller, 0)) {
        forget_dispatcher(server);
        sysprt_err(nullptr, "Unable to register service.");
        goto fail;
    }
    return server;

fail:
    // Once the runtime's transport exists it owns the descriptor and closes it
    // on destroy; closing it here too would close whatever reused the number.
    if (server->fd >= 0 && !server->transport)
        close(server->fd);
    if (!server->transport)
        server->fd = -1;
    // A path this server never bound is somebody else's: the clean-up leaves it.
    if (!bound && server->address && server->address->sa_family == AF_UNIX)
        reinterpret_cast<sockaddr_un *>(server->address)->sun_path[0] = '\0';
    if (service && service->transport)
        service->transport->cleanup_server(server);
    else
        cleanup_gen_rpc_server(server);
    return nullptr;
}

} // namespace

extern "C" {

radioctl_rpc_server *create_gen_rpc_server_by_addr(const radioctl_service_info *service,
                                                   radioctl_rpc_dispatch dispatch,
                                                   const sockaddr *address, socklen_t address_len) {
    return create_gen_rpc_server_by_addr(service, dispatch, address, address_len, nullptr);
}

radioctl_rpc_client *create_gen_rpc_client_by_addr(const radioctl_service_info *service,
                                                   radioctl_client_connection *connection,
                                                   const sockaddr *address, socklen_t address_len) {
    auto *client = static_cast<radioctl_rpc_client *>(std::calloc(1, sizeof(radioctl_rpc_client)));
    if (!client) {
        sysprt_err(nullptr, "Insufficient memory for creating radioctl context");
        return nullptr;
    }
    // From here on a connection's descriptor belongs to the record: a failure
    // closes it as well as one opened here.
    client->fd = connection ? connection->fd : -1;
    if (!service || !address) {
        sysprt_err(nullptr, "Failed to create rpc client.");
    } else {
        if (!connection) {
            client->fd = socket(address->sa_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (client->fd < 0) {
                sysprt_err(nullptr, "Could not open socket, reason: %s", std::strerror(errno));
            } else if (!connect_by(client->fd, address, address_len, now_ms() + kConnectMs)) {
                // A server that does not take the connection in time is not
                // waited for any longer.
                sysprt_err(nullptr, "Failed to create rpc client: %s", std::strerror(errno));
                close(client->fd);
                client->fd = -1;
            }
        }
        if (client->fd >= 0 && create_clnt(client, service, address, address_len))
            return client;
        sysprt_err(nullptr, "Failed to create rpc client.");
    }
    if (client->fd >= 0)
        close(client->fd);
    client->fd = -1;
    if (service && service->transport)
        service->transport->cleanup_client(client);
    else
        cleanup_gen_rpc_client(client);
    return nullptr;
}

void cleanup_gen_rpc_server(radioctl_rpc_server *server) {
    if (!server)
        return;
    forget_dispatcher(server);
    if (server->transport) {
        // The runtime's destroy closes the listening descriptor.
        svc_destroy(server->transport);
        server->transport = nullptr;
        server->fd = -1;
    }
    if (server->fd >= 0)
        close(server->fd);
    server->fd = -1;
    std::free(server->address);
    std::free(server->extra);
    std::free(server);
}

void cleanup_gen_rpc_client(radioctl_rpc_client *client) {
    if (!client)
        return;
    if (client->handle)
        clnt_destroy(client->handle);
    if (client->fd >= 0)
        close(client->fd);
    std::free(client);
}

sockaddr *prepare_unix_server_addr(socklen_t *out_len, const char *path) {
    if (!path) {
        sysprt_err(nullptr, "Invalid param.");
        return nullptr;
    }
    size_t n = std::strlen(path);
    if (n > RADIOCTL_UNIX_PATH_MAX) {
        sysprt_err(nullptr, "sock_path '%s' too long.", path);
        return nullptr;
    }
    auto *addr = static_cast<sockaddr_un *>(std::calloc(1, sizeof(sockaddr_un)));
    if (!addr) {
        sysprt_err(nullptr, "Insufficient memory.");
        return nullptr;
    }
    addr->sun_family = AF_UNIX;
    std::memcpy(addr->sun_path, path, n);
    if (out_len)
        *out_len = RADIOCTL_UNIX_ADDR_LEN;
    return reinterpret_cast<sockaddr *>(addr);
}

radioctl_rpc_server *create_unix_rpc_server(const radioctl_service_info *service,
                                            radioctl_rpc_dispatch dispatch) {
    if (!service || !service->server_address) {
        sysprt_err(nullptr, "Invalid service.");
        return nullptr;
    }
    socklen_t len = 0;
    sockaddr *addr = service->server_address(&len);
    if (!addr) {
        sysprt_err(nullptr, "Failed to create server address.");
        return nullptr;
    }
    // A stale socket file is removed, and so is a link or a file (whatever it
    // leads to) and a socket another user's server answers on (it would
    // otherwise keep the daemon out and take its clients); a running server of
    // the daemon's own user is never taken over.
    switch (server_at(addr)) {
    case Answer::kOwnUser:
        sysprt_err(nullptr, "A server answers at '%s' already.", path_of(addr));
        std::free(addr);
        return nullptr;
    case Answer::kOtherUser:
        sysprt_wrn(nullptr, "Replacing the socket of another user at '%s'.", path_of(addr));
        break;
    case Answer::kNotSocket:
        sysprt_wrn(nullptr, "Replacing a link or file that is not a socket at '%s'.",
                   path_of(addr));
        break;
    case Answer::kDirectory:
        sysprt_wrn(nullptr, "Replacing a directory at '%s'.", path_of(addr));
        break;
    case Answer::kNobody: break;
    }
    radioctl_rpc_server *server =
        create_gen_rpc_server_by_addr(service, dispatch, addr, len, path_of(addr));
    std::free(addr);
    return server;
}

radioctl_rpc_server *create_unix_rpc_callback_server(const radioctl_service_info *service,
                                                     radioctl_rpc_dispatch dispatch) {
    socklen_t len = 0;
    sockaddr *addr = gen_unix_listener_addr(&len);
    if (!addr) {
        sysprt_err(nullptr, "Failed to create server address.");
        return nullptr;
    }
    radioctl_rpc_server *server = create_gen_rpc_server_by_addr(service, dispatch, addr, len);
    std::free(addr);
    return server;
}

radioctl_rpc_client *create_unix_rpc_client(const radioctl_service_info *service,
                                            radioctl_client_connection *connection) {
    if (!service || !service->client_address) {
        sysprt_err(nullptr, "Invalid service.");
        return nullptr;
    }
    socklen_t len = 0;
    sockaddr *addr = service->client_address(&len);
    if (!addr) {
        sysprt_err(nullptr, "Failed to create server address.");
        return nullptr;
    }
    // The daemon's paths are in a folder every user may write: what answers
    // there is taken for the daemon only after its credentials are checked.
    radioctl_client_connection checked{-1};
    if (!connection && addr->sa_family == AF_UNIX && path_of(addr)[0]) {
        checked.fd = connect_daemon(path_of(addr), now_ms() + kConnectMs);
        if (checked.fd < 0) {
            sysprt_err(nullptr, "Failed to create rpc client.");
            std::free(addr);
            return nullptr;
        }
        connection = &checked;
    }
    radioctl_rpc_client *client = create_gen_rpc_client_by_addr(service, connection, addr, len);
    std::free(addr);
    return client;
}

radioctl_rpc_client *
create_unix_rpc_callback_client(const radioctl_service_info *service,
                                const radioctl_arg_register_listener *request) {
    if (!request) {
        sysprt_err(nullptr, "Invalid parameter.");
        return nullptr;
    }
    // The path comes from a peer: only a listener path of our own form is called.
    if (!request->address || !is_listener_path(request->address)) {
        sysprt_err(nullptr, "Listener address refused.");
        return nullptr;
    }
    socklen_t len = 0;
    sockaddr *addr = prepare_unix_server_addr(&len, request->address);
    if (!addr) {
        sysprt_err(nullptr, "Failed to create server address.");
        return nullptr;
    }
    // The first listener connected while a register request is served is the
    // one it registers, for its peer's user; any other connect is to a
    // listener registered before, for the user who registered it.
    bool registering = t_caller.registering;
    uid_t owner = t_caller.uid;
    t_caller.registering = false;
    radioctl_client_connection connection{-1};
    struct stat socket_file {};
    if (registering || registered_owner(request->address, &owner))
        connection.fd = connect_listener(request->address, owner, &socket_file);
    if (connection.fd < 0) {
        if (!registering)
            forget_owner(request->address);
        sysprt_err(nullptr, "Listener address refused.");
        std::free(addr);
        return nullptr;
    }
    // A listener connected again is kept as long as one just registered.
    note_owner(request->address, owner, socket_file);
    radioctl_rpc_client *client = create_gen_rpc_client_by_addr(service, &connection, addr, len);
    std::free(addr);
    return client;
}

char *get_unix_rpc_server_name(const sockaddr *address) {
    if (!address) {
        sysprt_err(nullptr, "Invalid param.");
        return nullptr;
    }
    return strndup(path_of(address), RADIOCTL_UNIX_PATH_MAX + 1);
}

int get_unix_rpc_server_port(const sockaddr *) { return -1; }

void cleanup_unix_rpc_server(radioctl_rpc_server *server) {
    if (server && server->address && path_of(server->address)[0])
        unlink(path_of(server->address));
    cleanup_gen_rpc_server(server);
}

} // extern "C"
