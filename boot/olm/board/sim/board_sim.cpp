// Board functions of the simulated board: the halt and the kernel entry
// with its record of what was handed over.
#include <stdio.h>

#include "board/board.h"
#include "board/sim/sim.h"
#include "core/loader.h"
#include "image/fdt_format.h"
#include "image/handover.h"
#include "image/kernel_image.h"
#include "image/load_ranges.h"

namespace olm::sim {

// Empty means kernel_call writes no hand-over record; otherwise each record file is created in
// this directory.
std::string handover_dir;

namespace {

// Creates or truncates the named file under handover_dir; a failure ends the run with EXIT_USAGE,
// so callers never get null.
FILE *record_file(const std::string &name) {
    FILE *f = ::fopen((handover_dir + "/" + name).c_str(), "wb");
    if (!f)
        exit_with(EXIT_USAGE, "cannot write the hand-over record");
    return f;
}

void record_bytes(const std::string &name, uint32_t phys, uint32_t length) {
    const void *at = phys_to_virt(phys);
    // Checks the first and last byte separately, since each phys_to_virt checks a single address;
    // a zero length checks only the start and writes an empty file.
    if (!at || (length && !phys_to_virt(phys + length - 1)))
        exit_with(EXIT_BUS_FAULT, "hand-over range outside RAM");
    FILE *f = record_file(name);
    ::fwrite(at, 1, length, f);
    ::fclose(f);
}

} // namespace

void handover_record(uint32_t entry, uint32_t dtb) {
    // The registers as handed over: r0 is always 0, r1 the machine number and r2 the device tree
    // address.
    FILE *f = record_file("regs");
    ::fprintf(f, "entry 0x%08x\nr0 0x%08x\nr1 0x%08x\nr2 0x%08x\n", entry, 0u, OLM_MACHINE_NUMBER,
              dtb);
    ::fclose(f);
    if (kernel_image_fdt_flag() && dtb) {
        const auto *header = static_cast<const uint8_t *>(phys_to_virt(dtb));
        // The first 8 header bytes must be in RAM because the big-endian total size read next sits
        // at offset 4; that size then bounds the bytes recorded.
        if (!header || !phys_to_virt(dtb + 7))
            exit_with(EXIT_BUS_FAULT, "device tree outside RAM");
        record_bytes("dtb", dtb, fdt_be32(header + 4));
    }
    f = record_file("args");
    for (uint32_t i = 0; i < kernel_arg_count(); i++)
        ::fprintf(f, "%s\n", kernel_arg_list()[i]);
    ::fclose(f);
    // One file per load range, named by its address, for example load-0x80208000.bin, holding that
    // range's bytes.
    for (uint32_t i = 0; i < load_range_count(); i++) {
        const LoadRange *r = load_range_at(i);
        char name[32];
        ::snprintf(name, sizeof name, "load-0x%08x.bin", r->address);
        record_bytes(name, r->address, r->length);
    }
}

} // namespace olm::sim

namespace olm {

void board_halt() { sim::exit_with(sim::EXIT_HALT, "halted"); }

// Inside the loader's own range of RAM on the device, which nothing is ever
// loaded over.
void *eth_dma_memory() { return phys_to_virt(0x88200000u); }

} // namespace olm

// Never returns: it writes the record when a directory is set, then ends the run with EXIT_KERNEL.
extern "C" void kernel_call(uint32_t entry, uint32_t dtb) {
    if (!olm::sim::handover_dir.empty())
        olm::sim::handover_record(entry, dtb);
    char why[80];
    ::snprintf(why, sizeof why, "kernel entered at 0x%08x with device tree 0x%08x", entry, dtb);
    olm::sim::exit_with(olm::sim::EXIT_KERNEL, why);
}
