// The kernel start end to end: a generated 0xFEED1281 image (Python's lzma)
// with its blob list and dtc-compiled blobs in slot A of a chip file whose
// stored configuration block sets variables; olm_sim --handover= starts it on
// the autoload, and dtc and fdtget check what it handed over. Also the fast
// start, the starts that fail and the flash size check at start-up.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "board/sim/nand_chip.h"
#include "board/sim/nand_direct.h"
#include "core/loader.h"
#include "drivers/nand_mtd.h"
#include "image/tests/dt_tools.h"
#include "olm_sim/process.h"
#include "store/config.h"
#include "store/env.h"
#include "store/env_names.h"
#include "store/tests/config_area.h"
#include "store/tests/store_fixture.h"
#include "store/vrex.h"
#include "tests/plain_kernel.h"

namespace {

using namespace olm;
using dt_tools::Bytes;
using Sim = OlmSimProcess;
using olm::sim::NandChip;

// The chip file is created with this block count, while args() passes only the file path to
// olm_sim.
constexpr uint32_t CHIP_BLOCKS = 96; // the default rows reach 0xB00000 + 0x400000
// make_chip programs the kernel image here; the handed-over tree's kernel partition also starts at
// 0xb00000.
constexpr uint32_t SLOT_A = 0xB00000;
// This is the kernel's load address. The tests expect it as the entry in regs and in the
// load-0x80208000.bin file name.
constexpr uint32_t LOAD = 0x80208000;
// With room behind the blob, the patched tree stays here and r2 equals BLOBS. The list word at
// LIST + 4 holds the tree's address plus 0x40000000.
constexpr uint32_t BLOBS = LOAD + 0x1000;
constexpr uint32_t LIST = LOAD + 0x80;

// Each blob's model is "sub N", which shows which sub-revision was chosen. The "console=old"
// bootargs lets a test check that the handed-over tree has exactly one bootargs. The nand node is
// left without partitions, and the handed-over tree gains them.
std::string board_dts(uint32_t sub) {
    return "/dts-v1/;\n/ {\n #address-cells = <1>;\n #size-cells = <1>;\n model = \"sub " +
           std::to_string(sub) +
           "\";\n chosen { bootargs = \"console=old\"; };\n"
           " memory { device_type = \"memory\"; reg = <0x80000000 0x8000000>; };\n"
           " soc { nand@7980000 { compatible = \"qcom,nand\", \"vek,nand_partitions\";"
           " #address-cells = <1>; #size-cells = <1>; }; };\n};\n";
}

// This reads a little-endian word; at + 3 must lie inside b.
uint32_t le32(const Bytes &b, uint32_t at) {
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 |
           uint32_t(b[at + 3]) << 24;
}

class KernelStart : public ::testing::Test {
protected:
    // The console goes to memory, so that output from make_chip's in-process store calls can be
    // drained with console_take_output.
    void SetUp() override { olm::sim::console_start_in_memory(); }

    std::string write(const std::string &name, const void *data, size_t n) {
        const std::string path = dir.file(name);
        std::ofstream(path, std::ios::binary).write(static_cast<const char *>(data), n);
        return path;
    }

    // The generated kernel image: one blob per (type, sub-revision).
    Bytes kernel(const std::vector<std::pair<uint32_t, uint32_t>> &blobs,
                 const std::vector<std::string> &extra = {}) {
        std::vector<std::string> argv = {PYTHON3, MAKE_KERNEL, dir.file("kernel.img")};
        for (const auto &[type, sub] : blobs) {
            const Bytes dtb = dt_tools::compile(board_dts(sub));
            const std::string path =
                write("sub" + std::to_string(sub) + ".dtb", dtb.data(), dtb.size());
            argv.push_back("--dtb=" + std::to_string(type) + "=" + path);
        }
        argv.insert(argv.end(), extra.begin(), extra.end());
        // Stderr is kept apart, so a generator failure reports its own message.
        testproc::Ran r = testproc::run(argv, testproc::Errors::Apart);
        EXPECT_EQ(r.status, 0) << r.err;
        return dt_tools::read_file(dir.file("kernel.img"));
    }

    // A chip file: the image in slot A, a stored block whose pairs set
    // `block_vars` (none: no stored block), and `vars` set through the
    // environment of a name table that also knows the initrd bounds.
    void make_chip(const Bytes &image,
                   const std::vector<std::pair<std::string, std::string>> &block_vars,
                   const std::vector<std::pair<std::string, std::string>> &vars = {}) {
        std::string error;
        auto chip = NandChip::open_file(chip_path, true, CHIP_BLOCKS, &error);
        ASSERT_NE(chip, nullptr) << error;
        if (!block_vars.empty()) {
            config_area::Area a;
            config_area::Block b;
            std::vector<std::pair<std::string, std::string>> value_name;
            // a.pairs takes (value, name) pairs, so each (name, value) given by the caller is
            // swapped first.
            for (const auto &[name, value] : block_vars)
                value_name.push_back({value, name});
            b.pairs = a.pairs(0x200, 0x400, value_name);
            a.block(0, b);
            config_area::program(*chip, a, OLM_COPY0_BASE);
        }
        std::vector<uint8_t> spare(NandChip::SPARE_SIZE, 0xFF);
        // The last page is padded with 0xFF, and every spare area is all 0xFF. An image of 0x1800
        // bytes with 0x1000-byte pages would take two pages, the second half erased.
        for (uint32_t at = 0; at < image.size(); at += NandChip::PAGE_SIZE) {
            std::vector<uint8_t> page(NandChip::PAGE_SIZE, 0xFF);
            std::memcpy(page.data(), image.data() + at,
                        std::min<size_t>(NandChip::PAGE_SIZE, image.size() - at));
            chip->program_page((SLOT_A + at) / NandChip::PAGE_SIZE, page.data(), spare.data());
        }
        olm::sim::nand_attach(chip.get());
        // The store code runs in this process, so the loader's rows are reset to the defaults
        // before EnvInit. A previous case in the same test can leave them changed.
        std::memcpy(loader_state.rows, config_default_rows, sizeof config_default_rows);
        EnvInit();
        std::vector<std::pair<uint32_t, std::string>> rows;
        for (size_t i = 0; i < ENV_BUILTIN_NAMES; i++) {
            // The two initrd names take ids 0x1D0 and 0x1D1, just before linux_fs_start, so the
            // table knows them and the sys_setenv calls below can set them.
            if (std::string(env_builtin_names[i].name) == "linux_fs_start") {
                rows.push_back({0x1D0, "linux,initrd-start"});
                rows.push_back({0x1D1, "linux,initrd-end"});
            }
            rows.push_back({env_builtin_names[i].id, env_builtin_names[i].name});
        }
        const std::string table = store_test::name_table_value(rows);
        VrexWriteState st{};
        uint32_t written = 0;
        ASSERT_EQ(VREX3_NAND_Write(&vrex_handle, &st, ENV_NAMETABLE_ID,
                                   reinterpret_cast<const uint8_t *>(table.data()),
                                   uint32_t(table.size()), &written, 1),
                  0);
        // After the name table is written, the chip is powered on again and EnvInit runs a second
        // time, so the environment is read with the new table before the variables are set.
        chip->power_on();
        EnvInit();
        for (const auto &[name, value] : vars)
            ASSERT_EQ(sys_setenv(name.c_str(), value.c_str()), 0) << name;
        // The in-process store and chip are detached and the console drained before returning, so
        // the chip file is left for olm_sim alone, and later output starts empty.
        vrex_attach_device(nullptr);
        olm::sim::nand_attach(nullptr);
        olm::sim::console_take_output();
    }

    std::vector<std::string> args(std::vector<std::string> extra = {}) {
        // The directory path ends in a separator, so olm_sim writes regs, args, dtb and load-*.bin
        // inside it.
        extra.insert(extra.begin(), {"--nand=" + chip_path, "--handover=" + dir.file("")});
        return Sim::virtual_clock(std::move(extra));
    }

    // Boots, lets the autoload fire and waits for the end.
    int autoload(Sim &sim) {
        EXPECT_TRUE(sim.wait_for("Olm_Vek >")) << sim.output() << sim.errors();
        // 10500 ms of virtual clock lets the autoload fire from the prompt. Starts that hand over
        // to the kernel exit with 66, and the restarting failures exit with 64.
        sim.advance(10500);
        return sim.exit_status();
    }

    std::string text(const std::string &name) { return dt_tools::read_text(dir.file(name)); }

    dt_tools::ScratchDir dir;
    std::string chip_path = dir.file("nand.bin");
};

TEST_F(KernelStart, AutoloadHandsThePatchedTreeOfTheNearestSubRevisionToTheKernel) {
    // Sub-revision 7 is asked for while the blobs carry 0, 2 and 5, so the loader falls back to 5,
    // as the message and the tree's model show.
    make_chip(kernel({{5, 0}, {7, 2}, {10, 5}}),
              {{"kernel_args", "console=ttyMSM0,115200n8&rootfstype=squashfs"},
               {"HWSubRevision", "7"},
               {"linux_fs_start", "0"}},
              {{"linux,initrd-start", "0x84000000"}, {"linux,initrd-end", "0x84400000"}});
    Sim sim(args());
    ASSERT_EQ(autoload(sim), 66) << sim.output() << sim.errors();
    EXPECT_NE(sim.output().find("Device Tree Blob for SubRevision 7 not found.\r\n"
                                "Using Device Tree Blob of SubRevision 5 \r\n"),
              std::string::npos)
        << sim.output();
    EXPECT_EQ(text("regs"), "entry 0x80208000\nr0 0x00000000\nr1 0x08010000\nr2 0x80209000\n");
    // The '&' in kernel_args splits it into separate argument lines. The tree's bootargs keeps
    // only the part before the '&', while kernel_args keeps it whole.
    EXPECT_EQ(text("args"), "gocommand\nconsole=ttyMSM0,115200n8\nrootfstype=squashfs\n");

    const std::string f = dir.file("dtb");
    int status = -1;
    const std::string dts = dt_tools::decompile(dt_tools::read_file(f), &status);
    ASSERT_EQ(status, 0) << dts;
    // find equals rfind only when "bootargs" occurs exactly once, so the blob's "console=old" must
    // have been replaced, not kept beside the new value.
    EXPECT_EQ(dts.find("bootargs"), dts.rfind("bootargs")) << "one bootargs\n" << dts;
    EXPECT_EQ(dt_tools::fdtget(f, "/", "model"), "sub 5");
    EXPECT_EQ(dt_tools::fdtget(f, "/chosen", "bootargs"), "console=ttyMSM0,115200n8");
    EXPECT_EQ(dt_tools::fdtget(f, "/chosen", "HWSubRevision"), "7");
    EXPECT_EQ(dt_tools::fdtget(f, "/chosen", "kernel_args"),
              "console=ttyMSM0,115200n8&rootfstype=squashfs");
    EXPECT_EQ(dt_tools::fdtget(f, "/chosen", "autoload"), "yes");
    EXPECT_EQ(dt_tools::fdtget(f, "/chosen", "mtd1"), "0xB00000,0xF00000");
    EXPECT_EQ(dt_tools::fdtget(f, "/chosen", "kestrin_config_base"), "0x002BDC00");
    EXPECT_EQ(dt_tools::fdtget(f, "/chosen", "linux,initrd-start", "x"), "84000000");
    EXPECT_EQ(dt_tools::fdtget(f, "/chosen", "linux,initrd-end", "x"), "84400000");
    // fdtget prints "<error>" for a property that is absent.
    EXPECT_EQ(dt_tools::fdtget(f, "/chosen", "wlan_dect_configs", "x"), "<error>");
    EXPECT_EQ(dt_tools::fdtget(f, "/memory", "reg", "x"), "80000000 10000000 80000000 8000000");
    EXPECT_EQ(dt_tools::fdtget_nodes(f, "/reserved-memory"),
              "vek_reboot_string@0x86FFFE00\nvek_sbl_boot_string@0x86FFFC00\n");
    EXPECT_EQ(dt_tools::fdtget(f, "/reserved-memory/vek_sbl_boot_string@0x86FFFC00", "reg", "x"),
              "86fffc00 1ff");
    const std::string nand = "/soc/nand@7980000";
    EXPECT_EQ(dt_tools::fdtget_nodes(f, nand),
              "kernel\nkestrin\nnand-vrex\nreserved-kernel\nubi\n");
    EXPECT_EQ(dt_tools::fdtget(f, nand + "/kernel", "reg", "x"), "b00000 400000");
    EXPECT_EQ(dt_tools::fdtget(f, nand + "/reserved-kernel", "reg", "x"), "f00000 400000");
    EXPECT_EQ(dt_tools::fdtget(f, nand + "/ubi", "reg", "x"), "1300000 6d00000");
    EXPECT_EQ(dt_tools::fdtget(f, nand + "/ubi", "label"), "ubi");

    // The kernel as loaded, with its list naming only the written blob.
    const Bytes loaded = dt_tools::read_file(dir.file("load-0x80208000.bin"));
    // Only 0x40000 bytes from LOAD are written out, so BLOBS - LOAD and the blob's size must fit
    // in that length.
    ASSERT_EQ(loaded.size(), 0x40000u);
    const uint32_t list = LIST - LOAD;
    EXPECT_EQ(le32(loaded, list), 5u);
    EXPECT_EQ(le32(loaded, list + 4), BLOBS + 0x40000000u);
    EXPECT_EQ(le32(loaded, list + 8), 0u);
    EXPECT_EQ(le32(loaded, list + 16), 0u);
    const Bytes dtb = dt_tools::read_file(f);
    EXPECT_EQ(Bytes(loaded.begin() + (BLOBS - LOAD), loaded.begin() + (BLOBS - LOAD) + dtb.size()),
              dtb);
}

// The patched tree is larger than the kernel's blob: over the blob while the
// kernel's loaded range has room behind it, else in free RAM off the
// kernel, the loader and the boot records; r2 and the list name it.
TEST_F(KernelStart, PatchedTreeGoesInPlaceWithRoomElseIntoFreeRamAndIsHandedOver) {
    // The two cases differ only in whether the generated image has room behind its blob. With
    // --blobs-at-end the blob ends the image, so the larger patched tree must be placed elsewhere.
    struct Case {
        const char *what;
        std::vector<std::string> make;
        bool in_place;
    } cases[] = {
        {"room behind the blob", {}, true},
        {"the blob ends the image", {"--blobs-at-end"}, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        make_chip(kernel({{5, 0}}, c.make), {{"HWSubRevision", "0"}});
        Sim sim(args());
        ASSERT_EQ(autoload(sim), 66) << sim.output() << sim.errors();
        const std::string regs = text("regs");
        const size_t at = regs.find("r2 0x");
        ASSERT_NE(at, std::string::npos) << regs;
        // The 8 hex digits after "r2 0x" give the address the tree was handed over at.
        const uint32_t r2 = uint32_t(std::stoul(regs.substr(at + 5, 8), nullptr, 16));
        const Bytes loaded = dt_tools::read_file(dir.file("load-0x80208000.bin"));
        const Bytes dtb = dt_tools::read_file(dir.file("dtb"));
        ASSERT_FALSE(dtb.empty());
        if (c.in_place) {
            EXPECT_EQ(r2, BLOBS);
        } else {
            // The loaded range is then exactly the 0x1000 bytes before the blob plus the blob
            // itself.
            EXPECT_EQ(loaded.size(), 0x1000u + dt_tools::compile(board_dts(0)).size());
            const uint64_t end = uint64_t(r2) + dtb.size();
            // The tree must not overlap the loaded kernel, the loader's memory up to OLM_BSS_END,
            // or the 0x400 bytes from 0x86FFFC00. Each check takes it as entirely above or
            // entirely below the region.
            EXPECT_TRUE(r2 >= LOAD + loaded.size() || end <= LOAD) << std::hex << r2;
            EXPECT_TRUE(r2 >= OLM_BSS_END || end <= OLM_MEMORY_BASE) << std::hex << r2;
            EXPECT_TRUE(r2 >= 0x86FFFC00u + 0x400 || end <= 0x86FFFC00u) << std::hex << r2;
            EXPECT_LE(end, uint64_t(RAM_END));
        }
        const std::string f = dir.file("dtb");
        EXPECT_EQ(dt_tools::fdtget(f, "/", "model"), "sub 0");
        EXPECT_EQ(dt_tools::fdtget(f, "/chosen", "kestrin_config_base"), "0x002BDC00");
        EXPECT_EQ(dt_tools::fdtget(f, "/chosen", "HWSubRevision"), "0");
        EXPECT_EQ(dt_tools::fdtget(f, "/chosen", "mtd1"), "0xB00000,0xF00000");
        const uint32_t list = LIST - LOAD;
        EXPECT_EQ(le32(loaded, list), 5u);
        // Whether the tree is in place or moved, the list's second word follows r2.
        EXPECT_EQ(le32(loaded, list + 4), r2 + 0x40000000u);
    }
}

TEST_F(KernelStart, KernelWithoutAUsableTreeRestartsAndNoKernelOrABadEntryComesBack) {
    struct Case {
        const char *what;
        Bytes image;
        const char *message;
        int status;
    } cases[] = {
        {"no blob", kernel({}), "ERROR: No Valid Device Tree found, booting not possible\r\n", 64},
        {"no config pointer", kernel({{5, 0}}, {"--entry-pointer=0x40000000"}),
         "ERROR: Couldn't find Config Pointer, rebooting\r\n", 64},
        {"config pointer past RAM", kernel({{5, 0}}, {"--entry-pointer=0xE0000000"}),
         "ERROR: Couldn't find Config Pointer, rebooting\r\n", 64},
        {"entry outside the windows", plain_kernel::image(0x80208000, {1, 2, 3, 4}, 0x20000000),
         "\r\nERROR: address space or alignment\r\nInvalid PC Value.\r\n", 0},
        {"no kernel", {}, "", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        make_chip(c.image, {{"HWSubRevision", "0"}});
        Sim sim(args({"--post-timer=0x3005,11000"}));
        if (c.status == 0) {
            ASSERT_TRUE(sim.wait_for("Olm_Vek >")) << sim.output();
            // 11500 ms is past the post timer's 11000, so the error line the timer waits for can
            // appear.
            sim.advance(11500);
            // Error 1 for the start that failed, 3 for no kernel at all.
            ASSERT_TRUE(
                sim.wait_for(std::string("<ERROR: ") + (c.image.empty() ? "FIRMWARE_ILLEGAL_CONFIG>"
                                                                        : "FIRMWARE_CHECK_SUM>")))
                << sim.output();
            EXPECT_NE(sim.output().find(c.message), std::string::npos) << sim.output();
            EXPECT_EQ(sim.stop(), 0);
            continue;
        }
        EXPECT_EQ(autoload(sim), c.status) << sim.output() << sim.errors();
        EXPECT_NE(sim.output().find(c.message), std::string::npos) << sim.output();
    }
}

TEST_F(KernelStart, RebootStatusWithAStoredBlockStartsTheKernelAfterTwoSecondsOfLeds) {
    const std::string reboot = config_area::reboot_text("Software-Reboot");
    // One byte more than the text is written, so the file ends with the string's terminating NUL.
    const std::string reboot_file = write("reboot", reboot.c_str(), reboot.size() + 1);
    struct Case {
        bool stored_block;
        bool fast;
    } cases[] = {{true, true}, {false, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.stored_block ? "stored block" : "built-in block");
        Bytes image = kernel({{5, 0}});
        if (c.stored_block)
            make_chip(image, {{"HWSubRevision", "0"}});
        else
            make_chip(image, {});
        const std::string leds = dir.file("leds");
        // The reboot text is loaded at 0x86FFFE00, the address the handed-over tree reserves as
        // vek_reboot_string, and the LED log records timed LED events.
        Sim sim(args({"--ram-load=0x86FFFE00," + reboot_file, "--led-log=" + leds}));
        // With the built-in block the reboot status gives no fast start, so the loader reaches its
        // prompt and is stopped there.
        if (!c.fast) {
            ASSERT_TRUE(sim.wait_for("Olm_Vek >")) << sim.output();
            EXPECT_EQ(sim.stop(), 0);
            continue;
        }
        // The two seconds pass on the virtual clock while the loader waits;
        // then the kernel starts, before the prompt (and the network) ever
        // come.
        EXPECT_EQ(sim.exit_status(), 66) << sim.output() << sim.errors();
        EXPECT_EQ(sim.output().find("Olm_Vek >"), std::string::npos) << sim.output();
        // All LEDs off, all on, 2 s later all off, then LED 0 for the start.
        std::vector<std::pair<uint32_t, std::string>> events;
        std::ifstream log(leds);
        for (std::string line; std::getline(log, line);) {
            std::istringstream in(line);
            uint32_t ms;
            std::string rest;
            in >> ms;
            std::getline(in, rest);
            events.push_back({ms, rest});
        }
        // All on, two seconds later all off, then LED 0 for the start.
        std::string all;
        for (auto &e : events)
            all += std::to_string(e.first) + e.second + "\n";
        size_t on = 0;
        // on is the first "led 0 1" event and off the first "led 0 0" at or after it. If either is
        // missing, the index reaches events.size() and the ASSERT below fails before events[off]
        // is read.
        while (on < events.size() && events[on].second != " led 0 1")
            on++;
        size_t off = on;
        while (off < events.size() && events[off].second != " led 0 0")
            off++;
        ASSERT_LT(off + 1, events.size()) << all;
        // Stamped in the loader's milliseconds, which run 1.6 % slow.
        EXPECT_GE(events[off].first - events[on].first, 1960u) << all;
        // The last event must be LED 0 switched on again, for the kernel start.
        EXPECT_EQ(events.back().second, " led 0 1") << all;
    }
}

TEST(FlashSize, StartUpWantsA128MiBNand) {
    // Only the "unknown" chip should print the flash size error; the other chip is expected to
    // start without it.
    for (const char *chip : {"toshiba", "unknown"}) {
        SCOPED_TRACE(chip);
        Sim sim(Sim::virtual_clock({std::string("--nand-chip=") + chip}));
        // The check comes after the processor line; the prompt of a chip
        // without a usable store is "*".
        ASSERT_TRUE(sim.wait_for("CortexA9")) << sim.output();
        // settle lets the output after the processor line come out before it is searched.
        sim.settle();
        EXPECT_EQ(sim.output().find("<ERROR ungueltige NAND-Flashsize>") != std::string::npos,
                  std::string(chip) == "unknown")
            << sim.output();
        EXPECT_EQ(sim.stop(), 0);
    }
}

} // namespace
