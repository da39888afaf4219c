// Flat translation table of 1 MiB sections and the switch-on of MMU and
// caches.
#include "board/board.h"
#include "board/cp15.h"
#include "core/loader.h"
#include "core/rt.h"

namespace olm {
namespace {

// Next free address for a second-level table: mmu_setup puts it 0x4000 bytes above the table base,
// past the 4096 section entries, and each page-mapped section takes 0x400 bytes from it.
uint32_t l2_next;

// Each system register write is followed by cp15_settle before the next one is made.
void set_settled(Cp15 reg, uint32_t value) {
    cp15_set(reg, value);
    cp15_settle();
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

// 64 KiB below the image base rounded down to 64 KiB; e.g. an image at 0x80208000 gives
// 0x801F0000.
uint32_t mmu_table_base() { return (OLM_IMAGE_BASE & 0xFFFF0000u) - 0x10000u; }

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
    // Both addresses are rounded down to 1 MiB and phys_end is inclusive; phys is 64-bit so a
    // range ending at 0xFFFFFFFF still ends the loop. Example: 0x80000000 to 0x8FFFFFFF fills
    // entries 0x800 to 0x8FF.
    for (uint64_t phys = phys_start & ~(MMU_SECTION - 1); phys <= phys_end;
         phys += MMU_SECTION, virt += MMU_SECTION) {
        if (mode == 0) {
            // Mode 0 writes a section entry, the section's base ORed with the attributes, at index
            // virt >> 20.
            t[virt >> 20] = static_cast<uint32_t>(phys) | attributes;
            continue;
        }
        // Small pages through a second-level table of 256 entries.
        uint32_t l2 = l2_next;
        l2_next += 0x400;
        auto *pages = static_cast<uint32_t *>(phys_to_virt(l2));
        for (uint32_t i = 0; i < 256; i++)
            pages[i] = (static_cast<uint32_t>(phys) + i * 0x1000) | attributes;
        // 256 entries of 4 KiB cover the 1 MiB section that this first-level entry now points to.
        t[virt >> 20] = l2 | 0x11;
    }
}

void mmu_setup() {
    uint32_t base = mmu_table_base();
    l2_next = base + 0x4000;
    invalidate_tlb_all();
    // Cleared first so every section not listed in regions is left with a zero entry.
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

    // Read-modify-write keeps SCTLR's other bits; MMU and caches are switched on in one write,
    // only after the table and all translation registers are set.
    uint32_t sctlr = cp15_get(Cp15::SCTLR);
    cp15_settle();
    cp15_set(Cp15::SCTLR, sctlr | SCTLR_M | SCTLR_C | SCTLR_Z | SCTLR_I | SCTLR_TRE);
    cpu_isb();
}

} // namespace olm
