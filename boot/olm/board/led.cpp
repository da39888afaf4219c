// LEDs through the selected board table.
#include "board/board.h"

namespace olm {

BoardTable *board_table;
uint32_t board_hw_revision;

void led_set(uint32_t mask, uint32_t mode) {
    BoardTable *t = board_table;
    if (!t)
        return;
    if (mask == 0xFF && board_hw_revision == 235)
        mask = 0x01;
    for (unsigned i = 0; i < 8; i++) {
        if (!(mask & (1u << i)) || !t->leds[i].set)
            continue;
        BoardLed *led = &t->leds[i];
        led->state = mode == 2 ? !led->state : (mode ? 1 : 0);
        led->set(led);
    }
}

void led_toggle(uint32_t mask) { led_set(mask, 2); }

} // namespace olm
