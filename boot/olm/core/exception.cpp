// Reports of aborts and undefined instructions. The stubs that build the
// frame and reset afterwards are the reset code's.
#include "core/loader.h"
#include "core/rt.h"

#include "board/board.h"

namespace olm {
namespace {

// Takes the CPSR's low five bits; any value other than the seven listed gives "unknown".
const char *mode_name(uint32_t mode) {
    switch (mode) {
    case 0x10: return "User";
    case 0x11: return "FIQ";
    case 0x12: return "IRQ";
    case 0x13: return "SVC";
    case 0x17: return "Abort";
    case 0x1B: return "Undef";
    case 0x1F: return "System";
    default: return "unknown";
    }
}

// Addresses in the stack dump are printed as physical ones through virt_to_phys, while the words
// themselves are read through the pointer.
uint32_t word_address(const void *p) { return virt_to_phys(p); }

} // namespace

// Prints the CPSR flags as letters (capital when the bit is set) with the mode, then the sixteen
// registers, then 33 words from the frame's start: its 17 words and the 16 above them. It sets the
// LEDs with led_set(0xFF, 1), waits 4800 ms and returns to the calling stub.
void dump_registers(const ExceptionFrame *frame) {
    static constexpr const char *names[16] = {"A1", "A2", "A3", "A4", "V1", "V2", "V3", "V4",
                                              "V5", "V6", "V7", "V8", "IP", "SP", "LR", "PC"};
    uint32_t psr = frame->cpsr;
    auto bit = [psr](int n, const char *set, const char *clear) {
        return (psr >> n) & 1 ? set : clear;
    };
    printf("\r\n Registers:");
    printf("\r\n%4s: %s%s%s%s%s%s%s%s", "CPSR", bit(31, "N", "n"), bit(30, "Z", "z"),
           bit(29, "C", "c"), bit(28, "V", "v"), bit(7, "I", "i"), bit(6, "F", "f"),
           bit(5, "T", "t"), mode_name(psr & 0x1F));
    for (int i = 0; i < 16; i++) {
        // Index 0-12 comes from r, 13 from sp, 14 from lr and 15 from pc, in the order of names.
        uint32_t v = i < 13 ? frame->r[i] : i == 13 ? frame->sp : i == 14 ? frame->lr : frame->pc;
        printf("\r\n%4s: %08X ", names[i], v);
    }
    const auto *words = reinterpret_cast<const uint32_t *>(frame);
    printf("\r\n User Stack (%#x):", word_address(frame));
    for (int i = 0; i <= 32; i++)
        printf("\r\n%#08X: %#08X ", word_address(words + i), words[i]);
    led_set(0xFF, 1);
    delay_ms(4800);
}

} // namespace olm

using namespace olm;

// The stub supplies the faulting instruction, its address, the fault status and the saved frame;
// each is printed before the full dump.
extern "C" void Prefetch_Abort_Handler(uint32_t instruction, uint32_t address,
                                       uint32_t fault_status, const ExceptionFrame *frame) {
    printf("\n\rPrefetch_Abort_Handler: instr.:%x at %x (MMU_Status: %x)\n", instruction, address,
           fault_status);
    dump_registers(frame);
}

extern "C" void Data_Abort_Handler(uint32_t instruction, uint32_t address, uint32_t fault_status,
                                   const ExceptionFrame *frame) {
    printf("\n\rData_Abort_Handler: instr.:%x at %x (MMU_Status: %x)\n", instruction, address,
           fault_status);
    dump_registers(frame);
}

extern "C" void Undef_Handler(uint32_t param, uint32_t number, const ExceptionFrame *frame) {
    printf("\n\rUndef_Handler: Param: %x  SWI Nr. %x StackPointer %p\n", param, number, frame);
    dump_registers(frame);
}
