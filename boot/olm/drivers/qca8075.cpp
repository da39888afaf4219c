// The PHY's detection and set-up. This build drives no Ethernet, so the PHY
// is left as its reset leaves it.
#include "drivers/qca8075.h"

namespace olm {

int qca8075_detect(uint32_t) { return 0; }

} // namespace olm
