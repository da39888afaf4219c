// The 48 MHz global counter: host monotonic time, or a virtual count that
// tests step (in process, or over the control channel).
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
std::string control_line;

uint64_t host_ns()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

void control_command(const std::string &line)
{
    if (line.empty())
        return;
    if (line[0] == '+') {
        virtual_ticks += strtoull(line.c_str() + 1, nullptr, 10) * TICKS_PER_MS;
    } else if (line[0] == '?') {
        console_flush();
        char reply[128];
        int n = ::snprintf(reply, sizeof reply, "clock %llu rx %llu tx %llu\n",
                           static_cast<unsigned long long>(virtual_ticks),
                           static_cast<unsigned long long>(console_rx_taken()),
                           static_cast<unsigned long long>(console_tx_count()));
        if (write(control_fd, reply, static_cast<size_t>(n)) != n)
            control_fd = -1;
    }
}

void poll_control()
{
    if (control_fd < 0)
        return;
    char buf[256];
    for (;;) {
        ssize_t n = read(control_fd, buf, sizeof buf);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
            control_fd = -1;
            return;
        }
        if (n < 0)
            return;
        for (ssize_t i = 0; i < n; i++) {
            if (buf[i] == '\n') {
                control_command(control_line);
                control_line.clear();
            } else {
                control_line += buf[i];
            }
        }
    }
}

} // namespace

void clock_use_host()
{
    virtual_clock = false;
    host_start_ns = host_ns();
}

void clock_use_virtual(uint64_t start_ticks)
{
    virtual_clock = true;
    virtual_ticks = start_ticks;
}

void clock_set_auto_step(uint64_t ticks_per_read)
{
    auto_step = ticks_per_read;
}

void clock_advance_ticks(uint64_t ticks)
{
    virtual_ticks += ticks;
}

uint64_t clock_ticks()
{
    if (!virtual_clock)
        return (host_ns() - host_start_ns) * 48 / 1000;
    return virtual_ticks;
}

void clock_set_control_fd(int fd)
{
    control_fd = fd;
    if (fd >= 0)
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

int clock_control_fd()
{
    return control_fd;
}

uint32_t clock_read(uint32_t addr)
{
    if (virtual_clock && addr == GCNT_LOW) {
        poll_control();
        virtual_ticks += auto_step;
    }
    uint64_t t = clock_ticks();
    return addr == GCNT_LOW ? static_cast<uint32_t>(t) : static_cast<uint32_t>(t >> 32);
}

} // namespace olm::sim
