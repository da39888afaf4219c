// Kernel images: the record loader that copies or unpacks an image's records
// to their load addresses, the kernel slots in the NAND, and the flash
// window check with its squashfs trailer. Layouts: image/kernel_format.h.
#ifndef OLM_IMAGE_KERNEL_IMAGE_H
#define OLM_IMAGE_KERNEL_IMAGE_H

#include <stdint.h>

#include "image/kernel_format.h"

namespace olm {

// Results of kernel_image_load besides an entry address.
enum : uint32_t {
    KERNEL_LOAD_FAILED = 0, // bad magic, checksum, destination or unpack
    KERNEL_LOAD_MORE = 1, // the buffer ended inside the image
};

// Walks the image's records in [data, data + length), continuing where the
// previous call stopped: the entry address once the entry record is read,
// KERNEL_LOAD_MORE when the buffer ends first, KERNEL_LOAD_FAILED. With
// check_only plain data are summed, not copied. A compressed record must lie
// whole in one buffer. Every record must land in RAM, off the loader's own
// memory; a plain one also off the bytes of the buffer not yet read (in
// both passes). An entry address of 0 or 1 fails.
uint32_t kernel_image_load(const uint8_t *data, uint32_t length, int check_only);
// Back to expecting a magic, as after an entry record or a failure.
void kernel_image_reset();
// 1 when the last record's address came from an image whose kernel gets a
// device tree (0xFEEDB007, 0xFEED1281).
uint8_t kernel_image_fdt_flag();

// Unpacks the compressed record at header (record_length bytes, the header
// included) to the physical address destination: 1, or 0 after its message.
int unpack_lzma_image(uint32_t destination, const uint8_t *header, uint32_t record_length);

// 1 when [address, address + length) lies in RAM and off the loader's own
// memory (code, data, stack), where a record may be put.
bool kernel_destination_ok(uint32_t address, uint32_t length);

// The slot's image at this NAND offset through the load buffer: as
// kernel_image_load, 0 also for an empty or unreadable slot.
uint32_t load_kernel_from_flash(uint32_t offset);

// Loads the kernel from the slot "linux_fs_start" names, else from the other
// one: 0 with the entry address in *entry; 3 when neither loads; restarts the
// device after a successful fall-back.
int select_kernel_slot(uint32_t *entry);

// The squashfs header in image[0, length) behind the first record, or null;
// *size gets the file system's length.
const uint8_t *find_squashfs(const uint8_t *image, uint32_t length, uint32_t *size);

// The CRC-32 of the flash window [start, end) read into the load buffer,
// after writing the squashfs trailer when the window's file system has none;
// 0 when a read, the trailer or its block rewrite fails.
uint32_t flash_window_check(uint32_t start, uint32_t end);

} // namespace olm

#endif
