// Flat translation table of 1 MiB sections and the switch-on of MMU and
// caches.
#include "board/board.h"
#include "board/cp15.h"
#include "core/loader.h"
#include "core/rt.h"

namespace olm {
namespace {

uint32_t l2_next;

// A short pause after each control register write.
void settle() {
    for (int i = 0; i < 100; i++)
        asm volatile("" ::: "memory");
}

void set_settled(Cp15 reg, uint32_t value) {
    cp15_set(reg, value);
    settle();
}

uint32_t *table() { return static_cast<uint32_t *>(phys_to_virt(mmu_table_base())); }

struct Region {
    uint32_t start, end, attributes;
};

constexpr Region regions[] = {
    {0x00000000u, 0x019FFFFFu, 0xC16}, // devices: bufferable, execute never
    {0x06000000u, 0x0C1FFFFFu, 0xC12}, // strongly ordered, execute never
    {0x80000000u, 0x8FFFFFFFu, 0x1C0E}, // RAM: write-back, write-allocate
};

} // namespace

uint32_t mmu_table_base() { return (OLM_IMAGE_BASE & 0xFFFF0000u) - 0x10000u; }

// Set/way invalidate of every data or unified level, highest way and set
// first.
void invalidate_dcache_all() {
    uint32_t clidr = cp15_get(Cp15::CLIDR);
    for (uint32_t level = 0; level < 7; level++) {
        uint32_t type = (clidr >> (3 * level)) & 7;
        if (type < 2 || type > 4)
            continue;
        cp15_set(Cp15::CSSELR, level << 1);
        cpu_isb();
        uint32_t ccsidr = cp15_get(Cp15::CCSIDR);
        uint32_t line_shift = (ccsidr & 7) + 4;
        uint32_t ways = ((ccsidr >> 3) & 0x3FF) + 1;
        uint32_t sets = ((ccsidr >> 13) & 0x7FFF) + 1;
        uint32_t way_bits = 0;
        while ((1u << way_bits) < ways)
            way_bits++;
        uint32_t way_shift = way_bits ? 32 - way_bits : 0;
        for (uint32_t way = ways; way-- > 0;) {
            for (uint32_t set = sets; set-- > 0;) {
                uint32_t w = way_bits ? way << way_shift : 0;
                cpu_dcache_invalidate_setway(w | (set << line_shift) | (level << 1));
            }
        }
        cpu_dsb();
    }
}

void invalidate_tlb_all() {
    invalidate_dcache_all();
    cpu_tlb_invalidate_all();
    cpu_dsb();
    cpu_isb();
}

void mmu_map_range(uint32_t phys_start, uint32_t phys_end, uint32_t virt_start, uint32_t attributes,
                   int mode) {
    uint32_t *t = table();
    uint32_t virt = virt_start & ~(MMU_SECTION - 1);
    for (uint64_t phys = phys_start & ~(MMU_SECTION - 1); phys <= phys_end;
         phys += MMU_SECTION, virt += MMU_SECTION) {
        if (mode == 0) {
            t[virt >> 20] = static_cast<uint32_t>(phys) | attributes;
            continue;
        }
        // Small pages through a second-level table of 256 entries.
        uint32_t l2 = l2_next;
        l2_next += 0x400;
        auto *pages = static_cast<uint32_t *>(phys_to_virt(l2));
        for (uint32_t i = 0; i < 256; i++)
            pages[i] = (static_cast<uint32_t>(phys) + i * 0x1000) | attributes;
        t[virt >> 20] = l2 | 0x11;
    }
}

void mmu_setup() {
    uint32_t base = mmu_table_base();
    l2_next = base + 0x4000;
    invalidate_tlb_all();
    memset(table(), 0, 0x4000);
    for (const Region &r : regions)
        mmu_map_range(r.start, r.end, r.start, r.attributes, 0);

    set_settled(Cp15::TTBR0, base | 0x6A);
    set_settled(Cp15::TTBR1, base | 0x6A);
    set_settled(Cp15::DACR, 0x55555555);
    set_settled(Cp15::ACTLR, 0x6040);
    set_settled(Cp15::CPACR, 0x00F00000);
    set_settled(Cp15::PRRR, 0xFF0A81A8);
    set_settled(Cp15::NMRR, 0x40E040E0);

    uint32_t sctlr = cp15_get(Cp15::SCTLR);
    settle();
    cp15_set(Cp15::SCTLR, sctlr | 0x10001805);
    cpu_isb();
}

} // namespace olm
