// Fuzz target: the selector parser over arbitrary lines, each parsed selector
// looked up in a small configuration. Results stay in their ranges, and
// nothing is left allocated.
#include <portconf/usb_config.h>

#include <vekcsock/cstr.h>
#include <vekcsock/vekcsock_test.h>

#include <cstdint>
#include <string_view>

#include "selector.h"

namespace {

void touch(void *, const config_memberdef *m, const config_structdef *, void *rec) {
    char buf[64];
    config_getvalue(m, rec, buf, sizeof buf);
}

// A configuration with a list of two users and an access list.
void prepare() {
    init_usb_config();
    PORTCONF_usbhost *host = PORTCONF_config.usbhost;
    for (const char *name : {"anna", "ben"}) {
        PORTCONF_storage_user *u = PORTCONF_storage_user_alloc();
        str___set_text(&u->name, name, "fuzz", __LINE__);
        u->next = host->users;
        host->users = u;
    }
    host->acl_directories = PORTCONF_acl_directory_alloc();
    host->acl_directories->access = PORTCONF_acl_access_alloc();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool ready = (prepare(), true);
    static long baseline = slab_test_live_count(nullptr);
    (void)ready;
    std::string_view line(reinterpret_cast<const char *>(data), size);
    portconfctl::Element *sel = nullptr;
    int rc = portconfctl::parse(line, &sel);
    if (rc < 0 || rc > 3 || (rc != 0 && sel))
        __builtin_trap();
    if (sel) {
        int found = portconfctl::lookup(sel, PORTCONF_struct, &PORTCONF_config, touch, nullptr);
        if (found < -8 || found > 1)
            __builtin_trap();
    }
    portconfctl::free(sel);
    if (slab_test_live_count(nullptr) != baseline)
        __builtin_trap();
    return 0;
}
