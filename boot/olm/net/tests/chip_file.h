// An olm_sim chip file opened in process (the store over the direct
// back-end), for tests that prepare a chip before a run and read it after.
#ifndef OLM_NET_TESTS_CHIP_FILE_H
#define OLM_NET_TESTS_CHIP_FILE_H

#include <cstdint>
#include <cstring>
#include <string>

#include "board/sim/nand_chip.h"
#include "board/sim/nand_direct.h"
#include "board/sim/sim.h"
#include "core/loader.h"
#include "store/config.h"
#include "store/env.h"
#include "store/vrex.h"

namespace chipfile {

// Runs f with the chip file at `path` attached (made first when `create`):
// "" when it ran, else why the file could not be opened.
template <typename F>
std::string with_chip(const std::string &path, uint32_t blocks, bool create, F f) {
    olm::sim::console_start_in_memory();
    std::string error;
    auto chip = olm::sim::NandChip::open_file(path, create, blocks, &error);
    if (!chip)
        return error.empty() ? "cannot open " + path : error;
    olm::sim::nand_attach(chip.get());
    std::memcpy(olm::loader_state.rows, olm::config_default_rows, sizeof olm::config_default_rows);
    olm::EnvInit();
    f(*chip);
    olm::vrex_attach_device(nullptr);
    olm::sim::nand_attach(nullptr);
    return "";
}

// A variable of the chip file's store, "<unset>" when it has none; olm_sim
// must not run on the file.
inline std::string stored(const std::string &path, uint32_t blocks, const char *name) {
    std::string value = "<unset>";
    const std::string error = with_chip(path, blocks, false, [&](olm::sim::NandChip &) {
        if (const char *v = olm::sys_getenv(name))
            value = v;
    });
    return error.empty() ? value : "<" + error + ">";
}

} // namespace chipfile

#endif
