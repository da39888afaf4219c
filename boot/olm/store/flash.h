// The flash device as the loader's tasks see it: device selection and
// start-up, range erase, the flash window uploads are written through, the
// flash task that erases and checks ranges one block per poll pass, and the
// JFFS2 clean markers of the start.
#ifndef OLM_STORE_FLASH_H
#define OLM_STORE_FLASH_H

#include <stddef.h>
#include <stdint.h>

#include "drivers/nand_mtd.h"

namespace olm {

enum : uint32_t {
    FLASH_TYPE_NOR = 0,
    FLASH_TYPE_NAND = 1,
    FLASH_TYPE_SPI = 2,
};

// The operation table of the device of that type: the NAND's for type 1,
// null for every other type (and before the NAND is set up).
const FlashDeviceOps *get_flash_device(uint32_t type);

// Sets the flash task's device to the NAND, empties the flash queue and runs
// the NAND start-up (pins, controller): its result, 0 on success.
int flash_init();

// 4 when the flash device has a write buffer, else 0 (the NAND device has
// none).
uint32_t flash_feature_flags();

// True when the n bytes read as erased flash (all 0xFF).
bool flash_bytes_erased(const uint8_t *p, uint32_t n);

// Programs one page of a good block: true when it took the bytes. A result
// that nand_result_marks_bad names marks the block bad first, after the line
// "[fn]<ERROR: mark block 0x%x BAD>".
bool flash_program_page(const char *fn, const FlashDeviceOps *dev, uint32_t offset,
                        const uint8_t *data, uint32_t page);

// Erases every block from start up to end: 0, 0x8005 when the device has no
// erase size, or the first failing block erase's result.
int flash_erase_range(uint32_t start, uint32_t end);

// The flash window uploads are written through: flash offsets, end
// inclusive, then the staging area the FTP server parses uploads in.
constexpr uint32_t FLASH_WINDOW_STAGING = 0x40000;
struct FlashWindow {
    uint32_t current; // next flash offset to write
    uint32_t end; // last flash offset of the window
    uint32_t stored; // bytes written since the window was set
    uint32_t carry; // bytes of an incomplete record at the front of staging
    uint8_t staging[FLASH_WINDOW_STAGING];
};
extern FlashWindow flash_window;

// The device flash_window_store and the window check write through: the
// NAND after flash_init; update images select it by their flash type.
extern const FlashDeviceOps *flash_current_device;

// Sets the window to [start, end] (end inclusive) with nothing stored.
void flash_window_set(uint32_t start, uint32_t end);

// Writes the data at the window's current address and advances it: 1, or 0
// after its message (no data, past the window's end, a short write).
int flash_window_store(const uint8_t *data, uint32_t length);

// The write counter shared by the flash writers: a "." whenever it is a
// multiple of 64, then one more.
void flash_progress_dot();

// Payload of MSG_FLASH_ERASE and MSG_FLASH_CHECK (end not included); the
// message's param is the requester's reply queue.
struct FlashRange {
    uint32_t start;
    uint32_t end;
};
static_assert(sizeof(FlashRange) == 8);

// Poll-loop step: takes one request from the flash queue; the queue's
// remaining count.
uint32_t flash_task();

// Writes a JFFS2 clean marker at each erase block of the last n x 64 KiB of
// the kernel area (partition row 1), into good blocks whose first page is
// erased.
void jffs2_clean_markers(uint32_t n);
// Start-up step: the markers when "jffs2_size" is set and parses.
void jffs2_markers_at_start();

// The standard 12-byte JFFS2 clean-marker node.
constexpr uint8_t JFFS2_CLEAN_MARKER[12] = {0x85, 0x19, 0x03, 0x20, 0x0C, 0x00,
                                            0x00, 0x00, 0xB1, 0xB0, 0x1E, 0xE4};

} // namespace olm

#endif
