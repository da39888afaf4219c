// Test plug-in whose operations all complete at once, on the calling thread.
#include <lumo/plugin.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "descriptors.h"
#include "ops.h"

namespace {

// The cap set through instant_cap_bulk_in, where 0 means no cap. The exported hook writes it and
// each bulk-in reads it, so it is atomic.
std::atomic<uint32_t> g_bulk_in_cap{0};

void set_config(LumoDevice *d, RequestBuffer *r, uint8_t value) {
    // Configuration values 0 and 1 succeed; any other value fails.
    d->host->SetConfigDone(r, value <= 1 ? LUMO_RESULT_OK : LUMO_RESULT_FAILED);
}

void set_interface(LumoDevice *d, RequestBuffer *r, uint8_t, uint8_t) {
    d->host->SetInterfaceDone(r, 0);
}

void control(LumoDevice *d, RequestBuffer *r, uint8_t ep, uint8_t *setup) {
    // wLength is the little-endian 16-bit value in setup bytes 6 and 7, so bytes 0x40, 0x00 give
    // 64.
    uint16_t wLength = static_cast<uint16_t>(setup[6] | (setup[7] << 8));
    // The top bit of the first setup byte marks a device-to-host request, and only then is the
    // request's data filled with the test pattern. Both directions report wLength bytes done.
    if (setup[0] & 0x80) {
        auto *data = static_cast<uint8_t *>(d->host->GetRequestData(r));
        for (uint32_t i = 0; i < wLength; ++i)
            data[i] = test_in_byte(ep, i);
    }
    d->host->ControlDone(r, 0, wLength);
}

void bulk_out(LumoDevice *d, RequestBuffer *r, uint8_t, uint32_t len, uint8_t *data) {
    // A transfer whose first byte is TEST_FAIL_BYTE fails with 0 bytes done. An empty transfer is
    // never read and succeeds with 0.
    bool fail = len > 0 && data[0] == TEST_FAIL_BYTE;
    d->host->BulkOutDone(r, fail ? LUMO_RESULT_FAILED : 0, fail ? 0 : static_cast<uint16_t>(len));
}

void bulk_in(LumoDevice *d, RequestBuffer *r, uint8_t ep, uint32_t len, uint8_t *data) {
    // TEST_SHORT_EP answers at most TEST_SHORT_LEN bytes, and the hook's cap can shorten that
    // further. With a cap of 16, a request for 100 bytes gives 16.
    if (ep == TEST_SHORT_EP && len > TEST_SHORT_LEN)
        len = TEST_SHORT_LEN;
    if (const uint32_t cap = g_bulk_in_cap; cap && len > cap)
        len = cap;
    for (uint32_t i = 0; i < len; ++i)
        data[i] = test_in_byte(ep, i);
    d->host->BulkInDone(r, 0, static_cast<uint16_t>(len));
}

void iso_out(LumoDevice *d, RequestBuffer *r, uint8_t, uint16_t, uint32_t, uint8_t *) {
    d->host->IsoOutDone(r, 0);
}

void iso_in(LumoDevice *d, RequestBuffer *r, uint8_t ep, uint16_t len, uint8_t *data) {
    for (uint32_t i = 0; i < len; ++i)
        data[i] = test_in_byte(ep, i);
    d->host->IsoInDone(r, 0, 0x1234, len);
}

void endpoint_reset(LumoDevice *d, uint8_t, RequestBuffer *r) { d->host->EndpointResetDone(r, 0); }

// Nothing is ever in flight here.
int cancel(LumoDevice *, RequestBuffer *) { return 0x13; }

} // namespace

// Test hook (plugins/hooks.h): fuzz targets keep transfers short.
extern "C" LUMO_EXPORT void instant_cap_bulk_in(uint32_t bytes) { g_bulk_in_cap = bytes; }

// Each call returns a new zeroed record with its operations set, and test_unplug_free frees it
// again. Fields not set here stay zero from calloc.
extern "C" LUMO_EXPORT LumoDevice *LumoAlloc(void) {
    auto *d = static_cast<LumoDevice *>(std::calloc(1, sizeof(LumoDevice)));
    if (!d)
        return nullptr;
    d->name = "Instant Device";
    d->maxEndpoint = 15;
    d->deviceDescriptor = kTestDeviceDescriptor;
    d->configDescriptors = kTestConfigs;
    d->LUMODevicePlug = test_plug_ok;
    d->LUMODeviceUnplug = test_unplug_free;
    d->LUMODeviceReset = test_reset_done;
    d->LUMODeviceSetConfig = set_config;
    d->LUMODeviceSetInterface = set_interface;
    d->LUMODeviceControl = control;
    d->LUMODeviceBulkOut = bulk_out;
    d->LUMODeviceBulkIn = bulk_in;
    d->LUMODeviceIsoOut = iso_out;
    d->LUMODeviceIsoIn = iso_in;
    d->LUMOEndpointReset = endpoint_reset;
    d->LUMORequestCancel = cancel;
    return d;
}
