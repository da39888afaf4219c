// Calls into the secure monitor: a command and its response in one of four
// slots of RAM, whose physical address the SMC instruction hands over.
#ifndef OLM_BOARD_SMC_H
#define OLM_BOARD_SMC_H

#include <stdint.h>

#include "core/loader.h"

namespace olm {

// The slots lie in the loader's zero-initialised data above the stack, at
// the same physical address on every board.
constexpr uint32_t SMC_SLOT_COUNT = 4;
constexpr uint32_t SMC_SLOT_SIZE = 200;
constexpr uint32_t SMC_SLOTS_PHYS = OLM_STACK_TOP + 0x18; // 64-byte aligned
static_assert(SMC_SLOTS_PHYS % 64 == 0);
static_assert(SMC_SLOTS_PHYS + SMC_SLOT_COUNT * SMC_SLOT_SIZE <= OLM_BSS_END);

// Command header, command data, response header, response data.
constexpr uint32_t SMC_COMMAND_HEADER = 16;
constexpr uint32_t SMC_RESPONSE_HEADER = 12;
constexpr uint32_t SMC_ALLOC_MAX_SIZE = 49;

constexpr uint32_t SMC_SERVICE_BOOT = 1;

// 0, or a negative errno value. Waits as long as the monitor takes.
int secure_monitor_call(uint32_t service, uint32_t command, const void *command_data,
                        uint32_t command_length, void *response, uint32_t response_length);

} // namespace olm

#endif
