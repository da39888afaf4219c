/* Taking settings over from a foreign configuration file (one of another
 * device, in the same format) into PORTCONF_config, which is then saved. The
 * functions that save give -1 and save nothing while PORTCONF_config holds no
 * usbhost record (nothing loaded). A secret of the file stored under the other
 * device's key does not decode here: it is never taken over nor handed out,
 * and the error log names it. */
#ifndef PORTCONF_TAKEOVER_H
#define PORTCONF_TAKEOVER_H

#include <portconf/portconf.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The only takeover format version. */
#define USB_CFGTAKEOVER_VERSION 2

/* Services of the usbhost takeover. */
#define USB_CFGTAKEOVER_LUMO 1 /* lumo_enabled, lumo_config */
#define USB_CFGTAKEOVER_SAMBA                                                                      \
    2 /* samba_server_enabled, _workgroup, _server_string, _smbv1_enabled */
#define USB_CFGTAKEOVER_FTP 4 /* ftp_server_enabled, internet_secured_only, ftp_internet_port */

/* Bit of usb_cfgtakeover_merge_acl_dirs: take the file links over as well. */
#define USB_CFGTAKEOVER_FILELINKS 1u

typedef int (*usb_cfgtakeover_apply_func)(void *unused, const char *path);

/* 1 when the online-storage credentials of the file at path (all three set)
 * differ from the current ones: *apply then receives usb_cfgtakeover_webdav_apply
 * and host, user and password allocated copies of the foreign texts (the
 * caller releases them with slab_cbcontext_free). 0 otherwise: for a version
 * other than 2, a file that does not load, or no difference; *apply is NULL
 * when the file lacks a credential or one does not decode here. */
PORTCONF_API int usb_cfgtakeover_diffcheck(void *unused, const char *path,
                                           usb_cfgtakeover_apply_func *apply, int version,
                                           char **host, char **user, char **password);
/* Takes the online-storage record of the file over (keeping the current user
 * name and password in place of ones that do not decode here) and saves: the
 * save's result, -1 for a NULL path or a file that does not load or has no
 * such record (nothing saved). */
PORTCONF_API int usb_cfgtakeover_webdav_apply(void *unused, const char *path);
/* 1 when a member of the service differs between the file's usbhost and the
 * current one; 0 when all are equal, for another type, or when either has no
 * usbhost (or the file does not load). */
PORTCONF_API int usb_cfgtakeover_diffcheck_usbhost(const char *path, int type);
/* Takes the service's members over from the file's usbhost and saves (for
 * another type saves only): the save's result; -1 when the file does not load
 * or a text cannot be copied, -2 when it has no usbhost (nothing saved). */
PORTCONF_API int usb_cfgtakeover_cfgmerge_usbhost(const char *path, int type);
/* The host name as file-sharing server string, share name and, with
 * " Mediaserver", media-server name, then saves: the save's result, -1 for a
 * NULL name. */
PORTCONF_API int usbconfig_cfgtakeover_overwrite_hostname(const char *name);
/* Takes the file's access lists over (without entries of UserIDs 110 to 199,
 * and without directories left without entries) and, with
 * USB_CFGTAKEOVER_FILELINKS, its file links (but those whose id does not
 * decode here); without, the file links are
 * dropped. Then saves: the save's result; -1 for a version other than 2, -2 for
 * a NULL path, 2 (nothing saved) when the file does not load or has no usbhost. */
PORTCONF_API int usb_cfgtakeover_merge_acl_dirs(void *unused, const char *path, int version,
                                                unsigned int flags);
/* The access entry of uid on "/" (made when missing) with local writing and no
 * internet access, then saves: the save's result. */
PORTCONF_API int usb_cfgtakeover_create_default_acl_dir(unsigned int uid);

#ifdef __cplusplus
}
#endif

#endif
