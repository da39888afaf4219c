// The NAND driver's set-up on an ONFI parameter page from outside (the
// chip's own bytes): the input is the page the chip answers with, and
// set-up either refuses it with 0x8003 and no device, or gives a device the
// driver's buffers and register fields can serve.
#include <cstdint>
#include <cstring>

#include "board/sim/nand_controller.h"
#include "board/sim/nand_direct.h"
#include "board/sim/sim.h"
#include "drivers/nand_driver.h"
#include "drivers/qpic_nand.h"
#include "drivers/qpic_regs.h"
#include "drivers/serial.h"

#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    using namespace olm;
    static auto chip = [] {
        sim::console_start_in_memory();
        return sim::NandChip::in_memory(1);
    }();
    sim::NandChipProfile profile = sim::nand_profile_onfi(1);
    memset(profile.param, 0, sizeof profile.param);
    if (size)
        memcpy(profile.param, data, size < sizeof profile.param ? size : sizeof profile.param);
    profile.widebus = profile.param[6] & 1;
    const int r = sim::nand_attach_driver(chip.get(), profile);
    const NandMtd *mtd = nand_device_mtd();
    if (r != 0) {
        CHECK(r == QPIC_INIT_FAILED);
        CHECK(mtd == nullptr);
    } else {
        const NandGeometry &g = qpic_nand_geometry();
        CHECK(mtd != nullptr);
        CHECK(mtd->writesize >= NAND_CODEWORD_DATA && (mtd->writesize & mtd->writesize_mask) == 0);
        CHECK(mtd->writesize / NAND_CODEWORD_DATA <= NAND_MAX_CODEWORDS);
        CHECK(2 * (uint64_t(mtd->writesize) + mtd->oobsize) <= NAND_BUFFER_AREA);
        CHECK(mtd->erasesize >= mtd->writesize && (mtd->erasesize & mtd->erasesize_mask) == 0);
        CHECK(mtd->oobavail == NAND_FREE_SPARE_PER_CW * g.cws_per_page);
        CHECK(mtd->size % mtd->erasesize == 0 && mtd->size > 0);
        CHECK(g.bad_block_byte <= CFG1_BAD_BLOCK_BYTE_MASK);
    }
    sim::console_take_output();
    sim::nand_attach(nullptr);
    return 0;
}
