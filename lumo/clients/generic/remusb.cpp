// libremusb: the plug-in for ordinary USB devices, on usbfs. One thread per
// device opens and resets it, then reaps completed URBs and reports them; the
// operations submit from the host's threads. Only the C library: no
// exceptions, RTTI or operator new. The list helpers and the allocator come
// from the loading process.
#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <lumo/plugin.h>
#include <vekcsock/slab.h>

#include "usbwrap.h"

namespace {

constexpr int kFailed = LUMO_RESULT_FAILED;
constexpr int kNotFound = 0x13;

struct UrbRecord {
    LumoListNode links;
    uint8_t cancelled;
    uint8_t endpoint; // as the host passed it
    RequestBuffer *record;
    struct usbdevfs_urb urb; // usercontext points back here
};

struct Device {
    LumoDevice common;
    int fd; // -1 while not open or once unplugged; read by the thread
    pthread_t thread;
    uint8_t currentConfig;
    uint8_t deviceDescriptor[18];
    LumoListHead urbs;
    DeviceEntry *entry;
    Device *next; // module list
    Device *prev;
    pthread_mutex_t mutex; // guards urbs and the cancelled marks
    uint8_t **configs;
    int wake; // eventfd written by unplug: the thread never misses it
    bool linked;
};

static_assert(offsetof(Device, common) == 0, "the host sees the common part");

pthread_mutex_t g_module_mutex = PTHREAD_MUTEX_INITIALIZER;
Device *g_devices = nullptr; // front of the module list

class Lock {
public:
    explicit Lock(pthread_mutex_t &m) : m_(m) { pthread_mutex_lock(&m_); }
    ~Lock() { pthread_mutex_unlock(&m_); }
    Lock(const Lock &) = delete;
    Lock &operator=(const Lock &) = delete;

private:
    pthread_mutex_t &m_;
};

Device *self(LumoDevice *d) { return reinterpret_cast<Device *>(d); }

int device_fd(const Device *d) { return __atomic_load_n(&d->fd, __ATOMIC_ACQUIRE); }

void unlink_device(Device *d) {
    Lock lock(g_module_mutex);
    if (!d->linked)
        return;
    if (d->prev)
        d->prev->next = d->next;
    else
        g_devices = d->next;
    if (d->next)
        d->next->prev = d->prev;
    d->next = d->prev = nullptr;
    d->linked = false;
}

// Releases the object; a failed plug leaves the module list here too.
void release_device(Device *d) {
    unlink_device(d);
    usbdev_FreeConfig(d->configs);
    if (d->wake >= 0)
        close(d->wake);
    pthread_mutex_destroy(&d->mutex);
    free(d);
}

const uint8_t *config_of(const Device *d, unsigned value) {
    if (!d->configs || value == 0)
        return nullptr;
    for (unsigned i = 0; i + 1 < value; ++i)
        if (!d->configs[i])
            return nullptr;
    return d->configs[value - 1];
}

unsigned interfaces_of(const uint8_t *config) { return config ? config[4] : 0; }

// Claims and releases every interface of a configuration: the kernel then
// unbinds its drivers from them.
void cycle_interfaces(int fd, const uint8_t *config) {
    for (unsigned i = 0; i < interfaces_of(config); ++i) {
        usbdev_ClaimInterface(fd, i);
        usbdev_ReleaseInterface(fd, i);
    }
}

int set_config(Device *d, int fd, uint8_t value) {
    if (value > d->deviceDescriptor[17])
        return -1;
    if (d->currentConfig)
        cycle_interfaces(fd, config_of(d, d->currentConfig));
    int rc = usbdev_SetConfig(fd, value);
    if (rc != 0)
        return rc;
    d->currentConfig = value;
    if (value == 0)
        return 0;
    const uint8_t *config = config_of(d, value);
    for (unsigned i = 0; i < interfaces_of(config); ++i) {
        int claimed = usbdev_ClaimInterface(fd, i);
        // One interface that cannot be had fails the whole configuration.
        if (claimed != 0)
            rc = claimed;
    }
    return rc;
}

bool is_control(uint8_t endpoint) { return (endpoint & 0x30) == 0; }

// The completion that matches how the request was submitted.
void complete(const LumoInterface *host, RequestBuffer *record, uint8_t endpoint, int status,
              uint16_t length) {
    if (is_control(endpoint))
        host->ControlDone(record, status, length);
    else if (endpoint & 0x80)
        host->BulkInDone(record, status, length);
    else
        host->BulkOutDone(record, status, length);
}

enum class Kind { Control, Bulk, Interrupt };

void submit(Device *d, RequestBuffer *record, uint8_t endpoint, Kind kind, uint32_t length,
            uint8_t *data) {
    const LumoInterface *host = d->common.host;
    auto *u = static_cast<UrbRecord *>(malloc(sizeof(UrbRecord)));
    if (!u) {
        complete(host, record, endpoint, kFailed, 0);
        return;
    }
    u->links.next = u->links.prev = nullptr;
    u->cancelled = 0;
    u->endpoint = endpoint;
    u->record = record;
    usbdev_InitUrb(&u->urb, u);
    {
        Lock lock(d->mutex);
        list_add_tail(&d->urbs, u);
    }
    int fd = device_fd(d);
    uint8_t ep = endpoint & 0x8F;
    int rc;
    switch (kind) {
    case Kind::Control: rc = usbdev_Control(fd, &u->urb, ep, data); break;
    case Kind::Interrupt: rc = usbdev_Interrupt(fd, &u->urb, ep, length, data); break;
    default: rc = usbdev_Bulk(fd, &u->urb, ep, length, data); break;
    }
    if (rc != 0) {
        {
            Lock lock(d->mutex);
            list_remove_element(u);
        }
        free(u);
        complete(host, record, endpoint, kFailed, 0);
    }
}

// One reaped URB: unless it was cancelled (and so answered already), its
// request is completed now.
void finish(Device *d, struct usbdevfs_urb *urb, int result) {
    auto *u = static_cast<UrbRecord *>(urb->usercontext);
    bool cancelled;
    {
        Lock lock(d->mutex);
        cancelled = u->cancelled;
        list_remove_element(u);
    }
    if (!cancelled) {
        if (result < 0)
            complete(d->common.host, u->record, u->endpoint, kFailed, 0);
        else
            complete(d->common.host, u->record, u->endpoint, 0, static_cast<uint16_t>(result));
    }
    free(u);
}

// Waits until a URB is done or unplug comes; poll also ends on the signal.
// Unplug's wake-up comes just before it clears the descriptor: the loop may
// go round a few times in between.
void reap_loop(Device *d, int fd) {
    bool device_gone = false;
    while (device_fd(d) >= 0) {
        struct pollfd p[2] = {{d->wake, POLLIN, 0}, {fd, POLLOUT | POLLWRNORM, 0}};
        int r = poll(p, device_gone ? 1 : 2, -1);
        if (device_fd(d) < 0)
            break;
        if (r <= 0)
            continue;
        // A device file in error stays so: only unplug is waited for then.
        if (!device_gone && (p[1].revents & (POLLERR | POLLHUP | POLLNVAL)))
            device_gone = true;
        for (;;) {
            struct usbdevfs_urb *urb = nullptr;
            int result = usbdev_ReceiveNow(fd, &urb);
            // None done (or a failed reap, which takes none): wait again.
            if (!urb)
                break;
            finish(d, urb, result);
        }
    }
}

void *threadgen(void *arg) {
    auto *d = static_cast<Device *>(arg);
    pthread_detach(pthread_self());
    pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, nullptr);
    const LumoInterface *host = d->common.host;
    DeviceEntry *entry = d->entry;

    int fd = usbdev_Open(d->common.path, d->deviceDescriptor, &d->configs);
    if (fd >= 0 && usbdev_Reset(fd) != 0) {
        // The file is not left open behind a failed plug.
        usbdev_Close(fd);
        fd = -1;
    }
    if (fd < 0) {
        release_device(d);
        host->PlugResult(entry, kFailed);
        return nullptr;
    }
    d->common.configDescriptors = d->configs;
    usbdev_SetConfig(fd, 0);
    usbdev_Reset(fd);
    d->currentConfig = 0;
    // Set before the host hears of the plug: unplug may follow at once.
    __atomic_store_n(&d->fd, fd, __ATOMIC_RELEASE);
    host->PlugResult(entry, 0);

    // The thread works on its own copy of the descriptor: unplug clears the
    // object's.
    reap_loop(d, fd);

    for (unsigned i = 0; i < interfaces_of(config_of(d, 1)); ++i)
        usbdev_ReleaseInterface(fd, i);
    usbdev_Close(fd);
    // Closing the file ends the URBs still in flight; their requests belong
    // to the host, which drops them with the device.
    for (;;) {
        UrbRecord *u;
        {
            Lock lock(d->mutex);
            u = reinterpret_cast<UrbRecord *>(d->urbs.head.next);
            if (u == reinterpret_cast<UrbRecord *>(&d->urbs.tail))
                break;
            list_remove_element(u);
        }
        free(u);
    }
    entry = d->entry;
    release_device(d);
    host->UnplugResult(entry);
    return nullptr;
}

// ---- operations ----

void RemusbDevicePlug(LumoDevice *dev, DeviceEntry *entry) {
    Device *d = self(dev);
    d->entry = entry;
    if (pthread_create(&d->thread, nullptr, threadgen, d) != 0) {
        const LumoInterface *host = d->common.host;
        release_device(d);
        host->PlugResult(entry, kFailed);
    }
}

void RemusbDeviceUnplug(LumoDevice *dev, DeviceEntry *entry) {
    Device *d = self(dev);
    unlink_device(d);
    int fd = device_fd(d);
    cycle_interfaces(fd, config_of(d, 1));
    usbdev_SetConfig(fd, 1);
    usbdev_Reset(fd);
    d->entry = entry;
    // The signal and the wake-up go out while the thread cannot have seen
    // the unplug, so never to a thread that ended (and freed the object):
    // once the descriptor reads -1 the object is the thread's.
    pthread_kill(d->thread, SIGUSR1);
    uint64_t one = 1;
    if (write(d->wake, &one, sizeof one) < 0) {
        // An eventfd that takes nothing more is readable already.
    }
    __atomic_store_n(&d->fd, -1, __ATOMIC_RELEASE);
}

void RemusbDeviceReset(LumoDevice *dev, RequestBuffer *record) {
    Device *d = self(dev);
    int fd = device_fd(d);
    set_config(d, fd, 0);
    usbdev_Reset(fd);
    d->common.host->ResetDone(record);
}

void RemusbDeviceSetConfig(LumoDevice *dev, RequestBuffer *record, uint8_t value) {
    Device *d = self(dev);
    int rc = set_config(d, device_fd(d), value);
    if (record)
        d->common.host->SetConfigDone(record, rc != 0 ? kFailed : 0);
}

void RemusbDeviceSetInterface(LumoDevice *dev, RequestBuffer *record, uint8_t interface_number,
                              uint8_t alternate) {
    Device *d = self(dev);
    int rc = usbdev_SetInterface(device_fd(d), interface_number, alternate);
    d->common.host->SetInterfaceDone(record, rc < 0 ? kFailed : 0);
}

void RemusbDeviceControl(LumoDevice *dev, RequestBuffer *record, uint8_t endpoint, uint8_t *setup) {
    submit(self(dev), record, endpoint, Kind::Control, 0, setup);
}

void RemusbDeviceBulkOut(LumoDevice *dev, RequestBuffer *record, uint8_t endpoint, uint32_t length,
                         uint8_t *data) {
    submit(self(dev), record, endpoint, Kind::Bulk, length, data);
}

void RemusbDeviceBulkIn(LumoDevice *dev, RequestBuffer *record, uint8_t endpoint, uint32_t length,
                        uint8_t *data) {
    if (length == 0) {
        dev->host->BulkInDone(record, 0, 0);
        return;
    }
    Kind kind = ((endpoint >> 4) & 3) == 3 ? Kind::Interrupt : Kind::Bulk;
    submit(self(dev), record, endpoint, kind, length, data);
}

void RemusbEndpointReset(LumoDevice *dev, uint8_t endpoint, RequestBuffer *record) {
    Device *d = self(dev);
    int rc = usbdev_ClearHalt(device_fd(d), endpoint & 0x8F);
    d->common.host->EndpointResetDone(record, rc != 0 ? kFailed : 0);
}

int RemusbRequestCancel(LumoDevice *dev, RequestBuffer *record) {
    Device *d = self(dev);
    uint8_t endpoint = 0;
    {
        Lock lock(d->mutex);
        UrbRecord *found = nullptr;
        for (LumoListNode *n = d->urbs.head.next; n != &d->urbs.tail; n = n->next) {
            auto *u = reinterpret_cast<UrbRecord *>(n);
            if (u->record == record) {
                found = u;
                break;
            }
        }
        if (!found)
            return kNotFound;
        found->cancelled = 1;
        if (usbdev_Cancel(device_fd(d), &found->urb) != 0) {
            // Not discarded: the thread completes it as it is.
            found->cancelled = 0;
            return kFailed;
        }
        // Once the mutex is released the thread may reap and free it.
        endpoint = found->endpoint;
    }
    complete(d->common.host, record, endpoint, LUMO_RESULT_CANCELLED, 0);
    return 0;
}

} // namespace

extern "C" {

LUMO_EXPORT LumoDevice *LumoAlloc(void) {
    auto *d = static_cast<Device *>(calloc(1, sizeof(Device)));
    if (!d)
        return nullptr;
    d->wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (d->wake < 0 || pthread_mutex_init(&d->mutex, nullptr) != 0) {
        if (d->wake >= 0)
            close(d->wake);
        free(d);
        return nullptr;
    }
    init_list(&d->urbs);
    d->fd = -1;
    d->common.name = "Generic Device";
    d->common.maxEndpoint = 15;
    d->common.deviceDescriptor = d->deviceDescriptor;
    d->common.LUMODevicePlug = RemusbDevicePlug;
    d->common.LUMODeviceUnplug = RemusbDeviceUnplug;
    d->common.LUMODeviceReset = RemusbDeviceReset;
    d->common.LUMODeviceSetConfig = RemusbDeviceSetConfig;
    d->common.LUMODeviceSetInterface = RemusbDeviceSetInterface;
    d->common.LUMODeviceControl = RemusbDeviceControl;
    d->common.LUMODeviceBulkOut = RemusbDeviceBulkOut;
    d->common.LUMODeviceBulkIn = RemusbDeviceBulkIn;
    d->common.LUMOEndpointReset = RemusbEndpointReset;
    d->common.LUMORequestCancel = RemusbRequestCancel;
    Lock lock(g_module_mutex);
    d->next = g_devices;
    if (g_devices)
        g_devices->prev = d;
    g_devices = d;
    d->linked = true;
    return &d->common;
}

// The same entry point under the plug-in's own name.
LUMO_EXPORT LumoDevice *RemusbAlloc(void) { return LumoAlloc(); }

} // extern "C"
