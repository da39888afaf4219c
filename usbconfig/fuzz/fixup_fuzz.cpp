// Fuzz target: the fix-up and the localizing of whatever a configuration file
// loads as. Each loaded file comes out with its root records, a workgroup of
// at most 15 characters and the current version, and leaves nothing behind.
#include <portconf/usb_config.h>

#include <vekcsock/vekcsock_test.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "../internal.h"

namespace {

struct File {
    int fd = memfd_create("usbcfg", MFD_CLOEXEC);
    std::string path = "/proc/self/fd/" + std::to_string(fd);
    bool put(const void *data, size_t size) {
        return fd >= 0 && ftruncate(fd, 0) == 0 &&
               pwrite(fd, data, size, 0) == static_cast<ssize_t>(size);
    }
};

// At most the characters of a text: the bytes that continue no sequence.
size_t chars(std::string_view s) {
    size_t n = 0;
    for (char c : s)
        n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    return n;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static File in;
    static long baseline = slab_test_live_count(nullptr);
    if (!in.put(data, size))
        return 0;
    PORTCONF_root &root = PORTCONF_config;
    if (portconf::succeeded(PORTCONF_load(in.path.c_str()))) {
        if (portconf::fixup(&root) != 0)
            __builtin_trap();
        if (!root.usbhost || !root.media || !root.webdavclient || !root.internalflash)
            __builtin_trap();
        const char *group = root.usbhost->samba_server_workgroup;
        if (root.usbhost->usbhost_version < 4 || (group && chars(group) > 15))
            __builtin_trap();
        usb_config_localize();
        static std::vector<char> buf(1 << 22);
        outstream *os = outstream_mem(buf.data(), buf.size());
        config_varsave_ostream(PORTCONF_struct, os, &root);
        outstream_close(os);
    }
    free_usb_config();
    if (slab_test_live_count(nullptr) != baseline)
        __builtin_trap();
    return 0;
}
