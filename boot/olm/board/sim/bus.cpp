// Register bus and RAM of the simulated board.
#include <stdio.h>
#include <stdlib.h>
#include <sys/mman.h>

#include <unordered_map>

#include "board/board.h"
#include "board/mmio.h"
#include "board/sim/sim.h"
#include "drivers/serial.h"

namespace olm::sim {
namespace {

std::unordered_map<uint32_t, uint32_t> plain_regs;
unsigned char *ram;

bool is_plain_register(uint32_t addr) {
    return addr == APPS_WATCHDOG_ENABLE || addr == GCNT_ENABLE || addr == GCC_UART_BRANCH_CLOCK ||
           (addr >= TLMM_GPIO_CFG(0) && addr < TLMM_GPIO_CFG(100));
}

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

uint32_t reg_value(uint32_t addr) {
    auto it = plain_regs.find(addr);
    return it == plain_regs.end() ? 0 : it->second;
}

} // namespace olm::sim

namespace olm {

uint32_t readl(uint32_t addr) {
    if (addr >= UART_BASE && addr < UART_BASE + 0x100)
        return sim::uart_read(addr - UART_BASE);
    if (addr == GCNT_LOW || addr == GCNT_HIGH)
        return sim::clock_read(addr);
    if (sim::is_plain_register(addr))
        return sim::reg_value(addr);
    sim::bus_fault("read", addr);
}

void writel(uint32_t addr, uint32_t value) {
    if (addr >= UART_BASE && addr < UART_BASE + 0x100)
        return sim::uart_write(addr - UART_BASE, value);
    if (addr == PS_HOLD) {
        if (value == 0)
            sim::exit_with(sim::EXIT_RESET, "reset");
        return;
    }
    if (sim::is_plain_register(addr)) {
        sim::plain_regs[addr] = value;
        return;
    }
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
