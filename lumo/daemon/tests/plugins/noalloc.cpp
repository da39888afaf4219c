// Test plug-in without the entry point.
#include <lumo/plugin.h>

extern "C" LUMO_EXPORT int NotTheEntryPoint(void) { return 0; }
