// The kernel image loader on images from outside (a kernel slot's bytes, an
// upload): the first two input bytes pick a split point, the rest is the
// image. It is loaded whole in both modes and in two pieces; both modes give
// the same result, and a plain image gives the same in two pieces.
#include <cstdint>
#include <cstring>

#include "board/board.h"
#include "board/sim/sim.h"
#include "core/loader.h"
#include "drivers/serial.h"
#include "image/kernel_image.h"

#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    using namespace olm;
    static bool ready = [] {
        sim::console_start_in_memory();
        return true;
    }();
    (void)ready;
    if (size < 2 || size - 2 > KERNEL_LOAD_BUFFER_SIZE)
        return 0;
    const size_t split = (data[0] | size_t(data[1]) << 8) % (size - 1);
    const uint32_t n = uint32_t(size - 2);
    // The image lies in the load buffer, as a slot or an upload leaves it.
    // A load may write over the bytes it has read: each pass starts from the
    // image as it came.
    auto *image = static_cast<uint8_t *>(phys_to_virt(KERNEL_LOAD_BUFFER));
    memcpy(image, data + 2, n);

    kernel_image_reset();
    const uint32_t checked = kernel_image_load(image, n, 1);
    memcpy(image, data + 2, n);
    kernel_image_reset();
    const uint32_t loaded = kernel_image_load(image, n, 0);
    CHECK(checked == loaded);

    memcpy(image, data + 2, n);
    kernel_image_reset();
    uint32_t pieces = kernel_image_load(image, uint32_t(split), 0);
    if (pieces == KERNEL_LOAD_MORE)
        pieces = kernel_image_load(image + split, uint32_t(n - split), 0);
    uint32_t magic = 0;
    memcpy(&magic, image, n < 4 ? n : 4);
    if (magic == 0xFEED4950u || magic == 0xFEEDFA42u || magic == 0xFEED9112u || n < 4)
        CHECK(pieces == loaded);
    sim::console_take_output();
    return 0;
}
