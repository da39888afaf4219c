// The address windows the console's memory commands, the kernel start and
// the JFFS2 marker writer may touch.
#ifndef OLM_BOARD_MEM_RANGE_H
#define OLM_BOARD_MEM_RANGE_H

#include <stdint.h>

namespace olm {

enum : uint32_t {
    MEM_RANGE_READ = 0, // memory dumps, the kernel start
    MEM_RANGE_WRITE = 2, // the JFFS2 marker writer
};

// What a refused range prints.
#define MEM_RANGE_ERROR "\nERROR: address space or alignment\n"

// 1 when [start, end) lies in one window and start or end is a multiple of
// width; else prints "\nERROR: address space or alignment\n" and gives 0.
// An end below the start is not refused (the kernel start passes 0).
int mem_range_check(uint32_t start, uint32_t end, uint32_t flags, uint32_t width);

} // namespace olm

#endif
