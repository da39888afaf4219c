// Completions from the plug-in and the replies they bring: each response
// handler answers its record and starts the next one on its endpoint; a bulk-in
// transfer goes on chunk by chunk; a device reset ends in the flush of every
// queue. Completions, and with them most replies, come from the plug-in's
// threads.
#include "engine.h"

#include "notify.h"

#include <veksoac/veksoac.h>

#include <algorithm>
#include <cstring>
#include <vector>

using namespace lumo_engine;

namespace {

// Bulk-in: the next chunk of what is still wanted; the remainder is written
// back into the request.
uint32_t take_chunk(RequestBuffer *r) {
    uint8_t *wanted = r->message + LUMO_OFF_BULK_WANTED;
    uint32_t left = lumo_get_le32(wanted);
    uint32_t chunk = std::min(left, LUMO_BULK_CHUNK);
    lumo_put_le32(wanted, left - chunk);
    return chunk;
}

void start_next(RequestBuffer *next) {
    if (next)
        StartDeviceRequest(next->device->lumo_dev, next);
}

// A plug-in may complete a chunk inside the call that asks for it; such a
// completion is noted here and handled by the loop in submit_bulk_in, so a
// long transfer never nests one call per chunk.
thread_local RequestBuffer *tl_submitting = nullptr;
thread_local bool tl_completed = false;

// Sends one bulk-in reply with n data bytes from the record.
void send_bulk_in(RequestBuffer *r, uint16_t status, uint16_t n) {
    DeviceEntry *e = r->device;
    auto *buf = static_cast<uint8_t *>(soac_AllocData(n + LUMO_REPLY_ENDPOINT));
    if (!buf) {
        // No room for the data: the transfer ends with an error the client sees.
        SendEndpointResponse(e, reply_of(LUMO_ENDPOINT_BULK_IN), msg_tag(r),
                             LUMO_STATUS_TRANSFER_ERROR, msg_endpoint(r));
        return;
    }
    lumo_header_put(buf, static_cast<uint16_t>(n + LUMO_REPLY_ENDPOINT),
                    reply_of(LUMO_ENDPOINT_BULK_IN), msg_tag(r), status);
    buf[LUMO_OFF_ENDPOINT] = msg_endpoint(r);
    std::memcpy(buf + LUMO_REPLY_ENDPOINT, r->data, n);
    int sock = begin_send(e);
    // Without a connection the buffer goes to no descriptor, which fails and
    // releases it.
    int rc = soac_SendData(sock ? sock : -1, buf, n + LUMO_REPLY_ENDPOINT);
    if (sock)
        end_send(e);
    if (rc != 0)
        lumo_print("Could not send bulk in response\n");
}

bool cancelled_now(RequestBuffer *r) {
    Lock lock(r->device->mutex);
    return is_cancelled(r);
}

// Answers one finished chunk; true when the next chunk of the same transfer
// is to be asked for (its length already taken). An abort marks the record:
// the chunk in flight is then answered as cancelled, whatever it brought, and
// no further chunk is asked for.
bool bulk_in_reply(RequestBuffer *r) {
    DeviceEntry *e = r->device;
    if (!connected(e)) {
        release_hold(r);
        return false;
    }
    uint16_t n = static_cast<uint16_t>(std::min<uint32_t>(r->doneLength, r->chunk));
    uint16_t status = static_cast<uint16_t>(r->doneStatus);
    bool more = n == LUMO_BULK_CHUNK && status == LUMO_STATUS_OK &&
                lumo_get_le32(r->message + LUMO_OFF_BULK_WANTED) != 0;
    if (cancelled_now(r)) {
        status = LUMO_STATUS_CANCELLED;
        n = 0;
        more = false;
    }
    // Sent before the next chunk is asked for: a plug-in that completes at
    // once would otherwise answer the next chunk first.
    send_bulk_in(r, more ? LUMO_STATUS_MORE : status, n);
    if (more) {
        bool aborted;
        {
            Lock lock(e->mutex);
            if (r->retired) {
                drop_retired_locked(e, r);
                return false;
            }
            aborted = is_cancelled(r);
            if (!aborted)
                r->chunk = take_chunk(r);
        }
        if (!aborted)
            return true;
        // The abort came while the reply went out: the transfer ends here.
        send_bulk_in(r, LUMO_STATUS_CANCELLED, 0);
    }
    start_next(NextRequest(r));
    return false;
}

// Asks the plug-in for the record's chunk (and, when it completes inside
// the call, for the next ones). An abort that marks the record before the
// ask ends the transfer without it; one that comes while the plug-in is
// being asked leaves its cancel to this thread, for right after the ask.
void submit_bulk_in(RequestBuffer *r) {
    DeviceEntry *e = r->device;
    LumoDevice *dev = e->lumo_dev;
    do {
        bool aborted;
        {
            Lock lock(e->mutex);
            aborted = is_cancelled(r);
            if (!aborted) {
                r->asking = true;
                ++r->pins; // the record may be finished on another thread meanwhile
            }
        }
        if (aborted) {
            send_bulk_in(r, LUMO_STATUS_CANCELLED, 0);
            start_next(NextRequest(r));
            return;
        }
        RequestBuffer *outer = tl_submitting;
        tl_submitting = r;
        tl_completed = false;
        dev->LUMODeviceBulkIn(dev, r, msg_endpoint(r), r->chunk, r->data);
        bool done = tl_completed;
        tl_submitting = outer;
        tl_completed = false;
        bool cancel = false;
        {
            Lock lock(e->mutex);
            r->asking = false;
            cancel = r->cancelPending && !done;
            r->cancelPending = false;
            if (--r->pins == 0 && r->releaseDeferred) {
                r->releaseDeferred = false;
                recycle_locked(e, r); // finished meanwhile
                return;
            }
            if (cancel)
                ++r->pins;
        }
        if (cancel && cancel_pinned(e, r) != 0)
            lumo_print("lumo_dev->LUMORequestCancel failed\n");
        if (!done)
            return; // the completion comes later, from the plug-in
    } while (bulk_in_reply(r));
}

} // namespace

namespace lumo_engine {

void start_bulk_in(RequestBuffer *r) {
    r->chunk = take_chunk(r);
    submit_bulk_in(r);
}

void finish_release(DeviceEntry *e) {
    e->reservedAddress = 0;
    int expected = LUMO_STATE_RELEASING;
    e->state.compare_exchange_strong(expected, LUMO_STATE_FREE);
    DeviceDeinitedNotify(e);
}

} // namespace lumo_engine

void DeviceResponse(RequestBuffer *r) {
    DeviceEntry *e = r->device;
    if (!connected(e))
        return release_hold(r);
    SendDeviceResponse(e, reply_of(msg_command(r)), msg_tag(r),
                       static_cast<uint16_t>(r->doneStatus));
    start_next(NextRequest(r));
}

void DeviceControlResponse(RequestBuffer *r) {
    DeviceEntry *e = r->device;
    if (!connected(e))
        return release_hold(r);
    uint16_t status = static_cast<uint16_t>(r->doneStatus);
    if (!is_fragment(r)) {
        uint16_t n = static_cast<uint16_t>(
            std::min<uint32_t>(r->doneLength, std::min(r->chunk, kMaxControlIn)));
        SendControlInResponse(e, msg_tag(r), status, msg_endpoint(r), r->data, n);
    } else {
        SendEndpointResponse(e, reply_of(LUMO_ENDPOINT_CONTROL), msg_tag(r), status,
                             msg_endpoint(r));
    }
    start_next(NextRequest(r));
}

void DeviceBulkInResponse(RequestBuffer *r) {
    if (bulk_in_reply(r))
        submit_bulk_in(r);
}

namespace {

// A bulk-out reply decided under the device mutex and sent after it.
struct BulkOutReply {
    uint16_t tag;
    uint16_t status;
    uint32_t total;
};

// Ends the transfer in progress on q with a reply (caller holds the mutex).
BulkOutReply end_bulk_out_locked(EndpointQueue *q, uint16_t tag, uint16_t status) {
    BulkOutReply reply{tag, status, q->total};
    q->total = 0;
    q->tag = 0;
    q->error = status ? LUMO_STATUS_TRANSFER_ERROR : 0;
    return reply;
}

} // namespace

void DeviceBulkOutResponse(RequestBuffer *r) {
    DeviceEntry *e = r->device;
    if (!connected(e))
        return release_hold(r);
    uint8_t ep = msg_endpoint(r);
    EndpointQueue *q = GetEndpointQueue(e, ep);
    if (!q)
        return start_next(NextRequest(r));
    std::vector<BulkOutReply> replies;
    {
        Lock lock(e->mutex);
        q->total += r->doneLength;
        q->error = static_cast<uint16_t>(r->doneStatus);
        if (!is_fragment(r) || is_cancelled(r))
            replies.push_back(end_bulk_out_locked(q, msg_tag(r), q->error));
    }
    RequestBuffer *next = NextRequest(r);
    while (next) {
        {
            Lock lock(e->mutex);
            if (q->tag == 0)
                q->tag = msg_tag(next);
            if (q->error == 0)
                break;
            // An earlier fragment failed: the transfers queued behind end here.
            if (!more_fragments(next))
                replies.push_back(end_bulk_out_locked(q, msg_tag(next), q->error));
        }
        next = NextRequest(next);
    }
    for (const BulkOutReply &b : replies)
        SendBulkOutResponse(e, b.tag, b.status, ep, b.total);
    start_next(next);
}

void DeviceIsoOutResponse(RequestBuffer *r) {
    DeviceEntry *e = r->device;
    if (!connected(e))
        return release_hold(r);
    SendEndpointResponse(e, reply_of(LUMO_ENDPOINT_ISO_OUT), msg_tag(r), LUMO_STATUS_OK,
                         msg_endpoint(r));
    start_next(NextRequest(r));
}

void DeviceIsoInResponse(RequestBuffer *r) {
    DeviceEntry *e = r->device;
    if (!connected(e))
        return release_hold(r);
    uint16_t status = static_cast<uint16_t>(r->doneStatus);
    uint16_t n =
        static_cast<uint16_t>(std::min<uint32_t>(r->doneLength, std::min(r->chunk, kMaxIsoIn)));
    if (n == 0) {
        SendEndpointResponse(e, reply_of(LUMO_ENDPOINT_ISO_IN), msg_tag(r), status,
                             msg_endpoint(r));
    } else {
        uint8_t head[LUMO_REPLY_ISO_IN_HEAD];
        lumo_header_put(head, static_cast<uint16_t>(sizeof head + n),
                        reply_of(LUMO_ENDPOINT_ISO_IN), msg_tag(r), status);
        head[LUMO_OFF_ENDPOINT] = msg_endpoint(r);
        lumo_put_le16(head + 9, r->doneValue);
        if (send_two(e, head, sizeof head, r->data, n) != 0)
            lumo_print("Could not send generic ep response\n");
    }
    start_next(NextRequest(r));
}

void EndpointResetResponse(RequestBuffer *r) {
    DeviceEntry *e = r->device;
    if (!connected(e))
        return release_hold(r);
    SendEndpointResponse(e, reply_of(LUMO_ENDPOINT_RESET), msg_tag(r), LUMO_STATUS_OK,
                         msg_endpoint(r));
    start_next(NextRequest(r));
}

void DeviceResetResponse(RequestBuffer *r) {
    DeviceEntry *e = r->device;
    uint16_t tag = msg_tag(r);
    int state;
    {
        Lock lock(e->mutex);
        flush_queues_locked(e);
        e->resetPending = false;
        r->inPlugin = false;
        if (r != e->spare)
            recycle_locked(e, r);
        // A stop that marked the device before this sees the reset pending
        // and leaves the unplug to the release (DeviceStop).
        state = e->state;
    }
    if (state == LUMO_STATE_RESETTING && !connected(e)) {
        // The client went away during its reset: this is now its release.
        e->state = LUMO_STATE_RELEASING;
        state = LUMO_STATE_RELEASING;
    }
    switch (state) {
    case LUMO_STATE_RELEASING: finish_release(e); break;
    case LUMO_STATE_STOPPING:
        e->reservedAddress = 0;
        DeviceDeinitedNotify(e);
        break;
    default:
        e->state = LUMO_STATE_OPENED;
        SendDeviceResponse(e, reply_of(LUMO_DEVICE_RESET), tag, LUMO_STATUS_OK);
        break;
    }
}

void SyncSendRequests(RequestBuffer *r, int status, uint16_t length) {
    r->doneStatus = status;
    r->doneLength = length;
    r->handler(r);
}

// ---- completions ----

namespace lumo_host {

namespace {
void complete(RequestBuffer *r, int status, uint16_t length) {
    if (!r || !take_back(r))
        return;
    SyncSendRequests(r, status, length);
}
} // namespace

void ResetDone(RequestBuffer *r) {
    if (r)
        r->handler(r);
}
void SetConfigDone(RequestBuffer *r, int status) { complete(r, status, 0); }
void SetInterfaceDone(RequestBuffer *r, int status) { complete(r, status, 0); }
void ControlDone(RequestBuffer *r, int status, uint16_t length) { complete(r, status, length); }
void BulkOutDone(RequestBuffer *r, int status, uint16_t length) {
    if (r && more_fragments(r))
        mark_fragment(r);
    complete(r, status, length);
}
void BulkInDone(RequestBuffer *r, int status, uint16_t length) {
    if (r && r == tl_submitting) {
        // Completed inside the request for it: submit_bulk_in goes on.
        if (!take_back(r))
            return;
        r->doneStatus = status;
        r->doneLength = length;
        tl_completed = true;
        return;
    }
    complete(r, status, length);
}
void IsoOutDone(RequestBuffer *r, int status) { complete(r, status, 0); }
void IsoInDone(RequestBuffer *r, int status, uint16_t value, uint16_t length) {
    if (r)
        r->doneValue = value;
    complete(r, status, length);
}
void EndpointResetDone(RequestBuffer *r, int status) { complete(r, status, 0); }
void *GetRequestData(RequestBuffer *r) { return r ? r->data : nullptr; }

} // namespace lumo_host
