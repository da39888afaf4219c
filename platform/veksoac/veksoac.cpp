// Socket list and select loop of the libveksoac stand-in.
#include <veksoac/veksoac.h>

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

struct soac_SocketList {
    unsigned int timeout_ms = 0;
};

namespace {

struct Sock {
    int fd;
    bool server;
    unsigned long serial; // tells a reused descriptor from the one a pass saw
    soac_SocketList *list = nullptr;
    soac_AcceptCallback accept = nullptr;
    soac_ReceiveCallback receive = nullptr;
    soac_CloseCallback closed = nullptr;
    void *context = nullptr;
};

struct Registry {
    std::mutex mu;
    std::map<int, Sock> socks;
    unsigned long next_serial = 1;
    int wake[2] = {-1, -1};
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

int enter(int fd, bool server, soac_SocketList *list, soac_AcceptCallback accept,
          soac_CloseCallback closed, void *context) {
    Registry &r = reg();
    std::lock_guard lock(r.mu);
    Sock s{fd, server, r.next_serial++};
    s.list = list;
    s.accept = accept;
    s.closed = closed;
    s.context = context;
    r.socks[fd] = s;
    return fd;
}

int listen_on(int fd, const sockaddr *addr, socklen_t len) {
    if (bind(fd, addr, len) != 0 || listen(fd, 16) != 0) {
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

void accept_on(const Sock &server) {
    int fd = accept4(server.fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0)
        return;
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

} // namespace

extern "C" {

soac_SocketList *soac_SocketList_Alloc(void) { return new (std::nothrow) soac_SocketList; }

int soac_SocketList_Add(soac_SocketList *list, int sock) {
    Registry &r = reg();
    std::lock_guard lock(r.mu);
    auto it = r.socks.find(sock);
    if (!list || it == r.socks.end())
        return -1;
    it->second.list = list;
    return 0;
}

void soac_SocketList_SetTimeout(soac_SocketList *list, unsigned int milliseconds) {
    if (list)
        list->timeout_ms = milliseconds;
}

int soac_Select(soac_SocketList *list) {
    if (!list)
        return -1;
    Registry &r = reg();
    std::vector<pollfd> fds;
    std::vector<unsigned long> serials;
    fds.push_back({r.wake[0], POLLIN, 0});
    serials.push_back(0);
    {
        std::lock_guard lock(r.mu);
        for (const auto &[fd, s] : r.socks) {
            if (s.list != list || (!s.server && !s.receive))
                continue;
            fds.push_back({fd, POLLIN, 0});
            serials.push_back(s.serial);
        }
    }
    int timeout = list->timeout_ms ? static_cast<int>(list->timeout_ms) : -1;
    int n = poll(fds.data(), fds.size(), timeout);
    if (n < 0)
        return errno == EINTR ? 0 : -1;
    if (fds[0].revents)
        drain_wake();
    int calls = 0;
    for (size_t i = 1; i < fds.size(); ++i) {
        if (!fds[i].revents)
            continue;
        Sock s;
        {
            std::lock_guard lock(r.mu);
            auto it = r.socks.find(fds[i].fd);
            if (it == r.socks.end() || it->second.serial != serials[i])
                continue; // closed meanwhile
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
    char c = 1;
    ssize_t ignored = write(reg().wake[1], &c, 1);
    (void)ignored;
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
    return enter(fd, true, nullptr, accept, closed, context);
}

int soac_ChangeAll(int sock, soac_ReceiveCallback receive, soac_CloseCallback closed,
                   void *context) {
    Registry &r = reg();
    std::lock_guard lock(r.mu);
    auto it = r.socks.find(sock);
    if (it == r.socks.end())
        return -1;
    it->second.receive = receive;
    it->second.closed = closed;
    it->second.context = context;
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
    const char *p = static_cast<const char *>(data);
    while (size > 0) {
        ssize_t n = send(sock, p, size, MSG_NOSIGNAL);
        if (n > 0) {
            p += n;
            size -= static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd pf{sock, POLLOUT, 0};
            if (poll(&pf, 1, -1) < 0 && errno != EINTR)
                return -1;
            continue;
        }
        return -1;
    }
    return 0;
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
    return soac_Send(sock, buf.get(), total);
}

void *soac_AllocData(size_t size) { return std::malloc(size ? size : 1); }

int soac_SendData(int sock, void *buffer, size_t size) {
    int rc = buffer ? soac_Send(sock, buffer, size) : -1;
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
        r.socks.erase(it);
    }
    if (s.closed)
        s.closed(sock, s.context);
    close(sock);
    return 0;
}

} // extern "C"
