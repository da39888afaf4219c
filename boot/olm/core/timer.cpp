// Timers and the error display (console text, prompt, LED pattern).
#include "core/loader.h"
#include "core/queue.h"
#include "core/rt.h"

#include "board/board.h"

namespace olm {
namespace {

uint32_t shown_error;
uint32_t pending_error;
uint32_t blink_counter;

constexpr const char *error_texts[] = {
    "FIRMWARE_CHECK_SUM",
    "FIRMWARE_ILLEGAL_CONFIG",
    "no Config - USING Defaultconfig!",
    "IP_NO_ADDRESS found",
};

} // namespace

const char *error_text(uint32_t code) {
    if (code < 1 || code > 8)
        return "UNKNOWN_ERROR";
    return error_texts[(code + 1) / 2 - 1];
}

void error_set_pending(uint32_t code) { pending_error = code; }

uint32_t error_pending() { return pending_error; }

void show_error(uint32_t code) {
    shown_error = code;
    const char *text = error_text(code);
    printf("\n<ERROR: %s>\n", text);
    snprintf(loader_state.prompt, sizeof loader_state.prompt, "<ERROR: %s", text);
}

void timer_init() {
    timer_Queue = {};
    shown_error = 0;
    blink_counter = 0;
}

uint32_t timer_now_ms() { return timer_ms(); }

// Due once its time is earlier than now, by the signed difference, so that
// a due time past the wrap of the 32-bit clock is still in the future.
bool timer_due(uint32_t due, uint32_t now) { return static_cast<int32_t>(due - now) < 0; }

void timer_post(uintptr_t param, uint16_t code, uint32_t due) {
    msg_buffer *b = Dequeue(&free_Queue);
    b->code = code;
    b->param = param;
    b->due = due;
    b->return_queue = &timer_Queue;
    Enqueue(&timer_Queue, b);
}

uint32_t timer_cancel(uint16_t code) {
    uint16_t n = timer_Queue.count;
    for (uint16_t i = 0; i < n; i++) {
        msg_buffer *b = Dequeue(&timer_Queue);
        if (b->code == code) {
            Enqueue(&free_Queue, b);
            return 0;
        }
        Enqueue(&timer_Queue, b);
    }
    return TIMER_NOT_FOUND;
}

bool error_display_fired(msg_buffer *b, uint32_t now) {
    if (b->code == TIMER_ERROR_BLINK) {
        if (!pending_error) {
            led_toggle(0x01);
            b->due = now + 1000;
            return true;
        }
        // Given back before the pause timer takes one, so that the display
        // starts even when this was the last buffer.
        led_set(0x01, 0);
        Enqueue(&free_Queue, b);
        timer_post(0, TIMER_ERROR_PAUSE, now + 750);
        show_error(pending_error);
        return false;
    }
    uint32_t c = blink_counter++;
    uint32_t delay = 750;
    if (c == pending_error) {
        blink_counter = 0;
        delay = 3000;
    }
    led_toggle(0x02);
    b->due = now + delay;
    if (pending_error != shown_error)
        show_error(pending_error);
    return true;
}

} // namespace olm
