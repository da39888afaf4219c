// Board functions of the simulated board: its variant, the halt and the
// kernel entry.
#include <stdio.h>

#include "board/board.h"
#include "board/sim/sim.h"
#include "core/loader.h"

namespace olm::sim {
namespace {

BoardVariant variant = {236, 0};

} // namespace

void board_set_variant(uint32_t hw, uint32_t sub) {
    variant = {hw, sub};
    leds_wire(hw, sub);
}

} // namespace olm::sim

namespace olm {

// The simulated board tells the loader its variant.
BoardVariant board_variant() { return sim::variant; }

void board_halt() { sim::exit_with(sim::EXIT_HALT, "halted"); }

} // namespace olm

extern "C" void kernel_call(uint32_t entry, uint32_t dtb) {
    char why[80];
    ::snprintf(why, sizeof why, "kernel entered at 0x%08x with device tree 0x%08x", entry, dtb);
    olm::sim::exit_with(olm::sim::EXIT_KERNEL, why);
}
