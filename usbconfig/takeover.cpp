// Taking settings over from a foreign configuration file: the online-storage
// credentials, the members of one service, a host name, access lists and
// file links, and the default access entry of a UserID.
#include <portconf/takeover.h>
#include <portconf/usb_config.h>

#include <vekcsock/clogmod.h>
#include <vekcsock/cstr.h>
#include <vekcsock/slab.h>

#include <cstring>
#include <span>
#include <utility>

#include "internal.h"

namespace portconf {

namespace {

constexpr unsigned int kForeignUidFirst = 110;
constexpr unsigned int kForeignUidLast = 199;

// A foreign configuration, released when it goes.
struct Foreign {
    PORTCONF_root *root;
    explicit Foreign(const char *path) : root(path ? varload_usb_config(path) : nullptr) {}
    ~Foreign() { varfree_usb_config(root); }
    Foreign(const Foreign &) = delete;
    Foreign &operator=(const Foreign &) = delete;
    explicit operator bool() const { return root != nullptr; }
    PORTCONF_root *operator->() const { return root; }
};

constexpr const char *kLumo[] = {"lumo_enabled", "lumo_config"};
constexpr const char *kSamba[] = {"samba_server_enabled", "samba_server_workgroup",
                                  "samba_server_server_string", "samba_server_smbv1_enabled"};
constexpr const char *kFtp[] = {"ftp_server_enabled", "internet_secured_only", "ftp_internet_port"};

// The usbhost members of a service type; none for another type.
std::span<const char *const> service_members(int type) {
    switch (type) {
    case USB_CFGTAKEOVER_LUMO: return kLumo;
    case USB_CFGTAKEOVER_SAMBA: return kSamba;
    case USB_CFGTAKEOVER_FTP: return kFtp;
    default: return {};
    }
}

// A secret of a foreign file that is still in stored form did not decode
// here: it is under the other device's key, and no credential of this one.
bool undecoded(const char *value) { return value && std::strncmp(value, "$$$$", 4) == 0; }

// Tells the log which value of the foreign file was not taken over (never the
// value itself).
void left_out(const char *function, const char *path, const char *what, const char *which = "") {
    log(function, __LINE__, "%s: %s%s left out: stored under another device's key", path, what,
        which);
}

// The secrets of a foreign online-storage record that are no credential here.
struct ForeignCredentials {
    bool user;
    bool password;
    ForeignCredentials(const PORTCONF_webdavclient *r, const char *function, const char *path)
        : user(undecoded(r->username)), password(undecoded(r->password)) {
        if (user)
            left_out(function, path, "webdavclient.username");
        if (password)
            left_out(function, path, "webdavclient.password");
    }
};

// Moves the current value (none without a current record) in place of a
// foreign one that is no credential here.
void keep_current(char *&theirs, char **ours) {
    slab_cbcontext_free(theirs);
    theirs = ours ? std::exchange(*ours, nullptr) : nullptr;
}

// Unlinks and frees the foreign file links whose id did not decode here: a
// link is reached by its id.
void drop_undecoded_links(PORTCONF_filelink **list, const char *function, const char *path) {
    while (PORTCONF_filelink *l = *list) {
        if (!undecoded(l->id)) {
            list = &l->next;
            continue;
        }
        left_out(function, path, "the file link to ", l->path ? l->path : "(no path)");
        *list = l->next;
        l->next = nullptr;
        PORTCONF_filelink_free(&l);
    }
}

bool is_text(const config_memberdef *m) {
    return m->type == CONFIG_TYPE_TEXT || m->type == CONFIG_TYPE_SECRET;
}

// Copies one value member from one usbhost into another: false when a text
// cannot be copied.
bool copy_member(const config_memberdef *m, PORTCONF_usbhost *to, const PORTCONF_usbhost *from) {
    char *dst = reinterpret_cast<char *>(to) + m->offset;
    const char *src = reinterpret_cast<const char *>(from) + m->offset;
    if (!is_text(m)) {
        std::memcpy(dst, src, m->size);
        return true;
    }
    char *text;
    std::memcpy(&text, src, sizeof text);
    return str___set_text_not_null(reinterpret_cast<char **>(dst), text, kTag, __LINE__) == 0;
}

} // namespace

} // namespace portconf

using namespace portconf;

extern "C" {

int usb_cfgtakeover_diffcheck(void *, const char *path, usb_cfgtakeover_apply_func *apply,
                              int version, char **host, char **user, char **password) {
    if (version != USB_CFGTAKEOVER_VERSION || !apply || !host || !user || !password)
        return 0;
    Foreign foreign(path);
    if (!foreign)
        return 0;
    const PORTCONF_webdavclient *theirs = foreign->webdavclient;
    if (!theirs || !cstr_is_set(theirs->host_url) || !cstr_is_set(theirs->username) ||
        !cstr_is_set(theirs->password)) {
        *apply = nullptr;
        return 0;
    }
    if (ForeignCredentials undecodable(theirs, __func__, path);
        undecodable.user || undecodable.password) {
        *apply = nullptr;
        return 0;
    }
    const PORTCONF_webdavclient *ours = PORTCONF_config.webdavclient;
    if (ours && strcmp_safe(ours->host_url, theirs->host_url) == 0 &&
        strcmp_safe(ours->username, theirs->username) == 0 &&
        strcmp_safe(ours->password, theirs->password) == 0)
        return 0;
    char *h = slab_dstrdup(theirs->host_url, kTag, __LINE__);
    char *u = slab_dstrdup(theirs->username, kTag, __LINE__);
    char *p = slab_dstrdup(theirs->password, kTag, __LINE__);
    if (!h || !u || !p) {
        slab_cbcontext_free(h);
        slab_cbcontext_free(u);
        if (p)
            explicit_bzero(p, std::strlen(p));
        slab_cbcontext_free(p);
        *apply = nullptr;
        return 0;
    }
    *apply = usb_cfgtakeover_webdav_apply;
    *host = h;
    *user = u;
    *password = p;
    return 1;
}

int usb_cfgtakeover_webdav_apply(void *, const char *path) {
    if (!path || !current_host())
        return -1;
    Foreign foreign(path);
    // A file without the record has nothing to take over; taking its absence
    // over would drop the device's online-storage settings.
    if (!foreign || !foreign->webdavclient)
        return -1;
    // Credentials that do not decode here are not taken over: the current
    // ones stay, and with them the host they were set for, so they never go
    // to the foreign host.
    PORTCONF_webdavclient *theirs = foreign->webdavclient;
    PORTCONF_webdavclient *ours = PORTCONF_config.webdavclient;
    ForeignCredentials undecodable(theirs, __func__, path);
    if (undecodable.user || undecodable.password) {
        keep_current(theirs->host_url, ours ? &ours->host_url : nullptr);
        keep_current(theirs->username, ours ? &ours->username : nullptr);
        keep_current(theirs->password, ours ? &ours->password : nullptr);
    }
    std::swap(PORTCONF_config.webdavclient, foreign->webdavclient);
    return save_usb_config();
}

int usb_cfgtakeover_diffcheck_usbhost(const char *path, int type) {
    if (service_members(type).empty() || !current_host())
        return 0;
    Foreign foreign(path);
    if (!foreign || !foreign->usbhost)
        return 0;
    for (const char *name : service_members(type)) {
        const config_memberdef *m = find_member(PORTCONF_usbhost_struct, name);
        if (m && !config_memberequal(m, foreign->usbhost, current_host()))
            return 1;
    }
    return 0;
}

int usb_cfgtakeover_cfgmerge_usbhost(const char *path, int type) {
    PORTCONF_usbhost *host = current_host();
    if (!host)
        return -1;
    Foreign foreign(path);
    if (!foreign)
        return -1;
    if (!foreign->usbhost)
        return -2;
    for (const char *name : service_members(type)) {
        const config_memberdef *m = find_member(PORTCONF_usbhost_struct, name);
        if (!m || !copy_member(m, host, foreign->usbhost))
            return -1;
    }
    return save_usb_config();
}

int usbconfig_cfgtakeover_overwrite_hostname(const char *name) {
    PORTCONF_usbhost *host = current_host();
    if (!host || !name)
        return -1;
    if (str___set_text_not_null(&host->samba_server_server_string, name, kTag, __LINE__) != 0 ||
        str___set_text_not_null(&host->tarvonas_share, name, kTag, __LINE__) != 0)
        return -1;
    if (PORTCONF_media *media = PORTCONF_config.media) {
        if (char *server = cstr_asprintf("%s Mediaserver", name)) {
            slab_cbcontext_free(media->media_server_name);
            media->media_server_name = server;
        }
    }
    return save_usb_config();
}

int usb_cfgtakeover_merge_acl_dirs(void *, const char *path, int version, unsigned int flags) {
    if (version != USB_CFGTAKEOVER_VERSION) {
        bugmsg("usb_cfgtakeover_merge_acl_dirs: wrong version(%d) - expected %d", version,
               USB_CFGTAKEOVER_VERSION);
        return -1;
    }
    if (!path)
        return -2;
    PORTCONF_usbhost *host = current_host();
    if (!host)
        return -1;
    Foreign foreign(path);
    if (!foreign || !foreign->usbhost)
        return 2;
    PORTCONF_usbhost *theirs = foreign->usbhost;
    std::swap(host->acl_directories, theirs->acl_directories);
    remove_acl_entries(host, kForeignUidFirst, kForeignUidLast);
    if (flags & USB_CFGTAKEOVER_FILELINKS) {
        drop_undecoded_links(&theirs->filelinks, __func__, path);
        std::swap(host->filelinks, theirs->filelinks);
    } else
        PORTCONF_filelink_free(&host->filelinks);
    return save_usb_config();
}

int usb_cfgtakeover_create_default_acl_dir(unsigned int uid) {
    PORTCONF_usbhost *host = current_host();
    if (!host || !grant_root_access(host, uid, true, false, false))
        return -1;
    return save_usb_config();
}

} // extern "C"
