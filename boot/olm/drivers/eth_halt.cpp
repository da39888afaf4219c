// No Ethernet controller is started yet, so there is nothing to stop before
// the kernel takes over.
#include "drivers/eth.h"

namespace olm {

void eth_halt() {}

} // namespace olm
