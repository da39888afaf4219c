// The 48 MHz global counter: host monotonic time, or a virtual count that
// tests step (in process, or over the control channel) and that a busy wait
// on the counter moves on.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "board/board.h"
#include "board/sim/sim.h"

namespace olm::sim {
namespace {

bool virtual_clock;
uint64_t host_start_ns;
uint64_t virtual_ticks;
uint64_t auto_step;
int control_fd = -1;
std::string control_in;
// Bus accesses other than counter reads, and their count at the last one.
uint64_t bus_accesses;
uint64_t accesses_at_last_read = UINT64_MAX;

uint64_t host_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

// True when the command was a report request.
bool control_command(const std::string &line) {
    if (line.empty())
        return false;
    if (line[0] == '+') {
        virtual_ticks += strtoull(line.c_str() + 1, nullptr, 10) * TICKS_PER_MS;
        return false;
    }
    if (line[0] != '?')
        return false;
    console_flush();
    char reply[128];
    int n = ::snprintf(reply, sizeof reply, "clock %llu rx %llu tx %llu\n",
                       static_cast<unsigned long long>(virtual_ticks),
                       static_cast<unsigned long long>(console_rx_taken()),
                       static_cast<unsigned long long>(console_tx_count()));
    if (write(control_fd, reply, static_cast<size_t>(n)) != n)
        control_fd = -1;
    return true;
}

// At most one report per counter read: a peer that waits for each answer
// before it asks again then knows the loader has read its clock between
// two answers.
void poll_control() {
    if (control_fd < 0)
        return;
    char buf[256];
    for (;;) {
        ssize_t n = read(control_fd, buf, sizeof buf);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
            control_fd = -1;
            break;
        }
        if (n < 0)
            break;
        control_in.append(buf, static_cast<size_t>(n));
    }
    size_t start = 0;
    for (size_t nl; (nl = control_in.find('\n', start)) != std::string::npos;) {
        bool report = control_command(control_in.substr(start, nl - start));
        start = nl + 1;
        if (report)
            break;
    }
    control_in.erase(0, start);
}

} // namespace

void clock_use_host() {
    virtual_clock = false;
    host_start_ns = host_ns();
}

void clock_use_virtual(uint64_t start_ticks) {
    virtual_clock = true;
    virtual_ticks = start_ticks;
}

void clock_set_auto_step(uint64_t ticks_per_read) { auto_step = ticks_per_read; }

void clock_advance_ticks(uint64_t ticks) { virtual_ticks += ticks; }

uint64_t clock_ticks() {
    if (!virtual_clock)
        return (host_ns() - host_start_ns) * 48 / 1000;
    return virtual_ticks;
}

void clock_set_control_fd(int fd) {
    control_fd = fd;
    if (fd >= 0)
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

int clock_control_fd() { return control_fd; }

uint64_t clock_us() { return clock_ticks() / TICKS_PER_US; }

void clock_note_bus_access() { bus_accesses++; }

uint32_t clock_read(uint32_t addr) {
    if (virtual_clock && addr == GCNT_LOW) {
        if (accesses_at_last_read == bus_accesses) {
            // Nothing else happened since the last read: the loader waits.
            virtual_ticks += TICKS_PER_US;
        } else {
            poll_control();
            accesses_at_last_read = bus_accesses;
        }
        virtual_ticks += auto_step;
    }
    uint64_t t = clock_ticks();
    return addr == GCNT_LOW ? static_cast<uint32_t>(t) : static_cast<uint32_t>(t >> 32);
}

} // namespace olm::sim
