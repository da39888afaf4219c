// Fuzz target: a message stream from a network client, fed to the engine over
// a loopback connection bound to a device, twice: once to a device of a
// plug-in that completes at once, once to one of the delayed plug-in, which
// completes on its own thread. Every input ends with the client closing; the
// device must be released (and the delayed one is unplugged again).
#include "clients.h"
#include "devices.h"
#include "notify.h"
#include "tests/plugins/hooks.h"

#include <veksoac/veksoac.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

#if !defined(LUMO_FUZZ_PLUGIN) || !defined(LUMO_FUZZ_THREADED_PLUGIN)
#error LUMO_FUZZ_PLUGIN and LUMO_FUZZ_THREADED_PLUGIN must name the plug-ins the target loads
#endif

namespace {

struct Setup {
    soac_SocketList *list = nullptr;
    int port = 0;
    DeviceEntry *instant = nullptr;
    std::atomic<DeviceEntry *> plugged{nullptr};
    std::atomic<DeviceEntry *> released{nullptr};
    std::atomic<int> unplugs{0};
    DeviceEntry *bindTarget = nullptr;
};

Setup g_setup;

int accept_cb(int, int sock, void *) {
    DeviceEntry *e = g_setup.bindTarget;
    if (!e)
        return 1;
    DeviceBindConnection(e, sock);
    return 0;
}

// Starts a device and waits (on the loop) for its plug.
DeviceEntry *plug(const char *plugin, const char *path) {
    Setup &s = g_setup;
    s.plugged = nullptr;
    plugDevice(1, 2, plugin, path, "fuzz", "m", "s", 1, nullptr);
    for (int i = 0; i < 1000 && !s.plugged; ++i)
        soac_Select(s.list);
    if (!s.plugged)
        std::abort();
    return s.plugged;
}

Setup &setup() {
    static Setup *s = [] {
        Setup *n = &g_setup;
        initClients();
        n->list = soac_SocketList_Alloc();
        int server = soac_ServerTCP("127.0.0.1", 0, accept_cb, nullptr, nullptr);
        if (!n->list || server < 0)
            std::abort();
        soac_SocketList_Add(n->list, server);
        soac_SocketList_SetTimeout(n->list, 20);
        sockaddr_in sa{};
        socklen_t len = sizeof sa;
        getsockname(server, reinterpret_cast<sockaddr *>(&sa), &len);
        n->port = ntohs(sa.sin_port);
        n->instant = plug(LUMO_FUZZ_PLUGIN, "/proc/bus/usb/001/001");
        // Short transfers run more inputs.
        test_plugin_hook<InstantCapBulkInFn>(LUMO_FUZZ_PLUGIN, "instant_cap_bulk_in")(512);
        return n;
    }();
    return *s;
}

// One client's stream to the device, then its close and the release.
void run(DeviceEntry *e, const uint8_t *data, size_t size) {
    Setup &s = setup();
    s.released = nullptr;
    s.bindTarget = e;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(s.port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0)
        std::abort();
    // Replies are drained on their own thread, so the engine never waits on them.
    std::thread drain([fd] {
        char buf[65536];
        while (recv(fd, buf, sizeof buf, 0) > 0) {
        }
    });
    for (int i = 0; i < 1000 && DeviceSocket(e) == 0; ++i)
        soac_Select(s.list);
    s.bindTarget = nullptr;
    size_t off = 0;
    while (off < size) {
        ssize_t n = send(fd, data + off, size - off, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0)
            off += static_cast<size_t>(n);
        else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
            break;
        soac_Select(s.list);
    }
    shutdown(fd, SHUT_WR);
    for (int i = 0; i < 100000 && s.released != e; ++i)
        soac_Select(s.list);
    if (s.released != e || e->state != LUMO_STATE_FREE) {
        std::fprintf(stderr, "device not released after the client closed\n");
        std::abort();
    }
    shutdown(fd, SHUT_RDWR);
    drain.join();
    close(fd);
}

} // namespace

void DevicePlugedNotify(DeviceEntry *entry, uint16_t, ControlClient *, int status) {
    if (status == 0)
        g_setup.plugged = entry;
}
void DeviceUnplugNotify(uint16_t) { ++g_setup.unplugs; }
void DeviceDeinitedNotify(DeviceEntry *entry) { g_setup.released = entry; }
void UpnpapiNotifyChanges(void) {}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 65536)
        return 0;
    Setup &s = setup();
    run(s.instant, data, size);

    DeviceEntry *threaded = plug(LUMO_FUZZ_THREADED_PLUGIN, "/proc/bus/usb/001/002");
    // Loaded anew for each input: its slow endpoint without the wait.
    test_plugin_hook<DelayedSlowEpMsFn>(LUMO_FUZZ_THREADED_PLUGIN, "delayed_slow_ep_ms")(2);
    run(threaded, data, size);
    int before = s.unplugs;
    unplugDevice(threaded);
    for (int i = 0; i < 100000 && s.unplugs == before; ++i)
        soac_Select(s.list);
    if (s.unplugs == before) {
        std::fprintf(stderr, "threaded device not unplugged\n");
        std::abort();
    }
    return 0;
}
