/*
 * Forwards descriptor registration to add, remove and write-request functions that the host
 * installs once through fd_mgr_init. Until then, or after fd_mgr_deinit, each call logs an error
 * and returns NULL or 0. The wakeup-socket helpers build on fd_mgr_add: they create a datagram
 * socket, record its device and inode, and register it with write and close callbacks but no read
 * callback. close_wakeup_socket closes the descriptor only while it still names that same socket.
 */
#include <cerrno>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "loop_internal.h"
#include "radiodcommon/fd_mgr.h"
#include "radiodcommon/sysprt.h"

namespace {

bool g_installed = false;
fd_mgr_add_fn g_add = nullptr;
fd_mgr_remove_fn g_remove = nullptr;
fd_mgr_request_write_fn g_request_write = nullptr;

} // namespace

rdc::WakeupSocket rdc::add_wakeup_socket(const char *name, fd_mgr_callback write_cb,
                                         fd_mgr_callback close_cb, int *socket_errno) {
    *socket_errno = 0;
    WakeupSocket s;
    s.fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s.fd < 0) {
        *socket_errno = errno ? errno : EIO;
        return WakeupSocket{};
    }
    struct stat st {};
    if (::fstat(s.fd, &st) == 0) {
        s.dev = st.st_dev;
        s.ino = st.st_ino;
    }
    // A NULL handle from the host counts as failure; the socket is closed so that no descriptor
    // leaks, and an empty WakeupSocket is returned.
    if (!fd_mgr_add(s.fd, name, nullptr, write_cb, close_cb, nullptr)) {
        ::close(s.fd);
        return WakeupSocket{};
    }
    return s;
}

void rdc::close_wakeup_socket(const WakeupSocket &s) {
    struct stat st {};
    // Matching device and inode means a number that was closed and then reused for another file
    // since creation is left alone.
    if (s.fd >= 0 && ::fstat(s.fd, &st) == 0 && st.st_dev == s.dev && st.st_ino == s.ino)
        ::close(s.fd);
}

extern "C" {

void fd_mgr_init(fd_mgr_add_fn add, fd_mgr_remove_fn remove,
                 fd_mgr_request_write_fn request_write) {
    // A second init is refused and keeps the installed functions; fd_mgr_deinit must run before
    // other functions can be installed.
    if (g_installed) {
        sysprt_err(nullptr, "Fd manager is already initialized!");
        return;
    }
    g_add = add;
    g_remove = remove;
    g_request_write = request_write;
    g_installed = true;
}

void fd_mgr_deinit(void) {
    g_add = nullptr;
    g_remove = nullptr;
    g_request_write = nullptr;
    g_installed = false;
}

void *fd_mgr_add(int fd, const char *name, fd_mgr_callback read_cb, fd_mgr_callback write_cb,
                 fd_mgr_callback close_cb, void *user) {
    if (!g_add) {
        sysprt_err(nullptr, "No fd add function is set!");
        return nullptr;
    }
    return g_add(fd, name, read_cb, write_cb, close_cb, user);
}

void fd_mgr_remove(int fd) {
    if (!g_remove) {
        sysprt_err(nullptr, "No fd remove function is set!");
        return;
    }
    g_remove(fd);
}

int fd_mgr_request_write(int fd) {
    if (!g_request_write) {
        sysprt_err(nullptr, "No fd write request function is set!");
        return 0;
    }
    return g_request_write(fd);
}

} // extern "C"
