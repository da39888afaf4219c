// The configuration area on the simulated NAND: which block is used, the
// variables and rows taken from it, pointers that lead anywhere, the record
// walk, uploads and RETR CONFIG. Areas are built page by page by the test's
// own writer (config_area.h).
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "board/board.h"
#include "config_area.h"
#include "core/boot_info.h"
#include "core/mac_prefix.h"
#include "core/queue.h"
#include "store/config.h"
#include "store_fixture.h"

namespace {

using namespace olm;
using config_area::Area;
using config_area::Block;
using config_area::pointer;
using store_test::console;

constexpr uint32_t PAGE = config_area::PAGE;

// Each test starts on a fresh 96-block chip, running from copy 0 with no pending error, the
// message buffers back in the free queue and single_copy_flag at 0.
class ConfigArea : public store_test::StoreTest {
protected:
    void SetUp() override {
        make_chip(96, 22, 66); // the default rows' store at 0x2C0000
        run_from(0);
        error_set_pending(0);
        queue_init_buffers();
        single_copy_flag = 0;
    }

    // The first stage's record names the running copy: 0 or 1; -1 leaves no
    // record (copy 0 then).
    void run_from(int copy) {
        // The record lies at BOOT_INFO_RECORD_PHYS, reached through phys_to_virt. Zeroing it
        // removes the record rather than naming copy 0.
        void *at = phys_to_virt(BOOT_INFO_RECORD_PHYS);
        if (copy < 0) {
            std::memset(at, 0, sizeof(BootInfoRecord));
            return;
        }
        BootInfoRecord r = config_area::boot_info(uint32_t(copy));
        std::memcpy(at, &r, sizeof r);
    }

    void program(const Area &area, uint32_t copy_base = OLM_COPY0_BASE) {
        config_area::program(*chip, area, copy_base);
    }

    // The environment before a start, as an earlier start left it.
    void with_env(const std::function<void()> &f) {
        // Runs EnvInit with the default rows in place, lets f change the environment, then
        // discards the console text so the next check sees only the start's output.
        chip->power_on();
        std::memcpy(loader_state.rows, config_default_rows, sizeof config_default_rows);
        EnvInit();
        f();
        console();
    }

    // Start-up steps 1 to 5 (less the board's).
    void start() {
        chip->power_on();
        // Clearing loader_state keeps the previous start's choice from carrying over.
        // config_select must come first, because config_rows_to_env reads loader_state.config.
        loader_state = {};
        config_select();
        EnvInit();
        config_rows_to_env(loader_state.config->rows);
        config_to_env();
        config_flags_complete();
    }

    static std::string env(const char *name) {
        // "<unset>" keeps an unset variable apart from an empty one.
        const char *v = sys_getenv(name);
        return v ? v : "<unset>";
    }

    // The area of the copy as the chip holds it.
    std::vector<uint8_t> flash_area(uint32_t copy_base = OLM_COPY0_BASE) {
        std::vector<uint8_t> out(config_area::SIZE);
        // The spare area is not read, since its buffer is nullptr.
        for (uint32_t i = 0; i < config_area::PAGES; i++)
            chip->read_page(config_area::area_start(copy_base) / PAGE + i, out.data() + i * PAGE,
                            nullptr);
        return out;
    }
};

// --- which block, and what it gives -----------------------------------------

TEST_F(ConfigArea, ErasedAreaUsesTheBuiltInBlockItsRowsAndDefaults) {
    for (int copy : {-1, 0, 1}) {
        SCOPED_TRACE(copy);
        make_chip(96, 22, 66);
        run_from(copy);
        error_set_pending(0);
        start();
        EXPECT_NE(console().find("<no Config>\r\n"), std::string::npos);
        EXPECT_EQ(error_pending(), 5u);
        EXPECT_EQ(loader_state.config, config_builtin());
        // For the built-in block, config_base is the end of the running copy's area: 0x2C0000 for
        // copy 0, and 0x40000 lower for copy 1.
        EXPECT_EQ(config_base(), copy == 1 ? 0x280000u : 0x2C0000u) << "end of the area";
        // 0x6400 and 0x40000 are added to the block's flags at every start; the stored-block test
        // shows the same with 0x1234.
        EXPECT_EQ(loader_state.config_flags, 0x6409u | 0x6400u | 0x40000u);
        EXPECT_EQ(loader_state.config_word, 0u);
        EXPECT_EQ(std::memcmp(loader_state.rows, config_default_rows, sizeof loader_state.rows), 0);
        // Each mtdN is "start,end" with end = start + size. Row 1 {0xB00000, 0x400000} gives
        // "0xB00000,0xF00000", and row 5 {0x1300000, 0x6D00000} gives "0x1300000,0x8000000".
        EXPECT_EQ(env("mtd0"), "0x0,0x2C00000");
        EXPECT_EQ(env("mtd1"), "0xB00000,0xF00000");
        EXPECT_EQ(env("mtd2"), "0x0,0x2C0000");
        EXPECT_EQ(env("mtd3"), "0x2C0000,0xB00000");
        EXPECT_EQ(env("mtd4"), "0xF00000,0x1300000");
        EXPECT_EQ(env("mtd5"), "0x1300000,0x8000000");
        EXPECT_EQ(env("ProductID"), "Tarvo_Hub_HW901");
        EXPECT_EQ(env("HWRevision"), "236");
        EXPECT_EQ(env("maca"), default_mac_text.text);
        EXPECT_EQ(env("annex"), "B");
        EXPECT_EQ(env("my_ipaddress"), "192.168.77.1");
        EXPECT_EQ(env("SerialNumber"), "0000000000000000");
        EXPECT_EQ(env("autoload"), "yes");
        EXPECT_EQ(env("prompt"), "Olm_Vek");
    }
}

TEST_F(ConfigArea, DefaultMacIsTheBuildsPrefixFollowedByFFFF01) {
    char expected[18];
    ::snprintf(expected, sizeof expected, "%02X:%02X:%02X:FF:FF:01", (OLM_MAC_PREFIX >> 16) & 0xFF,
               (OLM_MAC_PREFIX >> 8) & 0xFF, OLM_MAC_PREFIX & 0xFF);
    EXPECT_STREQ(default_mac_text.text, expected);
}

// A block at `page` whose texts lie in the same page.
Area stored_block(uint32_t page, const std::string &product, uint32_t flags = 0x1234,
                  uint32_t word = 0xABCD) {
    // The pair table sits at 0x100 of the page with its texts from 0x140, and the list sits at
    // 0x300. All of them lie in the block's own page, and their pointers are copy-0 addresses
    // whichever copy the area is programmed into.
    Area a;
    Block b;
    b.flags = flags;
    b.word = word;
    const uint32_t at = page * PAGE;
    b.pairs = a.pairs(at + 0x100, at + 0x140, {{product, "ProductID"}});
    b.list = a.list(at + 0x300, {{"annex", "A"}, {"HWRevision", "244.1"}, {"SerialNumber", "S1"}});
    a.block(page, b);
    return a;
}

TEST_F(ConfigArea, StoredBlockOfTheNamedCopyIsUsedWithItsConfigBase) {
    const struct {
        int copy;
        uint32_t page;
    } cases[] = {{0, 0}, {1, 0}, {0, 3}, {1, 5}, {-1, 7}};
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "copy " << c.copy << " page " << c.page);
        make_chip(96, 22, 66);
        run_from(c.copy);
        error_set_pending(0);
        // Both copies hold a block at the same page with different texts and flags, so the values
        // read show which copy was used.
        program(stored_block(c.page, "Copy0_Hub"), OLM_COPY0_BASE);
        program(stored_block(c.page, "Copy1_Hub", 0x21, 0x77), OLM_COPY1_BASE);
        start();
        const bool one = c.copy == 1;
        EXPECT_EQ(console().find("<no Config>"), std::string::npos);
        EXPECT_EQ(error_pending(), 0u);
        // The block used is the RAM copy of the running area at that page.
        EXPECT_EQ(reinterpret_cast<const uint8_t *>(loader_state.config),
                  config_area_copy() + c.page * PAGE);
        // config_base follows copy 0's address even when copy 1 runs, matching the stored
        // pointers, while config_area_address follows the running copy.
        EXPECT_EQ(config_base(), config_area::area_start(OLM_COPY0_BASE) + c.page * PAGE);
        EXPECT_EQ(config_area_address(),
                  config_area::area_start(one ? OLM_COPY1_BASE : OLM_COPY0_BASE));
        EXPECT_EQ(env("ProductID"), one ? "Copy1_Hub" : "Copy0_Hub");
        EXPECT_EQ(loader_state.config_flags, (one ? 0x21u : 0x1234u) | 0x6400u | 0x40000u);
        EXPECT_EQ(loader_state.config_word, one ? 0x77u : 0xABCDu);
        EXPECT_EQ(env("annex"), "A");
        EXPECT_EQ(env("SerialNumber"), "S1");
        // "244.1" from the stored list reads as 244.
        EXPECT_EQ(get_hw_revision(), 244u);
        EXPECT_EQ(env("my_ipaddress"), "192.168.77.1") << "the built-in list fills the rest";
    }
}

// What a start takes from the other copy's area: the pages the running
// copy's area lacks, written back there, unless the two disagree on a page
// or the other copy's area cannot be read.
TEST_F(ConfigArea, PagesTheRunningAreaLacksComeFromTheOtherCopyAndAreWrittenBack) {
    // full is a block page plus a record on page 1; block_only holds only page 0 of full.
    const Area full = [] {
        Area a = stored_block(0, "Factory_Hub");
        a.record(1, 1, 3, "a record");
        return a;
    }();
    const Area block_only = [&] {
        Area a;
        a.put(0, full.bytes.data(), PAGE);
        return a;
    }();
    const Area other_block = stored_block(0, "Other_Hub");
    enum Bad { NONE, RUNNING, OTHER };
    // In "the areas disagree on a page", the other area's page 1 is not taken either: one
    // differing page keeps the running area as it is. With the other area in a bad block nothing
    // is copied, and since the running area is erased, the built-in block is used.
    const struct {
        const char *name;
        Area running, other;
        Bad bad;
        const Area &used; // the RAM copy after the start
        const Area &kept; // the running copy's area on flash afterwards
        bool restored; // "Config restored" printed
    } cases[] = {
        {"running area erased", {}, full, NONE, full, full, true},
        {"running area cut after its block page", block_only, full, NONE, full, full, true},
        {"other area behind the running one", full, block_only, NONE, full, full, false},
        {"the areas disagree on a page", other_block, full, NONE, other_block, other_block, false},
        {"other area in a bad block", {}, full, OTHER, Area{}, Area{}, false},
        {"running area in a bad block", {}, full, RUNNING, full, Area{}, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        for (int copy : {0, 1}) {
            SCOPED_TRACE(copy);
            const uint32_t running = copy ? OLM_COPY1_BASE : OLM_COPY0_BASE;
            const uint32_t other = copy ? OLM_COPY0_BASE : OLM_COPY1_BASE;
            make_chip(96, 22, 66);
            run_from(copy);
            program(c.running, running);
            program(c.other, other);
            if (c.bad != NONE) {
                // The block holding the chosen area is marked factory-bad, and nand_device_changed
                // tells the store before the start.
                chip->make_factory_bad(config_area::area_start(c.bad == RUNNING ? running : other) /
                                       store_test::BS);
                nand_device_changed();
            }
            const std::vector<uint8_t> other_before = flash_area(other);
            start();
            const std::string out = console();
            EXPECT_EQ(
                std::vector<uint8_t>(config_area_copy(), config_area_copy() + config_area::SIZE),
                c.used.bytes);
            // The built-in block is used exactly when the expected RAM copy's page 0 is erased.
            EXPECT_EQ(loader_state.config == config_builtin(), c.used.erased(0)) << out;
            // With the running area in a bad block, its flash contents are not compared.
            if (c.bad != RUNNING) {
                EXPECT_EQ(flash_area(running), c.kept.bytes);
            }
            EXPECT_EQ(flash_area(other), other_before) << "the other copy's area is only read";
            EXPECT_EQ(out.find("[config_select] Config restored from 0x") != std::string::npos,
                      c.restored)
                << out;
            // No page was programmed twice, restored pages included.
            EXPECT_EQ(chip->counters().violations, 0u);
        }
    }
}

TEST_F(ConfigArea, BlockWithAnotherRamSizeIsNoBlock) {
    Area a = stored_block(2, "Other");
    // ram_size at offset 4 of the block page becomes 0x08000000 instead of 0x10000000, which is
    // enough to reject the whole block.
    a.put32(2 * PAGE + 4, 0x08000000);
    program(a);
    start();
    EXPECT_EQ(loader_state.config, config_builtin());
    EXPECT_NE(console().find("<no Config>"), std::string::npos);
}

TEST_F(ConfigArea, PairsOverwriteAtEveryStartListEntriesFillOnlyUnsetVariables) {
    Area a;
    Block b;
    b.pairs = a.pairs(0x100, 0x140, {{"Factory_ID", "ProductID"}});
    b.list = a.list(0x400, {{"annex", "A"}, {"my_ipaddress", "10.0.0.1"}, {"ProductID", "ListID"}});
    a.block(0, b);
    program(a);
    // These stand for the values an earlier start or a user left behind.
    with_env([] {
        sys_setenv("ProductID", "Changed");
        sys_setenv("annex", "C");
        sys_setenv("prompt", "Mine");
        sys_setenv("autoload", "no");
    });
    start();
    // The pair overwrites the changed ProductID and the list's ProductID entry does not apply.
    // annex keeps "C", my_ipaddress, which was unset, gets the list's value, and prompt and
    // autoload keep theirs.
    EXPECT_EQ(env("ProductID"), "Factory_ID");
    EXPECT_EQ(env("annex"), "C");
    EXPECT_EQ(env("my_ipaddress"), "10.0.0.1");
    EXPECT_EQ(env("prompt"), "Mine");
    EXPECT_EQ(env("autoload"), "no");
    // At the second start the pair rewrites ProductID again, while annex, set empty, counts as
    // set.
    sys_setenv("ProductID", "Changed again");
    sys_setenv("annex", "");
    start();
    EXPECT_EQ(env("ProductID"), "Factory_ID");
    EXPECT_EQ(env("annex"), "") << "an emptied variable is set: the list leaves it";
}

TEST_F(ConfigArea, EmptyNamesAreSkippedAndLongTextsCutTo255) {
    Area a;
    Block b;
    const std::string long_value(300, 'v');
    // The entry with an empty name is skipped without ending the list, so the entries after it
    // still apply.
    b.list = a.list(0x400, {{"", "ignored"}, {"SerialNumber", long_value}, {"annex", "A"}});
    a.block(0, b);
    program(a);
    start();
    // The 300 'v' become 255.
    EXPECT_EQ(env("SerialNumber"), long_value.substr(0, 255));
    EXPECT_EQ(env("annex"), "A");
}

TEST_F(ConfigArea, ListPointersZeroAndAllOnesMeanNoList) {
    // Only pointer(0x400) reaches the list; the other values leave annex at the built-in "B".
    for (uint32_t list : {0u, 0xFFFFFFFEu, 0xFFFFFFFFu, pointer(0x400)}) {
        SCOPED_TRACE(testing::Message() << std::hex << list);
        make_chip(96, 22, 66);
        Area a;
        Block b;
        a.list(0x400, {{"annex", "Q"}});
        b.list = list;
        a.block(0, b);
        program(a);
        start();
        EXPECT_EQ(env("annex"), list == pointer(0x400) ? "Q" : "B");
    }
}

// --- the partition rows -----------------------------------------------------

TEST_F(ConfigArea, RowOneAndFiveExchangeWhenMtd1HoldsRowFivesText) {
    // Only an mtd1 text equal to row 5's, with either case of the X, exchanges the starts of rows
    // 1 and 5. The user's mtd1 text is kept, and mtd5 gets row 1's start with row 5's size:
    // 0xB00000 + 0x6D00000 = 0x7800000. Row 1's own text is kept as typed; any other text is
    // replaced by row 1's text.
    const struct {
        const char *name;
        const char *mtd1_before; // nullptr: unset
        const char *mtd1, *mtd5;
        bool exchanged;
    } cases[] = {
        {"unset", nullptr, "0xB00000,0xF00000", "0x1300000,0x8000000", false},
        {"row 5's text, other case", "0X1300000,0X8000000", "0X1300000,0X8000000",
         "0xB00000,0x7800000", true},
        {"row 5's text", "0x1300000,0x8000000", "0x1300000,0x8000000", "0xB00000,0x7800000", true},
        {"row 1's text in small letters", "0xb00000,0xf00000", "0xb00000,0xf00000",
         "0x1300000,0x8000000", false},
        {"anything else", "0x123,0x456", "0xB00000,0xF00000", "0x1300000,0x8000000", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        make_chip(96, 22, 66);
        Area a;
        a.block(0, Block{});
        program(a);
        with_env([&] {
            if (c.mtd1_before)
                sys_setenv("mtd1", c.mtd1_before);
        });
        start();
        EXPECT_EQ(env("mtd1"), c.mtd1);
        EXPECT_EQ(env("mtd5"), c.mtd5);
        const ConfigBlock *used = loader_state.config;
        EXPECT_EQ(used->rows[1].start, c.exchanged ? 0x1300000u : 0xB00000u);
        EXPECT_EQ(used->rows[5].start, c.exchanged ? 0xB00000u : 0x1300000u);
        // Only the starts move; the sizes stay with their rows.
        EXPECT_EQ(used->rows[1].size, 0x400000u);
        EXPECT_EQ(used->rows[5].size, 0x6D00000u);
        EXPECT_EQ(loader_state.rows[1].start, 0xB00000u) << "LoaderState keeps the starts read";
        EXPECT_EQ(loader_state.rows[5].start, 0x1300000u);
    }
}

TEST_F(ConfigArea, EmptyOddRowsAreNotPublishedEmptyEvenRowsAre) {
    Area a;
    Block b;
    // Rows 4 and 5 get zero sizes.
    b.rows[4] = {0x800000, 0};
    b.rows[5] = {0x900000, 0};
    a.block(0, b);
    program(a);
    with_env([] { sys_setenv("mtd5", "kept"); });
    start();
    // Row 4 is still published, as "start,start"; row 5 leaves mtd5 as with_env set it.
    EXPECT_EQ(env("mtd4"), "0x800000,0x800000");
    EXPECT_EQ(env("mtd5"), "kept");
}

// --- pointers and lengths that lead anywhere --------------------------------

struct WildCase {
    // build breaks the area or the block; product and annex are the values expected after the
    // start.
    const char *name;
    std::function<void(Area &, Block &)> build;
    const char *product; // ProductID after the start
    const char *annex;
};

// Good pairs set ProductID to "P1" and SerialNumber to "S2"; the good list
// sets annex to "L1". The cases break one of them.
const WildCase wild_cases[] = {
    {"pair table outside the area", [](Area &, Block &b) { b.pairs = pointer(0) + 0x10000; },
     "<unset>", "B"},
    {"pair table before the area", [](Area &, Block &b) { b.pairs = pointer(0) - 16; }, "<unset>",
     "B"},
    {"pair table at the highest address", [](Area &, Block &b) { b.pairs = 0xFFFFFFF8u; },
     "<unset>", "B"},
    {"pair table cut by the area's end",
     [](Area &a, Block &b) {
         // The table begins 4 bytes before the area's end, so only its first value word lies
         // inside.
         b.pairs = pointer(config_area::SIZE - 4);
         a.put32(config_area::SIZE - 4, a.text(0x800, "P9"));
     },
     "<unset>", "B"},
    {"second name outside: the table ends there",
     [](Area &a, Block &b) {
         b.pairs = a.pairs(0x100, 0x200, {{"P1", "ProductID"}, {"S2", "SerialNumber"}});
         // 0x100 + 12 is the second pair's name word, so the first pair still applies and the
         // table ends at the second.
         a.put32(0x100 + 12, 0x7FFFFFFF);
     },
     "P1", "B"},
    {"value without its NUL inside the area",
     [](Area &a, Block &b) {
         b.pairs = a.pairs(0x100, 0x200, {{"P1", "ProductID"}});
         // The last 8 bytes of the area hold no NUL, and the first value pointer points there.
         std::fill(a.bytes.end() - 8, a.bytes.end(), 'x');
         a.put32(0x100, pointer(config_area::SIZE - 8));
     },
     "<unset>", "B"},
    {"list outside the area", [](Area &, Block &b) { b.list = 0x10; }, "<unset>", "B"},
    {"list running to the area's end without NUL",
     [](Area &a, Block &b) {
         b.list = a.list(config_area::SIZE - 64, {{"annex", "L1"}});
         // The entry "annex\0L1\0" takes 9 bytes from SIZE - 64. The 'y' fill overwrites the
         // closing 0xFF and everything after it, so only that entry applies.
         std::fill(a.bytes.end() - 64 + 9, a.bytes.end(), 'y');
     },
     "<unset>", "L1"},
    {"list without its closing 0xFF at the area's end",
     [](Area &a, Block &b) {
         b.list = a.list(config_area::SIZE - 9, {{"annex", "L1"}}); // "annex\0L1\0" ends the area
     },
     "<unset>", "L1"},
    {"list entry without a value inside the area",
     [](Area &a, Block &b) {
         b.list = pointer(config_area::SIZE - 6);
         // "annex\0" fills the last 6 bytes, leaving no room for a value.
         a.text(config_area::SIZE - 6, "annex");
     },
     "<unset>", "B"},
};

TEST_F(ConfigArea, WildPointersEndTheirTableAndNothingOutsideTheCopyIsRead) {
    for (const WildCase &c : wild_cases) {
        SCOPED_TRACE(c.name);
        make_chip(96, 22, 66);
        Area a;
        Block b;
        c.build(a, b);
        a.block(0, b);
        program(a);
        start();
        EXPECT_EQ(env("ProductID"), c.product);
        EXPECT_EQ(env("annex"), c.annex);
        // SerialNumber keeps its default in every case, so the pair setting "S2" never applies.
        EXPECT_EQ(env("SerialNumber"), "0000000000000000");
    }
}

TEST_F(ConfigArea, RecordRunningPastTheAreaEndsTheWalk) {
    Area a;
    a.block(0, Block{});
    // A type 4 record with 100 data bytes, 104 with its header.
    a.record(1, 1, 4, std::string(100, 'a'));
    a.record(6, 2, 5, std::string(2000, 'b'), 0x1800); // 3 pages from page 6: past the end
    program(a);
    start();
    console();
    EXPECT_EQ(setup_config_vars(), 7);
    EXPECT_EQ(config_records[0].type, CONFIG_TYPE_BLOCK);
    EXPECT_EQ(config_records[1].type, 4);
    EXPECT_EQ(config_records[1].length, 104);
    // The record running past the area is not entered, so the third slot stays empty.
    EXPECT_EQ(config_records[2].address, 0u);
    std::vector<uint8_t> buffer(0x40000, 0xFF);
    // RETR CONFIG returns only the type 4 record's 104 bytes.
    EXPECT_EQ(copy_envdata(buffer.data(), uint32_t(buffer.size())), 104u);
}

TEST_F(ConfigArea, WalkSkipsOtherKindsStaysOnUnknownTypesAndStopsAtAMalformedBlockPage) {
    Area a;
    // Page 0 (kind 0) is skipped and page 1 (kind 1, type 3) is recorded. Page 2 (kind 3) is taken
    // for a block page but is none, so the walk ends there with -1 and page 3 is never read.
    a.record(0, 0, 1, "kind 0");
    a.record(1, 1, 3, "three");
    a.record(2, 3, 1, "block page that is none");
    a.record(3, 1, 6, "never reached");
    program(a);
    start();
    console();
    EXPECT_EQ(setup_config_vars(), -1);
    EXPECT_EQ(config_records[0].type, 3);
    // The record's address is the flash address of page 1: the area start + 2048.
    EXPECT_EQ(config_records[0].address, config_area::area_start(OLM_COPY0_BASE) + PAGE);
    EXPECT_EQ(config_records[1].address, 0u);

    make_chip(96, 22, 66);
    Area u;
    u.record(0, 1, 2, "two");
    // The type-12 page sits where the block's type would be and hides the record on page 2.
    u.record(1, 2, 12, "the block's type");
    u.record(2, 1, 7, "hidden behind it");
    program(u);
    start();
    console();
    EXPECT_EQ(setup_config_vars(), 8) << "unfilled rows count as well";
    std::string said = console();
    size_t n = 0;
    // Counts each occurrence of the message in the console text.
    for (size_t at = 0;
         (at = said.find("{setup_config_vars} unknown Config 12\r\n", at)) != std::string::npos;
         at++)
        n++;
    EXPECT_EQ(n, 7u);
    EXPECT_EQ(config_records[1].address, 0u);
}

TEST_F(ConfigArea, HardwareRevisionIsTheNumberBeforeTheFirstDot) {
    // "0x10.5" gives 16: a 0x prefix reads hex and the dot ends the number. Text without digits
    // gives 0, an unset HWRevision reads 236, and an unset HWSubRevision reads 0.
    const struct {
        const char *name;
        const char *value; // nullptr: unset
        uint32_t (*reader)();
        uint32_t expected;
    } cases[] = {
        {"HWRevision", nullptr, get_hw_revision, 236},
        {"HWRevision", "236.1", get_hw_revision, 236},
        {"HWRevision", "244", get_hw_revision, 244},
        {"HWRevision", "0x10", get_hw_revision, 16},
        {"HWRevision", "0x10.5", get_hw_revision, 16},
        {"HWRevision", "236.1.2", get_hw_revision, 236},
        {"HWRevision", "abc", get_hw_revision, 0},
        {"HWRevision", "", get_hw_revision, 0},
        {"HWSubRevision", nullptr, get_hw_subrevision, 0},
        {"HWSubRevision", "3", get_hw_subrevision, 3},
        {"HWSubRevision", "0x0A", get_hw_subrevision, 10},
        {"HWSubRevision", "x", get_hw_subrevision, 0},
    };
    // with_env runs once; each case then sets or removes only its own variable.
    with_env([] {});
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.name << " " << (c.value ? c.value : "unset"));
        if (c.value)
            sys_setenv(c.name, c.value);
        else
            sys_unsetenv(c.name);
        EXPECT_EQ(c.reader(), c.expected);
    }
}

// --- uploads ----------------------------------------------------------------

std::string record_bytes(uint8_t kind, uint8_t type, size_t data, int length = -1) {
    size_t n = length < 0 ? data : size_t(length);
    std::string r = {char(kind), char(type), char(n >> 8), char(n)};
    for (size_t i = 0; i < data; i++)
        r += char('a' + (i * 7 + type) % 26);
    return r;
}

struct Upload {
    std::string bytes;
    int page; // where it lands; -1: refused
    const char *said; // a message it prints, or nullptr
};

struct UploadCase {
    const char *name;
    std::function<void(Area &)> area;
    std::vector<Upload> uploads;
    int fail_page = -1; // programs of this page of the area fail
};

// In "more than the area", 4 + 8 * 2048 - 3 bytes are one over the 16384-byte area. In "two
// uploads", the first lands on page 0, the 3004-byte second on pages 1 and 2, a repeat of type 3
// is refused, and type 5 lands on page 3. In "failed write", page 0 fails to program, so the first
// upload is refused and the next lands on page 1 rather than on page 0 again.
const UploadCase upload_cases[] = {
    {"new type after the last record",
     [](Area &a) {
         // A block on page 0 and a 3004-byte record over pages 1 and 2 make the upload land on
         // page 3. The message reports the type 1 record at 0x2BC800, page 1 of the area.
         a.block(0, Block{});
         a.record(1, 1, 1, std::string(3000, 'r'));
     },
     {{record_bytes(1, 2, 100), 3, "{Check_Kestrin_Config} Config Type 1 offset 0x2BC800\r\n"}}},
    {"existing type",
     [](Area &a) { a.record(0, 2, 9, "nine"); },
     {{record_bytes(1, 9, 10), -1, "{Check_Kestrin_Config} ERROR: Config Type 9 vorhanden\r\n"}}},
    {"type above 20",
     [](Area &) {},
     {{record_bytes(1, 21, 10), -1, "{Check_Kestrin_Config} ERROR: Config Type 21 unknown\r\n"}}},
    {"too long for the pages left",
     [](Area &a) {
         // Pages 0 to 5 hold records, leaving two pages (4096 bytes) for an upload that needs 3 *
         // 2048 bytes with its header.
         for (uint32_t p = 0; p < 6; p++)
             a.record(p, 1, uint8_t(p), "x");
     },
     {{record_bytes(1, 7, 3 * PAGE - 4), -1, "{Check_Kestrin_Config} ERROR: Len exceed\r\n"}}},
    {"more than the area", [](Area &) {}, {{record_bytes(1, 7, 8 * PAGE - 3), -1, nullptr}}},
    {"nothing uploaded", [](Area &) {}, {{"", -1, nullptr}}},
    {"header length beyond the upload",
     [](Area &) {},
     {{record_bytes(1, 3, 100, 500), -1, "{Check_Kestrin_Config} ERROR: Len exceed\r\n"}}},
    {"block with its picture pages before the first erased page",
     [](Area &a) {
         // The block page plus the picture from 0x400: with CONFIG_PICTURE_SIZE 6206, as the
         // picture test names it, they end at byte 7230, inside page 3, so page 4 is the first
         // erased page.
         a.block(0, Block{});
         for (uint32_t i = 0x400; i < 0x400 + CONFIG_PICTURE_SIZE; i++)
             a.bytes[i] = uint8_t(i * 13 % 251 & 0xFC); // no page starts with kind 1, 2 or 3
     },
     {{record_bytes(1, 2, 100), 4, nullptr}}},
    {"unknown page before the first record",
     [](Area &a) {
         // A page of unknown kind 0x55 before the records is passed over, so the upload lands on
         // page 2.
         a.record(0, 0x55, 1, "not a record");
         a.record(1, 1, 1, "one");
     },
     {{record_bytes(2, 2, 100), 2, nullptr}}},
    {"two uploads in one run, then the first type again",
     [](Area &) {},
     {{record_bytes(1, 3, 10), 0, nullptr},
      {record_bytes(2, 4, 3000), 1, "{Check_Kestrin_Config} Config Type 3 offset 0x2BC000\r\n"},
      {record_bytes(1, 3, 10), -1, "ERROR: Config Type 3 vorhanden"},
      {record_bytes(1, 5, 10), 3, nullptr}}},
    {"a record of the block's type or a block page that is none",
     [](Area &) {},
     {{record_bytes(1, 12, 10), -1, "ERROR: Config Type 12 unknown"},
      {record_bytes(3, 5, 10), -1, "ERROR: Config Type 5 unknown"}}},
    {"a block",
     [](Area &) {},
     {{record_bytes(3, 0, 0x400 + CONFIG_PICTURE_SIZE - 4, 0), 0, nullptr}}},
    {"failed write: 0, and its pages are never programmed again",
     [](Area &) {},
     {{record_bytes(1, 3, 10), -1, nullptr}, {record_bytes(1, 4, 10), 1, nullptr}},
     0},
};

// Lets gtest show a case by its name instead of its bytes.
void PrintTo(const UploadCase &c, std::ostream *os) { *os << c.name; }

// Uploads run over both NAND back-ends.
class ConfigUpload
    : public ConfigArea,
      public testing::WithParamInterface<std::tuple<UploadCase, store_test::Backend>> {
protected:
    void SetUp() override {
        // The backend is taken before ConfigArea::SetUp, which builds the chip with make_chip.
        backend = std::get<1>(GetParam());
        ConfigArea::SetUp();
    }

    // Hands `bytes` to Check_Kestrin_Config as the FTP data task queues them:
    // in buffers of up to 1000 bytes.
    int upload(const std::string &bytes) {
        // For example, 3004 bytes become buffers of 1000, 1000, 1000 and 4, each pointing into
        // bytes without a copy. Every buffer must be back in the free queue afterwards.
        msg_queue q{};
        for (size_t at = 0; at < bytes.size(); at += 1000) {
            msg_buffer *b = Dequeue(&free_Queue);
            b->data = reinterpret_cast<uint8_t *>(const_cast<char *>(bytes.data())) + at;
            b->data_length = uint16_t(std::min<size_t>(1000, bytes.size() - at));
            Enqueue(&q, b);
        }
        EXPECT_EQ(queued_length(&q), bytes.size());
        int r = Check_Kestrin_Config(&q);
        EXPECT_EQ(q.count, 0) << "the queue is emptied in every case";
        EXPECT_EQ(queue_free_count(), MSG_BUFFER_COUNT);
        return r;
    }
};

TEST_P(ConfigUpload, LandsOnTheFirstErasedPagesAfterTheRecordsOrIsRefused) {
    const UploadCase &c = std::get<0>(GetParam());
    Area a;
    c.area(a);
    program(a);
    if (c.fail_page >= 0)
        chip->fail_program_page(config_area::area_start(OLM_COPY0_BASE) / PAGE +
                                uint32_t(c.fail_page));
    start();
    console();
    for (const Upload &u : c.uploads) {
        SCOPED_TRACE(u.bytes.substr(0, 4));
        std::vector<uint8_t> before = flash_area();
        // Set before each upload; only an upload that lands clears it.
        single_copy_flag = 1;
        int r = upload(u.bytes);
        std::string said = console();
        if (u.said) {
            EXPECT_NE(said.find(u.said), std::string::npos) << said;
        }
        std::vector<uint8_t> after = flash_area();
        if (u.page < 0) {
            EXPECT_EQ(r, 0);
            if (c.fail_page < 0) {
                EXPECT_EQ(after, before) << "nothing written";
                EXPECT_EQ(single_copy_flag, 1u);
            }
        } else {
            EXPECT_NE(r, 0);
            EXPECT_EQ(single_copy_flag, 0u);
            std::vector<uint8_t> expected = before;
            // Pages used, rounded up: 3004 bytes take 2.
            const uint32_t pages = (uint32_t(u.bytes.size()) + PAGE - 1) / PAGE;
            for (uint32_t i = 0; i < pages; i++)
                EXPECT_TRUE(Area{before}.erased(uint32_t(u.page) + i)) << "page written before";
            // The target pages are first erased, then filled with the bytes, so the last page's
            // tail stays 0xFF.
            std::fill(expected.begin() + u.page * PAGE,
                      expected.begin() + (uint32_t(u.page) + pages) * PAGE, 0xFF);
            std::copy(u.bytes.begin(), u.bytes.end(), expected.begin() + u.page * PAGE);
            EXPECT_EQ(after, expected);
        }
        EXPECT_EQ(chip->counters().violations, 0u) << "a written page programmed again";
        if (c.fail_page < 0) {
            EXPECT_EQ(std::memcmp(config_area_copy(), after.data(), after.size()), 0)
                << "the RAM copy holds what the area holds";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ConfigUpload,
    testing::Combine(testing::ValuesIn(upload_cases),
                     testing::Values(store_test::Backend::DIRECT, store_test::Backend::DRIVER)),
    [](const auto &info) {
        std::string n;
        // Characters that are not alphanumeric become '_' so the case name forms a valid test
        // name, and the backend adds _Driver or _Direct.
        for (const char *p = std::get<0>(info.param).name; *p; p++)
            n += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
        return n + (std::get<1>(info.param) == store_test::Backend::DRIVER ? "_Driver" : "_Direct");
    });

TEST_F(ConfigArea, UploadedBlockIsFoundAtTheNextStart) {
    start();
    Area a = stored_block(0, "Uploaded_Hub");
    // Only the block's page, 2048 bytes, is uploaded, in a single buffer.
    std::string bytes(a.bytes.begin(), a.bytes.begin() + PAGE);
    msg_queue q{};
    msg_buffer *b = Dequeue(&free_Queue);
    b->data = reinterpret_cast<uint8_t *>(bytes.data());
    b->data_length = uint16_t(bytes.size());
    Enqueue(&q, b);
    EXPECT_NE(Check_Kestrin_Config(&q), 0);
    // The second start must pick the uploaded block instead of the built-in one.
    start();
    EXPECT_NE(loader_state.config, config_builtin());
    EXPECT_EQ(env("ProductID"), "Uploaded_Hub");
}

// --- RETR CONFIG --------------------------------------------------------------

TEST_F(ConfigArea, RetrConfigSendsEveryRecordButTheBlockOrFFWithoutRecords) {
    std::vector<uint8_t> buffer(0x40000, 0xFF);
    start();
    console();
    EXPECT_EQ(copy_envdata(buffer.data(), uint32_t(buffer.size())), 0x2400u);
    // With no records the buffer stays all 0xFF and nothing is printed.
    EXPECT_TRUE(std::all_of(buffer.begin(), buffer.end(), [](uint8_t v) { return v == 0xFF; }));
    EXPECT_EQ(console(), "");

    make_chip(96, 22, 66);
    Area a;
    a.block(0, Block{});
    // 2504 bytes with the header, over pages 1 and 2.
    a.record(1, 1, 6, std::string(2500, 'q')); // two pages
    a.record(4, 2, 9, "nine");
    program(a);
    start();
    console();
    // 2504 bytes, then 4 + 4 = 8; the block page is not sent.
    EXPECT_EQ(copy_envdata(buffer.data(), uint32_t(buffer.size())), 2504u + 8u);
    std::string records = record_bytes(1, 6, 0, 2500) + std::string(2500, 'q');
    records += record_bytes(2, 9, 0, 4) + "nine";
    EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + records.size()), records);
    // Page 1 is at 0x2BC000 + 0x800 and page 4 at 0x2BC000 + 0x2000; retlen is the count of bytes
    // already copied.
    EXPECT_EQ(console(), "{copy_envdata} read @ 0x2BC800 len 2504 retlen 0\r\n"
                         "{copy_envdata} read @ 0x2BE000 len 8 retlen 2504\r\n");
    // A buffer too small for the second record gets the first only.
    std::vector<uint8_t> small(2510, 0xFF);
    // 2510 is two bytes short of 2504 + 8 = 2512.
    EXPECT_EQ(copy_envdata(small.data(), uint32_t(small.size())), 2504u);
}

// --- the built-in picture -----------------------------------------------------

TEST(ConfigPicture, BuiltInPictureIsAProgressive120x75JpegOf6206Bytes) {
    // The picture lies at CONFIG_PICTURE_OFFSET in the built-in block.
    const auto *picture =
        reinterpret_cast<const uint8_t *>(config_builtin()) + CONFIG_PICTURE_OFFSET;
    char path[] = "/tmp/olm_picture_XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, picture, CONFIG_PICTURE_SIZE), ssize_t(CONFIG_PICTURE_SIZE));
    close(fd);
    // file -b describes the bytes written to the temporary file, and only the first line of its
    // answer is checked.
    std::string cmd = std::string("file -b ") + path;
    FILE *p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    char line[1024] = {};
    ASSERT_NE(fgets(line, sizeof line, p), nullptr);
    pclose(p);
    unlink(path);
    std::string said = line;
    EXPECT_EQ(said.rfind("JPEG image data", 0), 0u) << said;
    EXPECT_NE(said.find("progressive"), std::string::npos) << said;
    EXPECT_NE(said.find("120x75"), std::string::npos) << said;
    // FF D9 is the JPEG end-of-image marker, so the picture's size must end exactly at it.
    EXPECT_EQ(picture[CONFIG_PICTURE_SIZE - 2], 0xFF) << "the picture ends where its EOI marker is";
    EXPECT_EQ(picture[CONFIG_PICTURE_SIZE - 1], 0xD9);
}

} // namespace
