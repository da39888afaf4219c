// The NAND device of the device image. The controller driver fills the
// device's record when it is set up; until it is part of the image no NAND
// is known, and the store and the environment run without flash.
#include "drivers/nand_mtd.h"

namespace olm {

NandMtd *nand_device_mtd() { return nullptr; }

} // namespace olm
