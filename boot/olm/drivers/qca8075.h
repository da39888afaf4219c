// The board's five-port Ethernet PHY.
#ifndef OLM_DRIVERS_QCA8075_H
#define OLM_DRIVERS_QCA8075_H

#include <stdint.h>

namespace olm {

// Finds the PHY on the MDIO bus (its base address by the board's
// sub-revision) and sets it up: 0, or -1 when no such PHY answers.
int qca8075_detect(uint32_t sub_revision);

} // namespace olm

#endif
