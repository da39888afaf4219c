// Fuzz target of the hand-over's reading of a loaded kernel: the input is
// the kernel as loaded at 0x80208000 (its pointer at +4, the blob list, the
// blobs), the range it was loaded into ends with it. prepare_device_tree
// must read only inside RAM and write only inside that range.
#include <stddef.h>
#include <stdint.h>

#include <cstring>

#include "board/board.h"
#include "board/sim/sim.h"
#include "drivers/serial.h"
#include "image/handover.h"
#include "image/load_ranges.h"

namespace {

constexpr uint32_t LOAD = 0x80208000u;
constexpr size_t MAX_KERNEL = 0x40000;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    using namespace olm;
    static bool ready = [] {
        sim::console_start_in_memory();
        return true;
    }();
    (void)ready;
    if (size < 8 || size > MAX_KERNEL)
        return 0;
    auto *ram = static_cast<uint8_t *>(phys_to_virt(LOAD));
    std::memset(ram, 0, MAX_KERNEL);
    std::memcpy(ram, data, size);
    load_ranges_clear();
    load_range_add(LOAD, uint32_t(size));
    memories.count = 0;
    reserved_memories.count = 0;
    prepare_device_tree(LOAD, 0, 1);
    sim::console_take_output();
    return 0;
}
