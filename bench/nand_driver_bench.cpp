// The NAND driver on the controller and BAM models against the direct
// back-end (the reference: the chip model straight): a start-up scan of a
// store filled to about 90 % and a read of the 4 MiB kernel slot. For each,
// the chip's page and spare reads, the engine's descriptors and waits, the
// time, and the driver's figures as a multiple of the direct back-end's.
#include <stdio.h>
#include <string.h>

#include <chrono>
#include <string>
#include <vector>

#include "board/board.h"
#include "board/sim/nand_chip.h"
#include "board/sim/nand_controller.h"
#include "board/sim/nand_direct.h"
#include "board/sim/sim.h"
#include "core/loader.h"
#include "drivers/nand_mtd.h"
#include "drivers/serial.h"
#include "store/config.h"
#include "store/env.h"
#include "store/vrex.h"

using olm::sim::NandChip;

namespace {

constexpr uint32_t PS = NandChip::PAGE_SIZE;
constexpr uint32_t KERNEL_SLOT = 1; // partition row 1, "mtd1"
constexpr uint32_t KERNEL_RAM = 0x84000000; // where a kernel is read to

// Counters from one measured run, with its time in milliseconds and the value the run returned.
struct Figures {
    uint64_t page_reads, spare_reads, descriptors, waits;
    double ms;
    int result;
};

// Deterministic lowercase text: each character depends on its index and the seed, so stored values
// differ from id to id.
std::string text(size_t n, uint32_t seed) {
    std::string s(n, ' ');
    for (size_t i = 0; i < n; i++)
        s[i] = char('a' + (i * 7 + seed * 13) % 26);
    return s;
}

// Switches the chip between the controller and engine models under the Toshiba profile (driver)
// and the chip directly. The console output from attaching is drained so it does not mix with
// later output.
void use(NandChip &chip, bool driver) {
    if (driver)
        olm::sim::nand_attach_driver(&chip, olm::sim::nand_profile_toshiba());
    else
        olm::sim::nand_attach(&chip);
    olm::sim::console_take_output();
}

template <typename F>
Figures measure(NandChip &chip, F run) {
    // Chip and engine counters are zeroed just before the run, so the figures cover only that run.
    chip.reset_counters();
    olm::sim::nand_engine_counters_reset();
    const auto t0 = std::chrono::steady_clock::now();
    const int r = run();
    const auto t1 = std::chrono::steady_clock::now();
    olm::sim::console_take_output();
    const auto &e = olm::sim::nand_engine_counters();
    return {chip.counters().page_reads,
            chip.counters().spare_reads,
            e.descriptors,
            e.waits,
            std::chrono::duration<double, std::milli>(t1 - t0).count(),
            r};
}

void print(const char *what, const char *backend, const Figures &f) {
    printf("  %-8s result %-8d %7llu page reads %7llu spare reads %8llu descriptors %7llu waits "
           "%9.1f ms\n",
           backend, f.result, (unsigned long long)f.page_reads, (unsigned long long)f.spare_reads,
           (unsigned long long)f.descriptors, (unsigned long long)f.waits, f.ms);
    (void)what;
}

// With a zero reference the result is 1.0 if both are zero, or 1e9 as a marker when only the
// driver read anything.
double ratio(uint64_t a, uint64_t b) { return b ? double(a) / double(b) : (a ? 1e9 : 1.0); }

void compare(const char *what, const Figures &driver, const Figures &direct) {
    printf("%s\n", what);
    print(what, "direct", direct);
    print(what, "driver", driver);
    // The per-read figures divide the driver's descriptors and waits by its own page and spare
    // reads together.
    printf(
        "  driver / direct: page reads %.3f, spare reads %.3f, time %.1f; extra page reads %lld; "
        "%.1f descriptors and %.1f waits per chip read\n",
        ratio(driver.page_reads, direct.page_reads), ratio(driver.spare_reads, direct.spare_reads),
        driver.ms / direct.ms, (long long)driver.page_reads - (long long)direct.page_reads,
        double(driver.descriptors) / double(driver.page_reads + driver.spare_reads),
        double(driver.waits) / double(driver.page_reads + driver.spare_reads));
}

} // namespace

int main() {
    olm::sim::console_use_memory();
    olm::sim::clock_use_virtual();
    olm::serial_init();
    // The default partition rows are installed first, since row 3 (the store) and the kernel row
    // are read from loader_state.
    memcpy(olm::loader_state.rows, olm::config_default_rows, sizeof olm::config_default_rows);
    const olm::PartitionRow store = olm::loader_state.rows[3];
    const olm::PartitionRow kernel = olm::loader_state.rows[KERNEL_SLOT];
    auto chip = NandChip::in_memory(NandChip::DEFAULT_BLOCKS);

    // A store filled to about 90 % of what its blocks hold, written through
    // the direct back-end.
    use(*chip, false);
    olm::EnvInit();
    const uint32_t blocks = store.size / NandChip::BLOCK_SIZE;
    // Only BLOCK_SIZE minus 5 pages of each block are counted as room for values.
    const uint64_t room = uint64_t(blocks) * (NandChip::BLOCK_SIZE - 5 * PS);
    uint64_t live = 0;
    uint32_t values = 0;
    // Stops at 90 % of room, or earlier if a write fails. Lengths run from 100 to 7099 bytes.
    for (uint32_t id = 0x1000; live < room * 9 / 10; id++) {
        const size_t len = 100 + (id * 2671) % 7000;
        const std::string v = text(len, id);
        if (olm::VREX_Write(id, reinterpret_cast<const uint8_t *>(v.data()), uint32_t(len)) != 0)
            break;
        // Each value is counted as its length plus 24, rounded up to whole pages. A value that
        // spills one byte into a page counts that whole page.
        live += (len + 24 + PS - 1) / PS * PS;
        values++;
    }
    printf("store of %u blocks at 0x%x, %.0f %% full (%u values); kernel slot 0x%x, 0x%x bytes\n",
           blocks, store.start, 100.0 * double(live) / double(room), values, kernel.start,
           kernel.size);

    Figures scan[2];
    // Index 0 is the direct back-end and 1 the driver. Both scan the same store written above, and
    // the result is VREX_Init's return value.
    for (int driver = 0; driver < 2; driver++) {
        use(*chip, driver);
        scan[driver] = measure(*chip, [] {
            olm::vrex_attach_device(olm::nand_device_mtd());
            return olm::VREX_Init();
        });
    }
    compare("start-up scan of the store:", scan[1], scan[0]);

    // The kernel slot, written whole, read into RAM page by page as the
    // kernel loader reads it (bad blocks skipped).
    use(*chip, false);
    std::vector<uint8_t> image(kernel.size);
    for (size_t i = 0; i < image.size(); i++)
        image[i] = uint8_t(i * 131 + i / 4099);
    // The slot is written through the direct back-end. The reads that follow then differ only in
    // the back-end used.
    if (olm::nand_write(kernel.start, image.data(), kernel.size) != int(kernel.size)) {
        printf("writing the kernel slot failed\n");
        return 1;
    }
    auto *ram = static_cast<uint8_t *>(olm::phys_to_virt(KERNEL_RAM));
    Figures slot[2];
    for (int driver = 0; driver < 2; driver++) {
        use(*chip, driver);
        // RAM is zeroed before each read, so bytes left by the previous back-end's read cannot
        // pass the comparison.
        memset(ram, 0, kernel.size);
        slot[driver] =
            measure(*chip, [&] { return olm::nand_read(kernel.start, ram, kernel.size); });
        if (memcmp(ram, image.data(), kernel.size) != 0) {
            printf("the kernel slot read back wrong through the %s\n",
                   driver ? "driver" : "direct back-end");
            return 1;
        }
    }
    compare("4 MiB kernel slot read:", slot[1], slot[0]);
    // Only the first entry of the audit is printed when there is one.
    const std::vector<std::string> audit = olm::sim::cache_audit();
    printf("cache audit: %s\n", audit.empty() ? "clean" : audit[0].c_str());
    // Both attachments are cleared before returning.
    olm::vrex_attach_device(nullptr);
    olm::sim::nand_attach(nullptr);
    return 0;
}
