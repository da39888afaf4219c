// Inside the device engine: the fields of a record's message, the holds on
// records and the sending of whole messages, shared by the framing, queue,
// request and completion files.
#ifndef LUMO_DAEMON_ENGINE_H
#define LUMO_DAEMON_ENGINE_H

#include "devices.h"

#include <cstddef>
#include <cstdint>
#include <mutex>

namespace lumo_engine {

// Largest control-IN data that fits behind the set-up packet in a record.
constexpr uint32_t kMaxControlIn = LUMO_MAX_MESSAGE - LUMO_OFF_CONTROL_DATA;
// Largest iso-in data that fits behind the iso-in request.
constexpr uint32_t kMaxIsoIn = LUMO_MAX_MESSAGE - LUMO_OFF_ISO_DATA;
static_assert(LUMO_OFF_BULK_WANTED + 4 + LUMO_BULK_CHUNK <= LUMO_MAX_MESSAGE,
              "a bulk-in chunk fits the record");

using Lock = std::lock_guard<std::mutex>;

inline uint16_t msg_length(const RequestBuffer *r) { return lumo_get_le16(r->message); }
inline uint16_t msg_command(const RequestBuffer *r) { return lumo_get_le16(r->message + 2); }
inline uint16_t msg_tag(const RequestBuffer *r) { return lumo_get_le16(r->message + 4); }
inline uint16_t msg_status(const RequestBuffer *r) { return lumo_get_le16(r->message + 6); }
inline uint8_t msg_endpoint(const RequestBuffer *r) { return r->message[LUMO_OFF_ENDPOINT]; }
inline bool more_fragments(const RequestBuffer *r) { return msg_status(r) == LUMO_STATUS_MORE; }

inline uint16_t reply_of(uint16_t command) {
    return static_cast<uint16_t>(command | LUMO_REPLY_BIT);
}

// Records and their holds (queues.cpp).
// The record goes back to the device: as its spare when it has none, else it
// is released. Caller holds the device mutex.
void recycle_locked(DeviceEntry *e, RequestBuffer *r);
// A finished record that the plug-in no longer holds; a retired one is on the
// retired list. Caller holds the device mutex.
void drop_retired_locked(DeviceEntry *e, RequestBuffer *r);
// The completion path is done with a record it does not finish (no connection
// to answer on): it stays queued for the flush that follows.
void release_hold(RequestBuffer *r);
// A completion arrived; false when the record had been flushed by a device
// reset meanwhile (it is released here, nobody waits for its reply).
bool take_back(RequestBuffer *r);
// Hands a running record to the plug-in's cancel; the record stays valid for
// the call even when it completes meanwhile on another thread.
int cancel_pinned(DeviceEntry *e, RequestBuffer *r);
// Retires what the plug-in still holds and releases everything else queued.
void flush_queues_locked(DeviceEntry *e);

// The bound connection (framing.cpp).
bool connected(DeviceEntry *e);
// The connection for one send (0: none); every nonzero result is given back
// with end_send once the send is over.
int begin_send(DeviceEntry *e);
void end_send(DeviceEntry *e);
// One whole message; 0, or -1 without a connection or when it failed.
int send_whole(DeviceEntry *e, const void *data, size_t size);
// Header and data as one message.
int send_two(DeviceEntry *e, const void *head, size_t head_size, const void *data,
             size_t data_size);

// The connection is read again: a record came back while it was paused.
// Caller holds the device mutex.
void resume_receiving(DeviceEntry *e);

// Completions (completions.cpp).
// Bulk-in: takes the first chunk and asks the plug-in for it.
void start_bulk_in(RequestBuffer *r);
// The release after a lost connection is over.
void finish_release(DeviceEntry *e);

} // namespace lumo_engine

#endif
