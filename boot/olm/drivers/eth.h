// The Ethernet controller as the hand-over sees it.
#ifndef OLM_DRIVERS_ETH_H
#define OLM_DRIVERS_ETH_H

namespace olm {

// Quiesces the engine and the switch's CPU port before the kernel starts.
void eth_halt();

} // namespace olm

#endif
