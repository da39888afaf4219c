// The kernel's command line and argument list, and the memory rows it is
// given: built from the environment, the RAM-only "kernel_args_tmp" and the
// configuration block just before the jump.
#include "board/board.h"
#include "board/cp15.h"
#include "core/errno.h"
#include "core/loader.h"
#include "core/rt.h"
#include "drivers/eth.h"
#include "image/handover.h"
#include "store/config.h"
#include "store/env.h"

namespace olm {

MemoryList<MAX_MEMORIES> memories;
MemoryList<MAX_RESERVED_MEMORIES> reserved_memories;
const char *kernel_command_line;
char kernel_args_tmp[KERNEL_CMDLINE_SIZE];

namespace {

// "mtdram1=" is skipped, not compared, before its address.
constexpr size_t MTDRAM1_SKIP = 8;

const char *arg_list[KERNEL_ARGS_MAX];
uint32_t arg_count;
char cmdline[KERNEL_CMDLINE_SIZE];

template <uint32_t N>
int add_row(MemoryList<N> &list, uint32_t address, uint32_t size, const char *name,
            const char *full) {
    if (list.count >= N) {
        printf("%s", full);
        return -ENOMEM;
    }
    list.rows[list.count++] = {address, size, name};
    return 0;
}

// Appends the text, after one space when the line holds something; what
// does not fit is cut.
void cmdline_append(const char *text) {
    size_t used = strlen(cmdline);
    if (used && used < sizeof cmdline - 1)
        cmdline[used++] = ' ';
    const size_t n = strnlen(text, sizeof cmdline - 1 - used);
    memcpy(cmdline + used, text, n);
    cmdline[used + n] = 0;
}

// "mtdram1=A" in the RAM-only text hands the kernel the memory below A: the
// address must lie inside the text (an older, longer text leaves bytes
// behind its end) and A above the RAM base within the installed RAM.
uint32_t memory_size_for_kernel(uint32_t ram_size) {
    uint32_t a = 0;
    if (strnlen(kernel_args_tmp, MTDRAM1_SKIP + 1) <= MTDRAM1_SKIP ||
        !parse_uint_auto(kernel_args_tmp + MTDRAM1_SKIP, &a) || a <= RAM_PHYS_BASE ||
        a - RAM_PHYS_BASE > ram_size)
        return ram_size;
    const uint32_t below = (a - RAM_PHYS_BASE) & ~0xFFFFFu;
    return below ? below : ram_size;
}

} // namespace

int add_memory(uint32_t address, uint32_t size, const char *name) {
    return add_row(memories, address, size, name,
                   "Error, could not add memory, buffer full! Please increase MAX_MEMORIES\n");
}

int add_reserved_memory(uint32_t address, uint32_t size, const char *name) {
    return add_row(reserved_memories, address, size, name,
                   "Error, could not add reserved memory, buffer full! Please increase "
                   "MAX_RESERVED_MEMORIES\n");
}

int kernel_args_tmp_set(const char *value) {
    const size_t n = strnlen(value, sizeof kernel_args_tmp);
    if (n == 0 || n >= sizeof kernel_args_tmp)
        return -1;
    memcpy(kernel_args_tmp, value, n + 1);
    return 0;
}

uint32_t kernel_arg_count() { return arg_count; }

const char *const *kernel_arg_list() { return arg_list; }

int build_kernel_args(int count, const char *const *list, int mode) {
    cmdline[0] = 0;
    static const char *const parts[] = {"kernel_args", "kernel_args1"};
    for (const char *name : parts)
        if (const char *value = sys_getenv(name))
            cmdline_append(value);
    if (kernel_args_tmp[0])
        cmdline_append(kernel_args_tmp);
    arg_count = 0;
    for (int i = 0; i < count && arg_count < KERNEL_ARGS_MAX; i++)
        arg_list[arg_count++] = list[i];
    if (cmdline[0]) {
        char *piece = cmdline;
        for (;;) {
            if (arg_count < KERNEL_ARGS_MAX)
                arg_list[arg_count++] = piece;
            char *amp = piece + strcspn(piece, "&");
            if (!*amp)
                break;
            *amp = 0;
            piece = amp + 1;
        }
    }
    setup_config_vars();
    uint32_t memory_size = loader_state.config->ram_size;
    if (mode == -1)
        memory_size = memory_size_for_kernel(memory_size);
    kernel_command_line = cmdline;
    add_memory(RAM_PHYS_BASE, memory_size, "reg");
    add_reserved_memory(REBOOT_STRING_ADDRESS, BOOT_RECORD_RESERVE, "vek_reboot_string@0x86FFFE00");
    add_reserved_memory(SBL_BOOT_STRING_ADDRESS, BOOT_RECORD_RESERVE,
                        "vek_sbl_boot_string@0x86FFFC00");
    eth_halt();
    cleanup_before_linux();
    return 1;
}

} // namespace olm
