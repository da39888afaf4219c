// Update images for the boot flash: a flattened image tree, plain or inside
// a 12-byte header and trailer, collected in RAM from the FTP upload,
// checked in place (tree, CRC-32 of every image, where each one goes) and
// written image by image to its load offset.
#ifndef OLM_IMAGE_FIT_H
#define OLM_IMAGE_FIT_H

#include <stdint.h>

#include "core/loader.h"
#include "drivers/nand_mtd.h"
#include "net/ftp_state.h"

namespace olm {

constexpr uint32_t MAX_FIT_IMAGES = 20;
// Uploads collect from the kernel load buffer to the end of RAM.
constexpr uint32_t FIT_COLLECT_AREA = KERNEL_LOAD_BUFFER;
constexpr uint32_t FIT_COLLECT_AREA_SIZE = KERNEL_LOAD_BUFFER_SIZE;
// A wrapped image: this many bytes before the blob and as many after it.
constexpr uint32_t FIT_WRAP_BYTES = 12;

// One image of the checked tree; texts and data point into the collect
// area (null when the image has none).
struct fit_image {
    const char *name;
    const char *description;
    const uint8_t *data;
    uint32_t datalen;
    uint32_t load;
    const char *type;
    const char *flashtype;
    const char *arch;
    const char *compression;
    const char *algo;
    uint32_t value;
    const FlashDeviceOps *device; // the device its flash type names; null for "none"
    uint32_t flash_type; // FLASH_TYPE_* of its device
    // The blocks [erase_start, erase_end) erased right before it is written
    // (empty when it writes nothing): a boot loader copy whole for an image
    // at a copy's base (after its move into the running copy), else the
    // blocks its bytes cover.
    uint32_t erase_start, erase_end;
};

// The rows of the last check; fit_image_count of them are valid.
extern fit_image fit_images[MAX_FIT_IMAGES];
extern uint32_t fit_image_count;

// Set by the FTP data side to the kind of the upload running; the collector
// takes data only for FTP_UPDATE_UPLOAD.
extern uint32_t fit_upload_kind;

// Nothing received; the write pointer at the collect area's start.
void fit_collect_reset();
// Poll-loop step: while the upload is an update image, appends the data of
// every buffer waiting in fit_Queue and frees the buffer. Bytes beyond the
// collect area are counted, not stored, so the check refuses the upload.
void fit_collect();
// The bytes received since the reset.
uint32_t fit_collected();

// Checks the collected image and fills the table: 1 when it is good, 0
// after its message. Before anything is erased the check refuses an image
// set that writes nothing, data that do not fit where they go, images that
// overlap there, and a bad block among the blocks the update would erase
// (the failsafe copy's included).
int fit_check_image();

// Writes the images of the table in order, each right after the erase of
// its blocks (update_erase: the configuration areas kept), then the failsafe
// copy unless the update is a single copy: 1 when all were written, 0 at the
// first failure or when nothing was collected.
int fit_write_images();

} // namespace olm

#endif
