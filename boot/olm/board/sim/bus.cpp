// Register bus and RAM of the simulated board.
#include <stdio.h>
#include <stdlib.h>
#include <fcntl.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <errno.h>

#include <unordered_map>
#include <vector>

#include "board/board.h"
#include "board/mmio.h"
#include "board/sim/eth_model.h"
#include "board/sim/nand_controller.h"
#include "board/sim/ram_load.h"
#include "board/sim/sim.h"
#include "drivers/bam.h"
#include "drivers/edma.h"
#include "drivers/qpic_regs.h"
#include "drivers/serial.h"

namespace olm::sim {
namespace {

// Null until the first phys_to_virt maps an anonymous arena or ram_use_file maps a file; once set,
// ram_use_file refuses.
unsigned char *ram;

[[noreturn]] void bus_fault(const char *what, uint32_t addr) {
    char why[64];
    ::snprintf(why, sizeof why, "bus fault: %s 0x%08x", what, addr);
    exit_with(EXIT_BUS_FAULT, why);
}

// Subtracting instead of comparing with base + size keeps this right when base + size would wrap
// past 2^32.
bool in(uint32_t addr, uint32_t base, uint32_t size) { return addr >= base && addr - base < size; }

// Windows onto host memory outside the arena: 64 KiB slots of bus
// addresses from 0x40000000, each showing one 64 KiB piece of host memory.
// A run of consecutive slots shows consecutive pieces, so a buffer keeps
// one bus address range.
constexpr uint32_t WINDOW_BASE = 0x40000000u;
constexpr uint32_t WINDOW_SHIFT = 16;
// 0x40000000 >> 16 = 16384 slots, covering bus addresses 0x40000000 to 0x7FFFFFFF.
constexpr uint32_t WINDOW_SLOTS = 0x40000000u >> WINDOW_SHIFT;

// Slots are handed out in order from 0, so the count of slots in use is also the next free slot.
struct Windows {
    std::vector<uint64_t> piece_of_slot; // host piece (address >> 16) per slot in use
    std::vector<bool> pinned;
    std::unordered_map<uint64_t, uint32_t> slot_of_piece; // the newest slot showing a piece
    // Set by bus_set_busy_check; when it answers true, running out of slots ends the run rather
    // than reusing slots an engine may still be reading.
    bool (*busy)() = nullptr;

    uint32_t free_slot() const { return uint32_t(piece_of_slot.size()); }

    // Starts over, keeping pinned slots where they are.
    void renew() {
        slot_of_piece.clear();
        // Keeps every slot up to the last pinned one, unpinned ones below it too, so bus addresses
        // already given for those slots still resolve; only pinned slots can be found again by
        // map. Pinned slots 2 and 5 of 10 keep slots 0 to 5.
        uint32_t keep = 0;
        for (uint32_t s = 0; s < free_slot(); s++)
            if (pinned[s]) {
                keep = s + 1;
                slot_of_piece[piece_of_slot[s]] = s;
            }
        piece_of_slot.resize(keep);
        pinned.resize(keep);
    }

    // With p = 0x7f0012345678 and len = 0x20000, first is 0x7f001234 and last 0x7f001236, so n =
    // 3; the result is 0x40000000 + (s << 16) + 0x5678.
    uint32_t map(uintptr_t p, size_t len) {
        const uint64_t first = uint64_t(p) >> WINDOW_SHIFT;
        // A zero length is treated as one byte, so it still gets a slot.
        const uint64_t last = (uint64_t(p) + (len ? len - 1 : 0)) >> WINDOW_SHIFT;
        const uint32_t n = uint32_t(last - first + 1);
        auto it = slot_of_piece.find(first);
        if (it != slot_of_piece.end()) {
            const uint32_t s = it->second;
            // A reused run must lie wholly within the slots in use and show consecutive pieces;
            // otherwise n fresh slots are appended.
            bool run = s + n <= free_slot();
            for (uint32_t k = 1; run && k < n; k++)
                run = piece_of_slot[s + k] == first + k;
            if (run)
                return WINDOW_BASE + (s << WINDOW_SHIFT) + uint32_t(p & 0xFFFF);
        }
        // On exhaustion, renew drops the unpinned slots above the last pinned one and the count is
        // checked again; only if still short does the run end.
        if (free_slot() + n > WINDOW_SLOTS) {
            if (busy && busy())
                exit_with(EXIT_BUS_FAULT, "bus windows ran out while an engine is at work");
            renew();
            if (free_slot() + n > WINDOW_SLOTS)
                exit_with(EXIT_BUS_FAULT, "bus windows ran out");
        }
        const uint32_t s = free_slot();
        for (uint32_t k = 0; k < n; k++) {
            piece_of_slot.push_back(first + k);
            pinned.push_back(false);
            slot_of_piece[first + k] = s + k;
        }
        return WINDOW_BASE + (s << WINDOW_SHIFT) + uint32_t(p & 0xFFFF);
    }

    uint8_t *resolve(uint32_t bus, size_t len) const {
        // Null for a zero length, an address below the windows, or a range reaching past
        // 0x80000000.
        if (bus < WINDOW_BASE || len == 0 || uint64_t(bus) + len > 0x80000000u)
            return nullptr;
        const uint32_t s = (bus - WINDOW_BASE) >> WINDOW_SHIFT;
        const uint32_t e = uint32_t((uint64_t(bus) + len - 1 - WINDOW_BASE) >> WINDOW_SHIFT);
        if (e >= free_slot())
            return nullptr;
        // Every slot the range spans must show the piece after the previous one, or the host bytes
        // would not be contiguous.
        for (uint32_t k = s + 1; k <= e; k++)
            if (piece_of_slot[k] != piece_of_slot[s] + (k - s))
                return nullptr;
        return reinterpret_cast<uint8_t *>((piece_of_slot[s] << WINDOW_SHIFT) | (bus & 0xFFFF));
    }
} windows;

} // namespace

uint8_t *bus_resolve(uint32_t bus, size_t len) {
    // Addresses from RAM_PHYS_BASE up must lie wholly inside the arena; lower ones are looked up
    // in the windows.
    if (bus >= RAM_PHYS_BASE) {
        if (len == 0 || uint64_t(bus) - RAM_PHYS_BASE + len > RAM_PHYS_SIZE)
            return nullptr;
        return static_cast<uint8_t *>(phys_to_virt(bus));
    }
    return windows.resolve(bus, len);
}

void bus_pin(uint32_t bus, size_t len) {
    // Addresses outside the window region are ignored, as are slots past those in use.
    if (bus < WINDOW_BASE || bus >= RAM_PHYS_BASE || len == 0)
        return;
    const uint32_t s = (bus - WINDOW_BASE) >> WINDOW_SHIFT;
    const uint32_t e = uint32_t((uint64_t(bus) + len - 1 - WINDOW_BASE) >> WINDOW_SHIFT);
    for (uint32_t k = s; k <= e && k < windows.free_slot(); k++)
        windows.pinned[k] = true;
}

void bus_set_busy_check(bool (*busy)()) { windows.busy = busy; }

void exit_with(ExitStatus status, const char *why) {
    // The console is flushed first, so its output comes before the reason on stderr.
    console_flush();
    ::fprintf(stderr, "\nolm_sim: %s\n", why);
    ::exit(status);
}

bool bus_read(uint32_t addr, uint32_t *value) {
    if (addr == GCNT_LOW || addr == GCNT_HIGH) {
        // A GCNT_LOW read is not counted as an access, so clock_read sees back-to-back low reads
        // as a busy wait and moves the virtual clock on.
        if (addr == GCNT_HIGH)
            clock_note_bus_access();
        *value = clock_read(addr);
        return true;
    }
    clock_note_bus_access();
    if (addr >= UART_BASE && addr < UART_BASE + 0x100)
        *value = uart_read(addr - UART_BASE);
    else if (in(addr, QPIC_BAM_BASE, BAM_REGION))
        *value = bam_read(addr - QPIC_BAM_BASE);
    else if (in(addr, QPIC_NAND_BASE, QPIC_NAND_REGION))
        *value = qpic_read(addr - QPIC_NAND_BASE);
    else if (in(addr, EDMA_BASE, EDMA_WINDOW))
        *value = edma_read(addr - EDMA_BASE);
    else
        return mdio_read(addr, value) || regfile_read(addr, value);
    return true;
}

bool bus_write(uint32_t addr, uint32_t value) {
    clock_note_bus_access();
    bool served = true;
    if (addr >= UART_BASE && addr < UART_BASE + 0x100)
        uart_write(addr - UART_BASE, value);
    else if (in(addr, QPIC_BAM_BASE, BAM_REGION))
        bam_write(addr - QPIC_BAM_BASE, value);
    else if (in(addr, QPIC_NAND_BASE, QPIC_NAND_REGION))
        qpic_write(addr - QPIC_NAND_BASE, value);
    else if (in(addr, EDMA_BASE, EDMA_WINDOW))
        edma_write(addr - EDMA_BASE, value);
    else if (addr == PS_HOLD)
        served = true;
    else
        served = mdio_write(addr, value) || regfile_write(addr, value);
    if (!served)
        return false;
    // Only served writes reach the trace.
    trace_write(addr, value);
    if (addr == PS_HOLD && value == 0)
        exit_with(EXIT_RESET, "reset");
    return true;
}

void models_reset() {
    regfile_reset();
    mdio_reset();
    edma_model_reset();
    leds_reset();
    monitor_reset();
    memory_reset();
    cpu_reset();
    trace_capture(false);
}

} // namespace olm::sim

namespace olm {

uint32_t readl(uint32_t addr) {
    uint32_t v;
    if (!sim::bus_read(addr, &v))
        sim::bus_fault("read", addr);
    return v;
}

void writel(uint32_t addr, uint32_t value) {
    if (!sim::bus_write(addr, value))
        sim::bus_fault("write", addr);
}

// Physical RAM 0x80000000-0x8FFFFFFF is one arena, reserved but only backed
// where it is touched.
void *phys_to_virt(uint32_t phys) {
    if (phys < RAM_PHYS_BASE || phys - RAM_PHYS_BASE >= RAM_PHYS_SIZE)
        return nullptr;
    if (!sim::ram) {
        // MAP_NORESERVE over the whole 256 MiB: host memory is used only for pages that are
        // touched.
        void *p = mmap(nullptr, RAM_PHYS_SIZE, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (p == MAP_FAILED)
            sim::exit_with(sim::EXIT_HALT, "no memory for the RAM arena");
        sim::ram = static_cast<unsigned char *>(p);
    }
    return sim::ram + (phys - RAM_PHYS_BASE);
}

} // namespace olm

namespace olm::sim {

bool ram_use_file(const char *path, std::string *error) {
    if (ram) {
        *error = "the RAM arena is in use already";
        return false;
    }
    // Must run before any phys_to_virt call. An empty file is sized to the arena, and an existing
    // file must match that size exactly; MAP_SHARED keeps the RAM in the file after the run.
    const int fd = ::open(path, O_RDWR | O_CREAT, 0644);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) {
        *error = std::string("cannot open ") + path + ": " + strerror(errno);
        if (fd >= 0)
            ::close(fd);
        return false;
    }
    // A new file is the RAM after power-on: zeros, the record's magic gone.
    if (st.st_size == 0 && ftruncate(fd, RAM_PHYS_SIZE) != 0) {
        *error = std::string("cannot size ") + path + ": " + strerror(errno);
        ::close(fd);
        return false;
    }
    if (st.st_size != 0 && uint64_t(st.st_size) != RAM_PHYS_SIZE) {
        *error = std::string(path) + " is no RAM file (not 256 MiB)";
        ::close(fd);
        return false;
    }
    void *p = mmap(nullptr, RAM_PHYS_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ::close(fd);
    if (p == MAP_FAILED) {
        *error = std::string("cannot map ") + path + ": " + strerror(errno);
        return false;
    }
    ram = static_cast<unsigned char *>(p);
    return true;
}

} // namespace olm::sim

namespace olm {

uint32_t virt_to_phys(const void *virt) {
    auto *p = static_cast<const unsigned char *>(virt);
    // 0 stands for any pointer outside the arena, including when no arena exists yet.
    if (!sim::ram || p < sim::ram || p >= sim::ram + RAM_PHYS_SIZE)
        return 0;
    return RAM_PHYS_BASE + static_cast<uint32_t>(p - sim::ram);
}

uint32_t bus_address(const void *p, size_t len) {
    // Only a buffer lying wholly in the arena uses its physical address; one that starts there but
    // runs past the end is given a window instead.
    if (uint32_t phys = virt_to_phys(p);
        phys && phys - RAM_PHYS_BASE + uint64_t(len) <= RAM_PHYS_SIZE)
        return phys;
    return sim::windows.map(reinterpret_cast<uintptr_t>(p), len);
}

} // namespace olm
