// RAM tests. Memory is reached through the board's accessors, so that a
// word outside RAM ends in the abort report on either board.
#include "board/memtest.h"

#include "board/board.h"
#include "board/mmio.h"
#include "core/loader.h"
#include "core/rt.h"
#include "drivers/serial.h"
#include "store/config.h"

namespace olm {
namespace {

// End of the physical RAM window; memtest_range clamps the tested end to it.
constexpr uint32_t RAM_END = RAM_PHYS_BASE + RAM_PHYS_SIZE;
// A progress mark falls on each address whose low 22 bits are zero, so one per 0x400000 bytes (at
// 0x80000000, 0x80400000 and so on).
constexpr uint32_t PROGRESS_MASK = 0x3FFFFF; // a mark every 4 MiB

// Rounds of a console test: without a count `none`, else the count
// (1 when it is no number, at most `max`); two or more arguments: none.
uint32_t rounds(int argc, char *argv[], uint32_t none, uint32_t max) {
    // new_memtest passes none = 0 and tells "no argument" from "too many" by argc itself, because
    // both give 0 here.
    if (argc <= 1)
        return none;
    if (argc > 2)
        return 0;
    // Example: "5" gives 5, "abc" fails to parse and gives 1, and "2000" with max 1024 gives 1024.
    uint32_t n = 1;
    if (!parse_uint_auto(argv[1], &n))
        n = 1;
    return n < max ? n : max;
}

// Reads a character only when one is already waiting, so a test never blocks on the console; any
// other character typed is read and dropped.
bool carriage_return_typed() { return serial_tstc() && serial_getc() == '\r'; }

// The shift register of new_memtest4, kept from run to run.
uint32_t lfsr = MEMTEST4_SEED;
// One mask per round of new_memtest4, drawn again by each run that does at least one round.
uint16_t masks[MEMTEST4_ROUNDS];

uint32_t lfsr_step() {
    // Shifts left by one and feeds in 1 XOR bit 2 XOR bit 27; only the low 16 bits are handed
    // back.
    lfsr = lfsr << 1 | (1 ^ ((lfsr >> 2) & 1) ^ ((lfsr >> 27) & 1));
    return lfsr & 0xFFFF;
}

void draw_masks() {
    for (uint16_t &m : masks) {
        lfsr_step();
        lfsr_step();
        // Each mask is the third of three steps shifted left by 2, so its low two bits are zero
        // and it stays below 0x10000: XORing an address with it keeps word alignment and changes
        // only the address's low 16 bits.
        m = uint16_t((lfsr_step() << 2) & 0xFFFF);
    }
}

} // namespace

// The block's RAM size can come from an upload: the end is kept inside the
// RAM window whatever it says.
MemtestRange memtest_range() {
    // Summed in 64 bits so a large size from the block cannot wrap; e.g. base 0x80000000 plus size
    // 0x90000000 gives 0x110000000, which is cut to RAM_END.
    uint64_t end = uint64_t(RAM_PHYS_BASE) + config_ram_size();
    if (end > RAM_END)
        end = RAM_END;
    // The test starts after the loader's BSS; the end is rounded down to a whole word.
    return {OLM_BSS_END, uint32_t(end) & ~3u};
}

// Writes every word with its own address and then reads all of them back; '.' marks the write
// pass, '*' the read pass, and the first mismatch ends the test with 1.
int short_memtest() {
    const MemtestRange r = memtest_range();
    for (uint32_t a = r.start; a < r.end; a += 4) {
        mem_write32(a, a);
        if (!(a & PROGRESS_MASK))
            printf(".");
    }
    for (uint32_t a = r.start; a < r.end; a += 4) {
        uint32_t v = mem_read32(a);
        if (v != a) {
            printf("[%s] failed on 0x%x - 0x%x\n", "short_memtest", a, v);
            return 1;
        }
        if (!(a & PROGRESS_MASK))
            printf("*");
    }
    return 0;
}

int new_memtest(int argc, char *argv[]) {
    static constexpr uint32_t patterns[] = {0xAAAAAAAA, 0x55555555, 0x0000FFFF, 0xFFFF0000,
                                            0xF0F0F0F0, 0x0F0F0F0F, 0x00000000, 0xFFFFFFFF};
    // 80 bytes is 20 words; offsets d = 0, 4, ..., 80 give 21 passes per pattern, d = 80 hitting
    // the same word positions as d = 0 one stride on.
    constexpr uint32_t STRIDE = 80;
    const MemtestRange r = memtest_range();
    const uint32_t count = rounds(argc, argv, 0, 0xFFFFFFFF);
    // With two or more arguments count is 0 and endless is false, so no round runs and the result
    // is 0.
    const bool endless = argc <= 1;
    bool error_seen = false;
    for (uint32_t round = 0; endless || round < count; round++) {
        for (uint32_t p : patterns) {
            printf("\n0x%08x: ", p);
            for (uint32_t d = 0; d <= STRIDE; d += 4) {
                // The carriage return is looked for once per pass, so a stop comes between passes;
                // LEDs are set with led_set(0xFF, 0) before leaving.
                if (carriage_return_typed()) {
                    led_set(0xFF, 0);
                    return 0;
                }
                printf(".");
                // After the first error the LEDs are toggled on every pass, while the first error
                // itself calls led_set(0x01, 0) once.
                if (error_seen)
                    led_toggle(0xFF);
                const uint32_t start = r.start + d;
                for (uint32_t a = start; a < r.end; a += STRIDE)
                    mem_write32(a, p);
                // Every word off the stride gets the inverse, so the stride words are read back
                // after their neighbours have been written with opposite bits.
                for (uint32_t a = start; a < r.end; a += 4)
                    if ((a - start) % STRIDE)
                        mem_write32(a, ~p);
                for (uint32_t a = start; a < r.end; a += STRIDE) {
                    uint32_t v = mem_read32(a);
                    if (v == p)
                        continue;
                    printf("[test1] <ERROR> 0x%x=0x%x - 0x%x\n", a, v, p);
                    if (!error_seen)
                        led_set(0x01, 0);
                    error_seen = true;
                }
            }
        }
    }
    return 0;
}

int new_memtest4(int argc, char *argv[]) {
    constexpr uint32_t BLOCK = 0x2000;
    constexpr uint32_t FILL = 0xFFFF0000;
    const MemtestRange r = memtest_range();
    const uint32_t count = rounds(argc, argv, MEMTEST4_ROUNDS, MEMTEST4_ROUNDS);
    // No round asked for: returns before draw_masks, so lfsr and masks keep their values.
    if (!count)
        return 0;
    draw_masks();
    // Rounds up to the next 64 KiB boundary strictly above r.start: 0x80100000 gives 0x80110000.
    const uint32_t start = (r.start + 0x10000) & ~0xFFFFu;
    // The last block begins below end - 0x4000.
    const uint32_t last = r.end >= start + 0x4000 ? r.end - 0x4000 : start;
    for (uint32_t i = 1; i <= count; i++) {
        const uint32_t m = masks[i - 1];
        printf("\n[test4] loop %d start 0x%x (init 0x%x, pattern 0x%x)  ", i, start, lfsr, m);
        // Each 8 KiB block gets the current lfsr in its first two halfwords, high half first, and
        // FILL in every other word, all at addresses XORed with the round's mask; lfsr does not
        // change during this pass.
        for (uint32_t b = start; b < last; b += BLOCK) {
            // The same skip test stands in the read pass, so both passes visit the same blocks.
            if ((b ^ m) < start)
                continue;
            mem_write16(b ^ m, uint16_t(lfsr >> 16));
            mem_write16((b + 2) ^ m, uint16_t(lfsr));
            for (uint32_t a = b + 4; a < b + BLOCK; a += 4)
                mem_write32(a ^ m, FILL);
        }
        for (uint32_t b = start; b < last; b += BLOCK) {
            if ((b ^ m) < start)
                continue;
            // lfsr is reloaded from what each block holds, so the next round and the next run
            // start from the value read from the last block.
            lfsr = uint32_t(mem_read16(b ^ m)) << 16 | mem_read16((b + 2) ^ m);
            for (uint32_t a = b + 4; a < b + BLOCK; a += 4) {
                uint32_t v = mem_read32(a ^ m);
                if (v == FILL)
                    continue;
                // A second read tells a word that holds a wrong value (same twice: Write-ERROR)
                // from one that reads back unsteadily (Read-ERROR); errors are only printed and
                // the result stays 0.
                uint32_t again = mem_read32(a ^ m);
                auto *where = reinterpret_cast<void *>(uintptr_t(a ^ m));
                if (again == v)
                    printf("\n[test4] <FFFF-Write-ERROR> 0x%p=0x%x - 0x%x  (0x%x) ", where, v, FILL,
                           v & FILL);
                else
                    printf("\n[test4] <FFFF-Read-ERROR> 0x%p=0x%x/0x%x - 0x%x (0x%x) ", where, v,
                           again, FILL, again & FILL);
            }
        }
    }
    return 0;
}

} // namespace olm
