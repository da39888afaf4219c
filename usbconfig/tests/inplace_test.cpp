// usb.cfg as a file mounted over its path, which no rename can replace, saved
// in place: on a full file system, killed at each file-system call of the
// save (strace fault injection), and by two writers at once. After each, the
// file or its backup copy loads with the user's settings (never nothing, never
// a mix), and no save that left the file damaged says it succeeded.
#include <portconf/portconf.h>

#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "cfg_files.h"

namespace {

using namespace cfgtest;
namespace fs = std::filesystem;

const std::string kMounted = "/var/tmp/mounted/usb.cfg";
const std::string kBackup = std::string(kUsbCfg) + ".bak";

// The calls that change the file system on the way of a save.
constexpr const char *kCalls = "write,pwrite64,fsync,fdatasync,fchmod,fallocate,ftruncate,link,"
                               "linkat,unlink,unlinkat,rename,renameat,renameat2";

// A file system without fallocate (as some flash file systems are).
const std::string kNoFallocate = "inject=fallocate:error=EOPNOTSUPP";

testproc::Ran saver(const std::vector<std::string> &args, const std::string &strace = "") {
    std::vector<std::string> argv;
    if (!strace.empty())
        argv = {"/usr/bin/strace", "-f", "-qq", "-o", "/dev/null", "-e", strace};
    argv.push_back(PORTCONF_SAVER_PATH);
    argv.push_back(kUsbCfg);
    argv.insert(argv.end(), args.begin(), args.end());
    return testproc::run(argv);
}

// What a load of usb.cfg finds: its result and workgroup ("" when nothing
// loads).
struct Loaded {
    int rc;
    std::string group;
    size_t users = 0;
};
Loaded load() {
    const config_bstyle style = {3, 0, 0, "usb", kUsbCfg, 209, nullptr, nullptr};
    config_setbstyle(&style);
    PORTCONF_root root{};
    Loaded l{PORTCONF_varload(kUsbCfg, &root), ""};
    config_setbstyle(nullptr);
    if (root.usbhost && root.usbhost->samba_server_workgroup)
        l.group = root.usbhost->samba_server_workgroup;
    for (auto *u = root.usbhost ? root.usbhost->users : nullptr; u; u = u->next)
        ++l.users;
    PORTCONF_varfree(&root);
    return l;
}

class InPlace : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("ASAN_OPTIONS", "detect_leaks=0", 1); // LeakSanitizer cannot run under ptrace
        clear_paths();
    }
    void TearDown() override {
        unmount();
        unsetenv("ASAN_OPTIONS");
    }
    // Only what the test mounted, newest first: the folders themselves are
    // test/isolate's tmpfs, and unmounting one would lay the machine's own
    // folder bare for the next clear_paths.
    static void unmount() {
        for (; !mounted.empty(); mounted.pop_back())
            umount2(mounted.back().c_str(), MNT_DETACH);
    }
    static inline std::vector<std::string> mounted;
    // usb.cfg as the file kMounted mounted over it, holding the settings of
    // OLD, without backup copy. folder_kib and file_kib: small file systems
    // for the folder of usb.cfg and for the mounted file (0: as they are).
    void start(int folder_kib = 0, int file_kib = 0) {
        unmount();
        clear_paths();
        if (folder_kib)
            small_fs("/var/flash", folder_kib);
        fs::create_directories("/var/tmp/mounted");
        if (file_kib)
            small_fs("/var/tmp/mounted", file_kib);
        put(kMounted, "");
        ASSERT_EQ(testproc::run({PORTCONF_SAVER_PATH, kMounted, "OLD"}).status, 0);
        fs::remove(kMounted + ".bak");
        old_text = read(kMounted);
        put(kUsbCfg, "");
        ASSERT_EQ(mount(kMounted.c_str(), kUsbCfg, nullptr, MS_BIND, nullptr), 0);
        mounted.push_back(kUsbCfg);
    }
    static void small_fs(const char *at, int kib) {
        std::string size = "size=" + std::to_string(kib) + "k";
        ASSERT_EQ(mount("tmpfs", at, "tmpfs", 0, size.c_str()), 0) << at;
        mounted.push_back(at);
    }
    // Fills the file system of folder up to its last byte.
    static void fill(const std::string &folder) {
        std::string filler = folder + "/filler";
        FILE *f = std::fopen(filler.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::string block(512, 'x');
        while (std::fwrite(block.data(), 1, block.size(), f) == block.size() && !std::fflush(f)) {
        }
        std::fclose(f);
    }
    // The file and its backup copy hold the user's settings: the old ones
    // or the new (group), whole, and the load finds them.
    void holds_settings(const std::string &group, const std::string &where) {
        SCOPED_TRACE(where);
        std::string text = read(kUsbCfg);
        bool whole = text == old_text || text == new_text[group];
        EXPECT_TRUE(whole || text.starts_with("}")) << "a mix:\n" << text;
        Loaded l = load();
        EXPECT_EQ(l.rc, whole ? 0 : CONFIG_FROM_BACKUP) << "the backup exactly when not whole";
        EXPECT_TRUE(l.group == "OLD" || l.group == group) << "never the factory defaults";
        EXPECT_EQ(l.users, l.group == "OLD" ? 3u : l.group == "NEW" ? 40u : 10u);
    }
    std::string old_text;
    std::map<std::string, std::string> new_text;
};

} // namespace

TEST_F(InPlace, OnAFullFileSystemTheSaveFailsAndTheFileStaysWhole) {
    struct Case {
        const char *name;
        int folder_kib, file_kib; // the small file systems
        const char *full; // the folder filled
        std::string strace = ""; // what the saves run under
    };
    const std::vector<Case> cases = {
        {"the mounted file's file system", 0, 16, "/var/tmp/mounted"},
        {"the mounted file's file system, which cannot reserve room", 0, 16, "/var/tmp/mounted",
         kNoFallocate},
        {"the folder of usb.cfg, where its backup copy goes", 16, 0, "/var/flash"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        start(c.folder_kib, c.file_kib);
        fill(c.full);
        testproc::Ran r = saver({"NEW"}, c.strace);
        EXPECT_EQ(r.status, 1) << "the new text (two pages) does not fit: not saved";
        EXPECT_NE(r.err.find("not saved"), std::string::npos) << r.err;
        EXPECT_EQ(read(kUsbCfg), old_text) << "untouched";
        Loaded l = load();
        EXPECT_EQ(l.rc, 0);
        EXPECT_EQ(l.group, "OLD");
        // With room again, the same save succeeds.
        fs::remove(std::string(c.full) + "/filler");
        r = saver({"NEW"}, c.strace);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(load().group, "NEW");
        EXPECT_EQ(read(kMounted), read(kUsbCfg)) << "written into the mounted file";
        EXPECT_EQ(read(kBackup), old_text) << "the file before the save is the backup copy";
    }
}

TEST_F(InPlace, KilledAtEveryCallTheFileOrItsBackupLoadsTheOldOrTheNewSettings) {
    ASSERT_EQ(testproc::run({"/usr/bin/strace", "-V"}).status, 0) << "strace is missing";
    // With room reserved by fallocate, and where the file system has none.
    for (const std::string &fallocate : {std::string(), kNoFallocate}) {
        SCOPED_TRACE(fallocate.empty() ? "with fallocate" : "without fallocate");
        std::vector<std::string> under = {"/usr/bin/strace", "-f", "-qq"};
        if (!fallocate.empty())
            under.insert(under.end(), {"-e", fallocate});
        auto traced = [&](std::vector<std::string> more) {
            std::vector<std::string> argv = under;
            argv.insert(argv.end(), more.begin(), more.end());
            argv.insert(argv.end(), {PORTCONF_SAVER_PATH, kUsbCfg});
            return testproc::run(argv);
        };
        // One whole save, traced: the new text, and how often each call is made.
        start();
        const std::string log = "/var/tmp/calls.log";
        ASSERT_EQ(traced({"-o", log, "-e", std::string("trace=") + kCalls}).status, 0);
        new_text["NEW"] = read(kUsbCfg);
        ASSERT_NE(new_text["NEW"], old_text);
        std::map<std::string, int> calls = strace_calls(read(log));
        for (const char *expected : {"pwrite64", "fsync", "rename", "ftruncate", "fallocate"})
            EXPECT_GT(calls[expected], 0) << expected;
        if (!fallocate.empty())
            calls.erase("fallocate"); // refused already
        for (const auto &[call, count] : calls) {
            for (int n = 1; n <= count; ++n) {
                std::string where = call + " #" + std::to_string(n);
                start();
                testproc::Ran r =
                    traced({"-o", "/dev/null", "-e",
                            "inject=" + call + ":signal=KILL:when=" + std::to_string(n)});
                ASSERT_EQ(r.status, 128 + SIGKILL) << where;
                holds_settings("NEW", where);
                // The user saves again: it succeeds, whatever the cut left.
                r = traced({"-o", "/dev/null"});
                EXPECT_EQ(r.status, 0) << where << ": " << r.err;
                EXPECT_EQ(read(kUsbCfg), new_text["NEW"]) << where;
            }
        }
    }
}

TEST_F(InPlace, TwoWritersAtOnceLeaveTheSettingsOfOneThatSucceeded) {
    const std::vector<std::string> groups = {"NEW", "ALPHA"}; // of two sizes
    for (const std::string &g : groups) {
        start();
        ASSERT_EQ(saver({g}).status, 0);
        new_text[g] = read(kUsbCfg);
    }
    // Each write and sync of both is held up, so that their saves overlap.
    const std::string slow = "inject=write,pwrite64,ftruncate,fsync,fdatasync:delay_enter=20000";
    const std::vector<std::string> slowed = {"/usr/bin/strace", "-f", "-qq", "-o",
                                             "/dev/null",       "-e", slow};
    constexpr int kRounds = 12;
    for (int round = 0; round < kRounds; ++round) {
        std::string where = "round " + std::to_string(round);
        start();
        testproc::Options apart;
        apart.in = apart.out = testproc::Stream::Null;
        apart.err = testproc::Stream::Pipe;
        std::vector<testproc::Process> running;
        for (const std::string &g : groups) {
            std::vector<std::string> argv = slowed;
            argv.insert(argv.end(), {PORTCONF_SAVER_PATH, kUsbCfg, g});
            running.push_back(testproc::Process::spawn(argv, apart));
        }
        std::set<std::string> succeeded;
        for (size_t i = 0; i < groups.size(); ++i) {
            int status = running[i].wait();
            if (status == 0)
                succeeded.insert(groups[i]);
            else {
                EXPECT_EQ(status, 1) << where;
                EXPECT_NE(running[i].errors().find("changed since it was loaded"),
                          std::string::npos)
                    << where << ": " << running[i].errors();
            }
        }
        ASSERT_FALSE(succeeded.empty()) << where << ": the first to save finds the file as loaded";
        std::string text = read(kUsbCfg);
        Loaded l = load();
        EXPECT_EQ(l.rc, 0) << where << ": whole";
        EXPECT_EQ(succeeded.count(l.group), 1u) << where << ": " << l.group;
        EXPECT_EQ(text, new_text[l.group]) << where;
    }
}
