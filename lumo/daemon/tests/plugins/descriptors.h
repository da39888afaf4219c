// Descriptors the test plug-ins present: one device, one configuration.
#ifndef LUMO_TEST_DESCRIPTORS_H
#define LUMO_TEST_DESCRIPTORS_H

#include <stdint.h>

static const uint8_t kTestDeviceDescriptor[18] = {
    18, 1, 0x00, 0x02, 0xFF, 0x00, 0x00, 64, 0x34, 0x12, 0x78, 0x56, 0x01, 0x01, 1, 2, 3, 1,
};

// Configuration with one interface and two bulk endpoints, 32 bytes in all.
static const uint8_t kTestConfigDescriptor[32] = {
    9, 2, 32,   0, 1,    1,    0, 0x80, 50, // configuration
    9, 4, 0,    0, 2,    0xFF, 0, 0,    0, // interface
    7, 5, 0x81, 2, 0x00, 0x02, 0, // bulk IN 1
    7, 5, 0x02, 2, 0x00, 0x02, 0, // bulk OUT 2
};

static const uint8_t *const kTestConfigs[2] = {kTestConfigDescriptor, 0};

// Data of an IN transfer: byte i of a chunk for endpoint ep.
static inline uint8_t test_in_byte(uint8_t ep, uint32_t i) { return (uint8_t)((i * 7u) ^ ep); }

// Bulk-out data starting with this byte fails in the device.
#define TEST_FAIL_BYTE 0xEE
// Bulk-in on this endpoint delivers at most this many bytes per chunk.
#define TEST_SHORT_EP 0x83
#define TEST_SHORT_LEN 100u
// Bulk-in endpoints of the delayed plug-in that keep later chunks back.
#define TEST_HELD_EP 0x84
#define TEST_STUBBORN_EP 0x85
// A device path ending so takes the delayed plug-in this long to plug.
#define TEST_SLOW_PLUG_SUFFIX "slowplug"
#define TEST_SLOW_PLUG_MS 300
// Bulk-in on this endpoint takes the delayed plug-in this long per chunk: the
// operations handed to it meanwhile wait behind it.
#define TEST_SLOW_EP 0x86
#define TEST_SLOW_EP_MS 400

#endif
