/* Test hooks of libvekcsock: read what the library holds and steer it. The
 * system's own code never calls these; tests of every deliverable may. */
#ifndef VEKCSOCK_TEST_H
#define VEKCSOCK_TEST_H

#include <stddef.h>
#include <stdint.h>

#include <vekcsock/api.h>

VEKCSOCK_BEGIN_DECLS

/* Allocator. Live blocks made under tag (compared by content; NULL: all). */
VEKCSOCK_API long slab_test_live_count(const char *tag);
/* Makes the n-th allocation call from now fail once (1: the next one); 0 turns
 * the switch off. Every slab_d* call counts, also those made inside the library. */
VEKCSOCK_API void slab_test_fail_nth(unsigned long n);
/* 1 while an armed failure has not been reached yet. */
VEKCSOCK_API int slab_test_fail_pending(void);

/* Error log buffer: every line the library wrote, oldest first (the oldest
 * lines are dropped beyond 256 KiB). get copies up to size - 1 bytes with a
 * NUL and returns the full length. */
VEKCSOCK_API size_t clogmod_test_log_get(char *buf, size_t size);
VEKCSOCK_API int clogmod_test_log_contains(const char *text);
VEKCSOCK_API void clogmod_test_log_clear(void);
/* Fuzz binaries: with on set, every error line is dropped (no output, not
 * kept in the buffer); off goes back to normal. */
VEKCSOCK_API void clogmod_test_log_discard(int on);

/* Shared ring buffers, read by name without a handle: the messages still held,
 * oldest first, each ending with a line end. Copies up to size - 1 bytes with
 * a NUL and returns the full length, or -1 when there is no such buffer. */
VEKCSOCK_API long shringbuf_test_read(const char *name, char *buf, size_t size);
/* Removes the named buffer (0, or a negative errno value). */
VEKCSOCK_API int shringbuf_test_remove(const char *name);

/* The loop's clock. install replaces the monotonic clock of every timer with
 * one that stands at start_ms until stepped; restore goes back to the real one.
 * While the test clock is in place, timers never make csock_select() wait for
 * real time (so pass it a bounded timeout). step moves the clock without running anything; run moves it
 * forward ms milliseconds from one due timer to the next, running one
 * csock_select(0) pass at each and one at the end, and returns the number of
 * callbacks run (or -EINVAL without the test clock). */
VEKCSOCK_API void csock_test_clock_install(uint64_t start_ms);
VEKCSOCK_API void csock_test_clock_step(uint64_t ms);
VEKCSOCK_API int csock_test_clock_run(uint64_t ms);
VEKCSOCK_API void csock_test_clock_restore(void);
VEKCSOCK_API uint64_t csock_test_clock_now_ms(void);

/* The clock shared with other processes, for tests that run programs as
 * processes. share makes the clock page at path (standing at start_ms) and
 * sets the environment variable VEKCSOCK_TEST_CLOCK to path, so that every
 * program started afterwards reads its time from the page: the loop's timers,
 * and everything that asks csock_test_clock_now_ms(). The calling process is
 * the stepper: csock_test_clock_step() moves the shared clock. A process that
 * follows the clock and runs the select loop polls in slices of a few real
 * milliseconds and reports when a whole idle window (10 ms, or
 * VEKCSOCK_TEST_CLOCK_IDLE_MS) passed with no descriptor ready and no timer
 * due; programs with a poll loop of their own use csock_test_clock_poll() in
 * place of poll() to report the same way (plain poll() without a shared
 * clock). settle waits until at least loops such processes are alive and each
 * has been idle since the call (0, -ETIMEDOUT after timeout_ms, -EINVAL when
 * this process shares no clock); advance moves the clock ms forward from one
 * due timer of theirs to the next, settling at each, and returns the number
 * of steps. loops counts the processes that report now. unshare ends it. */
VEKCSOCK_API int csock_test_clock_share(const char *path, uint64_t start_ms);
VEKCSOCK_API void csock_test_clock_unshare(void);
VEKCSOCK_API int csock_test_clock_settle(unsigned loops, int timeout_ms);
VEKCSOCK_API int csock_test_clock_advance(uint64_t ms, unsigned loops, int timeout_ms);
VEKCSOCK_API unsigned csock_test_clock_loops(void);
struct pollfd;
VEKCSOCK_API int csock_test_clock_poll(struct pollfd *fds, unsigned long nfds, int timeout_ms);

/* What the loop holds: registered descriptors (including the library's own:
 * endpoints, connections, the process-end pipe), timers that are running, and
 * started processes whose end has not been reported yet. */
VEKCSOCK_API size_t csock_test_watch_count(void);
VEKCSOCK_API size_t ctimer_test_running_count(void);
VEKCSOCK_API size_t cprocess_test_pending_count(void);

VEKCSOCK_END_DECLS

#ifdef __cplusplus
#include <string>

/* C++ conveniences over the calls above. */
inline std::string clogmod_test_log() {
    std::string s(clogmod_test_log_get(nullptr, 0), '\0');
    clogmod_test_log_get(s.data(), s.size() + 1);
    return s;
}

inline std::string shringbuf_test_text(const char *name) {
    long n = shringbuf_test_read(name, nullptr, 0);
    if (n < 0)
        return {};
    std::string s(static_cast<size_t>(n), '\0');
    shringbuf_test_read(name, s.data(), s.size() + 1);
    return s;
}
#endif

#endif
