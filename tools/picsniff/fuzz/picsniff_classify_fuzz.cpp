// The signature tests over a file's leading bytes, for any bytes.
#include <cstdint>
#include <vector>

#include "sniff.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    size_t n = size < picsniff::kHeadSize ? size : picsniff::kHeadSize;
    std::vector<uint8_t> head(data, data + n); // exactly what was read
    unsigned f = picsniff::classify(head);
    if (f > picsniff::Pbm)
        __builtin_trap();
    return 0;
}
