// Loading the process's configuration: the fall-back from usb.cfg to its
// backup copy and the factory defaults (with the files opened, in order), the
// raw and availability loads, independent roots, the save of what differs from
// the factory defaults, and allocation failures through load and fix-up.
#include <portconf/usb_config.h>

#include <vekcsock/cstr.h>
#include <vekcsock/slab.h>
#include <vekcsock/vekcsock_test.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "cfg_files.h"

namespace {

using namespace cfgtest;

// The backup copy's path, usb.cfg's own path with ".bak" added; every fall-back from usb.cfg opens
// it second.
const std::string kBak = std::string(kUsbCfg) + ".bak";
// The factory file read when OEM is unset or empty.
const std::string kPlain = "/etc/default/usb.cfg";
// The factory file read when OEM is "acme"; its workgroup OEMX shows that the OEM folder was used.
const std::string kAcme = "/etc/default/acme/usb.cfg";
// Used both as an OEM value and as a real folder holding a factory file. If a load cut or overran
// the path, it would find "LONG" instead of failing with only usb.cfg and its backup opened.
const std::string kLongName(115, 'o'); // "/etc/default/" + 115 + "/usb.cfg" is 136 bytes

// Every source file gets its own workgroup, and the loader prints the workgroup, so the output
// tells which file a load read.
std::string host_with(const std::string &group) {
    return record("usbhost", "samba_server_workgroup = \"" + group + "\";");
}

enum class File { Good, Broken, Missing, Empty };

// rc and workgroup are the loader's two printed lines, with "-" when nothing was loaded; opened is
// the exact ordered list of paths the load opened.
struct FallbackCase {
    const char *name;
    File file;
    bool backup;
    std::optional<std::string> oem; // nullopt: unset
    int rc;
    std::string workgroup;
    std::vector<std::string> opened;
};

class Load : public ::testing::Test {
protected:
    // OEM picks the factory folder, so it is removed before every test to keep one test's value
    // out of the next.
    void SetUp() override {
        clear_paths();
        unsetenv("OEM");
    }
    void TearDown() override {
        // Empties the process's global configuration so the next test's load starts from nothing.
        free_usb_config();
        unsetenv("OEM");
    }
    // The factory files a misled load would find.
    static void factories() {
        put(kPlain, host_with("PLAIN"));
        put(kAcme, host_with("OEMX"));
        // Reached only if a too-long OEM name were put into the path anyway.
        put("/etc/default/" + kLongName + "/usb.cfg", host_with("LONG"));
        // Reached by the OEM value "acme/../other"; the load would find ESCAPE if a name with '/'
        // were let through.
        put("/etc/default/other/usb.cfg", host_with("ESCAPE"));
    }
    static void usb_file(File f, bool backup) {
        switch (f) {
        case File::Good: put(kUsbCfg, host_with("FLASH")); break;
        // A member with no value, which fails to parse.
        case File::Broken: put(kUsbCfg, "usbhost {\n samba_server_workgroup = ;\n}\n"); break;
        // Only a blank and a comment; the cases below treat this like a missing file.
        case File::Empty: put(kUsbCfg, " \n# nothing\n"); break;
        case File::Missing: break;
        }
        // The backup is written regardless of usb.cfg's state, so the cases cover a good file
        // beside a backup that must stay unread.
        if (backup)
            put(kBak, host_with("BACKUP"));
    }
};

} // namespace

TEST_F(Load, FallsBackToBackupThenFactoryFileNamedByOemOpeningFilesInOrder) {
    const std::string usb = kUsbCfg;
    // usb.cfg, then its backup: every case that leaves usb.cfg starts with these two opens.
    const std::vector<std::string> both = {usb, kBak};
    auto then = [&](std::vector<std::string> more) {
        std::vector<std::string> v = both;
        v.insert(v.end(), more.begin(), more.end());
        return v;
    };
    // A good usb.cfg opens nothing else, even beside a backup or with OEM set. A broken, missing
    // or empty file goes to the backup if one exists, else to the factory file. A bad OEM name
    // gives -1 without opening any factory path, while a missing OEM folder gives -1 after trying
    // its file and that file's backup.
    const std::vector<FallbackCase> cases = {
        {"good file", File::Good, false, std::nullopt, 0, "FLASH", {usb}},
        {"good file, backup present", File::Good, true, std::nullopt, 0, "FLASH", {usb}},
        {"good file, OEM set", File::Good, false, "acme", 0, "FLASH", {usb}},
        {"broken file, backup", File::Broken, true, std::nullopt, 0, "BACKUP", both},
        {"broken file, no backup", File::Broken, false, std::nullopt, 0, "PLAIN", then({kPlain})},
        {"missing file, backup", File::Missing, true, std::nullopt, 0, "BACKUP", both},
        {"missing file, no backup", File::Missing, false, std::nullopt, 0, "PLAIN", then({kPlain})},
        {"empty file, backup", File::Empty, true, std::nullopt, 0, "BACKUP", both},
        {"empty file, no backup", File::Empty, false, std::nullopt, 0, "PLAIN", then({kPlain})},
        {"OEM names a folder", File::Missing, false, "acme", 0, "OEMX", then({kAcme})},
        {"OEM names a folder, broken file", File::Broken, false, "acme", 0, "OEMX", then({kAcme})},
        {"OEM empty: the plain factory file", File::Missing, false, "", 0, "PLAIN", then({kPlain})},
        {"OEM names no folder: factory file and its backup missing", File::Missing, false,
         "nofolder", -1, "-",
         then({"/etc/default/nofolder/usb.cfg", "/etc/default/nofolder/usb.cfg.bak"})},
        {"OEM too long for the path: no factory file", File::Missing, false, kLongName, -1, "-",
         both},
        {"OEM with '/': no factory file", File::Missing, false, "acme/../other", -1, "-", both},
        {"OEM '.': no factory file", File::Missing, false, ".", -1, "-", both},
        {"OEM '..': no factory file", File::Missing, false, "..", -1, "-", both},
    };
    for (const FallbackCase &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case rebuilds its files from scratch, so no file from the previous case is left to
        // be found.
        clear_paths();
        factories();
        usb_file(c.file, c.backup);
        if (c.oem)
            setenv("OEM", c.oem->c_str(), 1);
        else
            unsetenv("OEM");
        // The load runs in a separate loader process that inherits OEM; t.paths holds the files it
        // opened, in order.
        Traced t = traced({PORTCONF_LOADER_PATH, "load"});
        EXPECT_EQ(t.result.out, "rc=" + std::to_string(c.rc) + "\nworkgroup=" + c.workgroup + "\n");
        EXPECT_EQ(t.paths, c.opened);
        // The loader exits 0 for any known command, so any other status means it crashed; its
        // stderr is shown.
        EXPECT_EQ(t.result.status, 0) << t.result.err;
    }
}

TEST_F(Load, RawLoadOpensOnlyTheFileAndItsBackupAndTellsHowItLoaded) {
    struct Case {
        const char *name;
        std::string file; // "" with missing: no file
        bool missing;
        bool backup;
        int rc;
        std::string workgroup;
        bool both_opened;
    };
    // A header with a different version line; the raw load converts it and reports 1.
    const std::string older = "%config 1 usb 100;\n" + host_with("OLDER");
    // rc 0 is read as is, 1 converted or taken from the backup, -2 nothing to read, and -1
    // unreadable with no backup.
    const std::vector<Case> cases = {
        {"good", host_with("FLASH"), false, false, 0, "FLASH", false},
        {"written by an older version: converted", older, false, false, 1, "OLDER", false},
        {"broken, read from the backup", "usbhost {", false, true, 1, "BACKUP", true},
        {"missing", "", true, false, -2, "-", true},
        {"empty", "", false, false, -2, "-", true},
        {"broken, no backup", "usbhost { x }", false, false, -1, "-", true},
        {"illegal value, no backup", "usbhost { readonly = 7; }", false, false, -1, "-", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        clear_paths();
        factories();
        // With OEM set, a raw load that fell back to factory defaults would print OEMX; the raw
        // load only ever opens usb.cfg and its backup.
        setenv("OEM", "acme", 1);
        if (!c.missing)
            put(kUsbCfg, c.file);
        if (c.backup)
            put(kBak, host_with("BACKUP"));
        Traced t = traced({PORTCONF_LOADER_PATH, "raw"});
        EXPECT_EQ(t.result.out, "rc=" + std::to_string(c.rc) + "\nworkgroup=" + c.workgroup + "\n");
        std::vector<std::string> want = {kUsbCfg};
        if (c.both_opened)
            want.push_back(kBak);
        EXPECT_EQ(t.paths, want);
    }
}

TEST_F(Load, AvailabilityIsOneUnlessTheFileIsEmptyOrMissingAndEmptiesTheConfiguration) {
    struct Case {
        const char *name;
        std::optional<std::string> file;
        int available;
    };
    const std::vector<Case> cases = {
        {"good", host_with("FLASH"), 1},
        {"broken", std::string("usbhost {"), 1},
        {"empty", std::string(""), 0},
        {"missing", std::nullopt, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        clear_paths();
        // The load runs before usb.cfg is written, so it fills the configuration from the factory
        // file and the check can then see it emptied.
        put(kPlain, host_with("PLAIN"));
        ASSERT_EQ(load_usb_config_without_localize(), 0);
        ASSERT_NE(PORTCONF_config.usbhost, nullptr);
        if (c.file)
            put(kUsbCfg, *c.file);
        // Only presence and non-empty content count, so a file that fails to parse still gives 1.
        EXPECT_EQ(isfileavailable_usb_config(), c.available);
        // A value-initialised root: every pointer and number of the global must be zero after the
        // call.
        const PORTCONF_root empty{};
        EXPECT_EQ(std::memcmp(&PORTCONF_config, &empty, sizeof empty), 0)
            << "the configuration is empty afterwards";
    }
}

TEST_F(Load, IndependentRootsLoadSaveAndFreeWithoutFixUp) {
    put("/var/tmp/a.cfg", host_with("A") + record("nasdb", "nasdb_autostart = yes;"));
    PORTCONF_root *root = varload_usb_config("/var/tmp/a.cfg");
    ASSERT_NE(root, nullptr);
    EXPECT_STREQ(root->usbhost->samba_server_workgroup, "A");
    // A version of 0 and no media record show that varload skips the fix-up that the process's own
    // load does.
    EXPECT_EQ(root->usbhost->usbhost_version, 0u) << "no fix-up";
    EXPECT_EQ(root->media, nullptr) << "no fix-up";
    ASSERT_NE(root->nasdb, nullptr);
    EXPECT_EQ(varsave_usb_config("/var/tmp/b.cfg", root), 0);
    // A null path or a null root is refused with -1 before anything is written.
    EXPECT_EQ(varsave_usb_config(nullptr, root), -1);
    EXPECT_EQ(varsave_usb_config("/var/tmp/b.cfg", nullptr), -1);
    EXPECT_EQ(varfree_usb_config(root), 0);
    EXPECT_EQ(varfree_usb_config(nullptr), 0);
    // Loading the saved copy checks that the save round-trips the workgroup.
    PORTCONF_root *again = varload_usb_config("/var/tmp/b.cfg");
    ASSERT_NE(again, nullptr);
    EXPECT_STREQ(again->usbhost->samba_server_workgroup, "A");
    varfree_usb_config(again);

    put("/var/tmp/broken.cfg", "usbhost {");
    put("/var/tmp/empty.cfg", "");
    // A file that fails to parse, an empty file and a missing file all give a null root.
    for (const char *path : {"/var/tmp/broken.cfg", "/var/tmp/empty.cfg", "/var/tmp/none.cfg"})
        EXPECT_EQ(varload_usb_config(path), nullptr) << path;
    EXPECT_EQ(varload_usb_config(nullptr), nullptr);
}

TEST_F(Load, SaveWritesTheFileWithItsBackupAndFailsWhereItCannotWrite) {
    put(kPlain, host_with("PLAIN"));
    // Loaded from the factory file, since no usb.cfg exists yet.
    ASSERT_EQ(load_usb_config_without_localize(), 0);
    EXPECT_EQ(save_usb_config(), 0);
    std::string first = read(kUsbCfg);
    EXPECT_TRUE(first.starts_with("%config 1 usb 209;\n")) << first;
    EXPECT_NE(first.find("samba_server_workgroup = \"PLAIN\";"), std::string::npos);
    // The first save created usb.cfg, so this second one has a previous file to keep as its
    // backup.
    EXPECT_EQ(save_usb_config(), 0);
    EXPECT_TRUE(exists(kBak)) << "the previous file is kept as backup copy";
    // A folder in the file's place cannot be replaced.
    std::filesystem::remove(kUsbCfg);
    // A directory at usb.cfg's path makes the save fail with -1.
    std::filesystem::create_directory(kUsbCfg);
    EXPECT_EQ(save_usb_config(), -1);
    std::filesystem::remove(kUsbCfg);
}

TEST_F(Load, DiffSaveWritesOnlyMembersThatDifferFromTheFactoryDefaults) {
    // The factory file sets a webdavclient member too, so both records have something to compare.
    put(kPlain, host_with("PLAIN") + record("webdavclient", "cache_files = 300;"));
    ASSERT_EQ(load_usb_config_without_localize(), 0);
    const std::string target = "/var/tmp/diff.cfg";
    // With flags 0 only members that differ are written; right after loading the factory defaults
    // nothing differs, so only the header remains.
    EXPECT_EQ(usb_config_save_diff_to_factorydefaults(target.c_str(), 0, 0), 0);
    EXPECT_EQ(read(target), "%config 1;\n") << "equal to the factory defaults: no member";
    // With all records on, each record is written as an empty block, still with no assignment.
    EXPECT_EQ(usb_config_save_diff_to_factorydefaults(target.c_str(), CONFIG_DIFF_ALL_RECORDS, 0),
              0);
    EXPECT_EQ(read(target).find(" = "), std::string::npos) << "empty blocks only: " << read(target);

    // Changing the live configuration makes exactly one member differ.
    ASSERT_EQ(str___set_text(&PORTCONF_config.usbhost->samba_server_workgroup, "CHANGED", "test",
                             __LINE__),
              0);
    EXPECT_EQ(usb_config_save_diff_to_factorydefaults(target.c_str(), 0, 0), 0);
    EXPECT_EQ(read(target), "%config 1;\nusbhost {\n\tsamba_server_workgroup = \"CHANGED\";\n}\n");

    // ".." is refused as a folder name, so there are no defaults to compare against and the diff
    // save fails.
    setenv("OEM", "..", 1);
    EXPECT_EQ(usb_config_save_diff_to_factorydefaults(target.c_str(), 0, 0), -1)
        << "OEM names no folder";
    unsetenv("OEM");
    std::remove(kPlain.c_str());
    EXPECT_EQ(usb_config_save_diff_to_factorydefaults(target.c_str(), 0, 0), -1)
        << "no factory defaults";
}

// Every allocation in turn fails once, through load and fix-up: a load that
// runs out of memory gives -1 with nothing loaded (never the factory defaults
// in place of the file), and no save follows from it; a fix-up that could not
// make a root record ends there, a user without memory for an access entry
// keeps no UserID, and nothing leaks.
TEST_F(Load, AnAllocationFailingAtEachStepFailsTheLoadOrLoadsTheFileAndLeaksNothing) {
    // Version 2 with users and an ACL folder gives the fix-up work: raising the version to 4,
    // creating records, and giving users IDs and access entries.
    const std::string file =
        host_with("F") + record("usbhost", "usbhost_version = 2; users_enabled = yes;\n"
                                           "users { name = \"a\"; password = \"pw\"; }\n"
                                           "users { name = \"b\"; }\n"
                                           "acl_directories { path = \"/x\"; }");
    // From usb.cfg, the factory file holds PLAIN, so a load that fell back to defaults after a
    // failure shows up.
    for (bool with_file : {true, false}) {
        SCOPED_TRACE(with_file ? "from usb.cfg" : "from the factory defaults");
        // Allocations live before the run; each pass must return to this count after freeing.
        long baseline = slab_test_live_count(nullptr);
        unsigned long n = 1;
        // The n-th allocation fails; n grows until a pass makes fewer than n allocations.
        for (; n < 5000; ++n) {
            SCOPED_TRACE("allocation " + std::to_string(n));
            clear_paths();
            put(kPlain, with_file ? host_with("PLAIN") : file);
            if (with_file)
                put(kUsbCfg, file);
            slab_test_fail_nth(n);
            int rc = load_usb_config_without_localize();
            // A failure still pending was never reached: the whole load ran with fewer
            // allocations, so every failure point has been tried.
            bool reached = !slab_test_fail_pending();
            // Turned off before checks, saves and frees, so only the load meets the failure.
            slab_test_fail_nth(0);
            if (!reached) {
                EXPECT_EQ(rc, 0);
                free_usb_config();
                break;
            }
            const PORTCONF_root &r = PORTCONF_config;
            if (rc == -1) {
                const PORTCONF_root empty{};
                EXPECT_EQ(std::memcmp(&r, &empty, sizeof empty), 0) << "nothing loaded";
                EXPECT_EQ(save_usb_config(), -1) << "no save follows a failed load";
                if (with_file) {
                    EXPECT_EQ(read(kUsbCfg), file) << "the file stays as it was";
                } else {
                    EXPECT_FALSE(exists(kUsbCfg));
                }
            } else {
                ASSERT_EQ(rc, 0);
                ASSERT_NE(r.usbhost, nullptr);
                EXPECT_STREQ(r.usbhost->samba_server_workgroup, "F")
                    << "the file, never the factory defaults in its place";
                // The fix-up created all three records; only then may the version have been raised
                // to 4.
                bool complete = r.media && r.webdavclient && r.internalflash;
                if (complete) {
                    EXPECT_EQ(r.usbhost->usbhost_version, 4u);
                } else {
                    EXPECT_LE(r.usbhost->usbhost_version, 2u)
                        << "a fix-up without its records ends there";
                }
                // Counts users holding a UserID and the access entries under the ACL folder "/";
                // the two must be equal.
                size_t with_id = 0, entries = 0;
                for (auto *u = r.usbhost->users; u; u = u->next)
                    with_id += u->UserID != 0;
                for (auto *d = r.usbhost->acl_directories; d; d = d->next)
                    if (d->path && std::string(d->path) == "/")
                        for (auto *a = d->access; a; a = a->next)
                            ++entries;
                EXPECT_EQ(with_id, entries) << "a UserID exactly with its access entry";
            }
            free_usb_config();
            EXPECT_EQ(slab_test_live_count(nullptr), baseline) << "nothing leaks";
        }
        // More than ten allocations were tried, and the loop ended because the load finished, not
        // because it reached the cap.
        EXPECT_GT(n, 10u);
        EXPECT_LT(n, 5000u);
    }
}
