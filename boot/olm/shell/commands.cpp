// The console's commands: the main table that help lists and TAB completes,
// the hidden test commands, the lookup, and the handlers that live with the
// shell. Handlers of drivers and boards are named in the tables.
#include "board/board.h"
#include "board/copro.h"
#include "board/mem_range.h"
#include "board/memtest.h"
#include "board/mmio.h"
#include "core/loader.h"
#include "core/mac_prefix.h"
#include "core/queue.h"
#include "core/rt.h"
#include "drivers/mdio.h"
#include "drivers/nand_mtd.h"
#include "drivers/serial.h"
#include "image/handover.h"
#include "shell/shell.h"
#include "store/env.h"
#include "store/flash.h"

namespace olm {
namespace {

// A number word, 0 when it is missing or no number.
uint32_t number_or_zero(int argc, char *argv[], int i) {
    uint32_t v = 0;
    if (i >= argc || !parse_uint_auto(argv[i], &v))
        v = 0;
    return v;
}

// The area is [address, address + 4 x range) whatever the unit; its end is
// taken whole, so an area running past the top of the address space is
// refused like one outside every window.
int dump(int argc, char *argv[], uint32_t width) {
    const uint32_t address = number_or_zero(argc, argv, 1);
    uint32_t range = number_or_zero(argc, argv, 2);
    if (range == 0)
        range = 16;
    const uint64_t end = uint64_t(address) + 4 * uint64_t(range);
    if (end > 0xFFFFFFFFu) {
        printf(MEM_RANGE_ERROR);
        return 1;
    }
    if (!mem_range_check(address, uint32_t(end), MEM_RANGE_READ, width))
        return 1;
    for (uint64_t a = address; a < end; a += width) {
        if (a == address || a % 16 == 0)
            printf("\n0x%08x:", uint32_t(a));
        if (serial_tstc() && serial_getc() == '\r')
            break;
        if (width == 4)
            printf(" 0x%08x", mem_read32(uint32_t(a)));
        else if (width == 2)
            printf(" 0x%04x", mem_read16(uint32_t(a)));
        else
            printf(" 0x%02x", mem_read8(uint32_t(a)));
    }
    printf("\n");
    return 0;
}

int cmd_dm(int argc, char *argv[]) { return dump(argc, argv, 4); }
int cmd_dh(int argc, char *argv[]) { return dump(argc, argv, 2); }
int cmd_db(int argc, char *argv[]) { return dump(argc, argv, 1); }

// With an argument every block behind partition row 2 (the loader's own
// area) is erased first, forced, so that blocks marked bad are erased too.
int cmd_sn(int argc, char *argv[]) {
    const NandMtd *mtd = nand_device_mtd();
    if (!get_flash_device(FLASH_TYPE_NAND) || !mtd || mtd->erasesize == 0)
        return 1;
    nand_set_force_erase(1);
    const PartitionRow &row = loader_state.rows[2];
    const int64_t kept_end = int64_t(row.start) + row.size - 1;
    const bool wipe = argc > 1 && argv[1][0] != 0;
    for (uint64_t offset = 0; offset < mtd->size; offset += mtd->erasesize) {
        if (wipe && int64_t(offset) > kept_end)
            nand_erase_block(uint32_t(offset));
        if (nand_block_is_bad(uint32_t(offset)))
            printf("<scan Block 0x%x is bad>\n", uint32_t(offset));
    }
    nand_set_force_erase(0);
    printf("ready\n");
    return 0;
}

// "mtd<n>" or "mtd<n>+": the partition row n (0 to 5), which must have a
// size and lie above the loader's boot area; with "+" the JFFS2 area at its
// end ("jffs2_size" x 64 KiB) stays.
int cmd_erase(int argc, char *argv[]) {
    const char *target = argc > 1 ? argv[1] : nullptr;
    char digits[12];
    size_t n = 0;
    uint32_t index = 6;
    bool plus = false;
    if (target && strnicmp(target, "mtd", 3) == 0) {
        const char *p = target + 3;
        while (p[n] && p[n] != '+' && n < sizeof digits - 1) {
            digits[n] = p[n];
            n++;
        }
        digits[n] = 0;
        plus = p[n] == '+';
        if ((p[n] && !plus) || n == 0 || !parse_uint_auto(digits, &index))
            index = 6;
    }
    const PartitionRow *row = index < 6 ? &loader_state.rows[index] : nullptr;
    if (!row || row->size == 0 || row->start <= 0xF0000 ||
        uint64_t(row->start) + row->size - 1 > 0xFFFFFFFFu) {
        printf("\nERROR: wrong partition\n");
        return 1;
    }
    const uint32_t start = row->start;
    uint32_t end = start + row->size - 1;
    uint32_t blocks;
    if (plus)
        if (const char *jffs2 = sys_getenv("jffs2_size"))
            if (parse_uint_auto(jffs2, &blocks) && uint64_t(blocks) * 0x10000 < row->size)
                end -= blocks * 0x10000;
    printf("erase from 0x%x to 0x%x\n", start, end);
    const FlashRange range{start, end};
    queue_send(&flash_Queue, reinterpret_cast<uintptr_t>(&free_Queue), MSG_FLASH_ERASE, &range,
               sizeof range);
    return 0;
}

int cmd_printenv(int, char *[]) {
    for (uint32_t i = 0; i < ENV_ROWS; i++) {
        const char *name = env_name_at(i);
        if (!name)
            continue;
        if (const char *value = sys_getenv(name))
            printf("%-20s  %s\n", name, value);
    }
    return 0;
}

int cmd_restart(int, char *[]) { soc_reset(); }

// The value is the words after the name joined by single blanks; one that
// would not fit the 256-byte buffer whole is refused, never cut.
int cmd_setenv(int argc, char *argv[]) {
    if (argc < 2)
        return 1;
    char value[256];
    size_t n = 0;
    for (int i = 2; i < argc; i++) {
        const size_t blank = i > 2 ? 1 : 0;
        const size_t length = strlen(argv[i]);
        if (n + blank + length > sizeof value - 1)
            return 1;
        if (blank)
            value[n++] = ' ';
        memcpy(value + n, argv[i], length);
        n += length;
    }
    value[n] = 0;
    return sys_setenv(argv[1], value) != 0;
}

int cmd_unsetenv(int argc, char *argv[]) {
    if (argc != 2)
        return 1;
    return sys_unsetenv(argv[1]) != 0;
}

// The variables the default MAC address goes to, in order: entry i gets the
// argument's last digit plus i.
constexpr const char *mac_variables[] = {"maca"};

int cmd_setmac(int argc, char *argv[]) {
    if (argc != 2 || strlen(argv[1]) != 8 || argv[1][7] < '0' || argv[1][7] > '8')
        return 1;
    const char *a = argv[1];
    constexpr size_t PREFIX = 9; // "XX:XX:XX:"
    char prefix[PREFIX + 1];
    memcpy(prefix, default_mac_text.text, PREFIX);
    prefix[PREFIX] = 0;
    printf("setmac to %s%s ( + 0[..7])\n", prefix, a);
    const char *digits = "0123456789ABCDEF";
    int result = 0;
    for (unsigned i = 0; i < sizeof mac_variables / sizeof mac_variables[0]; i++) {
        char text[18];
        memcpy(text, prefix, PREFIX);
        const char tail[] = {a[0], a[1], ':', a[3], a[4], ':', a[6], digits[(a[7] - '0' + i) & 15],
                             0};
        memcpy(text + PREFIX, tail, sizeof tail);
        if (sys_setenv(mac_variables[i], text) != 0)
            result = 1;
    }
    return result;
}

int cmd_go(int argc, char *argv[]) { return start_flash_kernel(argc, argv); }

// The word made of the bytes at 3 to 6, little-endian.
int cmd_test(int, char *[]) {
    uint32_t v = 0;
    for (uint32_t i = 0; i < 4; i++)
        v |= uint32_t(mem_read8(3 + i)) << (8 * i);
    printf("test -> ");
    printf(" 0x%08x", v);
    return 0;
}

// Looks the word up in one table, ignoring case.
const cmd_entry *find(const cmd_entry *table, const char *word) {
    for (const cmd_entry *e = table; e->name; e++)
        if (stricmp(e->name, word) == 0)
            return e;
    return nullptr;
}

} // namespace

int shell_help(int, char *[]) {
    printf("%15s   %s\n", "Commands", "Description");
    printf("%15s   %s\n", "--------", "-----------");
    for (const cmd_entry *e = shell_commands[0]; e->name; e++)
        printf("%15s   %s\n", e->name, e->help);
    return 0;
}

const cmd_entry shell_main_commands[SHELL_MAIN_COMMANDS + 1] = {
    {"help", shell_help, "help"},
    {"dm", cmd_dm, "dump mem 32 Bit <addr> <range>"},
    {"dh", cmd_dh, "dump mem 16 Bit <addr> <range>"},
    {"db", cmd_db, "dump mem 8 Bit <addr> <range>"},
    {"sn", cmd_sn, "scan nand"},
    {"mmd-read", mmd_read_command, "read mmd value <phy> <mmd> <reg>"},
    {"mmd-write", mmd_write_command, "write mmd mdio value <phy> <mmd> <reg> <value>"},
    {"erase", cmd_erase, "Erase Flash <mtd>"},
    {"printenv", cmd_printenv, "print Env. Variables"},
    {"restart", cmd_restart, "reboot Device"},
    {"setenv", cmd_setenv, "set Env. variable <var> <value>"},
    {"unsetenv", cmd_unsetenv, "unset Env. variable <var>"},
    {"go", cmd_go, "load & start kernel from mtd1"},
    {"setmac", cmd_setmac, "set mac addresses <addr> (like 12:23:40)"},
    {"mdio-read", mdio_read_command, "read 16-Bit mdio value"},
    {"mdio-write", mdio_write_command, "write 16-Bit mdio value"},
    {"copro", copro_dump, "prints coprocessor config"},
    {nullptr, nullptr, nullptr},
};

const cmd_entry shell_hidden_commands[] = {
    {"test", cmd_test, "\n"},
    {"new_memtest", new_memtest, "\n"},
    {"new_memtest4", new_memtest4, "\n"},
    {nullptr, nullptr, nullptr},
};

const cmd_entry *shell_commands[2] = {shell_main_commands, shell_hidden_commands};

int shell_run_command() {
    if (shell_argc < 1 || !shell_argv[0])
        return 1;
    if (const cmd_entry *e = find(shell_commands[0], shell_argv[0])) {
        printf("\n");
        if (e->handler(shell_argc, shell_argv) != 0)
            printf("<failed>");
        return 0;
    }
    if (const cmd_entry *e = find(shell_commands[1], shell_argv[0])) {
        e->handler(shell_argc, shell_argv);
        return 0;
    }
    return 1;
}

} // namespace olm
