// The timer task: hands each fired timer to the part of the loader it
// belongs to.
#include "start/start.h"

#include "board/board.h"
#include "core/queue.h"
#include "drivers/eth.h"
#include "image/handover.h"
#include "start/autoload.h"

namespace olm {

// Each fired timer is appended once, to the queue its handler leaves in its
// return queue field.
uint32_t timer_task() {
    uint32_t now = timer_now_ms();
    uint16_t n = timer_Queue.count;
    for (uint16_t i = 0; i < n; i++) {
        msg_buffer *b = Dequeue(&timer_Queue);
        if (!b)
            break;
        if (!timer_due(b->due, now)) {
            Enqueue(b->return_queue, b);
            continue;
        }
        switch (b->code) {
        case TIMER_TCP_RETRANSMIT:
        case TIMER_TCP_CLOSE: b->return_queue = &tcp_Queue; break;
        case TIMER_AUTOBOOT:
            gocommand(0);
            b->return_queue = &free_Queue;
            break;
        case TIMER_REBOOT: soc_reset();
        case TIMER_ERROR_BLINK:
        case TIMER_ERROR_PAUSE:
            if (!error_display_fired(b, now))
                continue;
            break;
        case TIMER_AUTOLOAD_ARM:
            timer_cancel(TIMER_AUTOBOOT);
            autoload_arm();
            b->return_queue = &free_Queue;
            break;
        case TIMER_RUN_IMAGE:
        case TIMER_FTP_IDLE: b->return_queue = &ftp_control_Queue; break;
        case TIMER_PERIODIC:
            // Comes back every 1.5 s for as long as the loader runs.
            eth_link_poll();
            b->due = now + 1500;
            break;
        case TIMER_LED:
            led_set(0xFF, 0);
            b->return_queue = &free_Queue;
            break;
        default: break;
        }
        Enqueue(b->return_queue, b);
    }
    return timer_Queue.count;
}

} // namespace olm
