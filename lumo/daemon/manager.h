// The daemon around the device engine: servers for network and control
// clients, the first message and binding of a network client, the control
// protocol, events, the live counter and the orderly stop. Everything here
// runs on the main thread; what plug-in threads report is handed over to it.
#ifndef LUMO_DAEMON_MANAGER_H
#define LUMO_DAEMON_MANAGER_H

#include "clients.h"
#include "devices.h"

#include <vekcsock/datastruct.h>
#include <vekcsock/slab.h>
#include <veksoac/veksoac.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#define LUMO_TCP_PORT 2066
#define LUMO_CONTROL_PATH "/var/lumodcntl"
#define LUMO_RECEIVE_BUFFER 2000u
#define LUMO_FIRST_MESSAGE 10u

// Control commands and the event.
#define LUMO_CONTROL_COMMAND_OPEN 0x0100u
#define LUMO_CONTROL_COMMAND_LIST 0x0101u
#define LUMO_CONTROL_COMMAND_DEVICE_INFO 0x0102u
#define LUMO_CONTROL_COMMAND_EVENTS 0x0103u
#define LUMO_CONTROL_COMMAND_DEVICE_STATUS 0x0201u
#define LUMO_CONTROL_COMMAND_STOP_DAEMON 0x0202u
#define LUMO_CONTROL_COMMAND_START_DEVICE 0x0203u
#define LUMO_CONTROL_COMMAND_DISCONNECT 0x0204u
#define LUMO_CONTROL_COMMAND_STOP_DEVICE 0x0205u
#define LUMO_CONTROL_COMMAND_STOP_DEVICE_PATH 0x0206u
#define LUMO_CONTROL_EVENT 0x4103u
#define LUMO_CONTROL_EVENT_SIZE 12u
#define LUMO_EVENT_PLUG 1u // plugged or unplugged
#define LUMO_EVENT_OPEN 2u // opened or released by a network client

#define LUMO_OPEN_REPLY_SIZE 36u
#define LUMO_OPEN_REPLY_MAGIC 0x0FF82000u
#define LUMO_PROTOCOL_VERSION 0x0101u

#ifndef LUMO_PLUGIN_DIR
#define LUMO_PLUGIN_DIR "/usr/lib/lumo"
#endif
#ifndef LUMO_SEND_TIMEOUT_MS
#define LUMO_SEND_TIMEOUT_MS 10000u
#endif
#define LUMO_USBFS_PREFIX "/proc/bus/usb/"

// One accepted TCP connection until it is bound to a device.
struct NetworkClient {
    LumoListNode links;
    int socket;
    uint32_t peer; // IPv4, network byte order
    bool waiting;
    bool closed; // released after the select pass
    DataStruct receive;
    uint8_t buffer[LUMO_RECEIVE_BUFFER];
};

// One connection to the control socket.
struct ControlClient {
    LumoListNode links;
    int socket;
    uint16_t eventMask;
    uint16_t eventTag;
    bool closed; // released after the pass, once no start waits for it
    unsigned pendingStarts; // device starts whose reply goes here
    DataStruct receive;
    uint8_t buffer[LUMO_RECEIVE_BUFFER];
};

// Called by the main function in this order.
int initManager(unsigned short port);
int waitManager(void);
void stopManager(void);
void deinitManager(void);

// Binds a waiting network client to the device just reserved for it: 0 when
// one was bound, -1 otherwise. Clients whose binding failed are closed only
// once the caller has released the global mutex: their sockets go to closeLater.
int DeviceConnectCheck(DeviceEntry *entry, std::vector<int> *closeLater);

namespace lumo_manager {

// The process-wide state of the manager.
struct State {
    soac_SocketList *list = nullptr;
    int tcpServer = -1;
    int localServer = -1;
    int stopPipe[2] = {-1, -1};
    LumoListHead networkClients;
    LumoListHead controlClients;
    int live = 0;
    bool upnpRegistered = false;
    bool stopping = false;
};
State &state();

// True on the thread that runs the loop (and before it starts).
bool on_main_thread();

// Creates the self-pipe that SIGINT and SIGTERM write to; the loop stops the
// daemon when it reads from it. 0 or -1.
int install_stop_pipe();
// Written by the signal handler (async-signal-safe).
void signal_stop();

// Runs what plug-in threads reported, then releases closed client records.
void run_reports();

// Control protocol (control.cpp).
int AcceptControlClient(int server, int sock, void *context);
void CloseControlClient(int sock, void *context);
int ControlRequest(int sock, void *context);
// One whole control message (8 bytes or more) of a client.
void HandleControlMessage(ControlClient *client, const uint8_t *message, size_t size);
void SendManagerEvent(uint16_t type, uint16_t handle);
// The reply to a device start, once its outcome is known.
void SendStartReply(ControlClient *client, uint16_t tag, uint16_t status, uint16_t handle);
// Records made for the fuzz target: a client on a socket of the caller's.
ControlClient *AdoptControlClient(int sock);
NetworkClient *AdoptNetworkClient(int sock, uint32_t peer);

// Network clients (network.cpp).
int AcceptNetworkClient(int server, int sock, void *context);
void CloseNetworkClient(int sock, void *context);
int ReceiveFirstMessage(int sock, void *context);
// A first message of 10 bytes in the client's buffer: bind, wait or close.
void HandleFirstMessage(NetworkClient *client);
// 1 bound, 0 no device for it (with device NULL), -1 failed.
int BindNetworkClient(NetworkClient *client, DeviceEntry *device);

// Device lookups for the main thread: never a device whose unplug was asked
// (it may be gone any moment). The locked forms need the global mutex held.
DeviceEntry *device_by_handle_locked(uint16_t handle);
DeviceEntry *device_by_path_locked(const char *path);
DeviceEntry *device_by_entry_id_locked(uint64_t id);
DeviceEntry *device_at_locked(unsigned index);
std::vector<DeviceEntry *> devices_locked();
bool any_library_loaded();

// A zeroed client record on its socket, its receive descriptor over its
// buffer wanting `wanted` bytes; NULL (with the message) without memory.
template <typename Client>
Client *make_client(int sock, size_t wanted) {
    auto *c =
        static_cast<Client *>(slab_dcalloc(1, sizeof(Client), "lumo/daemon/manager", __LINE__));
    if (!c) {
        lumo_print("Not enough memory to allocate manager client context.\n");
        return nullptr;
    }
    c->socket = sock;
    DataStructInitPointer(&c->receive, c->buffer, LUMO_RECEIVE_BUFFER);
    c->receive.wanted = wanted;
    return c;
}

// Closed client records: unlinked from their list at once and kept here
// until the callbacks that may still hold them are over.
LumoListHead *closed_network_clients();
LumoListHead *closed_control_clients();
// Releases them (a control client once no start waits for it).
void reap_clients();

// A client record closes once: off its list onto the closed one, and its
// share of the live counter given back.
template <typename Client>
void retire_client(Client *c, LumoListHead *closed) {
    if (c->closed)
        return;
    c->closed = true;
    list_remove_element(c);
    list_add_tail(closed, c);
    --state().live;
}

} // namespace lumo_manager

#endif
