// Test plug-in whose transfers never complete; plug, unplug and device reset
// do. Cancels are refused. Offers no set-interface and no iso operations.
#include <lumo/plugin.h>

#include <atomic>
#include <cstdlib>

#include "descriptors.h"
#include "ops.h"

namespace {

std::atomic<int> g_started{0};

void set_config(LumoDevice *, RequestBuffer *, uint8_t) { ++g_started; }
void control(LumoDevice *, RequestBuffer *, uint8_t, uint8_t *) { ++g_started; }
void bulk_out(LumoDevice *, RequestBuffer *, uint8_t, uint32_t, uint8_t *) { ++g_started; }
void bulk_in(LumoDevice *, RequestBuffer *, uint8_t, uint32_t, uint8_t *) { ++g_started; }
void endpoint_reset(LumoDevice *, uint8_t, RequestBuffer *) { ++g_started; }
int cancel(LumoDevice *, RequestBuffer *) { return 0x13; }

} // namespace

extern "C" LUMO_EXPORT int never_started(void) { return g_started; }

extern "C" LUMO_EXPORT LumoDevice *LumoAlloc(void) {
    auto *d = static_cast<LumoDevice *>(std::calloc(1, sizeof(LumoDevice)));
    if (!d)
        return nullptr;
    d->name = "Never Device %n%n%s"; // a name that must never act as a format
    d->maxEndpoint = 3;
    d->deviceDescriptor = kTestDeviceDescriptor;
    d->configDescriptors = kTestConfigs;
    d->LUMODevicePlug = test_plug_ok;
    d->LUMODeviceUnplug = test_unplug_free;
    d->LUMODeviceReset = test_reset_done;
    d->LUMODeviceSetConfig = set_config;
    d->LUMODeviceControl = control;
    d->LUMODeviceBulkOut = bulk_out;
    d->LUMODeviceBulkIn = bulk_in;
    d->LUMOEndpointReset = endpoint_reset;
    d->LUMORequestCancel = cancel;
    return d;
}
