// RAM tests over the memory above the loader's own: from the first free
// address up to the end of RAM that the configuration block gives.
#ifndef OLM_BOARD_MEMTEST_H
#define OLM_BOARD_MEMTEST_H

#include <stdint.h>

namespace olm {

struct MemtestRange {
    uint32_t start;
    uint32_t end; // never above the end of the RAM window; below start: nothing
};
MemtestRange memtest_range();

// Every word holds its own address: 0 passed, 1 failed (at the first bad
// word).
int short_memtest();
// The console's tests: [count] rounds (new_memtest: until a carriage return
// without one; new_memtest4: 1024 at most). Result 0.
int new_memtest(int argc, char *argv[]);
int new_memtest4(int argc, char *argv[]);

constexpr uint32_t MEMTEST4_SEED = 0xA690EA64u;
constexpr uint32_t MEMTEST4_ROUNDS = 1024;

} // namespace olm

#endif
