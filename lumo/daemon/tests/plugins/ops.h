// Operations that several test plug-ins share.
#ifndef LUMO_TEST_OPS_H
#define LUMO_TEST_OPS_H

#include <lumo/plugin.h>

#include <cstdlib>

// Plugging succeeds at once.
static inline void test_plug_ok(LumoDevice *d, DeviceEntry *e) { d->host->PlugResult(e, 0); }

// Frees the device record first: the host may drop the entry once told.
static inline void test_unplug_free(LumoDevice *d, DeviceEntry *e) {
    const LumoInterface *host = d->host;
    std::free(d);
    host->UnplugResult(e);
}

static inline void test_reset_done(LumoDevice *d, RequestBuffer *r) { d->host->ResetDone(r); }

#endif
