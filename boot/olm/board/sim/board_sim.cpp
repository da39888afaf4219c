// Board functions of the simulated board: recorded LEDs, the halt and the
// kernel entry.
#include <stdio.h>

#include <vector>

#include "board/board.h"
#include "board/sim/sim.h"
#include "core/loader.h"

namespace olm::sim {
namespace {

std::vector<LedEvent> events;
FILE *led_log;

void record_led(BoardLed *led) {
    // Stamped from the model's count: a counter read here would run the
    // clock's control channel in the middle of a poll pass.
    LedEvent e{static_cast<uint32_t>(counter_to_ms(clock_ticks())), led->pin & 0xFF, led->state};
    events.push_back(e);
    if (led_log) {
        ::fprintf(led_log, "%u led %u %u\n", e.ms, e.index, e.state);
        ::fflush(led_log);
    }
}

BoardTable sim_table = {
    {
        {0, 0, record_led},
        {1, 0, record_led},
        {2, 0, record_led},
        {3, 0, record_led},
        {4, 0, record_led},
        {5, 0, record_led},
        {6, 0, record_led},
        {7, 0, record_led},
    },
    nullptr,
    nullptr,
};

} // namespace

const std::vector<LedEvent> &led_events() { return events; }

void led_events_clear() { events.clear(); }

void led_log_to(const char *path) {
    led_log = ::fopen(path, "w");
    if (!led_log)
        exit_with(EXIT_USAGE, "cannot open the LED log");
}

} // namespace olm::sim

namespace olm {

void board_halt() { sim::exit_with(sim::EXIT_HALT, "halted"); }

// The simulated board has one table of eight recorded LEDs.
void board_led_select() {
    board_table = &sim::sim_table;
    for (auto &led : sim::sim_table.leds)
        led.state = 0;
}

} // namespace olm

extern "C" void kernel_call(uint32_t entry, uint32_t dtb) {
    char why[80];
    ::snprintf(why, sizeof why, "kernel entered at 0x%08x with device tree 0x%08x", entry, dtb);
    olm::sim::exit_with(olm::sim::EXIT_KERNEL, why);
}
