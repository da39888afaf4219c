// Linked into every fuzz binary: the system's loggers write to a sink that
// discards, so that a long run spends its time in the parsers, not in writing
// error lines. Each switch is reached through a weak reference: a target that
// does not link the logger's library has nothing to quiet.
#include <cstddef>

extern "C" {
void clogmod_test_log_discard(int on) __attribute__((weak)); // clogmod: no line at all
void sysprt_test_discard(int on) __attribute__((weak)); // sysprt: sink and console
void lumo_log_discard(int on) __attribute__((weak)); // the remoting engine
}

namespace {

struct Quiet {
    Quiet() {
        if (clogmod_test_log_discard)
            clogmod_test_log_discard(1);
        if (sysprt_test_discard)
            sysprt_test_discard(1);
        if (lumo_log_discard)
            lumo_log_discard(1);
    }
} quiet;

} // namespace
