// The simulated board as at power-on, without a test framework: the update
// campaign's starts and the in-process test fixtures begin from it.
#ifndef OLM_TESTS_SIM_RESET_H
#define OLM_TESTS_SIM_RESET_H

#include "board/board.h"
#include "board/sim/sim.h"
#include "core/loader.h"
#include "core/queue.h"
#include "drivers/serial.h"

// Console in memory, virtual clock, fresh loader state, buffers, queues,
// timers and LEDs.
inline void sim_board_reset() {
    olm::sim::models_reset();
    olm::sim::console_use_memory();
    olm::sim::clock_use_virtual(olm::sim::clock_ticks());
    olm::sim::clock_set_auto_step(0);
    olm::board_timer_init();
    olm::serial_init();
    olm::loader_state = {};
    olm::error_set_pending(0);
    olm::queue_init_buffers();
    olm::timer_init();
    for (olm::msg_queue *q : {&olm::tcp_Queue, &olm::ftp_control_Queue, &olm::flash_Queue})
        *q = {};
    olm::board_led_select();
    olm::sim::led_events_clear();
    olm::sim::console_take_output();
}

#endif
