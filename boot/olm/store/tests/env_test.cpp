// Environment variables: the name table, reading, setting and deleting by
// name, the codec digits and the snapshot.
#include <cstring>
#include <span>

#include "store/tests/store_fixture.h"
#include "store/env_names.h"
#include "store/vrex_format.h"

namespace store_test {
namespace {

using namespace olm;

// The built-in table, in its order, without its terminator.
const std::span<const EnvBuiltinName> builtin(env_builtin_names, ENV_BUILTIN_NAMES);

// Fixture for the environment tests: each test starts from StoreTest's store, with EnvInit already
// run and the console read once, so the console checks in a test see only the output that test
// causes.
class Env : public StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        EnvInit();
        console();
    }

    // A new start on the same chip: flash contents stay, so EnvInit has to rebuild the name table
    // and the variables from what the earlier start stored.
    void restart() {
        chip->power_on();
        EnvInit();
    }
};

TEST_F(Env, FirstStartWritesTheBuiltInNameTableAndLaterStartsReadIt) {
    make_chip(16, 2, 8);
    EnvInit();
    // A name table is written only when none is stored, and the console announces that write.
    EXPECT_EQ(console(), "<write new VREX3-Nametable>\r\n");
    std::vector<std::pair<uint32_t, std::string>> rows;
    for (const auto &b : builtin)
        rows.push_back({b.id, b.name});
    EXPECT_EQ(get(ENV_NAMETABLE_ID), name_table_value(rows));
    // The table in memory follows the built-in order row for row and ends with a row whose id is
    // 0.
    for (size_t i = 0; i < ENV_BUILTIN_NAMES; i++) {
        EXPECT_EQ(env_name_table[i].id, builtin[i].id);
        EXPECT_STREQ(env_name_table[i].name, builtin[i].name);
    }
    EXPECT_EQ(env_name_table[ENV_BUILTIN_NAMES].id, 0u);
    // The second start must program nothing and print nothing, because the stored table is read
    // rather than written again.
    uint64_t programs = chip->counters().programs;
    restart();
    EXPECT_EQ(console(), "");
    EXPECT_EQ(chip->counters().programs, programs);
    EXPECT_EQ(name_to_id("wlan_ssid"), 0x1C8);
}

// Each built-in name gets its own value, "v-" plus the name, so a read that lands on the wrong id
// shows up after the restart.
TEST_F(Env, EveryBuiltInNameCanBeSetAndReadAlsoAfterARestart) {
    for (const auto &b : builtin) {
        EXPECT_EQ(name_to_id(b.name), int(b.id)) << b.name;
        ASSERT_EQ(sys_setenv(b.name, (std::string("v-") + b.name).c_str()), 0) << b.name;
    }
    restart();
    for (const auto &b : builtin) {
        const char *v = sys_getenv(b.name);
        ASSERT_NE(v, nullptr) << b.name;
        EXPECT_EQ(std::string(v), std::string("v-") + b.name);
    }
}

// Only the first byte must match exactly. For example, "HWREVISION" resolves to 0x100 but
// "hwrevision" does not, and "aUTOLOAD" resolves to 0x181 but "Autoload" does not. Prefixes such
// as "mtd" and the empty name resolve to nothing.
TEST_F(Env, NamesMatchIgnoringCaseButNotInTheirFirstByte) {
    struct {
        const char *name;
        int id;
    } cases[] = {
        {"HWREVISION", 0x100},
        {"hwrevision", -1},
        {"Autoload", -1},
        {"aUTOLOAD", 0x181},
        {"KESTRIN-VERSION", -1},
        {"kESTRIN-VERSION", 0x1FD},
        {"radiocal", 0x1B8},
        {"wlan_ssid", 0x1C8},
        {"@n", 0x1FE},
        {"nothing", -1},
        {"", -1},
        {"mtd", -1},
        {"mtd16", -1},
        {"bb10", -1},
    };
    for (const auto &c : cases)
        EXPECT_EQ(name_to_id(c.name), c.id) << c.name;
}

// The 63- and 64-character names are not in the table, so all four names fail on every call with
// -1 or null, and nothing is printed.
TEST_F(Env, UnknownNamesAndNamesOfSixtyFourCharactersAreRefusedQuietly) {
    std::string long63(63, 'a'), long64(64, 'a'), long200(200, 'k');
    for (const std::string &name : {std::string("unknown"), long63, long64, long200}) {
        EXPECT_EQ(name_to_id(name.c_str()), -1);
        EXPECT_EQ(sys_getenv(name.c_str()), nullptr);
        EXPECT_EQ(sys_setenv(name.c_str(), "x"), -1);
        EXPECT_EQ(sys_unsetenv(name.c_str()), -1);
    }
    EXPECT_EQ(console(), "");
}

// This stored table replaces the built-in one. Rows with id 0 and names of 64 bytes are dropped.
// Empty names, 63-byte names and names that differ only in case are kept as separate rows.
TEST_F(Env, StoredTableInAnyOrderWithOverlongAndEmptyNamesIsReadWhole) {
    std::string n63(63, 'q'), n64(64, 'r');
    std::vector<std::pair<uint32_t, std::string>> rows = {
        {0x300, "zeta"}, {0x301, "Alpha"}, {0x302, n64},    {0x303, "alpha"},    {0x304, ""},
        {0, "zero"},     {0x305, n63},     {0x306, "beta"}, {0x4004, "toohigh"},
    };
    ASSERT_EQ(put(ENV_NAMETABLE_ID, name_table_value(rows)), 0);
    restart();
    EXPECT_EQ(console(), "");
    EXPECT_EQ(name_to_id("zeta"), 0x300);
    EXPECT_EQ(name_to_id("Alpha"), 0x301);
    EXPECT_EQ(name_to_id("alpha"), 0x303);
    EXPECT_EQ(name_to_id(n63.c_str()), 0x305);
    EXPECT_EQ(name_to_id(n64.c_str()), -1);
    EXPECT_EQ(name_to_id("beta"), 0x306);
    EXPECT_EQ(name_to_id("zero"), -1);
    EXPECT_EQ(name_to_id("autoload"), -1); // only the stored table counts
    // IDs beyond the variables cannot be read or written by name.
    EXPECT_EQ(name_to_id("toohigh"), 0x4004);
    EXPECT_EQ(sys_setenv("toohigh", "x"), -1);
    EXPECT_EQ(sys_getenv("toohigh"), nullptr);
    ASSERT_EQ(sys_setenv("beta", "b"), 0);
    EXPECT_STREQ(sys_getenv("beta"), "b");
}

TEST_F(Env, StoredTableCutInsideARecordKeepsTheRecordsBefore) {
    std::string v = name_table_value({{0x300, "first"}, {0x301, "second"}});
    // The explicit length of 7 keeps the embedded zero bytes; without it the string would end at
    // the first NUL.
    v += std::string("\x00\x00\x03\x02"
                     "thi",
                     7); // no NUL: damaged
    ASSERT_EQ(put(ENV_NAMETABLE_ID, v), 0);
    restart();
    EXPECT_EQ(name_to_id("first"), 0x300);
    EXPECT_EQ(name_to_id("second"), 0x301);
    EXPECT_EQ(name_to_id("thi"), -1);
}

// The stored value includes its terminator, so "olm" takes 4 bytes. Setting a value equal to the
// stored one does not program the flash.
TEST_F(Env, ValueIsStoredWithItsNulAndSettingTheSameValueWritesNothing) {
    ASSERT_EQ(sys_setenv("prompt", "olm"), 0);
    EXPECT_EQ(get(0x190), std::string("olm\0", 4));
    uint64_t programs = chip->counters().programs;
    ASSERT_EQ(sys_setenv("prompt", "olm"), 0);
    EXPECT_EQ(chip->counters().programs, programs);
    // An empty value on an unset variable writes nothing either.
    ASSERT_EQ(sys_setenv("crash", ""), 0);
    EXPECT_EQ(chip->counters().programs, programs);
    EXPECT_EQ(sys_getenv("crash"), nullptr);
    ASSERT_EQ(sys_setenv("prompt", ""), 0);
    EXPECT_STREQ(sys_getenv("prompt"), "");
}

// A 40000-character value reads back as 32767 characters, which is one short of 32768.
TEST_F(Env, LongValueReadsBackCutToTheValueBuffer) {
    std::string v = text(40000, 5);
    ASSERT_EQ(sys_setenv("kernel_args", v.c_str()), 0);
    const char *got = sys_getenv("kernel_args");
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(std::strlen(got), 32767u);
    EXPECT_EQ(std::string(got), v.substr(0, 32767));
    // A new value equal to what fits the buffer is still a new value.
    std::string cut = v.substr(0, 32768);
    // The 32768-character prefix differs from the stored 40000-character value, so it is written.
    // The raw read then returns 32768 characters plus the NUL, which is 32769.
    ASSERT_EQ(sys_setenv("kernel_args", cut.c_str()), 0);
    olm::VrexReadState st{};
    std::vector<uint8_t> buf(50000);
    uint32_t n = uint32_t(buf.size()), total = 0;
    // Each read call fills up to n bytes. The loop stops on a nonzero return or when a call yields
    // 0 bytes, and it shrinks n to the space left in buf.
    while (olm::VREX3_NAND_Read(&olm::vrex_handle, &st, 0x1A0, buf.data() + total, &n) == 0 && n) {
        total += n;
        n = uint32_t(buf.size()) - total;
    }
    EXPECT_EQ(total, 32769u);
}

// env_name_at gives a name only for a row whose variable is set. After the unset, row 9 yields
// null while row 10 still yields its name. Rows 86 and 256 are null as well.
TEST_F(Env, UnsetVariableIsGoneAndSkippedByTheListing) {
    ASSERT_EQ(sys_setenv("annex", "B"), 0);
    ASSERT_EQ(sys_setenv("autoload", "yes"), 0);
    size_t annex_row = 9, autoload_row = 10;
    EXPECT_STREQ(env_name_at(uint32_t(annex_row)), "annex");
    ASSERT_EQ(sys_unsetenv("annex"), 0);
    EXPECT_EQ(sys_getenv("annex"), nullptr);
    EXPECT_EQ(env_name_at(uint32_t(annex_row)), nullptr);
    EXPECT_STREQ(env_name_at(uint32_t(autoload_row)), "autoload");
    EXPECT_EQ(env_name_at(86), nullptr);
    EXPECT_EQ(env_name_at(256), nullptr);
    restart();
    EXPECT_EQ(sys_getenv("annex"), nullptr);
    EXPECT_STREQ(sys_getenv("autoload"), "yes");
}

TEST_F(Env, RepeatedSetsOfOneVariableNeverFillTheStore) {
    // 2000 writes, with lengths cycling from 500 to 3499, only pass if the store reclaims the
    // space of old values.
    for (int i = 0; i < 2000; i++) {
        std::string v = text(500 + i % 3000, uint32_t(i));
        ASSERT_EQ(sys_setenv("firmware_info", v.c_str()), 0) << i;
        ASSERT_STREQ(sys_getenv("firmware_info"), v.c_str()) << i;
    }
    EXPECT_EQ(console().find("ERROR"), std::string::npos);
}

TEST_F(Env, WriteFailureIsReportedAndTheOldValueStays) {
    ASSERT_EQ(sys_setenv("country", "049"), 0);
    uint32_t next = 2 * NandChip::PAGES_PER_BLOCK + 3; // behind the name table and "049"
    chip->fail_program_page(next);
    console();
    // The failed program makes the set return -1 and print an error, while the read still returns
    // the value written before.
    EXPECT_EQ(sys_setenv("country", "033"), -1);
    EXPECT_NE(console().find("{sys_setenv} ERROR set country to 033"), std::string::npos);
    EXPECT_STREQ(sys_getenv("country"), "049");
}

TEST_F(Env, CodecDigitsAreOneNibblePerByte) {
    const std::string bytes("\x12\xAB\xF0\x09", 4);
    ASSERT_EQ(put(ENV_CODEC_ID, bytes), 0);
    char out[8];
    // An offset of 0 takes the low nibble of each byte (0x12, 0xAB, 0xF0, 0x09 give 2, B, 0, 9).
    // An offset of 4 takes the high nibbles, giving 1, A, F, 0.
    EXPECT_STREQ(env_codec_hex(out, sizeof out, 0), "2B09");
    EXPECT_STREQ(env_codec_hex(out, sizeof out, 4), "1AF0");
    EXPECT_EQ(env_codec_hex(out, 5, 0), nullptr); // bytes plus 2 do not fit
    EXPECT_NE(env_codec_hex(out, 6, 0), nullptr);
    // Read by id, the variable comes back as its raw bytes, not as digits.
    EXPECT_STREQ(env_read_id(ENV_CODEC_ID), "\x12\xAB\xF0\x09");
}

TEST_F(Env, SnapshotHoldsEverySetVariableCutToItsSlots) {
    ASSERT_EQ(sys_setenv("HWRevision", "236"), 0);
    std::string long_value = text(300, 1);
    ASSERT_EQ(sys_setenv("kernel_args", long_value.c_str()), 0);
    ASSERT_EQ(sys_setenv("wlan_ssid", "home"), 0);
    // The snapshot lists set variables in table order and cuts each value to 255 characters: the
    // 300-character kernel_args keeps its first 255. The pair after the last one has a null name
    // and a null value.
    EnvSnapshot *s = env_snapshot();
    ASSERT_NE(s->pairs[0].name, nullptr);
    EXPECT_STREQ(s->pairs[0].name, "HWRevision");
    EXPECT_STREQ(s->pairs[0].value, "236");
    EXPECT_STREQ(s->pairs[1].name, "kernel_args");
    EXPECT_EQ(std::string(s->pairs[1].value), long_value.substr(0, 255));
    EXPECT_STREQ(s->pairs[2].name, "wlan_ssid");
    EXPECT_STREQ(s->pairs[2].value, "home");
    EXPECT_EQ(s->pairs[3].name, nullptr);
    EXPECT_EQ(s->pairs[3].value, nullptr);
}

TEST_F(Env, WithoutANandDeviceNamesResolveAndNothingIsStored) {
    // With no device attached, names still resolve from the built-in table, but reads return null
    // and sets return -1.
    sim::nand_attach(nullptr);
    EnvInit();
    console();
    EXPECT_EQ(name_to_id("autoload"), 0x181);
    EXPECT_EQ(sys_getenv("autoload"), nullptr);
    EXPECT_EQ(sys_setenv("autoload", "yes"), -1);
}

} // namespace
} // namespace store_test
