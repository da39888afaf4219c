// Fuzz target: a device file's contents read by usbdev_Open on the simulated
// usbfs. Whatever the bytes, the open either hands over whole descriptors or
// fails with nothing left open or allocated.
#include <usbfs/sim.h>
#include <vekcsock/slab.h>

#include <unistd.h>

#include <cstdlib>
#include <string>

#include "usbwrap.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const char path[] = "/proc/bus/usb/009/001";
    usbfs_sim::Model m;
    m.descriptors.assign(reinterpret_cast<const char *>(data), size);
    usbfs_sim::set(path, m);
    uint8_t dd[18];
    uint8_t **configs = nullptr;
    int fd = usbdev_Open(path, dd, &configs);
    if (fd >= 0) {
        if (!configs)
            std::abort();
        size_t at = 18;
        for (unsigned i = 0; i < dd[17]; ++i) {
            if (!configs[i])
                std::abort();
            size_t total = configs[i][2] | (configs[i][3] << 8);
            if (total < 9 || at + total > size)
                std::abort();
            at += total;
        }
        if (configs[dd[17]])
            std::abort();
        usbdev_FreeConfig(configs);
        close(fd);
    } else if (configs) {
        std::abort();
    }
    if (usbfs_sim::open_files() != 0 || debug_free_handles() != 0)
        std::abort();
    usbfs_sim::clear_log();
    return 0;
}
