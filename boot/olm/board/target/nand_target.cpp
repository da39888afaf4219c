// The NAND device of the device image: the NAND driver with no controller
// back-end under it, so no NAND is known, and the store and the environment
// run without flash.
#include "drivers/nand_driver.h"

namespace olm {

int nand_flash_init() { return nand_driver_attach(nullptr, nullptr); }

} // namespace olm
