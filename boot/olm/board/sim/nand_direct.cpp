// Direct back-end: the NAND driver's page operations over the chip model.
#include "board/sim/nand_direct.h"

#include <string.h>

#include "core/errno.h"
#include "drivers/nand_driver.h"

namespace olm::sim {
namespace {

constexpr uint32_t SS = NandChip::SPARE_SIZE;

NandChip *chip;

void read_page(uint32_t page, uint32_t mode, uint8_t *data, uint8_t *spare,
               NandPageStatus *status) {
    uint8_t stored[SS];
    auto r = chip->read_page(page, data, spare ? stored : nullptr);
    if (r.status != NandChip::Status::OK) {
        status->result = -EIO;
        return;
    }
    if (spare) {
        if (mode == MTD_OOB_RAW)
            memcpy(spare, stored, SS);
        else
            memcpy(spare, stored + NAND_FREE_SPARE_OFFSET, NAND_FREE_SPARE_BYTES);
    }
    if (r.uncorrectable)
        status->result = -EBADMSG;
    else
        status->corrected[0] = uint8_t(r.corrected);
}

void program_page(uint32_t page, uint32_t mode, const uint8_t *data, const uint8_t *spare,
                  NandPageStatus *status) {
    uint8_t stored[SS];
    memset(stored, 0xFF, sizeof stored);
    if (spare) {
        if (mode == MTD_OOB_RAW)
            memcpy(stored, spare, SS);
        else
            memcpy(stored + NAND_FREE_SPARE_OFFSET, spare, NAND_FREE_SPARE_BYTES);
    }
    if (chip->program_page(page, data, stored) != NandChip::Status::OK)
        status->result = -EBADMSG;
}

int erase_block(uint32_t page) {
    return chip->erase_block(page / NandChip::PAGES_PER_BLOCK) == NandChip::Status::OK ? 0 : 1;
}

int read_marker(uint32_t page, uint8_t marker[2]) {
    uint8_t stored[SS];
    if (chip->read_page(page, nullptr, stored).status != NandChip::Status::OK)
        return 1;
    marker[0] = stored[0];
    marker[1] = stored[1];
    return 0;
}

constexpr NandPageOps direct_ops = {read_page, program_page, erase_block, read_marker};

} // namespace

void nand_attach(NandChip *c) {
    chip = c;
    if (!c) {
        nand_driver_attach(nullptr, nullptr);
        return;
    }
    NandChipInfo info{};
    info.vendor = 0x98;
    info.name = "TOSHIBA";
    info.widebus = false;
    info.size = uint64_t(c->blocks()) * NandChip::BLOCK_SIZE;
    info.erasesize = NandChip::BLOCK_SIZE;
    info.writesize = NandChip::PAGE_SIZE;
    info.oobsize = NandChip::SPARE_SIZE;
    nand_driver_attach(&info, &direct_ops);
}

NandChip *nand_attached() { return chip; }

} // namespace olm::sim

namespace olm {

// The chip is the one olm_sim (or a test) attached; set up again at start.
int nand_flash_init() {
    sim::nand_attach(sim::chip);
    return 0;
}

} // namespace olm
