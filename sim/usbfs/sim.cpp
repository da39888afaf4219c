// Simulated usbfs. Each open device file is an eventfd of the simulation's
// own, readable while completed URBs wait to be reaped; poll on it is
// translated to what usbfs reports (writable when a URB can be reaped). One
// model thread completes the submitted URBs in order, per device.
#include <usbfs/sim.h>

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/usbdevice_fs.h>
#include <poll.h>
#include <stdarg.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <sstream>
#include <string_view>
#include <thread>

namespace usbfs_sim {
namespace {

using Clock = std::chrono::steady_clock;
// Paths beginning with this are served by the simulation; all others go to the real calls.
constexpr std::string_view kPrefix = "/proc/bus/usb/";

// The next definitions of the served calls in symbol lookup order. Other files pass through to
// them, and the simulation uses them on its own files without re-entering itself.
struct Real {
    int (*open)(const char *, int, ...);
    ssize_t (*read)(int, void *, size_t);
    int (*ioctl)(int, unsigned long, ...);
    int (*poll)(struct pollfd *, nfds_t, int);
    int (*close)(int);
};

const Real &real() {
    // Looked up once on first use; the initialization of a function-local static runs only once,
    // even across threads.
    static const Real r = [] {
        Real x{};
        x.open = reinterpret_cast<decltype(x.open)>(dlsym(RTLD_NEXT, "open"));
        x.read = reinterpret_cast<decltype(x.read)>(dlsym(RTLD_NEXT, "read"));
        x.ioctl = reinterpret_cast<decltype(x.ioctl)>(dlsym(RTLD_NEXT, "ioctl"));
        x.poll = reinterpret_cast<decltype(x.poll)>(dlsym(RTLD_NEXT, "poll"));
        x.close = reinterpret_cast<decltype(x.close)>(dlsym(RTLD_NEXT, "close"));
        return x;
    }();
    return r;
}

// A submitted URB and the earliest time it may complete: submission time plus the model's
// `delay_us`.
struct Pending {
    usbdevfs_urb *urb;
    Clock::time_point due;
};

// Read from the configuration descriptors; `submit` checks bulk and interrupt URBs against these.
struct Endpoint {
    uint8_t address;
    uint8_t type; // bmAttributes & 3
};

// One open device file, keyed in `State::devices` by its eventfd, which is the descriptor the
// caller holds. It has its own model copy, read `offset` and reap-failure count. `pending` lists
// URBs not yet complete, and `done` lists completed URBs in completion order until reaped.
struct Device {
    std::string path;
    Model model;
    std::vector<Endpoint> endpoints;
    int efd = -1;
    size_t offset = 0;
    unsigned fail_reaps = 0;
    bool readable = false;
    std::deque<Pending> pending;
    std::deque<usbdevfs_urb *> done;
    std::map<uint8_t, std::string> echo; // by endpoint number
};

// `mu` guards all of this, every `Device` included; the model thread holds it while completing
// URBs, and `cv` wakes it when a URB is submitted.
struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::map<std::string, Model> models;
    bool file_loaded = false;
    std::map<int, Device *> devices; // by descriptor
    std::vector<std::string> log;
    int log_fd = -1;
    bool thread_started = false;
    pid_t thread_pid = 0;
};

// Never destroyed: the model thread and late callers outlive static destructors.
State &state() {
    // Heap-allocated and never freed, so it outlives static destructors.
    static State *s = new State;
    return *s;
}

// The caller holds `mu`. The line also goes to the file from USBFS_SIM_LOG when that was opened.
void note(State &s, const std::string &line) {
    s.log.push_back(line);
    if (s.log_fd >= 0) {
        std::string l = line + "\n";
        if (::write(s.log_fd, l.data(), l.size()) < 0) {
            // The log file is for tests only; the request itself goes on.
        }
    }
}

std::string hex8(unsigned v) {
    char b[8];
    // Only the low byte is shown: 0x181 prints as "0x81", which fits in the 8-byte buffer.
    std::snprintf(b, sizeof b, "0x%02x", v & 0xFFu);
    return b;
}

// Runs once, at the first open, even when a file is missing or bad. It uses the real calls so
// these reads do not come back through the served ones.
void load_file(State &s) {
    if (s.file_loaded)
        return;
    s.file_loaded = true;
    // The log opens first so "models unreadable" and "models bad" reach the file too.
    if (const char *logp = std::getenv("USBFS_SIM_LOG"))
        s.log_fd = real().open(logp, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    const char *p = std::getenv("USBFS_SIM_MODELS");
    if (!p)
        return;
    int fd = real().open(p, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        note(s, std::string("models unreadable ") + p);
        return;
    }
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = real().read(fd, buf, sizeof buf)) > 0)
        text.append(buf, static_cast<size_t>(n));
    real().close(fd);
    std::string error;
    // Models parsed before a bad line stay in `s.models`, because `parse_models` writes into the
    // map directly.
    if (!parse_models(text, s.models, &error))
        note(s, "models bad " + error);
}

// Endpoints named by the configuration descriptors, for the submission checks.
std::vector<Endpoint> endpoints_of(const std::string &d) {
    // Skips the 18-byte device descriptor, then steps through descriptors by their first byte
    // (length). Type 5 entries give address and type: 07 05 81 02 ... yields {0x81, 2}.
    std::vector<Endpoint> eps;
    size_t at = d.size() >= 18 ? 18 : d.size();
    while (at + 2 <= d.size()) {
        auto len = static_cast<uint8_t>(d[at]);
        // A length below 2 would not move `at` forward, so the walk stops.
        if (len < 2)
            break;
        if (static_cast<uint8_t>(d[at + 1]) == 5 && at + 4 <= d.size())
            eps.push_back({static_cast<uint8_t>(d[at + 2]), static_cast<uint8_t>(d[at + 3] & 3)});
        at += len;
    }
    return eps;
}

// Descriptor of type 2 number index inside the device file's bytes.
std::string config_descriptor(const std::string &d, unsigned index) {
    // Configurations are stepped over by their little-endian total length in bytes 2 and 3; bytes
    // 20 00 give 32. Empty is returned when the index is past the last one.
    size_t at = 18;
    for (unsigned i = 0; at + 4 <= d.size(); ++i) {
        size_t total = static_cast<uint8_t>(d[at + 2]) | (static_cast<uint8_t>(d[at + 3]) << 8);
        // A total under 9 is shorter than a configuration header and ends the search empty.
        if (total < 9)
            return {};
        if (i == index)
            return d.substr(at, total);
        at += total;
    }
    return {};
}

void mark_readable(Device &d) {
    // `readable` keeps the eventfd counter at 0 or 1, so one write raises it and one read clears
    // it. Every change to `done` is followed by this call.
    bool want = !d.done.empty();
    if (want == d.readable)
        return;
    d.readable = want;
    uint64_t v = 1;
    if (want) {
        if (::write(d.efd, &v, sizeof v) < 0) {
        }
    } else if (real().read(d.efd, &v, sizeof v) < 0) {
    }
}

// Completed URBs are queued in the order they finish, which is the order reaps return them.
void finish(Device &d, usbdevfs_urb *u, int status, int actual) {
    u->status = status;
    u->actual_length = actual;
    d.done.push_back(u);
    mark_readable(d);
}

// Tries to complete u; false when it must wait (echo without data, hold).
bool complete(Device &d, usbdevfs_urb *u) {
    auto *buf = static_cast<uint8_t *>(u->buffer);
    if (u->type == USBDEVFS_URB_TYPE_CONTROL) {
        // The setup packet: bmRequestType, bRequest, then little-endian wValue and wLength. The
        // data phase is clamped to the room after the 8 setup bytes.
        uint8_t type = buf[0], req = buf[1];
        unsigned value = buf[2] | (buf[3] << 8), wlen = buf[6] | (buf[7] << 8);
        unsigned room = static_cast<unsigned>(u->buffer_length) - 8;
        if (wlen > room)
            wlen = room;
        // Checked before anything else, so even descriptor requests stall when their bRequest
        // matches.
        if (d.model.stall_request >= 0 && req == d.model.stall_request) {
            finish(d, u, -EPIPE, 0);
            return true;
        }
        // Host-to-device requests complete at once, reported as taking all wLength bytes.
        if (!(type & 0x80)) {
            finish(d, u, 0, static_cast<int>(wlen));
            return true;
        }
        std::string reply;
        // Standard GET_DESCRIPTOR: the high byte of wValue is the type and the low byte the index.
        // Type 1 gives the first 18 bytes, type 2 a configuration, type 3 a string. A missing or
        // unknown descriptor stalls.
        if (type == 0x80 && req == 6) {
            unsigned kind = value >> 8, index = value & 0xFF;
            if (kind == 1)
                reply = d.model.descriptors.substr(0, 18);
            else if (kind == 2)
                reply = config_descriptor(d.model.descriptors, index);
            else if (kind == 3)
                reply = index == 0 ? std::string("\x04\x03\x09\x04", 4)
                                   : std::string("\x08\x03S\0I\0M\0", 8);
            if (reply.empty()) {
                finish(d, u, -EPIPE, 0);
                return true;
            }
        } else {
            // Any other device-to-host request gets wLength pattern bytes from `fill_byte(0, i)`.
            for (unsigned i = 0; i < wlen; ++i)
                reply.push_back(static_cast<char>(fill_byte(0, i)));
        }
        // Answers are cut to wLength: asking 9 bytes of a 32-byte configuration returns its 9-byte
        // header.
        size_t n = std::min<size_t>(reply.size(), wlen);
        std::memcpy(buf + 8, reply.data(), n);
        finish(d, u, 0, static_cast<int>(n));
        return true;
    }
    uint8_t ep = u->endpoint;
    bool in = ep & 0x80;
    auto it = d.model.endpoints.find(ep);
    // Looked up by the full endpoint byte, direction bit included; unlisted endpoints fill when IN
    // and sink when OUT.
    Mode mode = it != d.model.endpoints.end() ? it->second : (in ? Mode::Fill : Mode::Sink);
    switch (mode) {
    // Stays in `pending` until discarded or the file is closed.
    case Mode::Hold: return false;
    case Mode::Stall: finish(d, u, -EPIPE, 0); return true;
    case Mode::Echo:
        if (in) {
            // Queued by endpoint number alone, so OUT 0x02 feeds IN 0x82. An IN takes up to its
            // buffer length and leaves the rest for the next IN.
            std::string &q = d.echo[ep & 0x0F];
            if (q.empty())
                return false;
            size_t n = std::min<size_t>(q.size(), static_cast<size_t>(u->buffer_length));
            std::memcpy(buf, q.data(), n);
            q.erase(0, n);
            finish(d, u, 0, static_cast<int>(n));
        } else {
            d.echo[ep & 0x0F].append(reinterpret_cast<char *>(buf),
                                     static_cast<size_t>(u->buffer_length));
            finish(d, u, 0, u->buffer_length);
        }
        return true;
    case Mode::Fill:
        // An OUT URB on a Fill endpoint completes with its full length and its buffer untouched.
        if (in)
            for (int i = 0; i < u->buffer_length; ++i)
                buf[i] = fill_byte(ep, static_cast<size_t>(i));
        finish(d, u, 0, u->buffer_length);
        return true;
    // An IN URB on a Sink endpoint completes with 0 bytes.
    case Mode::Sink: finish(d, u, 0, in ? 0 : u->buffer_length); return true;
    }
    return true;
}

// One pass over every device; returns when the next URB falls due.
Clock::time_point run_due(State &s) {
    // The caller holds `mu`. URBs that wait on data or are held add nothing to `next`, so they are
    // retried only after the next submission wakes the thread.
    auto now = Clock::now();
    auto next = Clock::time_point::max();
    for (auto &[fd, d] : s.devices) {
        // An echo IN waits for OUT data that a later URB brings: passes repeat
        // until nothing more completes.
        bool moved = true;
        while (moved) {
            moved = false;
            for (auto it = d->pending.begin(); it != d->pending.end();) {
                // A URB not yet due does not stop later due URBs on the same device from
                // completing.
                if (it->due > now) {
                    next = std::min(next, it->due);
                    ++it;
                } else if (complete(*d, it->urb)) {
                    it = d->pending.erase(it);
                    moved = true;
                } else {
                    ++it;
                }
            }
        }
    }
    return next;
}

// Holds `mu` except while waiting and never returns; a spurious wakeup just runs one more pass.
void model_thread() {
    State &s = state();
    std::unique_lock<std::mutex> lock(s.mu);
    for (;;) {
        auto next = run_due(s);
        if (next == Clock::time_point::max())
            s.cv.wait(lock);
        else
            s.cv.wait_until(lock, next);
    }
}

void start_thread(State &s) {
    // A fork leaves the thread behind: the child starts its own.
    if (s.thread_started && s.thread_pid == getpid())
        return;
    s.thread_started = true;
    s.thread_pid = getpid();
    std::thread(model_thread).detach();
}

// The caller holds `mu`; null means `fd` is not a simulated device file.
Device *device(State &s, int fd) {
    auto it = s.devices.find(fd);
    return it == s.devices.end() ? nullptr : it->second;
}

// Sets `errno` and returns -1, the usual failure form of the served calls.
int fail(int e) {
    errno = e;
    return -1;
}

int sim_open(const char *path, int flags) {
    State &s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    load_file(s);
    // Models are looked up at open time only; the Device keeps a copy, so `set` or `remove`
    // afterwards leaves open files as they are.
    auto it = s.models.find(path);
    if (it == s.models.end()) {
        note(s, std::string("open ") + path + " missing");
        return fail(ENOENT);
    }
    if (it->second.fail & FailOpen) {
        note(s, std::string("open ") + path + " refused");
        return fail(EACCES);
    }
    // The eventfd is the descriptor returned; O_CLOEXEC from the caller becomes EFD_CLOEXEC.
    int efd = eventfd(0, EFD_NONBLOCK | ((flags & O_CLOEXEC) ? EFD_CLOEXEC : 0));
    if (efd < 0)
        return -1;
    auto *d = new Device;
    d->path = path;
    d->model = it->second;
    d->endpoints = endpoints_of(d->model.descriptors);
    d->efd = efd;
    d->fail_reaps = d->model.fail_reaps;
    s.devices[efd] = d;
    start_thread(s);
    note(s, std::string("open ") + path);
    return efd;
}

// Reads the descriptors sequentially, returning 0 at the end. With 50 bytes and `read_limit` 16,
// successive reads give 16, 16, 16, 2, then 0.
ssize_t sim_read(State &s, Device &d, void *buf, size_t n) {
    const std::string &b = d.model.descriptors;
    size_t left = d.offset < b.size() ? b.size() - d.offset : 0;
    size_t k = std::min(n, left);
    if (d.model.read_limit && k > d.model.read_limit)
        k = d.model.read_limit;
    std::memcpy(buf, b.data() + d.offset, k);
    d.offset += k;
    note(s, "read " + std::to_string(n) + " " + std::to_string(k));
    return static_cast<ssize_t>(k);
}

int submit(State &s, Device &d, usbdevfs_urb *u) {
    std::string what = "submit type=" + std::to_string(u->type) + " ep=" + hex8(u->endpoint) +
                       " len=" + std::to_string(u->buffer_length);
    if (d.model.fail & FailSubmit) {
        note(s, what + " refused");
        return fail(ENODEV);
    }
    bool ok = false;
    if (u->type == USBDEVFS_URB_TYPE_CONTROL) {
        // Control URBs need endpoint 0 in either direction and at least the 8 setup bytes. wLength
        // must then fit: wLength 18 needs a 26-byte buffer.
        ok = (u->endpoint & 0x7F) == 0 && u->buffer_length >= 8 && u->buffer;
        if (ok) {
            auto *b = static_cast<uint8_t *>(u->buffer);
            ok = (b[6] | (b[7] << 8)) + 8 <= u->buffer_length;
        }
    } else if (u->type == USBDEVFS_URB_TYPE_BULK || u->type == USBDEVFS_URB_TYPE_INTERRUPT) {
        bool known = false;
        // The address must match an endpoint in the descriptors exactly, direction bit included.
        for (const Endpoint &e : d.endpoints)
            if (e.address == u->endpoint) {
                known = true;
                // As the kernel: a bulk URB on an interrupt endpoint becomes an
                // interrupt URB; an interrupt URB needs an interrupt endpoint.
                ok = u->type == USBDEVFS_URB_TYPE_BULK ? (e.type == 2 || e.type == 3) : e.type == 3;
                if (ok && e.type == 3)
                    u->type = USBDEVFS_URB_TYPE_INTERRUPT;
            }
        if (!known) {
            note(s, what + " bad endpoint");
            return fail(ENOENT);
        }
        // A negative length is rejected; a null buffer passes only with length 0. Other URB types
        // leave `ok` false and get EINVAL.
        ok = ok && u->buffer_length >= 0 && (u->buffer || u->buffer_length == 0);
    }
    if (!ok) {
        note(s, what + " invalid");
        return fail(EINVAL);
    }
    note(s, what);
    // The URB reads as in progress until the model thread completes it; the notify makes the
    // thread run a pass even when the delay is 0.
    u->status = -EINPROGRESS;
    u->actual_length = 0;
    d.pending.push_back({u, Clock::now() + std::chrono::microseconds(d.model.delay_us)});
    s.cv.notify_all();
    return 0;
}

// Only URBs still pending can be discarded; a discarded one completes with -ENOENT and must still
// be reaped.
int discard(State &s, Device &d, usbdevfs_urb *u) {
    std::string what = "discard ep=" + hex8(u ? u->endpoint : 0);
    if (d.model.fail & FailDiscard) {
        note(s, what + " refused");
        return fail(EINVAL);
    }
    for (auto it = d.pending.begin(); it != d.pending.end(); ++it)
        if (it->urb == u) {
            d.pending.erase(it);
            note(s, what);
            finish(d, u, -ENOENT, 0);
            return 0;
        }
    // Finished already (reaped or waiting to be): nothing to discard.
    note(s, what + " not pending");
    return fail(EINVAL);
}

// Reap: blocking waits in poll, which a signal ends whatever SA_RESTART says.
int reap(State &s, std::unique_lock<std::mutex> &lock, int fd, void **out, bool wait) {
    for (;;) {
        Device *d = device(s, fd);
        if (!d)
            return fail(EBADF);
        // Checked before `done`: with `fail_reaps` 2, the first two reaps fail with EIO even when
        // URBs are ready.
        if (d->fail_reaps) {
            --d->fail_reaps;
            note(s, "reap failed");
            return fail(EIO);
        }
        if (!d->done.empty()) {
            usbdevfs_urb *u = d->done.front();
            d->done.pop_front();
            mark_readable(*d);
            note(s, "reap ep=" + hex8(u->endpoint) + " status=" + std::to_string(u->status) +
                        " len=" + std::to_string(u->actual_length));
            *out = u;
            return 0;
        }
        if (!wait)
            return fail(EAGAIN);
        // Waits on the eventfd through the real poll, without the lock, so the model thread can
        // complete URBs; on wakeup the loop checks again.
        struct pollfd p = {d->efd, POLLIN, 0};
        lock.unlock();
        int r = real().poll(&p, 1, -1);
        int e = errno;
        lock.lock();
        if (r < 0 && e == EINTR) {
            note(s, "reap interrupted");
            return fail(EINTR);
        }
    }
}

// Integer-argument requests read through the pointer, and a null pointer reads as 0.
int sim_ioctl(int fd, unsigned long req, void *arg) {
    State &s = state();
    std::unique_lock<std::mutex> lock(s.mu);
    Device *d = device(s, fd);
    if (!d)
        return fail(EBADF);
    auto uint_arg = [&] { return arg ? *static_cast<unsigned *>(arg) : 0u; };
    switch (req) {
    case USBDEVFS_CLAIMINTERFACE:
        note(s,
             "claim " + std::to_string(uint_arg()) + (d->model.fail & FailClaim ? " refused" : ""));
        return d->model.fail & FailClaim ? fail(EBUSY) : 0;
    case USBDEVFS_RELEASEINTERFACE: note(s, "release " + std::to_string(uint_arg())); return 0;
    case USBDEVFS_RESET:
        note(s, std::string("reset") + (d->model.fail & FailReset ? " refused" : ""));
        return d->model.fail & FailReset ? fail(EIO) : 0;
    case USBDEVFS_SETCONFIGURATION: {
        // A null argument reads as -2, which fails the range check below.
        int v = arg ? *static_cast<int *>(arg) : -2;
        note(s,
             "setconfig " + std::to_string(v) + (d->model.fail & FailSetConfig ? " refused" : ""));
        if (d->model.fail & FailSetConfig)
            return fail(EIO);
        // Byte 17 of the device descriptor is the configuration count; with count 1 the values -1,
        // 0 and 1 are accepted.
        unsigned count =
            d->model.descriptors.size() >= 18 ? static_cast<uint8_t>(d->model.descriptors[17]) : 0;
        return v >= -1 && v <= static_cast<int>(count) ? 0 : fail(EINVAL);
    }
    case USBDEVFS_SETINTERFACE: {
        auto *si = static_cast<usbdevfs_setinterface *>(arg);
        note(s, "setinterface " + std::to_string(si ? si->interface : 0) + " " +
                    std::to_string(si ? si->altsetting : 0) +
                    (d->model.fail & FailSetInterface ? " refused" : ""));
        return d->model.fail & FailSetInterface ? fail(EINVAL) : 0;
    }
    case USBDEVFS_CLEAR_HALT:
        note(s,
             "clearhalt " + hex8(uint_arg()) + (d->model.fail & FailClearHalt ? " refused" : ""));
        return d->model.fail & FailClearHalt ? fail(EPIPE) : 0;
    case USBDEVFS_SUBMITURB: return submit(s, *d, static_cast<usbdevfs_urb *>(arg));
    case USBDEVFS_DISCARDURB: return discard(s, *d, static_cast<usbdevfs_urb *>(arg));
    case USBDEVFS_REAPURB:
    case USBDEVFS_REAPURBNDELAY:
        // REAPURB blocks and REAPURBNDELAY does not; the lock is handed over so `reap` can release
        // it while waiting.
        return reap(s, lock, fd, static_cast<void **>(arg), req == USBDEVFS_REAPURB);
    default: note(s, "ioctl unknown " + std::to_string(req)); return fail(ENOTTY);
    }
}

bool is_device_path(const char *path) {
    // A null path is not a device path.
    return path && std::string_view(path).substr(0, kPrefix.size()) == kPrefix;
}

bool is_device(int fd) {
    State &s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    return device(s, fd) != nullptr;
}

} // namespace

// Takes effect for later opens only.
void set(const std::string &path, const Model &m) {
    State &s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    s.models[path] = m;
}

void remove(const std::string &path) {
    State &s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    s.models.erase(path);
}

// Returns a copy taken under the lock.
std::vector<std::string> log() {
    State &s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    return s.log;
}

void clear_log() {
    State &s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    s.log.clear();
}

int open_files() {
    State &s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    return static_cast<int>(s.devices.size());
}

// Counts URBs not yet completed plus completed ones not yet reaped; once reaped a URB no longer
// counts.
int urbs_outstanding() {
    State &s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    size_t n = 0;
    for (auto &[fd, d] : s.devices)
        n += d->pending.size() + d->done.size();
    return static_cast<int>(n);
}

namespace {

// Base 0 accepts decimal, "0x" hex and leading-zero octal. The whole word must be consumed, and
// out-of-range values set ERANGE and are rejected.
bool number(const std::string &w, unsigned long &v) {
    if (w.empty())
        return false;
    char *end = nullptr;
    errno = 0;
    v = std::strtoul(w.c_str(), &end, 0);
    return errno == 0 && end && *end == '\0';
}

} // namespace

// Stops at the first bad line, with the 1-based line number in `*error`; models already parsed
// stay in `out`. Blank lines and those whose first word starts with '#' are skipped.
bool parse_models(const std::string &text, std::map<std::string, Model> &out, std::string *error) {
    std::istringstream lines(text);
    std::string line;
    Model *m = nullptr;
    int no = 0;
    auto bad = [&](const std::string &why) {
        if (error)
            *error = "line " + std::to_string(no) + ": " + why;
        return false;
    };
    static const std::map<std::string, Mode> modes = {{"fill", Mode::Fill},
                                                      {"sink", Mode::Sink},
                                                      {"echo", Mode::Echo},
                                                      {"stall", Mode::Stall},
                                                      {"hold", Mode::Hold}};
    static const std::map<std::string, unsigned> fails = {{"open", FailOpen},
                                                          {"reset", FailReset},
                                                          {"submit", FailSubmit},
                                                          {"discard", FailDiscard},
                                                          {"setinterface", FailSetInterface},
                                                          {"clearhalt", FailClearHalt},
                                                          {"claim", FailClaim},
                                                          {"setconfig", FailSetConfig}};
    while (std::getline(lines, line)) {
        ++no;
        std::istringstream words(line);
        std::string key;
        if (!(words >> key) || key[0] == '#')
            continue;
        if (key == "device") {
            std::string path;
            if (!(words >> path) || !is_device_path(path.c_str()))
                return bad("device needs a path under /proc/bus/usb/");
            // A repeated device line starts that path again from an empty model, discarding what
            // earlier lines set.
            m = &out[path];
            *m = Model{};
            continue;
        }
        if (!m)
            return bad("no device yet");
        std::string w;
        unsigned long v = 0;
        if (key == "bytes") {
            while (words >> w) {
                // Each word must be exactly two hex digits: "12 01" appends 0x12 then 0x01.
                if (w.size() != 2 || !number("0x" + w, v))
                    return bad("bytes are two hex digits each");
                m->descriptors.push_back(static_cast<char>(v));
            }
        } else if (key == "endpoint") {
            std::string mode;
            if (!(words >> w >> mode) || !number(w, v) || v > 0xFF || !modes.count(mode))
                return bad("endpoint EP MODE");
            // A later line for the same endpoint replaces its mode.
            m->endpoints[static_cast<uint8_t>(v)] = modes.at(mode);
        } else if (key == "fail") {
            if (!(words >> w) || !fails.count(w))
                return bad("unknown failure");
            // Failures accumulate as bits across lines.
            m->fail |= fails.at(w);
        } else if (key == "delay-us" || key == "fail-reaps" || key == "read-limit" ||
                   key == "stall-request") {
            // Accepts values up to 0xFFFFFFFF. `stall-request` keeps the low byte only, so 0x106
            // becomes 6.
            if (!(words >> w) || !number(w, v) || v > 0xFFFFFFFFul)
                return bad(key + " needs a number");
            if (key == "delay-us")
                m->delay_us = static_cast<unsigned>(v);
            else if (key == "fail-reaps")
                m->fail_reaps = static_cast<unsigned>(v);
            else if (key == "read-limit")
                m->read_limit = v;
            else
                m->stall_request = static_cast<int>(v & 0xFF);
        } else {
            return bad("unknown word " + key);
        }
    }
    return true;
}

} // namespace usbfs_sim

// ---- the calls served ----

using usbfs_sim::is_device;
using usbfs_sim::is_device_path;
using usbfs_sim::real;

// Exported with default visibility so these definitions can take the place of the C library's when
// preloaded.
#define USBFS_SERVED __attribute__((visibility("default")))

namespace {

int served_open(const char *path, int flags, mode_t mode) {
    if (is_device_path(path))
        return usbfs_sim::sim_open(path, flags);
    return real().open(path, flags, mode);
}

// O_TMPFILE shares bits with O_DIRECTORY, so the whole mask is compared; the mode argument is read
// only when these flags say it was passed.
bool takes_mode(int flags) { return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE; }

} // namespace

extern "C" {

USBFS_SERVED int open(const char *path, int flags, ...) {
    mode_t mode = 0;
    if (takes_mode(flags)) {
        va_list ap;
        va_start(ap, flags);
        mode = va_arg(ap, mode_t);
        va_end(ap);
    }
    return served_open(path, flags, mode);
}

// The same call under its large-file name.
USBFS_SERVED int open64(const char *path, int flags, ...) __attribute__((alias("open")));

// Fortified-build entry points used when no mode is passed; they forward to `open` with the flags
// alone.
USBFS_SERVED int __open_2(const char *path, int flags) { return open(path, flags); }
USBFS_SERVED int __open64_2(const char *path, int flags) { return open(path, flags); }

// The lock is released before the real read, so a blocking read of another file does not hold it.
USBFS_SERVED ssize_t read(int fd, void *buf, size_t n) {
    {
        usbfs_sim::State &s = usbfs_sim::state();
        std::lock_guard<std::mutex> lock(s.mu);
        if (usbfs_sim::Device *d = usbfs_sim::device(s, fd))
            return usbfs_sim::sim_read(s, *d, buf, n);
    }
    return real().read(fd, buf, n);
}

// The buffer-size argument is not checked.
USBFS_SERVED ssize_t __read_chk(int fd, void *buf, size_t n, size_t) { return read(fd, buf, n); }

USBFS_SERVED int ioctl(int fd, unsigned long req, ...) __THROW {
    va_list ap;
    va_start(ap, req);
    // Every request served here takes a pointer, so one pointer argument is read.
    void *arg = va_arg(ap, void *);
    va_end(ap);
    // The lock is taken separately here and in `sim_ioctl`; a file closed in between gets EBADF
    // there.
    if (is_device(fd))
        return usbfs_sim::sim_ioctl(fd, req, arg);
    return real().ioctl(fd, req, arg);
}

// usbfs reports a device file writable while a URB can be reaped; its
// eventfd is readable then.
USBFS_SERVED int poll(struct pollfd *fds, nfds_t n, int timeout) {
    // Calls with no device files pass straight through.
    std::vector<bool> dev(n);
    bool any = false;
    for (nfds_t i = 0; i < n; ++i)
        any |= dev[i] = fds[i].fd >= 0 && is_device(fds[i].fd);
    if (!any)
        return real().poll(fds, n, timeout);
    std::vector<struct pollfd> copy(fds, fds + n);
    for (nfds_t i = 0; i < n; ++i)
        if (dev[i])
            copy[i].events = (fds[i].events & (POLLOUT | POLLWRNORM)) ? POLLIN : 0;
    int r = real().poll(copy.data(), n, timeout);
    int e = errno;
    if (r < 0) {
        errno = e;
        return r;
    }
    int ready = 0;
    for (nfds_t i = 0; i < n; ++i) {
        short rev = copy[i].revents;
        if (dev[i])
            rev = (rev & POLLIN) ? (fds[i].events & (POLLOUT | POLLWRNORM)) : (rev & ~POLLIN);
        fds[i].revents = rev;
        // The count is rebuilt from the translated bits, since an entry can end with none.
        ready += rev != 0;
    }
    return ready;
}

// The size argument is not checked.
USBFS_SERVED int __poll_chk(struct pollfd *fds, nfds_t n, int timeout, size_t) {
    return poll(fds, n, timeout);
}

USBFS_SERVED int close(int fd) {
    {
        usbfs_sim::State &s = usbfs_sim::state();
        std::lock_guard<std::mutex> lock(s.mu);
        // The model thread walks `devices` under the same mutex, so once the entry is erased it
        // never reaches this device's URBs; closing a device file returns 0.
        auto it = s.devices.find(fd);
        if (it != s.devices.end()) {
            usbfs_sim::Device *d = it->second;
            // The kernel drops the file's URBs: none is touched again.
            usbfs_sim::note(s, "close " + d->path + " dropped=" +
                                   std::to_string(d->pending.size() + d->done.size()));
            s.devices.erase(it);
            real().close(d->efd);
            delete d;
            return 0;
        }
    }
    return real().close(fd);
}

} // extern "C"
