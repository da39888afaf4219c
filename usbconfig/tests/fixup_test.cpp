// The fix-up of a loaded configuration, case by case: each configuration is
// loaded (and fixed up) and saved by a child process, the saved file is
// checked, and a second load of it changes nothing more.
#include <portconf/usb_config.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "cfg_files.h"

namespace {

using namespace cfgtest;
using Root = PORTCONF_root;

// One scenario: the hubenv text, the usb.cfg text, a check run on the root read back from the
// first saved file, and whether the second load is allowed to change it further.
struct Case {
    const char *name;
    std::string board; // the hubenv fixture
    std::string file; // usb.cfg
    std::function<void(const Root &)> check;
    bool second_changes = false; // users whose UserIDs wait for the next load
};

// Wraps the given members in a record named usbhost, using record() from cfg_files.h.
std::string host(const std::string &members) { return record("usbhost", members); }

// Builds one users block, with more placed after the name. For example, user("a", "UserID = 80;")
// gives users { name = "a"; UserID = 80; }.
std::string user(const std::string &name, const std::string &more = "") {
    return "users { name = \"" + name + "\"; " + more + " }\n";
}

// Walks the users list and skips entries without a name. When no user matches, it adds a non-fatal
// failure and returns nullptr. Requires r.usbhost to be set.
const PORTCONF_storage_user *find_user(const Root &r, const std::string &name) {
    for (auto *u = r.usbhost->users; u; u = u->next)
        if (u->name && name == u->name)
            return u;
    ADD_FAILURE() << "no user " << name;
    return nullptr;
}

// Returns the first directory with that exact path, or nullptr without any failure, because
// several cases expect "/" to be absent.
const PORTCONF_acl_directory *find_dir(const Root &r, const std::string &path) {
    for (auto *d = r.usbhost->acl_directories; d; d = d->next)
        if (d->path && path == d->path)
            return d;
    return nullptr;
}

// Looks only at the entries of "/". Returns nullptr when there is no "/" or no entry for the
// UserID.
const PORTCONF_acl_access *find_access(const Root &r, unsigned uid) {
    const PORTCONF_acl_directory *d = find_dir(r, "/");
    for (auto *a = d ? d->access : nullptr; a; a = a->next)
        if (a->UserID == uid)
            return a;
    return nullptr;
}

// Counts 0 when "/" does not exist.
size_t root_entries(const Root &r) {
    size_t n = 0;
    const PORTCONF_acl_directory *d = find_dir(r, "/");
    for (auto *a = d ? d->access : nullptr; a; a = a->next)
        ++n;
    return n;
}

// UserIDs in list order; a user without a UserID shows up as 0.
std::vector<unsigned> ids(const Root &r) {
    std::vector<unsigned> v;
    for (auto *u = r.usbhost->users; u; u = u->next)
        v.push_back(u->UserID);
    return v;
}

// Access bits of an entry: local read, local write, internet read, internet write.
std::vector<int> bits(const PORTCONF_acl_access *a) {
    // A missing entry gives an empty vector, so the comparison fails instead of dereferencing
    // null.
    if (!a)
        return {};
    return {a->local_read, a->local_write, a->internet_read, a->internet_write};
}

// Users holding the given UserIDs, then the named users without one.
std::string holders(unsigned from, unsigned to) {
    std::string s;
    // Appended, not "text" + std::string: g++ 12 takes that for an
    // overlapping copy (-Wrestrict) once it is inlined.
    for (unsigned i = from; i <= to; ++i) {
        // For example, holders(80, 82) yields users h80, h81 and h82, holding UserIDs 80, 81 and
        // 82.
        const std::string n = std::to_string(i);
        s += user(std::string("h").append(n), std::string("UserID = ").append(n).append(";"));
    }
    return s;
}

// Without this line, users start switched off; the case at 182 shows the first load then assigns
// no UserIDs.
const std::string kUsers = "users_enabled = yes;\n";
// Marks the current version, so the version step at 282 leaves spin-down alone in every other
// case.
const std::string kV4 = "usbhost_version = 4;\n";

std::vector<Case> cases() {
    return {
        {"missing root records are made with their defaults, nasdb stays missing", "", host(kV4),
         [](const Root &r) {
             ASSERT_NE(r.media, nullptr);
             ASSERT_NE(r.webdavclient, nullptr);
             ASSERT_NE(r.internalflash, nullptr);
             EXPECT_EQ(r.nasdb, nullptr);
             // The defaults of a newly made media record include the server switched on.
             EXPECT_EQ(r.media->media_server_enabled, 1);
             EXPECT_STREQ(r.webdavclient->host_url, "");
             EXPECT_EQ(r.internalflash->converted, 0);
         }},
        {"a file without usbhost gets one", "", record("nasdb", "nasdb_autostart = yes;"),
         [](const Root &r) {
             ASSERT_NE(r.usbhost, nullptr);
             // A newly made usbhost gets the default workgroup, and the existing nasdb record is
             // kept.
             EXPECT_STREQ(r.usbhost->samba_server_workgroup, "WORKGROUP");
             ASSERT_NE(r.nasdb, nullptr);
             EXPECT_EQ(r.nasdb->nasdb_autostart, 1);
         }},
        {"file sharing without the SAMBA feature is switched off", "feature LUMO\n",
         host(kV4 + "samba_server_enabled = yes;"),
         [](const Root &r) { EXPECT_EQ(r.usbhost->samba_server_enabled, 0); }},
        {"file sharing with the SAMBA feature stays on", "feature SAMBA\n",
         host(kV4 + "samba_server_enabled = yes;"),
         [](const Root &r) { EXPECT_EQ(r.usbhost->samba_server_enabled, 1); }},
        {"a workgroup of 16 characters is cut to 15", "",
         host(kV4 + "samba_server_workgroup = \"ABCDEFGHIJKLMNOP\";"),
         [](const Root &r) { EXPECT_STREQ(r.usbhost->samba_server_workgroup, "ABCDEFGHIJKLMNO"); }},
        {"a workgroup of 15 characters stays", "",
         host(kV4 + "samba_server_workgroup = \"ABCDEFGHIJKLMNO\";"),
         [](const Root &r) { EXPECT_STREQ(r.usbhost->samba_server_workgroup, "ABCDEFGHIJKLMNO"); }},
        {"the cut counts characters: 15 umlauts of two bytes stay, the 16th goes", "",
         host(kV4 + "samba_server_workgroup = \"ÄÖÜäöüßÄÖÜäöüßÄÖ\";"),
         [](const Root &r) { EXPECT_STREQ(r.usbhost->samba_server_workgroup, "ÄÖÜäöüßÄÖÜäöüßÄ"); }},
        {"the cut never splits a character of four bytes", "",
         host(kV4 + "samba_server_workgroup = \"abcdefghijklmn\xF0\x9F\x98\x80xyz\";"),
         [](const Root &r) {
             // Fourteen single-byte characters plus one four-byte character make 15. The cut falls
             // after the whole character, so xyz goes.
             EXPECT_STREQ(r.usbhost->samba_server_workgroup, "abcdefghijklmn\xF0\x9F\x98\x80");
         }},
        {"bytes that start no character count one each", "",
         host(kV4 + "samba_server_workgroup = \"\\xFF\\xFF\\xFF\\xFF\\xFF\\xFF\\xFF\\xFF"
                    "\\xFF\\xFF\\xFF\\xFF\\xFF\\xFF\\xC3\\xA4\\xA4\";"),
         [](const Root &r) {
             EXPECT_STREQ(r.usbhost->samba_server_workgroup,
                          "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xC3\xA4");
         }},
        {"USB remoting without the LUMO feature is switched off", "feature SAMBA\n",
         host(kV4 + "lumo_enabled = yes;"),
         [](const Root &r) { EXPECT_EQ(r.usbhost->lumo_enabled, 0); }},
        {"USB remoting with the LUMO feature stays on", "feature LUMO\n",
         host(kV4 + "lumo_enabled = yes;"),
         [](const Root &r) { EXPECT_EQ(r.usbhost->lumo_enabled, 1); }},
        {"cache of 100 files with 64 MiB of RAM: 500", "ramsize 64\n", host(kV4),
         [](const Root &r) { EXPECT_EQ(r.webdavclient->cache_files, 500u); }},
        {"cache of 100 files with 128 MiB of RAM: 2000", "ramsize 128\n", host(kV4),
         [](const Root &r) { EXPECT_EQ(r.webdavclient->cache_files, 2000u); }},
        {"cache of 100 files with 512 MiB of RAM stays", "ramsize 512\n", host(kV4),
         [](const Root &r) { EXPECT_EQ(r.webdavclient->cache_files, 100u); }},
        {"cache of 300 files with 128 MiB of RAM stays", "ramsize 128\n",
         host(kV4) + record("webdavclient", "cache_files = 300;"),
         [](const Root &r) { EXPECT_EQ(r.webdavclient->cache_files, 300u); }},
        {"the former online-storage address is replaced by the current one", "ramsize 512\n",
         host(kV4) + record("webdavclient", "host_url = \"http://webdav.tarvo-online.example/\";"),
         [](const Root &r) {
             // Only that one former address is rewritten; the other address in the next case stays
             // as given.
             EXPECT_STREQ(r.webdavclient->host_url, "https://webdav.tarvo-online.example/");
         }},
        {"another online-storage address stays", "ramsize 512\n",
         host(kV4) + record("webdavclient", "host_url = \"http://dav.example.org/\";"),
         [](const Root &r) { EXPECT_STREQ(r.webdavclient->host_url, "http://dav.example.org/"); }},
        {"with the RAMDISK feature internal memory is switched on and converted",
         "feature RAMDISK\n", host(kV4),
         [](const Root &r) {
             EXPECT_EQ(r.internalflash->enabled, 1);
             // Switching internal memory on happens only together with marking it converted. A
             // record already converted is left alone, as the next case shows.
             EXPECT_EQ(r.internalflash->converted, 1);
         }},
        {"converted internal memory stays as it is", "feature RAMDISK\n",
         host(kV4) + record("internalflash", "converted = yes; enabled = no;"),
         [](const Root &r) { EXPECT_EQ(r.internalflash->enabled, 0); }},
        {"without the RAMDISK feature internal memory stays off", "", host(kV4),
         [](const Root &r) {
             EXPECT_EQ(r.internalflash->enabled, 0);
             EXPECT_EQ(r.internalflash->converted, 0);
         }},
        {"users switched off are switched on; their UserIDs wait for the next load", "",
         host(kV4 + user("a") + user("b")),
         [](const Root &r) {
             // The first load only switches users on. UserIDs and "/" entries come at the second
             // load, which the test checks gives 80 and 81.
             EXPECT_EQ(r.usbhost->users_enabled, 1);
             EXPECT_EQ(ids(r), (std::vector<unsigned>{0, 0}));
             EXPECT_EQ(r.usbhost->acl_directories, nullptr);
         },
         true},
        {"two users without UserID get 80 and 81", "", host(kV4 + kUsers + user("a") + user("b")),
         [](const Root &r) {
             // Free UserIDs are handed out from 80 upward in list order, and each gets an entry on
             // "/".
             EXPECT_EQ(ids(r), (std::vector<unsigned>{80, 81}));
             EXPECT_NE(find_access(r, 80), nullptr);
             EXPECT_NE(find_access(r, 81), nullptr);
             EXPECT_EQ(root_entries(r), 2u);
         }},
        {"a holder of 80 moves them to 81 and 82", "",
         host(kV4 + kUsers + user("a") + user("b") + user("c", "UserID = 80;")),
         [](const Root &r) {
             // c already holds 80, so a and b take the next free ones, 81 and 82. The list order
             // a, b, c is kept.
             EXPECT_EQ(ids(r), (std::vector<unsigned>{81, 82, 80}));
             // Entries are made only for users given a UserID in this load, so c, who already held
             // one, gets none.
             EXPECT_EQ(find_access(r, 80), nullptr) << "a holder's entries are its own";
         }},
        {"after 99 comes 1", "", host(kV4 + kUsers + holders(80, 99) + user("a") + user("b")),
         [](const Root &r) {
             // 80 to 99 are held, so the search wraps from 99 to 1 and hands out 1 and 2.
             EXPECT_EQ(find_user(r, "a")->UserID, 1u);
             EXPECT_EQ(find_user(r, "b")->UserID, 2u);
         }},
        {"all 99 taken: the user keeps no UserID and no entry, the fix-up goes on", "",
         host("usbhost_version = 2;\n" + kUsers + holders(1, 99) + user("a", "password = \"p\";")),
         [](const Root &r) {
             // With 1 to 99 held, a stays at 0. The later steps still run: the password copy
             // happens and the version goes from 2 to 4.
             EXPECT_EQ(find_user(r, "a")->UserID, 0u);
             EXPECT_EQ(r.usbhost->acl_directories, nullptr);
             EXPECT_STREQ(find_user(r, "a")->internet_password, "p");
             EXPECT_EQ(r.usbhost->usbhost_version, 4u);
         }},
        {"access entry: local write off, internet on, internet write needs local write", "",
         host(kV4 + kUsers +
              user("a", "write_access_from_local = no; access_from_internet = yes; "
                        "write_access_from_internet = yes;")),
         [](const Root &r) {
             // Bits are local read, local write, internet read, internet write. Internet write is
             // cleared because local write is off, even though it was asked for.
             EXPECT_EQ(bits(find_access(r, 80)), (std::vector<int>{1, 0, 1, 0}));
         }},
        {"access entry: everything allowed", "", host(kV4 + kUsers + user("a")),
         [](const Root &r) {
             // A user with no access fields gets every bit set.
             EXPECT_EQ(bits(find_access(r, 80)), (std::vector<int>{1, 1, 1, 1}));
         }},
        {"access entry: internet write needs internet access", "",
         host(kV4 + kUsers + user("a", "access_from_internet = no;")),
         [](const Root &r) {
             // Local write stays on, but internet write follows internet access and is cleared.
             EXPECT_EQ(bits(find_access(r, 80)), (std::vector<int>{1, 1, 0, 0}));
         }},
        {"access entry: local only, read-only", "",
         host(kV4 + kUsers + user("a", "write_access_from_local = no; access_from_internet = no;")),
         [](const Root &r) {
             EXPECT_EQ(bits(find_access(r, 80)), (std::vector<int>{1, 0, 0, 0}));
         }},
        {"an entry already on \"/\" for the UserID is updated and keeps its local reading", "",
         host(kV4 + kUsers + user("a") +
              "acl_directories { path = \"/\"; access { UserID = 3; }\n"
              " access { UserID = 80; local_read = no; } }\n"),
         [](const Root &r) {
             // The existing entry for 80 is updated in place. Its local_read = no survives while
             // the other bits come from the user, and the entry for UserID 3 stays, giving 2
             // entries.
             EXPECT_EQ(bits(find_access(r, 80)), (std::vector<int>{0, 1, 1, 1}));
             EXPECT_EQ(root_entries(r), 2u);
         }},
        {"a new \"/\" comes after the last directory, a new entry first in its list", "",
         host(kV4 + kUsers + user("a") + user("b") +
              "acl_directories { path = \"/music\"; access { UserID = 3; } }\n"),
         [](const Root &r) {
             // The new "/" is appended after "/music". The entries for 80 and then 81 are each put
             // at the head of its list, so 81 comes first.
             auto *first = r.usbhost->acl_directories;
             ASSERT_NE(first, nullptr);
             EXPECT_STREQ(first->path, "/music");
             ASSERT_NE(first->next, nullptr);
             EXPECT_STREQ(first->next->path, "/");
             ASSERT_NE(first->next->access, nullptr);
             EXPECT_EQ(first->next->access->UserID, 81u);
         }},
        {"a user without internet password gets a copy of its password", "",
         host(kV4 + kUsers + user("a", "password = \"secret\";") +
              user("b", "password = \"x\"; internet_password = \"y\";") + user("c")),
         [](const Root &r) {
             // The password is copied only when no internet password is set: b keeps its own, and
             // c, with neither, gets an empty one.
             EXPECT_STREQ(find_user(r, "a")->internet_password, "secret");
             EXPECT_STREQ(find_user(r, "b")->internet_password, "y");
             EXPECT_STREQ(find_user(r, "c")->internet_password, "") << "no password: empty";
         }},
        {"empty names of the media server and the share get their defaults", "",
         host(kV4 + "tarvonas_share = \"\";") + record("media", "media_server_name = \"\";"),
         [](const Root &r) {
             // Empty names are treated like missing ones, as the next case shows.
             EXPECT_STREQ(r.media->media_server_name, "Vek Tarvo!Mediaserver");
             EXPECT_STREQ(r.usbhost->tarvonas_share, "Tarvo.NAS");
         }},
        {"missing names of the media server and the share get their defaults", "", host(kV4),
         [](const Root &r) {
             EXPECT_STREQ(r.media->media_server_name, "Vek Tarvo!Mediaserver");
             EXPECT_STREQ(r.usbhost->tarvonas_share, "Tarvo.NAS");
         }},
        {"names that are set stay", "",
         host(kV4 + "tarvonas_share = \"Share\";") + record("media", "media_server_name = \"M\";"),
         [](const Root &r) {
             EXPECT_STREQ(r.media->media_server_name, "M");
             EXPECT_STREQ(r.usbhost->tarvonas_share, "Share");
         }},
        {"version 2 without spin-down becomes 4 with spin-down after 600 s", "",
         host("usbhost_version = 2; spindown_enabled = no; spindown_time = 30;"),
         [](const Root &r) {
             // Below version 4, spin-down that was off is switched on with 600 s, replacing the 30
             // s given.
             EXPECT_EQ(r.usbhost->usbhost_version, 4u);
             EXPECT_EQ(r.usbhost->spindown_enabled, 1);
             EXPECT_EQ(r.usbhost->spindown_time, 600);
         }},
        {"version 3 with spin-down keeps its time", "",
         host("usbhost_version = 3; spindown_enabled = yes; spindown_time = 30;"),
         [](const Root &r) {
             // Spin-down that was already on keeps its time while the version is still raised to
             // 4.
             EXPECT_EQ(r.usbhost->usbhost_version, 4u);
             EXPECT_EQ(r.usbhost->spindown_time, 30);
         }},
        {"version 5 without spin-down stays", "",
         host("usbhost_version = 5; spindown_enabled = no;"),
         [](const Root &r) {
             // Versions above 4 are left untouched by this step.
             EXPECT_EQ(r.usbhost->usbhost_version, 5u);
             EXPECT_EQ(r.usbhost->spindown_enabled, 0);
         }},
    };
}

struct Loaded {
    // Zero-initialised so every pointer in the root is null until PORTCONF_varload fills it; the
    // destructor frees whatever the load allocated when the object leaves scope.
    Root root{};
    ~Loaded() { PORTCONF_varfree(&root); }
};

// Hard-linked to usb.cfg after the first save, so it keeps that result only if the second save
// puts a new file at usb.cfg rather than writing into the linked one. The test relies on this when
// a case expects the second load to differ.
constexpr const char *kFirst = "/var/flash/first.cfg";

// Two loads with fix-up, each saved, in a child process, which starts with the
// UserID candidate of a new process (this one never fixes up): the first
// result is kept as kFirst, the second is usb.cfg.
void load_and_save_twice() {
    testproc::Process child = testproc::Process::fork([] {
        // Each round loads with fix-up, saves, then frees. The second round therefore starts from
        // exactly what the first round saved.
        for (int round = 0; round < 2; ++round) {
            if (load_usb_config_without_localize() != 0)
                return 1;
            if (save_usb_config() != 0)
                return 2;
            free_usb_config();
            // The link is made after the save has finished writing usb.cfg. link fails if kFirst
            // already exists, so each case needs it gone before this runs.
            if (round == 0 && link(kUsbCfg, kFirst) != 0)
                return 3;
        }
        return 0;
    });
    ASSERT_TRUE(child.started()) << child.error();
    // The child's exit code tells which step stopped it: 1 for a load, 2 for a save, 3 for the
    // link.
    ASSERT_EQ(child.wait(), 0) << "1: a load failed, 2: a save failed, 3: no copy";
}

void read_back(const char *path, Loaded &into) {
    // Only the low 16 bits of the load result are checked, and they must be 0 or 1; the upper bits
    // are ignored.
    ASSERT_LE(PORTCONF_varload(path, &into.root) & 0xFFFF, 1) << path;
}

} // namespace

TEST(Fixup, EachStepAndEdgeCaseHoldsOnTheSavedFileAndASecondFixUpChangesNothing) {
    // All cases run in one test. SCOPED_TRACE tags every failure with the case's name, and the
    // fixture files are rewritten from scratch for each case.
    for (const Case &c : cases()) {
        SCOPED_TRACE(c.name);
        clear_paths();
        put(kHubenv, c.board);
        put(kUsbCfg, c.file);
        load_and_save_twice();
        // Both roots are destroyed, and so freed, at the end of each iteration, before the next
        // case rewrites the files.
        Loaded first, second;
        read_back(kFirst, first);
        read_back(kUsbCfg, second);
        ASSERT_NE(first.root.usbhost, nullptr);
        // The case's check sees only the first saved result. The second result is judged only by
        // comparing it with the first.
        c.check(first.root);
        std::string where;
        // roots_equal reports the first difference through where. Equality is expected unless the
        // case marks its second load as changing something.
        EXPECT_EQ(roots_equal(first.root, second.root, where), !c.second_changes) << where;
        if (c.second_changes) {
            EXPECT_EQ(ids(second.root), (std::vector<unsigned>{80, 81}))
                << "the users left by the first load get their UserIDs at the second";
        }
    }
}
