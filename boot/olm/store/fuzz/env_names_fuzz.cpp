// The environment's name table as stored: the input is the value of the table's
// store ID on an otherwise empty store, then the environment starts over it.
// Every row it keeps must be a name of the input (its NUL inside the row, an
// ID other than 0), and the lookups over the table must hold.
#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <strings.h>

#include <string>

#include "board/sim/sim.h"
#include "core/loader.h"
#include "drivers/serial.h"
#include "store/env.h"
#include "store/env_names.h"
#include "store/fuzz/store_chip.h"
#include "store/vrex.h"

using store_chip::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    using namespace olm;
    store_chip::board_ready();
    if (size == 0 || size > ENV_NAMETABLE_MAX)
        return 0;
    store_chip::Layout layout;
    auto chip = store_chip::build(layout, nullptr, 0);
    store_chip::attach(chip, layout);
    vrex_attach_device(nand_device_mtd());
    check(VREX_Init() == 0);
    check(VREX_Write(ENV_NAMETABLE_ID, data, uint32_t(size)) == 0);

    EnvInit();
    const std::string input(reinterpret_cast<const char *>(data), size);
    bool from_input = true, builtin = true;
    for (uint32_t i = 0; i < ENV_ROWS && env_name_table[i].id != 0; i++) {
        const EnvNameRow &row = env_name_table[i];
        const size_t length = strnlen(row.name, ENV_NAME_SIZE);
        check(length > 0 && length < ENV_NAME_SIZE);
        // The row as a record of the input: the ID big-endian, the name, its NUL.
        std::string record{char(row.id >> 24), char(row.id >> 16), char(row.id >> 8), char(row.id)};
        record.append(row.name, length);
        from_input &= input.find(record + '\0') != std::string::npos;
        bool known = false;
        for (const EnvBuiltinName &b : env_builtin_names)
            known |= b.id == row.id && strcmp(b.name, row.name) == 0;
        builtin &= known;
        // A name is found as the first row of that name (the first byte
        // exactly, the rest ignoring case).
        uint32_t first = 0;
        while (env_name_table[first].name[0] != row.name[0] ||
               strcasecmp(env_name_table[first].name, row.name) != 0)
            first++;
        check(name_to_id(row.name) == int(env_name_table[first].id));
        (void)sys_getenv(row.name);
        (void)env_name_at(i);
    }
    // The table is the stored one, or (none usable stored) the built-in one.
    check(from_input || builtin);
    (void)env_snapshot();
    vrex_attach_device(nullptr);
    sim::nand_attach(nullptr);
    sim::console_take_output();
    return 0;
}
