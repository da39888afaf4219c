// The start-up check of the flash size: this board has only the NAND, and
// it must be the 128 MiB chip the partition rows are made for.
#include "core/rt.h"
#include "drivers/nand_mtd.h"
#include "image/handover.h"

namespace olm {
namespace {

constexpr uint64_t NAND_EXPECTED_SIZE = 0x8000000;

} // namespace

int flash_size_check() {
    const NandMtd *nand = nand_device_mtd();
    if (nand && nand->size != NAND_EXPECTED_SIZE) {
        printf("<ERROR ungueltige NAND-Flashsize>");
        return 1;
    }
    return 0;
}

} // namespace olm
