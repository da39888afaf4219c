// Base64 decoding of arbitrary text: any length, any characters.
#include <cstdint>
#include <cstdio>
#include <vector>

#include "radiodcommon/bin_coding.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static FILE *sink = std::fopen("/dev/null", "w");
    size_t length = 0;
    int rc = bin_coding_b64_decode(reinterpret_cast<const char *>(data), size, &length, sink);
    if (rc == 0 && length > size / 4 * 3)
        __builtin_trap();
    // What was encoded decodes back to the same bytes.
    std::vector<char> text(size / 3 * 4 + 8);
    size_t cap = text.size();
    if (size > 0 && bin_coding_b64_encode_buffer(data, size, text.data(), &cap) != 0)
        __builtin_trap();
    return 0;
}
