/*
 * Loads the plug-in and records every callback it makes into one shared, mutex-guarded list. Host
 * is a singleton: the first get() installs the SIGUSR1 handler, opens the plug-in and finds its
 * allocator. Each callback in the exported table turns into a Completion keyed by the entry or
 * request pointer it names. Tests then read that list with of() and block on the condition
 * variable with wait() or wait_for(). clear() empties the list between tests, so a pointer reused
 * from an earlier test does not satisfy a new wait.
 */
#include "host_harness.h"

#include <dirent.h>
#include <dlfcn.h>
#include <signal.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

using remusb_test::Completion;
using remusb_test::Host;

namespace {

// Callbacks without a status or length record 0 for them, so a reset or unplug always shows status
// 0.
void record(const char *kind, const void *who, int status = 0, int length = 0) {
    Host::get().record(Completion{kind, who, status, length});
}

void PlugResult(DeviceEntry *e, int status) { record("plug", e, status); }
void UnplugResult(DeviceEntry *e) { record("unplug", e); }
void ResetDone(RequestBuffer *r) { record("reset", r); }
void SetConfigDone(RequestBuffer *r, int s) { record("setconfig", r, s); }
void SetInterfaceDone(RequestBuffer *r, int s) { record("setinterface", r, s); }
void ControlDone(RequestBuffer *r, int s, uint16_t n) { record("control", r, s, n); }
void BulkOutDone(RequestBuffer *r, int s, uint16_t n) { record("bulkout", r, s, n); }
void BulkInDone(RequestBuffer *r, int s, uint16_t n) { record("bulkin", r, s, n); }
void IsoOutDone(RequestBuffer *r, int s) { record("isoout", r, s); }
void IsoInDone(RequestBuffer *r, int s, uint16_t, uint16_t n) { record("isoin", r, s, n); }
void EndpointResetDone(RequestBuffer *r, int s) { record("epreset", r, s); }
// The plug-in reaches a request's payload through this, so transfers read and write
// RequestBuffer::data directly.
void *GetRequestData(RequestBuffer *r) { return r->data; }
int LogMessage(LumoDevice *, int, const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    std::vprintf(format, ap);
    va_end(ap);
    return 1;
}

// As lumod: SIGUSR1 only interrupts.
void on_usr1(int) {}

} // namespace

// Aggregate initialisation is positional, so this order must match the field order of
// LumoInterface.
extern "C" LUMO_EXPORT const LumoInterface Interface = {
    PlugResult,        UnplugResult,   ResetDone,  SetConfigDone, SetInterfaceDone,
    ControlDone,       BulkOutDone,    BulkInDone, IsoOutDone,    IsoInDone,
    EndpointResetDone, GetRequestData, LogMessage,
};

namespace remusb_test {

// The local static is built once, thread-safely, on the first call; the plug-in is therefore
// loaded by whichever test calls get() first.
Host &Host::get() {
    static Host h;
    return h;
}

// The default SIGUSR1 action ends the process; the empty handler makes the signal only interrupt
// blocking calls.
Host::Host() {
    struct sigaction sa {};
    sa.sa_handler = on_usr1;
    sa.sa_flags = SA_RESTART; // the reap must end all the same
    sigaction(SIGUSR1, &sa, nullptr);
    // RTLD_NOW resolves every symbol at load, so a host symbol the plug-in lacks aborts here.
    // RTLD_LOCAL keeps the plug-in's symbols out of the global scope, so lookups go through
    // symbol().
    lib_ = dlopen(REMUSB_PLUGIN, RTLD_NOW | RTLD_LOCAL);
    if (!lib_) {
        std::fprintf(stderr, "cannot load %s: %s\n", REMUSB_PLUGIN, dlerror());
        std::abort();
    }
    alloc_ = reinterpret_cast<LumoAllocFn>(dlsym(lib_, LUMO_ALLOC_SYMBOL));
    if (!alloc_)
        std::abort();
}

void *Host::symbol(const char *name) const { return dlsym(lib_, name); }

LumoDevice *Host::alloc(const std::string &path) {
    LumoDevice *d = alloc_();
    if (!d)
        return nullptr;
    d->host = &Interface;
    // The host's copy of the path lives as long as the device.
    d->path = strdup(path.c_str());
    return d;
}

// *status is set to -1 first, so a timeout with no report leaves -1. The first completion recorded
// for entry counts as the plug result, whatever its kind.
LumoDevice *Host::plug(const std::string &path, DeviceEntry *entry, int *status) {
    LumoDevice *d = alloc(path);
    if (status)
        *status = -1;
    if (!d)
        return nullptr;
    const char *own_path = d->path;
    d->LUMODevicePlug(d, entry);
    bool got = wait(entry, 1);
    auto c = of(entry);
    if (!got || c.empty()) {
        return nullptr;
    }
    if (status)
        *status = c[0].status;
    if (c[0].status != 0) {
        // A refused plug gives back the host's copy of the path; the device object is not
        // returned.
        std::free(const_cast<char *>(own_path));
        return nullptr;
    }
    return d;
}

bool Host::unplug(LumoDevice *dev, DeviceEntry *entry) {
    // Completions for entry accumulate. After a plug, before is 1, so the wait needs a second
    // report, the unplug, and is not satisfied by the plug's.
    size_t before = of(entry).size();
    const char *own_path = dev->path;
    dev->LUMODeviceUnplug(dev, entry);
    bool ok = wait(entry, before + 1);
    // On a timeout the path copy stays allocated.
    if (ok)
        std::free(const_cast<char *>(own_path));
    return ok;
}

void Host::record(const Completion &c) {
    std::lock_guard<std::mutex> lock(mu_);
    done_.push_back(c);
    // Every waiter is woken because each one checks its own predicate.
    cv_.notify_all();
}

std::vector<Completion> Host::completions() {
    std::lock_guard<std::mutex> lock(mu_);
    return done_;
}

std::vector<Completion> Host::of(const void *who) {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<Completion> out;
    for (const auto &c : done_)
        if (c.who == who)
            out.push_back(c);
    return out;
}

void Host::clear() {
    std::lock_guard<std::mutex> lock(mu_);
    done_.clear();
}

// The predicate counts the completions for who under the lock and is checked again on each wake.
// The result is false when fewer than n arrive within the limit.
bool Host::wait(const void *who, size_t n, milliseconds limit) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, limit, [&] {
        size_t k = 0;
        for (const auto &c : done_)
            k += c.who == who;
        return k >= n;
    });
}

// pred runs without mu_ held, so it may read state that never notifies cv_, such as simulator
// counters. The loop therefore polls every 2 ms and wakes sooner whenever a completion is
// recorded.
bool Host::wait_for(const std::function<bool()> &pred, milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::unique_lock<std::mutex> lock(mu_);
        cv_.wait_for(lock, milliseconds(2));
    }
    return true;
}

int open_descriptors() {
    int n = 0;
    DIR *d = opendir("/proc/self/fd");
    if (!d)
        return -1;
    while (dirent *e = readdir(d))
        n += e->d_name[0] != '.';
    closedir(d);
    // The "." and ".." entries are skipped. The open directory holds one descriptor of its own,
    // hence the minus one. The result is -1 when /proc/self/fd cannot be opened.
    return n - 1; // the directory's own
}

std::vector<std::string> log_of(const std::vector<std::string> &prefixes) {
    std::vector<std::string> out;
    for (const auto &l : usbfs_sim::log())
        for (const auto &p : prefixes)
            if (l.rfind(p, 0) == 0) {
                out.push_back(l);
                break;
            }
    return out;
}

} // namespace remusb_test
