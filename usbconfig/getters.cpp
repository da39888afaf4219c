// Single values of the configuration, each read from a load of its own.
#include <portconf/usb_config.h>

#include <cstring>

#include "internal.h"

namespace portconf {

namespace {

// Copies text when it fits with its NUL: 0, else -2.
int copy_out(const char *text, char *buf, size_t size) {
    // A missing text, a null buffer or size 0 gives -2 and leaves buf untouched.
    if (!text || !buf || size == 0)
        return -2;
    size_t n = std::strlen(text);
    // The NUL counts: "abc" needs size 4, so size 3 gives -2.
    if (n + 1 > size)
        return -2;
    std::memcpy(buf, text, n + 1);
    return 0;
}

// Loads, reads and frees again.
template <typename Read>
int with_config(int (*load)(), Read read) {
    // The configuration is freed on a failed load too, so a partial load is released. Each getter
    // loads afresh, and read must copy values out before the free.
    if (load() != 0) {
        free_usb_config();
        return -1;
    }
    int rc = read(PORTCONF_config);
    free_usb_config();
    return rc;
}

// The member pointer picks the text; a missing media record gives -2, a failed load gives -1.
int media_text(char *PORTCONF_media::*field, char *buf, size_t size) {
    return with_config(load_usb_config_without_localize, [&](const PORTCONF_root &r) {
        return copy_out(r.media ? r.media->*field : nullptr, buf, size);
    });
}

int webdav_text(int (*load)(), char *PORTCONF_webdavclient::*field, char *buf, int size) {
    // The int size is checked before its cast to size_t, so a negative size cannot become a huge
    // one.
    if (!buf || size <= 0)
        return -1;
    return with_config(load, [&](const PORTCONF_root &r) {
        return copy_out(r.webdavclient ? r.webdavclient->*field : nullptr, buf,
                        static_cast<size_t>(size));
    });
}

} // namespace

} // namespace portconf

using namespace portconf;

extern "C" {

int usb_config_get_mediaserver_name(char *buf, size_t size) {
    return media_text(&PORTCONF_media::media_server_name, buf, size);
}

int usb_config_get_mediaserver_homedir(char *buf, size_t size) {
    return media_text(&PORTCONF_media::homedir, buf, size);
}

int usb_config_is_media_server_enabled(void) {
    return with_config(load_usb_config_without_localize, [](const PORTCONF_root &r) {
        // 1 only when a media record exists and is enabled, 0 otherwise, -1 when loading fails.
        return r.media && r.media->media_server_enabled ? 1 : 0;
    });
}

int usb_config_get_webdav_host_url(char *buf, int size) {
    return webdav_text(load_usb_config_without_localize, &PORTCONF_webdavclient::host_url, buf,
                       size);
}

int usb_config_get_webdav_mountpoint(char *buf, int size) {
    // Unlike the other getters here, this one reads through load_usb_config rather than the load
    // without localizing.
    return webdav_text(load_usb_config, &PORTCONF_webdavclient::mountpoint, buf, size);
}

// Returns -1 for bad arguments or a failed load, -2 for a missing record or a text that does not
// fit.
int usb_config_get_webdav_data(int *enabled, char *user, int user_size, char *password,
                               int password_size) {
    if (!enabled || !user || !password || user_size <= 0 || password_size <= 0)
        return -1;
    return with_config(load_usb_config_without_localize, [&](const PORTCONF_root &r) {
        const PORTCONF_webdavclient *w = r.webdavclient;
        if (!w)
            return -2;
        *enabled = w->enabled;
        // When the password does not fit, *enabled and user have already been written.
        if (copy_out(w->username, user, static_cast<size_t>(user_size)) != 0 ||
            copy_out(w->password, password, static_cast<size_t>(password_size)) != 0)
            return -2;
        return 0;
    });
}

} // extern "C"
