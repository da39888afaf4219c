// Localised names of the storage mount points, with the access-list paths
// below them moved along.
#include <portconf/usb_config.h>

#include <uitext/uitext.h>
#include <vekcsock/slab.h>

#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal.h"
#include "settings.h"

namespace portconf {

namespace {

// The localised text of id; the fallback when there is none, when it is
// empty, or when it starts with "?" (a text the device lacks).
const char *localized(unsigned int id, const char *fallback) {
    const char *t = LocalizeUTF8_WithTypes(id, "");
    return t && *t && *t != '?' ? t : fallback;
}

// The first path component, when path is an access-list path below a mount
// point ("/" itself is none).
std::string_view first_component(const char *path) {
    if (!path || path[0] != '/' || path[1] == '\0')
        return {};
    std::string_view p = path + 1;
    return p.substr(0, p.find('/'));
}

// The mount point becomes name, and every access-list path whose first
// component is the old mount point moves below the new one, the rest of the
// path kept; all of it or, when memory runs out, nothing. An empty old name
// names no mount point: a path such as "//x" is the root's folder x and stays.
bool rename_mountpoint(PORTCONF_usbhost *host, char **mountpoint, const std::string &name) {
    struct Move {
        PORTCONF_acl_directory *dir;
        char *path;
    };
    std::vector<Move> moves;
    auto release = [&] {
        for (Move &m : moves)
            slab_cbcontext_free(m.path);
    };
    std::string_view from = *mountpoint ? *mountpoint : "";
    for (PORTCONF_acl_directory *d = host && !from.empty() ? host->acl_directories : nullptr; d;
         d = d->next) {
        std::string_view first = first_component(d->path);
        if (first.empty() || first != from)
            continue;
        std::string moved =
            "/" + name + std::string(std::string_view(d->path).substr(1 + first.size()));
        moves.push_back({d, slab_dstrdup(moved.c_str(), kTag, __LINE__)});
        if (!moves.back().path) {
            release();
            return false;
        }
    }
    char *text = slab_dstrdup(name.c_str(), kTag, __LINE__);
    if (!text) {
        release();
        return false;
    }
    for (Move &m : moves)
        std::swap(m.dir->path, m.path);
    release();
    slab_cbcontext_free(*mountpoint);
    *mountpoint = text;
    return true;
}

} // namespace

} // namespace portconf

using namespace portconf;

extern "C" int usb_config_localize(void) try {
    PORTCONF_root &root = PORTCONF_config;
    bool ok = true;
    if (PORTCONF_webdavclient *webdav = root.webdavclient) {
        const char *mp = webdav->mountpoint;
        if (!mp || !*mp || std::string_view(mp) == settings::kOnlineStorageName) {
            std::string name =
                localized(settings::kOnlineStorageTextId, settings::kOnlineStorageName);
            if (!mp || name != mp)
                ok = rename_mountpoint(root.usbhost, &webdav->mountpoint, name) && ok;
        }
        if (webdav->mountpoint) {
            std::string name = webdav->mountpoint;
            for (char &c : name)
                if (c == ' ')
                    c = '_';
            if (name != webdav->mountpoint)
                ok = rename_mountpoint(root.usbhost, &webdav->mountpoint, name) && ok;
        }
    }
    if (PORTCONF_internalflash *flash = root.internalflash) {
        std::string name =
            localized(settings::kInternalMemoryTextId, settings::kInternalMemoryName);
        if (!flash->mountpoint || name != flash->mountpoint)
            ok = rename_mountpoint(root.usbhost, &flash->mountpoint, name) && ok;
    }
    return ok ? 0 : -1;
} catch (const std::bad_alloc &) {
    return -1;
}
