// Client libraries: loading plug-ins at run time, making, plugging and
// unplugging their device objects, and the registry of plugged devices.
#include "clients.h"

#include "notify.h"

#include <vekcsock/slab.h>

#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

namespace {

// Tag passed with __LINE__ to each slab allocation in this file.
constexpr const char *kTag = "lumo/daemon/clients";

// The library list holds each library's own device list. deviceCount rises in plugDevice and falls
// in UnplugResult or in PlugResult's failure path. The mutex guards all three.
struct Registry {
    std::mutex mutex;
    LumoListHead libraries;
    int deviceCount = 0;
    Registry() { init_list(&libraries); }
};

// Created on first use and never deleted, so the registry stays valid for any caller at any time.
Registry &reg() {
    static Registry *r = new Registry;
    return *r;
}

using Lock = std::lock_guard<std::mutex>;

ClientLibrary *next_library(ClientLibrary *l) {
    return static_cast<ClientLibrary *>(list_next_element(l));
}
DeviceEntry *next_device(DeviceEntry *d) {
    return static_cast<DeviceEntry *>(list_next_element(d));
}

// Walks every library and each of its devices in list order, returning the first entry the
// predicate accepts. The caller must hold the registry mutex.
template <typename F>
DeviceEntry *find_device_locked(F pred) {
    for (auto *l = static_cast<ClientLibrary *>(list_first_element(&reg().libraries)); l;
         l = next_library(l))
        for (auto *d = static_cast<DeviceEntry *>(list_first_element(&l->devices)); d;
             d = next_device(d))
            if (pred(d))
                return d;
    return nullptr;
}

// Null strings become empty ones, so alloc_entry can measure and copy all four alike.
const char *text(const char *s) { return s ? s : ""; }

// The entry and the copies of its four strings in one block.
DeviceEntry *alloc_entry(const char *path, const char *name, const char *manufacturer,
                         const char *serial) {
    const char *src[4] = {text(path), text(name), text(manufacturer), text(serial)};
    size_t lens[4];
    // The size is the entry plus each string with its terminator. For path "/a" and three null
    // texts, that is sizeof(DeviceEntry) + 3 + 1 + 1 + 1.
    size_t total = sizeof(DeviceEntry);
    for (int i = 0; i < 4; ++i)
        total += (lens[i] = std::strlen(src[i])) + 1;
    void *block = slab_dcalloc(1, total, kTag, __LINE__);
    if (!block)
        return nullptr;
    // The entry is constructed in place in the zeroed block, so any field not set here starts at
    // zero.
    auto *e = new (block) DeviceEntry;
    static std::atomic<uint64_t> serials{0};
    // The atomic counter gives each allocation a distinct id, even across threads.
    e->entryId = ++serials;
    init_list(&e->retired);
    // The copies sit right after the entry in the order path, name, manufacturer, serial. Each
    // string pointer is set to its own copy.
    char *p = reinterpret_cast<char *>(e + 1);
    const char **dst[4] = {&e->path, &e->name, &e->manufacturer, &e->serial};
    for (int i = 0; i < 4; ++i) {
        std::memcpy(p, src[i], lens[i] + 1);
        *dst[i] = p;
        p += lens[i] + 1;
    }
    return e;
}

// Frees the queues, then destroys the entry and frees its whole block, strings included. The spare
// buffer is not freed here; plugDevice's fail and PlugResult free it themselves.
void free_entry(DeviceEntry *e) {
    slab_cbcontext_free(e->queues);
    e->queues = nullptr;
    e->~DeviceEntry();
    slab_cbcontext_free(e);
}

} // namespace

// Host table handed to every device object.
extern "C" LUMO_EXPORT const LumoInterface Interface = {
    lumo_host::PlugResult,    lumo_host::UnplugResult,      lumo_host::ResetDone,
    lumo_host::SetConfigDone, lumo_host::SetInterfaceDone,  lumo_host::ControlDone,
    lumo_host::BulkOutDone,   lumo_host::BulkInDone,        lumo_host::IsoOutDone,
    lumo_host::IsoInDone,     lumo_host::EndpointResetDone, lumo_host::GetRequestData,
    lumo_host::LogMessage,
};

// Empties the library list and resets the count under the lock.
void initClients(void) {
    Registry &r = reg();
    Lock lock(r.mutex);
    init_list(&r.libraries);
    r.deviceCount = 0;
}

// Libraries are collected under the lock but unloaded outside it. UnloadClientLibrary takes the
// same std::mutex, which is not recursive.
void deinitClients(void) {
    Registry &r = reg();
    std::vector<ClientLibrary *> libs;
    {
        Lock lock(r.mutex);
        for (auto *l = static_cast<ClientLibrary *>(list_first_element(&r.libraries)); l;
             l = next_library(l))
            libs.push_back(l);
    }
    // A library whose devices are still plugged keeps its code mapped: their
    // threads may still run in it.
    for (ClientLibrary *l : libs)
        UnloadClientLibrary(l);
}

// Callers walking this list must hold getClientsMutex() themselves.
LumoListHead *getClientList(void) { return &reg().libraries; }
std::mutex &getClientsMutex(void) { return reg().mutex; }

int getDeviceCount(void) {
    Lock lock(reg().mutex);
    return reg().deviceCount;
}

DeviceEntry *getDeviceFromHandle(uint16_t handle) {
    // A handle of 0 answers null without a search.
    if (handle == 0)
        return nullptr;
    Lock lock(reg().mutex);
    return find_device_locked([handle](DeviceEntry *d) { return d->handle == handle; });
}

DeviceEntry *getDeviceFromPath(const char *path) {
    // A null or empty path matches nothing.
    if (!path || !*path)
        return nullptr;
    Lock lock(reg().mutex);
    return find_device_locked([path](DeviceEntry *d) { return std::strcmp(d->path, path) == 0; });
}

// Counts down from 0xFFFF to the first handle no device holds. The first plug gets 0xFFFF and the
// next 0xFFFE; once 0xFFFF is freed, it is taken again first. Returns 0 only when all 65535
// handles are in use.
uint16_t GetNewDeviceHandle(void) {
    unsigned candidate = 0xFFFF;
    while (candidate > 0) {
        if (!find_device_locked([candidate](DeviceEntry *d) { return d->handle == candidate; }))
            break;
        --candidate;
    }
    return static_cast<uint16_t>(candidate);
}

// Under the lock, the library is either found busy, with its path copied for the message, or taken
// off the list. dlclose and the free then happen outside the lock. A busy library stays listed and
// the call returns -1.
int UnloadClientLibrary(ClientLibrary *l) {
    Registry &r = reg();
    char path[LUMO_LIBRARY_PATH_FIELD];
    bool busy;
    {
        Lock lock(r.mutex);
        busy = !list_empty(&l->devices);
        if (busy)
            std::memcpy(path, l->path, sizeof path);
        else
            list_remove_element(l);
    }
    if (busy) {
        lumo_print("Lib '%s' not unloaded because of active device(s).\n", path);
        return -1;
    }
    // A dlclose failure is only logged; the record is freed anyway and 0 is returned.
    if (dlclose(l->handle) != 0) {
        int err = errno;
        dlerror(); // clears the loader's own report
        lumo_print("Unload Error (%x) %s.\n", err, std::strerror(err));
    }
    slab_cbcontext_free(l);
    return 0;
}

namespace {

// Matches on the full fixed path field. dlopen and the allocation run without the lock, which is
// taken again only to append.
ClientLibrary *find_or_load_library(const char *libraryPath) {
    Registry &r = reg();
    {
        Lock lock(r.mutex);
        for (auto *l = static_cast<ClientLibrary *>(list_first_element(&r.libraries)); l;
             l = next_library(l))
            if (std::strncmp(l->path, libraryPath, sizeof l->path) == 0)
                return l;
    }
    // RTLD_NOW resolves every symbol at open, so an unresolvable plug-in fails here rather than
    // during a later call.
    void *handle = dlopen(libraryPath, RTLD_NOW);
    if (!handle) {
        lumo_print("Could not open lib %s.\n", libraryPath);
        return nullptr;
    }
    auto *l = static_cast<ClientLibrary *>(slab_dcalloc(1, sizeof(ClientLibrary), kTag, __LINE__));
    if (!l) {
        lumo_print("Not enough memory to allocate lib context.\n");
        dlclose(handle);
        return nullptr;
    }
    // The record is zeroed and at most 254 characters are copied, so the path stays terminated.
    // plugDevice already refuses paths of 255 characters or more.
    std::strncpy(l->path, libraryPath, sizeof l->path - 1);
    l->handle = handle;
    init_list(&l->devices);
    Lock lock(r.mutex);
    list_add_tail(&r.libraries, l);
    return l;
}

} // namespace

int plugDevice(uint32_t topologyId, uint8_t deviceClass, const char *libraryPath,
               const char *devicePath, const char *name, const char *manufacturer,
               const char *serial, uint16_t tag, ControlClient *client) {
    // Frees the spare buffer and the entry when given, and tells the client NO_DEVICE. This gives
    // every early failure its reply, as the header promises.
    auto fail = [&](DeviceEntry *e) {
        if (e) {
            slab_cbcontext_free(e->spare);
            free_entry(e);
        }
        DevicePlugedNotify(nullptr, tag, client, LUMO_STATUS_NO_DEVICE);
        return -1;
    };
    // A path longer than the library record holds would match another library.
    if (!libraryPath || std::strlen(libraryPath) >= LUMO_LIBRARY_PATH_FIELD)
        return fail(nullptr);
    // A device path that is already plugged is refused.
    if (getDeviceFromPath(devicePath))
        return fail(nullptr);

    DeviceEntry *e = alloc_entry(devicePath, name, manufacturer, serial);
    if (!e)
        return fail(nullptr);
    // Freed by fail on later errors, or by PlugResult when the plug-in reports failure.
    e->spare = AllocRequestBuffer(e);
    if (!e->spare)
        return fail(e);

    ClientLibrary *lib = find_or_load_library(libraryPath);
    if (!lib)
        return fail(e);

    // dlerror is cleared first, so that its result after dlsym reports this lookup only.
    dlerror();
    void *sym = dlsym(lib->handle, LUMO_ALLOC_SYMBOL);
    if (dlerror() != nullptr || !sym) {
        lumo_print("Could not find plug function in '%s'.\n", libraryPath);
        // This unloads the library only if no other device uses it; otherwise it stays loaded.
        UnloadClientLibrary(lib);
        return fail(e);
    }
    LumoAllocFn alloc;
    // memcpy turns the object pointer from dlsym into the function pointer type.
    std::memcpy(&alloc, &sym, sizeof alloc);
    LumoDevice *dev = alloc();
    if (!dev) {
        lumo_print("Plugging device in '%s' failed.\n", libraryPath);
        UnloadClientLibrary(lib);
        return fail(e);
    }

    dev->host = &Interface;
    dev->path = e->path;
    e->lumo_dev = dev;
    e->wanted = LUMO_HEADER_SIZE;
    e->state = LUMO_STATE_FREE;
    e->TopologyId = topologyId;
    e->Class = deviceClass;
    e->plug = PlugContext{lib, client, tag};
    {
        Lock lock(reg().mutex);
        list_add_tail(&lib->devices, e);
        ++reg().deviceCount;
    }
    // A device object without a plug function counts as plugged at once, with status 0.
    if (dev->LUMODevicePlug)
        dev->LUMODevicePlug(dev, e);
    else
        lumo_host::PlugResult(e, 0);
    return 0;
}

// exchange returns the earlier value, so only the first caller goes on to unplug.
void unplugDevice(DeviceEntry *e) {
    // Asked once: the entry may be gone as soon as the plug-in has it.
    if (e->unplugAsked.exchange(true))
        return;
    LumoDevice *dev = e->lumo_dev;
    if (dev->LUMODeviceUnplug)
        dev->LUMODeviceUnplug(dev, e);
    else
        lumo_host::UnplugResult(e);
}

namespace lumo_host {

void PlugResult(DeviceEntry *e, int status) {
    if (!e)
        return;
    PlugContext ctx = e->plug;
    if (status == 0) {
        LumoDevice *dev = e->lumo_dev;
        // Two queues per endpoint number from 0 to maxEndpoint; maxEndpoint 3 gives 8 queues.
        unsigned count = 2u * (dev->maxEndpoint + 1u);
        auto *queues = static_cast<EndpointQueue *>(
            slab_dcalloc(count, sizeof(EndpointQueue), kTag, __LINE__));
        uint16_t handle = 0;
        if (queues) {
            for (unsigned i = 0; i < count; ++i)
                init_list(&queues[i].list);
            std::lock_guard<std::mutex> dl(e->mutex);
            e->queues = queues;
            e->queueCount = count;
        }
        {
            // Taken and set under one lock, so two plugs never share a handle.
            Lock lock(reg().mutex);
            if (queues) {
                handle = GetNewDeviceHandle();
                e->handle = handle;
            }
        }
        // A handle of 0 means either the queues were not allocated or all handles are taken.
        if (handle != 0) {
            UpnpapiNotifyChanges();
            DevicePlugedNotify(e, ctx.tag, ctx.client, 0);
            return;
        }
        // The plug-in holds a plugged device the host cannot serve: it is
        // unplugged again, and its UnplugResult only cleans up.
        {
            std::lock_guard<std::mutex> dl(e->mutex);
            slab_cbcontext_free(e->queues);
            e->queues = nullptr;
            e->queueCount = 0;
            e->plugFailed = true;
        }
        unplugDevice(e);
        DevicePlugedNotify(nullptr, ctx.tag, ctx.client, LUMO_STATUS_NO_DEVICE);
        return;
    }
    {
        Lock lock(reg().mutex);
        list_remove_element(e);
        --reg().deviceCount;
    }
    slab_cbcontext_free(e->spare);
    e->spare = nullptr;
    free_entry(e);
    DevicePlugedNotify(nullptr, ctx.tag, ctx.client, LUMO_STATUS_NO_DEVICE);
}

void UnplugResult(DeviceEntry *e) {
    if (!e)
        return;
    // plugFailed marks a device that was never announced. Its unplug then sends neither the UPnP
    // change nor the unplug notice.
    bool silent = e->plugFailed;
    // The handle is read before free_entry, since DeviceUnplugNotify needs it afterwards.
    uint16_t handle = e->handle;
    {
        Lock lock(reg().mutex);
        --reg().deviceCount;
        list_remove_element(e);
    }
    if (!silent)
        UpnpapiNotifyChanges();
    ReleaseDeviceRecords(e);
    free_entry(e);
    if (!silent)
        DeviceUnplugNotify(handle);
}

// level is ignored. stdout is locked so the prefix and the message stay together when threads log
// at once. Returns 1 in all cases.
int LogMessage(LumoDevice *device, int level, const char *format, ...) {
    (void)level;
    const char *name = device && device->name ? device->name : "Unknown device";
    va_list ap;
    va_start(ap, format);
    // The name is printed as data; only the plug-in's own format is a format.
    flockfile(stdout);
    std::printf("[%s[%d]]: ", name, static_cast<int>(getpid()));
    if (format)
        std::vprintf(format, ap);
    std::fflush(stdout);
    funlockfile(stdout);
    va_end(ap);
    return 1;
}

} // namespace lumo_host
