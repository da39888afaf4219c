// Socket list and select loop of the libveksoac stand-in.
//
// Every connection has an output queue that the loop drains: a send puts its
// whole message on the queue (after giving the kernel what it takes at once),
// so a peer that does not read never holds up the thread that runs the loop.
// Other threads wait for room while the queue is full; a connection whose peer
// takes nothing for the send time-out is closed by the loop.
#include <veksoac/platform.h>
#include <veksoac/veksoac.h>

#include <vekcsock/vekcsock_test.h>

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

struct soac_SocketList {
    unsigned int timeout_ms = 0;
    unsigned int send_timeout_ms = SOAC_SEND_TIMEOUT_DEFAULT_MS;
};

namespace {

// Longest real wait of one poll: a clock that tests step moves without
// waking anybody, so the deadlines are looked at again this often.
constexpr int kSliceMs = 20;

// How long a listener rests when a connection waits on it that no descriptor
// can be had for, even with the spare one.
constexpr uint64_t kAcceptRestMs = 100;

using Lock = std::unique_lock<std::mutex>;

// The output side of a connection.
struct Out {
    std::string bytes; // pending from off on
    size_t off = 0;
    uint64_t progress_ms = 0; // when the peer last took something (or the queue filled)
    bool closing = false; // soac_Close has begun: senders give up
    bool failed = false; // the peer is gone or took nothing: the loop closes it
    std::condition_variable room;
    size_t queued() const { return bytes.size() - off; }
};

struct Sock {
    int fd = -1;
    bool server = false;
    bool every_list = false; // served by the pass of any list
    unsigned long serial = 0; // tells a reused descriptor from the one a pass saw
    soac_SocketList *list = nullptr;
    soac_AcceptCallback accept = nullptr;
    soac_ReceiveCallback receive = nullptr;
    soac_CloseCallback closed = nullptr;
    void *context = nullptr;
    std::shared_ptr<Out> out; // connections only
    uint64_t rest_until_ms = 0; // servers: not accepted from before then
    uint64_t close_at_ms = 0; // connections: closed by the loop then (0: never)
    bool keeps_reserve = false; // local servers: a descriptor of their own
};

struct Registry {
    std::mutex mu;
    std::map<int, Sock> socks;
    unsigned long next_serial = 1;
    int wake[2] = {-1, -1};
    // Kept open to be given up when accepting fails for want of descriptors:
    // the waiting connection is then taken with it and closed.
    int spare = -1;
    bool refusing = false; // since the last accept that worked
    // Kept open for the local servers: a connection to one is taken with it
    // and served when no other descriptor is left, so no flood of network
    // peers keeps the local control clients out.
    int reserve = -1;
};

Registry &reg() {
    static Registry *r = [] {
        auto *n = new Registry;
        if (pipe2(n->wake, O_CLOEXEC | O_NONBLOCK) != 0)
            n->wake[0] = n->wake[1] = -1;
        return n;
    }();
    return *r;
}

// Set on every thread that runs a select pass: such a thread never waits for
// a peer.
thread_local bool tl_loop_thread = false;

// soac_Stop_Select was called: the pass ends. Other wakes only make the pass
// look at its descriptors again.
std::atomic<bool> g_stop_pass{false};

uint64_t now_ms() { return csock_test_clock_now_ms(); }

void wake_loop() {
    char c = 1;
    ssize_t ignored = write(reg().wake[1], &c, 1);
    (void)ignored;
}

bool served_by(const Sock &s, const soac_SocketList *list) {
    return s.every_list || s.list == list;
}

void open_spare_locked(Registry &r) {
    if (r.spare < 0)
        r.spare = open("/dev/null", O_RDONLY | O_CLOEXEC);
}

bool any_reserving_locked(const Registry &r) {
    for (const auto &[fd, s] : r.socks)
        if (s.keeps_reserve)
            return true;
    return false;
}

// The local servers' descriptor, taken again once one is free.
void open_reserve_locked(Registry &r) {
    if (r.reserve < 0 && any_reserving_locked(r))
        r.reserve = open("/dev/null", O_RDONLY | O_CLOEXEC);
}

int enter_locked(Registry &r, int fd, bool server, soac_SocketList *list) {
    if (server)
        open_spare_locked(r);
    Sock s;
    s.fd = fd;
    s.server = server;
    s.serial = r.next_serial++;
    s.list = list;
    if (!server)
        s.out = std::make_shared<Out>();
    r.socks[fd] = std::move(s);
    return fd;
}

int enter(int fd, bool server, soac_SocketList *list, soac_AcceptCallback accept,
          soac_CloseCallback closed, void *context) {
    Registry &r = reg();
    std::lock_guard lock(r.mu);
    enter_locked(r, fd, server, list);
    Sock &s = r.socks[fd];
    s.accept = accept;
    s.closed = closed;
    s.context = context;
    return fd;
}

// A burst of connections waits in the kernel until the loop takes (or
// refuses) each, rather than having its handshakes dropped and retried.
int listen_on(int fd, const sockaddr *addr, socklen_t len) {
    if (bind(fd, addr, len) != 0 || listen(fd, SOMAXCONN) != 0) {
        int e = errno;
        close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

void drain_wake() {
    char buf[64];
    while (read(reg().wake[0], buf, sizeof buf) > 0) {
    }
}

bool out_of_descriptors(int err) {
    return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM;
}

// A connection waits that no descriptor is left for; it would keep the
// listener readable, and the loop busy, for as long as that lasts. It is
// taken with the spare descriptor and reset at once; without one the
// listener rests a moment (a close anywhere ends the rest).
void refuse_waiting(const Sock &server, int err) {
    Registry &r = reg();
    int spare;
    {
        std::lock_guard lock(r.mu);
        if (!r.refusing)
            std::fprintf(stderr, "soac: out of descriptors (%s): refusing connections\n",
                         std::strerror(err));
        r.refusing = true;
        spare = r.spare;
        r.spare = -1;
    }
    bool refused = false;
    if (spare >= 0) {
        close(spare);
        int fd = accept4(server.fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
            linger reset{1, 0};
            setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
            close(fd);
            refused = true;
        }
    }
    std::lock_guard lock(r.mu);
    open_spare_locked(r);
    if (refused)
        return;
    auto it = r.socks.find(server.fd);
    if (it != r.socks.end() && it->second.serial == server.serial)
        it->second.rest_until_ms = now_ms() + kAcceptRestMs;
}

// A connection to a local server when no descriptor is left: taken with the
// reserve, and served; -1 without one.
int accept_with_reserve(const Sock &server) {
    Registry &r = reg();
    int reserve;
    {
        std::lock_guard lock(r.mu);
        reserve = std::exchange(r.reserve, -1);
    }
    if (reserve < 0)
        return -1;
    close(reserve);
    int fd = accept4(server.fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
        std::lock_guard lock(r.mu);
        open_reserve_locked(r);
    }
    return fd;
}

void accept_on(const Sock &server) {
    int fd = accept4(server.fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0 && out_of_descriptors(errno) && server.keeps_reserve)
        fd = accept_with_reserve(server);
    if (fd < 0) {
        // Any other failure concerns that one connection, which is gone.
        if (out_of_descriptors(errno))
            refuse_waiting(server, errno);
        return;
    }
    {
        Registry &r = reg();
        std::lock_guard lock(r.mu);
        r.refusing = false;
        open_spare_locked(r);
    }
    enter(fd, false, server.list, nullptr, nullptr, nullptr);
    int refused = server.accept ? server.accept(server.fd, fd, server.context) : 0;
    if (refused != 0) {
        // A refused connection never had an owner: no close callback.
        Registry &r = reg();
        {
            std::lock_guard lock(r.mu);
            r.socks.erase(fd);
        }
        close(fd);
    }
}

// Gives the kernel what it takes of the queue without waiting.
void flush_locked(int fd, Out &o) {
    while (o.queued() > 0) {
        ssize_t n = send(fd, o.bytes.data() + o.off, o.queued(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            o.off += static_cast<size_t>(n);
            o.progress_ms = now_ms();
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            break;
        o.failed = true;
        break;
    }
    if (o.queued() == 0) {
        o.bytes.clear();
        o.off = 0;
    }
    if (o.queued() <= SOAC_SEND_ROOM || o.failed)
        o.room.notify_all();
}

// Puts one whole message on the connection's queue.
int send_message(int sock, const void *data, size_t size) {
    Registry &r = reg();
    Lock lock(r.mu);
    auto it = r.socks.find(sock);
    if (it == r.socks.end() || !it->second.out)
        return -1;
    std::shared_ptr<Out> o = it->second.out;
    if (o->closing || o->failed)
        return -1;
    bool was_empty = o->queued() == 0;
    try {
        o->bytes.append(static_cast<const char *>(data), size);
    } catch (const std::bad_alloc &) {
        return -1;
    }
    if (was_empty)
        o->progress_ms = now_ms();
    flush_locked(sock, *o);
    if (o->failed) {
        wake_loop();
        return -1;
    }
    if (o->queued() > 0 && was_empty)
        wake_loop(); // the loop now watches it for room
    if (tl_loop_thread) {
        if (o->queued() > SOAC_SEND_LIMIT) {
            // The loop never waits for a peer; one that lets this much pile
            // up is given up, and the callback that is reading it learns so
            // at its next read, so it never reads more for it.
            o->failed = true;
            shutdown(sock, SHUT_RD);
            wake_loop();
            return -1;
        }
        return 0;
    }
    o->room.wait(lock, [&] { return o->queued() <= SOAC_SEND_ROOM || o->closing || o->failed; });
    return (o->closing || o->failed) && o->queued() > 0 ? -1 : 0;
}

struct Watched {
    int fd;
    unsigned long serial;
    bool server;
};

// Connections of the list that the loop is to close now: failed ones and
// those whose peer took nothing for the send time-out. Also gives the
// earliest time at which a queue's time-out ends (UINT64_MAX: none).
std::vector<int> due_closes_locked(Registry &r, const soac_SocketList *list, uint64_t now,
                                   uint64_t *next_due) {
    std::vector<int> due;
    *next_due = UINT64_MAX;
    for (const auto &[fd, s] : r.socks) {
        if (!s.out || !served_by(s, list))
            continue;
        Out &o = *s.out;
        if (o.failed || (s.close_at_ms && s.close_at_ms <= now)) {
            due.push_back(fd);
            continue;
        }
        if (s.close_at_ms)
            *next_due = std::min(*next_due, s.close_at_ms);
        if (o.queued() == 0 || list->send_timeout_ms == 0)
            continue;
        uint64_t end = o.progress_ms + list->send_timeout_ms;
        if (end <= now) {
            s.out->failed = true; // given up: what it holds is dropped
            due.push_back(fd);
        } else {
            *next_due = std::min(*next_due, end);
        }
    }
    return due;
}

int close_due(const std::vector<int> &due) {
    int n = 0;
    for (int fd : due)
        if (soac_Close(fd) == 0)
            ++n;
    return n;
}

} // namespace

extern "C" {

soac_SocketList *soac_SocketList_Alloc(void) { return new (std::nothrow) soac_SocketList; }

int soac_SocketList_Add(soac_SocketList *list, int sock) {
    if (!list || sock < 0)
        return -1;
    Registry &r = reg();
    std::lock_guard lock(r.mu);
    auto it = r.socks.find(sock);
    if (it == r.socks.end()) {
        // A descriptor of the caller's own (say a socket pair): a connection.
        if (fcntl(sock, F_GETFD) == -1)
            return -1;
        enter_locked(r, sock, false, list);
        return 0;
    }
    it->second.list = list;
    return 0;
}

void soac_SocketList_SetTimeout(soac_SocketList *list, unsigned int milliseconds) {
    if (list)
        list->timeout_ms = milliseconds;
}

void soac_SocketList_SetSendTimeout(soac_SocketList *list, unsigned int milliseconds) {
    if (list)
        list->send_timeout_ms = milliseconds;
}

int soac_Select(soac_SocketList *list) {
    if (!list)
        return -1;
    tl_loop_thread = true;
    Registry &r = reg();
    const uint64_t start = now_ms();
    const uint64_t pass_end = list->timeout_ms ? start + list->timeout_ms : UINT64_MAX;

    std::vector<pollfd> fds;
    std::vector<Watched> watched;
    int n = 0;
    for (;;) {
        uint64_t now = now_ms();
        uint64_t next_due; // a send time-out's or a listener's rest's end
        std::vector<int> due;
        fds.assign(1, pollfd{r.wake[0], POLLIN, 0});
        watched.assign(1, Watched{-1, 0, false});
        {
            std::lock_guard lock(r.mu);
            due = due_closes_locked(r, list, now, &next_due);
            if (due.empty()) {
                for (const auto &[fd, s] : r.socks) {
                    if (!served_by(s, list))
                        continue;
                    bool resting = s.server && s.rest_until_ms > now;
                    if (resting)
                        next_due = std::min(next_due, s.rest_until_ms);
                    short events = 0;
                    // A peer that does not take its replies is not read from:
                    // its requests would only pile up more.
                    if ((s.server && !resting) || (s.receive && s.out->queued() <= SOAC_SEND_ROOM))
                        events |= POLLIN;
                    if (s.out && s.out->queued() > 0)
                        events |= POLLOUT;
                    if (!events)
                        continue;
                    fds.push_back({fd, events, 0});
                    watched.push_back({fd, s.serial, s.server});
                }
            }
        }
        if (!due.empty())
            return close_due(due);
        if (now >= pass_end)
            return 0;
        uint64_t until = std::min(pass_end, next_due);
        int wait = -1;
        if (until != UINT64_MAX)
            wait = static_cast<int>(std::min<uint64_t>(until - now, kSliceMs));
        // A program that follows a clock stepped by another process reports
        // there when it has nothing to do.
        n = csock_test_clock_poll(fds.data(), fds.size(), wait);
        if (n < 0)
            return errno == EINTR ? 0 : -1;
        if (n == 0)
            continue;
        if (fds[0].revents) {
            drain_wake();
            if (g_stop_pass.exchange(false))
                break;
            if (n == 1)
                continue;
        }
        break;
    }
    int calls = 0;
    for (size_t i = 1; i < fds.size(); ++i) {
        if (!fds[i].revents)
            continue;
        Sock s;
        {
            std::lock_guard lock(r.mu);
            auto it = r.socks.find(fds[i].fd);
            if (it == r.socks.end() || it->second.serial != watched[i].serial)
                continue; // closed meanwhile
            if (it->second.out && (fds[i].revents & (POLLOUT | POLLERR | POLLHUP)) &&
                it->second.out->queued() > 0)
                flush_locked(fds[i].fd, *it->second.out);
            if (!(fds[i].revents & (POLLIN | POLLERR | POLLHUP)) || !(fds[i].events & POLLIN))
                continue;
            s = it->second;
        }
        ++calls;
        if (s.server)
            accept_on(s);
        else if (s.receive)
            s.receive(s.fd, s.context);
    }
    return calls;
}

void soac_Stop_Select(void) {
    g_stop_pass = true;
    wake_loop();
}

int soac_ServerTCP(const char *address, unsigned short port, soac_AcceptCallback accept,
                   soac_CloseCallback closed, void *context) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    if (!address || inet_pton(AF_INET, address, &sa.sin_addr) != 1)
        return -1;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (listen_on(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) < 0)
        return -1;
    return enter(fd, true, nullptr, accept, closed, context);
}

int soac_ServerLocal(const char *path, soac_AcceptCallback accept, soac_CloseCallback closed,
                     void *context) {
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    if (!path || std::strlen(path) >= sizeof sa.sun_path)
        return -1;
    std::strcpy(sa.sun_path, path);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    unlink(path);
    if (listen_on(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) < 0)
        return -1;
    enter(fd, true, nullptr, accept, closed, context);
    Registry &r = reg();
    std::lock_guard lock(r.mu);
    r.socks[fd].keeps_reserve = true;
    open_reserve_locked(r);
    return fd;
}

int soac_ChangeAll(int sock, soac_ReceiveCallback receive, soac_CloseCallback closed,
                   void *context) {
    Registry &r = reg();
    {
        std::lock_guard lock(r.mu);
        auto it = r.socks.find(sock);
        if (it == r.socks.end())
            return -1;
        it->second.receive = receive;
        it->second.closed = closed;
        it->second.context = context;
    }
    // A pass under way watches it (or stops watching it) for input; a
    // connection without a receive callback is not read.
    wake_loop();
    return 0;
}

int soac_SetCloseTimeout(int sock, unsigned int milliseconds) {
    Registry &r = reg();
    {
        std::lock_guard lock(r.mu);
        auto it = r.socks.find(sock);
        if (it == r.socks.end() || !it->second.out)
            return -1;
        it->second.close_at_ms = milliseconds ? now_ms() + milliseconds : 0;
    }
    wake_loop(); // a pass under way looks at the new time
    return 0;
}

int soac_GetPeerAddr(int sock, uint32_t *address) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (!address || getpeername(sock, reinterpret_cast<sockaddr *>(&ss), &len) != 0)
        return -1;
    if (ss.ss_family != AF_INET)
        return -1;
    *address = reinterpret_cast<sockaddr_in *>(&ss)->sin_addr.s_addr;
    return 0;
}

int soac_SetOpt(int sock, int level, int option, int value) {
    return setsockopt(sock, level, option, &value, sizeof value) == 0 ? 0 : -1;
}

int soac_RecvEx(int sock, void *buffer, size_t size) {
    if (size == 0)
        return 0;
    for (;;) {
        ssize_t n = recv(sock, buffer, size, MSG_DONTWAIT);
        if (n > 0)
            return static_cast<int>(n);
        if (n == 0)
            return -1; // peer closed
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return 0;
        return -1;
    }
}

int soac_RecvFull(int sock, DataStruct *d) {
    if (!d || !d->data || d->wanted > d->size)
        return -1;
    while (d->len < d->wanted) {
        int n = soac_RecvEx(sock, d->data + d->len, d->wanted - d->len);
        if (n < 0)
            return -1;
        if (n == 0)
            return SOAC_RECV_PARTIAL;
        d->len += static_cast<size_t>(n);
    }
    return SOAC_RECV_COMPLETE;
}

int soac_RecvBlock(int sock, DataStruct *d) {
    if (!d || !d->data || d->size < 2)
        return -1;
    if (d->len < 2) {
        d->wanted = 2;
        int rc = soac_RecvFull(sock, d);
        if (rc != SOAC_RECV_COMPLETE)
            return rc;
    }
    size_t block = static_cast<size_t>(d->data[0] | (d->data[1] << 8));
    if (block < 2 || block > d->size)
        return -1;
    d->wanted = block;
    return soac_RecvFull(sock, d);
}

int soac_Send(int sock, const void *data, size_t size) {
    if (!data && size)
        return -1;
    return send_message(sock, data, size);
}

int soac_SendAtOne(int sock, size_t total, const void *head, size_t head_size, const void *data,
                   size_t data_size) {
    if (total != head_size + data_size)
        return -1;
    std::unique_ptr<char[]> buf(new (std::nothrow) char[total ? total : 1]);
    if (!buf)
        return -1;
    if (head_size)
        std::memcpy(buf.get(), head, head_size);
    if (data_size)
        std::memcpy(buf.get() + head_size, data, data_size);
    return send_message(sock, buf.get(), total);
}

void *soac_AllocData(size_t size) { return std::malloc(size ? size : 1); }

int soac_SendData(int sock, void *buffer, size_t size) {
    int rc = buffer ? send_message(sock, buffer, size) : -1;
    std::free(buffer);
    return rc;
}

int soac_Close(int sock) {
    Registry &r = reg();
    Sock s;
    {
        std::lock_guard lock(r.mu);
        auto it = r.socks.find(sock);
        if (it == r.socks.end())
            return -1;
        s = it->second;
        if (s.out) {
            // What the kernel takes now still goes out; senders waiting for
            // room give up. A connection given up is reset: its peer learns
            // at once, not behind output it will never take.
            s.out->closing = true;
            if (!s.out->failed) {
                flush_locked(sock, *s.out);
            } else {
                linger reset{1, 0};
                setsockopt(sock, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
            }
            s.out->room.notify_all();
        }
        r.socks.erase(it);
        // A descriptor comes free: resting listeners may accept again.
        bool rested = false;
        for (auto &[fd, other] : r.socks)
            if (other.rest_until_ms) {
                other.rest_until_ms = 0;
                rested = true;
            }
        if (rested)
            wake_loop();
    }
    if (s.closed)
        s.closed(sock, s.context);
    close(sock);
    std::lock_guard lock(r.mu);
    if (s.keeps_reserve && !any_reserving_locked(r) && r.reserve >= 0) {
        close(r.reserve);
        r.reserve = -1;
    }
    open_reserve_locked(r); // a descriptor came free
    return 0;
}

int soac_Watch(int sock, soac_ReceiveCallback receive, soac_CloseCallback closed, void *context) {
    if (sock < 0 || fcntl(sock, F_GETFD) == -1)
        return -1;
    Registry &r = reg();
    {
        std::lock_guard lock(r.mu);
        auto it = r.socks.find(sock);
        if (it == r.socks.end())
            enter_locked(r, sock, false, nullptr);
        Sock &s = r.socks[sock];
        s.every_list = true;
        s.receive = receive;
        s.closed = closed;
        s.context = context;
    }
    wake_loop(); // a pass under way starts watching it
    return 0;
}

size_t soac_Queued(int sock) {
    Registry &r = reg();
    std::lock_guard lock(r.mu);
    auto it = r.socks.find(sock);
    return it == r.socks.end() || !it->second.out ? 0 : it->second.out->queued();
}

} // extern "C"
