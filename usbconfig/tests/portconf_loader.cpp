// Test helper: one load of the process's configuration as a process, so a
// test sees its file accesses (strace) and starts each run with the UserID
// candidate of a new process.
//   portconf_loader load|localize|raw|available [save]
// prints "rc=<result>", then for a loaded configuration "workgroup=<text>"
// ("-" for none); with save it saves and prints "save=<result>".
#include <portconf/usb_config.h>

#include <cstdio>
#include <cstring>
#include <string_view>

int main(int argc, char **argv) {
    if (argc < 2)
        return 2;
    std::string_view what = argv[1];
    bool save = argc > 2 && std::strcmp(argv[2], "save") == 0;
    int rc;
    if (what == "load")
        rc = load_usb_config_without_localize();
    else if (what == "localize")
        rc = load_usb_config();
    else if (what == "raw")
        rc = load_usb_config_raw();
    else if (what == "available")
        rc = isfileavailable_usb_config();
    else
        return 2;
    std::printf("rc=%d\n", rc);
    if (what != "available") {
        const PORTCONF_usbhost *host = PORTCONF_config.usbhost;
        const char *group = host ? host->samba_server_workgroup : nullptr;
        std::printf("workgroup=%s\n", group ? group : "-");
    }
    if (save)
        std::printf("save=%d\n", save_usb_config());
    free_usb_config();
    return 0;
}
