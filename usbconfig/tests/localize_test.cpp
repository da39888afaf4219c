// Localised mount points: the online-storage and internal-memory names from
// the text library (or their stand-ins), blanks of the online-storage name,
// and the access-list paths below a renamed mount point.
#include <portconf/usb_config.h>

#include <vekcsock/cstr.h>
#include <vekcsock/vekcsock_test.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "cfg_files.h"

namespace {

using namespace cfgtest;
using Text = std::optional<std::string>; // nullopt: missing

// texts is what the text fixture file holds; each *_after field is the expected value after
// localising; the paths lists are the ACL folder paths in order.
struct Case {
    const char *name;
    std::string texts; // the uitext fixture
    Text webdav;
    Text internal; // nullopt: no internalflash record
    std::vector<std::string> paths;
    Text webdav_after;
    Text internal_after;
    std::vector<std::string> paths_after;
};

// Paths that no rename may change: the root, a different folder, a double slash and a relative
// path.
const std::vector<std::string> kUnrelated = {"/", "/music/a", "//x", "rel/path"};

// Clears first, so nullopt leaves the field null; the ASSERT returns only from this helper.
void set(char **field, const Text &t) {
    str___clear_text(field);
    if (t) {
        ASSERT_EQ(str___set_text(field, t->c_str(), "test", __LINE__), 0);
    }
}

// A null field becomes nullopt so it compares with Text.
Text get(const char *field) { return field ? Text(field) : std::nullopt; }

void set_paths(const std::vector<std::string> &paths) {
    // Frees the existing list, then appends through a tail pointer, so paths() gives back the same
    // order.
    PORTCONF_acl_directory **tail = &PORTCONF_config.usbhost->acl_directories;
    PORTCONF_acl_directory_free(tail);
    for (const std::string &p : paths) {
        *tail = PORTCONF_acl_directory_alloc();
        ASSERT_NE(*tail, nullptr);
        set(&(*tail)->path, p);
        tail = &(*tail)->next;
    }
}

std::vector<std::string> paths() {
    std::vector<std::string> v;
    for (auto *d = PORTCONF_config.usbhost->acl_directories; d; d = d->next)
        v.push_back(d->path ? d->path : "<none>");
    return v;
}

// The case's own paths come first, at stable indices 0, 1, 2, with the unrelated ones after.
std::vector<std::string> with(std::vector<std::string> more) {
    more.insert(more.end(), kUnrelated.begin(), kUnrelated.end());
    return more;
}

class Localize : public ::testing::Test {
protected:
    void SetUp() override { clear_paths(); }
    void TearDown() override { free_usb_config(); }

    static void prepare(const Case &c) {
        // The texts are written before init, and init creates the webdavclient and internalflash
        // records that the lines below fill.
        put(kUitext, c.texts);
        ASSERT_EQ(init_usb_config(), 0);
        set(&PORTCONF_config.webdavclient->mountpoint, c.webdav);
        if (c.internal)
            set(&PORTCONF_config.internalflash->mountpoint, c.internal);
        else
            PORTCONF_internalflash_free(std::exchange(PORTCONF_config.internalflash, nullptr));
        set_paths(c.paths);
    }
};

} // namespace

TEST_F(Localize, MountPointsTakeTheirTextsAndAclPathsMoveByTheirFirstComponent) {
    const std::vector<Case> cases = {
        {"empty online storage without text: the stand-in name", "", "", "Interner Speicher",
         with({}), "Online-Speicher", "Interner Speicher", with({})},
        {"missing online storage takes its text, its blanks made _",
         "text 3357 Online\\x20Storage\n", std::nullopt, "Interner Speicher",
         with({"/Online Storage/a"}), "Online_Storage", "Interner Speicher",
         with({"/Online_Storage/a"})},
        {"the stand-in name is replaced by the text, paths below it move", "text 3357 Cloud\n",
         "Online-Speicher", "Interner Speicher",
         with({"/Online-Speicher/docs/x", "/Online-Speicher", "/Online-SpeicherX/a",
               "/a/Online-Speicher"}),
         "Cloud", "Interner Speicher",
         with({"/Cloud/docs/x", "/Cloud", "/Online-SpeicherX/a", "/a/Online-Speicher"})},
        {"a text starting with ? counts as missing: nothing changes", "text 3357 ?3357?\n",
         "Online-Speicher", "Interner Speicher", with({"/Online-Speicher/a"}), "Online-Speicher",
         "Interner Speicher", with({"/Online-Speicher/a"})},
        {"an empty text counts as missing", "text 3357\n", std::nullopt, "Interner Speicher",
         with({}), "Online-Speicher", "Interner Speicher", with({})},
        {"blanks of a chosen name become _, the rest of the paths kept", "text 3357 Cloud\n",
         "Online Speicher X", "Interner Speicher", with({"/Online Speicher X/a b/c"}),
         "Online_Speicher_X", "Interner Speicher", with({"/Online_Speicher_X/a b/c"})},
        {"a name of the user's own stays", "text 3357 Cloud\n", "MyDav", "Interner Speicher",
         with({"/MyDav/a"}), "MyDav", "Interner Speicher", with({"/MyDav/a"})},
        {"internal memory takes its text, blanks kept, paths move",
         "text 3360 Internal\\x20Memory\n", "Online-Speicher", "Interner Speicher",
         with({"/Interner Speicher/x"}), "Online-Speicher", "Internal Memory",
         with({"/Internal Memory/x"})},
        {"internal memory with an empty text: the stand-in name", "text 3360\n", "Online-Speicher",
         "Old", with({"/Old/x", "/Old"}), "Online-Speicher", "Interner Speicher",
         with({"/Interner Speicher/x", "/Interner Speicher"})},
        {"internal memory with a text starting with ?: the stand-in name", "text 3360 ?x\n",
         "Online-Speicher", "X", with({}), "Online-Speicher", "Interner Speicher", with({})},
        {"an empty internal mount point names no folder: paths stay", "", "Online-Speicher", "",
         with({}), "Online-Speicher", "Interner Speicher", with({})},
        {"without internal memory there is nothing to name", "text 3360 Internal\n",
         "Online-Speicher", std::nullopt, with({"/Interner Speicher/x"}), "Online-Speicher",
         std::nullopt, with({"/Interner Speicher/x"})},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        prepare(c);
        // Every case expects success; the outcome shows only in names and paths.
        EXPECT_EQ(usb_config_localize(), 0);
        EXPECT_EQ(get(PORTCONF_config.webdavclient->mountpoint), c.webdav_after);
        EXPECT_EQ(PORTCONF_config.internalflash ? get(PORTCONF_config.internalflash->mountpoint)
                                                : std::nullopt,
                  c.internal_after);
        EXPECT_EQ(paths(), c.paths_after);
        // Each case's prepare calls init again, so the previous configuration is freed first.
        free_usb_config();
    }
}

TEST_F(Localize, LoadingTheConfigurationLocalizesItAndTheLoadWithoutDoesNot) {
    put(kUitext, "text 3357 Cloud\n");
    put(kUsbCfg, record("usbhost", "acl_directories { path = \"/Online-Speicher/a\"; }") +
                     record("webdavclient", "mountpoint = \"Online-Speicher\";"));
    // The load without localizing keeps the stored name; load_usb_config then renames it, moves
    // the path below it, and, with no text for internal memory, gives its fixed name.
    ASSERT_EQ(load_usb_config_without_localize(), 0);
    EXPECT_STREQ(PORTCONF_config.webdavclient->mountpoint, "Online-Speicher");
    ASSERT_EQ(load_usb_config(), 0);
    EXPECT_STREQ(PORTCONF_config.webdavclient->mountpoint, "Cloud");
    EXPECT_STREQ(PORTCONF_config.internalflash->mountpoint, "Interner Speicher");
    EXPECT_EQ(paths(), std::vector<std::string>{"/Cloud/a"});
}

// Out of memory at any point, a mount point is renamed with every path below
// it, or not at all, and nothing leaks.
TEST_F(Localize, AnAllocationFailingRenamesAllOrNothingAndLeaksNothing) {
    // Both texts are present, two paths sit below the online-storage name and one below "Old"; the
    // expected fields stay empty because the outcome is checked by condition.
    const Case c = {"",
                    "text 3357 Cloud\ntext 3360 Internal\n",
                    "Online-Speicher",
                    "Old",
                    with({"/Online-Speicher/a", "/Online-Speicher/b", "/Old/c"}),
                    {},
                    {},
                    {}};
    long baseline = slab_test_live_count(nullptr);
    unsigned long n = 1;
    for (; n < 100; ++n) {
        SCOPED_TRACE("allocation " + std::to_string(n));
        prepare(c);
        slab_test_fail_nth(n);
        int rc = usb_config_localize();
        bool reached = !slab_test_fail_pending();
        slab_test_fail_nth(0);
        // Copying into std::string relies on both mount points staying non-null after any failure.
        std::string dav = PORTCONF_config.webdavclient->mountpoint;
        std::string flash = PORTCONF_config.internalflash->mountpoint;
        std::vector<std::string> p = paths();
        // The result is -1 exactly when the failure fired.
        EXPECT_EQ(rc, reached ? -1 : 0);
        // Either the name and both of its paths changed, or none of them did.
        EXPECT_TRUE(dav == "Cloud" ? p[0] == "/Cloud/a" && p[1] == "/Cloud/b"
                                   : dav == "Online-Speicher" && p[0] == "/Online-Speicher/a" &&
                                         p[1] == "/Online-Speicher/b")
            << dav << " " << p[0] << " " << p[1];
        EXPECT_TRUE(flash == "Internal" ? p[2] == "/Internal/c"
                                        : flash == "Old" && p[2] == "/Old/c")
            << flash << " " << p[2];
        free_usb_config();
        EXPECT_EQ(slab_test_live_count(nullptr), baseline);
        // Stop after a pass in which the failure was never reached: every allocation of localize
        // has failed once.
        if (!reached)
            break;
    }
    // Localize made more than three allocations, so renames with their paths were each hit by a
    // failure.
    EXPECT_GT(n, 3u);
}
