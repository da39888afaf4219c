// Memory by physical address on the simulated board: RAM (through the
// loader's translation table while the MMU is on), the read-only boot ROM at
// 0 and the register models. An access the table does not map, or that
// nothing answers, is a data abort: the loader's report, then the reset the
// abort stub makes.
#include <string.h>

#include <unordered_map>

#include "board/board.h"
#include "board/cp15.h"
#include "board/mmio.h"
#include "board/sim/sim.h"
#include "core/loader.h"

namespace olm::sim {
namespace {

uint8_t rom[ROM_SIZE];

struct Stuck {
    uint32_t mask, value;
};
std::unordered_map<uint32_t, Stuck> stuck;
std::unordered_map<uint32_t, uint32_t> flaky;

// Data fault status: alignment, section translation, external abort; bit 11
// for a write.
constexpr uint32_t FAULT_ALIGNMENT = 0x001;
constexpr uint32_t FAULT_TRANSLATION = 0x005;
constexpr uint32_t FAULT_EXTERNAL = 0x008;
constexpr uint32_t FAULT_WRITE = 0x800;

// The load or store the accessor stands for: ldr/ldrh/ldrb r0, [r0] and
// str/strh/strb r1, [r0].
uint32_t instruction(unsigned size, bool write) {
    switch (size) {
    case 4: return write ? 0xE5801000u : 0xE5900000u;
    case 2: return write ? 0xE1C010B0u : 0xE1D000B0u;
    default: return write ? 0xE5C01000u : 0xE5D00000u;
    }
}

// As the abort stub does: the frame on the abort stack, the report, the
// reset.
[[noreturn]] void data_abort(uint32_t addr, unsigned size, bool write, uint32_t value,
                             uint32_t status) {
    const uint32_t frame_at = OLM_STACK_TOP - 0x4000 + 0x1000 - sizeof(ExceptionFrame);
    auto *frame = static_cast<ExceptionFrame *>(phys_to_virt(frame_at));
    *frame = {};
    frame->cpsr = 0x000001D3; // supervisor mode, interrupts masked
    frame->r[0] = addr;
    frame->r[1] = value;
    frame->sp = OLM_STACK_TOP;
    frame->pc = ACCESS_PC + 8;
    Data_Abort_Handler(instruction(size, write), ACCESS_PC, status | (write ? FAULT_WRITE : 0),
                       frame);
    soc_reset();
}

bool mapped(uint32_t addr) {
    if (!(cp15_value(Cp15::SCTLR) & SCTLR_M))
        return true;
    const auto *table =
        static_cast<const uint32_t *>(phys_to_virt(cp15_value(Cp15::TTBR0) & ~0x3FFFu));
    return table && table[addr >> 20] != 0;
}

// The word at a RAM address as the faulty cells give it back.
uint32_t faulty(uint32_t word_addr, uint32_t v) {
    if (!stuck.empty()) {
        auto s = stuck.find(word_addr);
        if (s != stuck.end())
            v = (v & ~s->second.mask) | (s->second.value & s->second.mask);
    }
    if (!flaky.empty()) {
        auto f = flaky.find(word_addr);
        if (f != flaky.end()) {
            v ^= f->second;
            flaky.erase(f);
        }
    }
    return v;
}

uint32_t read(uint32_t addr, unsigned size) {
    if (addr % size)
        data_abort(addr, size, false, 0, FAULT_ALIGNMENT);
    if (!mapped(addr))
        data_abort(addr, size, false, 0, FAULT_TRANSLATION);
    if (auto *p = static_cast<uint8_t *>(phys_to_virt(addr))) {
        uint32_t word_addr = addr & ~3u;
        uint32_t word;
        memcpy(&word, p - (addr - word_addr), 4);
        word = faulty(word_addr, word);
        uint32_t v = word >> (8 * (addr - word_addr));
        return size == 4 ? v : v & ((1u << (8 * size)) - 1);
    }
    if (addr < ROM_SIZE) {
        uint32_t v = 0;
        memcpy(&v, rom + addr, size);
        return v;
    }
    uint32_t word;
    if (!bus_read(addr & ~3u, &word))
        data_abort(addr, size, false, 0, FAULT_EXTERNAL);
    uint32_t v = word >> (8 * (addr & 3));
    return size == 4 ? v : v & ((1u << (8 * size)) - 1);
}

void write(uint32_t addr, unsigned size, uint32_t value) {
    if (addr % size)
        data_abort(addr, size, true, value, FAULT_ALIGNMENT);
    if (!mapped(addr))
        data_abort(addr, size, true, value, FAULT_TRANSLATION);
    if (void *p = phys_to_virt(addr)) {
        memcpy(p, &value, size);
        return;
    }
    // Registers take whole words; the boot ROM takes nothing.
    if (addr < ROM_SIZE || size != 4 || !bus_write(addr, value))
        data_abort(addr, size, true, value, FAULT_EXTERNAL);
}

} // namespace

void memory_reset() {
    memset(rom, 0, sizeof rom);
    ram_faults_clear();
}

void rom_load(uint32_t offset, const void *bytes, size_t n) {
    if (offset < ROM_SIZE)
        memcpy(rom + offset, bytes, n < ROM_SIZE - offset ? n : ROM_SIZE - offset);
}

void ram_stick_bits(uint32_t addr, uint32_t mask, uint32_t value) {
    stuck[addr & ~3u] = {mask, value};
}

void ram_flaky_read(uint32_t addr, uint32_t flip) { flaky[addr & ~3u] = flip; }

void ram_faults_clear() {
    stuck.clear();
    flaky.clear();
}

} // namespace olm::sim

namespace olm {

uint32_t mem_read32(uint32_t addr) { return sim::read(addr, 4); }
uint16_t mem_read16(uint32_t addr) { return uint16_t(sim::read(addr, 2)); }
uint8_t mem_read8(uint32_t addr) { return uint8_t(sim::read(addr, 1)); }
void mem_write32(uint32_t addr, uint32_t value) { sim::write(addr, 4, value); }
void mem_write16(uint32_t addr, uint16_t value) { sim::write(addr, 2, value); }
void mem_write8(uint32_t addr, uint8_t value) { sim::write(addr, 1, value); }

} // namespace olm
