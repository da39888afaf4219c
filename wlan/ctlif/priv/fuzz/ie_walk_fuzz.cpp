// Information elements come from the air: the walk must stay inside any
// buffer. Input: the wanted element id, then the element bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "radioctl/radioctl_country.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1 || size > 1 + UINT16_MAX)
        return 0;
    // An exact-size copy, so a read past the end is caught.
    std::vector<uint8_t> buf(data + 1, data + size);
    auto len = static_cast<uint16_t>(buf.size());
    const uint8_t *found = radioctl_get_ie_element(buf.data(), len, data[0]);
    if (found) {
        // The element's header and all of its data lie inside the buffer.
        if (found < buf.data() + 2 || found > buf.data() + len || found[-2] != data[0] ||
            found + found[-1] > buf.data() + len)
            std::abort();
    }
    char cc[2];
    uint8_t environment;
    if (radioctl_get_cc_from_ie(buf.data(), len, cc, &environment) == 0) {
        const uint8_t *country = radioctl_get_ie_element(buf.data(), len, RADIOCTL_IE_ID_COUNTRY);
        if (!country || country[-1] < 3 || cc[0] != static_cast<char>(country[0]) ||
            environment != country[2])
            std::abort();
    }
    return 0;
}
