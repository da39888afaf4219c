// Device engine of lumod: the records of a plugged device, the request
// engine and the replies built on completion.
#ifndef LUMO_DAEMON_DEVICES_H
#define LUMO_DAEMON_DEVICES_H

#include <lumo/plugin.h>
#include <lumo/protocol.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

struct ClientLibrary;
struct ControlClient;

using ResponseHandler = void (*)(RequestBuffer *record);

// One record per request: received into as the device's spare, then queued on
// its endpoint, handed to the plug-in, answered and recycled.
struct RequestBuffer {
    LumoListNode links; // endpoint queue, or the device's retired list
    DeviceEntry *device;
    ResponseHandler handler;
    uint8_t *data; // GetRequestData: where IN data goes / OUT data lies
    uint8_t message[LUMO_MAX_MESSAGE];
    uint8_t fragment; // bulk out: more fragments follow; control: host-to-device
    uint8_t cancelled; // abort asked the plug-in to cancel it
    // Held by the plug-in or by the completion path that runs for it; such a
    // record is never released by a flush, only marked retired.
    bool inPlugin;
    // Flushed by a device reset while held: whoever drops the hold releases it.
    bool retired;
    // Cancel and abort hand a running record to the plug-in without the
    // device mutex; while pinned it is not released, only marked for it.
    uint8_t pins;
    bool releaseDeferred;
    // Bulk in: the plug-in is being asked for a chunk; an abort meanwhile
    // leaves its cancel to the asking thread (cancelPending).
    bool asking;
    bool cancelPending;
    // Completion results; kept apart from the request so it stays intact.
    int doneStatus;
    uint16_t doneLength;
    uint16_t doneValue;
    uint32_t chunk; // bulk in: length of the chunk in flight; iso in / control in: room asked
};

struct EndpointQueue {
    LumoListHead list;
    uint16_t tag; // bulk-out transfer in progress, 0 = none
    uint16_t error; // bulk-out error status, 0 = none
    uint32_t total; // bytes of the bulk-out transfer in progress
};

struct PlugContext {
    ClientLibrary *library = nullptr;
    ControlClient *client = nullptr;
    uint16_t tag = 0;
};

// One plugged device; lives in its library's device list.
struct DeviceEntry {
    LumoListNode links;
    LumoDevice *lumo_dev = nullptr;
    int socket = 0; // bound connection, 0 = none; guarded by sendMutex
    uint64_t entryId = 0; // one per entry made; never reused
    std::atomic<uint32_t> reservedAddress{0};
    uint32_t TopologyId = 0;
    uint8_t Class = 0;
    RequestBuffer *spare = nullptr; // guarded by mutex
    // Records the device has (spare, queued, with the plug-in, retired) and
    // whether its connection is not read for want of one (mutex).
    unsigned records = 0;
    bool receivePaused = false;
    uint32_t received = 0; // receive progress, main thread
    uint32_t wanted = LUMO_HEADER_SIZE;
    const char *name = nullptr;
    const char *manufacturer = nullptr;
    const char *serial = nullptr;
    std::atomic<int> state{LUMO_STATE_FREE};
    std::atomic<uint16_t> handle{0};
    std::mutex mutex; // endpoint queues, spare, retired list, record hold marks
    EndpointQueue *queues = nullptr;
    unsigned queueCount = 0;
    const char *path = nullptr;

    // Guards the socket field and counts the sends under way on it: the loss
    // of the connection waits until they are out of the socket library (which
    // lets a closing connection's senders go at once), so no message goes to
    // a descriptor that has been given back and may belong to another peer.
    // No send is made under it: a send may wait for room in the connection.
    std::mutex sendMutex;
    std::condition_variable sendsDone;
    unsigned senders = 0;
    LumoListHead retired; // records flushed while the plug-in held them
    bool resetPending = false; // a device reset is with the plug-in (mutex)
    bool plugFailed = false; // host refused a plug the plug-in had made
    std::atomic<bool> unplugAsked{false}; // unplugDevice ran: the entry goes soon
    PlugContext plug;
};

// Request engine (main thread).
void DeviceRequest(DeviceEntry *entry, RequestBuffer *record);
int ReceiveDeviceRequests(int sock, void *context);
void DeviceDeinit(DeviceEntry *entry);
// The device is to be unplugged: its connection is closed (the release that
// follows unplugs it), or it is unplugged at once; while its release is still
// with the plug-in, the end of that release unplugs it. The entry may be gone
// when the call returns.
void DeviceStop(DeviceEntry *entry);

// Records of one device: beyond them its connection is not read until one
// comes back, so a client that sends without end is held by TCP, not by the
// daemon's memory (one more is taken for the release of the device).
constexpr unsigned kRecordsPerDevice = 64;

// Binding of a network connection to a device (its callbacks become
// ReceiveDeviceRequests and DeviceSocketClosed) and its loss, for the manager.
void DeviceBindConnection(DeviceEntry *entry, int sock);
void DeviceConnectionGone(DeviceEntry *entry);
void DeviceSocketClosed(int sock, void *entry);
int DeviceSocket(DeviceEntry *entry);

// Record marks.
void mark_fragment(RequestBuffer *record);
int is_fragment(const RequestBuffer *record);
void mark_cancelled(RequestBuffer *record);
int is_cancelled(const RequestBuffer *record);

// Response handlers.
void DeviceResponse(RequestBuffer *record);
void DeviceControlResponse(RequestBuffer *record);
void DeviceBulkOutResponse(RequestBuffer *record);
void DeviceBulkInResponse(RequestBuffer *record);
void DeviceIsoOutResponse(RequestBuffer *record);
void DeviceIsoInResponse(RequestBuffer *record);
void EndpointResetResponse(RequestBuffer *record);
void DeviceResetResponse(RequestBuffer *record);
void SyncSendRequests(RequestBuffer *record, int status, uint16_t length);

// Reply senders; 0 or -1.
int SendDeviceResponse(DeviceEntry *entry, uint16_t command, uint16_t tag, uint16_t status);
int SendEndpointResponse(DeviceEntry *entry, uint16_t command, uint16_t tag, uint16_t status,
                         uint8_t endpoint);
int SendBulkOutResponse(DeviceEntry *entry, uint16_t tag, uint16_t status, uint8_t endpoint,
                        uint32_t total);
int SendControlInResponse(DeviceEntry *entry, uint16_t tag, uint16_t status, uint8_t endpoint,
                          const uint8_t *data, uint16_t n);

// Queue helpers.
EndpointQueue *GetEndpointQueue(DeviceEntry *entry, uint8_t endpoint);
RequestBuffer *QueueRequest(DeviceEntry *entry, EndpointQueue *queue, ResponseHandler handler);
RequestBuffer *NextRequest(RequestBuffer *record);
void StartDeviceRequest(LumoDevice *dev, RequestBuffer *record);

// Records.
RequestBuffer *AllocRequestBuffer(DeviceEntry *entry);
void ReleaseDeviceRecords(DeviceEntry *entry); // every record left, at unplug

// Completions (slots of Interface).
namespace lumo_host {
void ResetDone(RequestBuffer *record);
void SetConfigDone(RequestBuffer *record, int status);
void SetInterfaceDone(RequestBuffer *record, int status);
void ControlDone(RequestBuffer *record, int status, uint16_t length);
void BulkOutDone(RequestBuffer *record, int status, uint16_t length);
void BulkInDone(RequestBuffer *record, int status, uint16_t length);
void IsoOutDone(RequestBuffer *record, int status);
void IsoInDone(RequestBuffer *record, int status, uint16_t value, uint16_t length);
void EndpointResetDone(RequestBuffer *record, int status);
void *GetRequestData(RequestBuffer *record);
} // namespace lumo_host

// Messages go to standard output, flushed at once.
void lumo_print(const char *format, ...) __attribute__((format(printf, 1, 2)));
// Fuzz binaries only: with on set, the engine's and the plug-ins' log lines
// are dropped.
extern "C" void lumo_log_discard(int on);
bool lumo_log_discarded();

#endif
