// The five-port PHY: found at base 0x18 or 0, then energy-efficient Ethernet
// off and the PSGMII side set up on its known revisions.
#include "drivers/qca8075.h"

#include "core/rt.h"
#include "drivers/mdio.h"

namespace olm {
namespace {

constexpr uint32_t ID_READS = 20;
constexpr uint32_t VENDOR_ID = 0x004D;
constexpr uint32_t ID_REVISION_B0 = 0x004DD0B0u;
constexpr uint32_t ID_REVISION_B2 = 0x004DD0B2u;
constexpr uint32_t PHY_DEBUG_SELECT = 0x1D;
constexpr uint32_t PHY_DEBUG_DATA = 0x1E;

// Reads the identifier registers of PHY 0 at base until the first answers.
int read_id(uint32_t base, int *low) {
    mdio_phy_base = base;
    int high = 0xFFFF;
    for (uint32_t i = 0; i < ID_READS && high == 0xFFFF; i++) {
        high = mdio_read(0, 2);
        *low = mdio_read(0, 3);
    }
    return high;
}

void mmd_update(uint32_t phy, uint32_t device, uint32_t reg, uint32_t clear, uint32_t set) {
    uint32_t v = uint32_t(mmd_read(phy, device, reg));
    mmd_write(phy, device, reg, (v & ~clear) | set);
}

// Port 4 may run a fibre or combo mode, which keeps its settings.
bool port4_not_copper() {
    uint32_t mode = uint32_t(mdio_read(4, 0x1F));
    uint32_t nibble = mode & 0xF;
    if (nibble == 1 || nibble == 2)
        return true;
    if (nibble != 3)
        return false;
    uint32_t media = uint32_t(mdio_read(4, 0x1A));
    return (!(media & 0x20) && (media & 0x18) == 0x18) || (mode & 0x400);
}

void debug_clear_bit15(uint32_t phy) {
    mdio_write(phy, PHY_DEBUG_SELECT, 0x0B);
    uint32_t v = uint32_t(mdio_read(phy, PHY_DEBUG_DATA));
    mdio_write(phy, PHY_DEBUG_DATA, v & 0x7FFF);
}

} // namespace

int qca8075_detect(uint32_t sub) {
    int low = 0;
    int high = 0xFFFF;
    if (sub <= 1)
        high = read_id(0x18, &low);
    if (high == 0xFFFF)
        high = read_id(0, &low);
    uint32_t id = uint32_t(high) << 16 | (uint32_t(low) & 0xFFFF);
    if (uint32_t(high) != VENDOR_ID) {
        printf("\nCould not detect QCA8075 on the mdio bus.\n");
        printf("Malibu ID %x\n", id);
        return -1;
    }
    if (id == ID_REVISION_B0)
        mmd_update(5, 1, 0x6E, 0x4000, 0);
    mmd_write(5, 1, 0x6D, 0x220C);
    if (id >= ID_REVISION_B0 && id <= ID_REVISION_B2) {
        for (uint32_t phy = id == ID_REVISION_B2 ? 3 : 0; phy <= 4; phy++) {
            if (phy != 4 || !port4_not_copper()) {
                mmd_update(phy, 7, 0x3C, 0x6, 0);
                if (id == ID_REVISION_B0)
                    mmd_write(phy, 3, 0x804E, 0x3062);
                mmd_update(phy, 3, 0x804E, 0, 0x4000);
                mmd_update(phy, 3, 0x8005, 0, 0x4000);
                mmd_update(phy, 3, 0x8003, 0x8000, 0);
            }
            debug_clear_bit15(phy);
        }
    }
    return 0;
}

} // namespace olm
