// UPnP access: the device "lumo" published through the UPnP server, its state
// variables, and the actions that reserve and release devices.
#ifndef LUMO_DAEMON_UPNPACCESS_H
#define LUMO_DAEMON_UPNPACCESS_H

#include "devices.h"

#include <vekupnpapi/upnpapi.h>

#include <cstdint>

#define LUMO_SERVER_VERSION "0.9.4"

// UPnP error numbers of the actions.
#define LUMO_UPNP_BAD_CALLER 701
#define LUMO_UPNP_INVALID_ARGS 706
#define LUMO_UPNP_NO_SUCH_INDEX 713
#define LUMO_UPNP_NO_SUCH_HANDLE 714
#define LUMO_UPNP_WRONG_STATE 718
#define LUMO_UPNP_NOT_CONNECTED 719

int InitUPNPAccess(void);
int StartUPNPAccess(void);
void StopUPNPAccess(void);
void UpnpapiSetStr(const char *name, const char *text);
void UpnpapiSetInt(const char *name, unsigned value);
void UPNPServerConnectionDown(void);
void SetDeviceVariables(DeviceEntry *entry);
int UpnpActionCallback(const char *caller, const char *action, int argc, const UpnpapiArg *argv);

namespace lumo_manager {
// UpnpapiNotifyChanges on the main thread.
void notify_changes_now();
} // namespace lumo_manager

#endif
