// Test hooks that a loaded test plug-in exports, found through its file.
#ifndef LUMO_TEST_PLUGIN_HOOKS_H
#define LUMO_TEST_PLUGIN_HOOKS_H

#include <dlfcn.h>

#include <cstdint>

// instant: bulk-in transfers complete with at most this many bytes (0: all
// that was asked for).
using InstantCapBulkInFn = void (*)(uint32_t bytes);
// delayed: how long a chunk on TEST_SLOW_EP takes.
using DelayedSlowEpMsFn = void (*)(unsigned ms);

// The hook name of the plug-in loaded from file, or nullptr when it is not
// loaded or has no such hook.
template <typename Fn>
Fn test_plugin_hook(const char *file, const char *name) {
    void *h = dlopen(file, RTLD_NOW | RTLD_NOLOAD);
    if (!h)
        return nullptr;
    void *sym = dlsym(h, name);
    dlclose(h);
    return reinterpret_cast<Fn>(sym);
}

#endif
