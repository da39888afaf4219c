// Test plug-in whose plug fails: the device cannot be started.
#include <lumo/plugin.h>

#include <cstdlib>

namespace {
void plug(LumoDevice *d, DeviceEntry *e) {
    const LumoInterface *host = d->host;
    std::free(d);
    host->PlugResult(e, LUMO_RESULT_FAILED);
}
} // namespace

extern "C" LUMO_EXPORT LumoDevice *LumoAlloc(void) {
    auto *d = static_cast<LumoDevice *>(std::calloc(1, sizeof(LumoDevice)));
    if (!d)
        return nullptr;
    d->name = "Failing Device";
    d->LUMODevicePlug = plug;
    return d;
}
