// The MDIO bus of the Ethernet PHYs: clause-22 registers, and MMD registers
// through the clause-22 window (registers 13 and 14).
#ifndef OLM_DRIVERS_MDIO_H
#define OLM_DRIVERS_MDIO_H

#include <stdint.h>

namespace olm {

constexpr uint32_t MDIO_BASE = 0x00090000u;
constexpr uint32_t MDIO_MODE = MDIO_BASE + 0x40;
constexpr uint32_t MDIO_ADDRESS = MDIO_BASE + 0x44; // register | phy << 8
constexpr uint32_t MDIO_WRITE_DATA = MDIO_BASE + 0x48;
constexpr uint32_t MDIO_READ_DATA = MDIO_BASE + 0x4C;
constexpr uint32_t MDIO_COMMAND = MDIO_BASE + 0x50;
constexpr uint32_t MDIO_COMMAND_READ = 0x100;
constexpr uint32_t MDIO_COMMAND_WRITE = 0x101;
constexpr uint32_t MDIO_COMMAND_BUSY = 1u << 16;
constexpr uint32_t MDIO_BUSY_ROUNDS = 1000;

constexpr uint32_t MDIO_BROADCAST_PHY = 0x1F; // never offset by the PHY base
constexpr uint32_t MMD_CONTROL = 13;
constexpr uint32_t MMD_DATA = 14;
constexpr uint32_t MMD_FUNCTION_DATA = 0x4000;

// Added to every PHY address but the broadcast one: 0 or 0x18, as the PHY's
// detection finds it.
extern uint32_t mdio_phy_base;

// 0 or -ETIMEDOUT.
int mdio_write(uint32_t phy, uint32_t reg, uint32_t value);
// The 16-bit value, or -ETIMEDOUT.
int mdio_read(uint32_t phy, uint32_t reg);
// 0: the four window writes are not checked.
int mmd_write(uint32_t phy, uint32_t device, uint32_t reg, uint32_t value);
// The 16-bit value, or -ETIMEDOUT from the last read.
int mmd_read(uint32_t phy, uint32_t device, uint32_t reg);
int ipq40xx_mdio_wait_busy();

// The bus as the board code and the console reach it.
struct MdioOps {
    int (*write)(uint32_t phy, uint32_t reg, uint32_t value);
    int (*read)(uint32_t phy, uint32_t reg);
};
extern const MdioOps mdio_ops;

// The console's mdio-read phy reg, mdio-write phy reg value, mmd-read phy
// mmd reg and mmd-write phy mmd reg value: with fewer words they do
// nothing; a word that is no number, or a bus that timed out, gives 1.
int mdio_read_command(int argc, char *argv[]);
int mdio_write_command(int argc, char *argv[]);
int mmd_read_command(int argc, char *argv[]);
int mmd_write_command(int argc, char *argv[]);

} // namespace olm

#endif
