// Descriptors and stream connections in the select loop.
#include <vekcsock/csock.h>
#include <vekcsock/vekcsock_test.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>

#include "internal.h"
#include "loop.h"
#include "shared_clock.h"

using vekcsock::Loop;

namespace {

constexpr const char *kTag = "csock";
// csock_bwrite refuses a write with -ENOBUFS when the bytes already queued plus the new ones would
// pass this limit of 1,048,576 bytes, and it appends nothing in that case.
constexpr size_t kQueueLimit = 1u << 20;
// Thirty seconds in nanoseconds. csock_connect arms this as a one-shot timer, and fail_connect
// reports ETIMEDOUT if the watch has not settled the attempt by then.
constexpr uint64_t kConnectTimeoutNs = 30ull * 1000000000u;

} // namespace

// One handle type serves two uses. Kind::Fd carries a caller's descriptor and read_cb.
// Kind::Connection is a stream socket that goes from Connecting to Connected to Closed and uses
// the four connection callbacks. The handle pointer is also the key of its loop timer.
struct csock {
    enum class Kind { Fd, Connection };
    enum class State { Connecting, Connected, Closed };

    Kind kind;
    int fd = -1;
    Loop::Watch *watch = nullptr;
    void *cbdata = nullptr;
    // Connections start out Connecting, while csock_add_fd sets its handles to Connected at once.
    State state = State::Connecting;

    csock_fd_callback read_cb = nullptr;

    csock_connected_callback connected = nullptr;
    csock_failed_callback failed = nullptr;
    csock_data_callback dataready = nullptr;
    csock_close_callback closed = nullptr;
    int pending_error = 0; // connection attempt or send failure, handled from the loop
    bool ended = false; // csock_getdata saw the end
    // The bytes before queue_pos have already been sent. flush resets or compacts the buffer, so
    // queued() is the unsent remainder.
    std::string queue; // bytes not yet taken by the peer
    size_t queue_pos = 0;

    explicit csock(Kind k) : kind(k) {}
    size_t queued() const { return queue.size() - queue_pos; }
};

namespace {

// Deletion goes through the loop's later queue, so code still on the stack for this handle can
// read c->state after the close. on_connection_event does this after dataready returns.
void release(csock *c) {
    Loop::get().later([c] { vekcsock::slab_delete(c); });
}

// Cancels the timer keyed by c, removes the watch and closes the descriptor. The fields are reset,
// so a second call does nothing, and a caller that sets fd to -1 first keeps its descriptor open.
void drop_socket(csock *c) {
    Loop &loop = Loop::get();
    loop.timer_cancel(c);
    if (c->watch)
        loop.unwatch(c->watch);
    c->watch = nullptr;
    if (c->fd >= 0)
        close(c->fd);
    c->fd = -1;
}

// While connecting, only writability matters, because a non-blocking connect completes by becoming
// writable. After that, POLLIN is asked for only when a reader is set. POLLOUT is asked for while
// bytes wait or an error is pending, so the loop wakes and on_connection_event can end the
// connection.
short wanted_events(const csock *c) {
    if (c->state == csock::State::Connecting)
        return POLLOUT;
    short ev = 0;
    if (c->dataready)
        ev |= POLLIN;
    if (c->queued() || c->pending_error)
        ev |= POLLOUT;
    return ev;
}

// Must follow any change to dataready, the queue or pending_error, or the loop keeps polling for
// the old set.
void update_events(csock *c) {
    if (c->watch)
        Loop::get().set_events(c->watch, wanted_events(c));
}

// The end of an established connection: closed() once, then the handle goes.
void end_connection(csock *c) {
    // The guard makes the end idempotent, so closed() runs once even when csock_close is called
    // from inside a callback.
    if (c->state == csock::State::Closed)
        return;
    // The state is set before the callback, so a reentrant csock_close or end_connection returns
    // early.
    c->state = csock::State::Closed;
    drop_socket(c);
    if (vekcsock::debug_on(vekcsock::kDebugCsock))
        vekcsock::logf("csock", "connection %p closed", c);
    if (c->closed)
        c->closed(c, c->cbdata);
    release(c);
}

// Only an attempt that is still Connecting reports, so the timeout timer and the watch cannot both
// call failed().
void fail_connect(csock *c, int err) {
    if (c->state != csock::State::Connecting)
        return;
    c->state = csock::State::Closed;
    drop_socket(c);
    if (vekcsock::debug_on(vekcsock::kDebugCsock))
        vekcsock::logf("csock", "connection %p failed: %s", c, std::strerror(err));
    if (c->failed)
        c->failed(c, c->cbdata);
    release(c);
}

// Sends queued bytes the peer takes without waiting; false when the connection broke.
bool flush(csock *c) {
    // MSG_NOSIGNAL turns a vanished peer into an EPIPE error instead of SIGPIPE. MSG_DONTWAIT lets
    // a full socket buffer stop the loop with the rest kept queued.
    while (c->queued()) {
        ssize_t n =
            send(c->fd, c->queue.data() + c->queue_pos, c->queued(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                break;
            c->pending_error = errno;
            return false;
        }
        c->queue_pos += static_cast<size_t>(n);
    }
    if (!c->queued()) {
        c->queue.clear();
        c->queue_pos = 0;
    } else if (c->queue_pos > (64u << 10) && c->queue_pos > c->queue.size() / 2) {
        c->queue.erase(0, c->queue_pos);
        c->queue_pos = 0;
    }
    return true;
}

void on_connected(csock *c) {
    // Cancels the connect timeout before the callback, so it cannot fail a connection that is
    // already open.
    Loop::get().timer_cancel(c);
    c->state = csock::State::Connected;
    update_events(c);
    if (vekcsock::debug_on(vekcsock::kDebugCsock))
        vekcsock::logf("csock", "connection %p established", c);
    // A negative return refuses the connection. It then ends as a closed connection, so closed()
    // (if csock_connection set one) runs, not failed().
    if (c->connected(c, c->cbdata) < 0)
        end_connection(c);
}

void on_connection_event(csock *c, short rev) {
    if (c->state == csock::State::Closed)
        return;
    if (c->state == csock::State::Connecting) {
        int err = 0;
        socklen_t len = sizeof err;
        // SO_ERROR holds the outcome of the non-blocking connect. A hangup or error event with no
        // stored error is still treated as refused.
        if (getsockopt(c->fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0)
            err = errno;
        if (!err && (rev & (POLLERR | POLLHUP)))
            err = ECONNREFUSED;
        if (err)
            fail_connect(c, err);
        else
            on_connected(c);
        return;
    }
    // flush failed inside csock_bwrite, and POLLOUT was asked for, so the end is reported here
    // from the loop rather than inside the write call.
    if (c->pending_error) {
        end_connection(c);
        return;
    }
    if (rev & POLLOUT) {
        if (!flush(c)) {
            end_connection(c);
            return;
        }
        update_events(c);
    }
    if (rev & (POLLIN | POLLHUP | POLLERR)) {
        if (!c->dataready) {
            // Nobody reads: only an end of the connection matters.
            if (rev & (POLLHUP | POLLERR))
                end_connection(c);
            return;
        }
        char probe;
        // Peeking one byte without consuming it tells end of stream (0) apart from waiting data,
        // and csock_getdata inside dataready still gets that byte.
        ssize_t n = recv(c->fd, &probe, 1, MSG_PEEK | MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
            end_connection(c);
            return;
        }
        // A would-block or interrupted peek is a spurious wakeup, so the next event is awaited.
        if (n < 0)
            return;
        int r = c->dataready(c, c->cbdata);
        if (c->state == csock::State::Closed)
            return; // closed inside the callback
        // The reader ends the connection either by returning a negative value or by having
        // csock_getdata reach the end.
        if (r < 0 || c->ended)
            end_connection(c);
    }
}

} // namespace

extern "C" {

// Runs one pass of the shared loop, waiting at most timeout_ms, and returns what run_once returns.
int csock_select(int timeout_ms) { return Loop::get().run_once(timeout_ms); }

// The loop calls read_cb with the descriptor and context each time it is readable. The event bits
// are ignored, and the descriptor stays the caller's.
csock *csock_add_fd(int fd, const char *name, csock_fd_callback read_cb, void *context) {
    if (fd < 0 || !read_cb)
        return nullptr;
    auto *c = vekcsock::slab_new<csock>(kTag, __LINE__, csock::Kind::Fd);
    if (!c)
        return nullptr;
    c->fd = fd;
    c->read_cb = read_cb;
    c->cbdata = context;
    c->state = csock::State::Connected;
    c->watch = Loop::get().watch(fd, name, POLLIN, [c](short) { c->read_cb(c->fd, c->cbdata); });
    if (!c->watch) {
        vekcsock::slab_delete(c);
        return nullptr;
    }
    return c;
}

csock *csock_connect(const sockaddr *addr, socklen_t addrlen, csock_connected_callback connected,
                     csock_failed_callback failed, void *cbdata) {
    // addrlen must at least cover the family field that is read next.
    if (!addr || !connected || addrlen < sizeof(sa_family_t))
        return nullptr;
    int family = addr->sa_family;
    if (family != AF_INET && family != AF_INET6 && family != AF_UNIX)
        return nullptr;
    auto *c = vekcsock::slab_new<csock>(kTag, __LINE__, csock::Kind::Connection);
    if (!c)
        return nullptr;
    c->connected = connected;
    c->failed = failed;
    c->cbdata = cbdata;
    // The socket is non-blocking, so connect returns EINPROGRESS and the outcome arrives through
    // POLLOUT on the watch.
    c->fd = socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (c->fd < 0) {
        vekcsock::slab_delete(c);
        return nullptr;
    }
    Loop &loop = Loop::get();
    c->watch =
        loop.watch(c->fd, "connection", POLLOUT, [c](short rev) { on_connection_event(c, rev); });
    if (!c->watch) {
        close(c->fd);
        vekcsock::slab_delete(c);
        return nullptr;
    }
    int r;
    do {
        r = ::connect(c->fd, addr, addrlen);
    } while (r != 0 && errno == EINTR);
    int err = r == 0 ? 0 : errno;
    bool ok;
    if (r == 0 || err == EINPROGRESS) {
        // Established or under way: the watch reports it.
        ok = loop.timer_set(c, vekcsock::now_ns() + kConnectTimeoutNs, 0,
                            [c] { fail_connect(c, ETIMEDOUT); });
    } else {
        // Refused at once (or a Unix listener with a full backlog): reported
        // from the loop like any other outcome.
        loop.set_events(c->watch, 0);
        // A failure at once is delivered by a timer due now, so failed() never runs before the
        // caller holds the handle. Events are set to 0 so the watch does not also report it.
        ok = loop.timer_set(c, vekcsock::now_ns(), 0, [c, err] { fail_connect(c, err); });
    }
    // If no timer could be armed, the handle is undone here, and no callback ever runs for it.
    if (!ok) {
        drop_socket(c);
        vekcsock::slab_delete(c);
        return nullptr;
    }
    return c;
}

// Installs the reader and close callbacks, either while still connecting or from inside
// connected(). With a null dataready only hangups end the connection, and incoming data is left
// unread.
int csock_connection(csock *c, csock_data_callback dataready, csock_close_callback closed) {
    if (!c || c->kind != csock::Kind::Connection || c->state == csock::State::Closed)
        return -1;
    c->dataready = dataready;
    c->closed = closed;
    update_events(c);
    return 0;
}

// Returns the bytes read, 0 when nothing is waiting or buf or size is empty, and -1 at the end or
// on an error. Once ended stays set, every later call returns -1.
int csock_getdata(csock *c, void *buf, size_t size) {
    if (!c || c->kind != csock::Kind::Connection || c->state != csock::State::Connected || c->ended)
        return -1;
    if (!buf || !size)
        return 0;
    // The size is capped so the count returned fits in an int.
    if (size > static_cast<size_t>(INT32_MAX))
        size = INT32_MAX;
    for (;;) {
        ssize_t n = recv(c->fd, buf, size, MSG_DONTWAIT);
        if (n > 0)
            return static_cast<int>(n);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return 0;
        // Both an orderly end (n == 0) and a hard receive error mark the stream ended.
        c->ended = true;
        return -1;
    }
}

// Returns len once all of it is sent or queued, or a negative errno. For example, with 921,600
// bytes queued, a 204,800-byte write totals 1,126,400, which is over the limit, so the call
// returns -ENOBUFS.
int csock_bwrite(csock *c, const void *data, size_t len) {
    if (!c || c->kind != csock::Kind::Connection || (!data && len))
        return -EINVAL;
    if (c->state != csock::State::Connected)
        return -ENOTCONN;
    // A send failure sticks: every later write returns it until the loop ends the connection.
    if (c->pending_error)
        return -c->pending_error;
    if (len > static_cast<size_t>(INT32_MAX) || c->queued() + len > kQueueLimit)
        return -ENOBUFS;
    if (!len)
        return 0;
    try {
        c->queue.append(static_cast<const char *>(data), len);
    } catch (const std::bad_alloc &) {
        return -ENOMEM;
    }
    if (!flush(c)) {
        // Not sent; the loop reports the end through closed().
        c->queue.clear();
        c->queue_pos = 0;
        // POLLOUT stays wanted because pending_error is set, so the next pass ends the connection.
        update_events(c);
        return -c->pending_error;
    }
    update_events(c);
    return static_cast<int>(len);
}

// Only replaces the context passed to later callbacks. The kind and state are not checked.
int csock_change_cbdata(csock *c, void *cbdata) {
    if (!c)
        return -1;
    c->cbdata = cbdata;
    return 0;
}

// A connecting handle is dropped without any callback, while a connected one ends through
// end_connection, which runs closed().
void csock_close(csock *c) {
    if (!c || c->state == csock::State::Closed)
        return;
    if (c->kind == csock::Kind::Fd) {
        // The descriptor is the caller's: it only leaves the loop.
        c->state = csock::State::Closed;
        // The fd is cleared first so drop_socket does not close the caller's descriptor.
        c->fd = -1;
        drop_socket(c);
        release(c);
        return;
    }
    if (c->state == csock::State::Connecting) {
        // No outcome is reported for an attempt the caller gave up.
        c->state = csock::State::Closed;
        drop_socket(c);
        release(c);
        return;
    }
    // There is one last non-blocking flush. Bytes the peer does not take at once go away with the
    // socket.
    if (c->queued() && !c->pending_error)
        flush(c);
    end_connection(c);
}

// Accepts only IPv4 text that inet_pton parses. addr may be null to just check the text.
int csock_str2inaddr(const char *text, in_addr *addr) {
    if (!text)
        return -1;
    in_addr a{};
    if (inet_pton(AF_INET, text, &a) != 1)
        return -1;
    if (addr)
        *addr = a;
    return 0;
}

size_t csock_test_watch_count(void) { return Loop::get().watch_count(); }

void csock_test_clock_install(uint64_t start_ms) {
    vekcsock::test_clock_install(start_ms * 1000000u);
}

// Steps the shared clock when no local test clock is installed and this process can step it.
// Otherwise it steps the local one.
void csock_test_clock_step(uint64_t ms) {
    if (!vekcsock::test_clock_active() && vekcsock::shared_clock::stepper())
        vekcsock::shared_clock::step(ms * 1000000u);
    else
        vekcsock::test_clock_step(ms * 1000000u);
}

// Moves the installed test clock from one due time to the next, up to ms ahead, running a pass at
// each and adding up run_once's counts. For example, with ms=100 and timers due at +30 and +70,
// the clock steps 30, then 40, then 30, with a pass after each step.
int csock_test_clock_run(uint64_t ms) {
    if (!vekcsock::test_clock_active())
        return -EINVAL;
    Loop &loop = Loop::get();
    uint64_t end = vekcsock::now_ns() + ms * 1000000u;
    int ran = 0;
    for (;;) {
        uint64_t now = vekcsock::now_ns();
        uint64_t next = loop.next_due();
        uint64_t to = next < end ? next : end;
        if (to > now)
            vekcsock::test_clock_step(to - now);
        int r = loop.run_once(0);
        if (r < 0)
            return r;
        ran += r;
        // The loop stops only at the end time with nothing else due by then, so timers that
        // callbacks set inside the window also run.
        if (to >= end && loop.next_due() > end)
            break;
    }
    return ran;
}

void csock_test_clock_restore(void) { vekcsock::test_clock_restore(); }

uint64_t csock_test_clock_now_ms(void) { return vekcsock::now_ns() / 1000000u; }

int csock_test_clock_share(const char *path, uint64_t start_ms) {
    return vekcsock::shared_clock::share(path, start_ms * 1000000u);
}

void csock_test_clock_unshare(void) { vekcsock::shared_clock::unshare(); }

int csock_test_clock_settle(unsigned loops, int timeout_ms) {
    return static_cast<int>(vekcsock::shared_clock::settle(loops, timeout_ms, nullptr));
}

int csock_test_clock_advance(uint64_t ms, unsigned loops, int timeout_ms) {
    int64_t r = vekcsock::shared_clock::advance(ms * 1000000u, loops, timeout_ms);
    // The count is clamped to INT_MAX so it fits the int return.
    return r > INT_MAX ? INT_MAX : static_cast<int>(r);
}

unsigned csock_test_clock_loops(void) { return vekcsock::shared_clock::live_participants(); }

int csock_test_clock_poll(struct pollfd *fds, unsigned long nfds, int timeout_ms) {
    return vekcsock::shared_clock::poll_participant(fds, static_cast<nfds_t>(nfds), timeout_ms);
}

} // extern "C"
