// Register bus and RAM of the simulated board.
#include <stdio.h>
#include <stdlib.h>
#include <sys/mman.h>

#include "board/board.h"
#include "board/mmio.h"
#include "board/sim/sim.h"
#include "drivers/serial.h"

namespace olm::sim {
namespace {

unsigned char *ram;

[[noreturn]] void bus_fault(const char *what, uint32_t addr) {
    char why[64];
    ::snprintf(why, sizeof why, "bus fault: %s 0x%08x", what, addr);
    exit_with(EXIT_BUS_FAULT, why);
}

} // namespace

void exit_with(ExitStatus status, const char *why) {
    console_flush();
    ::fprintf(stderr, "\nolm_sim: %s\n", why);
    ::exit(status);
}

bool bus_read(uint32_t addr, uint32_t *value) {
    if (addr == GCNT_LOW || addr == GCNT_HIGH) {
        if (addr == GCNT_HIGH)
            clock_note_bus_access();
        *value = clock_read(addr);
        return true;
    }
    clock_note_bus_access();
    if (addr >= UART_BASE && addr < UART_BASE + 0x100) {
        *value = uart_read(addr - UART_BASE);
        return true;
    }
    return mdio_read(addr, value) || regfile_read(addr, value);
}

bool bus_write(uint32_t addr, uint32_t value) {
    clock_note_bus_access();
    bool served = true;
    if (addr >= UART_BASE && addr < UART_BASE + 0x100)
        uart_write(addr - UART_BASE, value);
    else if (addr == PS_HOLD)
        served = true;
    else
        served = mdio_write(addr, value) || regfile_write(addr, value);
    if (!served)
        return false;
    trace_write(addr, value);
    if (addr == PS_HOLD && value == 0)
        exit_with(EXIT_RESET, "reset");
    return true;
}

void models_reset() {
    regfile_reset();
    mdio_reset();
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
        void *p = mmap(nullptr, RAM_PHYS_SIZE, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (p == MAP_FAILED)
            sim::exit_with(sim::EXIT_HALT, "no memory for the RAM arena");
        sim::ram = static_cast<unsigned char *>(p);
    }
    return sim::ram + (phys - RAM_PHYS_BASE);
}

uint32_t virt_to_phys(const void *virt) {
    auto *p = static_cast<const unsigned char *>(virt);
    if (!sim::ram || p < sim::ram || p >= sim::ram + RAM_PHYS_SIZE)
        return 0;
    return RAM_PHYS_BASE + static_cast<uint32_t>(p - sim::ram);
}

} // namespace olm
