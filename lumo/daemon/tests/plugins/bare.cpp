// Test plug-in that offers nothing but unplugging: no plug, reset, transfer,
// endpoint reset or cancel operation, and no descriptors. The host must refuse
// or finish every request itself and never call an empty slot.
#include <lumo/plugin.h>

#include <cstdlib>

namespace {

void unplug(LumoDevice *d, DeviceEntry *e) {
    const LumoInterface *host = d->host;
    std::free(d);
    host->UnplugResult(e);
}

}  // namespace

extern "C" LUMO_EXPORT LumoDevice *LumoAlloc(void) {
    auto *d = static_cast<LumoDevice *>(std::calloc(1, sizeof(LumoDevice)));
    if (!d) return nullptr;
    d->name = "Bare Device";
    d->maxEndpoint = 1;
    d->LUMODeviceUnplug = unplug;
    return d;
}
