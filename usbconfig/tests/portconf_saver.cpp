// Test helper: one save of "/var/flash/usb.cfg"-style content to PATH, with
// the save style that keeps a backup copy. The content is fixed by GROUP, so a
// test that kills this process can tell old from new: "NEW" (the default) is
// that workgroup and 40 users "newN", "OLD" 3 users "oldN", any other word
// that workgroup and 10 users.
//   portconf_saver PATH [GROUP]
#include <portconf/portconf.h>

#include <vekcsock/cstr.h>

#include <cstdio>
#include <cstring>
#include <string>

int main(int argc, char **argv) {
    if (argc < 2)
        return 2;
    const char *path = argv[1];
    std::string group = argc > 2 && *argv[2] ? argv[2] : "NEW";
    bool old = group == "OLD";
    int users = old ? 3 : group == "NEW" ? 40 : 10;
    const config_bstyle style = {
        CONFIG_BSTYLE_BACKUP | CONFIG_BSTYLE_VERSION, 0, 0, "usb", path, 209, nullptr, nullptr};
    config_setbstyle(&style);
    PORTCONF_root root{};
    PORTCONF_varload(path, &root);
    if (PORTCONF_varinit(&root) != 0)
        return 1;
    PORTCONF_usbhost *host = root.usbhost;
    str___set_text(&host->samba_server_workgroup, group.c_str(), "saver", __LINE__);
    PORTCONF_storage_user_free(&host->users);
    PORTCONF_storage_user **tail = &host->users;
    for (int i = 0; i < users; ++i) {
        *tail = PORTCONF_storage_user_alloc();
        if (!*tail)
            return 1;
        str___set_text(&(*tail)->name, ((old ? "old" : "new") + std::to_string(i)).c_str(), "saver",
                       __LINE__);
        (*tail)->UserID = static_cast<unsigned>(i + 1);
        tail = &(*tail)->next;
    }
    int rc = PORTCONF_varsave(path, &root);
    PORTCONF_varfree(&root);
    return rc == 0 ? 0 : 1;
}
