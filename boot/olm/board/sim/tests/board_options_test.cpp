// The simulated board's options as olm_sim and olm_harness read them: every
// value each option takes or refuses, what a row of them leaves, the chip
// names from the one list, and what the options set up on the board.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "board/board.h"
#include "board/sim/board_options.h"
#include "board/sim/sim.h"

namespace {

using namespace olm::sim;
using Parsed = BoardOptions::Parsed;

// The record's values, comparable and printable.
struct Values {
    // Each default here must equal what a fresh BoardOptions holds, because every row that leaves
    // the record alone compares against a default-built Values, as `{}` or as the start of with().
    std::string nand_file;
    uint32_t nand_blocks = NandChip::DEFAULT_BLOCKS;
    bool direct = false;
    std::string chip = "toshiba";
    // Empty means no cut is set. A cut of 0 is a value of its own: "--nand-power-cut=0" is taken
    // and stores 0.
    std::optional<uint64_t> power_cut;
    // The raw option text, in the order given. Parsing keeps even "bad", because the text is only
    // read when the load is made.
    std::vector<std::string> ram_loads;

    // Memberwise equality, so one EXPECT_EQ checks the whole record at once.
    bool operator==(const Values &) const = default;
};

// A null nand_file becomes "", which is safe because "--nand=" is refused and "" never names a set
// file. chip becomes a std::string so that names compare by content, not by pointer.
Values values_of(const BoardOptions &o) {
    Values v;
    v.nand_file = o.nand_file ? o.nand_file : "";
    v.nand_blocks = o.nand_blocks;
    v.direct = o.direct;
    v.chip = std::string(o.chip);
    v.power_cut = o.power_cut;
    v.ram_loads.assign(o.ram_loads.begin(), o.ram_loads.end());
    return v;
}

// gtest finds this through argument-dependent lookup in the same namespace, so a failed EXPECT_EQ
// prints the record in this form. RAM loads show only as a count.
void PrintTo(const Values &v, std::ostream *os) {
    *os << "{nand '" << v.nand_file << "', blocks " << v.nand_blocks << ", "
        << (v.direct ? "direct" : "driver") << ", chip " << v.chip << ", cut "
        << (v.power_cut ? std::to_string(*v.power_cut) : "none") << ", " << v.ram_loads.size()
        << " RAM loads}";
}

// Starts from the defaults and applies one change, so each expected record states only what the
// option alters. Captureless lambdas convert to the function pointer.
Values with(void (*change)(Values &)) {
    Values v;
    change(v);
    return v;
}

struct ArgCase {
    const char *arg;
    Parsed parsed;
    Values after; // the record after it, from the defaults
};

// Each argument is parsed alone on a fresh BoardOptions. Block counts are taken in decimal or hex
// ("0x40" is 64) from 1 to 65536; 65537 and 2^32 are refused rather than wrapped. A name with no
// "=", such as "--nand" or "--nand-blocks", is "other" and not malformed, and so is any option
// outside the board's own.
const ArgCase arg_cases[] = {
    {"--nand=chip.bin", Parsed::taken, with([](Values &v) { v.nand_file = "chip.bin"; })},
    {"--nand=", Parsed::malformed, {}},
    {"--nand-blocks=1", Parsed::taken, with([](Values &v) { v.nand_blocks = 1; })},
    {"--nand-blocks=96", Parsed::taken, with([](Values &v) { v.nand_blocks = 96; })},
    {"--nand-blocks=0x40", Parsed::taken, with([](Values &v) { v.nand_blocks = 64; })},
    {"--nand-blocks=65536", Parsed::taken, with([](Values &v) { v.nand_blocks = 65536; })},
    {"--nand-blocks=0", Parsed::malformed, {}},
    {"--nand-blocks=65537", Parsed::malformed, {}},
    {"--nand-blocks=4294967296", Parsed::malformed, {}},
    {"--nand-blocks=99999999999999999999999", Parsed::malformed, {}},
    {"--nand-blocks=", Parsed::malformed, {}},
    {"--nand-blocks=12x", Parsed::malformed, {}},
    {"--nand-blocks=many", Parsed::malformed, {}},
    {"--nand-backend=driver", Parsed::taken, {}},
    {"--nand-backend=direct", Parsed::taken, with([](Values &v) { v.direct = true; })},
    {"--nand-backend=dma", Parsed::malformed, {}},
    {"--nand-backend=Direct", Parsed::malformed, {}},
    {"--nand-backend=", Parsed::malformed, {}},
    {"--nand-chip=toshiba", Parsed::taken, {}},
    {"--nand-chip=onfi", Parsed::taken, with([](Values &v) { v.chip = "onfi"; })},
    {"--nand-chip=unknown", Parsed::taken, with([](Values &v) { v.chip = "unknown"; })},
    {"--nand-chip=other", Parsed::malformed, {}},
    {"--nand-chip=TOSHIBA", Parsed::malformed, {}},
    {"--nand-chip=onfi2", Parsed::malformed, {}},
    {"--nand-chip=", Parsed::malformed, {}},
    {"--nand-power-cut=0", Parsed::taken, with([](Values &v) { v.power_cut = 0; })},
    {"--nand-power-cut=40", Parsed::taken, with([](Values &v) { v.power_cut = 40; })},
    {"--nand-power-cut=5000000000", Parsed::taken,
     with([](Values &v) { v.power_cut = 5000000000u; })},
    {"--nand-power-cut=", Parsed::malformed, {}},
    {"--nand-power-cut=4k", Parsed::malformed, {}},
    // A RAM load's text is read when it is made.
    {"--ram-load=0x80000000,k.bin", Parsed::taken,
     with([](Values &v) { v.ram_loads = {"0x80000000,k.bin"}; })},
    {"--ram-load=bad", Parsed::taken, with([](Values &v) { v.ram_loads = {"bad"}; })},
    // The programs' own options, and what no program takes.
    {"--nand-create", Parsed::other, {}},
    {"--nand-bad-block=3", Parsed::other, {}},
    {"--ram=ram.bin", Parsed::other, {}},
    {"--help", Parsed::other, {}},
    {"--nand", Parsed::other, {}},
    {"--nand-blocks", Parsed::other, {}},
    {"window-check", Parsed::other, {}},
    {"", Parsed::other, {}},
};

TEST(BoardOptions, EachOptionTakesItsValuesAndRefusesTheRest) {
    for (const ArgCase &c : arg_cases) {
        // Labels any failure in this pass with the argument that caused it.
        SCOPED_TRACE(c.arg);
        BoardOptions o;
        EXPECT_EQ(o.parse(c.arg), c.parsed);
        EXPECT_EQ(values_of(o), c.after);
    }
}

TEST(BoardOptions, ALaterValueReplacesAnEarlierOneAndRamLoadsAddUpInOrder) {
    const char *args[] = {"--nand=a",
                          "--nand-blocks=8",
                          "--nand-chip=onfi",
                          "--ram-load=0x80000000,one",
                          "--nand-backend=direct",
                          "--nand=b",
                          "--nand-blocks=96",
                          "--nand-chip=unknown",
                          "--nand-power-cut=7",
                          "--nand-backend=driver",
                          "--ram-load=0x80000010,two",
                          "--nand-power-cut=3"};
    BoardOptions o;
    // ASSERT ends the test at the first argument that is not taken, so the check below never sees
    // a half-parsed record.
    for (const char *arg : args)
        ASSERT_EQ(o.parse(arg), Parsed::taken) << arg;
    // direct stays false because "driver" came after "direct". nand_file, blocks, chip and
    // power_cut each take the last value given.
    Values expected;
    expected.nand_file = "b";
    expected.nand_blocks = 96;
    expected.chip = "unknown";
    expected.power_cut = 3;
    expected.ram_loads = {"0x80000000,one", "0x80000010,two"};
    EXPECT_EQ(values_of(o), expected);
    // A refused value leaves what was there.
    EXPECT_EQ(o.parse("--nand-blocks=0"), Parsed::malformed);
    EXPECT_EQ(o.parse("--nand-chip=other"), Parsed::malformed);
    EXPECT_EQ(values_of(o), expected);
}

TEST(BoardOptions, ChipNamesForHelpAreTheNamesTheOptionTakes) {
    // The help text is compared exactly, including where the default is marked.
    EXPECT_EQ(nand_profile_names(), "toshiba (default), onfi or unknown");
    EXPECT_EQ(BoardOptions().chip, nand_profile_default());
    const struct {
        const char *name;
        uint8_t first_id;
        bool onfi;
    } chips[] = {{"toshiba", 0x98, false}, {"onfi", 0xC2, true}, {"unknown", 0xEC, false}};
    for (const auto &c : chips) {
        SCOPED_TRACE(c.name);
        // Every name the option accepts also appears in the help string.
        EXPECT_NE(nand_profile_names().find(c.name), std::string::npos);
        const std::string arg = "--nand-chip=" + std::string(c.name);
        BoardOptions o;
        EXPECT_EQ(o.parse(arg.c_str()), Parsed::taken);
        NandChipProfile p;
        ASSERT_TRUE(nand_profile_named(o.chip, 96, &p));
        EXPECT_EQ(p.id[0], c.first_id);
        EXPECT_EQ(p.onfi, c.onfi);
    }
    NandChipProfile p;
    // An unknown name finds no profile, and the empty name counts as not known.
    EXPECT_FALSE(nand_profile_named("other", 96, &p));
    EXPECT_FALSE(nand_profile_known(""));
}

class BoardOptionsSetUp : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the X's in dir in place, which is why dir is a writable array.
        // models_reset puts RAM and the other models back to power-on for each case.
        ASSERT_NE(mkdtemp(dir), nullptr);
        models_reset();
    }
    void TearDown() override {
        // Only recorded files are unlinked, and rmdir fails on a non-empty folder, so every file a
        // test makes must be pushed onto files.
        for (const std::string &f : files)
            ::unlink(f.c_str());
        ::rmdir(dir);
    }
    // Writes the bytes to a new file in the test folder and records it for removal. The fopen
    // result is used unchecked.
    std::string file(const char *name, const std::string &bytes) {
        std::string path = std::string(dir) + "/" + name;
        FILE *f = ::fopen(path.c_str(), "wb");
        ::fwrite(bytes.data(), 1, bytes.size(), f);
        ::fclose(f);
        files.push_back(path);
        return path;
    }

    char dir[32] = "/tmp/olm_options_XXXXXX";
    std::vector<std::string> files;
};

TEST_F(BoardOptionsSetUp, ChipIsInMemoryOrTheFileOfTheGivenBlocks) {
    BoardOptions o;
    ASSERT_EQ(o.parse("--nand-blocks=8"), Parsed::taken);
    std::string error;
    // With no --nand given, open_chip makes an in-memory chip of the block count set by
    // --nand-blocks.
    auto in_memory = o.open_chip(false, &error);
    ASSERT_NE(in_memory, nullptr);
    EXPECT_EQ(in_memory->blocks(), 8u);

    const std::string path = std::string(dir) + "/chip";
    // Recorded before the chip file exists, so TearDown removes the file that open_chip(true)
    // creates.
    files.push_back(path);
    const std::string arg = "--nand=" + path;
    ASSERT_EQ(o.parse(arg.c_str()), Parsed::taken);
    // Without permission to create, a missing file fails, and the error names the path.
    EXPECT_EQ(o.open_chip(false, &error), nullptr);
    EXPECT_NE(error.find(path), std::string::npos) << error;
    auto created = o.open_chip(true, &error);
    ASSERT_NE(created, nullptr) << error;
    EXPECT_EQ(created->blocks(), 8u);
}

TEST_F(BoardOptionsSetUp, PowerCutEndsTheRunOnlyWhenAskedFor) {
    BoardOptions o;
    std::string error;
    auto chip = o.open_chip(false, &error);
    // Without the option, arming does nothing, so the erase succeeds.
    o.arm_power_cut(*chip);
    EXPECT_EQ(chip->erase_block(0), NandChip::Status::OK);
    ASSERT_EQ(o.parse("--nand-power-cut=1"), Parsed::taken);
    o.arm_power_cut(*chip);
    // With a count of 1, one operation still passes. EXPECT_EXIT runs the next erase in a child
    // process, so exit 67 and the "power cut" message end only that child.
    EXPECT_EQ(chip->erase_block(1), NandChip::Status::OK);
    EXPECT_EXIT(chip->erase_block(2), ::testing::ExitedWithCode(EXIT_POWER_CUT), "power cut");
}

TEST_F(BoardOptionsSetUp, RamLoadsAreMadeInOrderEachOnceAndStopAtTheFirstFault) {
    const std::string one = file("one", "11111111"), two = file("two", "22");
    const std::string args[] = {"--ram-load=0x80100000," + one, "--ram-load=0x80100004," + two,
                                "--ram-load=bad", "--ram-load=0x80100000," + two};
    BoardOptions o;
    ASSERT_EQ(o.parse(args[0].c_str()), Parsed::taken);
    ASSERT_EQ(o.parse(args[1].c_str()), Parsed::taken);
    std::string error;
    ASSERT_TRUE(o.load_ram(&error)) << error;
    char *ram = static_cast<char *>(olm::phys_to_virt(0x80100000));
    // Loads are made in order and a later one overlays an earlier one: "22" at +4 over "11111111"
    // gives "11112211".
    EXPECT_EQ(std::string(ram, 8), "11112211");
    // Loads made are not made again.
    std::memset(ram, 'x', 8);
    ASSERT_TRUE(o.load_ram(&error)) << error;
    // Both loads were already made, so they are skipped and the 'x' fill survives.
    EXPECT_EQ(std::string(ram, 8), "xxxxxxxx");
    ASSERT_EQ(o.parse(args[2].c_str()), Parsed::taken);
    ASSERT_EQ(o.parse(args[3].c_str()), Parsed::taken);
    // "bad" fails with that message, and the load after it (which would write "22" at the start)
    // is never made.
    EXPECT_FALSE(o.load_ram(&error));
    EXPECT_EQ(error, "not ADDR,FILE: bad");
    EXPECT_EQ(std::string(ram, 8), "xxxxxxxx");
}

} // namespace
