// A client handle of the radioctl library served the way a client's loop
// serves it, for tests against radiod_sim.
#pragma once

#include <sys/select.h>

#include <radioctl/radioctl_client.h>

namespace radiod_sim_test {

// Passes of up to 100 ms until done() or passes run out; the last action's
// result (one that is not 0 ends the passes, as does a failed radioctl_get_fds).
template <class Done>
int drive_handle(radioctl_handle *h, Done done, int passes = 50) {
    int r = 0;
    for (int i = 0; i < passes && !done(); ++i) {
        fd_set rs, ws, es;
        FD_ZERO(&rs);
        FD_ZERO(&ws);
        FD_ZERO(&es);
        int hi = -1;
        if ((r = radioctl_get_fds(h, &rs, &ws, &es, &hi)) != 0)
            return r;
        timeval tv{0, 100000};
        if (select(hi + 1, &rs, &ws, &es, &tv) > 0 &&
            (r = radioctl_handle_action(h, &rs, &ws, &es)) != 0)
            return r;
    }
    return r;
}

} // namespace radiod_sim_test
