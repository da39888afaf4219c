// MAC addresses and UUIDs as texts from peers and configuration: an accepted
// text must print back to the same bytes.
#include <radioctl/radioctl_str.h>

#include <cstdint>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // The parsers see the text up to its first zero byte.
    std::string text(reinterpret_cast<const char *>(data), size);
    text.resize(std::strlen(text.c_str()));
    uint8_t mac[RADIOCTL_MAC_ADDR_LEN], again[RADIOCTL_MAC_ADDR_LEN];
    if (radioctl_mac_from_str(text.c_str(), mac)) {
        if (!radioctl_mac_from_str(radioctl_str_mac(mac), again) ||
            std::memcmp(mac, again, sizeof mac))
            __builtin_trap();
    }
    uint8_t uuid[RADIOCTL_UUID_LEN], uuid_again[RADIOCTL_UUID_LEN];
    if (radioctl_uuid_from_str(text.c_str(), uuid)) {
        // Only the exact 36-character form is accepted.
        if (text.size() != 36)
            __builtin_trap();
        if (!radioctl_uuid_from_str(radioctl_str_uuid(uuid), uuid_again) ||
            std::memcmp(uuid, uuid_again, sizeof uuid))
            __builtin_trap();
    }
    return 0;
}
