// UPnP access: publication of the device "lumo", its state variables and the
// actions of network clients, which find devices, reserve one for their
// address (binding a waiting TCP client of that address) and release it.
#include "upnpaccess.h"

#include "clients.h"
#include "manager.h"
#include "notify.h"

#include <vekcsock/cstr.h>
#include <vekcsock/slab.h>

#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace {

// Filled in by UpnpapiAddDevice and passed to every state variable write. It is zeroed on
// DEVICEDOWN and in StopUPNPAccess, so UpnpapiRemoveDevice runs at most once per handle.
int g_handle = 0; // of the published device, 0 when none
// Published as ChangeNotifier and reset to 0 each time the device is published.
unsigned g_changes = 0;

using lumo_manager::state;

// A number whose base follows from its prefix, as strtoul reads it.
unsigned long number(const char *text) { return std::strtoul(text, nullptr, 0); }

// The caller's address in network byte order; false for none.
bool caller_address(const char *text, uint32_t *address) {
    in_addr a{};
    if (!text || inet_pton(AF_INET, text, &a) != 1)
        return false;
    *address = a.s_addr;
    return a.s_addr != htonl(INADDR_ANY) && a.s_addr != htonl(INADDR_BROADCAST);
}

int connect_device(DeviceEntry *e, uint32_t caller, std::vector<int> *closeLater) {
    // A reservation needs a device with no socket (else 714) that is free and unreserved (else
    // 718).
    if (DeviceSocket(e) != 0)
        return LUMO_UPNP_NO_SUCH_HANDLE;
    if (e->state != LUMO_STATE_FREE || e->reservedAddress != 0)
        return LUMO_UPNP_WRONG_STATE;
    // The reservation is already in place when DeviceConnectCheck runs. Sockets that the check
    // wants closed go into closeLater.
    e->reservedAddress = caller;
    if (DeviceConnectCheck(e, closeLater) == 0)
        return 0;
    // No client of that address waits: no reservation is left behind.
    e->reservedAddress = 0;
    return LUMO_UPNP_NOT_CONNECTED;
}

int disconnect_device(DeviceEntry *e, uint32_t caller, std::vector<int> *closeLater) {
    // Release needs an opened or resetting device with a reservation (else 718), made by the same
    // caller address (else 719).
    int st = e->state;
    if ((st != LUMO_STATE_OPENED && st != LUMO_STATE_RESETTING) || e->reservedAddress == 0)
        return LUMO_UPNP_WRONG_STATE;
    if (e->reservedAddress != caller)
        return LUMO_UPNP_NOT_CONNECTED;
    // The reservation is cleared before the socket is queued, so the device is no longer reserved
    // when the socket closes after the mutex.
    e->reservedAddress = 0;
    if (int sock = DeviceSocket(e))
        closeLater->push_back(sock);
    return 0;
}

// The actions that name a device by its handle, under the global mutex.
int device_action(std::string_view action, uint16_t handle, uint32_t caller,
                  std::vector<int> *closeLater) {
    // The lookup, the state checks and the reservation change all run while the clients mutex is
    // held.
    std::lock_guard lock(getClientsMutex());
    DeviceEntry *e = lumo_manager::device_by_handle_locked(handle);
    if (action == "ConnectDevice")
        return e ? connect_device(e, caller, closeLater) : LUMO_UPNP_NO_SUCH_HANDLE;
    if (action == "DisconnectDevice")
        return e ? disconnect_device(e, caller, closeLater) : LUMO_UPNP_NO_SUCH_HANDLE;
    // Only GetDeviceByHandle reaches this point, because the callback filters the action names. It
    // publishes the entry's variables.
    if (!e)
        return LUMO_UPNP_NO_SUCH_HANDLE;
    SetDeviceVariables(e);
    return 0;
}

} // namespace

namespace lumo_manager {

// Each call publishes a new value, so a listener sees a change even when no other variable moved.
void notify_changes_now() {
    ++g_changes;
    UpnpapiSetInt("ChangeNotifier", g_changes);
}

} // namespace lumo_manager

int InitUPNPAccess(void) { return UpnpapiInit("lumo") != 0 ? -1 : 0; }

int StartUPNPAccess(void) {
    // Returns at once while registered, so repeated starts publish only once.
    // UPNPServerConnectionDown and StopUPNPAccess clear the flag.
    if (state().upnpRegistered)
        return 0;
    g_changes = 0;
    if (UpnpapiAddDevice("lumo", "lumo.xml", "lumo-template.xml", UpnpActionCallback, &g_handle) !=
        0)
        return -1;
    UpnpapiSwitchActionSecure(g_handle, "ConnectDevice", 1);
    UpnpapiSwitchActionSecure(g_handle, "DisconnectDevice", 1);
    UpnpapiSetStr("ServerVersion", LUMO_SERVER_VERSION);
    char version[16];
    // "%x.%02x" of 1 and 1 gives "1.01".
    std::snprintf(version, sizeof version, "%x.%02x", 1, 1);
    UpnpapiSetStr("ProtocolVersion", version);
    // Number and ChangeNotifier get their first values here, before any action is answered.
    UpnpapiSetInt("Number", static_cast<unsigned>(getDeviceCount()));
    UpnpapiSetInt("ChangeNotifier", g_changes);
    return 0;
}

void StopUPNPAccess(void) {
    if (g_handle)
        UpnpapiRemoveDevice(g_handle);
    g_handle = 0;
    state().upnpRegistered = false;
    UpnpapiDeinit();
}

void UpnpapiSetStr(const char *name, const char *text) {
    char *escaped = MiniXML_escape_chars(text);
    // When escaping yields null, the raw text is written instead. The escaped copy is released
    // through the slab allocator right after the write.
    UpnpapiSetVar(g_handle, 0, name, escaped ? escaped : text);
    slab_cbcontext_free(escaped);
}

void UpnpapiSetInt(const char *name, unsigned value) {
    char text[20];
    std::snprintf(text, sizeof text, "%u", value);
    UpnpapiSetStr(name, text);
}

void UPNPServerConnectionDown(void) {
    // Clearing the flag lets the next StartUPNPAccess publish again. A 5000 ms timeout is then set
    // on the socket list, and the current select is stopped.
    state().upnpRegistered = false;
    soac_SocketList_SetTimeout(state().list, 5000);
    soac_Stop_Select();
}

void SetDeviceVariables(DeviceEntry *e) {
    UpnpapiSetInt("DeviceHandle", e->handle);
    UpnpapiSetStr("Name", e->name);
    const uint8_t *d = e->lumo_dev->deviceDescriptor;
    // Starts empty, so a device without a descriptor publishes an empty HardwareId.
    char text[40] = "";
    if (d)
        std::snprintf(text, sizeof text, "0x%04X;0x%04X;0x%04X", lumo_get_le16(d + 8),
                      lumo_get_le16(d + 10), lumo_get_le16(d + 12));
    UpnpapiSetStr("HardwareId", text);
    UpnpapiSetStr("SerialNumber", e->serial);
    UpnpapiSetInt("TopologyId", e->TopologyId);
    UpnpapiSetInt("Class", e->Class);
    UpnpapiSetStr("Manufacturer", e->manufacturer);
    UpnpapiSetInt("Status", static_cast<unsigned>(e->state.load()));
    uint32_t a = e->reservedAddress;
    text[0] = '\0';
    if (a) {
        const auto *o = reinterpret_cast<const uint8_t *>(&a);
        std::snprintf(text, sizeof text, "%u.%u.%u.%u", o[0], o[1], o[2], o[3]);
    }
    UpnpapiSetStr("ClientIP", text);
}

int UpnpActionCallback(const char *caller, const char *action, int argc, const UpnpapiArg *argv) {
    std::string_view name = action ? action : "";
    if (name == "DEVICEDOWN") {
        // The handle is zeroed first, so a later StopUPNPAccess skips UpnpapiRemoveDevice.
        g_handle = 0;
        UPNPServerConnectionDown();
        return 0;
    }
    if (name == "GetVersion")
        return 0;
    if (name == "GetListInfo") {
        UpnpapiSetInt("Number", static_cast<unsigned>(getDeviceCount()));
        return 0;
    }
    // Every remaining action takes exactly one argument with a non-empty name and value. Anything
    // else gets 706.
    if (argc != 1 || !argv || !argv[0].name || !*argv[0].name || !argv[0].value || !*argv[0].value)
        return LUMO_UPNP_INVALID_ARGS;
    std::string_view arg = argv[0].name;
    unsigned long value = number(argv[0].value);
    if (name == "GetDeviceByIndex") {
        if (arg != "NewIndex")
            return LUMO_UPNP_INVALID_ARGS;
        std::lock_guard lock(getClientsMutex());
        // strtoul gives ULONG_MAX for out-of-range text. It also wraps "-1" to that value, so with
        // a 64-bit long these exceed 0xFFFFFFFF and get 713.
        DeviceEntry *e = value <= 0xFFFFFFFFul
                             ? lumo_manager::device_at_locked(static_cast<unsigned>(value))
                             : nullptr;
        if (!e)
            return LUMO_UPNP_NO_SUCH_INDEX;
        SetDeviceVariables(e);
        return 0;
    }
    // Handle 0 and a wrong argument name both get 706. The caller address is checked before the
    // action name, so an unknown action from an unusable address gets 701.
    if (arg != "NewDeviceHandle" || value == 0)
        return LUMO_UPNP_INVALID_ARGS;
    uint32_t address;
    if (!caller_address(caller, &address))
        return LUMO_UPNP_BAD_CALLER;
    if (name != "ConnectDevice" && name != "DisconnectDevice" && name != "GetDeviceByHandle")
        return LUMO_UPNP_INVALID_ARGS;
    // Connections close only after the global mutex: closing resets the
    // device through its plug-in.
    std::vector<int> closeLater;
    int rc = device_action(name, static_cast<uint16_t>(value & 0xFFFF), address, &closeLater);
    for (int sock : closeLater)
        soac_Close(sock);
    return rc;
}
