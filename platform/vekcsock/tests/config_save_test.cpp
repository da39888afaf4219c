// Saving: the atomic replacement, the backup copy and its use on load, the
// save style, secrets that are never written in clear, and links, pipes and
// mounted files at the path.
#include <fcntl.h>
#include <sys/file.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "config_fixture.h"

using namespace testschema;
namespace fs = std::filesystem;

namespace {

// The names in a folder that begin with name.
std::vector<std::string> entries(const std::string &folder, const std::string &name) {
    std::vector<std::string> v;
    for (const auto &e : fs::directory_iterator(folder))
        if (e.path().filename().string().rfind(name, 0) == 0)
            v.push_back(e.path().filename().string());
    // Sorting makes comparisons with a list written in order independent of the folder's order. An
    // empty name matches every entry.
    std::sort(v.begin(), v.end());
    return v;
}

// A stand-in cipher: the stored form is the mark and the text reversed.
size_t g_decode_room_short = 0; // decode calls given less than the stored length + 1
int g_encode_calls = 0;

// The stored form is the mark "$$$$" followed by the text reversed, so "pass" becomes "$$$$ssap".
// It needs n + 5 bytes (mark, text, NUL) and returns null when given fewer, as a failing encoder
// would.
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

// Undoes fake_encode; a text without the mark is copied unchanged. Each call given less room than
// the stored length plus one is counted in g_decode_room_short, and the result is cut to size - 1
// bytes.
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

// Always returns null, standing for an encoder that cannot encode.
char *null_encode(const char *, char *, size_t) { return nullptr; }
// An encoder that hands the text back unchanged must not put it in the file.
char *clear_encode(const char *in, char *out, size_t size) {
    std::snprintf(out, size, "%s", in);
    return out;
}

} // namespace

// The save style is prepared here but not installed: a test that wants a backup and a version in
// the header calls config_setbstyle(&style) itself.
class ConfigSave : public ConfigFixture {
protected:
    void SetUp() override {
        ConfigFixture::SetUp();
        // Backup and version flags, with "usb" and 209 as they appear in the saved header "%config
        // 1 usb 209;".
        style = {CONFIG_BSTYLE_BACKUP | CONFIG_BSTYLE_VERSION,
                 0,
                 0,
                 "usb",
                 nullptr,
                 209,
                 nullptr,
                 nullptr};
        // Set here because the fixture's path is only known after its SetUp. The style points into
        // path's buffer, which lives as long as the test.
        style.path = path.c_str();
        g_decode_room_short = 0;
        g_encode_calls = 0;
    }
    int save_num(int num) {
        // A Main already in root is reused, so a loaded tree is saved with only num changed.
        Main *m = root.main ? root.main : new_main();
        m->num = num;
        return config_varsave(kSchema, path.c_str(), &root);
    }
    // Loads into a root of its own, leaving the fixture's root untouched. A negative load result
    // comes back as is and a missing main gives -1; a positive result still returns the number.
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
    EXPECT_EQ(entries(dir, "test.cfg"), (std::vector<std::string>{"test.cfg", "test.cfg.lock"}))
        << "no backup without a style, no temporary file; the lock file of its saves";
    // The lock file of the saves is an empty private regular file beside the saved file.
    ASSERT_EQ(lstat((path + ".lock").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, 0);
    // Without a style the header carries no name and no version.
    EXPECT_EQ(read(path).rfind("%config 1;\n", 0), 0u);
}

TEST_F(ConfigSave, UnwritableFolderFailsAndChangesNothing) {
    new_main();
    // Saving into a folder that does not exist fails with code 5.
    EXPECT_EQ(config_varsave(kSchema, (dir + "/missing/x.cfg").c_str(), &root), 5);
}

TEST_F(ConfigSave, StyleKeepsThePreviousFileAsBackupAndNamesItsVersion) {
    config_setbstyle(&style);
    ASSERT_EQ(save_num(1), 0);
    // The first save has no earlier file, so there is nothing to keep as a backup.
    EXPECT_FALSE(std::filesystem::exists(bak()));
    ASSERT_EQ(save_num(2), 0);
    ASSERT_EQ(save_num(3), 0);
    EXPECT_EQ(read(path).rfind("%config 1 usb 209;\n", 0), 0u);
    EXPECT_EQ(loaded_num(), 3);
    // Moving the backup over the file shows what it held: the file written by the save before the
    // last one.
    std::filesystem::rename(bak(), path);
    EXPECT_EQ(loaded_num(), 2) << "the backup holds the file before the last save";
    // The style belongs to its path: another file gets neither.
    std::string other = dir + "/other.cfg";
    ASSERT_EQ(config_varsave(kSchema, other.c_str(), &root), 0);
    ASSERT_EQ(config_varsave(kSchema, other.c_str(), &root), 0);
    EXPECT_FALSE(std::filesystem::exists(other + ".bak"));
    EXPECT_EQ(read(other).rfind("%config 1;\n", 0), 0u);
}

// One load of a file and its backup. result is what config_varload returns; num is the loaded
// number, or -1 when no main may be loaded.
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

// Every case whose value comes from the backup expects 0x10000. The backup holding a secret in
// clear expects 0x10001, its low bit matching the result 1 that converted loads give elsewhere in
// this file. When both files are missing or broken, or a broken file has no backup, other codes
// come back and nothing is loaded.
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

// The save writes the new file but leaves the good backup byte for byte; the broken file is not
// kept in its place.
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
    // With the version flag, a file of an older version (208 against the style's 209) loads with
    // result 1. The same version, a newer one, a header without a version or no header at all load
    // with 0.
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
    // Without the version flag even version 1 loads without conversion.
    style.flags = CONFIG_BSTYLE_BACKUP;
    write(path, "%config 1 usb 1;\nmain { }");
    EXPECT_EQ(config_varload(kSchema, path.c_str(), &root), 0)
        << "versions compared only with bit 1";
}

// ---- secrets ----

struct SecretCase {
    // A null encode means no encoder is installed. A null stored means the save must fail and the
    // file from before it must stay.
    const char *name;
    config_pwfunc encode;
    const char *value;
    int result;
    const char *stored; // in the file; NULL when the save fails
};

class ConfigSecret : public ConfigSave, public ::testing::WithParamInterface<SecretCase> {};

TEST_P(ConfigSecret, SecretIsWrittenInStoredFormOrNotAtAll) {
    const SecretCase &c = GetParam();
    // A first save without the secret gives the text that the failing cases must leave in place.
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
        // find("") would match at 0, so the absence check is made only for a non-empty value.
        if (*c.value) {
            EXPECT_EQ(after.find(c.value), std::string::npos);
        }
    }
    EXPECT_STREQ(root.main->secret, c.value) << "the value in memory is unchanged";
}

// A value already in stored form (beginning "$$$$") is written as is, with or without a working
// encoder. A clear value fails the save with 4 when there is no encoder, when it fails, or when it
// hands the text back unchanged.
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
    // SetUp removed any encoder, so a secret inside a list item fails the save with 4, just as one
    // in main does.
    EXPECT_EQ(config_varsave(kSchema, path.c_str(), &root), 4);
    config_set_pwfuncs(fake_encode, fake_decode);
    ASSERT_EQ(config_varsave(kSchema, path.c_str(), &root), 0);
    // "1234" reversed behind the mark.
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
    // The 300-character case stores 304 bytes, so the decoder needs at least 305 bytes of room;
    // g_decode_room_short shows it was given that every time. A text without the mark loads as
    // converted (1) and is kept as it stands.
    for (const auto &c : cases) {
        EXPECT_EQ(load_text("main { secret = \"" + c.stored + "\"; }"), c.result);
        EXPECT_EQ(std::string(root.main->secret), c.value);
    }
    EXPECT_EQ(g_decode_room_short, 0u);
}

TEST_F(ConfigSave, SecretInClearLoadsAsConvertedAndIsEncryptedByTheNextSave) {
    config_set_pwfuncs(fake_encode, fake_decode);
    // A secret found in clear loads as converted. The following save writes it encoded, so the
    // next load reports no conversion and decodes the same value.
    EXPECT_EQ(load_text("main { secret = \"legacy\"; }"), 1);
    EXPECT_STREQ(root.main->secret, "legacy");
    ASSERT_EQ(config_varsave(kSchema, path.c_str(), &root), 0);
    EXPECT_EQ(read(path).find("legacy"), std::string::npos);
    EXPECT_EQ(config_varload(kSchema, path.c_str(), &root), 0);
    EXPECT_STREQ(root.main->secret, "legacy");
}

TEST_F(ConfigSave, WithoutDecoderTheStoredTextIsTheValue) {
    // Without a decoder the stored text is the value, and the load reports no conversion.
    EXPECT_EQ(load_text("main { secret = \"$$$$ABC\"; }"), 0);
    EXPECT_STREQ(root.main->secret, "$$$$ABC");
}

// ---- what stands at the path ----

TEST_F(ConfigSave, ALinkStaysAndTheFileItLeadsToIsReplacedWithItsBackupBesideIt) {
    struct Case {
        const char *name;
        std::vector<std::pair<std::string, std::string>> links; // link, what it holds
        std::string file; // where the chain ends
        bool file_exists;
    };
    const std::string store = dir + "/store";
    // The relative link is resolved from the folder it lies in, and the chain goes path,
    // chain.cfg, store/real.cfg. The last case's link leads to a file that does not exist yet.
    const std::vector<Case> cases = {
        {"absolute, to another folder", {{path, store + "/real.cfg"}}, store + "/real.cfg", true},
        {"relative", {{path, "store/real.cfg"}}, store + "/real.cfg", true},
        {"a chain of two",
         {{path, "chain.cfg"}, {dir + "/chain.cfg", store + "/real.cfg"}},
         store + "/real.cfg",
         true},
        {"leading to nothing yet", {{path, store + "/new.cfg"}}, store + "/new.cfg", false},
    };
    config_setbstyle(&style);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        config_varfree(kSchema, &root); // a fresh start: nothing loaded from the old files
        // The store and all links are rebuilt for every case.
        fs::remove_all(store);
        fs::remove(path);
        fs::remove(dir + "/chain.cfg");
        fs::create_directory(store);
        if (c.file_exists)
            write(c.file, "main { num = 1; }");
        for (const auto &[link, to] : c.links)
            fs::create_symlink(to, link);
        if (c.file_exists) {
            EXPECT_EQ(loaded_num(), 1);
        }
        // Two saves, so that the second keeps the file of the first (num 2) as a backup beside the
        // real file.
        ASSERT_EQ(save_num(2), 0);
        ASSERT_EQ(save_num(3), 0);
        for (const auto &[link, to] : c.links) {
            ASSERT_TRUE(fs::is_symlink(link)) << link;
            EXPECT_EQ(fs::read_symlink(link), to);
        }
        EXPECT_EQ(loaded_num(), 3);
        EXPECT_NE(read(c.file).find("num = 3;"), std::string::npos);
        // The file at the end of the links is private after the save, wherever they lead.
        EXPECT_EQ(fs::status(c.file).permissions() & fs::perms::all,
                  fs::perms::owner_read | fs::perms::owner_write);
        EXPECT_NE(read(c.file + ".bak").find("num = 2;"), std::string::npos)
            << "the backup copy beside the file";
        // Only the link bears the name test.cfg* in this folder: no backup, lock file or temporary
        // file lands beside it.
        EXPECT_EQ(entries(dir, "test.cfg"), std::vector<std::string>{"test.cfg"});
        // A broken file loads from the backup beside it.
        write(c.file, "main {");
        EXPECT_EQ(config_varload(kSchema, path.c_str(), &root), CONFIG_FROM_BACKUP);
        EXPECT_EQ(root.main->num, 2);
    }
    fs::remove(path);
    // The two links lead to each other, so the path never reaches a file. The save fails with
    // CONFIG_OPEN and leaves the link in place.
    fs::create_symlink("loop.cfg", path);
    fs::create_symlink("test.cfg", dir + "/loop.cfg");
    EXPECT_EQ(save_num(4), CONFIG_OPEN) << "a chain without end";
    EXPECT_TRUE(fs::is_symlink(path));
}

// In a sticky folder that others may write, a link is followed only when it belongs to the caller
// or to the folder's owner. In a folder that is not sticky, or that others cannot write, any link
// is followed.
TEST_F(ConfigSave, ALinkInASharedFolderIsFollowedOnlyWhenTheKernelWouldFollowIt) {
    struct Case {
        const char *name;
        mode_t folder_mode;
        uid_t folder_owner, link_owner;
        bool followed;
    };
    // Only numbers distinct from the caller's id and from each other.
    constexpr uid_t kMe = 0, kOther = 65534, kFolderOwner = 65533;
    ASSERT_EQ(geteuid(), kMe) << "links of other users are made as root";
    const Case cases[] = {
        {"another user's link in a 1777 folder", 01777, kMe, kOther, false},
        {"another user's link in a 1777 folder of a third", 01777, kFolderOwner, kOther, false},
        {"the caller's own link in a 1777 folder", 01777, kMe, kMe, true},
        {"the caller's own link in a 1777 folder of another", 01777, kFolderOwner, kMe, true},
        {"the folder owner's link in a 1777 folder", 01777, kFolderOwner, kFolderOwner, true},
        {"another user's link in a folder that is not sticky", 0777, kMe, kOther, true},
        {"another user's link in a sticky folder others cannot write", 01775, kMe, kOther, true},
    };
    const std::string shared = dir + "/shared", link = shared + "/out.cfg";
    const std::string target = dir + "/private.cfg";
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(shared);
        // chmod then sets the sticky and world bits exactly, which mkdir's mode would not.
        ASSERT_EQ(mkdir(shared.c_str(), 0700), 0);
        ASSERT_EQ(chown(shared.c_str(), c.folder_owner, 0), 0);
        ASSERT_EQ(chmod(shared.c_str(), c.folder_mode), 0);
        write(target, "precious\n");
        // A known mode and inode, taken before the save, show afterwards whether the target was
        // written or replaced.
        ASSERT_EQ(chmod(target.c_str(), 0644), 0);
        struct stat before;
        ASSERT_EQ(stat(target.c_str(), &before), 0);
        ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
        // lchown changes the owner of the link itself, not that of the file it leads to.
        ASSERT_EQ(lchown(link.c_str(), c.link_owner, 0), 0);
        clogmod_test_log_clear();

        new_main()->num = 7;
        int rc = config_varsave(kSchema, link.c_str(), &root);
        EXPECT_TRUE(fs::is_symlink(link)) << "the link stays";
        struct stat after;
        ASSERT_EQ(stat(target.c_str(), &after), 0);
        if (c.followed) {
            EXPECT_EQ(rc, 0);
            EXPECT_NE(read(target).find("num = 7;"), std::string::npos);
        } else {
            EXPECT_EQ(rc, CONFIG_OPEN);
            EXPECT_EQ(read(target), "precious\n") << "the target untouched";
            EXPECT_EQ(after.st_ino, before.st_ino) << "not replaced";
            EXPECT_EQ(after.st_mode & 07777, 0644u);
            EXPECT_NE(clogmod_test_log().find(link + ": not saved: Permission denied"),
                      std::string::npos)
                << clogmod_test_log();
            EXPECT_EQ(entries(shared, "out.cfg"), std::vector<std::string>{"out.cfg"})
                << "nothing left beside the link";
        }
    }
    // A chain that passes through a foreign link there is refused too.
    fs::remove_all(shared);
    ASSERT_EQ(mkdir(shared.c_str(), 01777), 0);
    ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
    write(target, "precious\n");
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    ASSERT_EQ(lchown(link.c_str(), kOther, 0), 0);
    // A link in the private folder leads to the foreign link, so the chain still passes through
    // the shared folder and the save is refused.
    fs::create_symlink(link, path);
    EXPECT_EQ(config_varsave(kSchema, path.c_str(), &root), CONFIG_OPEN);
    EXPECT_EQ(read(target), "precious\n");
}

TEST_F(ConfigSave, AFolderLinkInASharedFolderIsFollowedOnlyWhenTheKernelWouldFollowIt) {
    struct Case {
        const char *name;
        const char *save_at; // "d" is the link in the shared folder
        const char *file; // where the link leads, below the folder behind it
        uid_t link_owner;
        bool followed;
    };
    constexpr uid_t kMe = 0, kOther = 65534;
    ASSERT_EQ(geteuid(), kMe) << "links of other users are made as root";
    // Relative paths are walked from the shared folder.
    const Case cases[] = {
        {"another user's link as the first name", "d/passwd", "passwd", kOther, false},
        {"another user's link as a middle name", "SHARED/d/sub/passwd", "sub/passwd", kOther,
         false},
        {"another user's link reached through the caller's", "MINE/d/passwd", "passwd", kOther,
         false},
        {"the caller's own link as the first name", "d/passwd", "passwd", kMe, true},
        {"the caller's own link as a middle name", "SHARED/d/sub/passwd", "sub/passwd", kMe, true},
    };
    // behind holds passwd and sub/passwd, and d in the shared folder leads to behind. mine is a
    // link of the caller's that leads to the shared folder.
    const std::string shared = dir + "/shared", behind = dir + "/behind", mine = dir + "/mine";
    const std::string cwd = fs::current_path();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(shared);
        fs::remove_all(behind);
        fs::remove(mine);
        ASSERT_EQ(mkdir(shared.c_str(), 01777), 0);
        ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
        ASSERT_EQ(mkdir(behind.c_str(), 0755), 0);
        ASSERT_EQ(mkdir((behind + "/sub").c_str(), 0755), 0);
        for (const char *f : {"/passwd", "/sub/passwd"}) {
            write(behind + f, "precious\n");
            ASSERT_EQ(chmod((behind + f).c_str(), 0644), 0);
        }
        const std::string link = shared + "/d";
        ASSERT_EQ(symlink(behind.c_str(), link.c_str()), 0);
        ASSERT_EQ(lchown(link.c_str(), c.link_owner, 0), 0);
        fs::create_symlink(shared, mine);
        std::string at = c.save_at;
        // The prefixes SHARED and MINE become absolute paths; other paths stay relative.
        if (at.rfind("SHARED", 0) == 0)
            at.replace(0, 6, shared);
        else if (at.rfind("MINE", 0) == 0)
            at.replace(0, 4, mine);
        const std::string file = behind + "/" + c.file;
        struct stat before;
        ASSERT_EQ(stat(file.c_str(), &before), 0);
        clogmod_test_log_clear();

        new_main()->num = 7;
        // A relative path is walked from the current folder, so the save runs inside the shared
        // folder. The old folder is restored before any check that could end the test.
        ASSERT_EQ(chdir(shared.c_str()), 0);
        const int rc = config_varsave(kSchema, at.c_str(), &root);
        ASSERT_EQ(chdir(cwd.c_str()), 0);
        EXPECT_TRUE(fs::is_symlink(link)) << "the link stays";
        if (c.followed) {
            EXPECT_EQ(rc, 0);
            EXPECT_NE(read(file).find("num = 7;"), std::string::npos);
            continue;
        }
        EXPECT_EQ(rc, CONFIG_OPEN);
        struct stat after;
        ASSERT_EQ(stat(file.c_str(), &after), 0);
        EXPECT_EQ(read(file), "precious\n") << "the target untouched";
        EXPECT_EQ(after.st_ino, before.st_ino) << "not replaced";
        // An empty name lists everything, so not even a temporary or lock file was made behind the
        // link.
        EXPECT_EQ(entries(behind, ""), (std::vector<std::string>{"passwd", "sub"}))
            << "nothing created behind the link";
        EXPECT_EQ(entries(behind + "/sub", ""), std::vector<std::string>{"passwd"});
        EXPECT_NE(clogmod_test_log().find(at + ": not saved: Permission denied"), std::string::npos)
            << clogmod_test_log();
    }
    fs::remove(mine);
}

namespace {

// A process of another user that holds an flock on what it opens at path
// (read-only, as any user can) until it is destroyed.
class Holder {
public:
    // Uses two pipes. The child writes one byte on ready saying whether it got the lock, then
    // waits on release until the parent closes its write end.
    Holder(const std::string &path, uid_t uid) {
        int ready[2];
        // If a pipe cannot be made, no child is started, pid_ stays -1 and held() is false.
        if (pipe(ready) != 0 || pipe(release_) != 0)
            return;
        // Buffered output is flushed so the child does not write it a second time.
        std::fflush(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            close(ready[0]);
            close(release_[1]); // its end comes with the test's
            char got = 'n';
            int fd = -1;
            // Groups are dropped first, then the group id, then the user id: once the user id is
            // dropped the process can no longer change the other two. O_NONBLOCK keeps the open of
            // a pipe from waiting for a writer.
            if (setgroups(0, nullptr) == 0 && setresgid(uid, uid, uid) == 0 &&
                setresuid(uid, uid, uid) == 0)
                fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            // LOCK_NB makes the child report at once instead of waiting for a lock someone else
            // holds.
            if (fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0)
                got = 'y';
            // The read loop ends only when every write end of release is closed, so the lock lasts
            // until the Holder is destroyed.
            if (::write(ready[1], &got, 1) == 1)
                while (::read(release_[0], &got, 1) > 0) {
                }
            _exit(0);
        }
        close(ready[1]);
        close(release_[0]);
        char got = 'n';
        // held_ needs both a started child and its 'y'.
        held_ = pid_ > 0 && ::read(ready[0], &got, 1) == 1 && got == 'y';
        close(ready[0]);
    }
    ~Holder() {
        // Closing the last write end ends the child's wait. waitpid reaps the child, so the lock
        // is gone once the destructor returns.
        close(release_[1]);
        if (pid_ > 0)
            waitpid(pid_, nullptr, 0);
    }
    bool held() const { return held_; }

private:
    int release_[2] = {-1, -1};
    pid_t pid_ = -1;
    bool held_ = false;
};

} // namespace

// The saves of a file lock a private file of the caller's beside it. What
// another user can open and hold does not stop them; what stands at the lock
// file's name and is not such a file is replaced, never trusted, followed or
// written.
TEST_F(ConfigSave, ASaveTrustsOnlyALockFileOfItsOwnThatNobodyElseCanHold) {
    constexpr uid_t kOther = 65534;
    ASSERT_EQ(geteuid(), 0u) << "files of other users are made as root";
    // Lets the other user reach the files in the folder.
    ASSERT_EQ(chmod(dir.c_str(), 0755), 0); // for the other user
    const std::string lock = path + ".lock", victim = dir + "/victim";
    struct Case {
        const char *name;
        std::function<void()> plant; // at lock
        std::string held; // what the other user locks ("" nothing)
        bool holds = false; // a folder holding a file: put aside whole
    };
    // own and others build the plant functions. mode is copied into each returned lambda because
    // the lambda outlives the call that made it; the paths are taken by reference from this test.
    auto own = [&](mode_t mode) {
        return [&, mode] {
            write(lock, "");
            ASSERT_EQ(chmod(lock.c_str(), mode), 0);
        };
    };
    auto others = [&](mode_t mode) {
        return [&, mode] {
            write(lock, "");
            ASSERT_EQ(chown(lock.c_str(), kOther, kOther), 0);
            ASSERT_EQ(chmod(lock.c_str(), mode), 0);
        };
    };
    // Where held is set, the other user holds a lock on that path throughout the save, and the
    // save must still go ahead. The links and the second name lead to victim, which must come out
    // unchanged.
    const std::vector<Case> cases = {
        {"the folder locked by another user", [] {}, dir},
        {"another user's lock file, locked by that user", others(0600), lock},
        {"another user's lock file open to all", others(0666), lock},
        {"the caller's own lock file that others may open", own(0644), lock},
        {"a link to a file elsewhere", [&] { fs::create_symlink(victim, lock); }, victim},
        {"a link to nothing", [&] { fs::create_symlink(dir + "/nothing", lock); }, ""},
        {"a second name of another file", [&] { fs::create_hard_link(victim, lock); }, victim},
        {"a pipe",
         [&] {
             ASSERT_EQ(mkfifo(lock.c_str(), 0600), 0);
             ASSERT_EQ(chmod(lock.c_str(), 0666), 0);
         },
         lock},
        {"an empty folder", [&] { fs::create_directory(lock); }, ""},
        {"a folder holding a file",
         [&] {
             fs::create_directory(lock);
             write(lock + "/kept", "kept\n");
         },
         "", true},
        {"another user's empty folder",
         [&] {
             fs::create_directory(lock);
             ASSERT_EQ(chown(lock.c_str(), kOther, kOther), 0);
         },
         ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(dir + "/nothing");
        write(victim, "precious\n");
        ASSERT_EQ(chmod(victim.c_str(), 0644), 0);
        struct stat before;
        ASSERT_EQ(stat(victim.c_str(), &before), 0);
        // A first save makes the file and its lock file. The lock file and anything an earlier
        // case put aside are then cleared before planting.
        ASSERT_EQ(save_num(1), 0);
        fs::remove_all(lock);
        for (const auto &e : fs::directory_iterator(dir))
            if (e.path().filename().string().rfind("test.cfg.lock.aside-", 0) == 0)
                fs::remove_all(e.path());
        c.plant();
        // The inode is read before the save, because a folder holding a file is put aside under
        // lock + ".aside-" + its inode number (inode 1234 gives test.cfg.lock.aside-1234/kept). If
        // nothing was planted, lstat fails and planted stays zeroed.
        struct stat planted {};
        lstat(lock.c_str(), &planted);
        std::optional<Holder> holder;
        if (!c.held.empty()) {
            holder.emplace(c.held, kOther);
            ASSERT_TRUE(holder->held()) << c.held;
        }
        clogmod_test_log_clear();
        EXPECT_EQ(save_num(2), 0) << clogmod_test_log();
        EXPECT_EQ(loaded_num(), 2);
        struct stat st;
        ASSERT_EQ(lstat(lock.c_str(), &st), 0);
        // Whatever was planted, a root-owned regular file with one name and mode 0600 stands at
        // the lock name afterwards.
        EXPECT_TRUE(S_ISREG(st.st_mode) && st.st_uid == 0 && st.st_nlink == 1 &&
                    (st.st_mode & 0777) == 0600)
            << "a private lock file in its place";
        const std::string kept = lock + ".aside-" + std::to_string(planted.st_ino) + "/kept";
        EXPECT_EQ(fs::exists(kept), c.holds);
        if (c.holds) {
            EXPECT_EQ(read(kept), "kept\n") << "what the folder held is kept aside";
        }
        struct stat after;
        ASSERT_EQ(stat(victim.c_str(), &after), 0);
        EXPECT_EQ(read(victim), "precious\n");
        EXPECT_EQ(after.st_ino, before.st_ino);
        // One name only: the second name was removed, not written through.
        EXPECT_EQ(after.st_nlink, 1u);
        EXPECT_FALSE(fs::exists(dir + "/nothing")) << "a link to nothing made nothing";
    }

    // A caller that may not remove another user's lock file (a sticky shared
    // folder) refuses to save, and says why.
    const std::string shared = dir + "/shared", out = shared + "/out.cfg";
    ASSERT_EQ(mkdir(shared.c_str(), 01777), 0);
    ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
    // There the caller locks a name of its own: what another user planted at
    // the common name does not stop it; what stands at its own name and
    // cannot be removed is refused, naming what and whose it is.
    constexpr uid_t kCaller = 65533;
    const std::string common = out + ".lock", mine = common + ".65533";
    struct Planted {
        std::string at;
        bool folder, holds;
        uid_t owner;
        const char *refusal; // "" saved
    };
    // Things at the common name belong to another user and do not stop the save. At the caller's
    // own name, a file or folder of another user, or a folder of root, cannot be removed by the
    // caller in that folder, so the save is refused.
    const std::vector<Planted> planted = {
        {common, false, false, kOther, ""},
        {common, true, true, kOther, ""},
        {mine, false, false, kOther, "(a file of user 65534)"},
        {mine, true, true, kOther, "(a folder of user 65534)"},
        {mine, true, false, 0, "(a folder of user 0)"},
    };
    for (const Planted &p : planted) {
        SCOPED_TRACE(p.at + (p.folder ? " folder" : " file") + " of " + std::to_string(p.owner));
        fs::remove_all(common);
        fs::remove_all(mine);
        fs::remove(out);
        if (p.folder) {
            ASSERT_EQ(mkdir(p.at.c_str(), 0755), 0);
            if (p.holds)
                write(p.at + "/kept", "kept\n");
        } else {
            write(p.at, "");
        }
        ASSERT_EQ(chown(p.at.c_str(), p.owner, p.owner), 0);
        const std::string refusal = std::string("out.cfg: not saved: its lock file ") +
                                    "out.cfg.lock.65533 " + p.refusal +
                                    " is not the caller's and cannot be replaced";
        new_main()->num = 3;
        std::fflush(nullptr);
        pid_t child = fork();
        // The save runs in a child under the caller's id. Exit 2 means the switch of ids failed, 0
        // means the expected outcome, and 1 anything else.
        if (child == 0) {
            if (setgroups(0, nullptr) != 0 || setresgid(kCaller, kCaller, kCaller) != 0 ||
                setresuid(kCaller, kCaller, kCaller) != 0)
                _exit(2);
            clogmod_test_log_clear();
            int rc = config_varsave(kSchema, out.c_str(), &root);
            // A refusal must return CONFIG_OPEN and log the exact message naming the kind and the
            // owner.
            if (*p.refusal)
                _exit(rc == CONFIG_OPEN && clogmod_test_log_contains(refusal.c_str()) ? 0 : 1);
            _exit(rc == 0 ? 0 : 1);
        }
        int status = -1;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << " " << refusal;
        // The file exists only when the save was not refused.
        EXPECT_EQ(fs::exists(out), !*p.refusal);
        struct stat left;
        ASSERT_EQ(lstat(p.at.c_str(), &left), 0);
        EXPECT_EQ(left.st_uid, p.owner) << "left as it was";
        if (p.holds) {
            EXPECT_EQ(read(p.at + "/kept"), "kept\n");
        }
    }
    fs::remove_all(common);
    fs::remove_all(mine);

    // The caller's own lock file, held by another save of it, keeps this
    // save out until its bound.
    fs::remove_all(lock);
    ASSERT_EQ(save_num(2), 0);
    clogmod_test_log_clear();
    // The test takes the lock itself, as another save of the same user would.
    int held = open(lock.c_str(), O_RDONLY);
    ASSERT_GE(held, 0);
    ASSERT_EQ(flock(held, LOCK_EX), 0);
    // The saver thread waits on the test clock, started at 0. rc holds -100 until the save
    // returns, and the loop keeps stepping the clock forward so the wait can reach its bound.
    csock_test_clock_install(0);
    std::atomic<int> rc{-100};
    std::thread saver([&] { rc = save_num(4); });
    while (rc == -100) {
        csock_test_clock_step(100'000'000);
        std::this_thread::yield();
    }
    saver.join();
    csock_test_clock_restore();
    close(held);
    EXPECT_EQ(rc, CONFIG_OPEN);
    EXPECT_TRUE(clogmod_test_log_contains("test.cfg: not saved: Connection timed out"))
        << clogmod_test_log();
    // The held lock kept the save out, so the file still holds 2.
    EXPECT_EQ(loaded_num(), 2);
}

TEST_F(ConfigSave, APipeAtThePathIsWrittenInPlaceAndAReaderWaitedForNoLongerThanItsTime) {
    config_setbstyle(&style);
    // A reader is opened first, without blocking, so the save's open for writing finds one.
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    int reader = open(path.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    ASSERT_EQ(save_num(5), 0);
    char buf[4096];
    // The whole text is small enough to arrive in a single read.
    ssize_t n = ::read(reader, buf, sizeof buf);
    close(reader);
    ASSERT_GT(n, 0);
    std::string got(buf, static_cast<size_t>(n));
    EXPECT_TRUE(got.starts_with("%config 1 usb 209;\nmain {\n")) << got;
    EXPECT_NE(got.find("num = 5;"), std::string::npos);
    EXPECT_TRUE(fs::is_fifo(path)) << "not replaced by a file";
    EXPECT_EQ(entries(dir, "test.cfg"), std::vector<std::string>{"test.cfg"})
        << "no backup copy, no temporary file";
    Root none{};
    // Loading from a pipe is refused.
    EXPECT_EQ(config_varload(kSchema, path.c_str(), &none), CONFIG_OPEN)
        << "a pipe is read by nobody";

    // Without a reader the save gives up once its time is over.
    csock_test_clock_install(0);
    std::atomic<int> rc{-100};
    // With no reader the save waits; stepping the clock lets it reach its bound and fail with
    // CONFIG_OPEN.
    std::thread saver([&] { rc = config_varsave(kSchema, path.c_str(), &root); });
    while (rc == -100) {
        csock_test_clock_step(100'000'000);
        std::this_thread::yield();
    }
    saver.join();
    csock_test_clock_restore();
    EXPECT_EQ(rc, CONFIG_OPEN);
}

TEST_F(ConfigSave, TemporaryFilesOfCutSavesGoAtTheNextSaveButNotOnesInUse) {
    config_setbstyle(&style);
    // Stale names are the file's or its backup's name plus "tmp" and exactly six letters or
    // digits. The kept ones miss that rule ("tmp-note" has a hyphen and five characters,
    // "tmpAb12Cde" seven, "tmpInUse" five) or belong to another file. The folder and the locked
    // file below match it and must stay all the same.
    const std::vector<std::string> stale = {"test.cfg.tmpAb12Cd", "test.cfg.bak.tmp000000"};
    const std::vector<std::string> kept = {"test.cfg.tmp-note", "test.cfg.tmpAb12Cde",
                                           "other.cfg.tmpAb12Cd", "test.cfg.tmpInUse"};
    for (const auto &f : stale)
        write(dir + "/" + f, "main { num = 9; }");
    for (const auto &f : kept)
        write(dir + "/" + f, "x");
    fs::create_directory(dir + "/test.cfg.tmpFolder");
    // A save in progress elsewhere holds its temporary file locked.
    write(dir + "/test.cfg.tmpLocked", "x");
    int held = open((dir + "/test.cfg.tmpLocked").c_str(), O_RDONLY);
    // The held lock stands for a save in progress, so that save's temporary file must survive.
    ASSERT_EQ(flock(held, LOCK_EX), 0);
    ASSERT_EQ(save_num(1), 0);
    close(held);
    for (const auto &f : stale)
        EXPECT_FALSE(fs::exists(dir + "/" + f)) << f;
    for (const auto &f : kept)
        EXPECT_TRUE(fs::exists(dir + "/" + f)) << f;
    EXPECT_TRUE(fs::exists(dir + "/test.cfg.tmpLocked"));
    EXPECT_TRUE(fs::is_directory(dir + "/test.cfg.tmpFolder"));
    EXPECT_EQ(loaded_num(), 1);
}

TEST_F(ConfigSave, AFileWithSecretsInClearIsNotKeptAsBackup) {
    config_setbstyle(&style);
    config_set_pwfuncs(fake_encode, fake_decode);
    // The file holds a pin in clear and may be read by others; the backup holds a secret in clear.
    write(path, "main { num = 1; items { pin = \"4711\"; } }");
    chmod(path.c_str(), 0644);
    write(bak(), "main { num = 0; secret = \"older\"; }");
    // The clear pin makes the load report conversion.
    ASSERT_EQ(config_varload(kSchema, path.c_str(), &root), CONFIG_CONVERTED);
    root.main->num = 2;
    ASSERT_EQ(config_varsave(kSchema, path.c_str(), &root), 0);
    // After the save neither the file nor its backup holds a clear secret. The backup is the new
    // encoded text, not the previous file, and both are private.
    for (const std::string &f : {path, bak()}) {
        SCOPED_TRACE(f);
        std::string text = read(f);
        EXPECT_EQ(text.find("4711"), std::string::npos) << text;
        EXPECT_EQ(text.find("older"), std::string::npos) << text;
        EXPECT_NE(text.find("pin = \"$$$$1174\";"), std::string::npos) << text;
        EXPECT_NE(text.find("num = 2;"), std::string::npos) << text;
        EXPECT_EQ(fs::status(f).permissions() & fs::perms::all,
                  fs::perms::owner_read | fs::perms::owner_write);
    }
    EXPECT_EQ(entries(dir, "test.cfg"),
              (std::vector<std::string>{"test.cfg", "test.cfg.bak", "test.cfg.lock"}));
    // Once stored encrypted, the file before the save is the backup again.
    root.main->num = 3;
    ASSERT_EQ(config_varsave(kSchema, path.c_str(), &root), 0);
    // With the file now stored encoded, the next save keeps the previous file (num 2) as its
    // backup.
    EXPECT_NE(read(bak()).find("num = 2;"), std::string::npos);
}

TEST_F(ConfigSave, ABackupThatRunsOutOfMemoryFailsTheLoad) {
    write(path, "main {");
    write(bak(), "main { text = \"from the backup\"; }");
    bool reached = false;
    // Arms a failure at the nth allocation from here, for n = 1, 2 and so on. While the failure
    // fires, the load must fail with CONFIG_NOMEM and leave no main. Once the failure is still
    // pending after the load, the load needed fewer than n allocations, so every one has been
    // tried, and the load must then succeed from the backup.
    for (unsigned long n = 1; n < 50 && !reached; ++n) {
        slab_test_fail_nth(n);
        int rc = config_varload(kSchema, path.c_str(), &root);
        reached = slab_test_fail_pending();
        slab_test_fail_nth(0);
        if (reached) {
            EXPECT_EQ(rc, CONFIG_FROM_BACKUP);
        } else {
            EXPECT_EQ(rc, CONFIG_NOMEM) << "the backup copy may be whole";
            EXPECT_EQ(root.main, nullptr);
        }
    }
    EXPECT_TRUE(reached);
}

TEST_F(ConfigSave, ASaveIsRefusedOnceAnotherChangedTheFileSinceItsLoad) {
    config_setbstyle(&style);
    // For between, nullptr leaves the file alone, "" removes it, and any other text replaces it.
    struct Case {
        const char *name;
        const char *file; // before the load (nullptr: none)
        const char *between; // written by another after the load (nullptr: nothing)
        int rc;
    };
    const std::vector<Case> cases = {
        {"unchanged", "main { num = 1; }", nullptr, 0},
        {"changed", "main { num = 1; }", "main { num = 7; }", CONFIG_OPEN},
        {"made by another", nullptr, "main { num = 7; }", CONFIG_OPEN},
        {"removed by another", "main { num = 1; }", "", CONFIG_OPEN},
        {"broken, loaded from the backup, unchanged", "main {", nullptr, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Freed so that root keeps nothing from the previous case's load.
        config_varfree(kSchema, &root);
        fs::remove(path);
        // The backup is there each time, so the broken case loads from it.
        write(bak(), "main { num = 0; }");
        if (c.file)
            write(path, c.file);
        // Its result is not checked. The save below is compared with the file as this load found
        // it.
        config_varload(kSchema, path.c_str(), &root);
        if (c.between && *c.between)
            write(path, c.between);
        else if (c.between)
            fs::remove(path);
        clogmod_test_log_clear();
        // Any change made by another after the load refuses the save: a new text, a file made
        // where there was none, or a removal.
        EXPECT_EQ(save_num(2), c.rc);
        if (c.rc) {
            EXPECT_TRUE(
                clogmod_test_log_contains("not saved: the file changed since it was loaded"))
                << clogmod_test_log();
            EXPECT_NE(loaded_num(), 2) << "what the other saved stays";
            continue;
        }
        EXPECT_EQ(loaded_num(), 2);
        // After its own save the next save from root is accepted as well, so a save also counts as
        // what root has last seen.
        EXPECT_EQ(save_num(3), 0) << "its own save is what it loaded now";
    }
    // Freed and loaded again, the root sees the other's change and saves.
    write(path, "main { num = 8; }");
    // Freed and loaded again, root takes the other's text as its starting point.
    config_varfree(kSchema, &root);
    ASSERT_EQ(config_varload(kSchema, path.c_str(), &root), 0);
    EXPECT_EQ(save_num(9), 0);
    EXPECT_EQ(loaded_num(), 9);
}
