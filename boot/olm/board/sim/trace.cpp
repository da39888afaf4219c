// The register trace of the simulated board: every register write and every
// secure call, with the time on the board's counter.
#include <stdio.h>

#include <vector>

#include "board/sim/sim.h"

namespace olm::sim {
namespace {

FILE *trace_file;
bool capturing;
std::vector<RegWrite> captured;

} // namespace

void trace_to(const char *path) {
    trace_file = ::fopen(path, "w");
    if (!trace_file)
        exit_with(EXIT_USAGE, "cannot open the register trace");
    // Lines are complete when a reset or a fault ends the process.
    setvbuf(trace_file, nullptr, _IOLBF, 0);
}

void trace_capture(bool on) {
    capturing = on;
    captured.clear();
}

std::vector<RegWrite> trace_take() {
    std::vector<RegWrite> out;
    out.swap(captured);
    return out;
}

void trace_write(uint32_t addr, uint32_t value) {
    if (!trace_file && !capturing)
        return;
    const uint64_t us = clock_us();
    if (capturing)
        captured.push_back({addr, value, us});
    if (trace_file)
        ::fprintf(trace_file, "W 0x%08x 0x%08x %llu\n", addr, value,
                  static_cast<unsigned long long>(us));
}

void trace_secure_call(uint32_t service, uint32_t command, const uint8_t *data, size_t n) {
    if (!trace_file)
        return;
    ::fprintf(trace_file, "S 0x%x 0x%x 0x", service, command);
    for (size_t i = 0; i < n; i++)
        ::fprintf(trace_file, "%02x", data[i]);
    ::fprintf(trace_file, " %llu\n", static_cast<unsigned long long>(clock_us()));
}

} // namespace olm::sim
