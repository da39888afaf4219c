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
#include "core/queue.h"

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

void control_command(const std::string &line) {
    if (line.empty())
        return;
    if (line[0] == '+') {
        virtual_ticks += strtoull(line.c_str() + 1, nullptr, 10) * TICKS_PER_MS;
        return;
    }
    if (line[0] != '?')
        return;
    console_flush();
    char reply[160];
    int n = ::snprintf(reply, sizeof reply, "clock %llu rx %llu tx %llu free %u lowest %u\n",
                       static_cast<unsigned long long>(virtual_ticks),
                       static_cast<unsigned long long>(console_rx_taken()),
                       static_cast<unsigned long long>(console_tx_count()),
                       unsigned(queue_free_count()), unsigned(queue_free_lowest()));
    if (write(control_fd, reply, static_cast<size_t>(n)) != n)
        control_fd = -1;
}

// Takes the commands that have come, in order, up to a report request:
// with `report` (the console's poll) it answers that one and stops there,
// without, the request and all behind it wait. A report is thus given once
// per poll pass at most, at the same place in the pass: a counter read can
// come anywhere, several times a pass (every timer_ms, every busy wait of a
// driver), and two answers given in one pass would tell a peer nothing.
void poll_control(bool report) {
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
        std::string line = control_in.substr(start, nl - start);
        bool request = !line.empty() && line[0] == '?';
        if (request && !report)
            break;
        control_command(line);
        start = nl + 1;
        if (request)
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

void clock_console_poll() {
    if (virtual_clock)
        poll_control(true);
}

uint64_t clock_us() { return clock_ticks() / TICKS_PER_US; }

void clock_note_bus_access() { bus_accesses++; }

uint32_t clock_read(uint32_t addr) {
    if (virtual_clock && addr == GCNT_LOW) {
        if (accesses_at_last_read == bus_accesses) {
            // Nothing else happened since the last read: the loader waits.
            virtual_ticks += TICKS_PER_US;
        } else {
            poll_control(false);
            accesses_at_last_read = bus_accesses;
        }
        virtual_ticks += auto_step;
    }
    uint64_t t = clock_ticks();
    return addr == GCNT_LOW ? static_cast<uint32_t>(t) : static_cast<uint32_t>(t >> 32);
}

} // namespace olm::sim
