// usbfs wrappers. Only the C library: no exceptions, no C++ runtime.
#include "usbwrap.h"

#include "usbfs_abi.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <vekcsock/slab.h>

namespace {

// Passed to slab_dmalloc with the source line of every allocation.
constexpr const char kTag[] = "usbwrap";
// The configuration count from the device descriptor must be below this.
constexpr unsigned kMaxConfigurations = 100;

// Reads exactly n bytes; a short read counts as a failure.
bool read_all(int fd, void *to, size_t n) {
    // A single read with no retry: an EINTR or a partial delivery fails the open.
    ssize_t got = read(fd, to, n);
    return got >= 0 && static_cast<size_t>(got) == n;
}

// Sets every transfer field the submit ioctl reads but leaves usercontext as usbdev_InitUrb set
// it; the ioctl's result is returned unchanged.
int submit(int fd, struct usbdevfs_urb *urb, unsigned char type, uint8_t endpoint, void *buffer,
           int length) {
    urb->type = type;
    urb->endpoint = endpoint;
    urb->status = 0;
    urb->flags = 0;
    urb->buffer = buffer;
    urb->buffer_length = length;
    urb->actual_length = 0;
    urb->start_frame = 0;
    urb->number_of_packets = 0;
    urb->error_count = 0;
    urb->signr = 0;
    return ioctl(fd, USBDEVFS_SUBMITURB, urb);
}

// An ioctl that succeeds but leaves no URB pointer yields -1.
int reaped(int rc, struct usbdevfs_urb *urb) {
    if (rc < 0)
        return rc;
    if (!urb)
        return -1;
    if (urb->status != 0)
        return urb->status;
    return urb->actual_length;
}

} // namespace

extern "C" {

int usbdev_Open(const char *path, uint8_t *device_descriptor, uint8_t ***configs) {
    *configs = nullptr;
    int fd = open(path, O_RDWR | O_CLOEXEC);
    // fd and errno are both printed in hex, so a failed open shows as ffffffff.
    printf("usbdev_Open=%x,%x\n", static_cast<unsigned>(fd), static_cast<unsigned>(errno));
    // The daemon's output is a file: the line goes out with its own.
    fflush(stdout);
    if (fd < 0)
        return fd;
    uint8_t **array = nullptr;
    unsigned count = 0;
    bool ok = read_all(fd, device_descriptor, 18);
    if (ok) {
        // Byte 17 of the device descriptor is the configuration count; 100 or more fails the open.
        count = device_descriptor[17];
        ok = count < kMaxConfigurations;
    }
    if (ok) {
        // count + 1 zeroed slots keep the array NULL-ended, so usbdev_FreeConfig can also free a
        // partly filled array when a later read fails.
        array =
            static_cast<uint8_t **>(slab_dmalloc((count + 1) * sizeof(uint8_t *), kTag, __LINE__));
        ok = array != nullptr;
        if (ok)
            memset(array, 0, (count + 1) * sizeof(uint8_t *));
    }
    for (unsigned i = 0; ok && i < count; ++i) {
        uint8_t header[9];
        ok = read_all(fd, header, sizeof header);
        if (!ok)
            break;
        // The total is little-endian in header bytes 2 and 3; 0x45 and 0x00 give 69.
        unsigned total = header[2] | (header[3] << 8);
        // Below its own header the descriptor cannot hold what was read.
        ok = total >= sizeof header;
        if (!ok)
            break;
        array[i] = static_cast<uint8_t *>(slab_dmalloc(total, kTag, __LINE__));
        ok = array[i] != nullptr;
        if (!ok)
            break;
        memcpy(array[i], header, sizeof header);
        // A total of exactly 9 leaves nothing more to read; otherwise the rest is read in after
        // the copied header.
        ok =
            total == sizeof header || read_all(fd, array[i] + sizeof header, total - sizeof header);
    }
    // On any failure after the open, everything allocated is freed and fd is closed; the result is
    // -1 and *configs stays NULL.
    if (!ok) {
        if (array)
            usbdev_FreeConfig(array);
        close(fd);
        return -1;
    }
    *configs = array;
    return fd;
}

int usbdev_Close(int fd) { return close(fd); }

// Frees each entry up to the first NULL slot, then the array itself; a NULL array is accepted.
void usbdev_FreeConfig(uint8_t **configs) {
    if (!configs)
        return;
    for (uint8_t **c = configs; *c; ++c)
        slab_cbcontext_free(*c);
    slab_cbcontext_free(configs);
}

void usbdev_InitUrb(struct usbdevfs_urb *urb, void *context) {
    // The whole URB is zeroed so that only the context remains set until submit fills the transfer
    // fields.
    memset(urb, 0, sizeof *urb);
    urb->usercontext = context;
}

int usbdev_ClaimInterface(int fd, unsigned number) {
    return ioctl(fd, USBDEVFS_CLAIMINTERFACE, &number);
}

int usbdev_ReleaseInterface(int fd, unsigned number) {
    return ioctl(fd, USBDEVFS_RELEASEINTERFACE, &number);
}

int usbdev_Reset(int fd) { return ioctl(fd, USBDEVFS_RESET, nullptr); }

int usbdev_SetConfig(int fd, int value) { return ioctl(fd, USBDEVFS_SETCONFIGURATION, &value); }

int usbdev_SetInterface(int fd, unsigned interface_number, unsigned alternate) {
    struct usbdevfs_setinterface si;
    si.interface = interface_number;
    si.altsetting = alternate;
    return ioctl(fd, USBDEVFS_SETINTERFACE, &si);
}

static void prepare_get_descriptor(uint8_t type, uint8_t index, uint16_t length, uint8_t *setup) {
    // The index goes into byte 2 and the type into byte 3; the length goes little-endian into
    // bytes 6 and 7, where usbdev_Control reads it back.
    const uint8_t packet[8] = {0x80,
                               6,
                               index,
                               type,
                               0,
                               0,
                               static_cast<uint8_t>(length & 0xFF),
                               static_cast<uint8_t>(length >> 8)};
    memcpy(setup, packet, sizeof packet);
}

void usbdev_PrepareGetStringDescriptor(uint8_t index, uint16_t length, uint8_t *setup) {
    prepare_get_descriptor(3, index, length, setup);
}

void usbdev_PrepareGetConfigDescriptor(uint8_t index, uint16_t length, uint8_t *setup) {
    prepare_get_descriptor(2, index, length, setup);
}

int usbdev_Control(int fd, struct usbdevfs_urb *urb, uint8_t endpoint, uint8_t *setup) {
    // The buffer covers the 8 setup bytes plus wLength of data, so setup must point to at least
    // wLength + 8 bytes; a request with length 69 submits 77.
    int wlength = setup[6] | (setup[7] << 8);
    return submit(fd, urb, USBDEVFS_URB_TYPE_CONTROL, endpoint, setup, wlength + 8);
}

int usbdev_Bulk(int fd, struct usbdevfs_urb *urb, uint8_t endpoint, uint32_t length, void *data) {
    return submit(fd, urb, USBDEVFS_URB_TYPE_BULK, endpoint, data, static_cast<int>(length));
}

int usbdev_Interrupt(int fd, struct usbdevfs_urb *urb, uint8_t endpoint, uint32_t length,
                     void *data) {
    return submit(fd, urb, USBDEVFS_URB_TYPE_INTERRUPT, endpoint, data, static_cast<int>(length));
}

int usbdev_ClearHalt(int fd, unsigned endpoint) {
    return ioctl(fd, USBDEVFS_CLEAR_HALT, &endpoint);
}

int usbdev_Cancel(int fd, struct usbdevfs_urb *urb) { return ioctl(fd, USBDEVFS_DISCARDURB, urb); }

int usbdev_Receive(int fd, struct usbdevfs_urb **urb) {
    *urb = nullptr;
    int rc = ioctl(fd, USBDEVFS_REAPURB, urb);
    return reaped(rc, *urb);
}

int usbdev_ReceiveNow(int fd, struct usbdevfs_urb **urb) {
    *urb = nullptr;
    // Cleared first for the same reason as in usbdev_Receive.
    int rc = ioctl(fd, USBDEVFS_REAPURBNDELAY, urb);
    return reaped(rc, *urb);
}

} // extern "C"
