/* Thin wrappers of the usbfs requests of a device file. Each takes the open
 * file descriptor first and returns the system call's result unless told
 * otherwise. Records and request numbers are the kernel's. */
#ifndef LUMO_USBWRAP_H
#define LUMO_USBWRAP_H

#include <linux/usbdevice_fs.h>
#include <stdint.h>

#include <lumo/plugin.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Opens path read-write and reads the 18-byte device descriptor into
 * device_descriptor and every configuration descriptor into a NULL-ended
 * array allocated with slab_dmalloc (*configs). The descriptor, or a
 * negative result with nothing left open or allocated. */
LUMO_EXPORT int usbdev_Open(const char *path, uint8_t *device_descriptor, uint8_t ***configs);
LUMO_EXPORT int usbdev_Close(int fd);
LUMO_EXPORT void usbdev_FreeConfig(uint8_t **configs);
LUMO_EXPORT void usbdev_InitUrb(struct usbdevfs_urb *urb, void *context);
LUMO_EXPORT int usbdev_ClaimInterface(int fd, unsigned number);
LUMO_EXPORT int usbdev_ReleaseInterface(int fd, unsigned number);
LUMO_EXPORT int usbdev_Reset(int fd);
LUMO_EXPORT int usbdev_SetConfig(int fd, int value);
LUMO_EXPORT int usbdev_SetInterface(int fd, unsigned interface_number, unsigned alternate);
LUMO_EXPORT void usbdev_PrepareGetStringDescriptor(uint8_t index, uint16_t length, uint8_t *setup);
LUMO_EXPORT void usbdev_PrepareGetConfigDescriptor(uint8_t index, uint16_t length, uint8_t *setup);
LUMO_EXPORT int usbdev_Control(int fd, struct usbdevfs_urb *urb, uint8_t endpoint, uint8_t *setup);
LUMO_EXPORT int usbdev_Bulk(int fd, struct usbdevfs_urb *urb, uint8_t endpoint, uint32_t length,
                            void *data);
LUMO_EXPORT int usbdev_Interrupt(int fd, struct usbdevfs_urb *urb, uint8_t endpoint,
                                 uint32_t length, void *data);
LUMO_EXPORT int usbdev_ClearHalt(int fd, unsigned endpoint);
LUMO_EXPORT int usbdev_Cancel(int fd, struct usbdevfs_urb *urb);
/* Reaps one URB into *urb, blocking: the ioctl's negative result, else the
 * URB's status when it is not 0, else its actual length. */
LUMO_EXPORT int usbdev_Receive(int fd, struct usbdevfs_urb **urb);
/* As usbdev_Receive without waiting: -1 with errno EAGAIN when none is done. */
LUMO_EXPORT int usbdev_ReceiveNow(int fd, struct usbdevfs_urb **urb);

#ifdef __cplusplus
}
#endif

#endif
