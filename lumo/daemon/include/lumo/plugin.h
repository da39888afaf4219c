/* The plug-in interface: the device object a client library hands to lumod,
 * its entry point LumoAlloc, the host function table Interface through which
 * the plug-in reports every outcome, and the list helpers that lumod exports.
 *
 * A plug-in names no library for the host calls: when lumod loads it, the list
 * helpers below and slab_dmalloc/slab_cbcontext_free resolve from the running
 * daemon. DeviceEntry and RequestBuffer are the host's records, opaque here. */
#ifndef LUMO_PLUGIN_H
#define LUMO_PLUGIN_H

#include <stddef.h>
#include <stdint.h>

#if defined(__GNUC__)
#define LUMO_EXPORT __attribute__((visibility("default")))
#else
#define LUMO_EXPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef struct DeviceEntry DeviceEntry;
typedef struct RequestBuffer RequestBuffer;
typedef struct LumoDevice LumoDevice;

/* Status values that plug-ins report. */
#define LUMO_RESULT_OK 0x00
#define LUMO_RESULT_FAILED 0x11
#define LUMO_RESULT_CANCELLED 0x12

/* Host table, filled in by lumod; slots in this order. Lengths are 16-bit. */
typedef struct LumoInterface {
    void (*PlugResult)(DeviceEntry *entry, int status);
    void (*UnplugResult)(DeviceEntry *entry);
    void (*ResetDone)(RequestBuffer *record);
    void (*SetConfigDone)(RequestBuffer *record, int status);
    void (*SetInterfaceDone)(RequestBuffer *record, int status);
    void (*ControlDone)(RequestBuffer *record, int status, uint16_t length);
    void (*BulkOutDone)(RequestBuffer *record, int status, uint16_t length);
    void (*BulkInDone)(RequestBuffer *record, int status, uint16_t length);
    void (*IsoOutDone)(RequestBuffer *record, int status);
    void (*IsoInDone)(RequestBuffer *record, int status, uint16_t value, uint16_t length);
    void (*EndpointResetDone)(RequestBuffer *record, int status);
    void *(*GetRequestData)(RequestBuffer *record);
    int (*LogMessage)(LumoDevice *device, int level, const char *format, ...)
#if defined(__GNUC__)
        __attribute__((format(printf, 3, 4)))
#endif
        ;
} LumoInterface;

/* The device object, allocated and freed by the plug-in; fields in this order,
 * the plug-in's private part behind them. NULL slots are operations the
 * plug-in does not offer. */
struct LumoDevice {
    const LumoInterface *host; /* written by the host after LumoAlloc */
    const char *path; /* written by the host */
    const char *name; /* plug-in */
    uint8_t maxEndpoint; /* plug-in: highest endpoint number */
    const uint8_t *deviceDescriptor; /* 18 bytes; valid once the plug succeeded */
    const uint8_t *const *configDescriptors; /* NULL-terminated, index 0 = configuration 1 */

    void (*LUMODevicePlug)(LumoDevice *dev, DeviceEntry *entry);
    void (*LUMODeviceUnplug)(LumoDevice *dev, DeviceEntry *entry);
    void (*LUMODeviceReset)(LumoDevice *dev, RequestBuffer *record);
    void (*LUMODeviceSetConfig)(LumoDevice *dev, RequestBuffer *record, uint8_t value);
    void (*LUMODeviceSetInterface)(LumoDevice *dev, RequestBuffer *record, uint8_t interface_number,
                                   uint8_t alternate);
    void (*LUMODeviceControl)(LumoDevice *dev, RequestBuffer *record, uint8_t endpoint,
                              uint8_t *setup);
    void (*LUMODeviceBulkOut)(LumoDevice *dev, RequestBuffer *record, uint8_t endpoint,
                              uint32_t length, uint8_t *data);
    void (*LUMODeviceBulkIn)(LumoDevice *dev, RequestBuffer *record, uint8_t endpoint,
                             uint32_t length, uint8_t *data);
    void (*LUMODeviceIsoOut)(LumoDevice *dev, RequestBuffer *record, uint8_t endpoint,
                             uint16_t value, uint32_t length, uint8_t *data);
    void (*LUMODeviceIsoIn)(LumoDevice *dev, RequestBuffer *record, uint8_t endpoint,
                            uint16_t length, uint8_t *data);
    void (*LUMOEndpointReset)(LumoDevice *dev, uint8_t endpoint, RequestBuffer *record);
    int (*LUMORequestCancel)(LumoDevice *dev, RequestBuffer *record);
    void (*reserved)(void); /* never called */
};

/* Entry point every plug-in exports: a new device object or NULL. */
typedef LumoDevice *(*LumoAllocFn)(void);
#define LUMO_ALLOC_SYMBOL "LumoAlloc"

/* The host table itself, a data object of lumod. */
extern LUMO_EXPORT const LumoInterface Interface;

/* Lists. A head is a head sentinel {first, NULL} and a tail sentinel
 * {NULL, last}; a node begins with its next and previous pointers. */
typedef struct LumoListNode {
    struct LumoListNode *next;
    struct LumoListNode *prev;
} LumoListNode;

typedef struct LumoListHead {
    LumoListNode head; /* {first, NULL} */
    LumoListNode tail; /* {NULL, last} */
} LumoListHead;

LUMO_EXPORT void init_list(LumoListHead *list);
LUMO_EXPORT void list_add_head(LumoListHead *list, void *node);
LUMO_EXPORT void list_add_tail(LumoListHead *list, void *node);
LUMO_EXPORT void list_remove_element(void *node);
LUMO_EXPORT void list_remove_and_free_all(LumoListHead *list);
LUMO_EXPORT void *list_next_element(void *node);
LUMO_EXPORT void *list_prev_element(void *node);
LUMO_EXPORT void *list_first_element(LumoListHead *list);
LUMO_EXPORT void *list_last_element(LumoListHead *list);
LUMO_EXPORT int list_empty(LumoListHead *list);

#ifdef __cplusplus
}
static_assert(sizeof(LumoListHead) == 4 * sizeof(void *), "list head: two sentinels of two words");
static_assert(sizeof(LumoInterface) == 13 * sizeof(void *), "host table has 13 slots");
static_assert(offsetof(LumoDevice, LUMODevicePlug) == 6 * sizeof(void *),
              "operation slots follow six fields");
static_assert(sizeof(LumoDevice) == 19 * sizeof(void *), "device object common part");
#endif

#endif
