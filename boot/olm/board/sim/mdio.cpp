// The MDIO controller of the simulated board and the PHY on its bus: five
// ports and the PSGMII PHY at base..base+5, each with clause-22 registers
// and MMD registers behind the window of registers 13 and 14.
#include <map>
#include <utility>

#include "board/sim/sim.h"
#include "drivers/mdio.h"

namespace olm::sim {
namespace {

// PHYS is the number of PHYs on the bus; phy_at maps addresses base..base+5 to phys[0..5], and any
// other address reads 0xFFFF and drops writes.
constexpr uint32_t PHYS = 6;
constexpr uint32_t DEFAULT_ID = 0x004DD0B1u;

// The clause-22 registers are indexed by reg & 0x1F. mmd_device holds the last value written to
// MMD_CONTROL: its low five bits pick the device, and its top two bits pick whether MMD_DATA
// reaches the address latch or the data.
struct Phy {
    uint16_t regs[32];
    uint16_t mmd_device; // register 13
    // Indexed by the device's five bits, so each of the 32 devices keeps its own latched address.
    uint16_t mmd_address[32]; // per device
    // Sparse store keyed by (device, address); a register never written reads 0.
    std::map<std::pair<uint32_t, uint32_t>, uint16_t> mmd;
};

struct Mdio {
    uint32_t mode = 0;
    uint32_t address = 0;
    uint32_t write_data = 0;
    uint32_t read_data = 0;
    // Each accepted command arms busy_left with this count; every COMMAND read then decrements it,
    // except POLLS_NEVER, which stays busy for good.
    uint32_t busy_reads = 0; // after each command
    uint32_t busy_left = 0;
    uint32_t base = 0;
    uint32_t id = DEFAULT_ID;
    Phy phys[PHYS] = {};

    // Seeds the ID registers 2 and 3 from id, high half then low half: the default 0x004DD0B1
    // gives 0x004D and 0xD0B1.
    Mdio() {
        for (Phy &p : phys) {
            p.regs[2] = uint16_t(id >> 16);
            p.regs[3] = uint16_t(id);
        }
    }
};

Mdio bus;

Phy *phy_at(uint32_t addr) {
    if (addr < bus.base || addr >= bus.base + PHYS)
        return nullptr;
    return &bus.phys[addr - bus.base];
}

// Any function other than MMD_FUNCTION_DATA in the top two bits makes MMD_DATA act as the address
// latch.
bool mmd_data_function(const Phy &p) { return (p.mmd_device & 0xC000) == MMD_FUNCTION_DATA; }

uint16_t phy_read(uint32_t addr, uint32_t reg) {
    Phy *p = phy_at(addr);
    if (!p)
        return 0xFFFF;
    // With the address function, MMD_DATA reads back the latched address; with the data function,
    // it looks up the map at the latched address.
    if (reg == MMD_DATA) {
        uint32_t dev = p->mmd_device & 0x1F;
        if (!mmd_data_function(*p))
            return p->mmd_address[dev];
        auto it = p->mmd.find({dev, p->mmd_address[dev]});
        return it == p->mmd.end() ? 0 : it->second;
    }
    return p->regs[reg & 0x1F];
}

void phy_write(uint32_t addr, uint32_t reg, uint16_t value) {
    Phy *p = phy_at(addr);
    if (!p)
        return;
    if (reg == MMD_CONTROL) {
        p->mmd_device = value;
    } else if (reg == MMD_DATA) {
        uint32_t dev = p->mmd_device & 0x1F;
        if (!mmd_data_function(*p)) {
            p->mmd_address[dev] = value;
        } else {
            p->mmd[{dev, p->mmd_address[dev]}] = value;
            // The LED model is told only of MMD data writes, with their device and address.
            leds_phy_written(addr, dev, p->mmd_address[dev]);
        }
    } else if (reg != 2 && reg != 3) {
        p->regs[reg & 0x1F] = value;
    }
}

void command(uint32_t value) {
    // PHY address in bits 8-12, register in bits 0-4: an address of 0x0305 means PHY 3, register
    // 5.
    uint32_t phy = (bus.address >> 8) & 0x1F;
    uint32_t reg = bus.address & 0x1F;
    if (value == MDIO_COMMAND_WRITE)
        phy_write(phy, reg, uint16_t(bus.write_data));
    else if (value == MDIO_COMMAND_READ)
        bus.read_data = phy_read(phy, reg);
    else
        return;
    bus.busy_left = bus.busy_reads;
}

} // namespace

// Replacing the whole bus also resets base to 0, id to the default and busy_reads to 0.
void mdio_reset() { bus = Mdio{}; }

void mdio_busy_reads(uint32_t reads) { bus.busy_reads = reads; }

void phy_set_base(uint32_t base) { bus.base = base; }

uint32_t phy_base() { return bus.base; }

// Rewrites the ID in all six PHYs; mdio_reset restores the default.
void phy_set_id(uint32_t id) {
    bus.id = id;
    for (Phy &p : bus.phys) {
        p.regs[2] = uint16_t(id >> 16);
        p.regs[3] = uint16_t(id);
    }
}

// Writes regs directly, skipping the read-only rule for registers 2 and 3 and the MMD window.
void phy_set_reg(uint32_t phy, uint32_t reg, uint16_t value) {
    if (Phy *p = phy_at(phy))
        p->regs[reg & 0x1F] = value;
}

uint16_t phy_reg(uint32_t phy, uint32_t reg) {
    Phy *p = phy_at(phy);
    return p ? p->regs[reg & 0x1F] : 0xFFFF;
}

// Reads the MMD map by device and register directly, without the register 13/14 window.
uint16_t phy_mmd(uint32_t phy, uint32_t device, uint32_t reg) {
    Phy *p = phy_at(phy);
    if (!p)
        return 0xFFFF;
    auto it = p->mmd.find({device, reg});
    return it == p->mmd.end() ? 0 : it->second;
}

bool mdio_read(uint32_t addr, uint32_t *value) {
    // Claims only the 0x100-byte window at MDIO_BASE; inside it, unknown offsets read 0 and ignore
    // writes but still count as handled.
    if (addr < MDIO_BASE || addr >= MDIO_BASE + 0x100)
        return false;
    switch (addr) {
    case MDIO_MODE: *value = bus.mode; break;
    case MDIO_ADDRESS: *value = bus.address; break;
    case MDIO_WRITE_DATA: *value = bus.write_data; break;
    case MDIO_READ_DATA: *value = bus.read_data; break;
    // With busy_reads 2, successive reads give BUSY, BUSY, then 0.
    case MDIO_COMMAND:
        *value = bus.busy_left ? MDIO_COMMAND_BUSY : 0;
        if (bus.busy_left && bus.busy_left != POLLS_NEVER)
            bus.busy_left--;
        break;
    default: *value = 0; break;
    }
    return true;
}

bool mdio_write(uint32_t addr, uint32_t value) {
    if (addr < MDIO_BASE || addr >= MDIO_BASE + 0x100)
        return false;
    switch (addr) {
    case MDIO_MODE: bus.mode = value; break;
    case MDIO_ADDRESS: bus.address = value; break;
    case MDIO_WRITE_DATA: bus.write_data = value; break;
    case MDIO_COMMAND: command(value); break;
    default: break;
    }
    return true;
}

} // namespace olm::sim
