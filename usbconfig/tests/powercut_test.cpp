// Power cut during a save: the saving process is killed at each of its
// file-system calls in turn (strace fault injection), then the file is loaded.
// It holds the old content or the new, never a mix, and the backup copy is
// used exactly when the file itself is not whole. A file that held a secret in
// clear leaves no copy of it behind once the new file is whole.
#include <portconf/portconf.h>

#include <vekcsock/vekcsock_test.h>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "cfg_files.h"

namespace {

namespace fs = std::filesystem;

// The calls that change the file system on the way of a save.
constexpr const char *kCalls =
    "write,fsync,fdatasync,fchmod,link,linkat,unlink,unlinkat,rename,renameat,renameat2";

enum class Start { Good, Broken, Nothing, Migrated };

constexpr const char *kClear = "clear-pw";

std::string read(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

int sh(const std::string &cmd) {
    int st = std::system(cmd.c_str());
    if (WIFSIGNALED(st))
        return 128 + WTERMSIG(st);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

class PowerCut : public ::testing::TestWithParam<Start> {
protected:
    void SetUp() override {
        setenv("ASAN_OPTIONS", "detect_leaks=0", 1); // LeakSanitizer cannot run under ptrace
        char tmpl[] = "/tmp/powercut.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        // The starting state: the old file and its backup copy.
        start = dir + "/start";
        fs::create_directory(start);
        ASSERT_EQ(saver(start + "/usb.cfg", "OLD"), 0);
        old_text = read(start + "/usb.cfg");
        fs::copy_file(start + "/usb.cfg", start + "/usb.cfg.bak");
    }
    void TearDown() override { fs::remove_all(dir); }

    static int saver(const std::string &path, const std::string &arg,
                     const std::string &prefix = "") {
        return sh(prefix + PORTCONF_SAVER_PATH + " " + path + " " + arg);
    }

    // A fresh folder in the starting state; the path of its file.
    std::string prepare(int run) {
        std::string d = dir + "/run" + std::to_string(run);
        fs::create_directory(d);
        std::string path = d + "/usb.cfg";
        if (GetParam() != Start::Nothing) {
            fs::copy_file(start + "/usb.cfg", path);
            fs::copy_file(start + "/usb.cfg.bak", path + ".bak");
        }
        if (GetParam() == Start::Broken) {
            std::ofstream(path, std::ios::trunc) << old_text.substr(0, old_text.size() / 2);
            broken_text = read(path);
        }
        old_file = old_text;
        if (GetParam() == Start::Migrated) {
            // Written before secrets were stored encrypted.
            std::ofstream(path, std::ios::app)
                << "usbhost {\n\tpassword = \"" << kClear << "\";\n}\n";
            old_file = read(path);
        }
        return path;
    }

    // What a load finds after the cut.
    void check(const std::string &path, const std::string &where) {
        SCOPED_TRACE(where);
        bool exists = fs::exists(path);
        std::string text = exists ? read(path) : "";
        bool whole = exists && (text == old_file || text == new_text);
        EXPECT_TRUE(!exists || whole || (GetParam() == Start::Broken && text == broken_text))
            << "a mix:\n"
            << text;
        if (exists) {
            EXPECT_EQ(fs::status(path).permissions() & fs::perms::all,
                      fs::perms::owner_read | fs::perms::owner_write);
        }
        if (fs::exists(path + ".bak")) {
            std::string bak = read(path + ".bak");
            if (GetParam() == Start::Migrated) {
                EXPECT_TRUE(bak == old_text || bak == new_text)
                    << "the backup is the one before or the new text";
                EXPECT_EQ(fs::status(path + ".bak").permissions() & fs::perms::all,
                          fs::perms::owner_read | fs::perms::owner_write);
            } else {
                EXPECT_EQ(bak, old_text) << "the backup holds the old file";
            }
            if (text == new_text) {
                EXPECT_EQ(bak.find(kClear), std::string::npos) << "no secret in clear stays";
            }
        }
        const config_bstyle style = {3, 0, 0, "usb", path.c_str(), 209, nullptr, nullptr};
        config_setbstyle(&style);
        PORTCONF_root root{};
        int rc = PORTCONF_varload(path.c_str(), &root);
        config_setbstyle(nullptr);
        if (!exists && GetParam() == Start::Nothing) {
            EXPECT_EQ(rc, 5);
        } else {
            int as_whole = text == old_file && GetParam() == Start::Migrated ? CONFIG_CONVERTED : 0;
            EXPECT_EQ(rc, whole ? as_whole : CONFIG_FROM_BACKUP)
                << "backup used exactly when the file is not whole";
            ASSERT_NE(root.usbhost, nullptr);
            std::string group = root.usbhost->samba_server_workgroup;
            size_t users = 0;
            for (auto *u = root.usbhost->users; u; u = u->next, ++users)
                EXPECT_EQ(std::string(u->name).substr(0, 3), group == "NEW" ? "new" : "old");
            EXPECT_EQ(users, group == "NEW" ? 40u : 3u) << group;
            if (rc & CONFIG_FROM_BACKUP) {
                EXPECT_EQ(group, "OLD");
            }
        }
        PORTCONF_varfree(&root);
    }

    std::string dir, start, old_text, new_text, broken_text, old_file;
};

} // namespace

TEST_P(PowerCut, KilledAtEveryCallTheFileIsOldOrNewNeverAMix) {
    ASSERT_EQ(sh("strace -V > /dev/null 2>&1"), 0) << "strace is missing (scripts/deps)";
    // One whole save, traced: the new text, and how often each call is made.
    int run = 0;
    std::string path = prepare(++run);
    std::string log = dir + "/calls.log";
    ASSERT_EQ(saver(path, "", "strace -f -qq -o " + log + " -e trace=" + kCalls + " "), 0);
    new_text = read(path);
    ASSERT_NE(new_text, old_text);
    check(path, "whole save");
    std::map<std::string, int> calls = cfgtest::strace_calls(read(log));
    for (const char *expected : {"write", "fsync", "rename"})
        EXPECT_GT(calls[expected], 0) << expected;
    // Only a whole file becomes the backup copy.
    EXPECT_EQ(calls["link"], GetParam() == Start::Good ? 1 : 0);
    for (const auto &[call, count] : calls) {
        for (int n = 1; n <= count; ++n) {
            path = prepare(++run);
            std::string where = call + " #" + std::to_string(n);
            std::string inject = "strace -f -qq -o /dev/null -e inject=" + call +
                                 ":signal=KILL:when=" + std::to_string(n) + " ";
            ASSERT_EQ(saver(path, "", inject), 128 + SIGKILL) << where;
            check(path, where);
        }
    }
}

TEST_P(PowerCut, AFolderThatCannotBeSyncedAfterTheRenameStillCountsAsSaved) {
    std::string path = prepare(1);
    std::string log = dir + "/fsync.log";
    // The second fsync, after the file's own, is the folder's.
    ASSERT_EQ(
        saver(path, "",
              "strace -f -qq -o " + log + " -e trace=fsync -e inject=fsync:error=EIO:when=2 "),
        0);
    EXPECT_NE(read(log).find("EIO (Input/output error) (INJECTED)"), std::string::npos)
        << read(log);
    std::string text = read(path);
    EXPECT_NE(text.find("\"NEW\""), std::string::npos) << text;
}

INSTANTIATE_TEST_SUITE_P(Starts, PowerCut,
                         ::testing::Values(Start::Good, Start::Broken, Start::Nothing,
                                           Start::Migrated),
                         [](const auto &info) {
                             switch (info.param) {
                             case Start::Good: return "from_a_good_file";
                             case Start::Broken: return "from_a_broken_file_with_backup";
                             case Start::Migrated: return "from_a_file_with_a_secret_in_clear";
                             default: return "from_nothing";
                             }
                         });

// A save held up between creating its temporary file and locking it (every
// flock of it delayed) while other saves of the same file run, each removing
// the temporary files that cut saves left: none of them removes the one in
// use, so every save succeeds.
TEST(StaleTemporaries, ASaveHeldUpBeforeLockingItsTemporaryFileIsNotCutShortByAnother) {
    setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
    char tmpl[] = "/tmp/stale.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl, path = dir + "/usb.cfg";
    ASSERT_EQ(sh(std::string(PORTCONF_SAVER_PATH) + " " + path + " OLD"), 0);
    testproc::Options apart;
    apart.in = apart.out = testproc::Stream::Null;
    apart.err = testproc::Stream::Pipe;
    testproc::Process held = testproc::Process::spawn(
        {"/usr/bin/strace", "-f", "-qq", "-o", "/dev/null", "-e", "inject=flock:delay_enter=300000",
         PORTCONF_SAVER_PATH, path, "ALPHA"},
        apart);
    ASSERT_TRUE(held.started()) << held.error();
    int others = 0;
    for (; held.running() && others < 200; ++others) {
        testproc::Ran r = testproc::run({PORTCONF_SAVER_PATH, path, "BETA"});
        EXPECT_EQ(r.status, 0) << r.err;
    }
    EXPECT_EQ(held.wait(), 0) << held.errors();
    EXPECT_GT(others, 0);
    for (const auto &e : fs::directory_iterator(dir))
        EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
    fs::remove_all(dir);
    unsetenv("ASAN_OPTIONS");
}
