/* Records shared along the boot chain: the version tag every boot image
 * carries, and the boot-info record the first stage leaves in RAM for the boot
 * loader and the kernel. Freestanding: used by the first-stage routines, the
 * boot loader and the updaters alike. All words are little-endian on the
 * target; host code that reads them from files goes through explicit byte
 * order helpers. */
#ifndef BOOTREC_BOOT_RECORDS_H
#define BOOTREC_BOOT_RECORDS_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define VERSION_TAG_MARKER 0x56454B00u /* bytes 00 'K' 'E' 'V' */

/* Where the tag sits in the loaded image of each kind. */
#define VERSION_TAG_OFFSET_TZ 0x20u /* first loaded segment of a TrustZone image */
#define VERSION_TAG_OFFSET_OLM 0x40u /* loaded boot loader image */

#define OLM_VERSION 11581u
#define TZ_VERSION 15788u
#define SBL_VERSION 1209u

typedef struct VersionTag {
    uint32_t marker;
    uint32_t version;
    uint32_t tag_word;
} VersionTag;

#define BOOT_INFO_RECORD_PHYS 0x86FFFC00u
#define BOOT_INFO_MAGIC_LEN 256u

typedef struct BootInfoRecord {
    char magic[BOOT_INFO_MAGIC_LEN];
    uint32_t tz_selected;
    uint32_t tz_flag;
    uint32_t tz_copy_verified[2];
    uint32_t tz_copy_version[2];
    uint32_t tz_copy_tag_word[2];
    uint32_t olm_selected;
    uint32_t olm_flag;
    uint32_t olm_copy_verified[2];
    uint32_t olm_copy_version[2];
    uint32_t olm_copy_tag_word[2];
    uint32_t sbl_version;
    uint32_t sbl_tag_word;
} BootInfoRecord;

/* One 33-character phrase written three times (99 characters). */
#define SBL_BOOT_INFO_PHRASE "Boot chain info record, kept RAM."
#define SBL_BOOT_INFO_MAGIC SBL_BOOT_INFO_PHRASE SBL_BOOT_INFO_PHRASE SBL_BOOT_INFO_PHRASE

/* The boot loader copies in the boot flash partition. */
#define OLM_COPY0_BASE 0x280000u /* "0:APPSBL" */
#define OLM_COPY1_BASE 0x240000u /* "0:APPSBL_B" */
#define OLM_COPY_SIZE 0x40000u

/* What the kernel leaves before a restart: a NUL-terminated text inside a
 * 512-byte region, the prefix and one of the status words below, the pair
 * written three times in a row. */
#define REBOOT_STATUS_RECORD_PHYS 0x86FFFE00u
#define REBOOT_STATUS_REGION_SIZE 512u
#define REBOOT_STATUS_PREFIX "(vek) kernel: Reboot Status is: "

/* Index of the text that matched; 0 for none. */
typedef enum RebootStatus {
    REBOOT_STATUS_NONE = 0,
    REBOOT_STATUS_POWER_ON = 1,
    REBOOT_STATUS_SOFTWARE = 2,
    REBOOT_STATUS_NMI_WATCHDOG = 3,
    REBOOT_STATUS_FIRMWARE_UPDATE = 4,
    REBOOT_STATUS_SOFTWARE_WATCHDOG = 5,
} RebootStatus;

#define REBOOT_STATUS_WORD_1 "Power-On-Reboot"
#define REBOOT_STATUS_WORD_2 "Software-Reboot"
#define REBOOT_STATUS_WORD_3 "NMI-Watchdog"
#define REBOOT_STATUS_WORD_4 "Firmware-Update"
#define REBOOT_STATUS_WORD_5 "Software-Watchdog"

#ifdef __cplusplus
}
static_assert(sizeof(VersionTag) == 12);
static_assert(sizeof(BootInfoRecord) == 328);
static_assert(offsetof(BootInfoRecord, tz_selected) == 256);
static_assert(offsetof(BootInfoRecord, tz_flag) == 260);
static_assert(offsetof(BootInfoRecord, tz_copy_verified) == 264);
static_assert(offsetof(BootInfoRecord, tz_copy_version) == 272);
static_assert(offsetof(BootInfoRecord, tz_copy_tag_word) == 280);
static_assert(offsetof(BootInfoRecord, olm_selected) == 288);
static_assert(offsetof(BootInfoRecord, olm_flag) == 292);
static_assert(offsetof(BootInfoRecord, olm_copy_verified) == 296);
static_assert(offsetof(BootInfoRecord, olm_copy_version) == 304);
static_assert(offsetof(BootInfoRecord, olm_copy_tag_word) == 312);
static_assert(offsetof(BootInfoRecord, sbl_version) == 320);
static_assert(offsetof(BootInfoRecord, sbl_tag_word) == 324);
static_assert(sizeof(SBL_BOOT_INFO_PHRASE) - 1 == 33);
static_assert(sizeof(SBL_BOOT_INFO_MAGIC) - 1 == 99);
static_assert(sizeof(REBOOT_STATUS_PREFIX) - 1 == 32);
static_assert(3 * (sizeof(REBOOT_STATUS_PREFIX REBOOT_STATUS_WORD_5) - 1) <
              REBOOT_STATUS_REGION_SIZE);
#endif

#endif
