// The worse of two status words.
#include "radioctl/radioctl_priv_rpc.h"

namespace {
// Best first; a status not listed ranks below all of them.
constexpr radioctl_status_t kRanking[] = {
    RADIOCTL_STATUS_SUCCESS,
    RADIOCTL_STATUS_PENDING,
    RADIOCTL_STATUS_FINISHED,
    RADIOCTL_STATUS_READY,
    RADIOCTL_STATUS_CANCELED,
    -16,
    -11,
    RADIOCTL_STATUS_FAIL_NOT_APPLICABLE,
    RADIOCTL_STATUS_TIMEOUT,
};
} // namespace

extern "C" radioctl_status_t radioctl_get_worse_status(radioctl_status_t a, radioctl_status_t b) {
    for (radioctl_status_t s : kRanking) {
        if (a == s)
            return b;
        if (b == s)
            return a;
    }
    return a;
}
