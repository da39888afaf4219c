// The manager's life: servers, the loop and its live counter, the stop, and
// the hand-over of what plug-in threads report to the main thread.
#include "manager.h"

#include "notify.h"
#include "upnpaccess.h"

#include <vekcsock/slab.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

namespace lumo_manager {

namespace {

// What a plug-in thread reported, for the main thread to act on.
struct Report {
    // Plugged carries the tag, the client and the status of a start. Unplugged carries only the
    // handle. Deinited carries the entry id, the handle and the stopping flag. Changed carries
    // nothing.
    enum Kind { Plugged, Unplugged, Deinited, Changed } kind;
    uint64_t entryId = 0;
    uint16_t handle = 0;
    uint16_t tag = 0;
    ControlClient *client = nullptr;
    int status = 0;
    // Read from the entry when the report is made, because the main thread may handle it after the
    // entry has changed.
    bool stopping = false;
};

struct Reports {
    std::mutex mu;
    std::vector<Report> pending;
};

Reports &reports() {
    // Allocated once and never freed, so the mutex outlives the destructors of static objects.
    static Reports *r = new Reports;
    return *r;
}

// Set during static initialisation; waitManager sets it again to the thread that runs the loop.
std::thread::id g_main_thread = std::this_thread::get_id();

void hand_over(const Report &r) {
    {
        std::lock_guard lock(reports().mu);
        reports().pending.push_back(r);
    }
    // The loop calls run_reports after each soac_Select, so the queued report is acted on once the
    // select returns.
    soac_Stop_Select();
}

// Unplugs the device the report names, unless it is gone or going.
void unplug_reported(uint64_t entryId) {
    DeviceEntry *e;
    {
        // The lookup needs the global mutex, but unplugDevice runs after the mutex is released.
        std::lock_guard lock(getClientsMutex());
        e = device_by_entry_id_locked(entryId);
    }
    if (e)
        unplugDevice(e);
}

void plugged(const Report &r) {
    State &s = state();
    // The count drops even for a closed client, because reap_clients frees a closed control client
    // only when the count is zero.
    if (r.client && r.client->pendingStarts)
        --r.client->pendingStarts;
    // A closed client still exists until it is reaped, but it gets no reply.
    ControlClient *client = r.client && !r.client->closed ? r.client : nullptr;
    if (r.status != 0) {
        // A failed start takes one share from the live counter, and the waiting client gets
        // NO_DEVICE.
        --s.live;
        if (client)
            SendStartReply(client, r.tag, LUMO_STATUS_NO_DEVICE, 0);
        return;
    }
    if (s.stopping) {
        // Plugged while the daemon stops: it goes again at once.
        DeviceEntry *e;
        {
            std::lock_guard lock(getClientsMutex());
            e = device_by_entry_id_locked(r.entryId);
            // STOPPING keeps stopManager from stopping this device again. DeviceDeinitedNotify
            // also turns STOPPING into the stopping flag of its report.
            if (e)
                e->state = LUMO_STATE_STOPPING;
        }
        if (e)
            unplugDevice(e);
        return;
    }
    SendManagerEvent(LUMO_EVENT_PLUG, r.handle);
    // Sockets of clients whose binding failed are closed only after the global mutex is released.
    std::vector<int> closeLater;
    {
        std::lock_guard lock(getClientsMutex());
        if (DeviceEntry *e = device_by_entry_id_locked(r.entryId))
            DeviceConnectCheck(e, &closeLater);
    }
    for (int sock : closeLater)
        soac_Close(sock);
    if (client)
        SendStartReply(client, r.tag, LUMO_STATUS_OK, r.handle);
}

void act(const Report &r) {
    State &s = state();
    switch (r.kind) {
    case Report::Plugged: plugged(r); break;
    case Report::Unplugged:
        --s.live;
        SendManagerEvent(LUMO_EVENT_PLUG, r.handle);
        break;
    case Report::Deinited:
        SendManagerEvent(LUMO_EVENT_OPEN, r.handle);
        notify_changes_now();
        // The device is unplugged before the Deinited report gives back its share of the live
        // counter.
        if (r.stopping)
            unplug_reported(r.entryId);
        --s.live;
        break;
    case Report::Changed: notify_changes_now(); break;
    }
}

// Where a report runs: at once on the main thread, else handed over.
void report(const Report &r) {
    // On the main thread the report is acted on directly, with no queue or lock involved.
    if (on_main_thread())
        act(r);
    else
        hand_over(r);
}

void TcpServerClosed(int, void *) {
    State &s = state();
    // Set to -1 so that stopManager does not close this server a second time.
    s.tcpServer = -1;
    --s.live;
    stopManager();
}

void LocalServerClosed(int, void *) {
    State &s = state();
    s.localServer = -1;
    // Removes the socket file so it does not remain on disk after the server is gone.
    unlink(LUMO_CONTROL_PATH);
    --s.live;
    stopManager();
}

int ReceiveStop(int sock, void *) {
    char buf[16];
    // Drains every byte written so far. However many signals arrived, stopManager acts only once,
    // because it returns early after the first call.
    while (soac_RecvEx(sock, buf, sizeof buf) > 0) {
    }
    stopManager();
    return 0;
}

// Set to -1 so that deinitManager does not close the read end again.
void StopPipeClosed(int, void *) { state().stopPipe[0] = -1; }

template <typename T>
std::vector<T *> records(LumoListHead *list) {
    // Records are collected first, so the caller may unlink them (as retire_client does) while
    // going over the vector.
    std::vector<T *> all;
    for (void *p = list_first_element(list); p; p = list_next_element(p))
        all.push_back(static_cast<T *>(p));
    return all;
}

} // namespace

State &state() {
    static State *s = [] {
        auto *n = new State;
        init_list(&n->networkClients);
        init_list(&n->controlClients);
        return n;
    }();
    return *s;
}

bool on_main_thread() { return std::this_thread::get_id() == g_main_thread; }

int install_stop_pipe() {
    State &s = state();
    // The non-blocking write end keeps signal_stop from blocking inside a signal handler.
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, s.stopPipe) != 0)
        return -1;
    if (soac_SocketList_Add(s.list, s.stopPipe[0]) != 0 ||
        soac_ChangeAll(s.stopPipe[0], ReceiveStop, StopPipeClosed, nullptr) != 0)
        return -1;
    return 0;
}

void signal_stop() {
    int fd = state().stopPipe[1];
    if (fd >= 0) {
        // errno is saved and restored because the handler may interrupt code that is about to read
        // errno.
        int saved = errno;
        char c = 1;
        // A failed write is ignored. Before install_stop_pipe runs, fd is -1 and nothing is
        // written.
        ssize_t ignored = write(fd, &c, 1);
        (void)ignored;
        errno = saved;
    }
}

void run_reports() {
    std::vector<Report> todo;
    {
        std::lock_guard lock(reports().mu);
        // The swap holds the mutex only briefly. Reports queued while these run wait for the next
        // pass.
        todo.swap(reports().pending);
    }
    for (const Report &r : todo)
        act(r);
    // Reaping comes after the reports, because plugged() lowers pendingStarts, which decides
    // whether a control client may be freed.
    reap_clients();
}

namespace {
LumoListHead *new_list() {
    auto *h = new LumoListHead;
    init_list(h);
    return h;
}
} // namespace

LumoListHead *closed_network_clients() {
    static LumoListHead *l = new_list();
    return l;
}

LumoListHead *closed_control_clients() {
    static LumoListHead *l = new_list();
    return l;
}

void reap_clients() {
    LumoListHead *net = closed_network_clients();
    while (void *p = list_first_element(net)) {
        list_remove_element(p);
        slab_cbcontext_free(p);
    }
    LumoListHead *ctl = closed_control_clients();
    for (auto *c : records<ControlClient>(ctl)) {
        // A control client stays while a start still owes it a reply. It is freed on a later pass
        // once its count reaches zero.
        if (c->pendingStarts)
            continue;
        list_remove_element(c);
        slab_cbcontext_free(c);
    }
}

namespace {

template <typename F>
DeviceEntry *find_locked(F pred) {
    for (void *l = list_first_element(getClientList()); l; l = list_next_element(l))
        for (void *d = list_first_element(&static_cast<ClientLibrary *>(l)->devices); d;
             d = list_next_element(d)) {
            auto *e = static_cast<DeviceEntry *>(d);
            // Devices whose unplug was asked are skipped in every lookup.
            if (!e->unplugAsked && pred(e))
                return e;
        }
    return nullptr;
}

} // namespace

DeviceEntry *device_by_handle_locked(uint16_t handle) {
    // Handle 0 belongs to a device that is still plugging, so it never matches.
    if (handle == 0)
        return nullptr;
    return find_locked([handle](DeviceEntry *e) { return e->handle == handle; });
}

DeviceEntry *device_by_path_locked(const char *path) {
    // A NULL or empty path matches nothing.
    if (!path || !*path)
        return nullptr;
    return find_locked([path](DeviceEntry *e) { return std::strcmp(e->path, path) == 0; });
}

DeviceEntry *device_by_entry_id_locked(uint64_t id) {
    return find_locked([id](DeviceEntry *e) { return e->entryId == id; });
}

DeviceEntry *device_at_locked(unsigned index) {
    // Only devices that have been plugged count; one still plugging has no handle.
    return find_locked([&index](DeviceEntry *e) { return e->handle != 0 && index-- == 0; });
}

std::vector<DeviceEntry *> devices_locked() {
    std::vector<DeviceEntry *> all;
    // The predicate always returns false, so find_locked visits every device.
    find_locked([&all](DeviceEntry *e) {
        if (e->handle != 0)
            all.push_back(e);
        return false;
    });
    return all;
}

bool any_library_loaded() {
    std::lock_guard lock(getClientsMutex());
    return !list_empty(getClientList());
}

} // namespace lumo_manager

using namespace lumo_manager;

// ---- the engine's reports ----

void DevicePlugedNotify(DeviceEntry *entry, uint16_t tag, ControlClient *client, int status) {
    Report r{Report::Plugged};
    if (entry && status == 0) {
        r.entryId = entry->entryId;
        r.handle = entry->handle;
    }
    r.tag = tag;
    r.client = client;
    // A missing entry never counts as success: with a status of 0 it is reported as NO_DEVICE.
    r.status = entry ? status : (status ? status : LUMO_STATUS_NO_DEVICE);
    report(r);
}

void DeviceUnplugNotify(uint16_t handle) {
    Report r{Report::Unplugged};
    r.handle = handle;
    report(r);
}

void DeviceDeinitedNotify(DeviceEntry *entry) {
    Report r{Report::Deinited};
    r.entryId = entry->entryId;
    r.handle = entry->handle;
    r.stopping = entry->state == LUMO_STATE_STOPPING;
    report(r);
}

void UpnpapiNotifyChanges(void) {
    if (on_main_thread())
        notify_changes_now();
    else
        hand_over(Report{Report::Changed});
}

// ---- life of the manager ----

int initManager(unsigned short port) {
    State &s = state();
    init_list(&s.networkClients);
    init_list(&s.controlClients);
    initClients();
    s.list = soac_SocketList_Alloc();
    if (!s.list)
        return -1;
    soac_SocketList_SetSendTimeout(s.list, LUMO_SEND_TIMEOUT_MS);
    // Listens on every IPv4 address.
    s.tcpServer = soac_ServerTCP("0.0.0.0", port, AcceptNetworkClient, TcpServerClosed, nullptr);
    lumo_print("soac_ServerTCP=%d/%p.\n", s.tcpServer, static_cast<void *>(s.list));
    if (s.tcpServer < 0)
        return -1;
    // Only root and the daemon's own user may reach the control socket.
    mode_t old = umask(0177);
    s.localServer =
        soac_ServerLocal(LUMO_CONTROL_PATH, AcceptControlClient, LocalServerClosed, nullptr);
    umask(old);
    lumo_print("soac_ServerLocal=%d/%p.\n", s.localServer, static_cast<void *>(s.list));
    // The TCP server's callbacks are cleared before it is closed, so TcpServerClosed does not take
    // back a live share that was never given.
    if (s.localServer < 0) {
        int tcp = s.tcpServer;
        s.tcpServer = -1;
        soac_ChangeAll(tcp, nullptr, nullptr, nullptr);
        soac_Close(tcp);
        return -1;
    }
    // chmod runs again after the file is created, so the socket ends up at 0600 whatever mode the
    // socket call left.
    chmod(LUMO_CONTROL_PATH, 0600);
    // One live share for each server; each server's closed callback gives its share back.
    s.live += 2;
    soac_SocketList_Add(s.list, s.tcpServer);
    soac_SocketList_Add(s.list, s.localServer);
    return 0;
}

int waitManager(void) {
    State &s = state();
    g_main_thread = std::this_thread::get_id();
    if (InitUPNPAccess() < 0)
        return -1;
    // The loop runs as long as any server, client or device still holds a live share.
    while (s.live > 0) {
        if (!s.upnpRegistered) {
            if (StartUPNPAccess() != 0) {
                // Until UPnP registration succeeds, the select times out after 5000 so
                // registration is tried again; after success the timeout is set back to 0.
                soac_SocketList_SetTimeout(s.list, 5000);
            } else {
                s.upnpRegistered = true;
                soac_SocketList_SetTimeout(s.list, 0);
            }
        }
        soac_Select(s.list);
        run_reports();
    }
    StopUPNPAccess();
    return 0;
}

void stopManager(void) {
    State &s = state();
    // Repeated stops, from signals or from closed servers, do nothing after the first.
    if (s.stopping)
        return;
    s.stopping = true;
    if (s.tcpServer >= 0)
        soac_Close(s.tcpServer);
    if (s.localServer >= 0)
        soac_Close(s.localServer);
    std::vector<DeviceEntry *> devices;
    {
        std::lock_guard lock(getClientsMutex());
        // A device still plugging is stopped when its plug result comes.
        for (DeviceEntry *e : devices_locked())
            if (e->state != LUMO_STATE_STOPPING)
                devices.push_back(e);
    }
    for (DeviceEntry *e : devices)
        DeviceStop(e);
    // These walk snapshots, so the lists may change while the sockets are closed.
    for (auto *c : records<NetworkClient>(&s.networkClients))
        soac_Close(c->socket);
    for (auto *c : records<ControlClient>(&s.controlClients))
        soac_Close(c->socket);
}

void deinitManager(void) {
    State &s = state();
    // Acts on whatever plug-in threads reported after the loop's last pass.
    run_reports();
    if (s.stopPipe[0] >= 0)
        soac_Close(s.stopPipe[0]);
    if (s.stopPipe[1] >= 0)
        close(s.stopPipe[1]);
    // Set to -1 so that a later signal_stop writes nothing.
    s.stopPipe[1] = -1;
    reap_clients();
    deinitClients();
}
