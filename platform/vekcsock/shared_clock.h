// The clock shared across processes for tests: one page in a file that the
// environment variable VEKCSOCK_TEST_CLOCK names. The test that made it (the
// stepper) moves the clock; every other process that finds the variable reads
// its time from the page, and processes that run a loop report there when they
// have nothing left to do at the current time, so the stepper can move on.
#pragma once

#include <poll.h>

#include <cstdint>

namespace vekcsock::shared_clock {

constexpr const char *kEnv = "VEKCSOCK_TEST_CLOCK";
constexpr const char *kIdleEnv = "VEKCSOCK_TEST_CLOCK_IDLE_MS";

// True when this process reads a shared clock (stepper or follower).
bool active();
uint64_t now_ns();
// True when this process follows a shared clock and so takes part in settling.
bool participant();

// One pass of a participant around its poll(): begin before computing the
// wait (the generation seen), busy right after poll() when anything happened,
// end after the pass with its next due time (UINT64_MAX: none).
uint64_t begin();
// How long one poll may wait, in ms (a stepped clock wakes nobody).
int slice_ms();
void busy();
void end(bool activity, uint64_t gen, uint64_t next_due_ns);

// poll() for processes without the loop (simulators): plain poll() unless the
// process follows a shared clock.
int poll_participant(pollfd *fds, nfds_t nfds, int timeout_ms);

// Stepper side.
int share(const char *path, uint64_t start_ns);
void unshare();
bool stepper();
void step(uint64_t ns);
// Waits until at least loops participants are alive and each has been idle
// since now; the earliest next due time among them. Negative errno on failure.
int64_t settle(unsigned loops, int timeout_ms, uint64_t *next_due_ns);
int64_t advance(uint64_t ns, unsigned loops, int timeout_ms);
unsigned live_participants();

} // namespace vekcsock::shared_clock
