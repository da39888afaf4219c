// usb.cfg on the device's own clock and file kinds, at the fixed paths inside
// test/isolate: expiries beyond a 32-bit time_t, and usb.cfg as a symbolic link
// into another folder, a pipe, a file mounted over it and a character device,
// each saved by the library and by both tools.
#include <portconf/usb_config.h>

#include <vekcsock/cstr.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "cfg_files.h"

namespace {

using namespace cfgtest;
namespace fs = std::filesystem;

// A folder outside /var/flash that the link cases point usb.cfg into; clear_paths empties
// /var/tmp, so it is made anew each case.
const char *kStore = "/var/tmp/store";
// Given the same NEW workgroup as new.cfg in sources(), so whichever file a writer merges, the
// saved workgroup is NEW.
const char *kLegacy = "/var/flash/ar7.cfg";
const char *kFactory = "/etc/default/usb.cfg";

// A usbhost record with version 4, the given workgroup and one user, plus more members; the user
// block lets a test see that the whole configuration was written.
std::string host(const std::string &group, const std::string &more = "") {
    return record("usbhost", "usbhost_version = 4; samba_server_workgroup = \"" + group + "\";\n" +
                                 "users { name = \"anna\"; UserID = 3; }\n" + more);
}

// The workgroup a text gives, or "" (a text as the engine writes it).
std::string workgroup_of(const std::string &text) {
    const std::string key = "samba_server_workgroup = \"";
    size_t at = text.find(key);
    if (at == std::string::npos)
        return "";
    // Without a closing quote, end is npos and substr takes the rest; e.g. samba_server_workgroup
    // = "NEW"; gives NEW.
    size_t end = text.find('"', at + key.size());
    return text.substr(at + key.size(), end - at - key.size());
}

// The temporary files of saves left in a folder.
std::vector<std::string> temporaries(const std::string &folder) {
    std::vector<std::string> v;
    for (const auto &e : fs::directory_iterator(folder))
        if (e.path().filename().string().find(".tmp") != std::string::npos)
            v.push_back(e.path().string());
    return v;
}

// Who saves usb.cfg with the workgroup NEW.
struct Writer {
    const char *name;
    std::function<testproc::Ran()> save;
};

// status is set only when loading and setting the text both succeed; the configuration is freed in
// either case so the next step starts with none loaded.
testproc::Ran saved_by_library() {
    testproc::Ran r;
    if (load_usb_config() == 0 && str___set_text(&PORTCONF_config.usbhost->samba_server_workgroup,
                                                 "NEW", "test", __LINE__) == 0)
        r.status = save_usb_config();
    free_usb_config();
    return r;
}

testproc::Ran tool(const std::vector<std::string> &argv) {
    return testproc::run(argv, testproc::Errors::Apart);
}

// Built once and shared: every file kind is saved by each of the four writers in turn.
const std::vector<Writer> &writers() {
    static const std::vector<Writer> w = {
        {"the library", saved_by_library},
        {"portconfconv",
         [] {
             return tool({PORTCONFCONV_PATH, "-M", "/var/tmp/new.cfg"});
         }},
        {"portconfconv -o usb.cfg",
         [] {
             // Names usb.cfg as the output, so the tool is handed the path of the link or special
             // file itself.
             return tool({PORTCONFCONV_PATH, "-M", "/var/tmp/new.cfg", "-o", kUsbCfg});
         }},
        {"portconfctl -c",
         [] {
             return tool({PORTCONFCTL_PATH, "-c"});
         }},
    };
    return w;
}

class Files : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
        clear_paths();
    }
    void TearDown() override {
        // Detaches a bind mount a case left over usb.cfg even after a failed assertion, and frees
        // any configuration still loaded.
        umount2(kUsbCfg, MNT_DETACH);
        free_usb_config();
        unsetenv("ASAN_OPTIONS");
    }
    // What each writer merges, and the factory defaults for a usb.cfg that
    // cannot be read.
    static void sources() {
        put("/var/tmp/new.cfg", record("usbhost", "samba_server_workgroup = \"NEW\";"));
        put(kLegacy, record("usbhost", "samba_server_workgroup = \"NEW\";"));
        put(kFactory, host("FACTORY"));
    }
};

} // namespace

TEST_F(Files, ExpiriesBeyondTheTimeTypeLoadWithEveryOtherRecordAndSaveUnchanged) {
    struct Case {
        int64_t expire;
    };
    // INT32_MAX, one past it, a larger value and one below INT32_MIN.
    const std::vector<Case> cases = {{2147483647}, {2147483648}, {4102444800}, {-2147483649}};
    for (const Case &c : cases) {
        const std::string value = std::to_string(c.expire);
        SCOPED_TRACE(value);
        clear_paths();
        put(kUsbCfg,
            host("HOME", "filelinks { id = \"one\"; path = \"/a\"; expire = " + value +
                             "; }\nfilelinks { id = \"two\"; path = \"/b\"; expire = 100; }\n"
                             "acl_directories { path = \"/a\"; access { UserID = 3; } }\n"));
        ASSERT_EQ(load_usb_config(), 0);
        const PORTCONF_usbhost *h = PORTCONF_config.usbhost;
        ASSERT_NE(h, nullptr);
        EXPECT_STREQ(h->samba_server_workgroup, "HOME") << "the file, not the factory defaults";
        ASSERT_NE(h->users, nullptr);
        ASSERT_NE(h->acl_directories, nullptr);
        ASSERT_NE(h->filelinks, nullptr);
        ASSERT_NE(h->filelinks->next, nullptr);
        // Given to callers as near as their time_t holds it.
        int64_t held = c.expire;
        // Only a 32-bit time_t clamps: 2147483648 is held as 2147483647 and -2147483649 as
        // -2147483648, while a 64-bit time_t holds each value as it is.
        if (sizeof(time_t) < sizeof(int64_t))
            held = c.expire > INT32_MAX ? INT32_MAX : c.expire < INT32_MIN ? INT32_MIN : c.expire;
        EXPECT_EQ(static_cast<int64_t>(h->filelinks->expire), held);
        EXPECT_EQ(h->filelinks->next->expire, 100);
        ASSERT_EQ(save_usb_config(), 0);
        free_usb_config();
        std::string text = read(kUsbCfg);
        // The saved file must carry the exact digits that were loaded, so a clamped value in
        // memory never narrows the file.
        EXPECT_NE(text.find("\texpire = " + value + ";\n"), std::string::npos) << text;
        EXPECT_NE(text.find("\texpire = 100;\n"), std::string::npos);
    }
}

TEST_F(Files, ALinkStaysAndTheFileItLeadsToIsReplacedBesideItsBackup) {
    struct Kind {
        const char *name;
        std::string link; // what usb.cfg holds
    };
    // The real file lives in kStore; usb.cfg is only a link to it.
    const std::string file = std::string(kStore) + "/usb.cfg";
    const std::vector<Kind> kinds = {
        {"absolute link into another folder", file},
        {"relative link", "../tmp/store/usb.cfg"},
    };
    for (const Kind &k : kinds) {
        for (const Writer &w : writers()) {
            SCOPED_TRACE(std::string(k.name) + ", " + w.name);
            clear_paths();
            sources();
            fs::create_directory(kStore);
            put(file, host("OLD"));
            fs::create_symlink(k.link, kUsbCfg);
            testproc::Ran r = w.save();
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.err, "") << "nothing on standard error";
            ASSERT_TRUE(fs::is_symlink(kUsbCfg)) << "the link stays";
            EXPECT_EQ(fs::read_symlink(kUsbCfg), k.link);
            EXPECT_EQ(workgroup_of(read(file)), "NEW");
            // The replaced file must end with owner read and write only, mode 0600.
            EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
                      fs::perms::owner_read | fs::perms::owner_write);
            EXPECT_EQ(workgroup_of(read(file + ".bak")), "OLD") << "the backup beside the file";
            // No backup may appear beside the link in /var/flash.
            EXPECT_FALSE(exists(std::string(kUsbCfg) + ".bak"));
            EXPECT_EQ(temporaries(kStore), std::vector<std::string>{});
            EXPECT_EQ(temporaries("/var/flash"), std::vector<std::string>{});
            ASSERT_EQ(load_usb_config(), 0);
            EXPECT_STREQ(PORTCONF_config.usbhost->samba_server_workgroup, "NEW");
            free_usb_config();
        }
    }
}

TEST_F(Files, APipeAMountedFileAndACharacterDeviceAreWrittenInPlace) {
    struct Kind {
        const char *name;
        // Puts it at usb.cfg; the text it received, read after the save.
        std::function<std::function<std::string()>()> make;
        bool (*still)(const struct stat &);
        const char *backup = nullptr; // the workgroup of the backup copy, none for a device
    };
    const std::vector<Kind> kinds = {
        {"a pipe",
         [] {
             EXPECT_EQ(mkfifo(kUsbCfg, 0600), 0);
             // Opened for reading without blocking before the save: opening a FIFO otherwise waits
             // for the other end, and a writer opening it without blocking fails when no reader
             // exists.
             int reader = open(kUsbCfg, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
             return [reader] {
                 std::string got;
                 char buf[4096];
                 // Reads until end of file, or until the pipe is empty and the nonblocking read
                 // fails, e.g. with EAGAIN.
                 for (ssize_t n; (n = ::read(reader, buf, sizeof buf)) > 0;)
                     got.append(buf, static_cast<size_t>(n));
                 close(reader);
                 return got;
             };
         },
         [](const struct stat &st) { return S_ISFIFO(st.st_mode); }},
        {"a file mounted over it",
         [] {
             put("/var/tmp/mounted.cfg", host("OLD"));
             put(kUsbCfg, host("UNDER"));
             // A bind mount of a regular file holding OLD over the file holding UNDER; after the
             // unmount at the end, UNDER must still be there.
             EXPECT_EQ(mount("/var/tmp/mounted.cfg", kUsbCfg, nullptr, MS_BIND, nullptr), 0);
             return [] { return read("/var/tmp/mounted.cfg"); };
         },
         [](const struct stat &st) { return S_ISREG(st.st_mode); }, "OLD"},
        {"a character device (a terminal)",
         [] {
             // A pseudo-terminal pair; the master is nonblocking so the read loop ends once it has
             // drained what the save wrote.
             int master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
             EXPECT_GE(master, 0);
             EXPECT_EQ(grantpt(master), 0);
             EXPECT_EQ(unlockpt(master), 0);
             std::string slave = ptsname(master);
             int s = open(slave.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
             termios t{};
             tcgetattr(s, &t);
             // Raw mode passes the saved text through unchanged, without echo or newline
             // translation.
             cfmakeraw(&t);
             tcsetattr(s, TCSANOW, &t);
             put(kUsbCfg, host("UNDER"));
             // usb.cfg is first a regular file holding UNDER, then the slave device is
             // bind-mounted over it.
             EXPECT_EQ(mount(slave.c_str(), kUsbCfg, nullptr, MS_BIND, nullptr), 0);
             return [master, s] {
                 std::string got;
                 char buf[4096];
                 for (ssize_t n; (n = ::read(master, buf, sizeof buf)) > 0;)
                     got.append(buf, static_cast<size_t>(n));
                 close(s);
                 close(master);
                 return got;
             };
         },
         [](const struct stat &st) { return S_ISCHR(st.st_mode); }},
    };
    for (const Kind &k : kinds) {
        for (const Writer &w : writers()) {
            SCOPED_TRACE(std::string(k.name) + ", " + w.name);
            clear_paths();
            sources();
            // Set up before the save so the reader exists and the mount is in place when the
            // writer opens usb.cfg.
            std::function<std::string()> received = k.make();
            testproc::Ran r = w.save();
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.err, "") << "nothing on standard error";
            std::string text = received();
            EXPECT_EQ(workgroup_of(text), "NEW") << text;
            EXPECT_NE(text.find("users {"), std::string::npos) << "the whole configuration";
            struct stat st;
            // lstat sees the mounted file or device, or the pipe, as it is after the save, so a
            // writer that renamed a plain file into place fails the check.
            ASSERT_EQ(lstat(kUsbCfg, &st), 0);
            EXPECT_TRUE(k.still(st)) << "not replaced by a plain file";
            if (k.backup) {
                EXPECT_EQ(workgroup_of(read(std::string(kUsbCfg) + ".bak")), k.backup)
                    << "the file before, written beside it first";
            } else {
                EXPECT_FALSE(exists(std::string(kUsbCfg) + ".bak")) << "no backup of a device";
            }
            // Unmounting first lets the checks see what lies below: the pipe, which is not a
            // regular file, or the UNDER file of the mount cases.
            umount2(kUsbCfg, MNT_DETACH);
            EXPECT_EQ(temporaries("/var/flash"), std::vector<std::string>{});
            if (fs::is_regular_file(kUsbCfg)) {
                EXPECT_EQ(workgroup_of(read(kUsbCfg)), "UNDER") << "what lies below stays";
            }
        }
    }
}
