#include "sniff.h"

#include <algorithm>
#include <array>
#include <cctype>

namespace picsniff {

Format classify(std::span<const uint8_t> head) {
    constexpr std::array<uint8_t, 8> kPng = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
    const size_t n = head.size();
    if (n >= 2 && head[0] == 0xFF && head[1] == 0xD8)
        return Jpeg;
    if (n >= kPng.size() && std::equal(kPng.begin(), kPng.end(), head.begin()))
        return Png;
    if (n >= 6 && head[0] == 'G' && head[1] == 'I' && head[2] == 'F')
        return Gif;
    // isspace takes an unsigned char value: a byte of 0x80 or more is no
    // negative index.
    if (n >= 3 && head[0] == 'P' && head[1] == '4' &&
        std::isspace(static_cast<unsigned char>(head[2])))
        return Pbm;
    return Unknown;
}

} // namespace picsniff
