// The walk over a buffer of 802.11 information elements (from the air: every
// length is checked against what is left).
#include <cstdint>

#include <radiodcommon/sysprt.h>

#include "radioctl/radioctl_country.h"

namespace {

// The data of the first element with that id and its length, or NULL.
const uint8_t *find_element(const uint8_t *buf, uint16_t len, uint8_t id, uint8_t *data_len) {
    uint32_t left = len;
    while (left >= 2) {
        uint8_t eid = buf[0];
        uint32_t size = 2u + buf[1];
        if (size > left)
            return nullptr;
        if (eid == id) {
            *data_len = buf[1];
            return buf + 2;
        }
        buf += size;
        left -= size;
    }
    return nullptr;
}

} // namespace

extern "C" {

const uint8_t *radioctl_get_ie_element(const uint8_t *buf, uint16_t len, uint8_t id) {
    if (!buf) {
        sysprt_err(nullptr, "Invalid NULL pointer");
        return nullptr;
    }
    uint8_t data_len;
    return find_element(buf, len, id, &data_len);
}

int radioctl_get_cc_from_ie(const uint8_t *buf, uint16_t len, char cc[2], uint8_t *environment) {
    if (!buf || !cc || !environment) {
        sysprt_err(nullptr, "Invalid NULL pointer");
        return -1;
    }
    uint8_t data_len = 0;
    const uint8_t *data = find_element(buf, len, RADIOCTL_IE_ID_COUNTRY, &data_len);
    // Two country characters and the environment byte, all inside the element.
    if (!data || data_len < 3)
        return -1;
    cc[0] = static_cast<char>(data[0]);
    cc[1] = static_cast<char>(data[1]);
    *environment = data[2];
    return 0;
}

} // extern "C"
