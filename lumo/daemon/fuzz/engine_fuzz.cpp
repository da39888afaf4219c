// Fuzz target: a message stream from a network client, fed to the engine over
// a loopback connection bound to a device of the plug-in LUMO_FUZZ_PLUGIN:
// one that completes at once, or (a second target) one that completes later
// from its own thread, so that cancels race completions. Every input ends
// with the client closing; the device must be released.
#include "clients.h"
#include "devices.h"
#include "notify.h"

#include <veksoac/veksoac.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#ifndef LUMO_FUZZ_PLUGIN
#error LUMO_FUZZ_PLUGIN must name the plug-in the target loads
#endif

namespace {

struct Setup {
    soac_SocketList *list = nullptr;
    int port = 0;
    DeviceEntry *entry = nullptr;
    bool released = false;
    bool unplugged = false;
};

Setup g_setup;
Setup &setup();

int accept_cb(int, int sock, void *) {
    Setup &s = setup();
    DeviceBindConnection(s.entry, sock);
    soac_ChangeAll(
        sock, ReceiveDeviceRequests,
        [](int, void *ctx) { DeviceConnectionGone(static_cast<DeviceEntry *>(ctx)); }, s.entry);
    return 0;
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
        return n;
    }();
    if (!s->entry) {
        plugDevice(1, 2, LUMO_FUZZ_PLUGIN, "/proc/bus/usb/001/001", "fuzz", "m", "s", 1, nullptr);
        // A plug-in of its own thread reports the plug later.
        for (int i = 0; i < 1000 && !s->entry; ++i)
            soac_Select(s->list);
        if (!s->entry)
            std::abort();
        // A plug-in's device threads are joined when it is unloaded at exit:
        // the device goes first.
        std::atexit([] {
            Setup &g = g_setup;
            unplugDevice(g.entry);
            for (int i = 0; i < 1000 && !g.unplugged; ++i)
                soac_Select(g.list);
        });
    }
    return *s;
}

} // namespace

void DevicePlugedNotify(DeviceEntry *entry, uint16_t, ControlClient *, int status) {
    if (status == 0)
        g_setup.entry = entry;
}
void DeviceUnplugNotify(uint16_t) { g_setup.unplugged = true; }
void DeviceDeinitedNotify(DeviceEntry *) { g_setup.released = true; }
void UpnpapiNotifyChanges(void) {}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 65536)
        return 0;
    Setup &s = setup();
    s.released = false;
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
    for (int i = 0; i < 1000 && DeviceSocket(s.entry) == 0; ++i)
        soac_Select(s.list);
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
    for (int i = 0; i < 100000 && !s.released; ++i)
        soac_Select(s.list);
    if (!s.released || s.entry->state != LUMO_STATE_FREE) {
        std::fprintf(stderr, "device not released after the client closed\n");
        std::abort();
    }
    shutdown(fd, SHUT_RDWR);
    drain.join();
    close(fd);
    return 0;
}
