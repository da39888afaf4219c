// Saving: the atomic replacement, the backup copy and its use on load, the
// save style, and secrets that are never written in clear.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>

#include "config_fixture.h"

using namespace testschema;

namespace {

// A stand-in cipher: the stored form is the mark and the text reversed.
size_t g_decode_room_short = 0; // decode calls given less than the stored length + 1
int g_encode_calls = 0;

char *fake_encode(const char *in, char *out, size_t size) {
    ++g_encode_calls;
    size_t n = std::strlen(in);
    if (size < n + 5)
        return nullptr;
    std::string s = "$$$$" + std::string(in);
    std::reverse(s.begin() + 4, s.end());
    std::memcpy(out, s.c_str(), s.size() + 1);
    return out;
}

char *fake_decode(const char *in, char *out, size_t size) {
    size_t n = std::strlen(in);
    if (size < n + 1)
        ++g_decode_room_short;
    std::string s = in;
    if (s.rfind("$$$$", 0) == 0)
        std::reverse(s.begin() + 4, s.end()), s.erase(0, 4);
    s.resize(std::min(s.size(), size - 1));
    std::memcpy(out, s.c_str(), s.size() + 1);
    return out;
}

char *null_encode(const char *, char *, size_t) { return nullptr; }
// An encoder that hands the text back unchanged must not put it in the file.
char *clear_encode(const char *in, char *out, size_t size) {
    std::snprintf(out, size, "%s", in);
    return out;
}

} // namespace

class ConfigSave : public ConfigFixture {
protected:
    void SetUp() override {
        ConfigFixture::SetUp();
        style = {CONFIG_BSTYLE_BACKUP | CONFIG_BSTYLE_VERSION,
                 0,
                 0,
                 "usb",
                 nullptr,
                 209,
                 nullptr,
                 nullptr};
        style.path = path.c_str();
        g_decode_room_short = 0;
        g_encode_calls = 0;
    }
    int save_num(int num) {
        Main *m = root.main ? root.main : new_main();
        m->num = num;
        return config_varsave(kSchema, path.c_str(), &root);
    }
    int loaded_num() {
        Root r{};
        int rc = config_varload(kSchema, path.c_str(), &r);
        int num = r.main ? r.main->num : -1;
        config_varfree(kSchema, &r);
        return rc < 0 ? rc : num;
    }
    std::string bak() const { return path + ".bak"; }
    config_bstyle style{};
};

TEST_F(ConfigSave, FileIsPrivateAndNoTemporaryFileStays) {
    ASSERT_EQ(save_num(1), 0);
    ASSERT_EQ(save_num(2), 0);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    size_t files = 0;
    for (const auto &e : std::filesystem::directory_iterator(dir))
        files += e.path().filename().string().rfind("test.cfg", 0) == 0;
    EXPECT_EQ(files, 1u) << "no backup without a style, no temporary file";
    EXPECT_EQ(read(path).rfind("%config 1;\n", 0), 0u);
}

TEST_F(ConfigSave, UnwritableFolderFailsAndChangesNothing) {
    new_main();
    EXPECT_EQ(config_varsave(kSchema, (dir + "/missing/x.cfg").c_str(), &root), 5);
}

TEST_F(ConfigSave, StyleKeepsThePreviousFileAsBackupAndNamesItsVersion) {
    config_setbstyle(&style);
    ASSERT_EQ(save_num(1), 0);
    EXPECT_FALSE(std::filesystem::exists(bak()));
    ASSERT_EQ(save_num(2), 0);
    ASSERT_EQ(save_num(3), 0);
    EXPECT_EQ(read(path).rfind("%config 1 usb 209;\n", 0), 0u);
    EXPECT_EQ(loaded_num(), 3);
    std::filesystem::rename(bak(), path);
    EXPECT_EQ(loaded_num(), 2) << "the backup holds the file before the last save";
    // The style belongs to its path: another file gets neither.
    std::string other = dir + "/other.cfg";
    ASSERT_EQ(config_varsave(kSchema, other.c_str(), &root), 0);
    ASSERT_EQ(config_varsave(kSchema, other.c_str(), &root), 0);
    EXPECT_FALSE(std::filesystem::exists(other + ".bak"));
    EXPECT_EQ(read(other).rfind("%config 1;\n", 0), 0u);
}

struct BackupCase {
    const char *name;
    const char *primary; // NULL: missing
    const char *backup; // NULL: missing
    int result;
    int num;
};

class ConfigBackup : public ConfigSave, public ::testing::WithParamInterface<BackupCase> {};

TEST_P(ConfigBackup, BrokenOrMissingFileLoadsFromTheBackup) {
    const BackupCase &c = GetParam();
    if (c.primary)
        write(path, c.primary);
    if (c.backup)
        write(bak(), c.backup);
    EXPECT_EQ(config_varload(kSchema, path.c_str(), &root), c.result);
    if (c.num < 0) {
        EXPECT_EQ(root.main, nullptr);
    } else {
        EXPECT_EQ(root.main->num, c.num);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ConfigBackup,
    ::testing::Values(BackupCase{"good_file", "main { num = 1; }", "main { num = 2; }", 0, 1},
                      BackupCase{"missing_file", nullptr, "main { num = 2; }", 0x10000, 2},
                      BackupCase{"empty_file", "", "main { num = 2; }", 0x10000, 2},
                      BackupCase{"cut_file", "main { num = 1;", "main { num = 2; }", 0x10000, 2},
                      BackupCase{"bad_value", "main { num = z; }", "main { num = 2; }", 0x10000, 2},
                      BackupCase{"converted_backup", nullptr, "main { secret = \"x\"; num = 2; }",
                                 0x10001, 2},
                      BackupCase{"both_missing", nullptr, nullptr, 5, -1},
                      BackupCase{"both_broken", "main {", "}", 6, -1},
                      BackupCase{"no_backup", "main { num = }", nullptr, 3, -1}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(ConfigSave, BrokenFileNeverReplacesAGoodBackup) {
    config_setbstyle(&style);
    write(path, "main { num = 1");
    write(bak(), "main { num = 2; }");
    ASSERT_EQ(save_num(3), 0);
    EXPECT_EQ(loaded_num(), 3);
    EXPECT_EQ(read(bak()), "main { num = 2; }");
}

TEST_F(ConfigSave, OlderVersionLoadsAsConverted) {
    config_setbstyle(&style);
    struct {
        const char *header;
        int result;
    } cases[] = {{"%config 1 usb 208;", 1},
                 {"%config 1 usb 209;", 0},
                 {"%config 1 usb 210;", 0},
                 {"%config 1;", 0},
                 {"", 0}};
    for (const auto &c : cases) {
        write(path, std::string(c.header) + "\nmain { }");
        EXPECT_EQ(config_varload(kSchema, path.c_str(), &root), c.result) << c.header;
    }
    style.flags = CONFIG_BSTYLE_BACKUP;
    write(path, "%config 1 usb 1;\nmain { }");
    EXPECT_EQ(config_varload(kSchema, path.c_str(), &root), 0)
        << "versions compared only with bit 1";
}

// ---- secrets ----

struct SecretCase {
    const char *name;
    config_pwfunc encode;
    const char *value;
    int result;
    const char *stored; // in the file; NULL when the save fails
};

class ConfigSecret : public ConfigSave, public ::testing::WithParamInterface<SecretCase> {};

TEST_P(ConfigSecret, SecretIsWrittenInStoredFormOrNotAtAll) {
    const SecretCase &c = GetParam();
    ASSERT_EQ(save_num(1), 0);
    std::string before = read(path);
    set(&root.main->secret, c.value);
    config_set_pwfuncs(c.encode, nullptr);
    EXPECT_EQ(config_varsave(kSchema, path.c_str(), &root), c.result);
    std::string after = read(path);
    if (c.stored) {
        EXPECT_NE(after.find(std::string("secret = \"") + c.stored + "\";"), std::string::npos)
            << after;
    } else {
        EXPECT_EQ(after, before) << "the old file stays";
        if (*c.value) {
            EXPECT_EQ(after.find(c.value), std::string::npos);
        }
    }
    EXPECT_STREQ(root.main->secret, c.value) << "the value in memory is unchanged";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ConfigSecret,
    ::testing::Values(
        SecretCase{"encoded", fake_encode, "pass", 0, "$$$$ssap"},
        SecretCase{"empty_needs_no_encoder", nullptr, "", 0, ""},
        SecretCase{"stored_form_without_encoder", nullptr, "$$$$XYZ", 0, "$$$$XYZ"},
        SecretCase{"stored_form_when_encoder_fails", null_encode, "$$$$XYZ", 0, "$$$$XYZ"},
        SecretCase{"clear_without_encoder", nullptr, "pass", 4, nullptr},
        SecretCase{"clear_when_encoder_fails", null_encode, "pass", 4, nullptr},
        SecretCase{"clear_when_encoder_gives_clear", clear_encode, "pass", 4, nullptr}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(ConfigSave, SecretsInListsAreEncodedToo) {
    Main *m = new_main();
    set(&add_item(m, "a")->pin, "1234");
    EXPECT_EQ(config_varsave(kSchema, path.c_str(), &root), 4);
    config_set_pwfuncs(fake_encode, fake_decode);
    ASSERT_EQ(config_varsave(kSchema, path.c_str(), &root), 0);
    EXPECT_NE(read(path).find("pin = \"$$$$4321\";"), std::string::npos);
    Root back{};
    ASSERT_EQ(config_varload(kSchema, path.c_str(), &back), 0);
    EXPECT_STREQ(back.main->items->pin, "1234");
    config_varfree(kSchema, &back);
}

TEST_F(ConfigSave, DecoderGetsRoomForTheWholeStoredText) {
    config_set_pwfuncs(fake_encode, fake_decode);
    std::string longer(300, 'q');
    struct {
        std::string stored;
        std::string value;
        int result;
    } cases[] = {{"$$$$terces", "secret", 0}, {"$$$$" + longer, longer, 0}, {"plain", "plain", 1}};
    for (const auto &c : cases) {
        EXPECT_EQ(load_text("main { secret = \"" + c.stored + "\"; }"), c.result);
        EXPECT_EQ(std::string(root.main->secret), c.value);
    }
    EXPECT_EQ(g_decode_room_short, 0u);
}

TEST_F(ConfigSave, SecretInClearLoadsAsConvertedAndIsEncryptedByTheNextSave) {
    config_set_pwfuncs(fake_encode, fake_decode);
    EXPECT_EQ(load_text("main { secret = \"legacy\"; }"), 1);
    EXPECT_STREQ(root.main->secret, "legacy");
    ASSERT_EQ(config_varsave(kSchema, path.c_str(), &root), 0);
    EXPECT_EQ(read(path).find("legacy"), std::string::npos);
    EXPECT_EQ(config_varload(kSchema, path.c_str(), &root), 0);
    EXPECT_STREQ(root.main->secret, "legacy");
}

TEST_F(ConfigSave, WithoutDecoderTheStoredTextIsTheValue) {
    EXPECT_EQ(load_text("main { secret = \"$$$$ABC\"; }"), 0);
    EXPECT_STREQ(root.main->secret, "$$$$ABC");
}
