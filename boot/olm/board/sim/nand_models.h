// Between the BAM model and the controller model (board/sim only).
#ifndef OLM_BOARD_SIM_NAND_MODELS_H
#define OLM_BOARD_SIM_NAND_MODELS_H

#include <stddef.h>
#include <stdint.h>

#include "board/sim/nand_controller.h"

namespace olm::sim {

// Ends the run: the models met something the hardware would not do.
[[noreturn]] __attribute__((format(printf, 1, 2))) void model_refuse(const char *format, ...);

// The controller as the command pipe drives it. A write of the execute
// register gives false while the controller cannot take the command yet
// (the previous codeword's data have not moved): the pipe waits.
bool qpic_command_write(uint32_t offset, uint32_t value);
uint32_t qpic_command_read(uint32_t offset);
// Codeword data toward the read pipe, and from the write pipe.
size_t qpic_out_available();
void qpic_out_take(uint8_t *out, size_t n);
void qpic_in_put(const uint8_t *in, size_t n);

void qpic_model_attach(NandChip *chip, const NandChipProfile &profile);
void bam_model_reset(bool present);
NandEngineCounters &engine_counters();

} // namespace olm::sim

#endif
