// Repair: every storage user goes, with its access entries.
#include <portconf/usb_config.h>

#include "internal.h"

extern "C" int usb_config_repair(void) {
    int rc = load_usb_config();
    if (rc < 0)
        return rc;
    bool removed = false;
    if (PORTCONF_usbhost *host = PORTCONF_config.usbhost) {
        while (PORTCONF_storage_user *u = host->users) {
            // Drops the user's access entries first, with its UserID as both ends of the range so
            // no other ID is touched.
            portconf::remove_acl_entries(host, u->UserID, u->UserID);
            host->users = u->next;
            u->next = nullptr;
            PORTCONF_storage_user_free(&u);
            removed = true;
        }
    }
    // Saves only when a user went; with none, nothing is written and the free's result is
    // returned.
    bool saved = !removed || save_usb_config() == 0;
    rc = free_usb_config();
    return saved ? rc : -1;
}
