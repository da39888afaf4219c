// Request records and endpoint queues: the device's spare record, one queue
// per endpoint whose head is with the plug-in, the holds that keep a record
// alive while the plug-in or a cancel has it, and the flush of a reset.
#include "engine.h"

#include <vekcsock/slab.h>

#include <cstring>
#include <utility>

namespace {

// The records' source tag, which leak checks count by.
constexpr const char *kTag = "lumo/daemon/devices";

} // namespace

namespace lumo_engine {

// Caller holds e->mutex. A pinned record is only flagged, and cancel_pinned recycles it when the
// last pin drops. Otherwise it becomes the spare if the device has none, zeroed past its list node
// and relinked to its device, and getting a spare back ends the receive pause DeviceRequest sets
// when every record is taken. With a spare already present the record is freed and counted off.
void recycle_locked(DeviceEntry *e, RequestBuffer *r) {
    if (r->pins) {
        r->releaseDeferred = true;
        return;
    }
    if (!e->spare) {
        std::memset(reinterpret_cast<uint8_t *>(r) + sizeof(LumoListNode), 0,
                    sizeof(RequestBuffer) - sizeof(LumoListNode));
        r->links.next = r->links.prev = nullptr;
        r->device = e;
        e->spare = r;
        if (std::exchange(e->receivePaused, false))
            resume_receiving(e);
    } else {
        --e->records;
        slab_cbcontext_free(r);
    }
}

void drop_retired_locked(DeviceEntry *e, RequestBuffer *r) {
    list_remove_element(r);
    r->retired = false;
    r->inPlugin = false;
    recycle_locked(e, r);
}

// The plug-in is done with r without advancing its queue: a record a flush retired meanwhile is
// released here, else it is just no longer marked as with the plug-in.
void release_hold(RequestBuffer *r) {
    DeviceEntry *e = r->device;
    Lock lock(e->mutex);
    if (r->retired)
        drop_retired_locked(e, r);
    else
        r->inPlugin = false;
}

// False means a flush retired r and it has now been recycled, so the caller must not touch it
// again.
bool take_back(RequestBuffer *r) {
    DeviceEntry *e = r->device;
    Lock lock(e->mutex);
    if (!r->retired)
        return true;
    drop_retired_locked(e, r);
    return false;
}

// The caller raises r->pins under the mutex first, which keeps r from being recycled while the
// plug-in's cancel runs outside the lock. Returns -1 when the plug-in has no cancel function.
int cancel_pinned(DeviceEntry *e, RequestBuffer *r) {
    LumoDevice *dev = e->lumo_dev;
    int rc = dev->LUMORequestCancel ? dev->LUMORequestCancel(dev, r) : -1;
    Lock lock(e->mutex);
    if (--r->pins == 0 && r->releaseDeferred) {
        r->releaseDeferred = false;
        recycle_locked(e, r);
    }
    return rc;
}

// Caller holds e->mutex. Records still with the plug-in move to the retired list and are released
// when handed back; the rest are recycled, and each queue's bulk-out tag, error and total restart
// at 0.
void flush_queues_locked(DeviceEntry *e) {
    for (unsigned i = 0; i < e->queueCount; ++i) {
        LumoListHead *list = &e->queues[i].list;
        while (auto *r = static_cast<RequestBuffer *>(list_first_element(list))) {
            list_remove_element(r);
            if (r->inPlugin) {
                r->retired = true;
                list_add_tail(&e->retired, r);
            } else {
                recycle_locked(e, r);
            }
        }
        e->queues[i].tag = 0;
        e->queues[i].error = 0;
        e->queues[i].total = 0;
    }
}

} // namespace lumo_engine

using namespace lumo_engine;

void mark_fragment(RequestBuffer *r) { r->fragment = 1; }
int is_fragment(const RequestBuffer *r) { return r->fragment != 0; }
void mark_cancelled(RequestBuffer *r) { r->cancelled = 1; }
int is_cancelled(const RequestBuffer *r) { return r->cancelled != 0; }

RequestBuffer *AllocRequestBuffer(DeviceEntry *entry) {
    auto *r = static_cast<RequestBuffer *>(slab_dcalloc(1, sizeof(RequestBuffer), kTag, __LINE__));
    if (r) {
        r->device = entry;
        ++entry->records;
    }
    return r;
}

// The lower half serves OUT endpoints and IN ones whose LUMO_EP_TYPE is 0, the upper half other IN
// endpoints. With queueCount 8, n is 4: IN endpoint number 2 with a nonzero type maps to index 6,
// and number 4 or more gives NULL.
EndpointQueue *GetEndpointQueue(DeviceEntry *e, uint8_t endpoint) {
    if (!e->queues)
        return nullptr;
    unsigned n = e->queueCount / 2;
    unsigned number = LUMO_EP_NUMBER(endpoint);
    if (number >= n)
        return nullptr;
    bool in = (endpoint & LUMO_EP_IN) && LUMO_EP_TYPE(endpoint) != 0;
    return &e->queues[in ? number + n : number];
}

// Requires a spare. Returns it only when the queue was empty, so it is now the head and the caller
// must start it; otherwise it waits behind the head and NULL is returned.
RequestBuffer *QueueRequest(DeviceEntry *e, EndpointQueue *q, ResponseHandler handler) {
    Lock lock(e->mutex);
    RequestBuffer *r = e->spare;
    e->spare = nullptr;
    r->handler = handler;
    bool idle = list_empty(&q->list);
    list_add_tail(&q->list, r);
    if (!idle)
        return nullptr;
    r->inPlugin = true;
    return r;
}

// Called with the finished head. A retired r is released and NULL returned. Otherwise the next
// record is read before r is unlinked and recycled, then marked as with the plug-in and returned
// for starting.
RequestBuffer *NextRequest(RequestBuffer *r) {
    DeviceEntry *e = r->device;
    Lock lock(e->mutex);
    if (r->retired) {
        drop_retired_locked(e, r);
        return nullptr;
    }
    auto *next = static_cast<RequestBuffer *>(list_next_element(r));
    list_remove_element(r);
    r->inPlugin = false;
    recycle_locked(e, r);
    if (next)
        next->inPlugin = true;
    return next;
}

// Frees every record at once, ignoring pins and plug-in holds.
void ReleaseDeviceRecords(DeviceEntry *e) {
    Lock lock(e->mutex);
    for (unsigned i = 0; i < e->queueCount; ++i)
        while (auto *r = static_cast<RequestBuffer *>(list_first_element(&e->queues[i].list))) {
            list_remove_element(r);
            slab_cbcontext_free(r);
        }
    while (auto *r = static_cast<RequestBuffer *>(list_first_element(&e->retired))) {
        list_remove_element(r);
        slab_cbcontext_free(r);
    }
    slab_cbcontext_free(e->spare);
    e->spare = nullptr;
    e->records = 0;
}
