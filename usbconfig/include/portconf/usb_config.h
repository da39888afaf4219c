/* The configuration of the process: "/var/flash/usb.cfg" loaded into
 * PORTCONF_config (falling back to the factory defaults), fixed up, given its
 * localised mount points, and saved; and independent roots of other files. */
#ifndef PORTCONF_USB_CONFIG_H
#define PORTCONF_USB_CONFIG_H

#include <stddef.h>

#include <portconf/portconf.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Loads usb.cfg, else (when it is missing, empty, unreadable or illegal) the
 * factory default file, and fixes it up: 0, or -1 with nothing loaded when
 * neither loads or memory ran out. */
PORTCONF_API int load_usb_config_without_localize(void);
/* The same, then usb_config_localize() on success. */
PORTCONF_API int load_usb_config(void);
/* usb.cfg alone, no fall-back and no fix-up: 0; 1 converted or read from the
 * backup copy; -2 empty or missing; -1 any other failure. */
PORTCONF_API int load_usb_config_raw(void);
/* PORTCONF_config to usb.cfg (through a symbolic link to the file it leads
 * to, into a device as it is): 0, or -1, also while PORTCONF_config holds no
 * record (nothing loaded, or the load failed), when nothing is written. */
PORTCONF_API int save_usb_config(void);
/* Empties PORTCONF_config: the engine's result. */
PORTCONF_API int free_usb_config(void);
/* Every root record of PORTCONF_config anew with its defaults. */
PORTCONF_API int init_usb_config(void);
/* 1 unless usb.cfg is empty or missing. Leaves PORTCONF_config empty. */
PORTCONF_API int isfileavailable_usb_config(void);
/* Saves to target what PORTCONF_config holds beyond the (fixed-up) factory
 * defaults; flags and reserved go to config_var_diffsave. -1 when the factory
 * defaults do not load, else the engine's result. */
PORTCONF_API int usb_config_save_diff_to_factorydefaults(const char *target, int flags,
                                                         int reserved);

/* A new root loaded from path (no fix-up), or NULL when it does not load. */
PORTCONF_API struct PORTCONF_root *varload_usb_config(const char *path);
/* -1 for a NULL argument, else the engine's save result. */
PORTCONF_API int varsave_usb_config(const char *path, const struct PORTCONF_root *root);
/* Releases a root of varload_usb_config and its records; 0 for NULL. */
PORTCONF_API int varfree_usb_config(struct PORTCONF_root *root);

/* Gives the online-storage and internal-memory mount points of PORTCONF_config
 * their localised names, with the access-list paths below them: 0, or -1 when
 * a text could not be stored. */
PORTCONF_API int usb_config_localize(void);

/* Single values, each from a configuration loaded for the call and freed
 * again (PORTCONF_config is empty afterwards). A text is copied only when it
 * fits with its NUL. */
/* -1 when the load fails; -2 for a NULL buffer, size 0, or a name missing or
 * too long; 0. */
PORTCONF_API int usb_config_get_mediaserver_name(char *buf, size_t size);
PORTCONF_API int usb_config_get_mediaserver_homedir(char *buf, size_t size);
/* 1 or 0; -1 when the load fails. */
PORTCONF_API int usb_config_is_media_server_enabled(void);
/* -1 for a NULL buffer, a size of 0 or less, or a failed load; -2 when the
 * text is missing or too long; 0. The mount point is the localised one. */
PORTCONF_API int usb_config_get_webdav_host_url(char *buf, int size);
PORTCONF_API int usb_config_get_webdav_mountpoint(char *buf, int size);
/* enabled of the online storage, its user name and password: -1 for a NULL
 * output, a size of 0 or less, or a failed load; -2 when a text is missing or
 * does not fit its buffer; 0. */
PORTCONF_API int usb_config_get_webdav_data(int *enabled, char *user, int user_size, char *password,
                                            int password_size);

/* Removes every storage user with its access entries (and directories left
 * without entries), saving when there was one: the load's negative result,
 * -1 when the save fails, else that of freeing the configuration. */
PORTCONF_API int usb_config_repair(void);

#ifdef __cplusplus
}
#endif

#endif
