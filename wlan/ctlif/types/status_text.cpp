// Texts of the status words.
#include <radioctl/radioctl_types.h>

#include <cstring>

extern "C" {

const char *radioctl_str_status(radioctl_status_t status) {
    switch (static_cast<uint32_t>(status)) {
    case 0: return "SUCCESS";
    case 1: return "FINISHED";
    case 2: return "PENDING";
    case 3: return "READY";
    case 4: return "CANCELED";
    case 5: return "TIMEOUT";
    case 0x80000001u: return "FAIL_GENERAL";
    case 0x80000002u: return "FAIL_NOT_SUPPORTED";
    case 0x80000003u: return "FAIL_NOT_APPLICABLE";
    case 0x80000004u: return "FAIL_SUBORDINATED";
    case 0x80000007u: return "FAIL_PARSING";
    default: break;
    }
    // Negated in unsigned arithmetic: the most negative word stays itself instead
    // of overflowing, and gets the system's text for an unknown error number.
    uint32_t negated = 0u - static_cast<uint32_t>(status);
    int errnum;
    std::memcpy(&errnum, &negated, sizeof errnum);
    // strerror's own buffer for unknown numbers is replaced by the next call, so
    // two texts in one log line would clash: each call gets its own slot of a
    // small per-thread ring (known numbers come back as the system's constants).
    constexpr size_t kSlots = 8;
    static thread_local char slots[kSlots][64];
    static thread_local unsigned next = 0;
    char *slot = slots[next++ % kSlots];
    return strerror_r(errnum, slot, sizeof slots[0]);
}

} // extern "C"
