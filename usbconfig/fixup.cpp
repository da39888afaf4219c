// The fix-up of a loaded configuration: missing records, settings the device
// cannot offer, UserIDs and their access entries, and migration of older
// versions.
#include <hubenv/hubenv.h>
#include <vekcsock/cstr.h>

#include <cstring>
#include <string_view>

#include "internal.h"
#include "settings.h"

namespace portconf {

namespace {

constexpr size_t kWorkgroupChars = 15;
constexpr unsigned int kFirstUserId = 1;
constexpr unsigned int kLastUserId = 99;
constexpr unsigned int kCurrentVersion = 4;
constexpr int kSpindownSeconds = 600;

// Where the search for a free UserID starts; the process keeps it.
unsigned int g_next_uid = 80;

// The end of the UTF-8 character at i; a byte that starts no whole sequence
// is a character of its own.
size_t char_end(std::string_view s, size_t i) {
    auto b = static_cast<unsigned char>(s[i]);
    size_t len = b >= 0xC2 && b <= 0xDF   ? 2
                 : b >= 0xE0 && b <= 0xEF ? 3
                 : b >= 0xF0 && b <= 0xF4 ? 4
                                          : 1;
    if (i + len > s.size())
        return i + 1;
    for (size_t k = 1; k < len; ++k)
        if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80)
            return i + 1;
    return i + len;
}

// Cuts a text to its first n characters, never inside one.
void cut_chars(char *text, size_t n) {
    if (!text)
        return;
    std::string_view s = text;
    size_t at = 0;
    for (size_t c = 0; c < n && at < s.size(); ++c)
        at = char_end(s, at);
    text[at] = '\0';
}

bool uid_taken(const PORTCONF_usbhost *host, unsigned int uid) {
    for (const PORTCONF_storage_user *u = host->users; u; u = u->next)
        if (u->UserID == uid)
            return true;
    return false;
}

// The first free UserID from the candidate on, wrapping from 99 to 1; 0 after
// one whole round without one.
unsigned int free_uid(const PORTCONF_usbhost *host) {
    unsigned int uid = g_next_uid;
    for (unsigned int tries = 0; tries < kLastUserId - kFirstUserId + 1; ++tries) {
        if (uid < kFirstUserId || uid > kLastUserId)
            uid = kFirstUserId;
        if (!uid_taken(host, uid))
            return uid;
        ++uid;
    }
    return 0;
}

// Every user without UserID gets one and its access entry on "/"; a user for
// whom there is no free number or no memory keeps 0 and is tried again at the
// next load.
void assign_user_ids(PORTCONF_usbhost *host) {
    for (PORTCONF_storage_user *u = host->users; u; u = u->next) {
        if (u->UserID != 0)
            continue;
        unsigned int uid = free_uid(host);
        if (uid == 0)
            continue;
        bool from_internet = u->access_from_internet != 0;
        bool local_write = u->write_access_from_local != 0;
        bool internet_write = from_internet && local_write && u->write_access_from_internet != 0;
        if (!grant_root_access(host, uid, local_write, from_internet, internet_write))
            continue;
        u->UserID = uid;
        g_next_uid = uid;
    }
}

// An empty text is dropped, a missing one gets the default.
void name_or_default(char **text, const char *fallback) {
    if (*text && **text == '\0')
        str___clear_text(text);
    if (!*text)
        str___set_text(text, fallback, kTag, __LINE__);
}

template <typename Rec>
bool ensure(Rec *&rec, Rec *(*alloc)()) {
    if (!rec)
        rec = alloc();
    return rec != nullptr;
}

} // namespace

int fixup(void *r) {
    auto *root = static_cast<PORTCONF_root *>(r);
    if (!root)
        return -1;
    if (!ensure(root->usbhost, PORTCONF_usbhost_alloc) ||
        !ensure(root->media, PORTCONF_media_alloc) ||
        !ensure(root->webdavclient, PORTCONF_webdavclient_alloc) ||
        !ensure(root->internalflash, PORTCONF_internalflash_alloc))
        return -1;
    PORTCONF_usbhost *host = root->usbhost;
    PORTCONF_webdavclient *webdav = root->webdavclient;
    PORTCONF_internalflash *flash = root->internalflash;

    if (host->samba_server_enabled && hubenv_config_is("SAMBA") == 0)
        host->samba_server_enabled = 0;
    cut_chars(host->samba_server_workgroup, kWorkgroupChars);
    if (host->lumo_enabled && hubenv_config_is("LUMO") == 0)
        host->lumo_enabled = 0;
    if (webdav->cache_files == 100) {
        unsigned int ram = hubenv_ramsize();
        if (ram <= 64)
            webdav->cache_files = 500;
        else if (ram <= 256)
            webdav->cache_files = 2000;
    }
    if (strcmp_safe(webdav->host_url, settings::kOnlineStorageFormerUrl) == 0)
        str___set_text_not_null(&webdav->host_url, settings::kOnlineStorageUrl, kTag, __LINE__);
    if (!flash->converted && hubenv_config_is("RAMDISK") == 1) {
        flash->enabled = 1;
        flash->converted = 1;
    }
    if (!host->users_enabled)
        host->users_enabled = 1; // users without UserID get theirs at the next load
    else
        assign_user_ids(host);
    for (PORTCONF_storage_user *u = host->users; u; u = u->next)
        if (!u->internet_password)
            str___set_text_not_null(&u->internet_password, u->password, kTag, __LINE__);
    name_or_default(&root->media->media_server_name, "Vek Tarvo!Mediaserver");
    name_or_default(&host->tarvonas_share, "Tarvo.NAS");
    if (host->usbhost_version <= 3) {
        host->usbhost_version = kCurrentVersion;
        if (!host->spindown_enabled) {
            host->spindown_enabled = 1;
            host->spindown_time = kSpindownSeconds;
        }
    }
    return 0;
}

} // namespace portconf
