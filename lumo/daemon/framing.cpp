// Framing on a bound connection: requests received into the device's spare
// record and handed to the engine, whole replies, and the binding of the
// connection itself.
#include "engine.h"

#include <veksoac/veksoac.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>

namespace lumo_engine {

// Reads the bound descriptor under sendMutex, so it never sees a socket value half-way through a
// change; 0 means no connection.
bool connected(DeviceEntry *e) {
    Lock lock(e->sendMutex);
    return e->socket != 0;
}

// A sender is counted only while a connection exists, so the wait in DeviceConnectionGone covers
// every send that got a descriptor here. On a 0 result nothing is counted, and the caller must not
// call end_send.
int begin_send(DeviceEntry *e) {
    Lock lock(e->sendMutex);
    if (e->socket != 0)
        ++e->senders;
    return e->socket;
}

// The last sender to finish wakes the thread waiting in DeviceConnectionGone to clear the
// connection.
void end_send(DeviceEntry *e) {
    Lock lock(e->sendMutex);
    if (--e->senders == 0)
        e->sendsDone.notify_all();
}

int send_whole(DeviceEntry *e, const void *data, size_t size) {
    int sock = begin_send(e);
    if (sock == 0)
        return -1;
    // The send runs outside sendMutex because it may block for room; the counted sender keeps the
    // descriptor from being given back until end_send.
    int rc = soac_Send(sock, data, size);
    end_send(e);
    return rc;
}

int send_two(DeviceEntry *e, const void *head, size_t head_size, const void *data,
             size_t data_size) {
    int sock = begin_send(e);
    if (sock == 0)
        return -1;
    // The total length comes first, then both pieces, so the peer gets header and data as one
    // message.
    int rc = soac_SendAtOne(sock, head_size + data_size, head, head_size, data, data_size);
    end_send(e);
    return rc;
}

} // namespace lumo_engine

using namespace lumo_engine;

namespace {
// Atomic because lumo_print is called from plug-in and completion threads as well as the main
// thread.
std::atomic<bool> g_log_discard{false};
}

void lumo_log_discard(int on) { g_log_discard = on != 0; }
bool lumo_log_discarded() { return g_log_discard; }

void lumo_print(const char *format, ...) {
    if (g_log_discard)
        return;
    va_list ap;
    va_start(ap, format);
    // Holding the stdout lock across print and flush keeps lines from different threads from
    // mixing.
    flockfile(stdout);
    std::vfprintf(stdout, format, ap);
    std::fflush(stdout);
    funlockfile(stdout);
    va_end(ap);
}

int SendDeviceResponse(DeviceEntry *e, uint16_t command, uint16_t tag, uint16_t status) {
    uint8_t m[LUMO_REPLY_DEVICE];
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
    lumo_put_le32(m + 9, total);
    int rc = send_whole(e, m, sizeof m);
    if (rc != 0)
        lumo_print("Could not send bulk out response\n");
    return rc;
}

int SendControlInResponse(DeviceEntry *e, uint16_t tag, uint16_t status, uint8_t endpoint,
                          const uint8_t *data, uint16_t n) {
    uint8_t head[LUMO_REPLY_ENDPOINT];
    // The header length counts the header and the data: with n = 8 it is sizeof head + 8.
    lumo_header_put(head, static_cast<uint16_t>(sizeof head + n), reply_of(LUMO_ENDPOINT_CONTROL),
                    tag, status);
    head[LUMO_OFF_ENDPOINT] = endpoint;
    int rc = send_two(e, head, sizeof head, data, n);
    if (rc != 0)
        lumo_print("Could not send control in response\n");
    return rc;
}

namespace {

// What one receive callback takes before the loop serves the others: a client
// that never stops sending holds nobody else up.
constexpr unsigned kMessagesPerPass = 16;
constexpr uint32_t kBytesPerPass = 32 * 1024;

} // namespace

namespace lumo_engine {

void resume_receiving(DeviceEntry *e) {
    // Registering the callbacks again restarts reading only when a connection is still bound; with
    // none, nothing is done.
    if (int sock = DeviceSocket(e))
        soac_ChangeAll(sock, ReceiveDeviceRequests, DeviceSocketClosed, e);
}

} // namespace lumo_engine

int ReceiveDeviceRequests(int sock, void *context) {
    auto *e = static_cast<DeviceEntry *>(context);
    unsigned messages = 0;
    uint32_t bytes = 0;
    while (messages < kMessagesPerPass && bytes < kBytesPerPass) {
        RequestBuffer *r;
        {
            Lock lock(e->mutex);
            // Only the pointer is taken under the mutex; filling the record happens on the main
            // thread without it.
            r = e->spare;
        }
        if (!r)
            return 0; // no record to receive into: paused, or being closed
        // Reads only what the current message still lacks: first the header, then, once wanted
        // grows, the rest of the body into the same record.
        int n = soac_RecvEx(sock, r->message + e->received, e->wanted - e->received);
        if (n < 0) {
            soac_Close(sock);
            return -1;
        }
        // No bytes this time: the pass ends and the loop serves the connection again later.
        if (n == 0)
            return 0;
        bytes += static_cast<uint32_t>(n);
        e->received += static_cast<uint32_t>(n);
        if (e->received < e->wanted)
            continue;
        uint16_t len = msg_length(r);
        // A complete header whose length exceeds the header alone makes wanted that length. For
        // example, a length of 40 leads the next reads to fill the record up to 40 bytes. A length
        // no larger than the header is handled as a header-only message.
        if (e->received == LUMO_HEADER_SIZE && len > LUMO_HEADER_SIZE) {
            if (len > LUMO_MAX_MESSAGE) {
                lumo_print("Length in Request to great!\n");
                soac_Close(sock);
                return -1;
            }
            e->wanted = len;
            continue;
        }
        // DeviceRequest takes the record, and the device's spare may now be another record or
        // none.
        DeviceRequest(e, r);
        ++messages;
        // Handling the message may have closed the connection; in that case the entry is no longer
        // read from here.
        if (DeviceSocket(e) != sock)
            return -1; // closed while handling
        {
            Lock lock(e->mutex);
            // The marks of the next spare are cleared before anything is received into it.
            if (e->spare) {
                e->spare->fragment = 0;
                e->spare->cancelled = 0;
            }
        }
        e->received = 0;
        e->wanted = LUMO_HEADER_SIZE;
    }
    return 0;
}

// The socket is published under sendMutex before the callbacks are registered, so replies can go
// out as soon as requests arrive.
void DeviceBindConnection(DeviceEntry *e, int sock) {
    {
        Lock lock(e->sendMutex);
        e->socket = sock;
    }
    e->state = LUMO_STATE_OPENED;
    e->received = 0;
    e->wanted = LUMO_HEADER_SIZE;
    soac_ChangeAll(sock, ReceiveDeviceRequests, DeviceSocketClosed, e);
}

int DeviceSocket(DeviceEntry *e) {
    Lock lock(e->sendMutex);
    return e->socket;
}

// Order matters: clearing receivePaused stops a later resume, clearing socket stops new senders,
// and the wait lets running sends finish before DeviceDeinit.
void DeviceConnectionGone(DeviceEntry *e) {
    {
        Lock lock(e->mutex);
        e->receivePaused = false; // nothing is to be resumed on this socket
    }
    {
        std::unique_lock lock(e->sendMutex);
        e->socket = 0;
        // The socket library has already let this connection's senders go.
        e->sendsDone.wait(lock, [e] { return e->senders == 0; });
    }
    DeviceDeinit(e);
}

void DeviceSocketClosed(int, void *entry) {
    DeviceConnectionGone(static_cast<DeviceEntry *>(entry));
}
