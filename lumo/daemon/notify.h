// What the device engine reports to the daemon around it. The daemon's
// manager defines these; a program that links the engine provides them.
#ifndef LUMO_DAEMON_NOTIFY_H
#define LUMO_DAEMON_NOTIFY_H

#include <cstdint>

struct DeviceEntry;
struct ControlClient;

// Outcome of a device start: entry and status 0 on success, entry NULL and a
// nonzero status on failure. May run on a plug-in thread.
void DevicePlugedNotify(DeviceEntry *entry, uint16_t tag, ControlClient *client, int status);
// A device with this handle is gone. May run on a plug-in thread.
void DeviceUnplugNotify(uint16_t handle);
// A device's release after its connection closed has completed.
void DeviceDeinitedNotify(DeviceEntry *entry);
// The set of devices or their states changed.
void UpnpapiNotifyChanges(void);

#endif
