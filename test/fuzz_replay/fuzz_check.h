// A fuzz target's own invariant: a broken one stops the run where it broke,
// as a crash the fuzzer keeps and replays.
#ifndef HG_FUZZ_CHECK_H
#define HG_FUZZ_CHECK_H

#define CHECK(cond)                                                                                \
    do {                                                                                           \
        if (!(cond))                                                                               \
            __builtin_trap();                                                                      \
    } while (0)

#endif
