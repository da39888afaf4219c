// Network clients: the TCP connection's first message, its binding to a
// device that is reserved for its address (at once or after a ConnectDevice),
// and the loss of a bound connection.
#include "manager.h"

#include "notify.h"

#include <vekcsock/slab.h>

#include <netinet/in.h>
#include <netinet/tcp.h>

#include <algorithm>
#include <map>
#include <new>
#include <utility>

namespace lumo_manager {

namespace {

// The record goes; its socket now belongs to a device or is closed.
void retire(NetworkClient *c) { retire_client(c, closed_network_clients()); }

// Connections not bound to a device: how many one peer and all peers may
// hold (a waiting one counts until it is bound), and how long one may take
// for its first message. Beyond them no host keeps the daemon's descriptors.
constexpr size_t kUnboundPerPeer = 16;
constexpr size_t kUnboundInAll = 128;
constexpr unsigned kFirstMessageMs = 10000;
// Waiting connections (a valid open, no device reserved yet) have a share of
// the cap in all, the rest stays for first messages; a host that would wait
// beyond the share takes the oldest place of the host holding the most, so
// no host keeps another from waiting. One that waits so long is closed.
constexpr size_t kWaitingPerPeer = 8;
constexpr size_t kWaitingInAll = 64;
constexpr unsigned kWaitingMs = 300000;
// What a waiting client sends goes; a bounded amount of it per pass.
constexpr size_t kDiscardPerPass = 4096;

// Refused connections are not each logged: a flood would fill the log.
bool g_refusing = false;
bool g_refusing_waiting = false;

// Whether another unbound connection from peer is taken.
bool room_for(uint32_t peer) {
    size_t all = 0, same = 0;
    for (void *p = list_first_element(&state().networkClients); p; p = list_next_element(p)) {
        ++all;
        same += static_cast<NetworkClient *>(p)->peer == peer;
    }
    return all < kUnboundInAll && same < kUnboundPerPeer;
}

// Room for c to wait: true once a place is free, when needed taken from the
// oldest waiting connection of the host that holds the most (never fewer
// than c's own host would then hold).
bool room_to_wait(NetworkClient *c) {
    std::map<uint32_t, size_t> per_peer;
    size_t all = 0;
    for (void *p = list_first_element(&state().networkClients); p; p = list_next_element(p)) {
        auto *w = static_cast<NetworkClient *>(p);
        if (w->waiting) {
            ++per_peer[w->peer];
            ++all;
        }
    }
    size_t own = per_peer[c->peer];
    if (own >= kWaitingPerPeer)
        return false;
    if (all < kWaitingInAll)
        return true;
    auto most = std::max_element(per_peer.begin(), per_peer.end(),
                                 [](const auto &a, const auto &b) { return a.second < b.second; });
    if (most->second <= own + 1)
        return false;
    for (void *p = list_first_element(&state().networkClients); p; p = list_next_element(p)) {
        auto *w = static_cast<NetworkClient *>(p);
        if (w->waiting && w->peer == most->first) {
            soac_Close(w->socket);
            return true;
        }
    }
    return false;
}

bool free_for(const DeviceEntry *e, uint32_t peer) {
    return e->state == LUMO_STATE_FREE && DeviceSocket(const_cast<DeviceEntry *>(e)) == 0 &&
           e->reservedAddress == peer;
}

} // namespace

NetworkClient *AdoptNetworkClient(int sock, uint32_t peer) {
    NetworkClient *c = make_client<NetworkClient>(sock, LUMO_FIRST_MESSAGE);
    if (!c)
        return nullptr;
    c->peer = peer;
    list_add_tail(&state().networkClients, c);
    ++state().live;
    return c;
}

int AcceptNetworkClient(int, int sock, void *) {
    NetworkClient *c = make_client<NetworkClient>(sock, LUMO_FIRST_MESSAGE);
    if (!c)
        return static_cast<int>(0x80000003u);
    if (soac_GetPeerAddr(sock, &c->peer) != 0) {
        lumo_print("Can't get PeerAddr!\n");
        slab_cbcontext_free(c);
        return static_cast<int>(0x80000011u);
    }
    if (!room_for(c->peer)) {
        if (!std::exchange(g_refusing, true))
            lumo_print("Too many connections without a device: refusing more.\n");
        slab_cbcontext_free(c);
        return static_cast<int>(0x80000012u);
    }
    g_refusing = false;
    list_add_tail(&state().networkClients, c);
    soac_ChangeAll(sock, ReceiveFirstMessage, CloseNetworkClient, c);
    soac_SetCloseTimeout(sock, kFirstMessageMs);
    ++state().live;
    soac_SetOpt(sock, SOL_SOCKET, SO_KEEPALIVE, 1);
    soac_SetOpt(sock, IPPROTO_TCP, TCP_KEEPCNT, 2);
    soac_SetOpt(sock, IPPROTO_TCP, TCP_KEEPINTVL, 20);
    soac_SetOpt(sock, IPPROTO_TCP, TCP_KEEPIDLE, 5);
    soac_SetOpt(sock, IPPROTO_TCP, TCP_NODELAY, 1);
    return 0;
}

void CloseNetworkClient(int, void *context) { retire(static_cast<NetworkClient *>(context)); }

int ReceiveFirstMessage(int sock, void *context) {
    auto *c = static_cast<NetworkClient *>(context);
    if (c->waiting) {
        // Nothing counts before the binding: what a waiting client sends goes.
        uint8_t discard[kDiscardPerPass];
        int n = soac_RecvEx(sock, discard, sizeof discard);
        if (n < 0)
            soac_Close(sock);
        return n;
    }
    int rc = soac_RecvFull(sock, &c->receive);
    if (rc < 0) {
        // The peer is gone (or the stream broke) before its first message.
        soac_Close(sock);
        return rc;
    }
    if (rc != SOAC_RECV_COMPLETE)
        return rc;
    HandleFirstMessage(c);
    return rc;
}

void HandleFirstMessage(NetworkClient *c) {
    soac_SetCloseTimeout(c->socket, 0); // in time
    LumoMessageHeader h = lumo_header_get(c->buffer);
    if (h.length != LUMO_FIRST_MESSAGE) {
        lumo_print("Length in Request is wrong (%x/%x)!\n", h.length, LUMO_FIRST_MESSAGE);
        soac_Close(c->socket);
        return;
    }
    if (h.command != LUMO_DEVICE_OPEN) {
        soac_Close(c->socket);
        return;
    }
    int rc = BindNetworkClient(c, nullptr);
    if (rc == 1)
        return;
    if (rc == 0 && room_to_wait(c)) {
        g_refusing_waiting = false;
        c->waiting = true;
        soac_SetCloseTimeout(c->socket, kWaitingMs);
        return;
    }
    if (rc == 0 && !std::exchange(g_refusing_waiting, true))
        lumo_print("Too many connections waiting for a device: refusing more.\n");
    soac_Close(c->socket);
}

int BindNetworkClient(NetworkClient *c, DeviceEntry *device) {
    if (c->receive.len <= 9 || c->buffer[9] != 1)
        return -1;
    DeviceEntry *e = device;
    if (!e) {
        std::lock_guard lock(getClientsMutex());
        for (DeviceEntry *d : devices_locked())
            if (free_for(d, c->peer)) {
                e = d;
                break;
            }
        if (!e)
            return 0;
    } else if (!free_for(e, c->peer)) {
        lumo_print("No more Device available! Wait for it now.\n");
        return -1;
    }
    int sock = c->socket;
    uint16_t tag = lumo_header_get(c->buffer).tag;
    soac_SetCloseTimeout(sock, 0); // bound: no longer waiting
    DeviceBindConnection(e, sock);
    ++state().live;
    retire(c);
    SendManagerEvent(LUMO_EVENT_OPEN, e->handle);
    UpnpapiNotifyChanges();

    uint8_t reply[LUMO_OPEN_REPLY_SIZE] = {};
    lumo_header_put(reply, LUMO_OPEN_REPLY_SIZE, LUMO_DEVICE_OPEN | LUMO_REPLY_BIT, tag,
                    LUMO_STATUS_OK);
    lumo_put_le16(reply + 8, LUMO_PROTOCOL_VERSION);
    if (e->lumo_dev->deviceDescriptor)
        std::copy_n(e->lumo_dev->deviceDescriptor, 18, reply + 10);
    lumo_put_le32(reply + 28, e->TopologyId);
    lumo_put_le32(reply + 32, LUMO_OPEN_REPLY_MAGIC);
    if (soac_Send(sock, reply, sizeof reply) != 0) {
        lumo_print("Could not send device init resp.\n");
        return -1;
    }
    return 1;
}

} // namespace lumo_manager

using namespace lumo_manager;

int DeviceConnectCheck(DeviceEntry *entry, std::vector<int> *closeLater) {
    State &s = state();
    std::vector<NetworkClient *> waiting;
    for (void *p = list_first_element(&s.networkClients); p; p = list_next_element(p)) {
        auto *c = static_cast<NetworkClient *>(p);
        if (c->waiting && c->peer == entry->reservedAddress)
            waiting.push_back(c);
    }
    for (NetworkClient *c : waiting) {
        int sock = c->socket;
        int rc = BindNetworkClient(c, entry);
        if (rc == 1)
            return 0;
        // A failed binding closes that client; the walk goes on.
        closeLater->push_back(sock);
        if (DeviceSocket(entry) != 0)
            break; // bound, but its reply could not go out
    }
    return -1;
}
