/* Stand-in for libvekupnpapi, the client library of the device's UPnP server:
 * a program publishes one UPnP device with its description files, marks
 * actions as secured, sets state variables, and answers the actions that the
 * server hands over.
 *
 * The connection to the server is served by the program's select loop (the
 * socket-server library's pass): actions arrive there as calls of the action
 * callback, on the loop's thread. When the server goes away the callback gets
 * the action "DEVICEDOWN" (no caller, no arguments) and the device is gone. */
#ifndef VEKUPNPAPI_UPNPAPI_H
#define VEKUPNPAPI_UPNPAPI_H

#if defined(__GNUC__)
#define UPNPAPI_API __attribute__((visibility("default")))
#else
#define UPNPAPI_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef struct UpnpapiArg {
    const char *name;
    const char *value;
} UpnpapiArg;

/* An action for the device: the caller's IPv4 address as text, the action's
 * name and its arguments. 0 for success or the action's error number; the
 * action's output is the state variables set during the call. */
typedef int (*UpnpapiActionFn)(const char *caller, const char *action, int argc,
                               const UpnpapiArg *argv);

/* Prepares the library for the program name; needs no server. 0 or -1. */
UPNPAPI_API int UpnpapiInit(const char *program);
/* Publishes a device through the server and stores its handle (nonzero) in
 * *handle. 0, or -1 when the server cannot be reached or refuses. */
UPNPAPI_API int UpnpapiAddDevice(const char *name, const char *description,
                                 const char *template_file, UpnpapiActionFn callback, int *handle);
/* Secured actions are handed over only when the caller proved its access. */
UPNPAPI_API int UpnpapiSwitchActionSecure(int handle, const char *action, int on);
UPNPAPI_API int UpnpapiSetVar(int handle, int service, const char *name, const char *value);
UPNPAPI_API int UpnpapiRemoveDevice(int handle);
UPNPAPI_API int UpnpapiDeinit(void);

#ifdef __cplusplus
}
#endif

#endif
