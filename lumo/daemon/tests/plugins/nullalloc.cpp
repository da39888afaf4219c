// Test plug-in whose entry point has no device to give.
#include <lumo/plugin.h>

extern "C" LUMO_EXPORT LumoDevice *LumoAlloc(void) { return nullptr; }
