// The read side of the two records that survive a warm restart in RAM: the
// boot-info record the first stage leaves and the reboot status the kernel
// leaves. The loader never writes either; each call reads RAM anew.
#ifndef OLM_CORE_BOOT_INFO_H
#define OLM_CORE_BOOT_INFO_H

#include <stdint.h>

#include <bootrec/boot_records.h>

namespace olm {

// Base of the running copy in the boot flash partition: OLM_COPY1_BASE when
// the first stage started copy 1, else (also without a record) OLM_COPY0_BASE.
uint32_t get_olm_base_address();
// The first stage's verification of copy 0 and copy 1 (0 without a record).
uint32_t get_olm0_verified();
uint32_t get_olm1_verified();
// RebootStatus of the text the kernel left; 0 when it is none of the five.
uint32_t get_reboot_status();

// The start-up step after the banner: the reboot status, the block's
// version, its word and the completed flags.
void boot_status_print();

} // namespace olm

#endif
