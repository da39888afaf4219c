// Test plug-in that offers nothing but unplugging: no plug, reset, transfer,
// endpoint reset or cancel operation, and no descriptors. The host must refuse
// or finish every request itself and never call an empty slot.
#include <lumo/plugin.h>

#include <cstdlib>

#include "ops.h"

extern "C" LUMO_EXPORT LumoDevice *LumoAlloc(void) {
    auto *d = static_cast<LumoDevice *>(std::calloc(1, sizeof(LumoDevice)));
    if (!d)
        return nullptr;
    d->name = "Bare Device";
    d->maxEndpoint = 1;
    d->LUMODeviceUnplug = test_unplug_free;
    return d;
}
