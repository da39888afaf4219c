// The hand-over to the kernel (or any program in RAM): the command line from
// the environment, the memory rows, the kernel's device tree picked from its
// blob list, patched and written back as a version-17 blob, the shutdown of
// Ethernet, caches and MMU, and the jump. Also the start-up check of the
// flash size.
#ifndef OLM_IMAGE_HANDOVER_H
#define OLM_IMAGE_HANDOVER_H

#include <stdint.h>

namespace olm {

struct fdt_node;

// Result of a start that failed (control came back).
constexpr int START_FAILED = 0x8002;

// The argument list: argument 0 is the caller's ("gocommand", or the
// console's command word), the command line's '&' pieces follow.
constexpr uint32_t KERNEL_ARGS_MAX = 32;
constexpr uint32_t KERNEL_CMDLINE_SIZE = 1024;

// The kernel's blob list: at entry + 4 a kernel address of a word that holds
// the kernel address of {type, value} pairs, ended by a pair whose value is
// 0. Type DTB_TYPE_BASE + n is the blob of sub-revision n; kernel addresses
// are physical + KERNEL_VIRT_OFFSET. Words in the CPU's byte order.
struct KernelDtbPair {
    uint32_t type;
    uint32_t value;
};
static_assert(sizeof(KernelDtbPair) == 8);
constexpr uint32_t KERNEL_VIRT_OFFSET = 0x40000000u;
constexpr uint32_t DTB_TYPE_BASE = 5;
constexpr uint32_t DTB_TABLE_SIZE = 256; // sub-revisions 0 to 255

constexpr uint32_t KESTRIN_CONFIG_BASE = 0x002BDC00u;
constexpr uint32_t REBOOT_STRING_ADDRESS = 0x86FFFE00u;
constexpr uint32_t SBL_BOOT_STRING_ADDRESS = 0x86FFFC00u;
constexpr uint32_t BOOT_RECORD_RESERVE = 0x1FF;

// Memory rows for /memory and /reserved-memory; they only grow.
constexpr uint32_t MAX_MEMORIES = 20;
constexpr uint32_t MAX_RESERVED_MEMORIES = 10;
struct MemoryRow {
    uint32_t address;
    uint32_t size;
    const char *name;
};
template <uint32_t N>
struct MemoryList {
    uint32_t count;
    MemoryRow rows[N];
};
extern MemoryList<MAX_MEMORIES> memories;
extern MemoryList<MAX_RESERVED_MEMORIES> reserved_memories;
int add_memory(uint32_t address, uint32_t size, const char *name);
int add_reserved_memory(uint32_t address, uint32_t size, const char *name);

// The RAM-only addition to the command line, set by FTP SETENV
// "kernel_args_tmp": 0 when value (1 to 1023 characters) was taken, else -1.
// A shorter text leaves the bytes of a longer one behind its end.
extern char kernel_args_tmp[KERNEL_CMDLINE_SIZE];
int kernel_args_tmp_set(const char *value);

// The command line that becomes "bootargs" (null until build_kernel_args),
// and the argument list as the started program gets it.
extern const char *kernel_command_line;
uint32_t kernel_arg_count();
const char *const *kernel_arg_list();

// Address 0 starts the kernel from its slot (start_flash_kernel), any other
// the program there (executeProgram), with the argument "gocommand";
// START_FAILED when control comes back.
int gocommand(uint32_t address);
// The kernel from the slot "linux_fs_start" names: pending error 3 and
// START_FAILED when neither slot loads; else executeProgram. Also the
// console's "go", with the command's words as the list.
int start_flash_kernel(int count, const char *const *list);
// Checks the entry, builds the command line, the device tree when the
// loaded image's kernel takes one, and jumps; pending error 1 and
// START_FAILED when it cannot or the program returns.
int executeProgram(uint32_t entry, int count, const char *const *list, int mode);
int build_kernel_args(int count, const char *const *list, int mode);
// The patched blob's physical address; 0 when there is none and no restart
// was asked for.
uint32_t prepare_device_tree(uint32_t entry, int restart_on_error, int with_memory);
// Reads the blob at the physical address (0: none) into the tree and adds
// what the kernel is given; 0, or -1 when the blob cannot be read or the
// pool runs out.
int patch_device_tree(uint32_t blob, int with_memory);
// The five NAND partition nodes: 0 (also when the tree has no partitions
// node), or -1 when the pool runs out.
int add_partition_nodes();

// 0 when the flash sizes are plausible, else 1 after its message.
int flash_size_check();

} // namespace olm

#endif
