// Fuzz target: the boot-copy choice over a published record of any contents
// (what RAM holds after power-on or the previous boot) and any verification
// outcomes and version tags, for two boots in a row, the second over the
// record the first published. The first input byte's bit 0 puts the current
// magic into the record (so the words behind it are reached); then the record
// (328 bytes, zero padded); then for each boot, kind and copy a byte (bit 0
// verified, bit 1 with an image) and the image's 12-byte tag.
#include <setjmp.h>
#include <stdint.h>
#include <string.h>

#include "boot_info_current.h"
#include "bootcopy_select/bootcopy_select.h"
#include "firststage/first_stage.h"

namespace {

constexpr char kNames[2][2][SBL_PARTITION_NAME_LEN] = {{"0:QSEE", "0:QSEE_B"},
                                                       {"0:APPSBL", "0:APPSBL_B"}};
constexpr size_t kCopyBytes = 1 + sizeof(VersionTag);
constexpr size_t kBootBytes = 2 * 2 * kCopyBytes;

BootInfoRecord g_ram;
jmp_buf g_halted;

void check(bool ok) {
    if (!ok)
        __builtin_trap();
}

// One boot; false when it halted for want of a verified copy.
bool boot(const uint8_t *in) {
    firststage::start_boot(&g_ram);
    bool verified[2] = {};
    for (uint32_t kind = 0; kind < 2; kind++) {
        for (uint32_t k = 0; k < 2; k++) {
            const uint8_t *copy = in + (kind * 2 + k) * kCopyBytes;
            if (!(copy[0] & 1))
                continue;
            // The tag at the kind's offset of an image of its own.
            unsigned char image[VERSION_TAG_OFFSET_OLM + sizeof(VersionTag)] = {};
            const uint32_t at =
                kind == BOOT_COPY_TZ ? VERSION_TAG_OFFSET_TZ : VERSION_TAG_OFFSET_OLM;
            memcpy(image + at, copy + 1, sizeof(VersionTag));
            record_copy_verification(kind, k, copy[0] & 2 ? image : nullptr);
            verified[kind] = true;
        }
    }
    if (setjmp(g_halted) != 0) {
        check(!verified[BOOT_COPY_TZ] || !verified[BOOT_COPY_OLM]);
        return false;
    }
    choose_tz_copy();
    choose_olm_copy();
    check(verified[BOOT_COPY_TZ] && verified[BOOT_COPY_OLM]);
    // The published record names a verified copy of each kind, and the slots
    // name those copies' partitions.
    check(memcmp(&g_ram, &bootcopy::boot_info_current, sizeof g_ram) == 0);
    check(g_ram.tz_selected <= 1 && g_ram.olm_selected <= 1);
    check(g_ram.tz_copy_verified[g_ram.tz_selected] == 1);
    check(g_ram.olm_copy_verified[g_ram.olm_selected] == 1);
    check(memcmp(sbl_tz_partition_name, kNames[0][g_ram.tz_selected], SBL_PARTITION_NAME_LEN) == 0);
    check(memcmp(sbl_olm_partition_name, kNames[1][g_ram.olm_selected], SBL_PARTITION_NAME_LEN) ==
          0);
    return true;
}

} // namespace

void log_text(const char *text) { check(strlen(text) < 512); }
// The halt loop signals before it waits: the boot ends here.
void halted(uint32_t) { longjmp(g_halted, 1); }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    uint8_t in[1 + sizeof(BootInfoRecord) + 2 * kBootBytes] = {};
    if (size)
        memcpy(in, data, size < sizeof in ? size : sizeof in);
    memcpy(&g_ram, in + 1, sizeof g_ram);
    if (in[0] & 1)
        memcpy(g_ram.magic, bootcopy::boot_info_initial.magic, sizeof g_ram.magic);
    firststage::log_hook = log_text;
    firststage::signal_hook = halted;
    const uint8_t *boots = in + 1 + sizeof(BootInfoRecord);
    if (boot(boots))
        boot(boots + kBootBytes); // a warm restart over what the first left
    sbl_boot_info_published = nullptr;
    return 0;
}
