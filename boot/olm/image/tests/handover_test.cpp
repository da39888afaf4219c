// The hand-over in process: the command line and argument list, the memory
// rows, the kernel's blob picked from its list, patched and written back
// (checked with dtc and fdtget), and the refusals of what the kernel image
// points at wrongly.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "board/board.h"
#include "core/loader.h"
#include "core/queue.h"
#include "image/fdt.h"
#include "image/fdt_format.h"
#include "image/handover.h"
#include "image/load_ranges.h"
#include "image/tests/dt_tools.h"
#include "store/config.h"
#include "store/env.h"
#include "store/env_names.h"
#include "store/tests/store_fixture.h"

namespace {

using namespace olm;
using dt_tools::Bytes;
using store_test::console;

// Kernel entry's physical address; place_kernel lays the image out from here, with the word at
// ENTRY + 4 leading on to CONFIG_POINTER, LIST and the blobs.
constexpr uint32_t ENTRY = 0x80208000u;
// SetUp zeroes this many bytes from ENTRY and registers them as the only load range, so BLOBS and
// the blobs behind it lie inside it.
constexpr uint32_t LOADED = 0x100000u; // bytes of the kernel's load range
// The word at ENTRY + 4 holds this address as virtual; the word stored here holds LIST's virtual
// address.
constexpr uint32_t CONFIG_POINTER = ENTRY + 0x40;
// Start of the kernel's list: 8-byte pairs of (type, virtual blob address), ended by a (0, 0)
// pair.
constexpr uint32_t LIST = ENTRY + 0x80;
constexpr uint32_t BLOBS = ENTRY + 0x1000;
// Each compiled blob must stay under 0x4000 bytes or it runs into the next; the placement case
// saves 2 * BLOB_SPACING bytes to see both blobs kept.
constexpr uint32_t BLOB_SPACING = 0x4000;

// The kernel's pointers hold virtual addresses, so every pointer written into the image goes
// through here; virt(0) is KERNEL_VIRT_OFFSET, which the "zero" cases write.
uint32_t virt(uint32_t phys) { return phys + KERNEL_VIRT_OFFSET; }

// A reference into the simulated RAM, so the image's words can be both planted and read back after
// the hand-over.
uint32_t &word(uint32_t phys) { return *static_cast<uint32_t *>(phys_to_virt(phys)); }

// The kernel's blob for one sub-revision: a board with chosen, memory and
// the NAND partitions node as a kernel carries them.
std::string board_dts(uint32_t sub, const std::string &nand = "compatible = \"qcom,nand\", "
                                                              "\"vek,nand_partitions\";") {
    // The model string carries the sub-revision so fdtget on "/" shows which blob was picked;
    // chosen holds a bootargs the patch must replace, and memory holds the kernel's own row
    // 0x80000000 + 0x8000000 that ends up second in /memory.
    return "/dts-v1/;\n/ {\n #address-cells = <1>;\n #size-cells = <1>;\n model = \"sub " +
           std::to_string(sub) +
           "\";\n chosen { bootargs = \"console=old\"; };\n"
           " memory { device_type = \"memory\"; reg = <0x80000000 0x8000000>; };\n"
           " soc { qcom,nand@7980000 { " +
           nand + " #address-cells = <1>; #size-cells = <1>; }; };\n};\n";
}

// Every SetUp rebuilds the store, environment, loader state, memory lists and kernel area, which
// is why the table-driven tests call SetUp again at the top of each case.
class Handover : public store_test::StoreTest {
protected:
    void SetUp() override {
        // At 96 blocks the chip is one flash_size_check rejects, as the last test shows.
        make_chip(96, 22, 66); // the default rows' store at 0x2C0000
        chip->power_on();
        // Cleared first so nothing from a previous case survives, then filled with the built-in
        // config and the default rows.
        loader_state = {};
        loader_state.config = config_builtin();
        std::memcpy(loader_state.rows, config_default_rows, sizeof config_default_rows);
        // Row 3 is pointed at blocks 22 to 66, the store's blocks on the chip made above.
        loader_state.rows[3] = {22 * store_test::BS, 66 * store_test::BS};
        // The built-in names and the initrd bounds the operating system
        // adds, in the table's order.
        std::vector<std::pair<uint32_t, std::string>> rows;
        // The two initrd names go in just before linux_fs_start, with ids 0x1D0 and 0x1D1, so the
        // table keeps the order the operating system writes.
        for (size_t i = 0; i < ENV_BUILTIN_NAMES; i++) {
            const std::string name = env_builtin_names[i].name;
            if (name == "linux_fs_start") {
                rows.push_back({0x1D0, "linux,initrd-start"});
                rows.push_back({0x1D1, "linux,initrd-end"});
            }
            rows.push_back({env_builtin_names[i].id, name});
        }
        EnvInit();
        // The name table is stored, then the chip is powered on and the environment initialised
        // again, so later set calls start from a store that holds the new names, such as
        // linux,initrd-start.
        ASSERT_EQ(put(ENV_NAMETABLE_ID, store_test::name_table_value(rows)), 0);
        chip->power_on();
        EnvInit();
        memories.count = 0;
        reserved_memories.count = 0;
        std::memset(kernel_args_tmp, 0, sizeof kernel_args_tmp);
        kernel_command_line = nullptr;
        // The kernel area is zeroed so words and blobs from an earlier case cannot be mistaken for
        // the current image.
        std::memset(phys_to_virt(ENTRY), 0, LOADED);
        load_ranges_clear();
        load_range_add(ENTRY, LOADED);
        error_set_pending(0);
        // Drains what setup printed, so each later console() call returns only the output since
        // the call before.
        console();
    }

    // ASSERT inside a helper only leaves the helper; the failure is still recorded for the test.
    void set(const char *name, const char *value) { ASSERT_EQ(sys_setenv(name, value), 0); }

    // The kernel in RAM: its list at LIST with one pair per blob (type, blob)
    // in this order, each blob BLOB_SPACING after the one before.
    void place_kernel(const std::vector<std::pair<uint32_t, std::string>> &blobs) {
        // The image's config pointer; the "pointer ..." cases overwrite exactly this word.
        word(ENTRY + 4) = virt(CONFIG_POINTER);
        word(CONFIG_POINTER) = virt(LIST);
        uint32_t at = BLOBS;
        uint32_t pair = LIST;
        // Each blob is compiled with dtc, copied to its slot and named by a (type, virtual
        // address) pair; the pair and slot cursors advance together.
        for (const auto &[type, dts] : blobs) {
            const Bytes b = dt_tools::compile(dts);
            std::memcpy(phys_to_virt(at), b.data(), b.size());
            word(pair) = type;
            word(pair + 4) = virt(at);
            pair += 8;
            at += BLOB_SPACING;
        }
        word(pair) = 1; // a pair of another type ends nothing
        word(pair + 4) = 0x1234;
        // The (0, 0) pair ends the list; the "list without end" case packs pairs against RAM's end
        // without one.
        word(pair + 8) = 0;
        word(pair + 12) = 0;
    }

    // The blob written at the physical address, in a file for fdtget.
    std::string written(uint32_t at) {
        // Checks the FDT magic, then takes totalsize from header offset 4 as the byte count, so
        // exactly one blob lands in the file fdtget reads.
        const auto *h = static_cast<const uint8_t *>(phys_to_virt(at));
        EXPECT_EQ(fdt_be32(h), FDT_MAGIC);
        const Bytes b(h, h + fdt_be32(h + 4));
        const std::string path = scratch.file("dtb");
        FILE *f = fopen(path.c_str(), "wb");
        fwrite(b.data(), 1, b.size(), f);
        fclose(f);
        return path;
    }

    // Command line, memory rows and the device tree as a start builds them.
    uint32_t start_tree() {
        // build_kernel_args fills the command line and memory rows the tree patch needs, so it has
        // to run before prepare_device_tree, whose result is the physical address of the written
        // blob or 0 on refusal.
        static const char *const go[] = {"gocommand"};
        build_kernel_args(1, go, -1);
        return prepare_device_tree(ENTRY, 0, 1);
    }

    dt_tools::ScratchDir scratch;
};

// --- command line and arguments ---------------------------------------------

TEST_F(Handover, CommandLineJoinsTheArgumentTextsAndSplitsAtAmpersands) {
    // bootargs is the first ampersand-separated piece of the texts joined with spaces; e.g. "x&"
    // and "y" join to "x& y", which splits into "x" and " y", the space kept.
    struct Case {
        const char *args, *args1, *tmp;
        std::string bootargs;
        std::vector<std::string> list; // after "gocommand"
    } cases[] = {
        {"console=ttyMSM0", nullptr, nullptr, "console=ttyMSM0", {"console=ttyMSM0"}},
        {"a=1&b=2", nullptr, nullptr, "a=1", {"a=1", "b=2"}},
        {"a=1", "b=2", "c=3", "a=1 b=2 c=3", {"a=1 b=2 c=3"}},
        {nullptr, "x&", "y", "x", {"x", " y"}},
        {nullptr, nullptr, nullptr, "", {}},
        {nullptr, nullptr, "&&z", "", {"", "", "z"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.args ? c.args : "-") + "|" + (c.args1 ? c.args1 : "-"));
        // Both variables are unset every round, so a case only sees the texts it sets itself.
        sys_unsetenv("kernel_args");
        sys_unsetenv("kernel_args1");
        if (c.args)
            set("kernel_args", c.args);
        if (c.args1)
            set("kernel_args1", c.args1);
        // The RAM-only text is zeroed before the next is set, as it is not cleared by
        // build_kernel_args.
        std::memset(kernel_args_tmp, 0, sizeof kernel_args_tmp);
        if (c.tmp) {
            ASSERT_EQ(kernel_args_tmp_set(c.tmp), 0);
        }
        static const char *const go[] = {"gocommand"};
        EXPECT_NE(build_kernel_args(1, go, -1), 0);
        EXPECT_EQ(kernel_command_line, std::string(c.bootargs));
        // The list after index 0 ("gocommand") is compared whole, so an extra or missing piece
        // fails.
        std::vector<std::string> list(kernel_arg_list() + 1,
                                      kernel_arg_list() + kernel_arg_count());
        EXPECT_EQ(kernel_arg_list()[0], std::string("gocommand"));
        EXPECT_EQ(list, c.list);
    }
}

// 40 pieces from kernel_args follow "go" and "extra": index 2 holds p0, so the last index, 31,
// holds p29 and pieces p30 onwards and the 3000 k's are dropped.
TEST_F(Handover, ArgumentListStopsAtIndex31AndTheLineAtItsBuffer) {
    std::string many;
    for (int i = 0; i < 40; i++)
        many.append("p").append(std::to_string(i)).append("&");
    set("kernel_args", many.c_str());
    set("kernel_args1", std::string(3000, 'k').c_str());
    static const char *const go[] = {"go", "extra"};
    build_kernel_args(2, go, -1);
    ASSERT_EQ(kernel_arg_count(), KERNEL_ARGS_MAX);
    EXPECT_EQ(kernel_arg_list()[1], std::string("extra"));
    EXPECT_EQ(kernel_arg_list()[2], std::string("p0"));
    EXPECT_EQ(kernel_arg_list()[31], std::string("p29"));
    EXPECT_EQ(strlen(kernel_arg_list()[KERNEL_ARGS_MAX - 1]), 3u);
    // The line is cut at 1023 characters: what did not fit is dropped.
    size_t total = 0;
    // Pieces from index 2 and one separator each are summed; the sum must stay within the command
    // line buffer.
    for (uint32_t i = 2; i < kernel_arg_count(); i++)
        total += strlen(kernel_arg_list()[i]) + 1;
    EXPECT_LE(total, KERNEL_CMDLINE_SIZE);
}

// An empty text and 1024 characters are both refused with -1; 1023 fits with its terminator.
TEST_F(Handover, RamOnlyTextTakesOneTo1023Characters) {
    EXPECT_EQ(kernel_args_tmp_set(""), -1);
    EXPECT_EQ(kernel_args_tmp_set(std::string(1024, 'x').c_str()), -1);
    EXPECT_EQ(kernel_args_tmp_set(std::string(1023, 'x').c_str()), 0);
    EXPECT_EQ(strlen(kernel_args_tmp), 1023u);
}

// The memory row starts at 0x80000000 with 0x10000000 bytes unless the value after the first 8
// characters parses as an address above the base, at least a MiB in and within RAM; 0x870FFFFF
// gives 0x070FFFFF, cut to whole MiB 0x07000000.
TEST_F(Handover, Mtdram1InTheRamOnlyTextShrinksTheMemoryOnlyWhenPlausible) {
    struct Case {
        std::vector<const char *> texts; // set one after the other
        uint32_t memory;
    } cases[] = {
        {{"mtdram1=0x87000000"}, 0x07000000},
        {{"mtdram1=0x870FFFFF"}, 0x07000000}, // whole MiB below the address
        {{"xxxxxxx=0x84000000"}, 0x04000000}, // the name is skipped, not compared
        {{"mtdram1=0x80000000"}, 0x10000000}, // not above the RAM base
        {{"mtdram1=0x80080000"}, 0x10000000}, // less than a MiB
        {{"mtdram1=0x90000001"}, 0x10000000}, // beyond the RAM
        {{"mtdram1=0x7FFFFFFF"}, 0x10000000},
        {{"mtdram1=junk"}, 0x10000000},
        {{"mtdram1="}, 0x10000000},
        // A shorter text later: the older one's bytes behind its end count
        // for nothing.
        {{"mtdram1=0x87000000", "quiet"}, 0x10000000},
        {{"mtdram1=0x87000000", "mtdram1="}, 0x10000000},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.texts.back());
        // Zeroed so a case's earlier texts only leave the bytes the later comment refers to.
        std::memset(kernel_args_tmp, 0, sizeof kernel_args_tmp);
        for (const char *t : c.texts)
            ASSERT_EQ(kernel_args_tmp_set(t), 0);
        // Reset because each build_kernel_args call adds one row.
        memories.count = 0;
        static const char *const go[] = {"gocommand"};
        build_kernel_args(1, go, -1);
        ASSERT_EQ(memories.count, 1u);
        EXPECT_EQ(memories.rows[0].address, 0x80000000u);
        EXPECT_EQ(memories.rows[0].size, c.memory);
    }
}

// Two calls give two memory rows and four reserved rows, a reboot-string and a boot-string row per
// call, at 0x86FFFE00 and 0x86FFFC00 with 0x1FF bytes each.
TEST_F(Handover, MemoryListsHoldTwentyAndTenRowsAndGrowOnEveryAttempt) {
    static const char *const go[] = {"gocommand"};
    build_kernel_args(1, go, -1);
    build_kernel_args(1, go, -1);
    EXPECT_EQ(memories.count, 2u);
    ASSERT_EQ(reserved_memories.count, 4u);
    EXPECT_EQ(reserved_memories.rows[0].address, 0x86FFFE00u);
    EXPECT_EQ(reserved_memories.rows[0].size, 0x1FFu);
    EXPECT_STREQ(reserved_memories.rows[1].name, "vek_sbl_boot_string@0x86FFFC00");
    console();
    // Filling every remaining slot, then one more, gives -12 and the buffer-full message; the
    // reserved list behaves the same from its fifth row.
    for (uint32_t i = 2; i < MAX_MEMORIES; i++)
        EXPECT_EQ(add_memory(i, 1, "reg"), 0);
    EXPECT_EQ(add_memory(0, 1, "reg"), -12);
    EXPECT_EQ(console(),
              "Error, could not add memory, buffer full! Please increase MAX_MEMORIES\r\n");
    for (uint32_t i = 4; i < MAX_RESERVED_MEMORIES; i++)
        EXPECT_EQ(add_reserved_memory(i, 1, "r"), 0);
    EXPECT_EQ(add_reserved_memory(0, 1, "r"), -12);
    EXPECT_EQ(console(), "Error, could not add reserved memory, buffer full! Please increase "
                         "MAX_RESERVED_MEMORIES\r\n");
}

// --- the device tree --------------------------------------------------------

TEST_F(Handover, PatchedBlobCarriesTheLineVariablesMemoryAndPartitions) {
    set("kernel_args", "console=ttyMSM0,115200&second");
    set("HWSubRevision", "5");
    set("linux,initrd-start", "0x84000000");
    set("linux,initrd-end", "not a number");
    set("webgui_pass", "secret");
    set("mtd1", "0x0,0x400000");
    set("mtd2", "0,0x2C0000");
    set("mtd3", "0x2C0000,0xB00000");
    set("mtd5", "0x1300000,0x8000000");
    // Types 5, 7 and 10 carry sub-revisions 0, 2 and 5; with HWSubRevision 5 the third blob is
    // picked, though it sits at BLOBS + 2 * BLOB_SPACING.
    place_kernel({{5, board_dts(0)}, {7, board_dts(2)}, {10, board_dts(5)}});
    const uint32_t dtb = start_tree();
    // The picked tree is written back at the first slot, BLOBS, which still lies inside the load
    // range.
    ASSERT_EQ(dtb, BLOBS) << console();
    const std::string f = written(dtb);
    // One bootargs (the kernel's own replaced), so dtc takes the tree.
    int status = -1;
    const std::string dts = dt_tools::decompile(dt_tools::read_file(f), &status);
    EXPECT_EQ(status, 0) << dts;
    EXPECT_EQ(dts.find("bootargs"), dts.rfind("bootargs")) << dts;
    EXPECT_EQ(dt_tools::fdtget(f, "/", "model"), "sub 5");
    EXPECT_EQ(dt_tools::fdtget(f, "/chosen", "bootargs"), "console=ttyMSM0,115200");
    // The config base, the sub-revision and webgui_pass all come from environment variables copied
    // into chosen.
    EXPECT_EQ(dt_tools::fdtget(f, "/chosen", "kestrin_config_base"), "0x002BDC00");
    EXPECT_EQ(dt_tools::fdtget(f, "/chosen", "HWSubRevision"), "5");
    EXPECT_EQ(dt_tools::fdtget(f, "/chosen", "webgui_pass"), "secret");
    // initrd-start is stored as a number, 0x84000000; "not a number" leaves initrd-end out
    // altogether, and wlan_dect_configs is absent here too.
    EXPECT_EQ(dt_tools::fdtget(f, "/chosen", "linux,initrd-start", "x"), "84000000");
    EXPECT_EQ(dt_tools::fdtget(f, "/chosen", "linux,initrd-end"), "<error>");
    EXPECT_EQ(dt_tools::fdtget(f, "/chosen", "wlan_dect_configs"), "<error>");
    // The line's row first, then the kernel's own.
    EXPECT_EQ(dt_tools::fdtget(f, "/memory", "reg", "x"), "80000000 10000000 80000000 8000000");
    EXPECT_EQ(dt_tools::fdtget(f, "/memory", "device_type"), "memory");
    EXPECT_EQ(dt_tools::fdtget_nodes(f, "/reserved-memory"),
              "vek_reboot_string@0x86FFFE00\nvek_sbl_boot_string@0x86FFFC00\n");
    EXPECT_EQ(dt_tools::fdtget(f, "/reserved-memory/vek_reboot_string@0x86FFFE00", "reg", "x"),
              "86fffe00 1ff");
    const std::string nand = "/soc/qcom,nand@7980000";
    EXPECT_EQ(dt_tools::fdtget_nodes(f, nand),
              "kernel\nkestrin\nnand-vrex\nreserved-kernel\nubi\n");
    // The mtd values read as start,end pairs: mtd3 gives nand-vrex 0x2C0000 with 0xB00000 -
    // 0x2C0000 = 0x840000 bytes, mtd5 gives ubi 0x6D00000 bytes, and the two kernel slots take
    // mtd1's 0x400000 each, at 0xB00000 and 0xF00000.
    struct Part {
        const char *name, *reg;
    } parts[] = {
        {"kernel", "b00000 400000"},    {"kestrin", "0 2c0000"},
        {"nand-vrex", "2c0000 840000"}, {"reserved-kernel", "f00000 400000"},
        {"ubi", "1300000 6d00000"},
    };
    for (const Part &p : parts) {
        EXPECT_EQ(dt_tools::fdtget(f, nand + "/" + p.name, "reg", "x"), p.reg) << p.name;
        EXPECT_EQ(dt_tools::fdtget(f, nand + "/" + p.name, "label"), p.name);
    }
    // The kernel's list names only the written blob.
    EXPECT_EQ(word(LIST), 5u);
    EXPECT_EQ(word(LIST + 4), virt(BLOBS));
    EXPECT_EQ(word(LIST + 8), 0u);
    EXPECT_EQ(word(LIST + 16), 0u);
    EXPECT_EQ(word(LIST + 24), 1u) << "pairs of other types are left alone";
}

// An unset sub-revision picks sub 0, hex text is accepted, a missing sub-revision falls to the
// nearest lower one present (7 to 5, 300 to 255), and with nothing at or below it no tree is
// written.
TEST_F(Handover, SubRevisionFallsBackToTheNearestLowerBlob) {
    struct Case {
        const char *sub; // null: unset
        std::vector<uint32_t> have;
        const char *model; // null: none usable
        const char *messages;
    } cases[] = {
        {nullptr, {0, 2, 5}, "sub 0", ""},
        {"2", {0, 2, 5}, "sub 2", ""},
        {"0x5", {0, 2, 5}, "sub 5", ""},
        {"7",
         {0, 2, 5},
         "sub 5",
         "Device Tree Blob for SubRevision 7 not found.\r\nUsing Device Tree Blob of SubRevision "
         "5 \r\n"},
        {"1",
         {0, 2, 5},
         "sub 0",
         "Device Tree Blob for SubRevision 1 not found.\r\nUsing Device Tree Blob of SubRevision "
         "0 \r\n"},
        {"300",
         {0, 255},
         "sub 255",
         "Device Tree Blob for SubRevision 300 not found.\r\nUsing Device Tree Blob of "
         "SubRevision 255 \r\n"},
        {"1",
         {2, 5},
         nullptr,
         "Device Tree Blob for SubRevision 1 not found.\r\nERROR: No Valid Device Tree found, "
         "booting not possible\r\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.sub ? c.sub : "unset");
        // A fresh SetUp per case clears the kernel area, list and environment left by the previous
        // case.
        SetUp();
        if (c.sub)
            set("HWSubRevision", c.sub);
        std::vector<std::pair<uint32_t, std::string>> blobs;
        for (uint32_t sub : c.have)
            blobs.push_back({DTB_TYPE_BASE + sub, board_dts(sub)});
        place_kernel(blobs);
        static const char *const go[] = {"gocommand"};
        build_kernel_args(1, go, -1);
        // Drains build_kernel_args' output so out holds only prepare_device_tree's messages.
        console();
        const uint32_t dtb = prepare_device_tree(ENTRY, 0, 1);
        std::string out = console();
        if (!c.model) {
            EXPECT_EQ(dtb, 0u);
            EXPECT_EQ(out, c.messages);
            continue;
        }
        // Only the message prefix is compared, since further output may follow the fallback lines.
        EXPECT_EQ(out.substr(0, strlen(c.messages)), c.messages);
        // Whichever blob is picked, the result is written at BLOBS.
        ASSERT_EQ(dtb, BLOBS) << out;
        EXPECT_EQ(dt_tools::fdtget(written(dtb), "/", "model"), c.model);
    }
}

TEST_F(Handover, ListWithoutASubRevisionZeroPairHasItsFirstBlobPairNameTheWrittenBlob) {
    // Neither pair has type 5, yet afterwards the first pair holds type 5 and the written blob's
    // address, with the list ended right behind it.
    place_kernel({{7, board_dts(2)}, {10, board_dts(5)}});
    set("HWSubRevision", "5");
    const uint32_t dtb = start_tree();
    ASSERT_EQ(dtb, BLOBS);
    EXPECT_EQ(word(LIST), 5u);
    EXPECT_EQ(word(LIST + 4), virt(BLOBS));
    EXPECT_EQ(word(LIST + 8), 0u);
}

// Record addresses are taken up to the first zero: {0x2BD000, 0x2BE000, 0, 9} gives two cells, and
// a zero first leaves the property out.
TEST_F(Handover, WlanDectConfigsTakeTheLeadingNonZeroRecordAddresses) {
    struct Case {
        std::vector<uint32_t> addresses;
        const char *cells;
    } cases[] = {
        {{1, 2, 3, 4, 5, 6, 7, 8}, "1 2 3 4 5 6 7 8"},
        {{0x2BD000, 0x2BE000, 0, 9}, "2bd000 2be000"},
        {{0, 1, 2}, "<error>"},
    };
    for (const Case &c : cases) {
        SetUp();
        place_kernel({{5, board_dts(0)}});
        // The whole array is zeroed before the case's addresses are copied, so shorter cases end
        // with zeros.
        std::memset(config_record_addresses, 0, sizeof config_record_addresses);
        std::copy(c.addresses.begin(), c.addresses.end(), config_record_addresses);
        ASSERT_EQ(patch_device_tree(BLOBS, 1), 0);
        // The limit LOADED - 0x1000 is the space from BLOBS (ENTRY + 0x1000) to the end of the
        // load range.
        ASSERT_GT(fdt_emit_to(fdt_anchors.root, phys_to_virt(BLOBS), LOADED - 0x1000), 0);
        EXPECT_EQ(dt_tools::fdtget(written(BLOBS), "/chosen", "wlan_dect_configs", "x"), c.cells);
    }
}

// With linux_fs_start unset or "0" slot A is named kernel and sits at mtd2's end 0x2C0000; any
// other value swaps the names, so kernel moves to slot B at 0x2C0000 + 0x400000 = 0x6C0000.
TEST_F(Handover, PartitionNodesFollowLinuxFsStartAndTheMtdVariables) {
    struct Case {
        const char *fs_start; // null: unset
        const char *mtd1, *mtd2; // null: unset
        const char *nodes;
        const char *kernel_reg, *kestrin_reg;
    } cases[] = {
        {nullptr, "0,0x400000", "0,0x2C0000", "kernel kestrin nand-vrex reserved-kernel ubi",
         "2c0000 400000", "0 2c0000"},
        {"0", "0,0x400000", "0,0x2C0000", "kernel kestrin nand-vrex reserved-kernel ubi",
         "2c0000 400000", "0 2c0000"},
        {"1", "0,0x400000", "0,0x2C0000", "reserved-kernel kestrin nand-vrex kernel ubi",
         "6c0000 400000", "0 2c0000"},
        // Neither '0' nor '1': select_kernel_slot starts slot B, so B is the
        // kernel.
        {"x", "0,0x400000", "0,0x2C0000", "reserved-kernel kestrin nand-vrex kernel ubi",
         "6c0000 400000", "0 2c0000"},
        // No second number, unset, or an end before the start: size 0 at
        // the offset of nothing.
        {"0", "0x400000", nullptr, "kernel kestrin nand-vrex reserved-kernel ubi", "8000000 0",
         "8000000 0"},
        {"0", "0x400000,0x100", "0,", "kernel kestrin nand-vrex reserved-kernel ubi", "8000000 0",
         "8000000 0"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.fs_start ? c.fs_start : "unset") + " " + (c.mtd1 ? c.mtd1 : ""));
        SetUp();
        if (c.fs_start)
            set("linux_fs_start", c.fs_start);
        for (const char *v : {"mtd1", "mtd2", "mtd3", "mtd5"})
            sys_unsetenv(v);
        if (c.mtd1)
            set("mtd1", c.mtd1);
        if (c.mtd2)
            set("mtd2", c.mtd2);
        // With address 0 the tree is built without a blob, then a node with the partitions'
        // compatible string (19 characters plus terminator) is hung under the root by hand.
        ASSERT_EQ(patch_device_tree(0, 0), 0);
        fdt_node *parts = fdt_node_create("nand");
        ASSERT_EQ(fdt_prop_set(parts, "compatible", "vek,nand_partitions", 20), 0);
        ASSERT_EQ(fdt_node_add(parts, fdt_anchors.root), 0);
        ASSERT_EQ(add_partition_nodes(), 0);
        std::string names;
        // Children are read in tree order, so the expected names also fix the order in which the
        // partition nodes are added.
        for (fdt_node *n = fdt_child_first(parts); n; n = fdt_child_next(parts, n))
            names += std::string(names.empty() ? "" : " ") + fdt_node_name(n);
        EXPECT_EQ(names, c.nodes);
        ASSERT_GT(fdt_emit_to(fdt_anchors.root, phys_to_virt(BLOBS), LOADED - 0x1000), 0);
        const std::string f = written(BLOBS);
        EXPECT_EQ(dt_tools::fdtget(f, "/nand/kernel", "reg", "x"), c.kernel_reg);
        EXPECT_EQ(dt_tools::fdtget(f, "/nand/kestrin", "reg", "x"), c.kestrin_reg);
    }
}

// A nand node lacking the partitions' compatible string prints the error but still receives the
// partition nodes under qcom,nand@7980000.
TEST_F(Handover, PartitionsGoUnderTheNamedNandNodeWhenNoneIsCompatible) {
    struct Case {
        std::string nand;
        const char *messages;
        bool added;
    } cases[] = {
        {"compatible = \"qcom,nand\";",
         "Error: Could not find compatible node vek,nand_partitions\r\n", true},
    };
    for (const Case &c : cases) {
        place_kernel({{5, board_dts(0, c.nand)}});
        ASSERT_EQ(patch_device_tree(BLOBS, 0), 0);
        console();
        ASSERT_EQ(add_partition_nodes(), 0);
        EXPECT_EQ(console(), c.messages);
        fdt_node *nand = fdt_find_node("qcom,nand@7980000");
        ASSERT_NE(nand, nullptr);
        EXPECT_EQ(fdt_child_first(nand) != nullptr, c.added);
    }
    // A tree without either: nothing is added, the start goes on.
    ASSERT_EQ(patch_device_tree(0, 1), 0);
    console();
    EXPECT_EQ(add_partition_nodes(), 0);
    EXPECT_EQ(console(), "Error: Could not find compatible node vek,nand_partitions\r\n"
                         "Error: Could not find node nand-parts in Device Tree\r\n");
}

// Without a blob the root "/", chosen and memory are created, memory's device_type is 7 bytes
// ("memory" and its terminator), and environment variables such as autoload land in chosen.
TEST_F(Handover, WithoutABlobTheTreeIsBuiltAnew) {
    set("autoload", "yes");
    ASSERT_EQ(patch_device_tree(0, 1), 0);
    const fdt_node *root = fdt_anchors.root;
    ASSERT_NE(root, nullptr);
    EXPECT_STREQ(fdt_node_name(root), "/");
    ASSERT_NE(fdt_anchors.chosen, nullptr);
    EXPECT_STREQ(fdt_node_name(fdt_anchors.chosen), "chosen");
    ASSERT_NE(fdt_anchors.memory, nullptr);
    const fdt_prop *type = fdt_prop_find(fdt_anchors.memory, "device_type");
    ASSERT_NE(type, nullptr);
    EXPECT_EQ(type->len, 7u);
    ASSERT_NE(fdt_prop_find(fdt_anchors.chosen, "autoload"), nullptr);
    EXPECT_STREQ(reinterpret_cast<const char *>(
                     fdt_prop_data(fdt_prop_find(fdt_anchors.chosen, "autoload"))),
                 "yes");
}

// --- what the kernel image points at ------------------------------------------

TEST_F(Handover, PointersOutsideRamOrAListWithoutEndFindNoConfigPointer) {
    // A bad config pointer or list gives the reboot message; a list that is fine but names an
    // unusable blob gives the no-tree message.
    const char *no_pointer = "ERROR: Couldn't find Config Pointer, rebooting\r\n";
    const char *no_tree = "ERROR: No Valid Device Tree found, booting not possible\r\n";
    struct Case {
        const char *what;
        void (*spoil)();
        const char *message;
    } cases[] = {
        {"pointer zero", [] { word(ENTRY + 4) = KERNEL_VIRT_OFFSET; }, no_pointer},
        {"pointer below RAM", [] { word(ENTRY + 4) = virt(0x7FFFFFF0); }, no_pointer},
        {"pointer past RAM", [] { word(ENTRY + 4) = virt(0x90000000); }, no_pointer},
        {"pointer unaligned", [] { word(ENTRY + 4) = virt(CONFIG_POINTER + 1); }, no_pointer},
        {"list past RAM", [] { word(CONFIG_POINTER) = virt(0x8FFFFFFC); }, no_pointer},
        {"list without end",
         [] {
             // Two pairs fill the last 16 bytes below 0x90000000 with no (0, 0) pair, so reading
             // on would leave RAM.
             word(CONFIG_POINTER) = virt(0x8FFFFFF0);
             word(0x8FFFFFF0) = 5;
             word(0x8FFFFFF4) = virt(BLOBS);
             word(0x8FFFFFF8) = 6;
             word(0x8FFFFFFC) = virt(BLOBS);
         },
         no_pointer},
        {"blob outside RAM", [] { word(LIST + 4) = virt(0x70000000); }, no_tree},
        {"blob address zero", [] { word(LIST + 4) = KERNEL_VIRT_OFFSET; }, no_tree},
        {"totalsize past RAM",
         [] {
             // A blob near the end whose totalsize reaches past it.
             std::memmove(phys_to_virt(0x8FFFF000), phys_to_virt(BLOBS), 0x800);
             // totalsize 0x2000 from 0x8FFFF000 would end at 0x90001000, past RAM's end.
             fdt_put_be32(static_cast<uint8_t *>(phys_to_virt(0x8FFFF004)), 0x2000);
             word(LIST + 4) = virt(0x8FFFF000);
         },
         no_tree},
        {"not a blob", [] { word(BLOBS) = 0; }, no_tree},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from a fresh image, since spoil changes words the next case needs
        // intact.
        SetUp();
        place_kernel({{5, board_dts(0)}});
        c.spoil();
        static const char *const go[] = {"gocommand"};
        build_kernel_args(1, go, -1);
        console();
        EXPECT_EQ(prepare_device_tree(ENTRY, 0, 1), 0u);
        const std::string out = console();
        EXPECT_NE(out.find(c.message), std::string::npos) << out;
    }
}

// A blob that does not end inside the kernel's loaded range goes to free RAM
// of the kernel's memory: from 128 MiB into RAM up, past the loader, else
// as high below as it fits, never over a loaded range, the loader or a
// reserved row; the kernel's own blobs stay as they were.
TEST_F(Handover, BlobThatDoesNotFitInPlaceGoesToFreeRamOffEverythingInUse) {
    set("kernel_args", "console=ttyMSM0");
    place_kernel({{5, board_dts(0)}, {6, board_dts(1)}});
    // The kernel's own blob bytes are saved to prove the hand-over leaves them as they were.
    const std::vector<uint8_t> before(static_cast<uint8_t *>(phys_to_virt(BLOBS)),
                                      static_cast<uint8_t *>(phys_to_virt(BLOBS)) +
                                          2 * BLOB_SPACING);
    // OLM_BSS_END rounded up to the next 4 KiB boundary, e.g. 0x12345 becomes 0x13000.
    constexpr uint32_t ABOVE_LOADER = (OLM_BSS_END + 0xFFF) & ~0xFFFu;
    struct Case {
        const char *what;
        std::vector<std::pair<uint32_t, uint32_t>> loaded;
        const char *ram_only; // kernel_args_tmp, or null
        uint32_t lowest, highest; // where [dtb, dtb + size) must lie
    } cases[] = {
        {"loaded range ends inside the blob",
         {{ENTRY, BLOBS - ENTRY + 0x100}},
         nullptr,
         ABOVE_LOADER,
         ABOVE_LOADER + 0x10000},
        {"no range holds it",
         {{ENTRY, BLOBS - ENTRY}},
         nullptr,
         ABOVE_LOADER,
         ABOVE_LOADER + 0x10000},
        {"nothing loaded", {}, nullptr, ABOVE_LOADER, ABOVE_LOADER + 0x10000},
        {"the RAM above the loader loaded",
         {{ENTRY, BLOBS - ENTRY}, {OLM_BSS_END, RAM_END - OLM_BSS_END}},
         nullptr,
         OLM_MEMORY_BASE - 0x10000,
         OLM_MEMORY_BASE},
        {"the kernel's memory ends below 128 MiB",
         {{ENTRY, BLOBS - ENTRY}},
         "mtdram1=0x84000000",
         0x84000000 - 0x10000,
         0x84000000},
        {"the boot records in the way",
         {{ENTRY, BLOBS - ENTRY}, {OLM_BSS_END, RAM_END - OLM_BSS_END}},
         "mtdram1=0x87000000",
         0x86FFFC00 - 0x10000,
         0x86FFFC00},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Blob bytes and list are put back each round, as the previous case rewrote the list.
        std::memcpy(phys_to_virt(BLOBS), before.data(), before.size());
        place_kernel({{5, board_dts(0)}, {6, board_dts(1)}});
        load_ranges_clear();
        for (const auto &[at, length] : c.loaded)
            load_range_add(at, length);
        std::memset(kernel_args_tmp, 0, sizeof kernel_args_tmp);
        if (c.ram_only) {
            ASSERT_EQ(kernel_args_tmp_set(c.ram_only), 0);
        }
        // Reset so the reserved rows that fence the placement come only from this round's start.
        memories.count = 0;
        reserved_memories.count = 0;
        const uint32_t dtb = start_tree();
        ASSERT_NE(dtb, 0u) << console();
        // The placed blob starts on a 4 KiB boundary.
        EXPECT_EQ(dtb % 0x1000, 0u) << std::hex << dtb;
        const std::string f = written(dtb);
        const uint32_t size = uint32_t(dt_tools::read_file(f).size());
        EXPECT_GE(dtb, c.lowest) << std::hex << dtb;
        EXPECT_LE(dtb + size, c.highest) << std::hex << dtb;
        for (const auto &[at, length] : c.loaded) {
            // The blob must lie wholly above or wholly below each loaded range.
            EXPECT_TRUE(dtb >= at + length || dtb + size <= at) << std::hex << dtb;
        }
        EXPECT_EQ(dt_tools::fdtget(f, "/", "model"), "sub 0");
        EXPECT_EQ(dt_tools::fdtget(f, "/chosen", "kestrin_config_base"), "0x002BDC00");
        EXPECT_EQ(dt_tools::fdtget(f, "/chosen", "bootargs").rfind("console=ttyMSM0", 0), 0u);
        EXPECT_EQ(std::memcmp(phys_to_virt(BLOBS), before.data(), before.size()), 0);
        EXPECT_EQ(word(LIST), 5u);
        EXPECT_EQ(word(LIST + 4), virt(dtb)) << "the list names the written blob";
        EXPECT_EQ(word(LIST + 8), 0u);
    }
}

TEST_F(Handover, BlobWithoutRoomInPlaceOrInFreeRamIsNotWrittenAtAll) {
    place_kernel({{5, board_dts(0)}});
    const std::vector<uint8_t> before(static_cast<uint8_t *>(phys_to_virt(BLOBS)),
                                      static_cast<uint8_t *>(phys_to_virt(BLOBS)) + BLOB_SPACING);
    // No range holds the blobs, and the kernel's memory is taken but for a
    // gap too small for the tree.
    load_ranges_clear();
    // Loaded ranges cover RAM below BLOBS, everything from BLOBS + 0x100 up to the loader, and RAM
    // above it, leaving only a 0x100-byte gap, too small for the tree.
    load_range_add(RAM_BASE, BLOBS - RAM_BASE);
    load_range_add(BLOBS + 0x100, OLM_MEMORY_BASE - BLOBS - 0x100);
    load_range_add(OLM_BSS_END, RAM_END - OLM_BSS_END);
    static const char *const go[] = {"gocommand"};
    build_kernel_args(1, go, -1);
    console();
    EXPECT_EQ(prepare_device_tree(ENTRY, 0, 1), 0u);
    const std::string out = console();
    EXPECT_NE(out.find("No free RAM for a device tree of 0x"), std::string::npos) << out;
    EXPECT_NE(out.find("ERROR: No Valid Device Tree found"), std::string::npos) << out;
    // Refused placement writes nothing: the blob bytes and the list's first pair are unchanged.
    EXPECT_EQ(std::memcmp(phys_to_virt(BLOBS), before.data(), before.size()), 0);
    EXPECT_EQ(word(LIST), 5u) << "the list is left as it was";
    EXPECT_EQ(word(LIST + 4), virt(BLOBS));
}

TEST_F(Handover, PoolRunningOutCountsAsNoDeviceTree) {
    place_kernel({{5, board_dts(0)}});
    // A variable whose text the pool cannot hold twice over.
    set("kernel_args", std::string(1000, 'a').c_str());
    // Ten variables of 0x3400 bytes each, 0x20800 in all, plus the 1000-character line, more than
    // the pool can take when copied into the tree.
    for (int i = 0; i < 10; i++)
        set(("bb" + std::to_string(i)).c_str(), std::string(0x3400, char('a' + i)).c_str());
    static const char *const go[] = {"gocommand"};
    build_kernel_args(1, go, -1);
    console();
    EXPECT_EQ(prepare_device_tree(ENTRY, 0, 1), 0u);
    EXPECT_NE(console().find("ERROR: No Valid Device Tree found"), std::string::npos);
}

// On the 96-block chip the check returns 1 and prints the error; after remaking the chip with 1024
// blocks it returns 0 and prints nothing.
TEST_F(Handover, FlashSizeCheckWantsA128MiBNand) {
    EXPECT_EQ(flash_size_check(), 1); // 96 blocks
    EXPECT_EQ(console(), "<ERROR ungueltige NAND-Flashsize>");
    make_chip(1024, 22, 66);
    EXPECT_EQ(flash_size_check(), 0);
    EXPECT_EQ(console(), "");
}

} // namespace
