// The control protocol on "/var/lumodcntl": who may connect, the framing of
// control messages, every command with its reply, and the events sent to the
// clients that registered for them.
#include "manager.h"

#include "notify.h"

#include <vekcsock/slab.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <string_view>

namespace lumo_manager {

namespace {

// Root and the daemon's own user only.
bool trusted_peer(int sock) {
    ucred cred{};
    socklen_t len = sizeof cred;
    // cred starts zeroed, and a zero uid would pass the check below, so a failed call or an answer
    // of the wrong size refuses the peer instead of reading that default.
    if (getsockopt(sock, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred)
        return false;
    // SO_PEERCRED reports the credentials the peer had when it connected; they are compared with
    // the real uid of this process, so only a client running as root or as the same user as the
    // daemon is let in.
    return cred.uid == 0 || cred.uid == getuid();
}

int send_to(ControlClient *c, const void *data, size_t size) {
    // Every reply and event goes out through here. Callers treat 0 as a whole send and anything
    // else as a failure that they log; only list and device_info also close the connection on
    // failure.
    return soac_Send(c->socket, data, size);
}

// An 8-byte reply, or a reply with one u16 after the header.
void reply(ControlClient *c, uint16_t command, uint16_t tag, uint16_t status) {
    uint8_t m[LUMO_HEADER_SIZE];
    // The header's length is the whole reply, since nothing follows it; the command echoes the
    // request's with the reply bit set, and the tag lets the client pair the reply with its
    // request.
    lumo_header_put(m, sizeof m, command | LUMO_REPLY_BIT, tag, status);
    if (send_to(c, m, sizeof m) != 0)
        lumo_print("Could not send device list response.\n");
}

void reply16(ControlClient *c, uint16_t command, uint16_t tag, uint16_t status, uint16_t value) {
    uint8_t m[LUMO_HEADER_SIZE + 2];
    lumo_header_put(m, sizeof m, command | LUMO_REPLY_BIT, tag, status);
    // The single value sits right behind the header, little-endian: open sends the protocol
    // version here, while disconnect and the stop commands send the device handle.
    lumo_put_le16(m + LUMO_HEADER_SIZE, value);
    if (send_to(c, m, sizeof m) != 0)
        lumo_print("Could not send device list response.\n");
}

void too_short(ControlClient *c, uint16_t command, uint16_t tag) {
    // A request shorter than its command needs is answered with TOO_SHORT, and the connection
    // stays open.
    reply(c, command, tag, LUMO_STATUS_TOO_SHORT);
}

// The first argument of a command, right behind the header; every caller first checks that the
// message holds at least 10 bytes, which is the header plus this u16.
uint16_t arg16(const uint8_t *m) { return lumo_get_le16(m + LUMO_HEADER_SIZE); }

// The IPv4 address as it lies in memory (network order), first octet first.
void put_address(uint8_t *p, uint32_t address) { std::memcpy(p, &address, 4); }

void list(ControlClient *c, uint16_t tag) {
    // Handles are copied under the clients mutex and sent after it is released, so no send runs
    // while the device list is locked.
    std::vector<uint16_t> handles;
    {
        std::lock_guard lock(getClientsMutex());
        for (DeviceEntry *e : devices_locked())
            handles.push_back(e->handle);
    }
    uint8_t head[LUMO_HEADER_SIZE + 2];
    uint16_t n = static_cast<uint16_t>(handles.size());
    // The length counts every handle announced in the count field: with three devices the reply is
    // the header, the u16 count and six handle bytes. The header and each handle go out in
    // separate sends.
    lumo_header_put(head, static_cast<uint16_t>(sizeof head + 2 * n),
                    LUMO_CONTROL_COMMAND_LIST | LUMO_REPLY_BIT, tag, LUMO_STATUS_OK);
    lumo_put_le16(head + LUMO_HEADER_SIZE, n);
    bool ok = send_to(c, head, sizeof head) == 0;
    for (size_t i = 0; ok && i < handles.size(); ++i) {
        uint8_t h[2];
        lumo_put_le16(h, handles[i]);
        ok = send_to(c, h, sizeof h) == 0;
    }
    // Once the header has promised a length, a reply cut short would leave the stream out of step
    // with that length, so the connection is closed instead of only logged.
    if (!ok) {
        lumo_print("Could not send device list response.\n");
        soac_Close(c->socket);
    }
}

void device_info(ControlClient *c, uint16_t tag, uint16_t handle) {
    // This is the fixed part of the reply: header, handle at 8, busy status at 10, the reserved
    // IPv4 address at 12 and the topology id at 16. For a known device, the name and its
    // terminating NUL follow.
    constexpr size_t kHead = 20;
    uint8_t head[kHead] = {};
    std::string name;
    bool found;
    {
        std::lock_guard lock(getClientsMutex());
        DeviceEntry *e = device_by_handle_locked(handle);
        found = e != nullptr;
        if (e) {
            const char *n = e->lumo_dev->name;
            // The name is copied while the clients mutex is held. A device without a name is
            // reported with an empty one, which still sends one NUL byte.
            name = n ? n : "";
            lumo_put_le16(head + 10, e->state != LUMO_STATE_FREE ? LUMO_STATUS_BUSY : 0);
            put_address(head + 12, e->reservedAddress);
            lumo_put_le32(head + 16, e->TopologyId);
        }
    }
    // Example: a device named "cam" gives 20 + 3 + 1 = 24. An unknown handle gives only the
    // 20-byte fixed part, with NO_DEVICE both in the header and at offset 10.
    uint16_t length = static_cast<uint16_t>(found ? kHead + name.size() + 1 : kHead);
    lumo_header_put(head, length, LUMO_CONTROL_COMMAND_DEVICE_INFO | LUMO_REPLY_BIT, tag,
                    found ? LUMO_STATUS_OK : LUMO_STATUS_NO_DEVICE);
    lumo_put_le16(head + 8, handle);
    if (!found)
        lumo_put_le16(head + 10, LUMO_STATUS_NO_DEVICE);
    bool ok = send_to(c, head, sizeof head) == 0;
    if (ok && found)
        ok = send_to(c, name.c_str(), name.size() + 1) == 0;
    if (!ok) {
        lumo_print("Could not send device info response.\n");
        soac_Close(c->socket);
    }
}

void events(ControlClient *c, uint16_t tag, uint16_t mask) {
    // The tag is kept for every later event sent to this client, and a mask of 0 stops events to
    // it.
    c->eventMask = mask;
    c->eventTag = tag;
    reply(c, LUMO_CONTROL_COMMAND_EVENTS, tag, LUMO_STATUS_OK);
    // The immediate event has handle 0 and goes to every control client whose mask matches, not
    // only to this client.
    if (mask != 0 && any_library_loaded())
        SendManagerEvent(mask, 0);
}

void device_status(ControlClient *c, uint16_t tag, uint16_t handle) {
    // The reply holds the header, the asked handle, and one byte that is 1 when the device has a
    // bound connection; an unknown handle gets NO_DEVICE and a 0 byte.
    uint8_t m[LUMO_HEADER_SIZE + 3];
    bool found, bound = false;
    {
        std::lock_guard lock(getClientsMutex());
        DeviceEntry *e = device_by_handle_locked(handle);
        found = e != nullptr;
        if (e)
            bound = DeviceSocket(e) != 0;
    }
    lumo_header_put(m, sizeof m, LUMO_CONTROL_COMMAND_DEVICE_STATUS | LUMO_REPLY_BIT, tag,
                    found ? LUMO_STATUS_OK : LUMO_STATUS_NO_DEVICE);
    lumo_put_le16(m + LUMO_HEADER_SIZE, handle);
    m[LUMO_HEADER_SIZE + 2] = bound ? 1 : 0;
    if (send_to(c, m, sizeof m) != 0)
        lumo_print("Could not send device list response.\n");
}

// The texts of a start request: each must end inside the message.
struct StartTexts {
    const char *library, *path, *name, *manufacturer, *serial;
};

bool take_texts(const uint8_t *m, size_t size, StartTexts *t) {
    const char **out[5] = {&t->library, &t->path, &t->name, &t->manufacturer, &t->serial};
    // The texts start at offset 13, behind the header, a u32 at 8 and a byte at 12 (both read in
    // start_device). They come in the order library, path, name, manufacturer, serial.
    size_t at = 13;
    for (const char **o : out) {
        // Each search is bounded by the bytes left, so a text missing its NUL fails the whole
        // request; once at reaches size, no search is made. Example: size 20 with "ab" at 13 puts
        // the next text at 16. The pointers stay inside the message.
        const void *nul = at < size ? std::memchr(m + at, 0, size - at) : nullptr;
        if (!nul)
            return false;
        *o = reinterpret_cast<const char *>(m + at);
        at = static_cast<size_t>(static_cast<const uint8_t *>(nul) - m) + 1;
    }
    return true;
}

// A plug-in file of the plug-in folder, named by its file name or its full
// path there; the full path, or empty when the name points elsewhere.
std::string plugin_file(std::string_view name) {
    constexpr std::string_view dir = LUMO_PLUGIN_DIR "/";
    // A name given with the folder prefix is cut to its file name, so both forms are checked the
    // same way.
    if (name.substr(0, dir.size()) == dir)
        name.remove_prefix(dir.size());
    // What is left must be one plain file name: empty, "." and ".." are refused, and so is any
    // slash. So "x.so" becomes the folder path plus "x.so", and "sub/x.so" becomes empty.
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos)
        return {};
    return std::string(dir) + std::string(name);
}

// A usbfs device file: under the usbfs folder, never climbing out of it.
bool usbfs_path(std::string_view path) {
    constexpr std::string_view prefix = LUMO_USBFS_PREFIX;
    // The path must be strictly longer than the prefix and start with it, and ".." may not appear
    // anywhere in it, even inside a file name; the prefix alone is refused.
    return path.size() > prefix.size() && path.substr(0, prefix.size()) == prefix &&
           path.find("..") == std::string_view::npos;
}

void start_device(ControlClient *c, const uint8_t *m, size_t size, uint16_t tag) {
    StartTexts t{};
    std::string library;
    // The texts, the plug-in name and the device path are all checked before anything is counted
    // or started; any refusal answers NO_DEVICE with handle 0 at once.
    bool ok = take_texts(m, size, &t);
    if (ok)
        library = plugin_file(t.library);
    if (!ok || library.empty() || !usbfs_path(t.path)) {
        lumo_print("Start of a device refused.\n");
        SendStartReply(c, tag, LUMO_STATUS_NO_DEVICE, 0);
        return;
    }
    // live and the client's pendingStarts are raised before plugDevice. plugDevice gets the tag
    // and the client, along with the u32 at offset 8 and the byte at 12, which the caller's size
    // check of 13 guarantees are present.
    ++state().live;
    ++c->pendingStarts;
    plugDevice(lumo_get_le32(m + 8), m[12], library.c_str(), t.path, t.name, t.manufacturer,
               t.serial, tag, c);
}

// The device of a disconnect or stop request, and what to do with it.
void disconnect(ControlClient *c, uint16_t tag, uint16_t handle) {
    int sock = 0;
    bool found;
    {
        std::lock_guard lock(getClientsMutex());
        DeviceEntry *e = device_by_handle_locked(handle);
        found = e != nullptr;
        if (e)
            sock = DeviceSocket(e);
    }
    // An unknown handle takes precedence over a device without a connection. Only a bound device
    // has its connection closed.
    uint16_t status = !found  ? LUMO_STATUS_NO_DEVICE
                      : !sock ? LUMO_STATUS_NOT_CONNECTED
                              : LUMO_STATUS_OK;
    if (sock)
        soac_Close(sock);
    reply16(c, LUMO_CONTROL_COMMAND_DISCONNECT, tag, status, handle);
}

void stop_device(ControlClient *c, uint16_t command, uint16_t tag, DeviceEntry *e, uint16_t asked) {
    // The echoed handle: STOP_DEVICE repeats the asked handle even when nothing matched, while the
    // path form reports the found device's handle or 0.
    uint16_t handle = command == LUMO_CONTROL_COMMAND_STOP_DEVICE ? asked
                      : e                                         ? e->handle.load()
                                                                  : uint16_t{0};
    if (e)
        DeviceStop(e);
    reply16(c, command, tag, e ? LUMO_STATUS_OK : LUMO_STATUS_NO_DEVICE, handle);
}

} // namespace

ControlClient *AdoptControlClient(int sock) {
    // Unlike AcceptControlClient, this makes no peer check and registers no receive or close
    // handlers; the client is only listed and counted.
    ControlClient *c = make_client<ControlClient>(sock, 2);
    if (!c)
        return nullptr;
    list_add_tail(&state().controlClients, c);
    ++state().live;
    return c;
}

int AcceptControlClient(int, int sock, void *) {
    if (!trusted_peer(sock)) {
        lumo_print("Control client of another user refused.\n");
        return static_cast<int>(0x80000003u);
    }
    ControlClient *c = make_client<ControlClient>(sock, 2);
    if (!c)
        return static_cast<int>(0x80000003u);
    // From here on, each incoming block on sock reaches ControlRequest and its close reaches
    // CloseControlClient, both with c as context.
    soac_ChangeAll(sock, ControlRequest, CloseControlClient, c);
    list_add_tail(&state().controlClients, c);
    ++state().live;
    return 0;
}

void CloseControlClient(int, void *context) {
    retire_client(static_cast<ControlClient *>(context), closed_control_clients());
}

int ControlRequest(int sock, void *context) {
    auto *c = static_cast<ControlClient *>(context);
    // A bounded slice per pass: a client that keeps sending holds nobody up.
    constexpr unsigned kMessagesPerPass = 16;
    for (unsigned handled = 0; !c->closed && handled < kMessagesPerPass; ++handled) {
        // A partial message leaves receive as it is and returns to wait for more; any result other
        // than a complete message closes the connection.
        int rc = soac_RecvBlock(sock, &c->receive);
        if (rc == SOAC_RECV_PARTIAL)
            return rc;
        if (rc != SOAC_RECV_COMPLETE) {
            soac_Close(sock);
            return rc;
        }
        size_t size = c->receive.len;
        // A message shorter than a header cannot carry a command, so the connection is closed
        // rather than answered.
        if (size < LUMO_HEADER_SIZE) {
            soac_Close(sock);
            return -1;
        }
        HandleControlMessage(c, c->buffer, size);
        // receive is reset for the next message, wanting 2 bytes again, before the loop reads on;
        // the loop also ends once a handler has marked the client closed.
        c->receive.len = 0;
        c->receive.wanted = 2;
    }
    return 0;
}

void HandleControlMessage(ControlClient *c, const uint8_t *m, size_t size) {
    LumoMessageHeader h = lumo_header_get(m);
    uint16_t cmd = h.command, tag = h.tag;
    // Each command's minimum size is checked before any argument is read.
    switch (cmd) {
    case LUMO_CONTROL_COMMAND_OPEN:
        if (size < 10) {
            lumo_print("Request Length to small!\n");
            return too_short(c, cmd, tag);
        }
        return reply16(c, cmd, tag, LUMO_STATUS_OK, LUMO_PROTOCOL_VERSION);
    case LUMO_CONTROL_COMMAND_LIST: return list(c, tag);
    case LUMO_CONTROL_COMMAND_DEVICE_INFO:
        if (size < 10)
            return too_short(c, cmd, tag);
        return device_info(c, tag, arg16(m));
    case LUMO_CONTROL_COMMAND_EVENTS:
        if (size < 10)
            return too_short(c, cmd, tag);
        return events(c, tag, arg16(m));
    case LUMO_CONTROL_COMMAND_DEVICE_STATUS:
        if (size < 10)
            return too_short(c, cmd, tag);
        return device_status(c, tag, arg16(m));
    // The reply is sent before stopManager is called, so the client gets its answer.
    case LUMO_CONTROL_COMMAND_STOP_DAEMON: reply(c, cmd, tag, LUMO_STATUS_OK); return stopManager();
    case LUMO_CONTROL_COMMAND_START_DEVICE:
        if (size < 13)
            return too_short(c, cmd, tag);
        return start_device(c, m, size, tag);
    case LUMO_CONTROL_COMMAND_DISCONNECT:
        if (size < 10)
            return too_short(c, cmd, tag);
        return disconnect(c, tag, arg16(m));
    case LUMO_CONTROL_COMMAND_STOP_DEVICE:
    case LUMO_CONTROL_COMMAND_STOP_DEVICE_PATH: {
        if (size < 10)
            return too_short(c, cmd, tag);
        uint16_t asked = arg16(m);
        // A path that does not end inside the message names no device.
        const char *path = reinterpret_cast<const char *>(m + LUMO_HEADER_SIZE);
        // The search covers every byte behind the header, including the bytes arg16 read, so even
        // a 10-byte message can name a one-character path.
        bool terminated = std::memchr(path, 0, size - LUMO_HEADER_SIZE) != nullptr;
        DeviceEntry *e;
        {
            std::lock_guard lock(getClientsMutex());
            if (cmd == LUMO_CONTROL_COMMAND_STOP_DEVICE)
                e = device_by_handle_locked(asked);
            else
                e = terminated ? device_by_path_locked(path) : nullptr;
        }
        return stop_device(c, cmd, tag, e, asked);
    }
    // Commands of a device connection are answered UNSUPPORTED here; an unknown command gets no
    // reply at all, only a log line.
    case LUMO_DEVICE_OPEN:
    case LUMO_DEVICE_CANCEL:
    case LUMO_DEVICE_RESET:
    case LUMO_DEVICE_SET_CONFIG:
    case LUMO_DEVICE_SET_INTERFACE:
    case LUMO_ENDPOINT_CONTROL:
    case LUMO_ENDPOINT_BULK_OUT:
    case LUMO_ENDPOINT_BULK_IN:
    case LUMO_ENDPOINT_RESET:
    case LUMO_ENDPOINT_ABORT:
        lumo_print("Wrong Command=%x.\n", cmd);
        return reply(c, cmd, tag, LUMO_STATUS_UNSUPPORTED);
    default: lumo_print("Unknown command.\n"); return;
    }
}

void SendStartReply(ControlClient *c, uint16_t tag, uint16_t status, uint16_t handle) {
    uint8_t m[LUMO_HEADER_SIZE + 2];
    // handle is 0 when the start is refused, which is what start_device sends.
    lumo_header_put(m, sizeof m, LUMO_CONTROL_COMMAND_START_DEVICE | LUMO_REPLY_BIT, tag, status);
    lumo_put_le16(m + LUMO_HEADER_SIZE, handle);
    if (send_to(c, m, sizeof m) != 0)
        lumo_print("Could not send device list response.\n");
}

void SendManagerEvent(uint16_t type, uint16_t handle) {
    State &s = state();
    // Every control client is visited; only those whose mask shares a bit with type get the event,
    // each with the tag it gave in its events request.
    for (void *p = list_first_element(&s.controlClients); p; p = list_next_element(p)) {
        auto *c = static_cast<ControlClient *>(p);
        if (!(c->eventMask & type))
            continue;
        uint8_t m[LUMO_CONTROL_EVENT_SIZE];
        lumo_header_put(m, sizeof m, LUMO_CONTROL_EVENT, c->eventTag, LUMO_STATUS_OK);
        lumo_put_le16(m + 8, type);
        lumo_put_le16(m + 10, handle);
        // A failed send is only logged, and the loop goes on to the next client.
        if (send_to(c, m, sizeof m) != 0)
            lumo_print("Could not send an manager event.\n");
    }
}

} // namespace lumo_manager
