// Power cut while the tools write usb.cfg: portconfctl -c and portconfconv -o
// killed at each of their file-system calls in turn (strace fault injection).
// usb.cfg is then the old file or the new one, of mode 0600, and the backup
// copy, where there is one, is the old file; a configuration over 128 KiB is not written at all.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <csignal>
#include <string>
#include <vector>

#include "cfg_files.h"

namespace {

using namespace cfgtest;

const std::string kBak = std::string(kUsbCfg) + ".bak";
const char *kLegacy = "/var/flash/ar7.cfg";
const char *kMerge = "/var/tmp/merge.cfg";

// The calls that change the file system on the way of a save.
constexpr const char *kCalls =
    "write,fsync,fdatasync,fchmod,link,linkat,unlink,unlinkat,rename,renameat,renameat2";

// Secrets are left empty, so the new file's text is the same at every run.
const std::string kOld = "%config 1 usb 209;\n" +
                         record("usbhost", "\tusbhost_version = 4;\n\tusers_enabled = yes;\n"
                                           "\tsamba_server_workgroup = \"OLD\";\n"
                                           "\tusers {\n\t\tname = \"anna\";\n\t\tUserID = 3;\n\t}");
const std::string kChange = record("usbhost", "samba_server_workgroup = \"NEW\";") +
                            record("nasdb", "nasdb_autostart = yes;") + "wlan { ssid = \"x\"; }\n";

struct Tool {
    const char *name;
    std::vector<std::string> argv;
    const char *input; // the file the change comes from
};

std::vector<Tool> tools() {
    return {{"portconfctl -c", {PORTCONFCTL_PATH, "-c"}, kLegacy},
            {"portconfconv -o", {PORTCONFCONV_PATH, "-M", kMerge, "-o", kUsbCfg}, kMerge}};
}

void prepare(const Tool &t, const std::string &change) {
    clear_paths();
    for (const std::string &p : {std::string(kUsbCfg), kBak}) {
        put(p, kOld);
        chmod(p.c_str(), 0600);
    }
    put(t.input, change);
}

testproc::Ran run_traced(const std::vector<std::string> &prefix, const Tool &t) {
    std::vector<std::string> argv = prefix;
    argv.insert(argv.end(), t.argv.begin(), t.argv.end());
    setenv("ASAN_OPTIONS", "detect_leaks=0", 1); // LeakSanitizer cannot run under ptrace
    testproc::Ran r = testproc::run(argv);
    unsetenv("ASAN_OPTIONS");
    return r;
}

} // namespace

TEST(ToolsPowerCut, KilledAtEveryCallUsbCfgIsTheOldOrTheNewFileOfMode0600) {
    for (const Tool &t : tools()) {
        SCOPED_TRACE(t.name);
        prepare(t, kChange);
        const std::string log = "/var/tmp/calls.log";
        testproc::Ran whole = run_traced(
            {"/usr/bin/strace", "-f", "-qq", "-o", log, "-e", std::string("trace=") + kCalls}, t);
        ASSERT_EQ(whole.status, 0) << whole.err;
        const std::string fresh = read(kUsbCfg);
        ASSERT_NE(fresh, kOld);
        ASSERT_NE(fresh.find("\"NEW\""), std::string::npos);
        EXPECT_EQ(read(kBak), kOld);
        std::map<std::string, int> calls = strace_calls(read(log));
        for (const char *expected : {"fsync", "rename", "link"})
            EXPECT_GT(calls[expected], 0) << expected;
        int runs = 0;
        for (const auto &[call, count] : calls) {
            for (int n = 1; n <= count; ++n) {
                std::string where = call + " #" + std::to_string(n);
                SCOPED_TRACE(where);
                prepare(t, kChange);
                testproc::Ran r =
                    run_traced({"/usr/bin/strace", "-f", "-qq", "-o", "/dev/null", "-e",
                                "inject=" + call + ":signal=KILL:when=" + std::to_string(n)},
                               t);
                ASSERT_EQ(r.status, 128 + SIGKILL);
                ++runs;
                std::string now = read(kUsbCfg);
                EXPECT_TRUE(now == kOld || now == fresh) << "a mix:\n" << now;
                struct stat st;
                ASSERT_EQ(stat(kUsbCfg, &st), 0);
                EXPECT_EQ(st.st_mode & 0777, 0600u);
                if (exists(kBak)) { // renewed by unlink and link: gone only between the two
                    EXPECT_EQ(read(kBak), kOld);
                }
            }
        }
        EXPECT_GT(runs, 3);
    }
}

TEST(ToolsPowerCut, AConfigurationOver128KiBGives64AndLeavesTheOldFile) {
    std::string big = "usbhost {\n";
    for (int i = 0; i < 2000; ++i)
        big += "users { name = \"user" + std::to_string(i) + "\"; UserID = 3; }\n";
    big += "}\n";
    ASSERT_GT(big.size(), 64u * 1024);
    for (const Tool &t : tools()) {
        SCOPED_TRACE(t.name);
        prepare(t, big);
        struct stat before, after;
        ASSERT_EQ(stat(kUsbCfg, &before), 0);
        testproc::Ran r = run_traced({}, t);
        EXPECT_EQ(r.status, 64) << r.err;
        ASSERT_EQ(stat(kUsbCfg, &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino) << "not replaced";
        EXPECT_EQ(read(kUsbCfg), kOld);
        for (const auto &e : std::filesystem::directory_iterator("/var/flash"))
            EXPECT_EQ(e.path().string().find(".tmp"), std::string::npos) << e.path();
    }
}
