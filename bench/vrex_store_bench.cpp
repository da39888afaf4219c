// Figures of the boot loader's flash store on the simulated NAND chip: the
// NAND reads of one start-up scan of a store filled to about 90 %, programs
// and erases per setenv in steady state, and how evenly the store's blocks
// wear after 10,000 sets of a few variables.
#include <math.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "board/sim/nand_chip.h"
#include "board/sim/nand_direct.h"
#include "board/sim/sim.h"
#include "core/loader.h"
#include "drivers/serial.h"
#include "store/env.h"
#include "store/vrex.h"

using olm::sim::NandChip;

namespace {

constexpr uint32_t CHIP_BLOCKS = 96;
constexpr uint32_t STORE_START = 0x2C0000, STORE_SIZE = 0x840000; // the default row 3
constexpr uint32_t FIRST = STORE_START / NandChip::BLOCK_SIZE;
constexpr uint32_t COUNT = STORE_SIZE / NandChip::BLOCK_SIZE;
constexpr uint32_t PS = NandChip::PAGE_SIZE;

std::string text(size_t n, uint32_t seed) {
    std::string s(n, ' ');
    for (size_t i = 0; i < n; i++)
        s[i] = char('a' + (i * 7 + seed * 13) % 26);
    return s;
}

std::unique_ptr<NandChip> fresh_store() {
    auto chip = NandChip::in_memory(CHIP_BLOCKS);
    olm::sim::nand_attach(chip.get());
    olm::loader_state.rows[3] = {STORE_START, STORE_SIZE};
    olm::EnvInit();
    olm::sim::console_take_output();
    return chip;
}

uint64_t ops(const NandChip &c) { return c.counters().programs + c.counters().erases; }

void print_wear(const NandChip &chip, const char *what) {
    uint32_t lo = ~0u, hi = 0;
    double sum = 0, sq = 0;
    for (uint32_t b = FIRST; b < FIRST + COUNT; b++) {
        uint32_t e = chip.erase_counts()[b];
        lo = e < lo ? e : lo;
        hi = e > hi ? e : hi;
        sum += e;
        sq += double(e) * e;
    }
    double mean = sum / COUNT;
    double sd = sqrt(sq / COUNT - mean * mean);
    printf("  erase counts by block:");
    for (uint32_t b = FIRST; b < FIRST + COUNT; b++)
        printf(" %u", chip.erase_counts()[b]);
    printf("\n");
    printf("  erase counts over the %u blocks after 10,000 sets %s: min %u, max %u, mean %.1f, "
           "std dev %.1f\n",
           COUNT, what, lo, hi, mean, sd);
}

// Sets a few variables 10,000 times; programs and erases per set over the
// second half, where the store has settled.
void sets(NandChip &chip, const char *what) {
    const char *names[] = {"firmware_info", "crash", "kernel_args", "country", "language"};
    uint64_t mid_ops = 0, mid_programs = 0, mid_erases = 0;
    for (int i = 0; i < 10000; i++) {
        if (i == 5000) {
            mid_ops = ops(chip);
            mid_programs = chip.counters().programs;
            mid_erases = chip.counters().erases;
        }
        std::string v = text(40 + (i * 37) % 400, uint32_t(i));
        if (olm::sys_setenv(names[i % 5], v.c_str()) != 0) {
            printf("  set %d failed\n", i);
            return;
        }
    }
    double n = 5000;
    printf("  steady state %s: %.3f programs and %.4f erases per setenv (%.3f operations)\n", what,
           double(chip.counters().programs - mid_programs) / n,
           double(chip.counters().erases - mid_erases) / n, double(ops(chip) - mid_ops) / n);
}

} // namespace

int main() {
    olm::sim::console_use_memory();
    olm::sim::clock_use_virtual();
    olm::serial_init();
    printf("store: %u blocks of %u pages (partition 0x%x, 0x%x bytes)\n", COUNT,
           NandChip::PAGES_PER_BLOCK, STORE_START, STORE_SIZE);

    // 1. Start-up scan of a store filled to about 90 % of what its blocks hold.
    auto chip = fresh_store();
    const uint64_t room = uint64_t(COUNT) * (NandChip::BLOCK_SIZE - 5 * PS);
    uint64_t live = 0;
    uint32_t id = 0x1000, values = 0;
    while (live < room * 9 / 10) {
        size_t len = 100 + (id * 2671) % 7000;
        std::string v = text(len, id);
        if (olm::VREX_Write(id, reinterpret_cast<const uint8_t *>(v.data()), uint32_t(len)) != 0)
            break;
        live += (len + 24 + PS - 1) / PS * PS;
        id++;
        values++;
    }
    olm::sim::console_take_output();
    chip->reset_counters();
    int r = olm::VREX_Init();
    uint32_t most = 0, pages_read = 0;
    for (uint32_t p = FIRST * 64; p < (FIRST + COUNT) * 64; p++) {
        uint32_t n = chip->spare_reads_per_page()[p];
        most = n > most ? n : most;
        pages_read += n ? 1 : 0;
    }
    printf("scan of a store %.0f %% full (%u values, %u pages):\n",
           100.0 * double(live) / double(room), values, COUNT * 64);
    printf("  result %d; %llu page reads, %llu spare reads; spare bytes of %u pages read, at most "
           "%u times each; %llu programs, %llu erases\n",
           r, (unsigned long long)chip->counters().page_reads,
           (unsigned long long)chip->counters().spare_reads, pages_read, most,
           (unsigned long long)chip->counters().programs,
           (unsigned long long)chip->counters().erases);

    // 2, 3. Sets of a few variables on a store holding the name table only,
    // then on the 90 % full one.
    auto empty = fresh_store();
    std::vector<uint32_t> before(empty->erase_counts());
    sets(*empty, "on a nearly empty store");
    print_wear(*empty, "on a nearly empty store");

    olm::sim::nand_attach(chip.get());
    olm::EnvInit();
    olm::sim::console_take_output();
    sets(*chip, "on the 90 % full store");
    print_wear(*chip, "on the 90 % full store");
    olm::sim::nand_attach(nullptr);
    return 0;
}
