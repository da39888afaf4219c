// The coprocessor-15 registers that the copro command lists.
#ifndef OLM_BOARD_COPRO_H
#define OLM_BOARD_COPRO_H

#include <stdint.h>

namespace olm {

struct CoproRegister {
    const char *name;
    uint8_t crn, op1, crm, op2;
    const char *description;
};

constexpr unsigned COPRO_REGISTER_COUNT = 57;
extern const CoproRegister copro_registers[COPRO_REGISTER_COUNT];

// The copro command: every register of the table with its value.
int copro_dump(int argc, char *argv[]);

} // namespace olm

#endif
