// Pieces of libportconf shared by its source files; nothing here is exported.
#pragma once

#include <portconf/portconf.h>

#include <vekcsock/config.h>

namespace portconf {

inline constexpr const char *kTag = "portconf";
inline constexpr const char *kUsbCfg = "/var/flash/usb.cfg";

// Save style of usb.cfg: backup copy and versioned header; the fix-up is
// applied after every successful load of the standard file.
extern const config_bstyle kUsbStyle;

// Repairs and migrates a loaded root in place: 0, or -1 when a root record
// could not be made and the fix-up ended there.
int fixup(void *root);

// A load or save result that counts as success.
inline bool succeeded(int result) { return result >= 0 && CONFIG_CODE(result) <= CONFIG_CONVERTED; }

// A load that failed for the file itself (missing, empty, unreadable or
// illegal), which the factory defaults may stand in for. A load that ran out
// of memory says nothing about the file: it fails, so no save can follow.
inline bool file_failed(int result) {
    int code = result < 0 ? -1 : CONFIG_CODE(result);
    return code >= CONFIG_EMPTY && code <= CONFIG_VERSION && code != CONFIG_NOMEM;
}

// True while root holds no record: nothing loaded, or the load failed.
bool is_empty(const PORTCONF_root &root);

// One line in the library's error log.
void log(const char *function, int line, const char *format, ...)
    __attribute__((format(printf, 3, 4)));

// The access entry of uid on the directory "/" of host (both made when
// missing: the directory after the last one, the entry first in its list),
// with its write and internet bits set; local reading stays as it is. false
// when memory ran out (then nothing was added).
bool grant_root_access(PORTCONF_usbhost *host, unsigned int uid, bool local_write,
                       bool internet_read, bool internet_write);

// Unlinks and frees every access entry of a UserID from lo to hi, then every
// directory left without entries.
void remove_acl_entries(PORTCONF_usbhost *host, unsigned int lo, unsigned int hi);

// The current usbhost record, or nullptr (then nothing may be saved: the save
// would replace the file with an almost empty one).
inline PORTCONF_usbhost *current_host() { return PORTCONF_config.usbhost; }

} // namespace portconf
