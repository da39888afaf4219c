// Frames from the UPnP server or its peers: decoded until the bytes run out
// or stop being frames; every decoded frame encodes back to the same bytes.
#include "wire.h"

#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    while (size > 0) {
        upnpwire::Fields f;
        long n = upnpwire::decode(data, size, f);
        if (n <= 0)
            break;
        if (static_cast<size_t>(n) > size || f.empty())
            std::abort();
        std::string again = upnpwire::encode(f);
        if (again.size() != static_cast<size_t>(n) || std::memcmp(again.data(), data, again.size()))
            std::abort();
        data += n;
        size -= static_cast<size_t>(n);
    }
    return 0;
}
