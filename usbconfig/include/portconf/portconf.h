/* USB and storage configuration: the schema of "/var/flash/usb.cfg", its
 * records and the root they hang from, and the file functions over the
 * configuration engine of libvekcsock. */
#ifndef PORTCONF_H
#define PORTCONF_H

#include <stdint.h>
#include <time.h>

#include <vekcsock/config.h>

#if defined(__GNUC__)
#define PORTCONF_API __attribute__((visibility("default")))
#else
#define PORTCONF_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Booleans are 0 or 1; texts are slab-allocated and NULL when missing. */

struct PORTCONF_storage_user {
    struct PORTCONF_storage_user *next;
    int enabled;
    char *name;
    char *password;
    char *internet_password;
    int write_access_from_local;
    int access_from_internet;
    int write_access_from_internet;
    unsigned int UserID;
};

struct PORTCONF_acl_access {
    struct PORTCONF_acl_access *next;
    unsigned int UserID;
    int local_read;
    int local_write;
    int internet_read;
    int internet_write;
};

struct PORTCONF_acl_directory {
    struct PORTCONF_acl_directory *next;
    char *path;
    struct PORTCONF_acl_access *access;
};

struct PORTCONF_filelink {
    struct PORTCONF_filelink *next;
    char *id;
    char *path;
    int directory;
    unsigned int userid;
    /* A time of the file that time_t cannot hold reads as the nearest one it
     * can; the file's value is kept and saved while expire keeps that value. */
    time_t expire;
    unsigned int access_count_limit;
    unsigned int access_count;
    unsigned int app_id;
};

struct PORTCONF_usbhost {
    int readonly;
    char *password;
    int autoprov_enabled;
    int ftp_internet_enabled;
    int lumo_enabled;
    int lumo_config;
    int ftp_server_enabled;
    int samba_server_enabled;
    char *samba_server_workgroup;
    char *samba_server_server_string;
    int users_enabled;
    struct PORTCONF_storage_user *users;
    struct PORTCONF_acl_directory *acl_directories;
    int spindown_enabled;
    int spindown_time;
    unsigned int usbhost_version;
    int internet_secured_only;
    char *tarvonas_share;
    struct PORTCONF_filelink *filelinks;
    int usb3port_config;
    int volume_labels;
    uint16_t ftp_internet_port;
    int nas_enabled;
    int samba_server_smbv1_enabled;
    int tarvonas_always_index;
};

struct PORTCONF_webdavclient {
    int enabled;
    char *host_url;
    char *username;
    char *password;
    char *mountpoint;
    unsigned int cache_files;
};

struct PORTCONF_media {
    int media_server_enabled;
    char *homedir;
    char *media_server_name;
};

struct PORTCONF_internalflash {
    int enabled;
    char *mountpoint;
    int converted;
};

struct PORTCONF_nasdb {
    int nasdb_autostart;
    int nasdb_autoindex;
};

/* The configuration root: one pointer per root record. */
struct PORTCONF_root {
    struct PORTCONF_usbhost *usbhost;
    struct PORTCONF_webdavclient *webdavclient;
    struct PORTCONF_media *media;
    struct PORTCONF_internalflash *internalflash;
    struct PORTCONF_nasdb *nasdb;
};

/* One name of an enumeration; a NULL name ends the table. */
struct PORTCONF_enumdef {
    const char *name;
    int value;
};

/* The schema: nine record descriptors and the terminator. */
PORTCONF_API extern const struct config_structdef PORTCONF_struct[10];
PORTCONF_API extern const struct config_structdef *const PORTCONF_usbhost_struct;
PORTCONF_API extern const struct config_structdef *const PORTCONF_storage_user_struct;
PORTCONF_API extern const struct config_structdef *const PORTCONF_webdavclient_struct;
PORTCONF_API extern const struct config_structdef *const PORTCONF_media_struct;
PORTCONF_API extern const struct config_structdef *const PORTCONF_internalflash_struct;
PORTCONF_API extern const struct config_structdef *const PORTCONF_acl_access_struct;
PORTCONF_API extern const struct config_structdef *const PORTCONF_acl_directory_struct;
PORTCONF_API extern const struct config_structdef *const PORTCONF_nasdb_struct;
PORTCONF_API extern const struct config_structdef *const PORTCONF_filelink_struct;

/* The process's configuration; empty until loaded. */
PORTCONF_API extern struct PORTCONF_root PORTCONF_config;

PORTCONF_API extern const struct PORTCONF_enumdef PORTCONF_authentication_state_enumdef[5];
PORTCONF_API extern const struct PORTCONF_enumdef *const PORTCONF_authentication_state_enum;

/* Records with their defaults, or NULL. Root records are freed by their
 * address, list elements through the address of the pointer to the first
 * element (the whole list goes, the pointer becomes NULL). */
PORTCONF_API struct PORTCONF_usbhost *PORTCONF_usbhost_alloc(void);
PORTCONF_API struct PORTCONF_storage_user *PORTCONF_storage_user_alloc(void);
PORTCONF_API struct PORTCONF_webdavclient *PORTCONF_webdavclient_alloc(void);
PORTCONF_API struct PORTCONF_media *PORTCONF_media_alloc(void);
PORTCONF_API struct PORTCONF_internalflash *PORTCONF_internalflash_alloc(void);
PORTCONF_API struct PORTCONF_acl_access *PORTCONF_acl_access_alloc(void);
PORTCONF_API struct PORTCONF_acl_directory *PORTCONF_acl_directory_alloc(void);
PORTCONF_API struct PORTCONF_nasdb *PORTCONF_nasdb_alloc(void);
PORTCONF_API struct PORTCONF_filelink *PORTCONF_filelink_alloc(void);
PORTCONF_API int PORTCONF_usbhost_free(struct PORTCONF_usbhost *rec);
PORTCONF_API int PORTCONF_storage_user_free(struct PORTCONF_storage_user **list);
PORTCONF_API int PORTCONF_webdavclient_free(struct PORTCONF_webdavclient *rec);
PORTCONF_API int PORTCONF_media_free(struct PORTCONF_media *rec);
PORTCONF_API int PORTCONF_internalflash_free(struct PORTCONF_internalflash *rec);
PORTCONF_API int PORTCONF_acl_access_free(struct PORTCONF_acl_access **list);
PORTCONF_API int PORTCONF_acl_directory_free(struct PORTCONF_acl_directory **list);
PORTCONF_API int PORTCONF_nasdb_free(struct PORTCONF_nasdb *rec);
PORTCONF_API int PORTCONF_filelink_free(struct PORTCONF_filelink **list);

/* Files: the engine's results unchanged (load results: code in the low 16
 * bits, 0x10000 when read from the backup copy). */
PORTCONF_API int PORTCONF_varload(const char *path, struct PORTCONF_root *root);
PORTCONF_API int PORTCONF_load(const char *path);
PORTCONF_API int PORTCONF_varload_merge(const char *path, struct PORTCONF_root *root);
PORTCONF_API int PORTCONF_load_merge(const char *path);
PORTCONF_API int PORTCONF_varload_overwrite(const char *path, struct PORTCONF_root *root);
PORTCONF_API int PORTCONF_load_overwrite(const char *path);
PORTCONF_API int PORTCONF_varsave(const char *path, const struct PORTCONF_root *root);
PORTCONF_API int PORTCONF_save(const char *path);
PORTCONF_API int PORTCONF_varfree(struct PORTCONF_root *root);
PORTCONF_API int PORTCONF_free(void);
PORTCONF_API int PORTCONF_varinit(struct PORTCONF_root *root);
PORTCONF_API int PORTCONF_init(void);

#ifdef __cplusplus
}
#endif

#endif
