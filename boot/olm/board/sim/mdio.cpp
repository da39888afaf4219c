// The MDIO controller of the simulated board and the PHY on its bus: five
// ports and the PSGMII PHY at base..base+5, each with clause-22 registers
// and MMD registers behind the window of registers 13 and 14.
#include <map>
#include <utility>
#include <vector>

#include "board/sim/sim.h"
#include "drivers/mdio.h"

namespace olm::sim {
namespace {

constexpr uint32_t PHYS = 6;
constexpr uint32_t PORTS = 5; // the broadcast address reaches these
constexpr uint32_t DEFAULT_ID = 0x004DD0B1u;
constexpr uint16_t LINK_UP_1000_FULL = 0xAC00;
constexpr uint32_t PSGMII_SIDE = 5;
constexpr uint32_t MMD_PMA = 1, MMD_AN = 7;
constexpr uint32_t CALIBRATION = 0x28;
constexpr uint32_t GENERATOR = 0x8020, GENERATOR_START = 0xA000;
constexpr uint32_t RECEIVED_HIGH = 0x802D, RECEIVED_LOW = 0x802E, ERRORS = 0x802F;
constexpr uint32_t TEST_PACKETS = 0x3000;

struct Phy {
    uint16_t regs[32];
    uint16_t mmd_device; // register 13
    uint16_t mmd_address[32]; // per device
    std::map<std::pair<uint32_t, uint32_t>, uint16_t> mmd;
};

struct Mdio {
    uint32_t mode = 0;
    uint32_t address = 0;
    uint32_t write_data = 0;
    uint32_t read_data = 0;
    uint32_t busy_reads = 0; // after each command
    uint32_t busy_left = 0;
    uint32_t base = 0;
    uint32_t id = DEFAULT_ID;
    bool calibrated = true;
    std::vector<uint32_t> script; // failure mask per self-test round
    uint32_t round = 0;
    Phy phys[PHYS] = {};

    Mdio() {
        for (Phy &p : phys) {
            p.regs[2] = uint16_t(id >> 16);
            p.regs[3] = uint16_t(id);
            p.regs[0x11] = LINK_UP_1000_FULL;
        }
    }
};

Mdio bus;

Phy *phy_at(uint32_t addr) {
    if (addr < bus.base || addr >= bus.base + PHYS)
        return nullptr;
    return &bus.phys[addr - bus.base];
}

bool mmd_data_function(const Phy &p) { return (p.mmd_device & 0xC000) == MMD_FUNCTION_DATA; }

uint32_t round_failures() { return bus.round < bus.script.size() ? bus.script[bus.round] : 0; }

// The generator's counters after a run: all test packets back without
// errors, or short by one with one error.
void set_counters(Phy &p, bool fail) {
    p.mmd[{MMD_AN, RECEIVED_HIGH}] = 0;
    p.mmd[{MMD_AN, RECEIVED_LOW}] = uint16_t(fail ? TEST_PACKETS - 1 : TEST_PACKETS);
    p.mmd[{MMD_AN, ERRORS}] = fail ? 1 : 0;
}

void generator_started(uint32_t addr) {
    if (addr == MDIO_BROADCAST_PHY) {
        for (uint32_t k = 0; k < PORTS; k++)
            set_counters(bus.phys[k], round_failures() & (1u << (k + 8)));
        bus.round++;
    } else {
        uint32_t k = addr - bus.base;
        set_counters(bus.phys[k], round_failures() & (1u << k));
    }
}

uint16_t phy_read(uint32_t addr, uint32_t reg) {
    Phy *p = phy_at(addr);
    if (!p)
        return 0xFFFF;
    if (reg == MMD_DATA) {
        uint32_t dev = p->mmd_device & 0x1F;
        if (!mmd_data_function(*p))
            return p->mmd_address[dev];
        auto it = p->mmd.find({dev, p->mmd_address[dev]});
        uint16_t v = it == p->mmd.end() ? 0 : it->second;
        if (addr - bus.base == PSGMII_SIDE && dev == MMD_PMA &&
            p->mmd_address[dev] == CALIBRATION && bus.calibrated)
            v |= 1;
        return v;
    }
    return p->regs[reg & 0x1F];
}

void phy_write_one(Phy *p, uint32_t addr, uint32_t reg, uint16_t value);

void phy_write(uint32_t addr, uint32_t reg, uint16_t value) {
    if (addr == MDIO_BROADCAST_PHY && !phy_at(addr)) {
        for (uint32_t k = 0; k < PORTS; k++)
            phy_write_one(&bus.phys[k], bus.base + k, reg, value);
        if (reg == MMD_DATA && bus.phys[0].mmd_device == (MMD_FUNCTION_DATA | MMD_AN) &&
            bus.phys[0].mmd_address[MMD_AN] == GENERATOR && value == GENERATOR_START)
            generator_started(MDIO_BROADCAST_PHY);
        return;
    }
    Phy *p = phy_at(addr);
    if (!p)
        return;
    phy_write_one(p, addr, reg, value);
    if (reg == MMD_DATA && p->mmd_device == (MMD_FUNCTION_DATA | MMD_AN) &&
        p->mmd_address[MMD_AN] == GENERATOR && value == GENERATOR_START && addr - bus.base < PORTS)
        generator_started(addr);
}

void phy_write_one(Phy *p, uint32_t addr, uint32_t reg, uint16_t value) {
    if (reg == MMD_CONTROL) {
        p->mmd_device = value;
    } else if (reg == MMD_DATA) {
        uint32_t dev = p->mmd_device & 0x1F;
        if (!mmd_data_function(*p)) {
            p->mmd_address[dev] = value;
        } else {
            p->mmd[{dev, p->mmd_address[dev]}] = value;
            leds_phy_written(addr, dev, p->mmd_address[dev]);
        }
    } else if (reg != 2 && reg != 3) {
        p->regs[reg & 0x1F] = value;
    }
}

void command(uint32_t value) {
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

void mdio_reset() { bus = Mdio{}; }

void mdio_busy_reads(uint32_t reads) { bus.busy_reads = reads; }

void phy_set_base(uint32_t base) { bus.base = base; }

void phy_set_calibrated(bool ready) { bus.calibrated = ready; }

void phy_self_test_script(const std::vector<uint32_t> &round_failures) {
    bus.script = round_failures;
    bus.round = 0;
}

uint32_t phy_self_test_rounds() { return bus.round; }

uint32_t phy_base() { return bus.base; }

void phy_set_id(uint32_t id) {
    bus.id = id;
    for (Phy &p : bus.phys) {
        p.regs[2] = uint16_t(id >> 16);
        p.regs[3] = uint16_t(id);
    }
}

void phy_set_reg(uint32_t phy, uint32_t reg, uint16_t value) {
    if (Phy *p = phy_at(phy))
        p->regs[reg & 0x1F] = value;
}

uint16_t phy_reg(uint32_t phy, uint32_t reg) {
    Phy *p = phy_at(phy);
    return p ? p->regs[reg & 0x1F] : 0xFFFF;
}

uint16_t phy_mmd(uint32_t phy, uint32_t device, uint32_t reg) {
    Phy *p = phy_at(phy);
    if (!p)
        return 0xFFFF;
    auto it = p->mmd.find({device, reg});
    return it == p->mmd.end() ? 0 : it->second;
}

bool mdio_read(uint32_t addr, uint32_t *value) {
    if (addr < MDIO_BASE || addr >= MDIO_BASE + 0x100)
        return false;
    switch (addr) {
    case MDIO_MODE: *value = bus.mode; break;
    case MDIO_ADDRESS: *value = bus.address; break;
    case MDIO_WRITE_DATA: *value = bus.write_data; break;
    case MDIO_READ_DATA: *value = bus.read_data; break;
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
