// Reading coprocessor-15 registers by their coordinates, and the copro
// command's table of them.
#include "board/copro.h"

#include "board/cp15.h"
#include "core/rt.h"

namespace olm {

// Each entry is ordered name, crn, op1, crm, op2, so {"CCSIDR", 0, 1, 0, 0} means CRn 0, opc1 1.
// The 57 entries fill the array exactly. Some coordinates repeat under other names: MIDR at opc2
// 0, 4 and 7, PRRR with MAIR0[a], and NMRR with MAIR1[b]. Each such pair or group prints the same
// value.
const CoproRegister copro_registers[COPRO_REGISTER_COUNT] = {
    {"MIDR", 0, 0, 0, 0, "Main ID Register"},
    {"CTR", 0, 0, 0, 1, "Cache Type Register"},
    {"TCMTR", 0, 0, 0, 2, "TCM Type Register"},
    {"TLBTR", 0, 0, 0, 3, "TLB Type Register"},
    {"MIDR", 0, 0, 0, 4, "Aliases of Main ID Register, Main ID Register"},
    {"MIDR", 0, 0, 0, 7, "Aliases of Main ID Register, Main ID Register"},
    {"MPIDR", 0, 0, 0, 5, "Multiprocessor Affinity Register"},
    {"REVIDR", 0, 0, 0, 6, "Revision ID Register"},
    {"ID_PFR0", 0, 0, 1, 0, "Processor Feature Register 0"},
    {"ID_PFR1", 0, 0, 1, 1, "Processor Feature Register 1"},
    {"ID_DFR0", 0, 0, 1, 2, "Debug Feature Register 0"},
    {"ID_AFR0", 0, 0, 1, 3, "Auxiliary Feature Register 0"},
    {"ID_MMFR0", 0, 0, 1, 4, "Memory Model Feature Register 0"},
    {"ID_MMFR1", 0, 0, 1, 5, "Memory Model Feature Register 1"},
    {"ID_MMFR2", 0, 0, 1, 6, "Memory Model Feature Register 2"},
    {"ID_MMFR3", 0, 0, 1, 7, "Memory Model Feature Register 3"},
    {"ID_ISAR0", 0, 0, 2, 0, "Instruction Set Attribute Register 0"},
    {"ID_ISAR1", 0, 0, 2, 1, "Instruction Set Attribute Register 1"},
    {"ID_ISAR2", 0, 0, 2, 2, "Instruction Set Attribute Register 2"},
    {"ID_ISAR3", 0, 0, 2, 3, "Instruction Set Attribute Register 3"},
    {"ID_ISAR4", 0, 0, 2, 4, "Instruction Set Attribute Register 4"},
    {"ID_ISAR5", 0, 0, 2, 5, "Instruction Set Attribute Register 5"},
    {"CCSIDR", 0, 1, 0, 0, "Cache Size ID Registers"},
    {"CLIDR", 0, 1, 0, 1, "Cache Level ID Register"},
    {"AIDR", 0, 1, 0, 7, "Auxiliary ID Register"},
    {"CSSELR", 0, 2, 0, 0, "Cache Size Selection Register"},
    {"SCTLR", 1, 0, 0, 0, "System Control Register"},
    {"ACTLR", 1, 0, 0, 1, "Auxiliary Control Register"},
    {"CPACR", 1, 0, 0, 2, "Coprocessor Access Control Register"},
    {"NSACR", 1, 0, 1, 2, "Non-Secure Access Control Register"},
    {"TTBR0", 2, 0, 0, 0, "Translation Table Base Register 0"},
    {"TTBR1", 2, 0, 0, 1, "Translation Table Base Register 1"},
    {"TTBCR", 2, 0, 0, 2, "Translation Table Base Control Register"},
    {"DACR", 3, 0, 0, 0, "Domain Access Control Register"},
    {"DFSR", 5, 0, 0, 0, "Data Fault Status Register"},
    {"IFSR", 5, 0, 0, 1, "Instruction Fault Status Register"},
    {"ADFSR", 5, 0, 1, 0, "Auxiliary Data Fault Status Register"},
    {"AIFSR", 5, 0, 1, 1, "Auxiliary Instruction Fault Status Register"},
    {"DFAR", 6, 0, 0, 0, "Data Fault Address Register"},
    {"IFAR", 6, 0, 0, 2, "Instruction Fault Address Register"},
    {"PAR", 7, 0, 4, 0, "Physical Address Register"},
    {"L2CTLR", 9, 1, 0, 2, "L2 Control Register"},
    {"L2ECTLR", 9, 1, 0, 3, "L2 Extended Control Register"},
    {"PRRR", 10, 0, 2, 0, "Primary Region Remap Register"},
    {"MAIR0[a]", 10, 0, 2, 0, "Memory Attribute Indirection Register 0"},
    {"NMRR", 10, 0, 2, 1, "Normal Memory Remap Register"},
    {"MAIR1[b]", 10, 0, 2, 1, "Memory Attribute Indirection Register 1"},
    {"AMAIR0", 10, 0, 3, 0, "Auxiliary Memory Attribute Indirection Register 0"},
    {"AMAIR1", 10, 0, 3, 1, "Auxiliary Memory Attribute Indirection Register 1"},
    {"VBAR", 12, 0, 0, 0, "Vector Base Address Register"},
    {"ISR", 12, 0, 1, 0, "Interrupt Status Register"},
    {"FCSEIDR", 13, 0, 0, 0, "FCSE Process ID Register"},
    {"CONTEXTIDR", 13, 0, 0, 1, "Context ID Register"},
    {"TPIDRURW", 13, 0, 0, 2, "User Read/Write Thread ID Register"},
    {"TPIDRURO", 13, 0, 0, 3, "User Read-Only Thread ID Register"},
    {"TPIDRPRW", 13, 0, 0, 4, "PL1 only Thread ID Register"},
    {"CBAR", 15, 4, 0, 0, "Configuration Base Register"},
};

// The routine's word is rewritten byte by byte through the data side; the
// instruction side sees it only once it is cleaned out of the data cache
// and the instruction cache has dropped the old word.
uint32_t cp15_read(uint32_t opc1, uint32_t crn, uint32_t crm, uint32_t opc2) {
    // The routine's instruction word is read as little-endian bytes: byte i lands at bits 8*i.
    volatile uint8_t *code = cp15_mrc_op_code();
    uint32_t word = 0;
    for (unsigned i = 0; i < 4; i++)
        word |= uint32_t(code[i]) << (8 * i);
    // Only the four coordinate fields are replaced, so whatever coordinates an earlier call left
    // in the word do not matter. For example, 0xEE300F30 with (0, 0, 0, 0) becomes 0xEE100F10:
    // opc1 1 is cleared at bit 21 and opc2 1 at bit 5, while r0 and p15 stay.
    word = cp15_mrc_encode(word, opc1, crn, crm, opc2);
    // The word goes back in the same byte order it was read in.
    for (unsigned i = 0; i < 4; i++)
        code[i] = uint8_t(word >> (8 * i));
    // The byte stores must complete before the set-and-way clean below can carry them out of the
    // data cache.
    cpu_dsb();
    flush_dcache_all();
    invalidate_icache_all();
    // The ISB drops any instructions already fetched, so the call below runs the new word and not
    // one taken from the pipeline.
    cpu_isb();
    // The routine returns in r0 whatever the rewritten MRC read, and the word keeps these
    // coordinates until the next call.
    return cp15_mrc_op();
}

// The arguments are ignored and the result is always 0. Every row goes through cp15_read, so the
// whole table costs 57 full data-cache cleans and instruction-cache invalidations.
int copro_dump(int, char *[]) {
    printf("Name \t cn op1 cm op2  \t value \t description\n");
    // The columns print crn, op1, crm, op2, matching the header, while cp15_read takes op1 first.
    for (const CoproRegister &r : copro_registers)
        printf("%s \t c%d %d c%d %d  \t 0x%08x \t %s\n", r.name, r.crn, r.op1, r.crm, r.op2,
               cp15_read(r.op1, r.crn, r.crm, r.op2), r.description);
    return 0;
}

} // namespace olm
