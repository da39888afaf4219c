// The chip vendor's first stage, as far as the boot-copy selection needs it:
// its name slots, log, board signal hook and pointer to the published record
// (the symbols bootcopy_select/sbl_interface.h asks for), the check of each
// copy's signed image (layout and SHA-256 digests), and one boot over the
// copies a boot flash holds: check, record, choose, load.
#ifndef FIRSTSTAGE_FIRST_STAGE_H
#define FIRSTSTAGE_FIRST_STAGE_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "bootcopy_select/bootcopy_select.h"

namespace firststage {

// Texts handed to sbl_log this boot, one entry per call.
extern std::vector<std::string> log_texts;
// Called with each text as it is logged; nothing when unset.
extern void (*log_hook)(const char *text);
// Called by sbl_board_signal; nothing when unset.
extern void (*signal_hook)(uint32_t code);

// The fill a name slot holds before the selection writes it.
inline constexpr unsigned char slot_fill = 0xA5;

// Start of a boot: the first stage's own memory afresh (the selection's
// current record, the name slots, the log); published is where the record
// goes, RAM that keeps the previous boot's record over a warm restart.
void start_boot(BootInfoRecord *published);

// What the check of one copy found. The segment is the image's first
// loadable one, the one that carries the VersionTag.
struct CopyCheck {
    bool verified = false;
    std::string problem; // why it is not verified
    bool has_segment = false;
    uint32_t vaddr = 0;
    std::vector<uint8_t> segment;
    std::array<uint8_t, 32> digest{}; // SHA-256 of the segment
    uint32_t version = 0; // from the segment's tag, 0 without one
};

// Checks a signed image (ELF header segment, hash segment, loadable
// segments): ELF32 ARM, every header and segment inside the bytes given, the
// hash segment's header, and the digests of the headers and of every
// loadable segment. tag_offset: where the kind's tag sits in the segment.
CopyCheck check_image(const uint8_t *image, size_t length, uint32_t tag_offset);

// The copies of the boot flash partition.
struct FlashCopy {
    BootCopyKind kind;
    uint32_t k;
    uint32_t offset;
    uint32_t size;
    const char *name;
};
extern const FlashCopy flash_copies[4];

// Reads size bytes of the boot flash partition from offset, as the first
// stage reads a partition.
using ReadRegion = std::function<std::vector<uint8_t>(uint32_t offset, uint32_t size)>;

struct BootResult {
    uint32_t tz = 0; // the TrustZone copy started
    uint32_t olm = 0; // the boot loader copy started
    CopyCheck olm_image; // its check, with the segment to load
};

// One boot: start_boot, then for each kind both copies read, checked,
// logged ("Olm0 (0:APPSBL): verified, version 11581, segment <sha256>") and
// recorded when verified; the TrustZone choice, then the boot loader choice,
// which publishes the record. Without a verified copy of a kind the choice
// enters boot_halt_loop and this never returns.
BootResult boot(const ReadRegion &read, BootInfoRecord *published);

// Lower-case hexadecimal of a digest.
std::string hex(const std::array<uint8_t, 32> &digest);

} // namespace firststage

#endif
