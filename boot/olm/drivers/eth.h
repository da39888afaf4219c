// Ethernet on the board: the switch's port layouts by board variant, the
// start that brings up the PHY, the switch and the DMA engine, the link poll
// of the single-port variant, and the stop before the kernel starts.
#ifndef OLM_DRIVERS_ETH_H
#define OLM_DRIVERS_ETH_H

#include <stdint.h>

namespace olm {

constexpr uint32_t ESS_BASE = 0x0C000000u;
constexpr uint32_t ESS_WINDOW = 0x80000;
constexpr uint32_t ESS_REG(uint32_t offset) { return ESS_BASE + offset; }
constexpr uint32_t PSGMII_BASE = 0x00098000u;
constexpr uint32_t PSGMII_WINDOW = 0x800;
constexpr uint32_t ETH_INTERFACE_SELECT = 0x01953000u;

// Switch registers, by offset.
enum : uint32_t {
    ESS_PORT0_HEADER = 0x04,
    ESS_GLOBAL_FORWARD = 0x30,
    ESS_PORT5_PAD = 0x34,
    ESS_CPU_PORT_STATUS = 0x7C, // port 0
    ESS_PORT4_STATUS = 0x8C,
    ESS_PORT5_STATUS = 0x90,
    ESS_FORWARD_CTRL1 = 0x60C,
    ESS_FLOOD_MASK = 0x618,
    ESS_FORWARD_MASK = 0x624,
    ESS_LOOKUP_CTRL0 = 0x660, // port p at + 12 x p
    ESS_PORT5_VLAN = 0x690,
    ESS_PORT5_LOOKUP = 0x69C,
    ESS_PSGMII_MODE = 0x78C,
    ESS_PORT4_MIRROR = 0x808,
    ESS_PORT_QUEUE0 = 0x970, // port p at + 8 x p, two words
};
constexpr uint32_t ESS_LOOKUP_CTRL(uint32_t port) { return ESS_LOOKUP_CTRL0 + 12 * port; }
constexpr uint32_t ESS_LOOKUP_LOOPBACK = 1u << 21;

// Interface modes of a port layout.
constexpr uint32_t ETH_MODE_RGMII = 4;
constexpr uint32_t ETH_MODE_SGMII = 5;
constexpr uint32_t ETH_MODE_PSGMII = 12;
constexpr uint32_t ETH_MODE_NONE = 13;

struct EthBoardConfig {
    uint32_t edma_base;
    uint32_t unit;
    uint32_t reserved;
    uint32_t mode;
    uint32_t port_count;
    uint8_t ports[8]; // switch ports, which are also the PHY addresses
};

// The layouts C0 to C5.
extern const EthBoardConfig eth_board_configs[6];
// The layout of a board variant, or none: Ethernet stays off.
const EthBoardConfig *eth_board_config(uint32_t hw);

// Starts Ethernet for the board variant: 0.
int eth_board_init();
// The interface mode's set-up, the engine's and the switch's: 0, or -1 for
// a mode the loader does not know.
int edma_init(const EthBoardConfig &config);
// Link speed and duplex of the external PHY onto switch port 5 (timer
// TIMER_PERIODIC).
void eth_link_poll();
// Quiesces the engine and the switch's CPU port before the kernel starts.
void eth_halt();

// Pulses the switch's reset.
void ess_reset();

// Local port numbers for the network: (random16 + 2048) & 0xFFFF.
uint32_t random_port();

} // namespace olm

#endif
