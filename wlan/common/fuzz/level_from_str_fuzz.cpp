// Log level texts as the control interface hands them in.
#include <cstdint>
#include <string>

#include "radiodcommon/sysprt.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string text(reinterpret_cast<const char *>(data), size);
    int8_t level = 0;
    if (sysprt_level_from_str(text.c_str(), &level) == 1 && (level < -1 || level > 3))
        __builtin_trap();
    return 0;
}
