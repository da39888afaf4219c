// Pieces that exist only in the device image: the version tag, the identity
// view of RAM and of the DMA engines' addresses, the halt and the routines
// the compiler calls by their C names.
#include <bootrec/boot_records.h>

#include "board/board.h"
#include "core/rt.h"

// Read by the first stage and the updaters at offset 0x40 of the image.
extern "C" __attribute__((section(".olm_tag"), used))
const VersionTag olm_version_tag = {VERSION_TAG_MARKER, OLM_VERSION, 0};

namespace olm {

void *phys_to_virt(uint32_t phys) { return reinterpret_cast<void *>(static_cast<uintptr_t>(phys)); }

uint32_t virt_to_phys(const void *virt) {
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(virt));
}

uint32_t bus_address(const void *p, size_t) { return virt_to_phys(p); }

void *eth_dma_memory() {
    alignas(64) static uint8_t memory[ETH_DMA_SIZE];
    return memory;
}

// The device knows its NAND only through the controller.
bool board_nand_attach() { return false; }

void board_halt() {
    for (;;) {
    }
}

} // namespace olm

// Structure copies and clears that the compiler turns into calls.
extern "C" {
void *memcpy(void *dst, const void *src, size_t n) { return olm::memcpy(dst, src, n); }

void *memset(void *dst, int byte, size_t n) { return olm::memset(dst, byte, n); }

void *memmove(void *dst, const void *src, size_t n) {
    auto *d = static_cast<unsigned char *>(dst);
    const auto *s = static_cast<const unsigned char *>(src);
    if (d < s) {
        for (size_t i = 0; i < n; i++)
            d[i] = s[i];
    } else {
        for (size_t i = n; i > 0; i--)
            d[i - 1] = s[i - 1];
    }
    return dst;
}

int memcmp(const void *a, const void *b, size_t n) { return olm::memcmp(a, b, n); }
}
