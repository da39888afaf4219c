// Boot-copy selection. Runs inside the first stage: no heap, no stdio, no
// library calls beyond what sbl_interface.h declares.
#include "bootcopy_select/bootcopy_select.h"

#include <stddef.h>
#include <stdint.h>

#include "boot_info_current.h"
#include "text_format.h"

namespace bootcopy {

constinit BootInfoRecord boot_info_current = boot_info_initial;

namespace {

using Pair = uint32_t[2];

struct KindLayout {
    uint32_t BootInfoRecord::*selected;
    uint32_t BootInfoRecord::*flag;
    Pair BootInfoRecord::*verified;
    Pair BootInfoRecord::*version;
    Pair BootInfoRecord::*tag_word;
    uint32_t tag_offset;
    char (*slot)[SBL_PARTITION_NAME_LEN];
    // Full slot images, so the slot is written from 20 valid bytes.
    char names[2][SBL_PARTITION_NAME_LEN];
    const char *selected_format;
    const char *no_copy_message;
    void (*select)(uint32_t k); // the kind's exported select routine
};

constexpr KindLayout kinds[2] = {
    {&BootInfoRecord::tz_selected,
     &BootInfoRecord::tz_flag,
     &BootInfoRecord::tz_copy_verified,
     &BootInfoRecord::tz_copy_version,
     &BootInfoRecord::tz_copy_tag_word,
     VERSION_TAG_OFFSET_TZ,
     &sbl_tz_partition_name,
     {"0:QSEE", "0:QSEE_B"},
     "Selected TZ%d: %d (%s)",
     "No verified TZ in flash!!! Booting not possible!!!\n",
     select_tz_copy},
    {&BootInfoRecord::olm_selected,
     &BootInfoRecord::olm_flag,
     &BootInfoRecord::olm_copy_verified,
     &BootInfoRecord::olm_copy_version,
     &BootInfoRecord::olm_copy_tag_word,
     VERSION_TAG_OFFSET_OLM,
     &sbl_olm_partition_name,
     {"0:APPSBL", "0:APPSBL_B"},
     "Selected Olm%d: %d (%s)",
     "No verified Olm in flash!!! Booting not possible!!!\n",
     select_olm_copy},
};

constexpr uint32_t halt_signal_codes[] = {0x204E4270u, 0x206E4270u, 0x204E41E0u, 0x206E41E0u};

constexpr uint32_t load_le32(const unsigned char *p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

constexpr char ascii_lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Case-insensitive comparison up to the NUL, never past the magic field.
bool magic_matches(const char (&published)[BOOT_INFO_MAGIC_LEN],
                   const char (&own)[BOOT_INFO_MAGIC_LEN]) {
    for (size_t i = 0; i < BOOT_INFO_MAGIC_LEN; ++i) {
        if (ascii_lower(published[i]) != ascii_lower(own[i]))
            return false;
        if (own[i] == '\0')
            return true;
    }
    return true;
}

struct PreviousBoot {
    bool known = false;
    uint32_t index = 0;
    uint32_t flag = 0;
    uint32_t version = 0;
};

// What the previous boot left for this kind. A record whose magic matches but
// whose selected index of either kind is not 0 or 1 was not written by these
// routines in one piece, so none of its words are trusted: it counts as no
// previous boot, like a foreign record.
PreviousBoot previous_boot(const KindLayout &kind) {
    const BootInfoRecord *published = sbl_boot_info_published;
    if (!published || !magic_matches(published->magic, boot_info_current.magic))
        return {};
    if (published->tz_selected > 1 || published->olm_selected > 1)
        return {};
    const uint32_t index = published->*kind.selected;
    return {true, index, published->*kind.flag, (published->*kind.version)[index]};
}

// The higher version wins, except that a copy the previous boot started at
// the same version without its flag confirmed is passed over once; with equal
// versions a copy that booted with its flag set stays the choice.
// Returns -1 when neither copy is verified.
constexpr int select_by_rule(const PreviousBoot &prev, const uint32_t (&verified)[2],
                             const uint32_t (&version)[2]) {
    const bool ok0 = verified[0] == 1;
    const bool ok1 = verified[1] == 1;
    if (!ok0 && !ok1)
        return -1;
    if (ok0 != ok1)
        return ok0 ? 0 : 1;
    const auto passed_over = [&](uint32_t k) {
        return prev.known && prev.index == k && prev.flag == 0 && prev.version == version[k];
    };
    if (version[0] < version[1])
        return passed_over(1) ? 0 : 1;
    if (version[0] == version[1] && prev.known && prev.flag == 1 &&
        prev.version == version[prev.index])
        return static_cast<int>(prev.index);
    return passed_over(0) ? 1 : 0;
}

// Counts from 0 to 7,999,999; volatile so the count is not optimised away.
void busy_wait() {
    volatile uint32_t count = 0;
    while (count < 8000000u) {
        count = count + 1;
    }
}

void publish_record() {
    BootInfoRecord *published = sbl_boot_info_published;
    if (!published)
        return;
    const auto *from = reinterpret_cast<const unsigned char *>(&boot_info_current);
    auto *to = reinterpret_cast<unsigned char *>(published);
    for (size_t i = 0; i < sizeof(BootInfoRecord); ++i)
        to[i] = from[i];
}

void select_copy(const KindLayout &kind, uint32_t k) {
    if (k > 1)
        return;
    BootInfoRecord &rec = boot_info_current;
    rec.*kind.selected = k;
    rec.*kind.flag = 0;
    for (size_t i = 0; i < SBL_PARTITION_NAME_LEN; ++i)
        (*kind.slot)[i] = kind.names[k][i];
    char line[512];
    const FormatArg args[] = {
        FormatArg::of_int(static_cast<int32_t>(k)),
        FormatArg::of_int(static_cast<int32_t>((rec.*kind.version)[k])),
        FormatArg::of_text(kind.names[k]),
    };
    format_text(line, kind.selected_format, args);
    sbl_log(line);
}

void choose_copy(const KindLayout &kind) {
    const BootInfoRecord &rec = boot_info_current;
    const int k = select_by_rule(previous_boot(kind), rec.*kind.verified, rec.*kind.version);
    if (k < 0) {
        sbl_log(kind.no_copy_message);
        boot_halt_loop();
    }
    kind.select(static_cast<uint32_t>(k));
}

} // namespace
} // namespace bootcopy

using bootcopy::boot_info_current;
using bootcopy::kinds;

extern "C" void record_copy_verification(BootCopyKind kind, uint32_t k, const void *image) {
    if ((kind != BOOT_COPY_TZ && kind != BOOT_COPY_OLM) || k > 1)
        return;
    const bootcopy::KindLayout &layout = kinds[kind];
    BootInfoRecord &rec = boot_info_current;
    (rec.*layout.verified)[k] = 1;
    uint32_t version = 0;
    uint32_t tag_word = 0;
    if (image) {
        const auto *tag = static_cast<const unsigned char *>(image) + layout.tag_offset;
        if (bootcopy::load_le32(tag) == VERSION_TAG_MARKER) {
            version = bootcopy::load_le32(tag + 4);
            tag_word = bootcopy::load_le32(tag + 8);
        }
    }
    (rec.*layout.version)[k] = version;
    (rec.*layout.tag_word)[k] = tag_word;
}

extern "C" void choose_tz_copy(void) { bootcopy::choose_copy(kinds[BOOT_COPY_TZ]); }

extern "C" void choose_olm_copy(void) { bootcopy::choose_copy(kinds[BOOT_COPY_OLM]); }

extern "C" void select_tz_copy(uint32_t k) { bootcopy::select_copy(kinds[BOOT_COPY_TZ], k); }

extern "C" void select_olm_copy(uint32_t k) {
    if (k > 1)
        return;
    bootcopy::select_copy(kinds[BOOT_COPY_OLM], k);
    bootcopy::publish_record();
}

extern "C" void boot_halt_loop(void) {
    for (;;) {
        for (const uint32_t code : bootcopy::halt_signal_codes) {
            sbl_board_signal(code);
            bootcopy::busy_wait();
        }
    }
}
