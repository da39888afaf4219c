// olm_tcp_echo's owner: on TCP port 7007 every byte received is sent back,
// and the receive window is given back once it is; a closed connection
// leaves the port listening again. It runs in the loader's poll loop, as
// the recovery services' tasks would.
#include "board/sim/sim.h"
#include "core/rt.h"
#include "net/tcp.h"

namespace {

using namespace olm;

constexpr uint16_t ECHO_PORT = 7007;

tcp_block echo_block;
msg_queue echo_Queue;
msg_buffer *pending; // data not yet all taken by tcp_send
uint32_t pending_done;
bool listening;
unsigned closed; // connections so far

void give_back(msg_buffer *m) { Enqueue(&tcp_Queue, m); }

// False while data is still waiting for the send window.
bool send_pending() {
    if (!pending)
        return true;
    int32_t n =
        tcp_send(&echo_block, pending->data + pending_done, pending->data_length - pending_done);
    if (n >= 0)
        pending_done += uint32_t(n);
    if (n < 0 || pending_done == pending->data_length) {
        give_back(pending);
        pending = nullptr;
        return true;
    }
    return false;
}

void echo_poll() {
    if (!listening) {
        tcp_listen(&echo_block, ECHO_PORT, &echo_Queue);
        listening = true;
    }
    if (!send_pending())
        return;
    while (msg_buffer *m = Dequeue(&echo_Queue)) {
        switch (m->code) {
        case MSG_TCP_DATA:
            pending = m;
            pending_done = 0;
            if (!send_pending())
                return;
            break;
        case MSG_TCP_CLOSED:
            Enqueue(&free_Queue, m);
            // Tests compare this across connections: nothing may be lost.
            olm::printf("<echo closed %u, %u buffers free>\n", ++closed,
                        unsigned(free_Queue.count));
            tcp_listen(&echo_block, ECHO_PORT, &echo_Queue);
            break;
        default: Enqueue(&free_Queue, m); break;
        }
    }
}

} // namespace

void tcp_echo_install() { olm::sim::console_at_each_poll(echo_poll); }
