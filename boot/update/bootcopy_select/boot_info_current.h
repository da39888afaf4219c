// The boot-info record this boot fills, in the first stage's own memory.
#ifndef BOOTCOPY_SELECT_BOOT_INFO_CURRENT_H
#define BOOTCOPY_SELECT_BOOT_INFO_CURRENT_H

#include "bootrec/boot_records.h"

namespace bootcopy {

constexpr BootInfoRecord make_initial_record() {
    BootInfoRecord r{};
    constexpr char magic[] = SBL_BOOT_INFO_MAGIC;
    for (size_t i = 0; i < sizeof magic; ++i)
        r.magic[i] = magic[i];
    r.sbl_version = SBL_VERSION;
    r.sbl_tag_word = 0;
    return r;
}

// What the record holds at the start of every boot: the magic text, zeros,
// and the first stage's own version.
inline constexpr BootInfoRecord boot_info_initial = make_initial_record();

// Statically initialised, so the first stage's start-up sets it up with the
// rest of its data; nothing runs before the routines are called.
extern BootInfoRecord boot_info_current;

} // namespace bootcopy

#endif
