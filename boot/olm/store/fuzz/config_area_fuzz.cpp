// The configuration area as flash contents from outside: the first input
// byte picks the running copy (bit 0) and the size of an upload taken from
// the input's end (bits 1-7, in 64-byte units); the rest is the area. Runs
// the start's steps over it, the record walk, RETR CONFIG and the upload.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <memory>
#include <vector>

#include "board/board.h"
#include "board/sim/nand_chip.h"
#include "board/sim/nand_direct.h"
#include "board/sim/sim.h"
#include "core/queue.h"
#include "drivers/serial.h"
#include "store/config.h"
#include "store/fuzz/store_chip.h"
#include "store/tests/config_area.h"
#include "store/vrex.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    using namespace olm;
    store_chip::board_ready();
    if (size < 1)
        return 0;
    const uint32_t copy = data[0] & 1 ? OLM_COPY1_BASE : OLM_COPY0_BASE;
    const size_t upload_size = size_t(data[0] >> 1) * 64;
    data++;
    size--;

    // One chip for the whole run, wiped per input: a fresh mapping each time
    // costs more in page faults than the readers' own work.
    static auto kept = sim::NandChip::in_memory(24);
    sim::NandChip *chip = kept.get();
    chip->wipe();
    sim::nand_attach(chip);
    config_area::Area area;
    memcpy(area.bytes.data(), data, size < area.bytes.size() ? size : area.bytes.size());
    config_area::program(*chip, area, copy);
    BootInfoRecord record = config_area::boot_info(copy == OLM_COPY1_BASE);
    memcpy(phys_to_virt(BOOT_INFO_RECORD_PHYS), &record, sizeof record);

    // No store: the variables are only looked up and refused.
    vrex_attach_device(nullptr);
    loader_state = {};
    queue_init_buffers();
    config_select();
    config_rows_to_env(loader_state.config->rows);
    config_to_env();
    setup_config_vars();
    std::vector<uint8_t> buffer(0x4000, 0xFF);
    copy_envdata(buffer.data(), uint32_t(buffer.size()));

    std::vector<uint8_t> upload(data + size - (upload_size < size ? upload_size : size),
                                data + size);
    msg_queue q{};
    for (size_t at = 0; at < upload.size(); at += 1024) {
        msg_buffer *b = Dequeue(&free_Queue);
        b->data = upload.data() + at;
        b->data_length = uint16_t(upload.size() - at < 1024 ? upload.size() - at : 1024);
        Enqueue(&q, b);
    }
    Check_Kestrin_Config(&q);

    sim::nand_attach(nullptr);
    sim::console_take_output();
    return 0;
}
