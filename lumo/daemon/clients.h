// Client libraries of lumod: loading plug-ins, plugging and unplugging their
// device objects, and the registry of plugged devices.
#ifndef LUMO_DAEMON_CLIENTS_H
#define LUMO_DAEMON_CLIENTS_H

#include "devices.h"

#include <mutex>

#define LUMO_LIBRARY_PATH_FIELD 255u

struct ClientLibrary {
    LumoListNode links;
    char path[LUMO_LIBRARY_PATH_FIELD];
    LumoListHead devices;
    void *handle;
};

// 0 when the start is under way, -1 when it failed; the control client's
// reply always follows through DevicePlugedNotify.
int plugDevice(uint32_t topologyId, uint8_t deviceClass, const char *libraryPath,
               const char *devicePath, const char *name, const char *manufacturer,
               const char *serial, uint16_t tag, ControlClient *client);
void unplugDevice(DeviceEntry *entry);
DeviceEntry *getDeviceFromHandle(uint16_t handle);
DeviceEntry *getDeviceFromPath(const char *path);
LumoListHead *getClientList(void);
std::mutex &getClientsMutex(void); // guards the library list and every device list
int getDeviceCount(void);
void initClients(void);
void deinitClients(void);
uint16_t GetNewDeviceHandle(void); // caller holds getClientsMutex()
int UnloadClientLibrary(ClientLibrary *library);

namespace lumo_host {
void PlugResult(DeviceEntry *entry, int status);
void UnplugResult(DeviceEntry *entry);
int LogMessage(LumoDevice *device, int level, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
} // namespace lumo_host

#endif
