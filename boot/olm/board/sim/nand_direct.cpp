// Direct back-end: the NAND driver's page operations over the chip model;
// and which back-end the board offers the loader's start-up.
#include "board/sim/nand_direct.h"

#include <string.h>

#include "board/board.h"
#include "core/errno.h"
#include "drivers/nand_driver.h"
#include "drivers/qpic_nand.h"

namespace olm::sim {
namespace {

constexpr uint32_t SS = NandChip::SPARE_SIZE;

// chip serves the page operations and is set by nand_attach or nand_attach_driver; the three
// board_ values are kept by nand_board_setup for board_nand_attach.
NandChip *chip;
NandChip *board_chip;
bool board_direct;
NandChipProfile board_profile;

void read_page(uint32_t page, uint32_t mode, uint8_t *data, uint8_t *spare,
               NandPageStatus *status) {
    // The spare is read into stored only when the caller asked for spare bytes.
    uint8_t stored[SS];
    auto r = chip->read_page(page, data, spare ? stored : nullptr);
    if (r.status != NandChip::Status::OK) {
        status->result = -EIO;
        return;
    }
    // Raw mode hands back all 64 spare bytes and no ECC result.
    if (mode == MTD_OOB_RAW) {
        if (spare)
            memcpy(spare, stored, SS);
        return;
    }
    // Otherwise only the free spare bytes are returned; an uncorrectable page gives -EBADMSG, else
    // the corrected count goes to corrected[0].
    if (spare)
        memcpy(spare, stored + NAND_FREE_SPARE_OFFSET, NAND_FREE_SPARE_BYTES);
    if (r.uncorrectable)
        status->result = -EBADMSG;
    else
        status->corrected[0] = uint8_t(r.corrected);
}

void program_page(uint32_t page, uint32_t mode, const uint8_t *data, const uint8_t *spare,
                  NandPageStatus *status) {
    uint8_t stored[SS];
    // Spare bytes the caller does not supply stay 0xFF, as if erased.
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
    // Converts the page to its block (page 130 is block 2); returns 0 on success, 1 on failure.
    return chip->erase_block(page / NandChip::PAGES_PER_BLOCK) == NandChip::Status::OK ? 0 : 1;
}

// Returns the first two raw spare bytes of the page.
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

void nand_attach(NandChip *c, const NandChipProfile *profile) {
    chip = c;
    // The controller model is detached, so its registers fault while the direct path runs.
    nand_controller_attach(nullptr, NandChipProfile{});
    if (!c) {
        nand_driver_attach(nullptr, nullptr);
        return;
    }
    // Without a profile the Toshiba ID is used; the sizes come from the chip, and widebus is
    // always false.
    const NandChipProfile p = profile ? *profile : nand_profile_toshiba();
    NandChipInfo info{};
    memcpy(info.id, p.id, sizeof info.id);
    info.vendor = p.id[0];
    info.device = p.id[1];
    info.name = nand_vendor_name(info.vendor);
    info.widebus = false;
    info.size = uint64_t(c->blocks()) * NandChip::BLOCK_SIZE;
    info.erasesize = NandChip::BLOCK_SIZE;
    info.writesize = NandChip::PAGE_SIZE;
    info.oobsize = NandChip::SPARE_SIZE;
    nand_driver_attach(&info, &direct_ops);
}

// Puts the controller model over the chip and returns the result of the QPIC driver's own
// initialisation.
int nand_attach_driver(NandChip *c, const NandChipProfile &profile) {
    chip = c;
    nand_controller_attach(c, profile);
    return qpic_nand_init(&qpic_nand_config);
}

NandChip *nand_attached() { return chip; }

void nand_board_setup(NandChip *c, bool direct, const NandChipProfile &profile) {
    board_chip = c;
    board_direct = direct;
    board_profile = profile;
    // The controller model gets the chip only when the board does not use the direct back-end.
    nand_controller_attach(direct ? nullptr : c, profile);
}

} // namespace olm::sim

namespace olm {

// The direct back-end, when olm_sim runs it; else the loader finds the
// controller.
bool board_nand_attach() {
    // Returning false leaves the loader to find the controller.
    if (!sim::board_direct)
        return false;
    sim::nand_attach(sim::board_chip, &sim::board_profile);
    return true;
}

} // namespace olm
