// The poll loop's own tasks; boot_main (core/loader.h, the reset code's
// entry) runs the start-up and then poll_pass forever.
#ifndef OLM_START_START_H
#define OLM_START_START_H

#include <stdint.h>

namespace olm {

// One pass of the poll loop: every task once, in a fixed order.
void poll_pass();
// Hands each fired timer to its owner; the timers still waiting.
uint32_t timer_task();

} // namespace olm

#endif
