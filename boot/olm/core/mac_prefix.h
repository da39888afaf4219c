// The default MAC address: the maker's three-byte prefix, a build setting
// (OLM_MAC_PREFIX, see the README), followed by FF:FF:01.
#ifndef OLM_CORE_MAC_PREFIX_H
#define OLM_CORE_MAC_PREFIX_H

#include <stdint.h>

#ifndef OLM_MAC_PREFIX
#error "OLM_MAC_PREFIX (the default MAC address's prefix, a 24-bit number) is set by the build"
#endif
static_assert(OLM_MAC_PREFIX >= 0 && OLM_MAC_PREFIX <= 0xFFFFFF);

namespace olm {

constexpr uint8_t default_mac[6] = {
    uint8_t(OLM_MAC_PREFIX >> 16),
    uint8_t(OLM_MAC_PREFIX >> 8),
    uint8_t(OLM_MAC_PREFIX),
    0xFF,
    0xFF,
    0x01,
};

// Six colon-separated pairs of capital hexadecimal digits.
struct MacText {
    char text[18];
};

constexpr MacText mac_text(const uint8_t (&mac)[6]) {
    MacText t{};
    const char *digits = "0123456789ABCDEF";
    for (int i = 0; i < 6; i++) {
        t.text[3 * i] = digits[mac[i] >> 4];
        t.text[3 * i + 1] = digits[mac[i] & 15];
        t.text[3 * i + 2] = i < 5 ? ':' : 0;
    }
    return t;
}

constexpr MacText default_mac_text = mac_text(default_mac);

} // namespace olm

#endif
