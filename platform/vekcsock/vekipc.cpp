// Messages to named receivers over Unix datagram sockets in one directory.
#include <vekcsock/vekipc.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <platform/valid_name.h>

#include "internal.h"
#include "loop.h"

// Created bound at path with fd watched by the loop. watch is cleared by vekipc_destroy. callback
// and context stay null until vekipc_msg_register sets them.
struct vekipc {
    int fd = -1;
    std::string name;
    std::string path;
    vekcsock::Loop::Watch *watch = nullptr;
    vekipc_msg_callback callback = nullptr;
    void *context = nullptr;
};

namespace {

constexpr size_t kMaxName = 64;
constexpr int kMessagesPerPass = 64; // keeps one busy sender from starving the loop

bool valid_name(const char *name) { return platform::valid_name(name, kMaxName); }

sockaddr_un address_of(const std::string &path) {
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::memcpy(sa.sun_path, path.c_str(), path.size() + 1); // names are short enough
    return sa;
}

// The directory of all endpoints: created when missing, never a symbolic link.
bool ensure_dir() {
    std::string dir = VEKIPC_DIR;
    // Makes each prefix that ends before a '/' and then the whole path, so for /x/y it tries /x,
    // then /x/y. EEXIST at any level is accepted.
    for (size_t i = 1; i <= dir.size(); ++i) {
        if (i < dir.size() && dir[i] != '/')
            continue;
        std::string part = dir.substr(0, i);
        if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST)
            return false;
    }
    struct stat st {};
    // lstat does not follow links, so a symbolic link standing in for the directory fails this
    // check.
    return lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// True when a live endpoint answers at path.
bool endpoint_alive(const std::string &path) {
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return true; // cannot tell: do not take it over
    sockaddr_un sa = address_of(path);
    int r = connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
    int err = errno;
    close(fd);
    // Only ECONNREFUSED counts as nobody serving. Any other failure is treated as alive, so the
    // file is not taken over.
    return r == 0 || err != ECONNREFUSED;
}

// Gives the sender's name without the directory prefix. An unbound or abstract address, a path
// outside the directory or an invalid name gives null.
const char *sender_name(const sockaddr_un &from, socklen_t len, std::string &buf) {
    size_t off = offsetof(sockaddr_un, sun_path);
    if (len <= off || from.sun_path[0] == '\0')
        return nullptr;
    buf.assign(from.sun_path, strnlen(from.sun_path, len - off));
    std::string prefix = std::string(VEKIPC_DIR) + "/";
    if (buf.compare(0, prefix.size(), prefix) != 0)
        return nullptr;
    buf.erase(0, prefix.size());
    return valid_name(buf.c_str()) ? buf.c_str() : nullptr;
}

void receive(vekipc *ipc) {
    // One byte past the largest message so that a NUL always fits after the data. It is static, so
    // all endpoints share it.
    static std::vector<char> buf(VEKIPC_MAX_MESSAGE + 1);
    for (int i = 0; i < kMessagesPerPass; ++i) {
        sockaddr_un from{};
        socklen_t fromlen = sizeof from;
        // MSG_TRUNC makes n the datagram's real length, so a datagram longer than the buffer is
        // seen by the check below and dropped.
        ssize_t n = recvfrom(ipc->fd, buf.data(), VEKIPC_MAX_MESSAGE, MSG_DONTWAIT | MSG_TRUNC,
                             reinterpret_cast<sockaddr *>(&from), &fromlen);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            // EAGAIN, meaning the queue is empty, or any other error ends the pass.
            return;
        }
        if (n > VEKIPC_MAX_MESSAGE) {
            vekcsock::logf("vekipc", "%s: message of %zd bytes dropped", ipc->name.c_str(), n);
            continue;
        }
        buf[static_cast<size_t>(n)] = '\0';
        std::string sender_buf;
        const char *sender = sender_name(from, fromlen, sender_buf);
        if (vekcsock::debug_on(vekcsock::kDebugVekipc))
            vekcsock::logf("vekipc", "%s: %zd bytes from %s", ipc->name.c_str(), n,
                           sender ? sender : "(none)");
        if (!ipc->callback)
            continue;
        ipc->callback(ipc, ipc->context, buf.data(), static_cast<int>(n), sender);
        // vekipc_destroy clears watch and defers the free, so ipc can still be read here after a
        // callback destroyed it.
        if (!ipc->watch)
            return; // destroyed or unregistered meanwhile
    }
}

} // namespace

extern "C" {

// Steps run in order: name check, directory, object, socket, bind or takeover, mode, watch. The
// fail lambda closes the socket and frees the object on every later failure.
vekipc *vekipc_create(const char *name) {
    if (!valid_name(name) || !ensure_dir())
        return nullptr;
    auto *ipc = vekcsock::slab_new<vekipc>("vekipc", __LINE__);
    if (!ipc)
        return nullptr;
    try {
        ipc->name = name;
        ipc->path = std::string(VEKIPC_DIR) + "/" + name;
    } catch (const std::bad_alloc &) {
        vekcsock::slab_delete(ipc);
        return nullptr;
    }
    ipc->fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (ipc->fd < 0) {
        vekcsock::slab_delete(ipc);
        return nullptr;
    }
    sockaddr_un sa = address_of(ipc->path);
    auto fail = [ipc] {
        close(ipc->fd);
        vekcsock::slab_delete(ipc);
        return nullptr;
    };
    if (bind(ipc->fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
        if (errno != EADDRINUSE)
            return fail();
        // Takeover needs the path to be a socket that refuses connections. A regular file or a
        // live endpoint makes creation fail.
        struct stat st {};
        // Only a socket nobody serves any more is taken over.
        if (lstat(ipc->path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode) ||
            endpoint_alive(ipc->path))
            return fail();
        // The stale file must go before the second bind, since bind will not reuse an existing
        // path.
        unlink(ipc->path.c_str());
        if (bind(ipc->fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0)
            return fail();
    }
    chmod(ipc->path.c_str(), 0660);
    ipc->watch =
        vekcsock::Loop::get().watch(ipc->fd, "vekipc", POLLIN, [ipc](short) { receive(ipc); });
    if (!ipc->watch) {
        // The bind has already created the file, so it is removed before failing.
        unlink(ipc->path.c_str());
        return fail();
    }
    return ipc;
}

int vekipc_msg_register(vekipc *ipc, vekipc_msg_callback callback, void *context) {
    if (!ipc || !callback)
        return -EINVAL;
    // A handler that is already set is not replaced; unregister it first.
    if (ipc->callback)
        return -EEXIST;
    ipc->callback = callback;
    ipc->context = context;
    return 0;
}

int vekipc_msg_unregister(vekipc *ipc) {
    if (!ipc)
        return -EINVAL;
    ipc->callback = nullptr;
    ipc->context = nullptr;
    return 0;
}

int vekipc_msg_send(vekipc *ipc, const char *receiver, const void *msg, size_t size) {
    if (!valid_name(receiver) || !msg || !size)
        return -EINVAL;
    if (size > VEKIPC_MAX_MESSAGE)
        return -EMSGSIZE;
    // With no endpoint, a temporary unbound socket is used, so the receiver gets no sender name.
    int fd = ipc ? ipc->fd : socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -errno;
    sockaddr_un to = address_of(std::string(VEKIPC_DIR) + "/" + receiver);
    ssize_t n;
    do {
        n = sendto(fd, msg, size, MSG_DONTWAIT | MSG_NOSIGNAL, reinterpret_cast<sockaddr *>(&to),
                   sizeof to);
    } while (n < 0 && errno == EINTR);
    int err = n < 0 ? errno : 0;
    if (!ipc)
        close(fd);
    if (!err)
        return 0;
    // A refused connection (stale file) and a missing file both mean nobody is there.
    if (err == ECONNREFUSED || err == ENOENT)
        return -ENOENT;
    // A full receive queue on the non-blocking send is reported as -EAGAIN.
    if (err == EWOULDBLOCK)
        return -EAGAIN;
    return -err;
}

void vekipc_destroy(vekipc *ipc) {
    if (!ipc)
        return;
    // The callback is cleared first and the free is deferred to the loop, so a receive pass that
    // is still running with ipc can read it without calling out.
    ipc->callback = nullptr;
    vekcsock::Loop::get().unwatch(ipc->watch);
    ipc->watch = nullptr;
    unlink(ipc->path.c_str());
    close(ipc->fd);
    ipc->fd = -1;
    vekcsock::Loop::get().later([ipc] { vekcsock::slab_delete(ipc); });
}

} // extern "C"
