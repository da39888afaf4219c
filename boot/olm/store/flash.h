// The flash device as start-up sees it.
#ifndef OLM_STORE_FLASH_H
#define OLM_STORE_FLASH_H

#include <stdint.h>

namespace olm {

// 4 when the flash device has a write buffer, else 0 (the NAND device has
// none).
uint32_t flash_feature_flags();

} // namespace olm

#endif
