// The configuration block in use.
#include "store/config.h"

#include "core/rt.h"

namespace olm {

void config_select() {
    bool no_rows = true;
    for (const PartitionRow &row : loader_state.rows)
        no_rows = no_rows && row.size == 0;
    if (no_rows)
        memcpy(loader_state.rows, config_default_rows, sizeof config_default_rows);
}

namespace {

uint32_t block_word(uint32_t offset, uint32_t builtin) {
    if (!loader_state.config)
        return builtin;
    uint32_t v;
    memcpy(&v, reinterpret_cast<const uint8_t *>(loader_state.config) + offset, sizeof v);
    return v;
}

} // namespace

uint32_t config_ram_size() { return block_word(4, CONFIG_DEFAULT_RAM_SIZE); }

uint32_t config_nor_size() { return block_word(8, 0); }

} // namespace olm
