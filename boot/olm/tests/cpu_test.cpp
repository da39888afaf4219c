// The processor set-up: CP15 reads through the rewritten MRC routine, the
// copro dump, whole-cache maintenance and the clean-up before the kernel.
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "board/copro.h"
#include "board/cp15.h"
#include "sim_fixture.h"

namespace {

using namespace olm;

// The registers as the architecture places them: name, CRn, opc1, CRm, opc2.
struct Coordinates {
    const char *name;
    unsigned crn, opc1, crm, opc2;
};

// Rows follow copro_registers by index. MIDR appears at opc2 0, 4 and 7. PRRR and MAIR0, like NMRR
// and MAIR1, share their coordinates.
const Coordinates architecture[] = {
    {"MIDR", 0, 0, 0, 0},      {"CTR", 0, 0, 0, 1},         {"TCMTR", 0, 0, 0, 2},
    {"TLBTR", 0, 0, 0, 3},     {"MIDR", 0, 0, 0, 4},        {"MIDR", 0, 0, 0, 7},
    {"MPIDR", 0, 0, 0, 5},     {"REVIDR", 0, 0, 0, 6},      {"ID_PFR0", 0, 0, 1, 0},
    {"ID_PFR1", 0, 0, 1, 1},   {"ID_DFR0", 0, 0, 1, 2},     {"ID_AFR0", 0, 0, 1, 3},
    {"ID_MMFR0", 0, 0, 1, 4},  {"ID_MMFR1", 0, 0, 1, 5},    {"ID_MMFR2", 0, 0, 1, 6},
    {"ID_MMFR3", 0, 0, 1, 7},  {"ID_ISAR0", 0, 0, 2, 0},    {"ID_ISAR1", 0, 0, 2, 1},
    {"ID_ISAR2", 0, 0, 2, 2},  {"ID_ISAR3", 0, 0, 2, 3},    {"ID_ISAR4", 0, 0, 2, 4},
    {"ID_ISAR5", 0, 0, 2, 5},  {"CCSIDR", 0, 1, 0, 0},      {"CLIDR", 0, 1, 0, 1},
    {"AIDR", 0, 1, 0, 7},      {"CSSELR", 0, 2, 0, 0},      {"SCTLR", 1, 0, 0, 0},
    {"ACTLR", 1, 0, 0, 1},     {"CPACR", 1, 0, 0, 2},       {"NSACR", 1, 0, 1, 2},
    {"TTBR0", 2, 0, 0, 0},     {"TTBR1", 2, 0, 0, 1},       {"TTBCR", 2, 0, 0, 2},
    {"DACR", 3, 0, 0, 0},      {"DFSR", 5, 0, 0, 0},        {"IFSR", 5, 0, 0, 1},
    {"ADFSR", 5, 0, 1, 0},     {"AIFSR", 5, 0, 1, 1},       {"DFAR", 6, 0, 0, 0},
    {"IFAR", 6, 0, 0, 2},      {"PAR", 7, 0, 4, 0},         {"L2CTLR", 9, 1, 0, 2},
    {"L2ECTLR", 9, 1, 0, 3},   {"PRRR", 10, 0, 2, 0},       {"MAIR0[a]", 10, 0, 2, 0},
    {"NMRR", 10, 0, 2, 1},     {"MAIR1[b]", 10, 0, 2, 1},   {"AMAIR0", 10, 0, 3, 0},
    {"AMAIR1", 10, 0, 3, 1},   {"VBAR", 12, 0, 0, 0},       {"ISR", 12, 0, 1, 0},
    {"FCSEIDR", 13, 0, 0, 0},  {"CONTEXTIDR", 13, 0, 0, 1}, {"TPIDRURW", 13, 0, 0, 2},
    {"TPIDRURO", 13, 0, 0, 3}, {"TPIDRPRW", 13, 0, 0, 4},   {"CBAR", 15, 4, 0, 0},
};
static_assert(std::size(architecture) == COPRO_REGISTER_COUNT);

// What a real disassembler makes of the words: "mrc 15, opc1, rT, crN, crM, {opc2}".
std::vector<std::string> disassemble(const std::vector<uint32_t> &words) {
    char path[] = "/tmp/olm_mrc_XXXXXX";
    int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, words.data(), words.size() * 4), ssize_t(words.size() * 4));
    close(fd);
    std::string cmd = std::string(ARM_NONE_EABI_OBJDUMP) + " -D -b binary -marm " + path;
    FILE *p = popen(cmd.c_str(), "r");
    std::string out;
    char buf[4096];
    for (size_t n; p && (n = fread(buf, 1, sizeof buf, p)) > 0;)
        out.append(buf, n);
    EXPECT_EQ(p ? pclose(p) : -1, 0) << cmd;
    unlink(path);
    std::vector<std::string> lines;
    std::istringstream in(out);
    const std::regex insn(R"(^\s*[0-9a-f]+:\s+[0-9a-f]{8}\s+(.*\S)\s*$)");
    std::smatch m;
    for (std::string line; std::getline(in, line);)
        if (std::regex_match(line, m, insn))
            lines.push_back(m[1]);
    return lines;
}

// Each word is encoded from the CLIDR template, and its destination stays r0. The second loop
// starts from a word with every coordinate field at its maximum (7, 15, 15, 7) and must get the
// same word, so the old fields are replaced, not ORed.
TEST(MrcEncoder, EveryCoproWordDisassemblesToItsRegistersCoordinates) {
    std::vector<uint32_t> words;
    for (const CoproRegister &r : copro_registers)
        words.push_back(cp15_mrc_encode(CP15_MRC_CLIDR, r.op1, r.crn, r.crm, r.op2));
    std::vector<std::string> got = disassemble(words);
    ASSERT_EQ(got.size(), COPRO_REGISTER_COUNT);
    for (size_t i = 0; i < COPRO_REGISTER_COUNT; i++) {
        const Coordinates &c = architecture[i];
        char want[64];
        snprintf(want, sizeof want, "mrc\t15, %u, r0, cr%u, cr%u, {%u}", c.opc1, c.crn, c.crm,
                 c.opc2);
        EXPECT_EQ(got[i], want) << copro_registers[i].name;
        EXPECT_STREQ(copro_registers[i].name, c.name);
    }
    // Only the coordinates change: from any row's word to any other's.
    for (const CoproRegister &r : copro_registers) {
        uint32_t from = cp15_mrc_encode(CP15_MRC_CLIDR, 7, 15, 15, 7);
        EXPECT_EQ(cp15_mrc_encode(from, r.op1, r.crn, r.crm, r.op2),
                  cp15_mrc_encode(CP15_MRC_CLIDR, r.op1, r.crn, r.crm, r.op2))
            << r.name;
    }
    EXPECT_EQ(disassemble({CP15_MRC_CLIDR}),
              std::vector<std::string>{"mrc\t15, 1, r0, cr0, cr0, {1}"});
}

// The console's formatter turns a tab into blanks up to the next multiple
// of four in the line it prints.
std::string tabs_expanded(const std::string &line) {
    std::string out;
    for (char c : line) {
        if (c != '\t')
            out += c;
        else
            while (out.size() % 4)
                out += ' ';
    }
    return out;
}

class Cpu : public SimLoader {
protected:
    uint64_t ops(sim::CacheOp op) { return sim::cache_ops(op); }
};

// One read costs 2 levels × 4 ways × 128 sets = 1024 clean-and-invalidate operations plus one
// instruction-cache invalidate. After the SCTLR read the routine holds SCTLR's word, read least
// significant byte first. Patching its bytes to TPIDRURO without that maintenance still runs the
// SCTLR word.
TEST_F(Cpu, Cp15ReadRewritesTheRoutineAndMakesItVisibleToFetch) {
    sim::cp15_model_set(0, 13, 0, 3, 0x12345678);
    uint64_t cleans = ops(sim::CacheOp::DCACHE_CLEAN_INVALIDATE_SETWAY);
    uint64_t fetches = ops(sim::CacheOp::ICACHE_INVALIDATE_ALL);
    EXPECT_EQ(cp15_read(0, 13, 0, 3), 0x12345678u);
    EXPECT_EQ(ops(sim::CacheOp::DCACHE_CLEAN_INVALIDATE_SETWAY) - cleans, 2u * 4 * 128);
    EXPECT_EQ(ops(sim::CacheOp::ICACHE_INVALIDATE_ALL) - fetches, 1u);
    EXPECT_EQ(cp15_read(0, 1, 0, 0), sim::cp15_value(Cp15::SCTLR));
    // Without the clean and the invalidate the old word would run.
    volatile uint8_t *code = cp15_mrc_op_code();
    uint32_t sctlr_word = 0;
    for (unsigned i = 0; i < 4; i++)
        sctlr_word |= uint32_t(code[i]) << (8 * i);
    const uint32_t tpidruro = cp15_mrc_encode(sctlr_word, 0, 13, 0, 3);
    for (unsigned i = 0; i < 4; i++)
        code[i] = uint8_t(tpidruro >> (8 * i));
    EXPECT_EQ(cp15_mrc_op(), sim::cp15_value(Cp15::SCTLR)) << "the stale word ran";
}

// Every register except the three cache ones gets its own value counting up from 0x10000000. Keys
// are (opc1, crn, crm, opc2). CSSELR is expected as 1 << 1, the same level encoding as the set/way
// words. The header and each row go through tabs_expanded, as the console prints them.
TEST_F(Cpu, CoproDumpPrintsHeaderAndEveryRowWithItsValue) {
    using Key = std::tuple<unsigned, unsigned, unsigned, unsigned>;
    // The cache registers steer the dump's own maintenance: the level ID
    // stays, the last level walked stays selected, and its size shows.
    const Key clidr{1, 0, 0, 1}, ccsidr{1, 0, 0, 0}, csselr{2, 0, 0, 0};
    std::map<Key, uint32_t> value = {
        {clidr, sim::cp15_model_get(1, 0, 0, 1)}, {ccsidr, 0x700FE01A}, {csselr, 1 << 1}};
    uint32_t v = 0x10000000;
    for (const Coordinates &c : architecture) {
        Key k{c.opc1, c.crn, c.crm, c.opc2};
        if (k == clidr || k == ccsidr || k == csselr)
            continue;
        sim::cp15_model_set(c.opc1, c.crn, c.crm, c.opc2, v);
        value[k] = v++;
    }
    sim::console_take_output();
    EXPECT_EQ(copro_dump(1, nullptr), 0);
    std::string want = tabs_expanded("Name \t cn op1 cm op2  \t value \t description\r\n");
    for (const CoproRegister &r : copro_registers) {
        char line[160];
        snprintf(line, sizeof line, "%s \t c%d %d c%d %d  \t 0x%08X \t %s\r\n", r.name, r.crn,
                 r.op1, r.crm, r.op2, value[{r.op1, r.crn, r.crm, r.op2}], r.description);
        want += tabs_expanded(line);
    }
    EXPECT_EQ(sim::console_take_output(), want);
}

// Each word is way << 30 | set << 6 | level << 1. Level 0 is walked first, with ways and sets
// running downward. The order runs way 3 set 127, then set 126, reaches way 2 at index 128, and
// ends with level 1, way 0, set 0.
TEST_F(Cpu, FlushVisitsEverySetAndWayHighestFirst) {
    sim::cache_take_clean_setways();
    flush_dcache_all();
    std::vector<uint32_t> got = sim::cache_take_clean_setways();
    ASSERT_EQ(got.size(), 2u * 4 * 128);
    std::set<uint32_t> want;
    for (uint32_t level = 0; level < 2; level++)
        for (uint32_t way = 0; way < 4; way++)
            for (uint32_t set = 0; set < 128; set++)
                want.insert(way << 30 | set << 6 | level << 1);
    EXPECT_EQ(std::set<uint32_t>(got.begin(), got.end()), want);
    EXPECT_EQ(got.front(), 3u << 30 | 127u << 6);
    EXPECT_EQ(got[1], 3u << 30 | 126u << 6);
    EXPECT_EQ(got[128], 2u << 30 | 127u << 6);
    EXPECT_EQ(got.back(), 0u | 1u << 1);
    dcache_flush_before_jump();
    EXPECT_EQ(sim::cache_take_clean_setways().size(), 2u * 4 * 128);
}

// With the data cache already off there is no clean and SCTLR stays as it is. With it on, one full
// pass of 1024 operations runs and both C and M are cleared.
TEST_F(Cpu, DcacheDisableCleansOnlyWhenTheCacheIsOn) {
    const uint32_t on = sim::cp15_value(Cp15::SCTLR);
    ASSERT_EQ(on & (SCTLR_C | SCTLR_M), SCTLR_C | SCTLR_M);
    cp15_set(Cp15::SCTLR, on & ~SCTLR_C);
    uint64_t cleans = ops(sim::CacheOp::DCACHE_CLEAN_INVALIDATE_SETWAY);
    dcache_disable();
    EXPECT_EQ(ops(sim::CacheOp::DCACHE_CLEAN_INVALIDATE_SETWAY), cleans);
    EXPECT_EQ(sim::cp15_value(Cp15::SCTLR), on & ~SCTLR_C) << "the MMU stays on";
    dcache_enable();
    EXPECT_EQ(sim::cp15_value(Cp15::SCTLR), on);
    dcache_disable();
    EXPECT_EQ(ops(sim::CacheOp::DCACHE_CLEAN_INVALIDATE_SETWAY) - cleans, 2u * 4 * 128);
    EXPECT_EQ(sim::cp15_value(Cp15::SCTLR), on & ~(SCTLR_C | SCTLR_M));
}

TEST_F(Cpu, InstructionCacheSwitchesAndReportsItsState) {
    EXPECT_EQ(icache_status(), 1);
    icache_disable();
    EXPECT_EQ(icache_status(), 0);
    EXPECT_EQ(sim::cp15_value(Cp15::SCTLR) & SCTLR_I, 0u);
    icache_enable();
    EXPECT_EQ(icache_status(), 1);
}

// The data cache is cleaned by set/way once and invalidated by set/way once, 1024 operations each,
// with one instruction-cache invalidate. Interrupts end up masked.
TEST_F(Cpu, CleanupBeforeLinuxLeavesMmuCachesAndInterruptsOff) {
    uint64_t cleans = ops(sim::CacheOp::DCACHE_CLEAN_INVALIDATE_SETWAY);
    uint64_t invalidates = ops(sim::CacheOp::DCACHE_INVALIDATE_SETWAY);
    uint64_t fetches = ops(sim::CacheOp::ICACHE_INVALIDATE_ALL);
    EXPECT_FALSE(sim::cpu_interrupts_masked());
    EXPECT_EQ(cleanup_before_linux(), 0);
    const uint32_t sctlr = sim::cp15_value(Cp15::SCTLR);
    for (uint32_t bit : {SCTLR_M, SCTLR_C, SCTLR_Z, SCTLR_I, SCTLR_TRE})
        EXPECT_EQ(sctlr & bit, 0u) << std::hex << bit;
    EXPECT_TRUE(sim::cpu_interrupts_masked());
    // Written back once while the cache was on; dropped once it was off.
    EXPECT_EQ(ops(sim::CacheOp::DCACHE_CLEAN_INVALIDATE_SETWAY) - cleans, 2u * 4 * 128);
    EXPECT_EQ(ops(sim::CacheOp::DCACHE_INVALIDATE_SETWAY) - invalidates, 2u * 4 * 128);
    EXPECT_EQ(ops(sim::CacheOp::ICACHE_INVALIDATE_ALL) - fetches, 1u);
}

} // namespace
