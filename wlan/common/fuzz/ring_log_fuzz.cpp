// Ring-log copy of arbitrary file contents: any bytes, lines of any length,
// markers anywhere. Everything but the first marker line comes out, once.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <unistd.h>

#include "radiodcommon/sanity_chk.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static std::string path = [] {
        char name[] = "/tmp/ring_log_fuzz.XXXXXX";
        int fd = ::mkstemp(name);
        if (fd < 0)
            std::abort();
        ::close(fd);
        std::atexit([] { ::unlink(path.c_str()); });
        return std::string(name);
    }();
    std::FILE *in = std::fopen(path.c_str(), "w");
    if (size)
        std::fwrite(data, 1, size, in);
    std::fclose(in);
    std::FILE *out = std::tmpfile();
    size_t n = sanity_chk_log_to_report(out, path.c_str());
    long written = std::ftell(out);
    std::fclose(out);
    // A NUL ends a piece early, so the count is only bounded by the input.
    if (n > size || written < 0 || static_cast<size_t>(written) != n)
        __builtin_trap();
    return 0;
}
