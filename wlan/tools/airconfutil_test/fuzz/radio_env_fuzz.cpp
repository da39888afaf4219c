// The tool's walk of a radio environment buffer on arbitrary bytes.
#include <cstdint>
#include <cstdio>

#include "radio_env_print.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static std::FILE *sink = std::fopen("/dev/null", "w");
    airconfutil::print_radio_env(sink, data, size);
    return 0;
}
