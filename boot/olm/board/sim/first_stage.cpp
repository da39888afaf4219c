/*
 * Runs the first-stage boot code on the host against the board's NAND chip. first_stage_read gives
 * it the whole blocks of a region with factory-bad blocks skipped. first_stage_run installs hooks
 * that print its log lines and count its halt signals, lets it publish the boot-info record into
 * RAM, and copies the chosen loader segment to its load address. The run ends as halted after one
 * round of signals.
 */
#include "board/sim/first_stage.h"

#include <stdio.h>
#include <string.h>

#include "board/board.h"
#include "board/sim/sim.h"
#include "firststage/first_stage.h"

namespace olm::sim {
namespace {

constexpr unsigned HALT_ROUND = 4; // the codes of one round of the halt loop

void log_line(const char *text) {
    const size_t n = strlen(text);
    ::printf("SBL: %s%s", text, n && text[n - 1] == '\n' ? "" : "\n");
    ::fflush(stdout);
}

// The count is kept across calls; the fourth signal ends the run with EXIT_HALT.
void halt_signal(uint32_t code) {
    static unsigned signals;
    ::printf("SBL: signal 0x%08x\n", code);
    ::fflush(stdout);
    if (++signals == HALT_ROUND)
        exit_with(EXIT_HALT, "the first stage found no bootable copy");
}

} // namespace

std::vector<uint8_t> first_stage_read(flashchip::Chip &chip, uint32_t offset, uint32_t size) {
    const flashchip::Geometry &geo = chip.geometry();
    const uint32_t block_bytes = geo.page_size * geo.pages_per_block;
    std::vector<uint8_t> out;
    std::vector<uint8_t> page(geo.page_size);
    // Both ends are rounded down to block boundaries: with 128 KiB blocks, offset 0 and size
    // 0x30000 read blocks 0 and 1.
    for (uint32_t b = offset / block_bytes; b < (offset + size) / block_bytes && b < chip.blocks();
         b++) {
        if (chip.factory_bad(b))
            continue;
        for (uint32_t p = 0; p < geo.pages_per_block; p++) {
            // Each page is read without its spare area, and every page of a good block is
            // appended.
            chip.read_page(b * geo.pages_per_block + p, page.data(), nullptr);
            out.insert(out.end(), page.begin(), page.end());
        }
    }
    return out;
}

void first_stage_run(flashchip::Chip &chip) {
    auto read = [&](uint32_t offset, uint32_t size) {
        return first_stage_read(chip, offset, size);
    };
    firststage::log_hook = log_line;
    firststage::signal_hook = halt_signal;
    auto *published = static_cast<BootInfoRecord *>(phys_to_virt(BOOT_INFO_RECORD_PHYS));
    const firststage::BootResult r = firststage::boot(read, published);
    const std::vector<uint8_t> &seg = r.olm_image.segment;
    void *to = phys_to_virt(r.olm_image.vaddr);
    // Both the first and the last byte of the segment must map into RAM before the copy.
    if (!to || !phys_to_virt(r.olm_image.vaddr + uint32_t(seg.size()) - 1))
        exit_with(EXIT_BUS_FAULT, "the boot loader segment lies outside RAM");
    memcpy(to, seg.data(), seg.size());
    ::printf("SBL: Olm%u loaded at 0x%08x, %zu bytes\n", r.olm, r.olm_image.vaddr, seg.size());
    ::fflush(stdout);
}

} // namespace olm::sim
