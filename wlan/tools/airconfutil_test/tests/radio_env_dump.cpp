// Writes the raw radio environment buffer of an interface to a file, for the
// independent reader in radio_env_reader.py.
//   radio_env_dump IFACE FILE
#include <cstdio>
#include <vector>

#include <airconf/airconf.h>

int main(int argc, char **argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: radio_env_dump IFACE FILE\n");
        return 2;
    }
    wlan_airconfutil_init();
    uint32_t size = 0;
    int r = wlan_airconfutil_get_radio_env(argv[1], nullptr, &size);
    if (r != 4) {
        std::fprintf(stderr, "size query gave %d\n", r);
        return 1;
    }
    std::vector<unsigned char> buf(size);
    r = wlan_airconfutil_get_radio_env(argv[1], buf.data(), &size);
    wlan_airconfutil_deinit();
    if (r != 0) {
        std::fprintf(stderr, "report gave %d\n", r);
        return 1;
    }
    std::FILE *f = std::fopen(argv[2], "wb");
    if (!f || std::fwrite(buf.data(), 1, size, f) != size || std::fclose(f) != 0) {
        std::fprintf(stderr, "cannot write %s\n", argv[2]);
        return 1;
    }
    return 0;
}
