// Verifying and unpacking a container from outside: any bytes and length.
#include <radiocal/radiocal.h>

#include <cstdint>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // A copy of exactly the input, so that reading past it is caught.
    std::vector<uint8_t> c(data, data + size);
    auto length = static_cast<uint32_t>(size);
    uint32_t len1 = 0, len2 = 0;
    int rc = radiocal_get_unpack_sizes_v1(c.data(), length, &len1, &len2);

    uint32_t h[5];
    uint8_t small1[4], small2[4];
    uint32_t s1 = sizeof small1, s2 = sizeof small2;
    int rc_small = radiocal_unpack_data_from_buffer_v1(c.data(), length, &h[0], &h[1], &h[2], &h[3],
                                                       &h[4], small1, &s1, small2, &s2);
    if (rc != 0) {
        if (rc_small != rc)
            __builtin_trap();
        return 0;
    }
    if (rc_small != 0 && rc_small != -4)
        __builtin_trap();
    if (len1 > size || len2 > size)
        __builtin_trap();

    std::vector<uint8_t> b1(len1), b2(len2);
    s1 = len1;
    s2 = len2;
    if (radiocal_unpack_data_from_buffer_v1(c.data(), length, nullptr, nullptr, nullptr, nullptr,
                                            nullptr, b1.data(), &s1, b2.data(), &s2) != 0 ||
        s1 != len1 || s2 != len2)
        __builtin_trap();
    return 0;
}
