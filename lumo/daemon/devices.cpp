// Request engine: framing on a bound connection, one queue per endpoint, the
// hand-over of each request to the plug-in and the replies built when the
// plug-in reports completion. Requests arrive on the main thread; completions,
// and with them most replies, come from the plug-in's threads.
#include "devices.h"

#include "notify.h"

#include <vekcsock/slab.h>
#include <veksoac/veksoac.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>

namespace {

// AllocRequestBuffer passes this to the slab allocator together with the line number.
constexpr const char *kTag = "lumo/daemon/devices";

// Declared ahead because StartDeviceRequest starts bulk-in transfers before the bulk-in handling
// is defined.
void submit_bulk_in(RequestBuffer *r);

// Largest control-IN data that fits behind the set-up packet in a record.
constexpr uint32_t kMaxControlIn = LUMO_MAX_MESSAGE - LUMO_OFF_CONTROL_DATA;
// Largest iso-in data that fits behind the iso-in request.
constexpr uint32_t kMaxIsoIn = LUMO_MAX_MESSAGE - LUMO_OFF_ISO_DATA;
// The bulk-in record holds its fixed part up to and including the 4-byte count of bytes still
// wanted, then one chunk of data; if a chunk could exceed that space, the plug-in would write
// beyond the message.
static_assert(LUMO_OFF_BULK_WANTED + 4 + LUMO_BULK_CHUNK <= LUMO_MAX_MESSAGE,
              "a bulk-in chunk fits the record");

using Lock = std::lock_guard<std::mutex>;

// These are the header fields of the request in the record, all little-endian: length at 0,
// command at 2, tag at 4, status at 6.
uint16_t msg_length(const RequestBuffer *r) { return lumo_get_le16(r->message); }
uint16_t msg_command(const RequestBuffer *r) { return lumo_get_le16(r->message + 2); }
uint16_t msg_tag(const RequestBuffer *r) { return lumo_get_le16(r->message + 4); }
uint16_t msg_status(const RequestBuffer *r) { return lumo_get_le16(r->message + 6); }
uint8_t msg_endpoint(const RequestBuffer *r) { return r->message[LUMO_OFF_ENDPOINT]; }
// In a request, a status field of MORE marks a bulk-out fragment with more of the same transfer
// behind it.
bool more_fragments(const RequestBuffer *r) { return msg_status(r) == LUMO_STATUS_MORE; }

uint16_t reply_of(uint16_t command) { return static_cast<uint16_t>(command | LUMO_REPLY_BIT); }

// The record goes back to the device: as its spare when it has none, else it
// is released. Caller holds the device mutex.
void recycle_locked(DeviceEntry *e, RequestBuffer *r) {
    // A pinned record is still in use by a thread outside the mutex (a cancel, or a bulk-in ask).
    // It is only marked here, and whoever drops the last pin recycles it.
    if (r->pins) {
        r->releaseDeferred = true;
        return;
    }
    if (!e->spare) {
        // Everything except the list node is zeroed, so flags, counters and the handler do not
        // carry over into the next message received into the spare. The links are cleared by hand
        // and the device pointer is restored. Recycling keeps at most one spare; further records
        // are freed.
        std::memset(reinterpret_cast<uint8_t *>(r) + sizeof(LumoListNode), 0,
                    sizeof(RequestBuffer) - sizeof(LumoListNode));
        r->links.next = r->links.prev = nullptr;
        r->device = e;
        e->spare = r;
    } else {
        slab_cbcontext_free(r);
    }
}

// A finished record that the plug-in no longer holds; a retired one is on the
// retired list. Caller holds the device mutex.
void drop_retired_locked(DeviceEntry *e, RequestBuffer *r) {
    // The record comes off the retired list, so its flags are cleared before recycling; pins still
    // defer the release.
    list_remove_element(r);
    r->retired = false;
    r->inPlugin = false;
    recycle_locked(e, r);
}

// The completion path is done with a record it does not finish (no connection
// to answer on): it stays queued for the flush that follows.
void release_hold(RequestBuffer *r) {
    DeviceEntry *e = r->device;
    Lock lock(e->mutex);
    // A retired record is already off its queue and is released. Otherwise only inPlugin is
    // cleared, so the flush that follows recycles the record instead of retiring it.
    if (r->retired)
        drop_retired_locked(e, r);
    else
        r->inPlugin = false;
}

// A completion arrived; false when the record had been flushed by a device
// reset meanwhile (it is released here, nobody waits for its reply).
bool take_back(RequestBuffer *r) {
    DeviceEntry *e = r->device;
    Lock lock(e->mutex);
    // Only a record that a reset flush moved to the retired list is dropped here; any other
    // completion goes on to its handler.
    if (!r->retired)
        return true;
    drop_retired_locked(e, r);
    return false;
}

bool connected(DeviceEntry *e) {
    // socket is read under sendMutex, the same lock under which DeviceBindConnection and
    // DeviceConnectionGone change it.
    Lock lock(e->sendMutex);
    return e->socket != 0;
}

int send_whole(DeviceEntry *e, const void *data, size_t size) {
    // Holding sendMutex for the whole send keeps replies from the main thread and the plug-in's
    // threads from interleaving on the stream. A socket of 0 gives -1 without sending.
    Lock lock(e->sendMutex);
    if (e->socket == 0)
        return -1;
    return soac_Send(e->socket, data, size);
}

// Replies to a record that never reached the plug-in (cancel, abort).
void answer_cancelled(DeviceEntry *e, const RequestBuffer *r, uint16_t tag) {
    // tag is used only for bulk-out, where the caller passes the tag of the transfer's last
    // fragment; other commands answer with their own tag. Commands not listed get no reply, only a
    // log line.
    uint16_t cmd = msg_command(r);
    switch (cmd) {
    case LUMO_DEVICE_SET_CONFIG:
    case LUMO_DEVICE_SET_INTERFACE:
        SendDeviceResponse(e, reply_of(cmd), msg_tag(r), LUMO_STATUS_CANCELLED);
        break;
    case LUMO_ENDPOINT_CONTROL:
    case LUMO_ENDPOINT_BULK_IN:
        SendEndpointResponse(e, reply_of(cmd), msg_tag(r), LUMO_STATUS_CANCELLED, msg_endpoint(r));
        break;
    case LUMO_ENDPOINT_BULK_OUT:
        SendBulkOutResponse(e, tag, LUMO_STATUS_CANCELLED, msg_endpoint(r), 0);
        break;
    default: lumo_print("Cancel for illegal Requestcommand.\n"); break;
    }
}

// Bulk-in: the next chunk of what is still wanted; the remainder is written
// back into the request.
uint32_t take_chunk(RequestBuffer *r) {
    uint8_t *wanted = r->message + LUMO_OFF_BULK_WANTED;
    // Example with chunk size C: 2.5 C wanted gives C and leaves 1.5 C, then C leaving 0.5 C, then
    // 0.5 C leaving 0. With nothing left, it gives 0.
    uint32_t left = lumo_get_le32(wanted);
    uint32_t chunk = std::min(left, LUMO_BULK_CHUNK);
    lumo_put_le32(wanted, left - chunk);
    return chunk;
}

// Hands a running record to the plug-in's cancel; the record stays valid for
// the call even when it completes meanwhile on another thread.
int cancel_pinned(DeviceEntry *e, RequestBuffer *r) {
    LumoDevice *dev = e->lumo_dev;
    // A plug-in without a cancel function counts as a failed cancel. The caller must have raised
    // pins under the mutex; dropping that pin here may be what releases a record that finished
    // meanwhile.
    int rc = dev->LUMORequestCancel ? dev->LUMORequestCancel(dev, r) : -1;
    Lock lock(e->mutex);
    if (--r->pins == 0 && r->releaseDeferred) {
        r->releaseDeferred = false;
        recycle_locked(e, r);
    }
    return rc;
}

void start_next(RequestBuffer *next) {
    // Used after NextRequest, which returns the queue's next record already marked inPlugin, or
    // nullptr when the queue is empty or the record was retired.
    if (next)
        StartDeviceRequest(next->device->lumo_dev, next);
}

void too_short_device(DeviceEntry *e, uint16_t cmd, uint16_t tag) {
    lumo_print("Request Length to small!\n");
    // The reply is logged and sent as a device reply with TOO_SHORT and no endpoint byte.
    SendDeviceResponse(e, reply_of(cmd), tag, LUMO_STATUS_TOO_SHORT);
}

void too_short_endpoint(DeviceEntry *e, uint16_t cmd, uint16_t tag, uint8_t ep) {
    lumo_print("Request Length to small!\n");
    // This is the same for endpoint commands, whose reply carries the endpoint.
    SendEndpointResponse(e, reply_of(cmd), tag, LUMO_STATUS_TOO_SHORT, ep);
}

// Queues the spare record and starts it when its queue was idle.
void start_on(DeviceEntry *e, EndpointQueue *q, ResponseHandler handler) {
    // QueueRequest always takes the spare but returns it only when the queue was idle; otherwise
    // the record waits until NextRequest hands it on after the records ahead of it finish.
    RequestBuffer *r = QueueRequest(e, q, handler);
    if (r)
        StartDeviceRequest(e->lumo_dev, r);
}

bool bulk_endpoint_ok(const LumoDevice *dev, uint8_t ep) {
    // Endpoint number 0 and numbers above the plug-in's highest are refused for bulk and iso
    // transfers.
    unsigned n = LUMO_EP_NUMBER(ep);
    return n >= 1 && n <= dev->maxEndpoint;
}

void handle_cancel(DeviceEntry *e, const RequestBuffer *req) {
    uint16_t tag = msg_tag(req);
    // Cancel names a request by its tag, in the u16 behind the header.
    if (msg_length(req) < LUMO_MINLEN_CANCEL) {
        too_short_device(e, LUMO_DEVICE_CANCEL, tag);
        return;
    }
    uint16_t wanted = lumo_get_le16(req->message + LUMO_HEADER_SIZE);
    bool found = false;
    RequestBuffer *running = nullptr;
    {
        Lock lock(e->mutex);
        // Every queue is searched, and only the first record with the tag is handled, even if the
        // tag appears again.
        for (unsigned i = 0; i < e->queueCount && !found; ++i) {
            EndpointQueue *q = &e->queues[i];
            auto *head = static_cast<RequestBuffer *>(list_first_element(&q->list));
            for (auto *r = head; r; r = static_cast<RequestBuffer *>(list_next_element(r))) {
                if (msg_tag(r) != wanted)
                    continue;
                found = true;
                // The head of a queue is the record the plug-in holds. It is pinned so that it
                // cannot be released before the plug-in's cancel, made after the mutex is dropped,
                // returns; its reply then comes through its completion.
                if (r == head) {
                    running = r;
                    ++r->pins;
                    break;
                }
                // Not started yet: take it (a bulk-out fragment together with
                // the rest of its transfer) and answer it here.
                RequestBuffer *last = r;
                auto *after = static_cast<RequestBuffer *>(list_next_element(r));
                list_remove_element(r);
                if (msg_command(r) == LUMO_ENDPOINT_BULK_OUT) {
                    // Records are removed from r onwards while each still has MORE. With fragments
                    // A(MORE), B(MORE), C, r is A: B is recycled when C is taken, C gives its tag
                    // to the reply and is recycled after it, then A is recycled.
                    while (more_fragments(last) && after) {
                        RequestBuffer *f = after;
                        after = static_cast<RequestBuffer *>(list_next_element(f));
                        list_remove_element(f);
                        if (last != r)
                            recycle_locked(e, last);
                        last = f;
                    }
                }
                answer_cancelled(e, r, msg_tag(last));
                if (last != r)
                    recycle_locked(e, last);
                recycle_locked(e, r);
                break;
            }
        }
    }
    if (running) {
        // A failed plug-in cancel turns the reply into NOT_FOUND even though the request was
        // found.
        if (cancel_pinned(e, running) != 0) {
            lumo_print("lumo_dev->LUMORequestCancel failed\n");
            found = false;
        }
    }
    uint8_t reply[LUMO_REPLY_CANCEL];
    // The reply repeats the cancelled tag behind the header.
    lumo_header_put(reply, LUMO_REPLY_CANCEL, reply_of(LUMO_DEVICE_CANCEL), tag,
                    found ? LUMO_STATUS_OK : LUMO_STATUS_NOT_FOUND);
    lumo_put_le16(reply + LUMO_HEADER_SIZE, wanted);
    if (send_whole(e, reply, sizeof reply) != 0)
        lumo_print("Could not send device cancel response.\n");
}

void handle_abort(DeviceEntry *e, const RequestBuffer *req) {
    uint16_t tag = msg_tag(req);
    uint8_t ep = msg_endpoint(req);
    if (msg_length(req) < LUMO_MINLEN_ENDPOINT_ABORT) {
        too_short_endpoint(e, LUMO_ENDPOINT_ABORT, tag, ep);
        return;
    }
    EndpointQueue *q = GetEndpointQueue(e, ep);
    // An endpoint without a queue is answered BAD_ENDPOINT without touching anything.
    if (!q) {
        SendEndpointResponse(e, reply_of(LUMO_ENDPOINT_ABORT), tag, LUMO_STATUS_BAD_ENDPOINT, ep);
        return;
    }
    RequestBuffer *head = nullptr;
    {
        Lock lock(e->mutex);
        head = static_cast<RequestBuffer *>(list_first_element(&q->list));
        // Records are taken from the tail back towards the head, so the record before each one is
        // still in the list when its fragment status is read. The head stays, since the plug-in
        // holds it.
        while (head) {
            auto *r = static_cast<RequestBuffer *>(list_last_element(&q->list));
            if (r == head)
                break;
            auto *before = static_cast<RequestBuffer *>(list_prev_element(r));
            list_remove_element(r);
            if (msg_command(r) == LUMO_ENDPOINT_BULK_OUT) {
                // A bulk-out record is answered only when it begins a transfer, that is, when the
                // record before it has no MORE. It is also answered only when that transfer is not
                // the one q->tag marks as under way, whose reply comes through the head's
                // completion. Later fragments go without a reply.
                bool first = !before || !more_fragments(before);
                if (first && msg_tag(r) != q->tag)
                    SendBulkOutResponse(e, msg_tag(r), LUMO_STATUS_CANCELLED, ep, 0);
            } else {
                answer_cancelled(e, r, msg_tag(r));
            }
            recycle_locked(e, r);
        }
        if (head) {
            // The head is marked cancelled so that its completion ends the transfer: bulk-out
            // replies at once, and bulk-in asks for no further chunk. It is pinned for the cancel
            // below.
            mark_cancelled(head);
            ++head->pins;
        }
    }
    if (head)
        cancel_pinned(e, head);
    // The abort itself is always answered OK, whatever the plug-in's cancel returned.
    SendEndpointResponse(e, reply_of(LUMO_ENDPOINT_ABORT), tag, LUMO_STATUS_OK, ep);
}

void handle_endpoint_reset(DeviceEntry *e, const RequestBuffer *req) {
    uint16_t tag = msg_tag(req);
    uint8_t ep = msg_endpoint(req);
    if (msg_length(req) < LUMO_MINLEN_ENDPOINT_RESET) {
        too_short_device(e, LUMO_ENDPOINT_RESET, tag);
        return;
    }
    LumoDevice *dev = e->lumo_dev;
    if (!dev->LUMOEndpointReset) {
        // A plug-in without endpoint reset gets an OK reply at once, before any queue lookup.
        SendEndpointResponse(e, reply_of(LUMO_ENDPOINT_RESET), tag, LUMO_STATUS_OK, ep);
        return;
    }
    EndpointQueue *q = GetEndpointQueue(e, ep);
    if (!q) {
        SendEndpointResponse(e, reply_of(LUMO_ENDPOINT_RESET), tag, LUMO_STATUS_BAD_ENDPOINT, ep);
        return;
    }
    bool busy;
    {
        Lock lock(e->mutex);
        // A reset is done only on an idle endpoint queue; anything queued or running gives BUSY,
        // so start_on below always starts the reset at once.
        busy = !list_empty(&q->list);
    }
    if (busy) {
        SendEndpointResponse(e, reply_of(LUMO_ENDPOINT_RESET), tag, LUMO_STATUS_BUSY, ep);
        return;
    }
    start_on(e, q, EndpointResetResponse);
}

void handle_control(DeviceEntry *e, RequestBuffer *req) {
    uint16_t tag = msg_tag(req);
    uint8_t ep = msg_endpoint(req);
    uint16_t len = msg_length(req);
    if (len < LUMO_MINLEN_CONTROL) {
        too_short_endpoint(e, LUMO_ENDPOINT_CONTROL, tag, ep);
        return;
    }
    LumoDevice *dev = e->lumo_dev;
    // Every endpoint up to the plug-in's highest has a queue and takes control
    // transfers; refusing the highest one would leave a plug-in whose highest
    // endpoint is 0 without any control transfer, descriptors included.
    EndpointQueue *q = GetEndpointQueue(e, ep);
    if (!dev->LUMODeviceControl || !q) {
        lumo_print("Control not supported by LUMO Client!\n");
        SendEndpointResponse(e, reply_of(LUMO_ENDPOINT_CONTROL), tag, LUMO_STATUS_UNSUPPORTED, ep);
        return;
    }
    const uint8_t *setup = req->message + LUMO_OFF_SETUP;
    uint8_t bmRequestType = setup[0];
    uint8_t bRequest = setup[1];
    uint16_t wValue = lumo_get_le16(setup + 2);
    uint16_t wIndex = lumo_get_le16(setup + 4);
    uint16_t wLength = lumo_get_le16(setup + 6);
    uint16_t status = msg_status(req);

    // A standard GET_DESCRIPTOR (device-to-host, request 6) with wIndex 0 is answered from the
    // descriptors the plug-in supplied, without a transfer. Type 2 is a configuration descriptor,
    // and 0x0100 is the device descriptor.
    if (bmRequestType == 0x80 && bRequest == 6 && wIndex == 0 && dev->deviceDescriptor) {
        if ((wValue >> 8) == 2) {
            unsigned index = wValue & 0xFF;
            // Byte 17 of the device descriptor is the number of configurations. The loop stops at
            // the first missing entry up to index, so count 2 and index 1 with entry 0 null give
            // no cfg and an UNSUPPORTED reply.
            unsigned count = dev->deviceDescriptor[17];
            const uint8_t *cfg = nullptr;
            if (dev->configDescriptors)
                for (unsigned i = 0; i <= index && i < count; ++i)
                    if (!(cfg = dev->configDescriptors[i]))
                        break;
            if (index >= count || !cfg) {
                SendEndpointResponse(e, reply_of(LUMO_ENDPOINT_CONTROL), tag,
                                     LUMO_STATUS_UNSUPPORTED, ep);
                return;
            }
            // The reply's length field must hold header, endpoint and data.
            uint16_t n =
                std::min<uint16_t>({wLength, lumo_get_le16(cfg + 2), 0xFFFF - LUMO_REPLY_ENDPOINT});
            // Bytes 2 and 3 of a configuration descriptor hold its total length: wLength 9 sends
            // the first 9 bytes, and wLength 255 with a total of 32 sends 32.
            SendControlInResponse(e, tag, status, ep, cfg, n);
            return;
        }
        if (wValue == 0x0100) {
            // A device descriptor is 18 bytes; a shorter wLength gets only its first wLength
            // bytes.
            SendControlInResponse(e, tag, status, ep, dev->deviceDescriptor,
                                  std::min<uint16_t>(wLength, 18));
            return;
        }
    }
    // The plug-in writes IN data behind the set-up packet and reads OUT data
    // from there: both must lie inside the record.
    if (bmRequestType & 0x80) {
        // IN data longer than the record can hold behind the set-up packet is refused as
        // UNSUPPORTED rather than shortened.
        if (wLength > kMaxControlIn) {
            SendEndpointResponse(e, reply_of(LUMO_ENDPOINT_CONTROL), tag, LUMO_STATUS_UNSUPPORTED,
                                 ep);
            return;
        }
    } else if (wLength > len - LUMO_OFF_CONTROL_DATA) {
        // OUT data must have arrived with the message: a wLength greater than the bytes behind the
        // set-up packet is answered as too short.
        too_short_endpoint(e, LUMO_ENDPOINT_CONTROL, tag, ep);
        return;
    }
    // Anything else, including descriptor requests of another type or wIndex, goes to the plug-in
    // through the endpoint's queue.
    start_on(e, q, DeviceControlResponse);
}

void handle_bulk_out(DeviceEntry *e, const RequestBuffer *req) {
    uint16_t tag = msg_tag(req);
    uint8_t ep = msg_endpoint(req);
    if (msg_length(req) < LUMO_MINLEN_BULK_OUT) {
        too_short_endpoint(e, LUMO_ENDPOINT_BULK_OUT, tag, ep);
        return;
    }
    LumoDevice *dev = e->lumo_dev;
    EndpointQueue *q = GetEndpointQueue(e, ep);
    if (!dev->LUMODeviceBulkOut || !bulk_endpoint_ok(dev, ep) || !q) {
        lumo_print("Bulk Out not supported by LUMO Client!\n");
        SendBulkOutResponse(e, tag, LUMO_STATUS_UNSUPPORTED, ep, 0);
        return;
    }
    bool start = false;
    {
        Lock lock(e->mutex);
        // The first fragment accepted while no transfer is open names the transfer; q->tag is the
        // tag that abort compares against.
        if (q->tag == 0)
            q->tag = tag;
        // With no error, the fragment is queued. After an earlier failure it never reaches the
        // plug-in, and its spare record is reused for the next message.
        if (q->error == 0) {
            start = true;
        } else if (!more_fragments(req)) {
            // An earlier fragment failed: the transfer ends here.
            SendBulkOutResponse(e, tag, q->error, ep, q->total);
            q->tag = 0;
            q->total = 0;
            // q->error stays set after the reply, so the next transfer on this endpoint is refused
            // the same way unless something clears it first, as an endpoint reset or a queue flush
            // does.
            q->error = LUMO_STATUS_TRANSFER_ERROR;
        }
    }
    if (start)
        start_on(e, q, DeviceBulkOutResponse);
}

void handle_in_out(DeviceEntry *e, const RequestBuffer *req, uint16_t cmd) {
    uint16_t tag = msg_tag(req);
    uint8_t ep = msg_endpoint(req);
    LumoDevice *dev = e->lumo_dev;
    uint16_t minlen;
    bool offered;
    const char *refusal;
    ResponseHandler handler;
    // The three commands differ only in minimum length, plug-in entry, log text and response
    // handler; the remaining checks are shared.
    switch (cmd) {
    case LUMO_ENDPOINT_BULK_IN:
        minlen = LUMO_MINLEN_BULK_IN;
        offered = dev->LUMODeviceBulkIn != nullptr;
        refusal = "Bulk In not supported by LUMO Client!\n";
        handler = DeviceBulkInResponse;
        break;
    case LUMO_ENDPOINT_ISO_OUT:
        minlen = LUMO_MINLEN_ISO_OUT;
        offered = dev->LUMODeviceIsoOut != nullptr;
        refusal = "Iso Out not supported by LUMO Client!\n";
        handler = DeviceIsoOutResponse;
        break;
    default:
        minlen = LUMO_MINLEN_ISO_IN;
        offered = dev->LUMODeviceIsoIn != nullptr;
        refusal = "Iso In not supported by LUMO Client!\n";
        handler = DeviceIsoInResponse;
        break;
    }
    if (msg_length(req) < minlen) {
        too_short_endpoint(e, cmd, tag, ep);
        return;
    }
    EndpointQueue *q = GetEndpointQueue(e, ep);
    if (!offered || !bulk_endpoint_ok(dev, ep) || !q) {
        lumo_print("%s", refusal);
        SendEndpointResponse(e, reply_of(cmd), tag, LUMO_STATUS_UNSUPPORTED, ep);
        return;
    }
    // The requested iso-in length must fit in the record behind the request, where
    // StartDeviceRequest lets the plug-in write.
    if (cmd == LUMO_ENDPOINT_ISO_IN &&
        lumo_get_le16(req->message + LUMO_OFF_ISO_VALUE) > kMaxIsoIn) {
        SendEndpointResponse(e, reply_of(cmd), tag, LUMO_STATUS_UNSUPPORTED, ep);
        return;
    }
    start_on(e, q, handler);
}

void handle_reset(DeviceEntry *e, const RequestBuffer *req) {
    uint16_t tag = msg_tag(req);
    if (msg_length(req) < LUMO_MINLEN_RESET) {
        too_short_device(e, LUMO_DEVICE_RESET, tag);
        return;
    }
    RequestBuffer *r = nullptr;
    {
        Lock lock(e->mutex);
        int expected = LUMO_STATE_OPENED;
        // A reset is taken only in OPENED with no reset already pending, and the state moves to
        // RESETTING under the mutex; anything else gets WRONG_STATE.
        if (!e->resetPending && e->state.compare_exchange_strong(expected, LUMO_STATE_RESETTING)) {
            // The reset record is the spare itself and goes through no queue; DeviceRequest
            // allocates a new spare once this handler returns.
            r = e->spare;
            e->spare = nullptr;
            r->handler = DeviceResetResponse;
            r->inPlugin = true;
            e->resetPending = true;
        }
    }
    if (!r) {
        SendDeviceResponse(e, reply_of(LUMO_DEVICE_RESET), tag, LUMO_STATUS_WRONG_STATE);
        return;
    }
    LumoDevice *dev = e->lumo_dev;
    // Without a plug-in reset, the completion runs right here on the main thread.
    if (dev->LUMODeviceReset)
        dev->LUMODeviceReset(dev, r);
    else
        DeviceResetResponse(r);
}

// Retires what the plug-in still holds and releases everything else queued.
void flush_queues_locked(DeviceEntry *e) {
    for (unsigned i = 0; i < e->queueCount; ++i) {
        LumoListHead *list = &e->queues[i].list;
        while (auto *r = static_cast<RequestBuffer *>(list_first_element(list))) {
            list_remove_element(r);
            // A record the plug-in holds cannot be freed yet: it is retired, and its later
            // completion frees it in take_back, NextRequest or release_hold without a reply. All
            // other records are recycled at once, also without a reply.
            if (r->inPlugin) {
                r->retired = true;
                list_add_tail(&e->retired, r);
            } else {
                recycle_locked(e, r);
            }
        }
        // Open bulk-out transfers and their errors end with the flush.
        e->queues[i].tag = 0;
        e->queues[i].error = 0;
        e->queues[i].total = 0;
    }
}

// The release after a lost connection is over.
void finish_release(DeviceEntry *e) {
    e->reservedAddress = 0;
    int expected = LUMO_STATE_RELEASING;
    // Only RELEASING becomes FREE; a state changed meanwhile is left as it is, and the
    // notification is sent either way.
    e->state.compare_exchange_strong(expected, LUMO_STATE_FREE);
    DeviceDeinitedNotify(e);
}

} // namespace

void lumo_print(const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    // The stdout lock keeps one message whole when the plug-in's threads print at the same time,
    // and each message is flushed at once.
    flockfile(stdout);
    std::vfprintf(stdout, format, ap);
    std::fflush(stdout);
    funlockfile(stdout);
    va_end(ap);
}

// fragment and cancelled are plain flags in the record; recycle_locked clears them, and so does
// ReceiveDeviceRequests for the spare after each message.
void mark_fragment(RequestBuffer *r) { r->fragment = 1; }
int is_fragment(const RequestBuffer *r) { return r->fragment != 0; }
void mark_cancelled(RequestBuffer *r) { r->cancelled = 1; }
int is_cancelled(const RequestBuffer *r) { return r->cancelled != 0; }

RequestBuffer *AllocRequestBuffer(DeviceEntry *entry) {
    // The memory is zeroed, so a new record starts with no flags, no pins and no links; it is
    // nullptr on failure, which both DeviceRequest and DeviceDeinit test for.
    auto *r = static_cast<RequestBuffer *>(slab_dcalloc(1, sizeof(RequestBuffer), kTag, __LINE__));
    if (r)
        r->device = entry;
    return r;
}

int SendDeviceResponse(DeviceEntry *e, uint16_t command, uint16_t tag, uint16_t status) {
    uint8_t m[LUMO_REPLY_DEVICE];
    // command already carries the reply bit, and the reply is the header alone.
    lumo_header_put(m, sizeof m, command, tag, status);
    int rc = send_whole(e, m, sizeof m);
    if (rc != 0)
        lumo_print("Could not send generic device response\n");
    return rc;
}

int SendEndpointResponse(DeviceEntry *e, uint16_t command, uint16_t tag, uint16_t status,
                         uint8_t endpoint) {
    uint8_t m[LUMO_REPLY_ENDPOINT];
    lumo_header_put(m, sizeof m, command, tag, status);
    m[LUMO_OFF_ENDPOINT] = endpoint;
    int rc = send_whole(e, m, sizeof m);
    if (rc != 0)
        lumo_print("Could not send generic ep response\n");
    return rc;
}

int SendBulkOutResponse(DeviceEntry *e, uint16_t tag, uint16_t status, uint8_t endpoint,
                        uint32_t total) {
    uint8_t m[LUMO_REPLY_BULK_OUT];
    lumo_header_put(m, sizeof m, reply_of(LUMO_ENDPOINT_BULK_OUT), tag, status);
    m[LUMO_OFF_ENDPOINT] = endpoint;
    // The total of bytes the plug-in reported for the transfer goes behind the endpoint byte,
    // little-endian.
    lumo_put_le32(m + 9, total);
    int rc = send_whole(e, m, sizeof m);
    if (rc != 0)
        lumo_print("Could not send bulk out response\n");
    return rc;
}

int SendControlInResponse(DeviceEntry *e, uint16_t tag, uint16_t status, uint8_t endpoint,
                          const uint8_t *data, uint16_t n) {
    uint8_t head[LUMO_REPLY_ENDPOINT];
    // The length field counts both header and data; callers keep n small enough for it, as the
    // descriptor path does with its limit.
    lumo_header_put(head, static_cast<uint16_t>(sizeof head + n), reply_of(LUMO_ENDPOINT_CONTROL),
                    tag, status);
    head[LUMO_OFF_ENDPOINT] = endpoint;
    int rc;
    {
        Lock lock(e->sendMutex);
        // Header and data go out in one call under sendMutex, so no other reply can come between
        // them; with no connection the result is -1.
        rc =
            e->socket ? soac_SendAtOne(e->socket, sizeof head + n, head, sizeof head, data, n) : -1;
    }
    if (rc != 0)
        lumo_print("Could not send control in response\n");
    return rc;
}

EndpointQueue *GetEndpointQueue(DeviceEntry *e, uint8_t endpoint) {
    if (!e->queues)
        return nullptr;
    // The queues are split in halves: the lower half is indexed by endpoint number, and the upper
    // half serves IN endpoints with a nonzero LUMO_EP_TYPE. Example with queueCount 8: number 2 IN
    // of such a type uses queues[6], number 2 otherwise uses queues[2], and number 4 or more gets
    // nullptr.
    unsigned n = e->queueCount / 2;
    unsigned number = LUMO_EP_NUMBER(endpoint);
    if (number >= n)
        return nullptr;
    bool in = (endpoint & LUMO_EP_IN) && LUMO_EP_TYPE(endpoint) != 0;
    return &e->queues[in ? number + n : number];
}

RequestBuffer *QueueRequest(DeviceEntry *e, EndpointQueue *q, ResponseHandler handler) {
    Lock lock(e->mutex);
    // The spare is taken without a check, so the caller must be sure there is one. The mutex makes
    // the idle test and the append one step with respect to completions on other threads.
    RequestBuffer *r = e->spare;
    e->spare = nullptr;
    r->handler = handler;
    bool idle = list_empty(&q->list);
    list_add_tail(&q->list, r);
    if (!idle)
        return nullptr;
    // Only the record that starts at once is marked as held by the plug-in; the rest are marked
    // when NextRequest hands them on.
    r->inPlugin = true;
    return r;
}

RequestBuffer *NextRequest(RequestBuffer *r) {
    DeviceEntry *e = r->device;
    Lock lock(e->mutex);
    // A flush has already taken a retired record off its queue, so it has no successor; it is
    // freed and nothing starts.
    if (r->retired) {
        drop_retired_locked(e, r);
        return nullptr;
    }
    auto *next = static_cast<RequestBuffer *>(list_next_element(r));
    // Removal, recycling and marking the successor happen under one lock, so a flush sees either
    // the finished record or its successor as held by the plug-in.
    list_remove_element(r);
    r->inPlugin = false;
    recycle_locked(e, r);
    if (next)
        next->inPlugin = true;
    return next;
}

void StartDeviceRequest(LumoDevice *dev, RequestBuffer *r) {
    // Each case points r->data into the record where the plug-in reads or writes. For IN commands
    // it stores in r->chunk the length that the response handler later uses to clamp its reply.
    uint8_t *m = r->message;
    uint8_t ep = m[LUMO_OFF_ENDPOINT];
    switch (msg_command(r)) {
    case LUMO_DEVICE_SET_CONFIG: dev->LUMODeviceSetConfig(dev, r, m[LUMO_HEADER_SIZE]); break;
    case LUMO_DEVICE_SET_INTERFACE:
        dev->LUMODeviceSetInterface(dev, r, m[LUMO_HEADER_SIZE], m[LUMO_HEADER_SIZE + 1]);
        break;
    case LUMO_ENDPOINT_CONTROL: {
        r->data = m + LUMO_OFF_CONTROL_DATA;
        uint8_t *setup = m + LUMO_OFF_SETUP;
        // An OUT control transfer is flagged as a fragment, so DeviceControlResponse sends a
        // status reply without data.
        r->fragment = (setup[0] & 0x80) ? 0 : 1;
        r->chunk = lumo_get_le16(setup + 6);
        dev->LUMODeviceControl(dev, r, ep, setup);
        break;
    }
    case LUMO_ENDPOINT_BULK_OUT:
        r->data = m + LUMO_OFF_BULK_DATA;
        // The OUT length is whatever arrived behind the fixed part; handle_bulk_out has already
        // checked the minimum.
        dev->LUMODeviceBulkOut(dev, r, ep, msg_length(r) - LUMO_OFF_BULK_DATA, r->data);
        break;
    case LUMO_ENDPOINT_BULK_IN:
        // Data lands behind the fixed part of the request, whatever its length
        // field says, so a chunk always fits the record.
        r->data = m + LUMO_MINLEN_BULK_IN;
        r->chunk = take_chunk(r);
        submit_bulk_in(r);
        break;
    case LUMO_ENDPOINT_ISO_OUT:
        r->data = m + LUMO_OFF_ISO_DATA;
        dev->LUMODeviceIsoOut(dev, r, ep, lumo_get_le16(m + LUMO_OFF_ISO_VALUE),
                              msg_length(r) - LUMO_OFF_ISO_DATA, r->data);
        break;
    case LUMO_ENDPOINT_ISO_IN:
        r->data = m + LUMO_OFF_ISO_DATA;
        r->chunk = lumo_get_le16(m + LUMO_OFF_ISO_VALUE);
        dev->LUMODeviceIsoIn(dev, r, ep, static_cast<uint16_t>(r->chunk), r->data);
        break;
    case LUMO_ENDPOINT_RESET: {
        EndpointQueue *q = GetEndpointQueue(r->device, ep);
        {
            Lock lock(r->device->mutex);
            // The endpoint's bulk-out error is cleared before the plug-in resets it, so new
            // bulk-out transfers are accepted again.
            if (q)
                q->error = 0;
        }
        dev->LUMOEndpointReset(dev, ep, r);
        break;
    }
    // Commands that never reach a queue, such as cancel and reset, fall through without a call.
    default: break;
    }
}

void DeviceRequest(DeviceEntry *e, RequestBuffer *req) {
    // A message without an endpoint byte is answered with endpoint 0, not
    // with what an earlier message left in the record.
    if (msg_length(req) <= LUMO_OFF_ENDPOINT)
        req->message[LUMO_OFF_ENDPOINT] = 0;
    uint16_t cmd = msg_command(req);
    uint16_t tag = msg_tag(req);
    uint16_t len = msg_length(req);
    LumoDevice *dev = e->lumo_dev;
    // Each command is answered or queued from here on the main thread; CANCEL, RESET and ABORT
    // work on the queues directly, and SET_CONFIG and SET_INTERFACE need e->queues because both go
    // through queue 0.
    switch (cmd) {
    case LUMO_DEVICE_CANCEL: handle_cancel(e, req); break;
    case LUMO_DEVICE_RESET: handle_reset(e, req); break;
    case LUMO_DEVICE_SET_CONFIG:
        if (len < LUMO_MINLEN_SET_CONFIG) {
            too_short_device(e, cmd, tag);
        } else if (!dev->LUMODeviceSetConfig || !e->queues) {
            SendDeviceResponse(e, reply_of(cmd), tag, LUMO_STATUS_UNSUPPORTED);
        } else {
            start_on(e, &e->queues[0], DeviceResponse);
        }
        break;
    case LUMO_DEVICE_SET_INTERFACE:
        if (!dev->LUMODeviceSetInterface || !e->queues) {
            lumo_print("Set Interface not allowed!\n");
            SendDeviceResponse(e, reply_of(cmd), tag, LUMO_STATUS_UNSUPPORTED);
        } else if (len < LUMO_MINLEN_SET_INTERFACE) {
            too_short_device(e, cmd, tag);
        } else {
            start_on(e, &e->queues[0], DeviceResponse);
        }
        break;
    case LUMO_DEVICE_NOP: break;
    case LUMO_ENDPOINT_CONTROL: handle_control(e, req); break;
    case LUMO_ENDPOINT_BULK_OUT: handle_bulk_out(e, req); break;
    case LUMO_ENDPOINT_BULK_IN:
    case LUMO_ENDPOINT_ISO_OUT:
    case LUMO_ENDPOINT_ISO_IN: handle_in_out(e, req, cmd); break;
    case LUMO_ENDPOINT_RESET: handle_endpoint_reset(e, req); break;
    case LUMO_ENDPOINT_ABORT: handle_abort(e, req); break;
    default: lumo_print("Unknown device command.\n"); break;
    }
    // A handler may have taken the spare into a queue or a reset. A new spare must exist before
    // the next message, since ReceiveDeviceRequests receives straight into it; without memory the
    // connection is closed.
    bool closeNow = false;
    {
        Lock lock(e->mutex);
        if (!e->spare) {
            e->spare = AllocRequestBuffer(e);
            closeNow = !e->spare;
        }
    }
    if (closeNow) {
        lumo_print("Can't alloc memory for next request! So close Socket now!\n");
        int sock = DeviceSocket(e);
        if (sock)
            soac_Close(sock);
    }
}

int ReceiveDeviceRequests(int sock, void *context) {
    auto *e = static_cast<DeviceEntry *>(context);
    for (;;) {
        RequestBuffer *r;
        {
            Lock lock(e->mutex);
            // Each message is received straight into the spare record's message array, which the
            // handler may then keep.
            r = e->spare;
        }
        if (!r)
            return 0; // no record to receive into; the connection is being closed
        // e->received and e->wanted carry a partly read message across calls.
        int n = soac_RecvEx(sock, r->message + e->received, e->wanted - e->received);
        if (n < 0) {
            soac_Close(sock);
            return -1;
        }
        // 0 means nothing more to read for now; the framing state stays for the next call.
        if (n == 0)
            return 0;
        e->received += static_cast<uint32_t>(n);
        if (e->received < e->wanted)
            continue;
        uint16_t len = msg_length(r);
        // Framing takes two steps: first the header, then the rest when the header's length asks
        // for more. A length of 20 sets wanted to 20, and the remaining bytes are read into the
        // same record; a length no larger than the header is handled as soon as the header is in.
        if (e->received == LUMO_HEADER_SIZE && len > LUMO_HEADER_SIZE) {
            // A length larger than the record can hold closes the connection.
            if (len > LUMO_MAX_MESSAGE) {
                lumo_print("Length in Request to great!\n");
                soac_Close(sock);
                return -1;
            }
            e->wanted = len;
            continue;
        }
        DeviceRequest(e, r);
        // The socket is compared again because handling may have closed the connection, for
        // instance when no new spare could be allocated.
        if (DeviceSocket(e) != sock)
            return -1; // closed while handling
        {
            Lock lock(e->mutex);
            if (e->spare) {
                // The spare may be the same record as before when the message was not queued, so
                // its flags from this message are cleared before the next one arrives.
                e->spare->fragment = 0;
                e->spare->cancelled = 0;
            }
        }
        e->received = 0;
        e->wanted = LUMO_HEADER_SIZE;
    }
}

void DeviceBindConnection(DeviceEntry *e, int sock) {
    {
        Lock lock(e->sendMutex);
        // socket changes only under sendMutex, the lock every send takes.
        e->socket = sock;
    }
    // The receive framing starts over at a header.
    e->state = LUMO_STATE_OPENED;
    e->received = 0;
    e->wanted = LUMO_HEADER_SIZE;
}

int DeviceSocket(DeviceEntry *e) {
    Lock lock(e->sendMutex);
    return e->socket;
}

void DeviceConnectionGone(DeviceEntry *e) {
    {
        Lock lock(e->sendMutex);
        // socket is cleared first so that response handlers running on other threads see no
        // connection and stop replying; only then is the device released.
        e->socket = 0;
    }
    DeviceDeinit(e);
}

void DeviceDeinit(DeviceEntry *e) {
    RequestBuffer *r = nullptr;
    bool releaseNow = false;
    {
        Lock lock(e->mutex);
        int state = e->state;
        // Only OPENED and RESETTING become RELEASING. STOPPING keeps its state and is deinited as
        // a stop, and any other state returns without doing anything.
        if (state == LUMO_STATE_OPENED || state == LUMO_STATE_RESETTING)
            e->state = LUMO_STATE_RELEASING;
        if (state != LUMO_STATE_OPENED && state != LUMO_STATE_RESETTING &&
            state != LUMO_STATE_STOPPING)
            return;
        // A client's reset still with the plug-in finishes the release itself.
        if (e->resetPending)
            return;
        // The spare, allocated if needed, becomes the reset record. It is not taken off e->spare,
        // so DeviceResetResponse leaves it in place as the spare.
        if (!e->spare)
            e->spare = AllocRequestBuffer(e);
        r = e->spare;
        if (r) {
            r->handler = DeviceResetResponse;
            r->inPlugin = true;
            e->resetPending = true;
        } else {
            // Without any record, the queues are flushed here and the release or stop finishes at
            // once.
            flush_queues_locked(e);
            releaseNow = true;
        }
    }
    LumoDevice *dev = e->lumo_dev;
    if (releaseNow) {
        if (e->state == LUMO_STATE_RELEASING)
            finish_release(e);
        else {
            e->reservedAddress = 0;
            DeviceDeinitedNotify(e);
        }
        return;
    }
    // Otherwise the plug-in resets the device, and its completion, DeviceResetResponse, flushes
    // the queues and finishes the release or stop; without a plug-in reset, that happens right
    // here.
    if (dev->LUMODeviceReset)
        dev->LUMODeviceReset(dev, r);
    else
        DeviceResetResponse(r);
}

// ---- response handlers ----

void DeviceResponse(RequestBuffer *r) {
    DeviceEntry *e = r->device;
    // With the connection gone, nothing is sent and the record is left for the flush; the same
    // test opens the other response handlers below.
    if (!connected(e))
        return release_hold(r);
    // The plug-in's status, cut to 16 bits, becomes the reply's status.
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
        // IN data is clamped three ways: by the reported length, by the asked wLength and by the
        // room in the record. Example: wLength 64 with 18 bytes reported sends 18 bytes.
        uint16_t n = static_cast<uint16_t>(
            std::min<uint32_t>(r->doneLength, std::min(r->chunk, kMaxControlIn)));
        SendControlInResponse(e, msg_tag(r), status, msg_endpoint(r), r->data, n);
    } else {
        SendEndpointResponse(e, reply_of(LUMO_ENDPOINT_CONTROL), msg_tag(r), status,
                             msg_endpoint(r));
    }
    start_next(NextRequest(r));
}

namespace {

// A plug-in may complete a chunk inside the call that asks for it; such a
// completion is noted here and handled by the loop in submit_bulk_in, so a
// long transfer never nests one call per chunk.
thread_local RequestBuffer *tl_submitting = nullptr;
// tl_submitting is saved and restored around each ask in submit_bulk_in, so a completion for
// another record on the same thread takes the normal path.
thread_local bool tl_completed = false;

// Answers one finished chunk; true when the next chunk of the same transfer
// is to be asked for (its length already taken).
bool bulk_in_reply(RequestBuffer *r) {
    DeviceEntry *e = r->device;
    if (!connected(e)) {
        release_hold(r);
        return false;
    }
    uint8_t ep = msg_endpoint(r);
    uint16_t n = static_cast<uint16_t>(std::min<uint32_t>(r->doneLength, r->chunk));
    uint16_t status = static_cast<uint16_t>(r->doneStatus);
    // A transfer goes on only after a full chunk with OK status while bytes are still wanted.
    // Example with chunk size C and 2.5 C wanted: two full chunks reply MORE, and the half chunk
    // ends the transfer with its status. With exactly 2 C wanted, the second full chunk ends it
    // because nothing is left.
    bool more = n == LUMO_BULK_CHUNK && status == LUMO_STATUS_OK &&
                lumo_get_le32(r->message + LUMO_OFF_BULK_WANTED) != 0;
    auto *buf = static_cast<uint8_t *>(soac_AllocData(n + LUMO_REPLY_ENDPOINT));
    if (buf) {
        lumo_header_put(buf, static_cast<uint16_t>(n + LUMO_REPLY_ENDPOINT),
                        reply_of(LUMO_ENDPOINT_BULK_IN), msg_tag(r),
                        more ? LUMO_STATUS_MORE : status);
        buf[LUMO_OFF_ENDPOINT] = ep;
        std::memcpy(buf + LUMO_REPLY_ENDPOINT, r->data, n);
        // Sent before the next chunk is asked for: a plug-in that completes at
        // once would otherwise answer the next chunk first.
        int rc;
        {
            Lock lock(e->sendMutex);
            // Without a connection the buffer goes to no descriptor, which
            // fails and releases it.
            rc = soac_SendData(e->socket ? e->socket : -1, buf, n + LUMO_REPLY_ENDPOINT);
        }
        if (rc != 0)
            lumo_print("Could not send bulk in response\n");
    } else {
        // No room for the data: the transfer ends with an error the client sees.
        SendEndpointResponse(e, reply_of(LUMO_ENDPOINT_BULK_IN), msg_tag(r),
                             LUMO_STATUS_TRANSFER_ERROR, ep);
        // With no room for the reply, the transfer ends here and the queue moves on.
        more = false;
    }
    if (more) {
        Lock lock(e->mutex);
        // A reset flush may have retired the record while the reply went out; in that case it is
        // freed and nothing more is asked.
        if (r->retired) {
            drop_retired_locked(e, r);
            return false;
        }
        // The next chunk's length is taken under the mutex before returning true to the caller
        // that asks for it.
        r->chunk = take_chunk(r);
        return true;
    }
    start_next(NextRequest(r));
    return false;
}

void submit_bulk_in(RequestBuffer *r) {
    LumoDevice *dev = r->device->lumo_dev;
    do {
        RequestBuffer *outer = tl_submitting;
        tl_submitting = r;
        tl_completed = false;
        // A plug-in that completes inside this call reaches BulkInDone, which only records the
        // results and sets tl_completed; the loop then answers and asks again without nesting.
        dev->LUMODeviceBulkIn(dev, r, msg_endpoint(r), r->chunk, r->data);
        bool done = tl_completed;
        tl_submitting = outer;
        tl_completed = false;
        if (!done)
            return; // the completion comes later, from the plug-in
    } while (bulk_in_reply(r));
}

} // namespace

void DeviceBulkInResponse(RequestBuffer *r) {
    // A completion from the plug-in's thread answers the chunk and, when more is wanted, asks for
    // the next chunk from that same thread.
    if (bulk_in_reply(r))
        submit_bulk_in(r);
}

void DeviceBulkOutResponse(RequestBuffer *r) {
    DeviceEntry *e = r->device;
    if (!connected(e))
        return release_hold(r);
    uint8_t ep = msg_endpoint(r);
    EndpointQueue *q = GetEndpointQueue(e, ep);
    if (!q)
        return start_next(NextRequest(r));
    {
        Lock lock(e->mutex);
        // The bytes of all fragments add up in q->total until the transfer's reply. Example:
        // fragments of 512 and 100 bytes, both answered OK, produce one reply with a total of 612.
        q->total += r->doneLength;
        q->error = static_cast<uint16_t>(r->doneStatus);
        // The reply is sent at the transfer's last fragment, or at once when an abort has marked
        // the record; an error left behind becomes TRANSFER_ERROR for what follows.
        if (!is_fragment(r) || is_cancelled(r)) {
            SendBulkOutResponse(e, msg_tag(r), static_cast<uint16_t>(r->doneStatus), ep, q->total);
            q->total = 0;
            q->tag = 0;
            if (q->error)
                q->error = LUMO_STATUS_TRANSFER_ERROR;
        }
    }
    RequestBuffer *next = NextRequest(r);
    // Records queued behind a failed fragment are consumed here without the plug-in, and each
    // transfer among them is answered at its last fragment. The loop stops at the first record it
    // can start, which start_next then hands to the plug-in.
    while (next) {
        {
            Lock lock(e->mutex);
            if (q->tag == 0)
                q->tag = msg_tag(next);
            if (q->error == 0)
                break;
            if (!more_fragments(next)) {
                SendBulkOutResponse(e, msg_tag(next), q->error, ep, q->total);
                q->total = 0;
                q->tag = 0;
                q->error = LUMO_STATUS_TRANSFER_ERROR;
            }
        }
        next = NextRequest(next);
    }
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
    // With no data, the reply takes the plain endpoint form. Otherwise a longer head carries the
    // plug-in's value behind the endpoint byte, followed by the data, all in one send.
    if (n == 0) {
        SendEndpointResponse(e, reply_of(LUMO_ENDPOINT_ISO_IN), msg_tag(r), status,
                             msg_endpoint(r));
    } else {
        uint8_t head[LUMO_REPLY_ISO_IN_HEAD];
        lumo_header_put(head, static_cast<uint16_t>(sizeof head + n),
                        reply_of(LUMO_ENDPOINT_ISO_IN), msg_tag(r), status);
        head[LUMO_OFF_ENDPOINT] = msg_endpoint(r);
        // IsoInDone stored doneValue before the completion ran.
        lumo_put_le16(head + 9, r->doneValue);
        int rc;
        {
            Lock lock(e->sendMutex);
            rc = e->socket
                     ? soac_SendAtOne(e->socket, sizeof head + n, head, sizeof head, r->data, n)
                     : -1;
        }
        if (rc != 0)
            lumo_print("Could not send generic ep response\n");
    }
    start_next(NextRequest(r));
}

void EndpointResetResponse(RequestBuffer *r) {
    DeviceEntry *e = r->device;
    if (!connected(e))
        return release_hold(r);
    // The reply always carries OK; the plug-in's status is not used.
    SendEndpointResponse(e, reply_of(LUMO_ENDPOINT_RESET), msg_tag(r), LUMO_STATUS_OK,
                         msg_endpoint(r));
    start_next(NextRequest(r));
}

// This ends both a client's reset and the release or stop that DeviceDeinit started.
void DeviceResetResponse(RequestBuffer *r) {
    DeviceEntry *e = r->device;
    uint16_t tag = msg_tag(r);
    {
        Lock lock(e->mutex);
        // Every queue is flushed; records the plug-in still holds are retired and freed when their
        // completions arrive.
        flush_queues_locked(e);
        e->resetPending = false;
        r->inPlugin = false;
        // A reset from handle_reset took the spare, so its record is recycled here; one from
        // DeviceDeinit is still the spare and stays.
        if (r != e->spare)
            recycle_locked(e, r);
    }
    // The state is read after the mutex is dropped.
    int state = e->state;
    if (state == LUMO_STATE_RESETTING && !connected(e)) {
        // The client went away during its reset: this is now its release.
        e->state = LUMO_STATE_RELEASING;
        state = LUMO_STATE_RELEASING;
    }
    switch (state) {
    // RELEASING finishes the release, and STOPPING only clears the address and notifies. Anything
    // else was a client's reset, which returns to OPENED and is answered OK.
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
    // The results are stored, and the handler runs on the calling thread.
    r->doneStatus = status;
    r->doneLength = length;
    r->handler(r);
}

void ReleaseDeviceRecords(DeviceEntry *e) {
    // Every queued and retired record and the spare are freed, with no replies sent.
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
}

// ---- completions ----

namespace lumo_host {

namespace {
void complete(RequestBuffer *r, int status, uint16_t length) {
    // A null record is ignored, and a record retired by a flush is freed here without its handler
    // running.
    if (!r || !take_back(r))
        return;
    SyncSendRequests(r, status, length);
}
} // namespace

void ResetDone(RequestBuffer *r) {
    // The reset record is never queued, so a flush cannot retire it and no take_back is needed.
    if (r)
        r->handler(r);
}
void SetConfigDone(RequestBuffer *r, int status) { complete(r, status, 0); }
void SetInterfaceDone(RequestBuffer *r, int status) { complete(r, status, 0); }
void ControlDone(RequestBuffer *r, int status, uint16_t length) { complete(r, status, length); }
void BulkOutDone(RequestBuffer *r, int status, uint16_t length) {
    // A fragment with MORE behind it is flagged so that DeviceBulkOutResponse adds its bytes
    // without replying.
    if (r && more_fragments(r))
        mark_fragment(r);
    complete(r, status, length);
}
void BulkInDone(RequestBuffer *r, int status, uint16_t length) {
    // A completion inside the ask on this thread only stores the results. A retired record is
    // freed instead and tl_completed stays false, so submit_bulk_in stops.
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
    // The plug-in's value is stored before the handler runs, for use in the iso-in reply.
    if (r)
        r->doneValue = value;
    complete(r, status, length);
}
void EndpointResetDone(RequestBuffer *r, int status) { complete(r, status, 0); }
// This is the pointer that StartDeviceRequest set into the record for the command, or null for a
// null record.
void *GetRequestData(RequestBuffer *r) { return r ? r->data : nullptr; }

} // namespace lumo_host
