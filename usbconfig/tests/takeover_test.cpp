// Takeover from foreign files, the getters and repair, each checked on the
// file saved afterwards (or on the file not being replaced), at the fixed
// paths inside test/isolate.
#include <portconf/takeover.h>
#include <portconf/usb_config.h>

#include <vekcsock/slab.h>
#include <vekcsock/vekcsock_test.h>

#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cfg_files.h"

namespace {

using namespace cfgtest;

// The configuration of this device.
const std::string kCurrent =
    record("usbhost", "usbhost_version = 4; users_enabled = yes;\n"
                      "lumo_enabled = no; lumo_config = 0;\n"
                      "samba_server_enabled = yes; samba_server_workgroup = \"HOME\";\n"
                      "samba_server_server_string = \"Hub\"; samba_server_smbv1_enabled = no;\n"
                      "ftp_server_enabled = yes; internet_secured_only = yes;\n"
                      "ftp_internet_port = 21;\n"
                      "users { name = \"anna\"; UserID = 3; }\n"
                      "users { name = \"ben\"; UserID = 150; }\n"
                      "acl_directories { path = \"/\"; access { UserID = 3; local_read = no; }\n"
                      "  access { UserID = 150; } }\n"
                      "acl_directories { path = \"/music\"; access { UserID = 150; } }\n"
                      "filelinks { id = \"mine\"; path = \"/music/a\"; userid = 3; }\n") +
    record("webdavclient", "enabled = yes; host_url = \"https://dav.one/\";\n"
                           "username = \"u1\"; password = \"p1\";") +
    record("media", "media_server_name = \"Media\";");

// Foreign files: the usbhost members of one service changed, or parts left out.
std::string foreign_host(const std::string &members) {
    // The service members match kCurrent except that samba_server_smbv1_enabled is absent, which
    // the file-sharing cases expect to read as no; a member passed again in members, such as
    // ftp_internet_port = 2121, is expected to replace the earlier value.
    return record("usbhost", "usbhost_version = 4; users_enabled = yes;\n"
                             "lumo_enabled = no; lumo_config = 0;\n"
                             "samba_server_enabled = yes; samba_server_workgroup = \"HOME\";\n"
                             "samba_server_server_string = \"Hub\";\n"
                             "ftp_server_enabled = yes; internet_secured_only = yes;\n"
                             "ftp_internet_port = 21;\n" +
                                 members);
}
// The record is disabled and points to dav.two, so the credential cases can tell a host and user
// taken from the foreign file by searching its text.
std::string webdav(const std::string &user, const std::string &password) {
    return record("webdavclient", "enabled = no; host_url = \"https://dav.two/\";\nusername = \"" +
                                      user + "\"; password = \"" + password + "\";");
}
// Worked through the 110 to 199 rule: the root list loses 150 and keeps 3, /x is left empty and
// dropped, /y keeps 109 and 200, and /empty has no entries, which gives the expected {"/ 3", "/y
// 109 200"}.
const std::string kForeignAcl = foreign_host(
    "acl_directories { path = \"/\"; access { UserID = 150; } access { UserID = 3; } }\n"
    "acl_directories { path = \"/x\"; access { UserID = 150; } }\n"
    "acl_directories { path = \"/y\"; access { UserID = 109; } access { UserID = 110; }\n"
    "  access { UserID = 199; } access { UserID = 200; } }\n"
    "acl_directories { path = \"/empty\"; }\n"
    "filelinks { id = \"theirs\"; path = \"/x/b\"; directory = yes; userid = 3; expire = -5; }\n");

// kForeign is rewritten in every case, kUnreadable gets a record that never closes in current(),
// and kMissing is never written.
const char *kForeign = "/var/tmp/foreign.cfg";
const char *kUnreadable = "/var/tmp/unreadable.cfg";
const char *kMissing = "/var/tmp/missing.cfg";

// Owns a root filled by PORTCONF_varload and releases it with PORTCONF_varfree when destroyed, so
// every read-back is freed even if an ASSERT ends the case early.
struct Saved {
    PORTCONF_root root{};
    ~Saved() { PORTCONF_varfree(&root); }
};

// Returns 0 when stat fails, so a missing file compares as a different inode from any existing
// one.
ino_t inode(const char *path) {
    struct stat st;
    return stat(path, &st) == 0 ? st.st_ino : 0;
}

class Takeover : public ::testing::Test {
protected:
    // Each test starts from cleared paths, and TearDown frees whatever a case left loaded.
    void SetUp() override { clear_paths(); }
    void TearDown() override { free_usb_config(); }

    // The current configuration: loaded, or only on flash (nothing loaded).
    void current(bool loaded = true, const std::string &text = kCurrent) {
        // Freeing first keeps a configuration loaded by an earlier case from leaking into the next
        // one; the files are written before loading, and the inode is taken only after the load,
        // so only saves made later by the call under test are counted.
        free_usb_config();
        put(kHubenv, "feature SAMBA\nfeature LUMO\n"); // the fix-up keeps both services
        put(kUsbCfg, text);
        put(kUnreadable, "usbhost {\n");
        if (loaded) {
            // An ASSERT in this helper leaves only current() itself, not the test, so a failed
            // load still lets the calling case run on.
            ASSERT_EQ(load_usb_config_without_localize(), 0);
        }
        // Callers may reset this by hand, for example before a second call whose save must be
        // compared with the file the first call wrote.
        before = inode(kUsbCfg);
    }
    // A save is seen by the file being replaced: a written file gets a new inode number, while an
    // untouched one keeps the number taken in current().
    bool saved_again() const { return inode(kUsbCfg) != before; }
    // The file as saved, read back.
    static std::unique_ptr<Saved> saved() {
        auto s = std::make_unique<Saved>();
        // EXPECT rather than ASSERT: a failed read still hands back the Saved, and the callers'
        // ASSERT_NE on its members then stops the case.
        EXPECT_LE(PORTCONF_varload(kUsbCfg, &s->root) & 0xFFFF, 1);
        return s;
    }

    ino_t before = 0;
};

// Renders each directory as its path followed by the UserIDs in list order, for example "/ 3 150"
// for kCurrent's root, so the comparisons check order as well as content.
std::vector<std::string> dir_paths(const PORTCONF_root &r) {
    std::vector<std::string> v;
    for (auto *d = r.usbhost->acl_directories; d; d = d->next) {
        std::string s = d->path;
        for (auto *a = d->access; a; a = a->next)
            s.append(" ").append(std::to_string(a->UserID)); // not " " + (g++ 12 -Wrestrict)
        v.push_back(s);
    }
    return v;
}

// File link ids in list order, compared as a whole vector.
std::vector<std::string> link_ids(const PORTCONF_root &r) {
    std::vector<std::string> v;
    for (auto *l = r.usbhost->filelinks; l; l = l->next)
        v.push_back(l->id);
    return v;
}

} // namespace

// Three outcomes are told apart. In Untouched, every output keeps the sentinel. In Null, only
// apply is set to nullptr. In Apply, apply is set to usb_cfgtakeover_webdav_apply and three slab
// strings are handed out.
TEST_F(Takeover, CredentialsCheckHandsOutTheApplyFunctionOnlyForCompleteDifferentCredentials) {
    struct Case {
        const char *name;
        bool loaded;
        int version;
        const char *path;
        std::string foreign;
        int rc;
        enum { Untouched, Null, Apply } apply;
    };
    // Only version 2 is acted on. In "the same credentials" the records differ in enabled, yet the
    // result is Untouched, so enabled is not compared. "another password only" still counts as
    // different.
    const std::vector<Case> cases = {
        {"version 1", true, 1, kForeign, webdav("u2", "p2"), 0, Case::Untouched},
        {"an unreadable file", true, 2, kUnreadable, "", 0, Case::Untouched},
        {"a missing file", true, 2, kMissing, "", 0, Case::Untouched},
        {"a NULL path", true, 2, nullptr, "", 0, Case::Untouched},
        {"an empty password", true, 2, kForeign, webdav("u2", ""), 0, Case::Null},
        {"an empty user name", true, 2, kForeign, webdav("", "p2"), 0, Case::Null},
        {"no online-storage record", true, 2, kForeign, foreign_host(""), 0, Case::Null},
        {"the same credentials", true, 2, kForeign,
         record("webdavclient", "host_url = \"https://dav.one/\"; username = \"u1\";"
                                "password = \"p1\"; enabled = no;"),
         0, Case::Untouched},
        {"other credentials", true, 2, kForeign, webdav("u2", "p2"), 1, Case::Apply},
        {"another password only", true, 2, kForeign,
         record("webdavclient", "host_url = \"https://dav.one/\"; username = \"u1\";"
                                "password = \"p2\";"),
         1, Case::Apply},
        {"nothing loaded", false, 2, kForeign, webdav("u2", "p2"), 1, Case::Apply},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        current(c.loaded);
        put(kForeign, c.foreign);
        // The address of this local array serves as a sentinel for the function pointer and for
        // the three strings, so "not written" can be told apart from a written nullptr.
        char marker[] = "untouched";
        usb_cfgtakeover_apply_func apply = reinterpret_cast<usb_cfgtakeover_apply_func>(&marker);
        char *host = marker, *user = marker, *password = marker;
        EXPECT_EQ(
            usb_cfgtakeover_diffcheck(nullptr, c.path, &apply, c.version, &host, &user, &password),
            c.rc);
        // The check only reads, so in no case is the configuration file replaced.
        EXPECT_FALSE(saved_again());
        if (c.apply == Case::Apply) {
            EXPECT_EQ(apply, &usb_cfgtakeover_webdav_apply);
            // Expected values come from the foreign text. For example, "another password only" has
            // neither dav.two nor "u2", so it expects dav.one and u1 together with the new
            // password p2.
            std::string want_host = c.foreign.find("dav.two") != std::string::npos
                                        ? "https://dav.two/"
                                        : "https://dav.one/";
            EXPECT_STREQ(host, want_host.c_str());
            EXPECT_STREQ(user, c.foreign.find("\"u2\"") != std::string::npos ? "u2" : "u1");
            EXPECT_STREQ(password, "p2");
            // The caller owns the handed-out strings and releases them with slab_cbcontext_free.
            slab_cbcontext_free(host);
            slab_cbcontext_free(user);
            slab_cbcontext_free(password);
        } else {
            EXPECT_EQ(apply, c.apply == Case::Null
                                 ? nullptr
                                 : reinterpret_cast<usb_cfgtakeover_apply_func>(&marker));
            EXPECT_EQ(host, marker);
            EXPECT_EQ(user, marker);
            EXPECT_EQ(password, marker);
        }
    }
}

// Only a successful exchange saves. After each failure the read-back still holds u1, p1 and
// enabled 1. On success, enabled becomes 0 from the foreign record, while the users under usbhost
// remain.
TEST_F(Takeover, ApplyExchangesTheOnlineStorageRecordAndSaves) {
    struct Case {
        const char *name;
        bool loaded;
        const char *path;
        std::string foreign;
        int rc;
    };
    const std::vector<Case> cases = {
        {"taken over", true, kForeign, webdav("u2", "p2"), 0},
        {"a NULL path", true, nullptr, webdav("u2", "p2"), -1},
        {"an unreadable file", true, kUnreadable, "", -1},
        {"no online-storage record in the file", true, kForeign, foreign_host(""), -1},
        {"nothing loaded: nothing saved", false, kForeign, webdav("u2", "p2"), -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        current(c.loaded);
        put(kForeign, c.foreign);
        EXPECT_EQ(usb_cfgtakeover_webdav_apply(nullptr, c.path), c.rc);
        EXPECT_EQ(saved_again(), c.rc == 0);
        // The file is read back in every case, including failures, to show the old record is still
        // on flash.
        auto s = saved();
        ASSERT_NE(s->root.webdavclient, nullptr);
        EXPECT_STREQ(s->root.webdavclient->username, c.rc == 0 ? "u2" : "u1");
        EXPECT_STREQ(s->root.webdavclient->password, c.rc == 0 ? "p2" : "p1");
        EXPECT_EQ(s->root.webdavclient->enabled, c.rc == 0 ? 0 : 1);
        ASSERT_NE(s->root.usbhost, nullptr);
        EXPECT_NE(s->root.usbhost->users, nullptr) << "the rest stays";
    }
}

// Secrets of a file of another device: stored under that board's keys, which
// this one cannot decode, or under this board's own keys.
std::string stored_on(bool other_board, const std::string &text) {
    // The secret is encoded with the tool while the environment file holds the other board's
    // values, or is emptied for this board. The feature lines current() relies on are written back
    // right after the tool runs, before any load. Only the first output line is kept, and it must
    // begin with the checked prefix.
    put(kHubenv, other_board ? "env maca 00:04:0E:11:22:33\nenv SerialNumber X1\n" : "");
    testproc::Ran r = testproc::run({PWCRYPT_TOOL_PATH, "encode", text});
    put(kHubenv, "feature SAMBA\nfeature LUMO\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(r.out.starts_with("$$$$"));
    return r.out.substr(0, r.out.find('\n'));
}

TEST_F(Takeover, SecretsOfAnotherBoardAreNeverTakenOverAndTheLogNamesThem) {
    const std::string theirs_user = stored_on(true, "u2");
    const std::string theirs_password = stored_on(true, "p2");
    const std::string theirs_id = stored_on(true, "far");
    const std::string own_id = stored_on(false, "near");

    // The credentials check hands out nothing that does not decode here.
    for (bool other : {true, false}) {
        // For the other board, the check returns 0 and hands out nothing, and the log names both
        // fields. For this board, the decoded plain text u2/p2 is handed out with rc 1.
        SCOPED_TRACE(other ? "another board's credentials" : "this board's credentials");
        current();
        put(kForeign, webdav(other ? theirs_user : stored_on(false, "u2"),
                             other ? theirs_password : stored_on(false, "p2")));
        clogmod_test_log_clear();
        usb_cfgtakeover_apply_func apply = nullptr;
        char *host = nullptr, *user = nullptr, *password = nullptr;
        EXPECT_EQ(usb_cfgtakeover_diffcheck(nullptr, kForeign, &apply, 2, &host, &user, &password),
                  other ? 0 : 1);
        if (other) {
            EXPECT_EQ(apply, nullptr);
            EXPECT_EQ(user, nullptr);
            EXPECT_EQ(password, nullptr);
            EXPECT_TRUE(clogmod_test_log_contains("webdavclient.username left out"));
            EXPECT_TRUE(clogmod_test_log_contains("webdavclient.password left out"));
        } else {
            EXPECT_STREQ(user, "u2");
            EXPECT_STREQ(password, "p2");
        }
        // Decoded or not, no encoded value may reach the log.
        EXPECT_FALSE(clogmod_test_log_contains("$$$$")) << "the log names, never shows";
        slab_cbcontext_free(host);
        slab_cbcontext_free(user);
        slab_cbcontext_free(password);
    }

    // Taking the record over keeps this device's credentials, and the host
    // they belong to: they never go to the foreign host.
    struct Undecodable {
        const char *name;
        std::string user, password;
        const char *logged;
    };
    // If either field fails to decode, the host, user and password of this device are all kept
    // together. The call still returns 0 and takes over the rest of the record, here enabled = no.
    // Only the one named log line is checked per row.
    const std::vector<Undecodable> rows = {
        {"both", theirs_user, theirs_password, "webdavclient.password left out"},
        {"the user name", theirs_user, "p2", "webdavclient.username left out"},
        {"the password", "u2", theirs_password, "webdavclient.password left out"},
    };
    for (const Undecodable &row : rows) {
        SCOPED_TRACE(row.name);
        current();
        put(kForeign, webdav(row.user, row.password));
        clogmod_test_log_clear();
        EXPECT_EQ(usb_cfgtakeover_webdav_apply(nullptr, kForeign), 0);
        EXPECT_TRUE(clogmod_test_log_contains(row.logged));
        auto s = saved();
        EXPECT_STREQ(s->root.webdavclient->host_url, "https://dav.one/");
        EXPECT_STREQ(s->root.webdavclient->username, "u1");
        EXPECT_STREQ(s->root.webdavclient->password, "p1");
        EXPECT_FALSE(s->root.webdavclient->enabled) << "the rest of the record is taken over";
    }
    // Once nothing is loaded, the getter reads the file from flash itself, which confirms the kept
    // credentials were saved and are not only held in memory.
    free_usb_config();
    int enabled = -1;
    char user[128], password[128];
    ASSERT_EQ(usb_config_get_webdav_data(&enabled, user, sizeof user, password, sizeof password),
              0);
    EXPECT_STREQ(user, "u1");
    EXPECT_STREQ(password, "p1");

    // A file link is reached by its id: one that does not decode stays behind.
    current();
    // The three ids are encoded under the other board, encoded under this board, and plain. The
    // saved ids are the decoded "near" and "plain". The left-out link is logged by its path, /far,
    // not by its id.
    put(kForeign, foreign_host("filelinks { id = \"" + theirs_id +
                               "\"; path = \"/far\"; }\n"
                               "filelinks { id = \"" +
                               own_id +
                               "\"; path = \"/near\"; }\n"
                               "filelinks { id = \"plain\"; path = \"/plain\"; }\n"));
    clogmod_test_log_clear();
    EXPECT_EQ(usb_cfgtakeover_merge_acl_dirs(nullptr, kForeign, 2, USB_CFGTAKEOVER_FILELINKS), 0);
    EXPECT_EQ(link_ids(saved()->root), (std::vector<std::string>{"near", "plain"}));
    EXPECT_TRUE(clogmod_test_log_contains("the file link to /far left out"));
}

// The result is 1 only when a member of the given type differs. Changes to another service's
// members, such as lumo_enabled under FTP, count as equal. An unknown type, a missing usbhost, an
// unreadable file and nothing loaded all give 0, the same as equal. No case saves.
TEST_F(Takeover, ServiceCheckTellsWhetherTheMembersOfTheTypeDiffer) {
    struct Case {
        const char *name;
        bool loaded;
        const char *path;
        std::string foreign;
        int type;
        int rc;
    };
    const std::vector<Case> cases = {
        {"type 3 is no service", true, kForeign, foreign_host("ftp_internet_port = 2121;"), 3, 0},
        {"FTP: only the port differs", true, kForeign, foreign_host("ftp_internet_port = 2121;"),
         USB_CFGTAKEOVER_FTP, 1},
        {"FTP: secured only differs", true, kForeign, foreign_host("internet_secured_only = no;"),
         USB_CFGTAKEOVER_FTP, 1},
        {"FTP: all equal", true, kForeign, foreign_host("lumo_enabled = yes;"), USB_CFGTAKEOVER_FTP,
         0},
        {"remoting: the setting differs", true, kForeign, foreign_host("lumo_config = 2;"),
         USB_CFGTAKEOVER_LUMO, 1},
        {"remoting: all equal", true, kForeign, foreign_host("ftp_internet_port = 2121;"),
         USB_CFGTAKEOVER_LUMO, 0},
        {"file sharing: the workgroup differs", true, kForeign,
         foreign_host("samba_server_workgroup = \"OTHER\";"), USB_CFGTAKEOVER_SAMBA, 1},
        {"file sharing: SMBv1 differs", true, kForeign,
         foreign_host("samba_server_smbv1_enabled = yes;"), USB_CFGTAKEOVER_SAMBA, 1},
        {"file sharing: all equal", true, kForeign, foreign_host("lumo_config = 2;"),
         USB_CFGTAKEOVER_SAMBA, 0},
        {"no usbhost in the file", true, kForeign, webdav("u", "p"), USB_CFGTAKEOVER_FTP, 0},
        {"an unreadable file", true, kUnreadable, "", USB_CFGTAKEOVER_FTP, 0},
        {"nothing loaded", false, kForeign, foreign_host("ftp_internet_port = 2121;"),
         USB_CFGTAKEOVER_FTP, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        current(c.loaded);
        put(kForeign, c.foreign);
        EXPECT_EQ(usb_cfgtakeover_diffcheck_usbhost(c.path, c.type), c.rc);
        EXPECT_FALSE(saved_again());
    }
}

TEST_F(Takeover, ServiceMergeCopiesTheMembersOfTheTypeAndSaves) {
    // Every service member differs from kCurrent here, and readonly, which belongs to no service,
    // is set as well. Each case can therefore show that only the members of its own type were
    // copied.
    const std::string changed =
        foreign_host("lumo_enabled = yes; lumo_config = 2; samba_server_enabled = no;\n"
                     "samba_server_workgroup = \"OTHER\"; samba_server_server_string = \"Box\";\n"
                     "samba_server_smbv1_enabled = yes; ftp_server_enabled = no;\n"
                     "internet_secured_only = no; ftp_internet_port = 2121; readonly = yes;");
    struct Case {
        const char *name;
        bool loaded;
        const char *path;
        std::string foreign;
        int type;
        int rc;
        bool saved;
    };
    // Type 3 still saves, with rc 0, but copies nothing. An unreadable file or nothing loaded
    // gives -1, and a file without usbhost gives -2; in these three cases nothing is saved.
    const std::vector<Case> cases = {
        {"remoting", true, kForeign, changed, USB_CFGTAKEOVER_LUMO, 0, true},
        {"file sharing", true, kForeign, changed, USB_CFGTAKEOVER_SAMBA, 0, true},
        {"FTP", true, kForeign, changed, USB_CFGTAKEOVER_FTP, 0, true},
        {"another type: saved without copying", true, kForeign, changed, 3, 0, true},
        {"an unreadable file: nothing saved", true, kUnreadable, "", USB_CFGTAKEOVER_FTP, -1,
         false},
        {"no usbhost in the file: nothing saved", true, kForeign, webdav("u", "p"),
         USB_CFGTAKEOVER_FTP, -2, false},
        {"nothing loaded: nothing saved", false, kForeign, changed, USB_CFGTAKEOVER_FTP, -1, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        current(c.loaded);
        put(kForeign, c.foreign);
        EXPECT_EQ(usb_cfgtakeover_cfgmerge_usbhost(c.path, c.type), c.rc);
        EXPECT_EQ(saved_again(), c.saved);
        auto s = saved();
        const PORTCONF_usbhost *h = s->root.usbhost;
        ASSERT_NE(h, nullptr);
        // Each flag holds only for a successful merge of that type. For example, ftp_internet_port
        // reads 2121 after an FTP merge and keeps kCurrent's 21 after any other case.
        bool lumo = c.rc == 0 && c.type == USB_CFGTAKEOVER_LUMO;
        bool samba = c.rc == 0 && c.type == USB_CFGTAKEOVER_SAMBA;
        bool ftp = c.rc == 0 && c.type == USB_CFGTAKEOVER_FTP;
        EXPECT_EQ(h->lumo_enabled, lumo ? 1 : 0);
        EXPECT_EQ(h->lumo_config, lumo ? 2 : 0);
        EXPECT_EQ(h->samba_server_enabled, samba ? 0 : 1);
        EXPECT_STREQ(h->samba_server_workgroup, samba ? "OTHER" : "HOME");
        EXPECT_STREQ(h->samba_server_server_string, samba ? "Box" : "Hub");
        EXPECT_EQ(h->samba_server_smbv1_enabled, samba ? 1 : 0);
        EXPECT_EQ(h->ftp_server_enabled, ftp ? 0 : 1);
        EXPECT_EQ(h->internet_secured_only, ftp ? 0 : 1);
        EXPECT_EQ(h->ftp_internet_port, ftp ? 2121 : 21);
        // kCurrent has no readonly member, so the expected 0 is what it reads as when absent.
        EXPECT_EQ(h->readonly, 0) << "members of no service stay";
    }
}

// One name goes to three places: the server string and tarvonas_share take it as given, while the
// media server name gets " Mediaserver" appended. A NULL name and nothing loaded both return -1
// without saving.
TEST_F(Takeover, HostNameBecomesServerStringShareAndMediaServerName) {
    current();
    EXPECT_EQ(usbconfig_cfgtakeover_overwrite_hostname("Box"), 0);
    auto s = saved();
    EXPECT_STREQ(s->root.usbhost->samba_server_server_string, "Box");
    EXPECT_STREQ(s->root.usbhost->tarvonas_share, "Box");
    EXPECT_STREQ(s->root.media->media_server_name, "Box Mediaserver");

    current();
    EXPECT_EQ(usbconfig_cfgtakeover_overwrite_hostname(nullptr), -1);
    EXPECT_FALSE(saved_again());
    current(false);
    EXPECT_EQ(usbconfig_cfgtakeover_overwrite_hostname("Box"), -1);
    EXPECT_FALSE(saved_again()) << "nothing loaded: nothing saved";
}

// Return codes: version 1 gives -1 and a log line, a NULL path gives -2, and an unreadable file or
// a missing usbhost gives 2. Only 0 saves. With bit 0 clear, the file links are emptied rather
// than kept; with bit 0 set, they are the foreign ones. A foreign file without lists leaves no
// directories, so the current lists are replaced as a whole.
TEST_F(Takeover, AccessListsAreTakenOverWithoutEntriesOf110To199AndFileLinksByBit0) {
    struct Case {
        const char *name;
        bool loaded;
        const char *path;
        std::string foreign;
        int version;
        unsigned flags;
        int rc;
        std::vector<std::string> dirs; // saved, "path uid..."
        std::vector<std::string> links;
    };
    const std::vector<std::string> mine = {"/ 3 150", "/music 150"};
    const std::vector<std::string> theirs = {"/ 3", "/y 109 200"};
    const std::vector<Case> cases = {
        {"bit 0 clear: no file links", true, kForeign, kForeignAcl, 2, 0, 0, theirs, {}},
        {"bit 0 set: their file links",
         true,
         kForeign,
         kForeignAcl,
         2,
         USB_CFGTAKEOVER_FILELINKS,
         0,
         theirs,
         {"theirs"}},
        {"a file without access lists", true, kForeign, foreign_host(""), 2, 1, 0, {}, {}},
        {"version 1", true, kForeign, kForeignAcl, 1, 0, -1, mine, {"mine"}},
        {"a NULL path", true, nullptr, kForeignAcl, 2, 0, -2, mine, {"mine"}},
        {"an unreadable file", true, kUnreadable, "", 2, 0, 2, mine, {"mine"}},
        {"no usbhost in the file", true, kForeign, webdav("u", "p"), 2, 0, 2, mine, {"mine"}},
        {"nothing loaded", false, kForeign, kForeignAcl, 2, 0, -1, mine, {"mine"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        current(c.loaded);
        put(kForeign, c.foreign);
        clogmod_test_log_clear();
        EXPECT_EQ(usb_cfgtakeover_merge_acl_dirs(nullptr, c.path, c.version, c.flags), c.rc);
        EXPECT_EQ(saved_again(), c.rc == 0);
        // Only the version-1 case reaches this check, and its log line names the version it was
        // given.
        if (c.version != 2) {
            EXPECT_TRUE(clogmod_test_log_contains(
                "usb_cfgtakeover_merge_acl_dirs: wrong version(1) - expected 2"));
        }
        auto s = saved();
        EXPECT_EQ(dir_paths(s->root), c.dirs);
        EXPECT_EQ(link_ids(s->root), c.links);
        // The access lists are replaced, but the users are never touched.
        EXPECT_NE(s->root.usbhost->users, nullptr) << "the users stay";
    }
}

// The new entry for 5 goes to the front of the root list. For 3, which already has an entry, that
// entry stays in place behind 5 instead of being added a second time, so the list reads 5 3 150.
// The new entry reads 1 1 0 0.
TEST_F(Takeover, DefaultAccessEntryGrantsLocalWritingOnRoot) {
    current();
    EXPECT_EQ(usb_cfgtakeover_create_default_acl_dir(5), 0);
    EXPECT_EQ(usb_cfgtakeover_create_default_acl_dir(3), 0);
    auto s = saved();
    EXPECT_EQ(dir_paths(s->root), (std::vector<std::string>{"/ 5 3 150", "/music 150"}));
    auto *a = s->root.usbhost->acl_directories->access;
    EXPECT_EQ(
        (std::vector<int>{a->local_read, a->local_write, a->internet_read, a->internet_write}),
        (std::vector<int>{1, 1, 0, 0}));
    a = a->next;
    EXPECT_EQ(
        (std::vector<int>{a->local_read, a->local_write, a->internet_read, a->internet_write}),
        (std::vector<int>{0, 1, 0, 0}))
        << "an existing entry keeps its local reading";

    // If there is no root directory, one holding only the new entry is appended after the existing
    // directories.
    current(true, record("usbhost", "acl_directories { path = \"/a\"; }"));
    EXPECT_EQ(usb_cfgtakeover_create_default_acl_dir(7), 0);
    EXPECT_EQ(dir_paths(saved()->root), (std::vector<std::string>{"/a", "/ 7"}));

    // With nothing loaded, -1 is returned and nothing is saved.
    current(false);
    EXPECT_EQ(usb_cfgtakeover_create_default_acl_dir(5), -1);
    EXPECT_FALSE(saved_again()) << "nothing loaded: nothing saved";
}

// Each getter loads from flash by itself and frees again afterwards. The name plus its NUL must
// fit: "0123456789" needs 11 bytes, so 10 gives -2, while 9 characters fit in 10. A NULL buffer or
// size 0 also gives -2, no configuration gives -1, and an empty name yields the default text.
TEST_F(Takeover, MediaGettersCopyOnlyWhatFitsWithItsNulAndLeaveNothingLoaded) {
    struct Case {
        const char *name;
        std::optional<std::string> file; // nullopt: no configuration at all
        bool null_buffer;
        size_t size;
        int rc;
        std::string name_out;
    };
    auto named = [](const std::string &n) {
        return record("media", "media_server_name = \"" + n + "\"; homedir = \"/home\";");
    };
    const std::vector<Case> cases = {
        {"10 characters in 10 bytes", named("0123456789"), false, 10, -2, ""},
        {"9 characters in 10 bytes", named("012345678"), false, 10, 0, "012345678"},
        {"a NULL buffer", named("012345678"), true, 10, -2, ""},
        {"size 0", named("012345678"), false, 0, -2, ""},
        {"an empty name has the default", named(""), false, 64, 0, "Vek Tarvo!Mediaserver"},
        {"no configuration", std::nullopt, false, 64, -1, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        clear_paths();
        if (c.file)
            put(kUsbCfg, *c.file);
        // The '#' fill shows whether anything was written, and 64 bytes covers every size used.
        std::string buf(64, '#');
        EXPECT_EQ(usb_config_get_mediaserver_name(c.null_buffer ? nullptr : buf.data(), c.size),
                  c.rc);
        if (c.rc == 0) {
            EXPECT_STREQ(buf.c_str(), c.name_out.c_str());
        } else if (!c.null_buffer && c.size > 0) {
            EXPECT_EQ(buf[0], '#') << "nothing copied";
        }
        EXPECT_EQ(PORTCONF_config.usbhost, nullptr) << "freed again";
    }
    // "/home" has 5 characters, so it fits in 6 bytes but gives -2 in 5. The enabled check returns
    // 0 for no, 1 when the member is absent, and -1 without a configuration.
    put(kUsbCfg, record("media", "homedir = \"/home\"; media_server_enabled = no;"));
    char home[6];
    EXPECT_EQ(usb_config_get_mediaserver_homedir(home, sizeof home), 0);
    EXPECT_STREQ(home, "/home");
    EXPECT_EQ(usb_config_get_mediaserver_homedir(home, 5), -2);
    EXPECT_EQ(usb_config_is_media_server_enabled(), 0);
    put(kUsbCfg, record("media", ""));
    EXPECT_EQ(usb_config_is_media_server_enabled(), 1);
    clear_paths();
    EXPECT_EQ(usb_config_is_media_server_enabled(), -1);
}

TEST_F(Takeover, OnlineStorageGettersCheckTheirBuffersAndReturnTheLocalizedMountPoint) {
    const std::string file = record(
        "webdavclient", "enabled = yes; host_url = \"https://dav.one/\"; username = \"user\";"
                        "password = \"twelve chars\"; mountpoint = \"Online-Speicher\";");
    struct Case {
        const char *name;
        bool configured;
        bool null_buffer;
        int size;
        int rc;
    };
    const std::vector<Case> cases = {
        {"fits", true, false, 17, 0},
        {"one byte short", true, false, 16, -2},
        {"a NULL buffer", true, true, 64, -1},
        {"size 0", true, false, 0, -1},
        {"a negative size", true, false, -1, -1},
        {"no configuration", false, false, 64, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        clear_paths();
        if (c.configured)
            put(kUsbCfg, file);
        std::string buf(64, '#');
        EXPECT_EQ(usb_config_get_webdav_host_url(c.null_buffer ? nullptr : buf.data(), c.size),
                  c.rc);
        if (c.rc == 0) {
            EXPECT_STREQ(buf.c_str(), "https://dav.one/");
        }
    }
    clear_paths();
    put(kUsbCfg, file);
    char mp[64];
    // While kUitext has no entry, the stored mount point is returned. Once it has one, the
    // localised "Cloud" replaces it, and because that needs 6 bytes, a size of 5 gives -2.
    EXPECT_EQ(usb_config_get_webdav_mountpoint(mp, sizeof mp), 0);
    EXPECT_STREQ(mp, "Online-Speicher");
    put(kUitext, "text 3357 Cloud\n");
    EXPECT_EQ(usb_config_get_webdav_mountpoint(mp, sizeof mp), 0);
    EXPECT_STREQ(mp, "Cloud") << "the localised name";
    EXPECT_EQ(usb_config_get_webdav_mountpoint(mp, 5), -2);

    // enabled is written before the texts are checked, so -7 already reads 1 when the 12-character
    // password fails in 8 bytes. A size of 13 holds it, and "user" in 4 bytes gives -2. Any NULL
    // or a size of zero or below gives -1.
    int enabled = -7;
    char user[64], password[13];
    EXPECT_EQ(usb_config_get_webdav_data(&enabled, user, 64, password, 8), -2)
        << "a 12-character password in 8 bytes";
    EXPECT_EQ(enabled, 1) << "stored before the texts";
    EXPECT_EQ(usb_config_get_webdav_data(&enabled, user, 64, password, 13), 0);
    EXPECT_STREQ(user, "user");
    EXPECT_STREQ(password, "twelve chars");
    EXPECT_EQ(usb_config_get_webdav_data(&enabled, user, 4, password, 13), -2);
    EXPECT_EQ(usb_config_get_webdav_data(nullptr, user, 64, password, 13), -1);
    EXPECT_EQ(usb_config_get_webdav_data(&enabled, nullptr, 64, password, 13), -1);
    EXPECT_EQ(usb_config_get_webdav_data(&enabled, user, 64, nullptr, 13), -1);
    EXPECT_EQ(usb_config_get_webdav_data(&enabled, user, 0, password, 13), -1);
    EXPECT_EQ(usb_config_get_webdav_data(&enabled, user, 64, password, -3), -1);
    clear_paths();
    // Without a file the call fails with -1 and leaves no online-storage record loaded.
    EXPECT_EQ(usb_config_get_webdav_data(&enabled, user, 64, password, 13), -1);
    EXPECT_EQ(PORTCONF_config.webdavclient, nullptr);
}

TEST_F(Takeover, RepairRemovesEveryUserWithItsAccessEntriesAndReportsAFailedSave) {
    // The appended record adds /keep, whose only entry, 7, matches no user. Users 3 and 150 go
    // with their entries, which empties and drops / and /music.
    current(false, kCurrent + record("usbhost", "acl_directories { path = \"/keep\";"
                                                " access { UserID = 7; } }"));
    EXPECT_EQ(usb_config_repair(), 0);
    EXPECT_TRUE(saved_again());
    {
        auto s = saved();
        EXPECT_EQ(s->root.usbhost->users, nullptr);
        EXPECT_EQ(dir_paths(s->root), std::vector<std::string>{"/keep 7"})
            << "directories left without entries go, others stay";
    }
    EXPECT_EQ(PORTCONF_config.usbhost, nullptr) << "freed";

    // The inode is taken again, so the second call is compared with the file the first call wrote.
    before = inode(kUsbCfg);
    EXPECT_EQ(usb_config_repair(), 0);
    EXPECT_FALSE(saved_again()) << "without users nothing is saved";

    current(false);
    // Remounting /var/flash read-only makes the save fail. The check on the result is an EXPECT,
    // so the remount back to writable always runs before the next assertion.
    ASSERT_EQ(mount(nullptr, "/var/flash", nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0);
    EXPECT_EQ(usb_config_repair(), -1) << "the save failed";
    ASSERT_EQ(mount(nullptr, "/var/flash", nullptr, MS_REMOUNT, nullptr), 0);
    EXPECT_FALSE(saved_again());
    EXPECT_EQ(PORTCONF_config.usbhost, nullptr) << "freed";

    // With the paths cleared there is nothing to load, so repair returns -1.
    clear_paths();
    EXPECT_EQ(usb_config_repair(), -1) << "nothing to load";
}
