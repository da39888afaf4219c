#include "store/flash.h"

#include "drivers/nand_mtd.h"

namespace olm {

uint32_t flash_feature_flags() {
    const NandMtd *mtd = nand_device_mtd();
    return mtd && mtd->write_buffer ? 4 : 0;
}

} // namespace olm
