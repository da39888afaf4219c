// The loader's state that start-up builds, its memory map, and the entry
// points the reset code and the exception stubs call.
#ifndef OLM_CORE_LOADER_H
#define OLM_CORE_LOADER_H

#include <stdint.h>

#include <bootrec/boot_records.h>

namespace olm {

struct ConfigBlock;

struct PartitionRow {
    uint32_t start;
    uint32_t size;
};

struct LoaderState {
    ConfigBlock *config; // the block in use: stored (in the area's RAM copy) or built in
    uint32_t config_flags;
    uint32_t config_word;
    PartitionRow rows[6];
    char prompt[64];
};

extern LoaderState loader_state;

constexpr uint32_t OLM_IMAGE_BASE = 0x88010000u;
constexpr uint32_t OLM_BSS_END = 0x882540E8u;
constexpr uint32_t OLM_STACK_TOP = 0x882500E8u;
constexpr uint32_t AUTOBOOT_DELAY_MS = 10000;

// Physical RAM, and the part of it the loader itself occupies (page table,
// image, data, stack); the kernel load buffer is the rest of RAM behind it.
constexpr uint32_t RAM_BASE = 0x80000000u;
constexpr uint32_t RAM_END = 0x90000000u;
constexpr uint32_t OLM_MEMORY_BASE = 0x88000000u;
constexpr uint32_t KERNEL_LOAD_BUFFER = OLM_BSS_END;
constexpr uint32_t KERNEL_LOAD_BUFFER_SIZE = RAM_END - KERNEL_LOAD_BUFFER;

// The 17 words an exception stub pushes.
struct ExceptionFrame {
    uint32_t cpsr;
    uint32_t r[13];
    uint32_t sp;
    uint32_t lr;
    uint32_t pc;
};
static_assert(sizeof(ExceptionFrame) == 68);

// The prompt line "\n%s >".
void prompt_print();

void dump_registers(const ExceptionFrame *frame);

} // namespace olm

extern "C" {
[[noreturn]] void boot_c_entry(uint32_t unused);
[[noreturn]] void boot_main(uint32_t unused);
void Prefetch_Abort_Handler(uint32_t instruction, uint32_t address, uint32_t fault_status,
                            const olm::ExceptionFrame *frame);
void Data_Abort_Handler(uint32_t instruction, uint32_t address, uint32_t fault_status,
                        const olm::ExceptionFrame *frame);
void Undef_Handler(uint32_t param, uint32_t number, const olm::ExceptionFrame *frame);
// Saves all registers, enters entry with r0 = 0, r1 = the machine number and
// r2 = dtb, and restores them should the callee return.
void kernel_call(uint32_t entry, uint32_t dtb);
}

constexpr uint32_t OLM_MACHINE_NUMBER = 0x08010000u;

#endif
