// Loading and saving "/var/flash/usb.cfg": the fall-back to the factory
// defaults, the raw and availability loads, independent roots, and the save
// of what differs from the factory defaults.
#include <portconf/usb_config.h>

#include <vekcsock/clogmod.h>
#include <vekcsock/slab.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "internal.h"

namespace portconf {

const config_bstyle kUsbStyle = {
    CONFIG_BSTYLE_BACKUP | CONFIG_BSTYLE_VERSION, 0, 0, "usb", kUsbCfg, 209, nullptr, fixup,
};

void log(const char *function, int line, const char *format, ...) {
    static clogmod *mod = clogmod_get_or_alloc_main(nullptr, "portconf", __LINE__);
    va_list args;
    va_start(args, format);
    clogmod__verr(mod, nullptr, function, line, format, args);
    va_end(args);
}

bool is_empty(const PORTCONF_root &root) {
    return !root.usbhost && !root.webdavclient && !root.media && !root.internalflash && !root.nasdb;
}

namespace {

// The factory default file, or nullptr when OEM cannot name a folder of
// "/etc/default" (too long, a path rather than a name, "." or ".."): a value
// from the environment must not lead the load elsewhere.
const char *factory_path() {
    static char path[128];
    const char *oem = std::getenv("OEM");
    int n;
    if (oem && *oem) {
        std::string_view name = oem;
        if (name.find('/') != std::string_view::npos || name == "." || name == "..")
            return nullptr;
        n = std::snprintf(path, sizeof path, "/etc/default/%s/%s.cfg", oem, kUsbStyle.name);
    } else {
        n = std::snprintf(path, sizeof path, "/etc/default/%s.cfg", kUsbStyle.name);
    }
    if (n < 0 || static_cast<size_t>(n) >= sizeof path)
        return nullptr;
    return path;
}

int load_factory(PORTCONF_root *root) {
    const char *path = factory_path();
    if (!path) {
        PORTCONF_varfree(root);
        return CONFIG_OPEN;
    }
    return PORTCONF_varload(path, root);
}

// The fix-up, then the hook, as the style of usb.cfg names them.
void after_load(PORTCONF_root *root) {
    if (kUsbStyle.fixup)
        kUsbStyle.fixup(root);
    if (kUsbStyle.hook)
        kUsbStyle.hook(root);
}

} // namespace

} // namespace portconf

using namespace portconf;

extern "C" {

int load_usb_config_without_localize(void) {
    config_setbstyle(&kUsbStyle);
    int rc = PORTCONF_load(kUsbCfg);
    // A missing or broken file falls back to the factory defaults silently.
    bool fell_back = file_failed(rc);
    if (fell_back)
        rc = load_factory(&PORTCONF_config);
    const char *what = config_loaderr2str(rc);
    if (!succeeded(rc)) {
        if (fell_back)
            log(__func__, __LINE__, "neither %s nor the factory defaults load: %s", kUsbCfg, what);
        else
            log(__func__, __LINE__, "%s not loaded: %s", kUsbCfg, what);
        return -1;
    }
    after_load(&PORTCONF_config);
    return 0;
}

int load_usb_config(void) {
    int rc = load_usb_config_without_localize();
    if (rc == 0)
        usb_config_localize();
    return rc;
}

int load_usb_config_raw(void) {
    config_setbstyle(&kUsbStyle);
    int rc = PORTCONF_load(kUsbCfg);
    if (rc == CONFIG_EMPTY || rc == CONFIG_OPEN)
        return -2;
    if (!succeeded(rc))
        return -1;
    return rc != 0 ? 1 : 0;
}

int save_usb_config(void) {
    // An empty configuration would replace the user's file with nothing.
    if (is_empty(PORTCONF_config)) {
        log(__func__, __LINE__, "%s not saved: nothing loaded", kUsbCfg);
        return -1;
    }
    config_setbstyle(&kUsbStyle);
    int rc = PORTCONF_save(kUsbCfg);
    const char *what = config_loaderr2str(rc);
    if (!succeeded(rc)) {
        log(__func__, __LINE__, "%s not saved: %s", kUsbCfg, what);
        return -1;
    }
    return 0;
}

int free_usb_config(void) { return PORTCONF_free(); }

int init_usb_config(void) { return PORTCONF_init(); }

int isfileavailable_usb_config(void) {
    int rc = PORTCONF_load(kUsbCfg);
    PORTCONF_free();
    return rc == CONFIG_EMPTY || rc == CONFIG_OPEN ? 0 : 1;
}

int usb_config_save_diff_to_factorydefaults(const char *target, int flags, int reserved) {
    auto *factory =
        static_cast<PORTCONF_root *>(slab_dcalloc(1, sizeof(PORTCONF_root), kTag, __LINE__));
    if (!factory)
        return -1;
    config_setbstyle(&kUsbStyle);
    int rc = load_factory(factory);
    config_loaderr2str(rc);
    if (succeeded(rc)) {
        after_load(factory);
        rc = config_var_diffsave(PORTCONF_struct, target, &PORTCONF_config, factory, flags,
                                 reserved);
    } else {
        rc = -1;
    }
    varfree_usb_config(factory);
    return rc;
}

PORTCONF_root *varload_usb_config(const char *path) {
    auto *root =
        static_cast<PORTCONF_root *>(slab_dcalloc(1, sizeof(PORTCONF_root), kTag, __LINE__));
    if (!root)
        return nullptr;
    int rc = PORTCONF_varload(path, root);
    if (!succeeded(rc)) {
        varfree_usb_config(root);
        return nullptr;
    }
    return root;
}

int varsave_usb_config(const char *path, const PORTCONF_root *root) {
    if (!path || !root)
        return -1;
    return PORTCONF_varsave(path, root);
}

int varfree_usb_config(PORTCONF_root *root) {
    if (!root)
        return 0;
    int rc = PORTCONF_varfree(root);
    slab_cbcontext_free(root);
    return rc;
}

} // extern "C"
