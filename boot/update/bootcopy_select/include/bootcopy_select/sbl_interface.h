/* What the boot-copy selection needs from the first-stage loader that links
 * it. The first stage defines every symbol declared here; the routines only
 * refer to them, so they link into the first stage as plain objects without a
 * registration step. Freestanding C. */
#ifndef BOOTCOPY_SELECT_SBL_INTERFACE_H
#define BOOTCOPY_SELECT_SBL_INTERFACE_H

#include <stdint.h>

#include "bootrec/boot_records.h"

#ifdef __cplusplus
extern "C" {
#endif

#define SBL_IMPORT __attribute__((visibility("default")))

/* Size of a partition name slot. */
#define SBL_PARTITION_NAME_LEN 20u

/* The first stage loads each image from the partition named in its slot; the
 * selection overwrites all 20 bytes, NUL padded. */
SBL_IMPORT extern char sbl_tz_partition_name[SBL_PARTITION_NAME_LEN];
SBL_IMPORT extern char sbl_olm_partition_name[SBL_PARTITION_NAME_LEN];

/* Where the boot-info record is published for the later stages:
 * BOOT_INFO_RECORD_PHYS on the device. It still holds the previous boot's
 * record after a warm restart and arbitrary bytes after power-on. */
SBL_IMPORT extern BootInfoRecord *sbl_boot_info_published;

/* The first stage's log; takes one NUL-terminated text. */
SBL_IMPORT void sbl_log(const char *text);

/* The board's signal hook (LEDs or similar), called with a code word. */
SBL_IMPORT void sbl_board_signal(uint32_t code);

#ifdef __cplusplus
}
#endif

#endif
