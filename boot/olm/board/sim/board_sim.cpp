// Board functions of the simulated board: recorded LEDs, the halt and the
// kernel entry with its record of what was handed over.
#include <stdio.h>

#include <vector>

#include "board/board.h"
#include "board/sim/sim.h"
#include "core/loader.h"
#include "image/fdt_format.h"
#include "image/handover.h"
#include "image/kernel_image.h"
#include "image/load_ranges.h"

namespace olm::sim {
namespace {

std::vector<LedEvent> events;
FILE *led_log;

void record_led(BoardLed *led) {
    // Stamped from the model's count: a counter read here would run the
    // clock's control channel in the middle of a poll pass.
    LedEvent e{static_cast<uint32_t>(counter_to_ms(clock_ticks())), led->pin & 0xFF, led->state};
    events.push_back(e);
    if (led_log) {
        ::fprintf(led_log, "%u led %u %u\n", e.ms, e.index, e.state);
        ::fflush(led_log);
    }
}

BoardTable sim_table = {
    {
        {0, 0, record_led},
        {1, 0, record_led},
        {2, 0, record_led},
        {3, 0, record_led},
        {4, 0, record_led},
        {5, 0, record_led},
        {6, 0, record_led},
        {7, 0, record_led},
    },
    nullptr,
    nullptr,
};

} // namespace

std::string handover_dir;

namespace {

FILE *record_file(const std::string &name) {
    FILE *f = ::fopen((handover_dir + "/" + name).c_str(), "wb");
    if (!f)
        exit_with(EXIT_USAGE, "cannot write the hand-over record");
    return f;
}

void record_bytes(const std::string &name, uint32_t phys, uint32_t length) {
    const void *at = phys_to_virt(phys);
    if (!at || (length && !phys_to_virt(phys + length - 1)))
        exit_with(EXIT_BUS_FAULT, "hand-over range outside RAM");
    FILE *f = record_file(name);
    ::fwrite(at, 1, length, f);
    ::fclose(f);
}

} // namespace

void handover_record(uint32_t entry, uint32_t dtb) {
    FILE *f = record_file("regs");
    ::fprintf(f, "entry 0x%08x\nr0 0x%08x\nr1 0x%08x\nr2 0x%08x\n", entry, 0u, OLM_MACHINE_NUMBER,
              dtb);
    ::fclose(f);
    if (kernel_image_fdt_flag() && dtb) {
        const auto *header = static_cast<const uint8_t *>(phys_to_virt(dtb));
        if (!header || !phys_to_virt(dtb + 7))
            exit_with(EXIT_BUS_FAULT, "device tree outside RAM");
        record_bytes("dtb", dtb, fdt_be32(header + 4));
    }
    f = record_file("args");
    for (uint32_t i = 0; i < kernel_arg_count(); i++)
        ::fprintf(f, "%s\n", kernel_arg_list()[i]);
    ::fclose(f);
    for (uint32_t i = 0; i < load_range_count(); i++) {
        const LoadRange *r = load_range_at(i);
        char name[32];
        ::snprintf(name, sizeof name, "load-0x%08x.bin", r->address);
        record_bytes(name, r->address, r->length);
    }
}

const std::vector<LedEvent> &led_events() { return events; }

void led_events_clear() { events.clear(); }

void led_log_to(const char *path) {
    led_log = ::fopen(path, "w");
    if (!led_log)
        exit_with(EXIT_USAGE, "cannot open the LED log");
}

} // namespace olm::sim

namespace olm {

void board_halt() { sim::exit_with(sim::EXIT_HALT, "halted"); }

// The simulated board has one table of eight recorded LEDs.
void board_led_select() {
    board_table = &sim::sim_table;
    for (auto &led : sim::sim_table.leds)
        led.state = 0;
}

} // namespace olm

extern "C" void kernel_call(uint32_t entry, uint32_t dtb) {
    if (!olm::sim::handover_dir.empty())
        olm::sim::handover_record(entry, dtb);
    char why[80];
    ::snprintf(why, sizeof why, "kernel entered at 0x%08x with device tree 0x%08x", entry, dtb);
    olm::sim::exit_with(olm::sim::EXIT_KERNEL, why);
}
