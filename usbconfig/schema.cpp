// The schema of the USB and storage configuration, its records and the file
// functions: thin calls into the configuration engine.
#include <portconf/portconf.h>

#include <cstddef>

namespace {

// Defaults: numeric members point to 32-bit values, texts to the text.
constexpr int32_t kZero = 0;
constexpr int32_t kOne = 1;
constexpr int32_t kSpindown = 600;
constexpr int32_t kCacheFiles = 100;

// Short names for the engine's type codes used in the member tables below.
constexpr uintptr_t kLink = CONFIG_TYPE_LINK;
constexpr uintptr_t kList = CONFIG_TYPE_LIST;
constexpr uintptr_t kTime = CONFIG_TYPE_TIME;
constexpr uintptr_t kBool = CONFIG_TYPE_BOOL;
constexpr uintptr_t kInt = CONFIG_TYPE_INT;
constexpr uintptr_t kU16 = CONFIG_TYPE_UINT16;
constexpr uintptr_t kUint = CONFIG_TYPE_UINT;
constexpr uintptr_t kText = CONFIG_TYPE_TEXT;
constexpr uintptr_t kSecret = CONFIG_TYPE_SECRET;

// Builds the definition of a member stored by value: its name is the field token, and offsetof and
// sizeof tie it to that field of the record type, so a name that is not a field fails to compile.
// def points to the default; for example PC_VALUE(Usbhost, readonly, kBool, &kZero) gives the
// member "readonly" with default 0, while a nullptr def gives none.
#define PC_VALUE(rec, field, type, def)                                                            \
    config_memberdef {                                                                             \
#field, type, nullptr, 0, offsetof(rec, field), 0, sizeof(rec::field), CONFIG_STORE_VALUE, \
            0, def, 0, 0, nullptr, 0, 0, 0                                                         \
    }
// Builds a list member: sub is the name of the element record the list holds, such as
// "storage_user", one of the names given in PORTCONF_struct; a list gets no default.
#define PC_LIST(rec, field, sub)                                                                   \
    config_memberdef {                                                                             \
#field, kList, sub, 0, offsetof(rec, field), 0, sizeof(rec::field), CONFIG_STORE_LIST, 0,  \
            nullptr, 0, 0, nullptr, 0, 0, 0                                                        \
    }
// A zeroed entry ends each table: walkers such as roots_equal in the tests stop at its null name.
#define PC_END                                                                                     \
    config_memberdef {}

using Usbhost = PORTCONF_usbhost;
using User = PORTCONF_storage_user;
using Webdav = PORTCONF_webdavclient;
using Media = PORTCONF_media;
using Flash = PORTCONF_internalflash;
using Access = PORTCONF_acl_access;
using Directory = PORTCONF_acl_directory;
using Nasdb = PORTCONF_nasdb;
using Filelink = PORTCONF_filelink;

// Text defaults are either a literal, such as "WORKGROUP" or "", or nullptr for none, as for
// tarvonas_share; the three list members hold storage_user, acl_directory and filelink records.
const config_memberdef kUsbhost[] = {
    PC_VALUE(Usbhost, readonly, kBool, &kZero),
    PC_VALUE(Usbhost, password, kSecret, ""),
    PC_VALUE(Usbhost, autoprov_enabled, kBool, &kOne),
    PC_VALUE(Usbhost, ftp_internet_enabled, kBool, &kZero),
    PC_VALUE(Usbhost, lumo_enabled, kBool, &kZero),
    PC_VALUE(Usbhost, lumo_config, kInt, &kZero),
    PC_VALUE(Usbhost, ftp_server_enabled, kBool, &kZero),
    PC_VALUE(Usbhost, samba_server_enabled, kBool, &kZero),
    PC_VALUE(Usbhost, samba_server_workgroup, kText, "WORKGROUP"),
    PC_VALUE(Usbhost, samba_server_server_string, kText, "Tarvo!Hub"),
    PC_VALUE(Usbhost, users_enabled, kBool, &kZero),
    PC_LIST(Usbhost, users, "storage_user"),
    PC_LIST(Usbhost, acl_directories, "acl_directory"),
    PC_VALUE(Usbhost, spindown_enabled, kBool, &kZero),
    PC_VALUE(Usbhost, spindown_time, kInt, &kSpindown),
    PC_VALUE(Usbhost, usbhost_version, kUint, &kZero),
    PC_VALUE(Usbhost, internet_secured_only, kBool, &kZero),
    PC_VALUE(Usbhost, tarvonas_share, kText, nullptr),
    PC_LIST(Usbhost, filelinks, "filelink"),
    PC_VALUE(Usbhost, usb3port_config, kInt, &kOne),
    PC_VALUE(Usbhost, volume_labels, kBool, &kZero),
    PC_VALUE(Usbhost, ftp_internet_port, kU16, &kZero),
    PC_VALUE(Usbhost, nas_enabled, kBool, &kOne),
    PC_VALUE(Usbhost, samba_server_smbv1_enabled, kBool, &kZero),
    PC_VALUE(Usbhost, tarvonas_always_index, kBool, &kOne),
    PC_END,
};

// Element records start with their next link, and PC_ELEMENT passes that first entry to the engine
// on its own; UserID has no default.
const config_memberdef kUser[] = {
    PC_VALUE(User, next, kLink, nullptr),
    PC_VALUE(User, enabled, kBool, &kOne),
    PC_VALUE(User, name, kText, nullptr),
    PC_VALUE(User, password, kSecret, nullptr),
    PC_VALUE(User, internet_password, kSecret, nullptr),
    PC_VALUE(User, write_access_from_local, kBool, &kOne),
    PC_VALUE(User, access_from_internet, kBool, &kOne),
    PC_VALUE(User, write_access_from_internet, kBool, &kOne),
    PC_VALUE(User, UserID, kUint, nullptr),
    PC_END,
};

// The online-storage record: host, user name and password, which the takeover code compares and
// copies as a set.
const config_memberdef kWebdav[] = {
    PC_VALUE(Webdav, enabled, kBool, &kZero),
    PC_VALUE(Webdav, host_url, kText, ""),
    PC_VALUE(Webdav, username, kSecret, ""),
    PC_VALUE(Webdav, password, kSecret, ""),
    PC_VALUE(Webdav, mountpoint, kText, ""),
    PC_VALUE(Webdav, cache_files, kUint, &kCacheFiles),
    PC_END,
};

const config_memberdef kMedia[] = {
    PC_VALUE(Media, media_server_enabled, kBool, &kOne),
    PC_VALUE(Media, homedir, kText, ""),
    PC_VALUE(Media, media_server_name, kText, ""),
    PC_END,
};

const config_memberdef kFlash[] = {
    PC_VALUE(Flash, enabled, kBool, &kZero),
    PC_VALUE(Flash, mountpoint, kText, ""),
    PC_VALUE(Flash, converted, kBool, &kZero),
    PC_END,
};

// An access entry of one UserID; by default it grants local reading only.
const config_memberdef kAccess[] = {
    PC_VALUE(Access, next, kLink, nullptr),
    PC_VALUE(Access, UserID, kUint, nullptr),
    PC_VALUE(Access, local_read, kBool, &kOne),
    PC_VALUE(Access, local_write, kBool, &kZero),
    PC_VALUE(Access, internet_read, kBool, &kZero),
    PC_VALUE(Access, internet_write, kBool, &kZero),
    PC_END,
};

// A directory with its own list of access entries, so access lists nest two deep:
// usbhost.acl_directories, then each directory's access.
const config_memberdef kDirectory[] = {
    PC_VALUE(Directory, next, kLink, nullptr),
    PC_VALUE(Directory, path, kText, nullptr),
    PC_LIST(Directory, access, "acl_access"),
    PC_END,
};

const config_memberdef kNasdb[] = {
    PC_VALUE(Nasdb, nasdb_autostart, kBool, &kZero),
    PC_VALUE(Nasdb, nasdb_autoindex, kBool, &kZero),
    PC_END,
};

// A file link; expire is a time member, which the tests load and save with values beyond 32 bits,
// and access_count_limit defaults to 0 while the other members have none.
const config_memberdef kFilelink[] = {
    PC_VALUE(Filelink, next, kLink, nullptr),
    PC_VALUE(Filelink, id, kSecret, nullptr),
    PC_VALUE(Filelink, path, kText, nullptr),
    PC_VALUE(Filelink, directory, kBool, nullptr),
    PC_VALUE(Filelink, userid, kUint, nullptr),
    PC_VALUE(Filelink, expire, kTime, nullptr),
    PC_VALUE(Filelink, access_count_limit, kUint, &kZero),
    PC_VALUE(Filelink, access_count, kUint, nullptr),
    PC_VALUE(Filelink, app_id, kUint, nullptr),
    PC_END,
};

// Describes a record hung directly in PORTCONF_root: rootslot is the offset of its pointer there,
// which is how roots_equal in the tests reaches each root record.
#define PC_ROOT(name, members, type, slot)                                                         \
    config_structdef {                                                                             \
        name, CONFIG_KIND_ROOT, members, nullptr, 0, nullptr, sizeof(type), 0,                     \
            offsetof(PORTCONF_root, slot), 0, 0, 0, 0, 0, 0, 0                                     \
    }
// Describes a record that lives only inside lists; it has no root slot, and its first member, the
// next link, is handed over as the fourth field.
#define PC_ELEMENT(name, members, type)                                                            \
    config_structdef {                                                                             \
        name, CONFIG_KIND_ELEMENT, members, &members[0], 0, nullptr, sizeof(type), 0, 0, 0, 0, 0,  \
            0, 0, 0, 0                                                                             \
    }

} // namespace

extern "C" {

// Nine records and a terminator with a null name; the positions are fixed because the pointers
// below index into this array, e.g. index 1 must stay storage_user.
const config_structdef PORTCONF_struct[10] = {
    PC_ROOT("usbhost", kUsbhost, Usbhost, usbhost),
    PC_ELEMENT("storage_user", kUser, User),
    PC_ROOT("webdavclient", kWebdav, Webdav, webdavclient),
    PC_ROOT("media", kMedia, Media, media),
    PC_ROOT("internalflash", kFlash, Flash, internalflash),
    PC_ELEMENT("acl_access", kAccess, Access),
    PC_ELEMENT("acl_directory", kDirectory, Directory),
    PC_ROOT("nasdb", kNasdb, Nasdb, nasdb),
    PC_ELEMENT("filelink", kFilelink, Filelink),
    config_structdef{nullptr, CONFIG_KIND_END, nullptr, nullptr, 0, nullptr, 0, 0, 0, 0, 0, 0, 0, 0,
                     0, 0},
};

const config_structdef *const PORTCONF_usbhost_struct = &PORTCONF_struct[0];
const config_structdef *const PORTCONF_storage_user_struct = &PORTCONF_struct[1];
const config_structdef *const PORTCONF_webdavclient_struct = &PORTCONF_struct[2];
const config_structdef *const PORTCONF_media_struct = &PORTCONF_struct[3];
const config_structdef *const PORTCONF_internalflash_struct = &PORTCONF_struct[4];
const config_structdef *const PORTCONF_acl_access_struct = &PORTCONF_struct[5];
const config_structdef *const PORTCONF_acl_directory_struct = &PORTCONF_struct[6];
const config_structdef *const PORTCONF_nasdb_struct = &PORTCONF_struct[7];
const config_structdef *const PORTCONF_filelink_struct = &PORTCONF_struct[8];

// The single process-wide configuration that every function without a root argument loads into,
// saves from and frees.
PORTCONF_root PORTCONF_config = {};

// Names and values of the authentication states, ended by a null name like the tables above.
const PORTCONF_enumdef PORTCONF_authentication_state_enumdef[5] = {
    {"eauth_state_service_unused", 0},
    {"eauth_state_fail", 1},
    {"eauth_state_success", 2},
    {"eauth_state_in_progress", 3},
    {nullptr, 0},
};
const PORTCONF_enumdef *const PORTCONF_authentication_state_enum =
    PORTCONF_authentication_state_enumdef;

// Defines the alloc and free pair of a record through its descriptor: alloc casts the engine's
// untyped block to the record type, free returns the engine's result.
#define PC_RECORD_FUNCS(rec, arg)                                                                  \
    PORTCONF_##rec *PORTCONF_##rec##_alloc(void) {                                                 \
        return static_cast<PORTCONF_##rec *>(config_allocstruct(PORTCONF_##rec##_struct));         \
    }                                                                                              \
    int PORTCONF_##rec##_free(arg p) { return config_freestruct(PORTCONF_##rec##_struct, p); }

// Element records take a pointer to their pointer in free, as repair's
// PORTCONF_storage_user_free(&u) does, while root records take the pointer itself.
PC_RECORD_FUNCS(usbhost, PORTCONF_usbhost *)
PC_RECORD_FUNCS(storage_user, PORTCONF_storage_user **)
PC_RECORD_FUNCS(webdavclient, PORTCONF_webdavclient *)
PC_RECORD_FUNCS(media, PORTCONF_media *)
PC_RECORD_FUNCS(internalflash, PORTCONF_internalflash *)
PC_RECORD_FUNCS(acl_access, PORTCONF_acl_access **)
PC_RECORD_FUNCS(acl_directory, PORTCONF_acl_directory **)
PC_RECORD_FUNCS(nasdb, PORTCONF_nasdb *)
PC_RECORD_FUNCS(filelink, PORTCONF_filelink **)

int PORTCONF_varload(const char *path, PORTCONF_root *root) {
    // Each var form works on the root it is given; the plain form below passes &PORTCONF_config,
    // so both read through the same schema.
    return config_varload(PORTCONF_struct, path, root);
}
int PORTCONF_load(const char *path) { return PORTCONF_varload(path, &PORTCONF_config); }
int PORTCONF_varload_merge(const char *path, PORTCONF_root *root) {
    return config_varload_merge(PORTCONF_struct, path, root);
}
int PORTCONF_load_merge(const char *path) { return PORTCONF_varload_merge(path, &PORTCONF_config); }
int PORTCONF_varload_overwrite(const char *path, PORTCONF_root *root) {
    return config_varload_overwrite(PORTCONF_struct, path, root);
}
int PORTCONF_load_overwrite(const char *path) {
    return PORTCONF_varload_overwrite(path, &PORTCONF_config);
}
int PORTCONF_varsave(const char *path, const PORTCONF_root *root) {
    return config_varsave(PORTCONF_struct, path, root);
}
int PORTCONF_save(const char *path) { return PORTCONF_varsave(path, &PORTCONF_config); }
int PORTCONF_varfree(PORTCONF_root *root) { return config_varfree(PORTCONF_struct, root); }
int PORTCONF_free(void) { return PORTCONF_varfree(&PORTCONF_config); }
int PORTCONF_varinit(PORTCONF_root *root) { return config_varinit(PORTCONF_struct, root); }
int PORTCONF_init(void) { return PORTCONF_varinit(&PORTCONF_config); }

} // extern "C"

// Lone-descriptor calls (a record's free) resolve its lists in this schema, so
// the engine learns it when the library is loaded.
__attribute__((constructor)) static void schema_load() {
    find_struct(PORTCONF_struct, PORTCONF_struct[0].name);
}
