// Requests from the client: each command is checked and answered at once when
// it cannot be served, else queued on its endpoint and handed to the plug-in
// when the queue reaches it; cancel, abort and the device reset work on the
// queues. Requests arrive on the main thread.
#include "engine.h"

#include "clients.h"
#include "notify.h"

#include <veksoac/veksoac.h>

#include <algorithm>

using namespace lumo_engine;

namespace {

// Replies to a record that never reached the plug-in (cancel, abort).
void answer_cancelled(DeviceEntry *e, const RequestBuffer *r, uint16_t tag) {
    // tag is used only for bulk-out, whose reply names the last fragment of the cancelled
    // transfer; the other commands answer with the record's own tag.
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

void too_short_device(DeviceEntry *e, uint16_t cmd, uint16_t tag) {
    lumo_print("Request Length to small!\n");
    SendDeviceResponse(e, reply_of(cmd), tag, LUMO_STATUS_TOO_SHORT);
}

void too_short_endpoint(DeviceEntry *e, uint16_t cmd, uint16_t tag, uint8_t ep) {
    lumo_print("Request Length to small!\n");
    SendEndpointResponse(e, reply_of(cmd), tag, LUMO_STATUS_TOO_SHORT, ep);
}

// Queues the spare record and starts it when its queue was idle.
void start_on(DeviceEntry *e, EndpointQueue *q, ResponseHandler handler) {
    // When the queue was busy QueueRequest returns NULL and the record waits; only a record that
    // became the head is started here.
    RequestBuffer *r = QueueRequest(e, q, handler);
    if (r)
        StartDeviceRequest(e->lumo_dev, r);
}

// Endpoint number 0 is refused; accepted numbers run from 1 to the plug-in's maxEndpoint.
bool bulk_endpoint_ok(const LumoDevice *dev, uint8_t ep) {
    unsigned n = LUMO_EP_NUMBER(ep);
    return n >= 1 && n <= dev->maxEndpoint;
}

// Looks for the request whose tag follows the header and stops at the first match in any queue. A
// match at a queue's head is with the plug-in and is cancelled there; one further back never
// reached it and is answered and recycled here. The reply is sent either way, OK or NOT_FOUND, and
// repeats the wanted tag.
void handle_cancel(DeviceEntry *e, const RequestBuffer *req) {
    uint16_t tag = msg_tag(req);
    if (msg_length(req) < LUMO_MINLEN_CANCEL) {
        too_short_device(e, LUMO_DEVICE_CANCEL, tag);
        return;
    }
    uint16_t wanted = lumo_get_le16(req->message + LUMO_HEADER_SIZE);
    bool found = false;
    RequestBuffer *running = nullptr;
    {
        Lock lock(e->mutex);
        for (unsigned i = 0; i < e->queueCount && !found; ++i) {
            EndpointQueue *q = &e->queues[i];
            auto *head = static_cast<RequestBuffer *>(list_first_element(&q->list));
            for (auto *r = head; r; r = static_cast<RequestBuffer *>(list_next_element(r))) {
                if (msg_tag(r) != wanted)
                    continue;
                found = true;
                // The head is pinned under the lock so it stays valid while cancel_pinned calls
                // the plug-in outside it.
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
                // Takes the following fragments too, recycling each but the last as it goes. With
                // fragments A, B, C where A and B have more to come: B and then C are removed, B
                // is recycled in the loop, and C stays in last for the reply's tag before being
                // recycled along with A.
                if (msg_command(r) == LUMO_ENDPOINT_BULK_OUT) {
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
        // A cancel the plug-in refuses is reported to the client as NOT_FOUND.
        if (cancel_pinned(e, running) != 0) {
            lumo_print("lumo_dev->LUMORequestCancel failed\n");
            found = false;
        }
    }
    uint8_t reply[LUMO_REPLY_CANCEL];
    lumo_header_put(reply, LUMO_REPLY_CANCEL, reply_of(LUMO_DEVICE_CANCEL), tag,
                    found ? LUMO_STATUS_OK : LUMO_STATUS_NOT_FOUND);
    lumo_put_le16(reply + LUMO_HEADER_SIZE, wanted);
    if (send_whole(e, reply, sizeof reply) != 0)
        lumo_print("Could not send device cancel response.\n");
}

// Answers every request queued behind the endpoint's head as cancelled and recycles it, then has
// the plug-in cancel the head. Once the endpoint has a queue the client gets OK, whatever the
// plug-in does.
void handle_abort(DeviceEntry *e, const RequestBuffer *req) {
    uint16_t tag = msg_tag(req);
    uint8_t ep = msg_endpoint(req);
    if (msg_length(req) < LUMO_MINLEN_ENDPOINT_ABORT) {
        too_short_endpoint(e, LUMO_ENDPOINT_ABORT, tag, ep);
        return;
    }
    EndpointQueue *q = GetEndpointQueue(e, ep);
    if (!q) {
        SendEndpointResponse(e, reply_of(LUMO_ENDPOINT_ABORT), tag, LUMO_STATUS_BAD_ENDPOINT, ep);
        return;
    }
    RequestBuffer *head = nullptr;
    {
        Lock lock(e->mutex);
        head = static_cast<RequestBuffer *>(list_first_element(&q->list));
        while (head) {
            // Working back from the tail keeps each record's predecessor in the list, so a
            // bulk-out record can tell whether it starts a transfer.
            auto *r = static_cast<RequestBuffer *>(list_last_element(&q->list));
            if (r == head)
                break;
            auto *before = static_cast<RequestBuffer *>(list_prev_element(r));
            list_remove_element(r);
            if (msg_command(r) == LUMO_ENDPOINT_BULK_OUT) {
                // Only a transfer's first fragment is answered, so each cancelled transfer gets
                // one reply, and none when its tag is the transfer in progress recorded in q->tag.
                bool first = !before || !more_fragments(before);
                if (first && msg_tag(r) != q->tag)
                    SendBulkOutResponse(e, msg_tag(r), LUMO_STATUS_CANCELLED, ep, 0);
            } else {
                answer_cancelled(e, r, msg_tag(r));
            }
            recycle_locked(e, r);
        }
        if (head) {
            mark_cancelled(head);
            if (head->asking) {
                head->cancelPending = true; // cancelled once the ask is over
                head = nullptr;
            } else {
                ++head->pins;
            }
        }
    }
    // A refused cancel changes nothing for the client: the running request
    // carries the mark, and its completion ends it as cancelled.
    if (head && cancel_pinned(e, head) != 0)
        lumo_print("lumo_dev->LUMORequestCancel failed\n");
    SendEndpointResponse(e, reply_of(LUMO_ENDPOINT_ABORT), tag, LUMO_STATUS_OK, ep);
}

// Without a plug-in endpoint reset the client gets OK and the queue is left as it is. A reset is
// only taken on an idle queue; requests arrive on the main thread, so the queue seen empty here is
// still empty in start_on and the reset starts at once.
void handle_endpoint_reset(DeviceEntry *e, const RequestBuffer *req) {
    uint16_t tag = msg_tag(req);
    uint8_t ep = msg_endpoint(req);
    if (msg_length(req) < LUMO_MINLEN_ENDPOINT_RESET) {
        too_short_device(e, LUMO_ENDPOINT_RESET, tag);
        return;
    }
    LumoDevice *dev = e->lumo_dev;
    if (!dev->LUMOEndpointReset) {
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

    // USB standard GET_DESCRIPTOR requests for the device and configuration descriptors are
    // answered from the plug-in's copies and never reach the plug-in; other descriptors go on to
    // it. Byte 17 of a device descriptor is its configuration count.
    if (bmRequestType == 0x80 && bRequest == 6 && wIndex == 0 && dev->deviceDescriptor) {
        // The walk stops at the first NULL, so a gap before the asked index refuses the request.
        // Example: count 2 and index 1 with both present gives the second descriptor; index 2 is
        // refused.
        if ((wValue >> 8) == 2) {
            unsigned index = wValue & 0xFF;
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
            // Example: wLength 255 with a total length of 34 read at cfg + 2 sends 34 bytes.
            SendControlInResponse(e, tag, status, ep, cfg, n);
            return;
        }
        // Device descriptor, index 0: at most its 18 bytes are sent.
        if (wValue == 0x0100) {
            SendControlInResponse(e, tag, status, ep, dev->deviceDescriptor,
                                  std::min<uint16_t>(wLength, 18));
            return;
        }
    }
    // The plug-in writes IN data behind the set-up packet and reads OUT data
    // from there: both must lie inside the record.
    if (bmRequestType & 0x80) {
        if (wLength > kMaxControlIn) {
            SendEndpointResponse(e, reply_of(LUMO_ENDPOINT_CONTROL), tag, LUMO_STATUS_UNSUPPORTED,
                                 ep);
            return;
        }
    } else if (wLength > len - LUMO_OFF_CONTROL_DATA) {
        too_short_endpoint(e, LUMO_ENDPOINT_CONTROL, tag, ep);
        return;
    }
    start_on(e, q, DeviceControlResponse);
}

// A transfer arrives as fragments, each its own request, and q->tag keeps the tag of its first
// one. Once q->error is set, further fragments are dropped unanswered, leaving the spare unused,
// and the last one is answered with the stored error and total.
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
    bool refuse = false;
    uint16_t error = 0;
    uint32_t total = 0;
    {
        Lock lock(e->mutex);
        if (q->tag == 0)
            q->tag = tag;
        if (q->error == 0) {
            start = true;
        } else if (!more_fragments(req)) {
            // An earlier fragment failed: the transfer ends here.
            refuse = true;
            error = q->error;
            total = q->total;
            q->tag = 0;
            q->total = 0;
            // q->error stays nonzero, so later transfers on this endpoint end the same way with
            // TRANSFER_ERROR until an endpoint reset or a flush clears it.
            q->error = LUMO_STATUS_TRANSFER_ERROR;
        }
    }
    if (refuse)
        SendBulkOutResponse(e, tag, error, ep, total);
    if (start)
        start_on(e, q, DeviceBulkOutResponse);
}

// DeviceRequest calls this only for bulk-in, iso-out and iso-in, so the default branch is iso-in.
void handle_in_out(DeviceEntry *e, const RequestBuffer *req, uint16_t cmd) {
    uint16_t tag = msg_tag(req);
    uint8_t ep = msg_endpoint(req);
    LumoDevice *dev = e->lumo_dev;
    uint16_t minlen;
    bool offered;
    const char *refusal;
    ResponseHandler handler;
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
    // StartDeviceRequest takes this value as the iso-in chunk written at LUMO_OFF_ISO_DATA, so it
    // is bounded before the request is queued.
    if (cmd == LUMO_ENDPOINT_ISO_IN &&
        lumo_get_le16(req->message + LUMO_OFF_ISO_VALUE) > kMaxIsoIn) {
        SendEndpointResponse(e, reply_of(cmd), tag, LUMO_STATUS_UNSUPPORTED, ep);
        return;
    }
    start_on(e, q, handler);
}

// A reset bypasses the queues and takes the spare directly, marked as with the plug-in. It is
// accepted only in the opened state with no reset pending; the state moves to resetting under the
// mutex, and resetPending blocks a second reset. A plug-in without a reset function gets its
// completion called at once on this thread.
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
        if (!e->resetPending && e->state.compare_exchange_strong(expected, LUMO_STATE_RESETTING)) {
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
    if (dev->LUMODeviceReset)
        dev->LUMODeviceReset(dev, r);
    else
        DeviceResetResponse(r);
}

} // namespace

// Hands a queue's head to the plug-in, pointing r->data into the message where the command's
// payload sits or where IN data is to go.
void StartDeviceRequest(LumoDevice *dev, RequestBuffer *r) {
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
        // An OUT control transfer, direction bit clear, is marked as a fragment; chunk takes the
        // setup packet's wLength.
        r->fragment = (setup[0] & 0x80) ? 0 : 1;
        r->chunk = lumo_get_le16(setup + 6);
        dev->LUMODeviceControl(dev, r, ep, setup);
        break;
    }
    case LUMO_ENDPOINT_BULK_OUT:
        r->data = m + LUMO_OFF_BULK_DATA;
        dev->LUMODeviceBulkOut(dev, r, ep, msg_length(r) - LUMO_OFF_BULK_DATA, r->data);
        break;
    case LUMO_ENDPOINT_BULK_IN:
        // Data lands behind the fixed part of the request, whatever its length
        // field says, so a chunk always fits the record.
        r->data = m + LUMO_MINLEN_BULK_IN;
        start_bulk_in(r);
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
            if (q)
                q->error = 0;
        }
        dev->LUMOEndpointReset(dev, ep, r);
        break;
    }
    default: break;
    }
}

// Dispatches one client message, then makes sure a spare is ready for the next one. A handler
// either answers at once and leaves the spare, or consumes it by queuing it.
void DeviceRequest(DeviceEntry *e, RequestBuffer *req) {
    // A message without an endpoint byte is answered with endpoint 0, not
    // with what an earlier message left in the record.
    if (msg_length(req) <= LUMO_OFF_ENDPOINT)
        req->message[LUMO_OFF_ENDPOINT] = 0;
    uint16_t cmd = msg_command(req);
    uint16_t tag = msg_tag(req);
    uint16_t len = msg_length(req);
    LumoDevice *dev = e->lumo_dev;
    switch (cmd) {
    case LUMO_DEVICE_CANCEL: handle_cancel(e, req); break;
    case LUMO_DEVICE_RESET: handle_reset(e, req); break;
    // Set-config and set-interface go on queue 0, which GetEndpointQueue gives endpoint number 0
    // in the OUT direction, so they run in order with its control transfers.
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
    bool closeNow = false;
    {
        Lock lock(e->mutex);
        // A spare still present means the message was answered without queuing. Below
        // kRecordsPerDevice a new record is made, and a failed allocation closes the connection.
        // At the cap receivePaused is set and the socket's callbacks change through
        // soac_ChangeAll, until recycle_locked gets a spare back and resumes receiving.
        if (e->spare) {
        } else if (e->records < kRecordsPerDevice) {
            e->spare = AllocRequestBuffer(e);
            closeNow = !e->spare;
        } else if (int sock = DeviceSocket(e)) {
            // Every record is taken: the connection waits for one to come back.
            e->receivePaused = true;
            soac_ChangeAll(sock, nullptr, DeviceSocketClosed, e);
        }
    }
    if (closeNow) {
        lumo_print("Can't alloc memory for next request! So close Socket now!\n");
        int sock = DeviceSocket(e);
        if (sock)
            soac_Close(sock);
    }
}

// Starts the release after the connection closed. From opened or resetting the state becomes
// releasing, a stopping device keeps its state but goes on, and any other state returns. The
// plug-in gets a reset on the spare, allocated past the record cap if needed, which ends the
// release as a client's reset does.
void DeviceDeinit(DeviceEntry *e) {
    RequestBuffer *r = nullptr;
    bool releaseNow = false;
    {
        Lock lock(e->mutex);
        int state = e->state;
        if (state == LUMO_STATE_OPENED || state == LUMO_STATE_RESETTING)
            e->state = LUMO_STATE_RELEASING;
        if (state != LUMO_STATE_OPENED && state != LUMO_STATE_RESETTING &&
            state != LUMO_STATE_STOPPING)
            return;
        // A client's reset still with the plug-in finishes the release itself.
        if (e->resetPending)
            return;
        if (!e->spare)
            e->spare = AllocRequestBuffer(e);
        r = e->spare;
        if (r) {
            r->handler = DeviceResetResponse;
            r->inPlugin = true;
            e->resetPending = true;
        } else {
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
    if (dev->LUMODeviceReset)
        dev->LUMODeviceReset(dev, r);
    else
        DeviceResetResponse(r);
}

// Marks the device as stopping. With a socket, closing it starts the release that unplugs it.
// Without one the device is unplugged now, unless a reset is pending, whose end then leaves the
// unplug to that reset.
void DeviceStop(DeviceEntry *e) {
    bool releasing;
    {
        Lock lock(e->mutex);
        e->state = LUMO_STATE_STOPPING;
        // Read together with the state: a reset that ends after this sees
        // the stop, one that ended before has left the unplug to us.
        releasing = e->resetPending;
    }
    int sock = DeviceSocket(e);
    if (sock)
        soac_Close(sock); // the release that follows unplugs it
    else if (!releasing)
        unplugDevice(e);
}
