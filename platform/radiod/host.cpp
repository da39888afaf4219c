/*
 * Keeps a registry of watched descriptors, keyed by fd, each with optional read, write and close
 * callbacks, and runs those callbacks in single passes. A pass first snapshots the watches and
 * polls them without waiting. Broken descriptors are removed and their close callback is called;
 * writable descriptors with a pending write request get their one-shot write callback. One
 * csock_select then runs, and through it csock calls on_read for watches that have a read
 * callback; this select does not wait if the poll ran anything or writes are pending. Watches
 * removed during a pass are parked in g_removed until the pass ends, so pointers in the snapshot
 * stay valid.
 */
#include <radiod/host.h>

#include <poll.h>

#include <cerrno>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include <vekcsock/csock.h>

namespace {

// Owned by watches(); the handle returned by radiod_host_fd_add is a pointer to one of these.
struct Watch {
    int fd;
    std::string name;
    radiod_fd_callback read_cb;
    radiod_fd_callback write_cb;
    radiod_fd_callback close_cb;
    void *user;
    csock *reader = nullptr; // csock's handle when there is a read callback
    // Set by radiod_host_fd_request_write and cleared just before the write callback runs.
    bool write_pending = false;
};

std::map<int, std::unique_ptr<Watch>> &watches() {
    static auto *w = new std::map<int, std::unique_ptr<Watch>>; // outlives callbacks at exit
    return *w;
}

// Watches removed during a pass: a snapshot of the pass may still point at them.
std::vector<std::unique_ptr<Watch>> g_removed;
// True while radiod_host_pass runs. It refuses nested passes and makes removal park watches
// instead of freeing them.
bool g_in_pass = false;

// csock's read callback; context is the Watch, whose read_cb and user pointer it forwards to.
int on_read(int fd, void *context) {
    auto *w = static_cast<Watch *>(context);
    return w->read_cb ? w->read_cb(fd, w->user) : 0;
}

// Unlinks the watch and closes its csock reader. The caller decides whether the watch is freed at
// once or retired.
std::unique_ptr<Watch> take(int fd) {
    auto it = watches().find(fd);
    if (it == watches().end())
        return nullptr;
    std::unique_ptr<Watch> w = std::move(it->second);
    watches().erase(it);
    csock_close(w->reader);
    w->reader = nullptr;
    return w;
}

// Still the watch the snapshot saw (not removed, not replaced by a new one).
bool current(const Watch *w) {
    auto it = watches().find(w->fd);
    return it != watches().end() && it->second.get() == w;
}

void retire(std::unique_ptr<Watch> w) {
    if (!w)
        return;
    try {
        g_removed.push_back(std::move(w));
    } catch (const std::bad_alloc &) {
        // Dropped at once; a snapshot holding it is checked through current().
    }
}

// Broken: error, not open, or hung up with nothing left for the read callback.
bool broken(short revents) {
    if (revents & (POLLERR | POLLNVAL))
        return true;
    // A hang-up with POLLIN set is left to the read callback, so data sent before the hang-up is
    // still read.
    return (revents & POLLHUP) && !(revents & POLLIN);
}

int poll_host_watches() {
    std::vector<pollfd> fds;
    std::vector<Watch *> who;
    try {
        // POLLIN only tells a hang-up with data left (the read callback's) from a
        // broken descriptor; the reads themselves are csock's.
        for (const auto &[fd, w] : watches()) {
            short events =
                static_cast<short>((w->write_pending ? POLLOUT : 0) | (w->read_cb ? POLLIN : 0));
            fds.push_back(pollfd{fd, events, 0});
            who.push_back(w.get());
        }
    } catch (const std::bad_alloc &) {
        return -ENOMEM;
    }
    if (fds.empty())
        return 0;
    // Timeout 0: poll only samples, and any waiting is done by csock_select.
    int n = ::poll(fds.data(), fds.size(), 0);
    if (n < 0)
        return errno == EINTR ? 0 : -errno;
    int ran = 0;
    for (size_t i = 0; n > 0 && i < fds.size(); ++i) {
        Watch *w = who[i];
        short rev = fds[i].revents;
        // A callback earlier in this pass may have removed the fd or re-added it as a new Watch at
        // another address; current() skips both.
        if (!rev || !current(w))
            continue;
        if (broken(rev)) {
            // current() just found the watch, so take returns it. Its fields are copied first
            // because retire frees it if push_back fails.
            std::unique_ptr<Watch> dropped = take(w->fd);
            radiod_fd_callback close_cb = dropped->close_cb;
            void *user = dropped->user;
            int fd = dropped->fd;
            retire(std::move(dropped));
            ++ran;
            // The watch is already out of the map, so the close callback may watch the same fd
            // again.
            if (close_cb)
                close_cb(fd, user);
        } else if ((rev & POLLOUT) && w->write_pending) {
            w->write_pending = false; // one-shot: the callback may ask again
            ++ran;
            if (w->write_cb)
                w->write_cb(w->fd, w->user);
        }
    }
    return ran;
}

bool any_write_pending() {
    for (const auto &[fd, w] : watches())
        if (w->write_pending)
            return true;
    return false;
}

} // namespace

extern "C" {

void *radiod_host_fd_add(int fd, const char *name, radiod_fd_callback read_cb,
                         radiod_fd_callback write_cb, radiod_fd_callback close_cb, void *user) {
    if (fd < 0 || watches().count(fd))
        return nullptr;
    try {
        auto w =
            std::make_unique<Watch>(Watch{fd, name ? name : "", read_cb, write_cb, close_cb, user});
        if (read_cb) {
            w->reader = csock_add_fd(fd, w->name.c_str(), on_read, w.get());
            if (!w->reader)
                return nullptr;
        }
        Watch *raw = w.get();
        watches().emplace(fd, std::move(w));
        return raw;
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}

void radiod_host_fd_remove(int fd) {
    std::unique_ptr<Watch> w = take(fd);
    // Outside a pass the watch is freed at once when w goes out of scope; inside one, a snapshot
    // may still point at it.
    if (g_in_pass)
        retire(std::move(w));
}

int radiod_host_fd_request_write(int fd) {
    auto it = watches().find(fd);
    if (it == watches().end())
        return -ENOENT;
    it->second->write_pending = true;
    return 0;
}

int radiod_host_pass(int timeout_ms) {
    if (g_in_pass)
        return -EDEADLK;
    g_in_pass = true;
    int ran = poll_host_watches();
    if (ran >= 0) {
        // If a callback already ran or a write is pending, select only samples: with ran = 1 it is
        // called with 0, not timeout_ms.
        int r = csock_select(ran > 0 || any_write_pending() ? 0 : timeout_ms);
        ran = r < 0 ? r : ran + r;
    }
    g_in_pass = false;
    // Retired watches are freed only after both the poll and the select are over.
    g_removed.clear();
    return ran;
}

size_t radiod_host_watch_count(void) { return watches().size(); }

int radiod_host_is_watched(int fd) { return watches().count(fd) ? 1 : 0; }

int radiod_host_fd_by_name(const char *name) {
    for (const auto &[fd, w] : watches())
        if (name && w->name == name)
            return fd;
    return -1;
}

int radiod_host_write_pending(int fd) {
    auto it = watches().find(fd);
    return it != watches().end() && it->second->write_pending ? 1 : 0;
}

} // extern "C"
