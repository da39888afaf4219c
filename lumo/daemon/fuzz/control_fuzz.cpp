// Fuzz target: the daemon's outside input other than device requests. The
// first byte chooses whether a device is reserved for the network client,
// the next ten are that client's first message, the rest is a stream of
// control messages on a control connection. Every input ends with both
// connections closed; the daemon's records must be back to where they were.
#include "manager.h"

#include "clients.h"
#include "notify.h"
#include "tests/plugins/hooks.h"

#include <vekcsock/slab.h>
#include <vekcsock/vekcsock_test.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#ifndef LUMO_FUZZ_PLUGIN
#error LUMO_FUZZ_PLUGIN must name the plug-in of the device clients may bind to
#endif

using namespace lumo_manager;

namespace {

constexpr uint32_t kPeer = 0x0200007F; // 127.0.0.2 in network byte order

// A connected pair: the daemon's end in the loop, the test's end returned.
int pair(int *daemon_end) {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv) != 0)
        std::abort();
    if (soac_SocketList_Add(state().list, sv[0]) != 0)
        std::abort();
    *daemon_end = sv[0];
    return sv[1];
}

void drain(int fd) {
    char buf[4096];
    while (read(fd, buf, sizeof buf) > 0) {
    }
}

// The device clients may bind to; made again when an input stopped it.
DeviceEntry *device() {
    DeviceEntry *e;
    {
        std::lock_guard lock(getClientsMutex());
        e = device_by_handle_locked(0xFFFF);
    }
    if (e)
        return e;
    // The folder check belongs to the start command; the device is made here,
    // counted as a start is.
    ++state().live;
    plugDevice(1, 2, LUMO_FUZZ_PLUGIN, "/proc/bus/usb/001/001", "fuzz", "m", "s", 1, nullptr);
    // Short transfers run more inputs.
    test_plugin_hook<InstantCapBulkInFn>(LUMO_FUZZ_PLUGIN, "instant_cap_bulk_in")(512);
    run_reports();
    std::lock_guard lock(getClientsMutex());
    e = device_by_handle_locked(0xFFFF);
    if (!e)
        std::abort();
    return e;
}

void setup() {
    static bool done = false;
    if (done)
        return;
    done = true;
    initClients();
    state().list = soac_SocketList_Alloc();
    soac_SocketList_SetTimeout(state().list, 10);
}

bool bound() {
    std::lock_guard lock(getClientsMutex());
    DeviceEntry *e = device_by_handle_locked(0xFFFF);
    return e && DeviceSocket(e) != 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 11 || size > 16384)
        return 0;
    setup();
    State &s = state();
    DeviceEntry *dev = device();
    int baseLive = s.live;
    long baseRecords = slab_test_live_count("lumo/daemon/manager");

    // The network client and its first message.
    int netDaemon, net = pair(&netDaemon);
    NetworkClient *nc = AdoptNetworkClient(netDaemon, kPeer);
    soac_ChangeAll(netDaemon, ReceiveFirstMessage, CloseNetworkClient, nc);
    dev->reservedAddress = (data[0] & 1) ? kPeer : 0;
    std::memcpy(nc->buffer, data + 1, LUMO_FIRST_MESSAGE);
    nc->receive.len = LUMO_FIRST_MESSAGE;
    HandleFirstMessage(nc);

    // The control stream, fed in pieces as the connection takes them.
    int ctlDaemon, ctl = pair(&ctlDaemon);
    ControlClient *cc = AdoptControlClient(ctlDaemon);
    soac_ChangeAll(ctlDaemon, ControlRequest, CloseControlClient, cc);
    const uint8_t *p = data + 1 + LUMO_FIRST_MESSAGE;
    size_t left = size - 1 - LUMO_FIRST_MESSAGE;
    for (int i = 0; i < 10000 && left > 0; ++i) {
        ssize_t n = write(ctl, p, left);
        if (n > 0) {
            p += n;
            left -= static_cast<size_t>(n);
        }
        soac_Select(s.list);
        run_reports();
        drain(ctl);
        drain(net);
    }
    // Both ends close; the daemon follows.
    close(ctl);
    close(net);
    for (int i = 0;
         i < 1000 && (!list_empty(&s.controlClients) || !list_empty(&s.networkClients) || bound());
         ++i) {
        soac_Select(s.list);
        run_reports();
    }
    // A stop command ends the daemon's service; the next input starts anew,
    // with the device made again if one was stopped.
    s.stopping = false;
    device();
    run_reports();
    if (s.live != baseLive || bound() ||
        slab_test_live_count("lumo/daemon/manager") != baseRecords) {
        debug_free_handles();
        std::fprintf(stderr, "records or connections left after the input\n");
        std::abort();
    }
    return 0;
}
