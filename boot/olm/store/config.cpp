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

} // namespace olm
