// Internal pieces shared by the event manager and the work items.
#pragma once

#include <sys/types.h>

#include "radiodcommon/fd_mgr.h"

namespace rdc {

// A queue's wake-up socket: an unconnected UDP socket, always writable, so
// one write request makes the host call the queue's write callback in its
// next pass. Nothing is ever sent or received on it.
struct WakeupSocket {
    int fd = -1;
    dev_t dev = 0;
    ino_t ino = 0;
};

// Opens one and adds it to the host with only a write and a close callback.
// On failure fd is -1 and *socket_errno tells why: the errno of socket(), or
// 0 when the host refused it (the socket is then closed).
WakeupSocket add_wakeup_socket(const char *name, fd_mgr_callback write_cb, fd_mgr_callback close_cb,
                               int *socket_errno);

// Closes the socket when its descriptor still names it: one that was closed
// behind its owner's back may since name something else.
void close_wakeup_socket(const WakeupSocket &s);

} // namespace rdc
