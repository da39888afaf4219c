// The autoload: armed at start-up, cancelled by the first line end typed.
#include "start/autoload.h"

#include "core/errno.h"
#include "core/loader.h"
#include "core/queue.h"
#include "core/rt.h"
#include "store/env.h"

namespace olm {
namespace {

bool cancel_armed;

} // namespace

void autoload_arm() {
    if (const char *autoload = sys_getenv("autoload"))
        if (autoload[0] == 'y' || autoload[0] == 'j')
            timer_post(0, TIMER_AUTOBOOT, timer_now_ms() + AUTOBOOT_DELAY_MS);
}

void autoload_listen() { cancel_armed = true; }

void autoload_console_char(int c) {
    if (cancel_armed && (c == '\r' || c == '\n')) {
        timer_cancel(TIMER_AUTOBOOT);
        cancel_armed = false;
    }
}

} // namespace olm
