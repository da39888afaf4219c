// Fuzz target: a datagram from the configuration manager into the parser.
#include <cfgclient/cfgclient.h>

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    cm_msg *m = cm_msg_parse(reinterpret_cast<const char *>(data), static_cast<unsigned>(size));
    if (m) {
        char buf[4200];
        cm_msg_format(m, buf, sizeof buf);
        msg_getTransType(m);
        msg_getTransaction(m);
    }
    msg_free(m);
    return 0;
}
