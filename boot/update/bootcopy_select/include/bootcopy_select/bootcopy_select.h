/* Boot-copy selection: the routines the first-stage loader calls to record
 * which TrustZone and boot loader copies passed its verification, to choose
 * the copy of each kind to start, and to publish the boot-info record.
 * Freestanding C ABI; what the routines need from the first stage is in
 * sbl_interface.h. */
#ifndef BOOTCOPY_SELECT_BOOTCOPY_SELECT_H
#define BOOTCOPY_SELECT_BOOTCOPY_SELECT_H

#include <stdint.h>

#include "bootcopy_select/sbl_interface.h"

#ifdef __cplusplus
extern "C" {
#endif

#define BOOTCOPY_EXPORT __attribute__((visibility("default")))

/* Kind of a boot chain copy. A plain word, so that any value the first stage
 * passes is well defined to check. */
typedef uint32_t BootCopyKind;
enum {
    BOOT_COPY_TZ = 0, /* TrustZone: "0:QSEE", "0:QSEE_B" */
    BOOT_COPY_OLM = 1, /* boot loader: "0:APPSBL", "0:APPSBL_B" */
};

/* Called once copy k (0 or 1) of the kind has passed verification; image is
 * the start of the copy as loaded. Records it as verified together with the
 * version and tag word of its VersionTag (0 and 0 without one). Calls with an
 * unknown kind or k above 1 are ignored. */
BOOTCOPY_EXPORT void record_copy_verification(BootCopyKind kind, uint32_t k, const void *image);

/* Called once per boot, after both copies of the kind went through
 * verification: choose the copy to start and select it, or halt when no copy
 * is verified. The TrustZone choice comes first; the boot loader choice
 * publishes the record. */
BOOTCOPY_EXPORT void choose_tz_copy(void);
BOOTCOPY_EXPORT void choose_olm_copy(void);

/* Select copy k (0 or 1): record it, name its partition in the kind's slot
 * and log it; select_olm_copy then publishes the whole record. A k above 1 is
 * ignored. */
BOOTCOPY_EXPORT void select_tz_copy(uint32_t k);
BOOTCOPY_EXPORT void select_olm_copy(uint32_t k);

/* Signals the failure on the board forever. */
BOOTCOPY_EXPORT __attribute__((noreturn)) void boot_halt_loop(void);

#ifdef __cplusplus
}
#endif

#endif
