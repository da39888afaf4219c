// What the power-cut tests of the update paths and the update campaign
// share: signed loader images, the factory's configuration area, record
// uploads as the FTP data task queues them, and the device's boot
// partition put onto a chip.
#ifndef OLM_TESTS_UPDATE_FIXTURE_H
#define OLM_TESTS_UPDATE_FIXTURE_H

#include <stdint.h>

#include <string>
#include <utility>
#include <vector>

#include "board/sim/nand_chip.h"
#include "store/tests/config_area.h"

namespace update_fixture {

using Bytes = std::vector<uint8_t>;

// Reaches the block with the copy's area.
constexpr uint32_t SEGMENT = 0x21000;

// A boot loader image, signed as the carried one, whose segment carries the
// version tag.
Bytes loader_image(uint32_t version);

// The factory's area: the block and a record; `more` adds a record that
// only the running copy got (an upload since the last update). A store of
// `store_blocks` (0: the built-in block's) is quicker to scan at each start.
config_area::Area factory_area(bool more, uint32_t store_blocks = 0);

// The boot partition with both copies at `version`, the area `running`
// (the running copy's) and `other`.
Bytes boot_partition(uint32_t version, uint32_t running_base, const Bytes &running,
                     const Bytes &other);

// Programs the written pages of bytes at flash offset `at`.
void put(olm::sim::NandChip &chip, uint32_t at, const Bytes &bytes);

// A record upload as the FTP data task queues it, in 1 KiB buffers: its
// result.
int upload_record(const std::string &record);

// The record of `type` the last walk of the area lists, header included, or
// an empty text.
std::string listed_record(uint8_t type);

// A kernel slot's window: a plain kernel image of one record, the file
// system at `fs` behind it, room for the spares of the check's block
// rewrite.
struct TrailerLayout {
    const char *name;
    uint32_t kernel; // bytes of the kernel's one record
    uint32_t fs; // the file system's offset in the slot
    bool rewrite; // the trailer's page holds data
    uint32_t window_blocks; // the file system's and room for the spares
};

constexpr uint32_t KERNEL_ENTRY = 0x80008000u, FS_LENGTH = 5000;

// The slot's window before the check and with its trailer: a plain image of
// one record (its checksum makes L + A + bytes + C zero), the entry, the
// trailer's erased place, the file system, erased blocks behind it. Each
// seed gives other kernel bytes.
std::pair<Bytes, Bytes> trailer_slot(const TrailerLayout &layout, uint32_t seed = 0);

} // namespace update_fixture

#endif
