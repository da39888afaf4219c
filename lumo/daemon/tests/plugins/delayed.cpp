// Test plug-in that completes every operation on its own device thread after
// a short delay. Its records and device objects come from the host's
// allocator and lists, which resolve from the daemon's process.
//
// Test hooks: delayed_hold(1) keeps completions back until delayed_hold(0);
// delayed_started() counts operations handed to the plug-in;
// delayed_slow_ep_ms(ms) sets how long a chunk on TEST_SLOW_EP takes.
//
// Bulk-in on TEST_HELD_EP and TEST_STUBBORN_EP completes the first chunk of a
// transfer and keeps every later one back: on the first until it is
// cancelled (the cancel is accepted), on the second until a cancel is asked,
// which it refuses before completing the chunk with its data. A transfer ends
// for the plug-in with a chunk shorter than 8192 bytes or a cancel, so one of
// a whole number of chunks would keep the next one's first chunk back. A device whose
// path ends in TEST_SLOW_PLUG_SUFFIX takes TEST_SLOW_PLUG_MS to plug, and a
// chunk on TEST_SLOW_EP takes TEST_SLOW_EP_MS, so a backlog builds up. Plug
// (begun and done), device reset and unplug are logged through the host
// ("plugging", "plugged", "reset", "unplugged").
#include <lumo/plugin.h>
#include <vekcsock/slab.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "descriptors.h"

namespace {

constexpr auto kDelay = std::chrono::microseconds(2000);
std::atomic<unsigned> g_slow_ep_ms{TEST_SLOW_EP_MS};

enum Kind { kPlug, kReset, kSetConfig, kSetInterface, kControl, kBulkOut, kBulkIn, kEndpointReset };

struct Job {
    LumoListNode links;
    Kind kind;
    RequestBuffer *record;
    uint8_t ep;
    uint32_t len;
    uint8_t *data;
    int status;
    bool held; // kept back until a cancel lets it go
};

struct Device {
    LumoDevice base;
    std::mutex mu;
    std::condition_variable cv;
    LumoListHead jobs;
    bool stop = false;
    DeviceEntry *entry = nullptr;
    RequestBuffer *lastBulkIn[2] = {nullptr, nullptr}; // held endpoints' transfers
};

std::atomic<bool> g_hold{false};
std::atomic<int> g_started{0};

// Device threads are joined when the library is unloaded, so no thread can
// still run in its code then; those of unplugged devices at the next plug.
struct Threads {
    struct Worker {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    std::mutex mu;
    std::vector<Worker> all;
    void reap_locked() {
        for (auto it = all.begin(); it != all.end();) {
            if (*it->done) {
                it->thread.join();
                it = all.erase(it);
            } else {
                ++it;
            }
        }
    }
    ~Threads() {
        for (auto &w : all)
            if (w.thread.joinable())
                w.thread.join();
    }
} g_threads;

Device *dev_of(LumoDevice *d) { return reinterpret_cast<Device *>(d); }

void complete(const LumoInterface *host, Job *j) {
    switch (j->kind) {
    case kPlug: break;
    case kReset: host->ResetDone(j->record); break;
    case kSetConfig: host->SetConfigDone(j->record, j->status); break;
    case kSetInterface: host->SetInterfaceDone(j->record, j->status); break;
    case kControl: host->ControlDone(j->record, j->status, static_cast<uint16_t>(j->len)); break;
    case kBulkOut:
        host->BulkOutDone(j->record, j->status, static_cast<uint16_t>(j->status ? 0 : j->len));
        break;
    case kBulkIn:
        host->BulkInDone(j->record, j->status, static_cast<uint16_t>(j->status ? 0 : j->len));
        break;
    case kEndpointReset: host->EndpointResetDone(j->record, j->status); break;
    }
}

bool slow_plug(const char *path) {
    size_t n = std::strlen(path), k = std::strlen(TEST_SLOW_PLUG_SUFFIX);
    return n >= k && std::strcmp(path + n - k, TEST_SLOW_PLUG_SUFFIX) == 0;
}

// The transfer on a held endpoint is over (caller holds d->mu).
void forget_transfer(Device *d, uint8_t ep) {
    if (ep == TEST_HELD_EP || ep == TEST_STUBBORN_EP)
        d->lastBulkIn[ep == TEST_STUBBORN_EP] = nullptr;
}

// The first job that may run now.
Job *next_job(Device *d) {
    for (auto *j = static_cast<Job *>(list_first_element(&d->jobs)); j;
         j = static_cast<Job *>(list_next_element(j)))
        if (!j->held)
            return j;
    return nullptr;
}

void run(Device *d) {
    const LumoInterface *host = d->base.host;
    host->LogMessage(&d->base, 0, "plugging\n");
    std::this_thread::sleep_for(
        slow_plug(d->base.path) ? std::chrono::milliseconds(TEST_SLOW_PLUG_MS) : kDelay);
    host->LogMessage(&d->base, 0, "plugged\n");
    host->PlugResult(d->entry, 0);
    for (;;) {
        Job *j = nullptr;
        {
            std::unique_lock lock(d->mu);
            for (;;) {
                if (d->stop)
                    break;
                if (!g_hold && (j = next_job(d)))
                    break;
                d->cv.wait_for(lock, std::chrono::milliseconds(1));
            }
            if (d->stop)
                break;
            list_remove_element(j);
            if (j->kind == kBulkIn && j->len < 8192)
                forget_transfer(d, j->ep);
        }
        bool slow = j->kind == kBulkIn && j->ep == TEST_SLOW_EP;
        const std::chrono::microseconds wait =
            slow ? std::chrono::milliseconds(g_slow_ep_ms.load()) : kDelay;
        std::this_thread::sleep_for(wait);
        if (j->kind == kBulkIn && j->status == 0)
            for (uint32_t i = 0; i < j->len; ++i)
                j->data[i] = test_in_byte(j->ep, i);
        if (j->kind == kReset)
            host->LogMessage(&d->base, 0, "reset\n");
        complete(host, j);
        slab_cbcontext_free(j);
    }
    // Unplugged: what is left is never completed; the host retires it.
    {
        std::lock_guard lock(d->mu);
        while (void *j = list_first_element(&d->jobs)) {
            list_remove_element(j);
            slab_cbcontext_free(j);
        }
    }
    DeviceEntry *entry = d->entry;
    host->LogMessage(&d->base, 0, "unplugged\n");
    d->~Device();
    slab_cbcontext_free(d);
    host->UnplugResult(entry);
}

void add(LumoDevice *ld, Kind kind, RequestBuffer *r, uint8_t ep = 0, uint32_t len = 0,
         uint8_t *data = nullptr, int status = 0, bool held = false) {
    Device *d = dev_of(ld);
    auto *j = static_cast<Job *>(slab_dmalloc(sizeof(Job), "delayed", __LINE__));
    if (!j)
        return;
    std::memset(j, 0, sizeof *j);
    j->kind = kind;
    j->record = r;
    j->ep = ep;
    j->len = len;
    j->data = data;
    j->status = status;
    j->held = held;
    ++g_started;
    std::lock_guard lock(d->mu);
    list_add_tail(&d->jobs, j);
    d->cv.notify_all();
}

void plug(LumoDevice *ld, DeviceEntry *e) {
    Device *d = dev_of(ld);
    d->entry = e;
    std::lock_guard lock(g_threads.mu);
    g_threads.reap_locked();
    auto done = std::make_shared<std::atomic<bool>>(false);
    g_threads.all.push_back({std::thread([d, done] {
                                 run(d);
                                 *done = true;
                             }),
                             done});
}

void unplug(LumoDevice *ld, DeviceEntry *e) {
    Device *d = dev_of(ld);
    std::lock_guard lock(d->mu);
    d->entry = e;
    d->stop = true;
    d->cv.notify_all();
}

void reset(LumoDevice *d, RequestBuffer *r) { add(d, kReset, r); }
void set_config(LumoDevice *d, RequestBuffer *r, uint8_t v) {
    add(d, kSetConfig, r, 0, 0, nullptr, v <= 1 ? 0 : 0x11);
}
void set_interface(LumoDevice *d, RequestBuffer *r, uint8_t, uint8_t) { add(d, kSetInterface, r); }
void control(LumoDevice *d, RequestBuffer *r, uint8_t ep, uint8_t *setup) {
    uint16_t wLength = static_cast<uint16_t>(setup[6] | (setup[7] << 8));
    if (setup[0] & 0x80) {
        auto *data = static_cast<uint8_t *>(d->host->GetRequestData(r));
        for (uint32_t i = 0; i < wLength; ++i)
            data[i] = test_in_byte(ep, i);
    }
    add(d, kControl, r, ep, wLength);
}
void bulk_out(LumoDevice *d, RequestBuffer *r, uint8_t ep, uint32_t len, uint8_t *data) {
    add(d, kBulkOut, r, ep, len, data, len > 0 && data[0] == TEST_FAIL_BYTE ? 0x11 : 0);
}
void bulk_in(LumoDevice *ld, RequestBuffer *r, uint8_t ep, uint32_t len, uint8_t *data) {
    if (ep == TEST_SHORT_EP && len > TEST_SHORT_LEN)
        len = TEST_SHORT_LEN;
    bool held = false;
    if (ep == TEST_HELD_EP || ep == TEST_STUBBORN_EP) {
        Device *d = dev_of(ld);
        std::lock_guard lock(d->mu);
        RequestBuffer *&last = d->lastBulkIn[ep == TEST_STUBBORN_EP];
        held = last == r; // a later chunk of the same transfer
        last = r;
    }
    add(ld, kBulkIn, r, ep, len, data, 0, held);
}
void endpoint_reset(LumoDevice *d, uint8_t ep, RequestBuffer *r) { add(d, kEndpointReset, r, ep); }

// A transfer still waiting is completed at once as cancelled; one kept back
// on the stubborn endpoint is let go instead and the cancel refused.
int cancel(LumoDevice *ld, RequestBuffer *r) {
    Device *d = dev_of(ld);
    Job *found = nullptr;
    {
        std::lock_guard lock(d->mu);
        for (auto *j = static_cast<Job *>(list_first_element(&d->jobs)); j;
             j = static_cast<Job *>(list_next_element(j)))
            if (j->record == r && j->kind >= kControl) {
                found = j;
                break;
            }
        if (found && found->kind == kBulkIn)
            forget_transfer(d, found->ep);
        if (found && found->held && found->ep == TEST_STUBBORN_EP) {
            found->held = false;
            d->cv.notify_all();
            return 0x13;
        }
        if (found)
            list_remove_element(found);
    }
    if (!found)
        return 0x13;
    found->status = LUMO_RESULT_CANCELLED;
    found->len = 0;
    complete(ld->host, found);
    slab_cbcontext_free(found);
    return 0;
}

} // namespace

extern "C" LUMO_EXPORT void delayed_hold(int on) { g_hold = on != 0; }
extern "C" LUMO_EXPORT int delayed_started(void) { return g_started; }
extern "C" LUMO_EXPORT void delayed_slow_ep_ms(unsigned ms) { g_slow_ep_ms = ms; }

extern "C" LUMO_EXPORT LumoDevice *LumoAlloc(void) {
    void *mem = slab_dmalloc(sizeof(Device), "delayed", __LINE__);
    if (!mem)
        return nullptr;
    std::memset(mem, 0, sizeof(Device));
    auto *d = new (mem) Device;
    init_list(&d->jobs);
    LumoDevice *b = &d->base;
    b->name = "Delayed Device";
    b->maxEndpoint = 15;
    b->deviceDescriptor = kTestDeviceDescriptor;
    b->configDescriptors = kTestConfigs;
    b->LUMODevicePlug = plug;
    b->LUMODeviceUnplug = unplug;
    b->LUMODeviceReset = reset;
    b->LUMODeviceSetConfig = set_config;
    b->LUMODeviceSetInterface = set_interface;
    b->LUMODeviceControl = control;
    b->LUMODeviceBulkOut = bulk_out;
    b->LUMODeviceBulkIn = bulk_in;
    b->LUMOEndpointReset = endpoint_reset;
    b->LUMORequestCancel = cancel;
    return b;
}
