// Both records are compared as the texts they are, without regard to letter
// case; a comparison stops at the first difference or at the end of the
// known text, so a record of arbitrary bytes is never read past its region.
#include "core/boot_info.h"

#include "board/board.h"
#include "core/loader.h"
#include "core/rt.h"
#include "store/config_format.h"

namespace olm {
namespace {

// Where the first stage leaves its record.
constexpr uint32_t boot_info_address = BOOT_INFO_RECORD_PHYS;

// The record, or null after the reader's message when its magic is foreign.
const BootInfoRecord *checked_record(const char *reader) {
    const auto *record = static_cast<const BootInfoRecord *>(phys_to_virt(boot_info_address));
    if (record && stricmp(record->magic, SBL_BOOT_INFO_MAGIC) == 0)
        return record;
    printf("{%s} Error: SBL Magic not found\n", reader);
    return nullptr;
}

#define REBOOT_TEXT(word)                                                                          \
    REBOOT_STATUS_PREFIX word REBOOT_STATUS_PREFIX word REBOOT_STATUS_PREFIX word

constexpr const char *reboot_texts[] = {
    REBOOT_TEXT(REBOOT_STATUS_WORD_1), REBOOT_TEXT(REBOOT_STATUS_WORD_2),
    REBOOT_TEXT(REBOOT_STATUS_WORD_3), REBOOT_TEXT(REBOOT_STATUS_WORD_4),
    REBOOT_TEXT(REBOOT_STATUS_WORD_5),
};

} // namespace

uint32_t get_olm_base_address() {
    const BootInfoRecord *record = checked_record("get_olm_base_address");
    return record && record->olm_selected == 1 ? OLM_COPY1_BASE : OLM_COPY0_BASE;
}

uint32_t get_olm0_verified() {
    const BootInfoRecord *record = checked_record("get_olm0_verified");
    return record ? record->olm_copy_verified[0] : 0;
}

uint32_t get_olm1_verified() {
    const BootInfoRecord *record = checked_record("get_olm1_verified");
    return record ? record->olm_copy_verified[1] : 0;
}

uint32_t get_reboot_status() {
    const auto *text = static_cast<const char *>(phys_to_virt(REBOOT_STATUS_RECORD_PHYS));
    if (!text)
        return REBOOT_STATUS_NONE;
    for (uint32_t i = 0; i < sizeof reboot_texts / sizeof reboot_texts[0]; i++)
        if (stricmp(text, reboot_texts[i]) == 0)
            return i + 1;
    return REBOOT_STATUS_NONE;
}

void boot_status_print() {
    printf("(%d) %d 0x%x-0x%x\n", get_reboot_status(), loader_state.config->version,
           loader_state.config_word, loader_state.config_flags);
}

} // namespace olm
