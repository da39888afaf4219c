// The update-image check on uploads from outside: the input goes through the
// collector's queue in pieces, as the FTP data side hands it on, and is
// checked in the collect area. A good image's rows lie inside the upload.
#include <cstdint>
#include <cstring>
#include <memory>

#include "board/board.h"
#include "board/sim/nand_chip.h"
#include "board/sim/nand_direct.h"
#include "board/sim/sim.h"
#include "core/loader.h"
#include "core/queue.h"
#include "drivers/serial.h"
#include "image/fit.h"
#include "image/tests/fit_feed.h"
#include "store/config.h"

#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    using namespace olm;
    static std::unique_ptr<sim::NandChip> chip;
    static bool ready = [] {
        sim::console_start_in_memory();
        chip = sim::NandChip::in_memory(32);
        sim::nand_attach(chip.get());
        loader_state.rows[2] = config_default_rows[2];
        return true;
    }();
    (void)ready;
    if (size > 0x100000)
        return 0;
    queue_init_buffers();
    fit_test::fit_feed(data, size);
    const int good = fit_check_image();
    sim::console_take_output();
    CHECK(good == 0 || good == 1);
    CHECK(good || fit_image_count == 0);
    const uint8_t *area = static_cast<const uint8_t *>(phys_to_virt(FIT_COLLECT_AREA));
    for (uint32_t i = 0; i < fit_image_count; i++) {
        const fit_image &img = fit_images[i];
        CHECK(!img.data || (img.data >= area && img.data + img.datalen <= area + size));
    }
    return 0;
}
