// Sanity reports: the report file, both hand-overs, the console dump and the
// copy helpers. Runs under test/isolate with a private /var/tmp and a plain
// file at /proc/vek/crash.log.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "console_capture.h"
#include "radiodcommon/sanity_chk.h"
#include "radiodcommon/sysprt.h"

namespace {

using rdc_test::read_file;
using rdc_test::SinkRecord;

// Path where the evpost program placed first on PATH records its arguments, named to it through
// EVPOST_RECORD; SetUp deletes it, so a missing file means evpost did not run during the test.
constexpr const char *kEvpostRecord = "/var/tmp/evpost.args";

// ASSERT_NE in a void helper returns only from this helper when fopen fails, so the calling test
// goes on with the failure already recorded.
void write_text(const std::string &path, const std::string &text) {
    std::FILE *f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr) << path;
    std::fputs(text.c_str(), f);
    std::fclose(f);
}

// The body every writer below produces, and how much of it.
size_t g_body_size = 0;
char g_body_char = 'x';

// Ignores the quota and writes all g_body_size copies of g_body_char, which lets a test overrun
// the quota on purpose, e.g. quota 65496 with a body of 66496 bytes.
void body_writer(FILE *stream, size_t) {
    for (size_t i = 0; i < g_body_size; ++i)
        std::fputc(g_body_char, stream);
}

// Keeps within the quota as the system's writers do.
void quota_keeping_writer(FILE *stream, size_t quota) {
    // check_quota sets left to the quota minus what the stream already holds (the meta block), so
    // writing exactly left bytes ends the report at the quota; if the check does not return 1 the
    // assertion returns and nothing is written.
    ssize_t left = 0;
    ASSERT_EQ(sanity_chk_filestream_check_quota(stream, quota, &left), 1);
    for (ssize_t i = 0; i < left; ++i)
        std::fputc('q', stream);
}

// reports_ counts report numbers across every test in the process, because the library numbers its
// report files per process and is never reset; predicted paths are only right if every numbered
// call goes through report().
class SanityTest : public rdc_test::LoggingTest {
protected:
    static void SetUpTestSuite() {
        LoggingTest::SetUpTestSuite();
        // Putting EVPOST_DIR first makes the library's evpost command run the recording program;
        // the umask is fixed so the 0644 mode check does not depend on the inherited umask.
        std::string path = std::string(EVPOST_DIR) + ":" + std::getenv("PATH");
        ::setenv("PATH", path.c_str(), 1);
        ::setenv("EVPOST_RECORD", kEvpostRecord, 1);
        ::umask(022);
    }
    void SetUp() override {
        // Draining the console, clearing EVPOST_EXIT and the record, and emptying the crash log
        // give each test its own console output, a default evpost exit, and an append target that
        // starts empty.
        LoggingTest::SetUp();
        rdc_test::take_console();
        ::unsetenv("EVPOST_EXIT");
        ::unlink(kEvpostRecord);
        write_text(SANITY_CRASH_LOG_PATH, "");
        g_body_size = 0;
        g_body_char = 'x';
    }
    // The report the next call writes (every call that passed the argument
    // check takes a number).
    static std::string next_path() { return path_of(reports_); }
    // Report files are numbered from 0, so the first report is wlan_sanity.log.0.
    static std::string path_of(size_t n) { return "/var/tmp/wlan_sanity.log." + std::to_string(n); }
    int report(const sanity_report_info &info, sanity_report_writer writer, int send,
               int console = 0) {
        // The path and counter advance before the call and whether or not it succeeds, because a
        // call that passes the argument check takes a number even when it then fails; calls
        // expected to fail that check go straight to sanity_chk_send_sanity_report instead.
        last_ = next_path();
        ++reports_;
        return sanity_chk_send_sanity_report(&info, writer, send, console);
    }
    static std::string meta(const char *module, const char *cls, const char *error, size_t count,
                            const char *reason) {
        // Builds the expected meta block; a null module drops the module line, and error is the
        // two error bytes as four upper-case hex digits, e.g. 0x0a, 0x5c gives 0A5C.
        std::string m = "\n--BEGIN_META--\n";
        if (module)
            m += std::string("module: ") + module + "\n";
        m += std::string("class: ") + cls + "\nerror: " + error +
             "\ncount: " + std::to_string(count) + "\nreason: " + reason + "\n--END_META--\n";
        return m;
    }
    static inline size_t reports_ = 0;
    std::string last_;
};

// Fields in order: module, class, count, the two error bytes and the reason; every expected meta
// block for kInfo is built from these values.
const sanity_report_info kInfo{"radio", SANITY_CLASS_RADIO_RESTART, 3, 0x0a, 0x5c, "beacon stuck"};

TEST_F(SanityTest, FirstTwoReportsAreDot0AndDot1AndLogNumbers1And2) {
    // Relies on nothing having taken a number yet, so a filter or shuffle that runs another case
    // first stops this one here.
    ASSERT_EQ(reports_, 0u) << "this case needs the process's first reports";
    EXPECT_EQ(report(kInfo, body_writer, 0), 1);
    EXPECT_EQ(last_, "/var/tmp/wlan_sanity.log.0");
    // Logged report numbers start at 1, one above the file suffix.
    EXPECT_TRUE(logged("Sending crash report #1 with error 0A5C"));
    EXPECT_EQ(report(kInfo, body_writer, 0), 1);
    EXPECT_EQ(last_, "/var/tmp/wlan_sanity.log.1");
    EXPECT_TRUE(logged("Sending crash report #2 with error 0A5C"));
    // Equal content for equal input shows the report number is not written into the report.
    EXPECT_EQ(read_file(path_of(0)), read_file(path_of(1)));
}

TEST_F(SanityTest, MetaBlockNamesModuleClassErrorCountAndReason) {
    struct Case {
        sanity_report_info info;
        std::string want;
    };
    // Null module and reason drop the module line and give reason unknown; classes 0 and 7 print
    // unknown; 0xff, 0x01 prints FF01.
    const Case cases[] = {
        {kInfo, meta("radio", "WLAN-Radio Restart", "0A5C", 3, "beacon stuck")},
        {{nullptr, 7, 0, 0, 0, nullptr}, meta(nullptr, "unknown", "0000", 0, "unknown")},
        {{"m", 1, 1, 0xff, 0x01, "r"}, meta("m", "WLAN-Subsystem Restart", "FF01", 1, "r")},
        {{"m", 2, 1, 0, 0, "r"}, meta("m", "WLAN-Subsystem Shutdown", "0000", 1, "r")},
        {{"m", 3, 1, 0, 0, "r"}, meta("m", "WLAN-Initiated Reboot", "0000", 1, "r")},
        {{"m", 5, 1, 0, 0, "r"}, meta("m", "Invalid channel info", "0000", 1, "r")},
        {{"m", 0, 1, 0, 0, "r"}, meta("m", "unknown", "0000", 1, "r")},
    };
    g_body_size = 4;
    for (const auto &c : cases) {
        ASSERT_EQ(report(c.info, body_writer, 0), 1);
        EXPECT_EQ(read_file(last_), c.want + "xxxx") << c.info.report_class;
    }
    struct stat st {};
    // lstat checks the report entry itself; only the last report's mode is tested.
    ASSERT_EQ(::lstat(last_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
}

TEST_F(SanityTest, ReportIsCutAtItsQuotaWithTheExcessInTheWarning) {
    // With a body of quota+1000 bytes after the meta block, the warning's excess is meta_size +
    // 1000.
    const size_t meta_size = meta("radio", "WLAN-Radio Restart", "0A5C", 3, "beacon stuck").size();
    struct Case {
        int send;
        size_t quota;
    };
    // The quota depends on send: 65496 bytes for the crash-log hand-over, 262144 for the evpost
    // hand-over.
    for (const Case c : {Case{0, 65496}, Case{1, 262144}}) {
        SinkRecord::reset();
        g_body_size = c.quota + 1000;
        ASSERT_EQ(report(kInfo, body_writer, c.send), 1);
        struct stat st {};
        ASSERT_EQ(::stat(last_.c_str(), &st), 0);
        EXPECT_EQ(static_cast<size_t>(st.st_size), c.quota) << c.send;
        EXPECT_TRUE(logged("Quota of " + std::to_string(c.quota) + " exceeded by " +
                           std::to_string(meta_size + 1000) + " bytes. Truncate report."))
            << c.send;

        SinkRecord::reset();
        // The writer that stops itself fills the file to exactly the quota and produces no
        // warning.
        ASSERT_EQ(report(kInfo, quota_keeping_writer, c.send), 1);
        ASSERT_EQ(::stat(last_.c_str(), &st), 0);
        EXPECT_EQ(static_cast<size_t>(st.st_size), c.quota) << c.send;
        EXPECT_FALSE(logged("exceeded"));
    }
}

TEST_F(SanityTest, HandOverByCommandLogsEvpostFailuresButStillCounts) {
    struct Case {
        const char *exit;
        const char *line; // logged with the command, or nothing
    };
    // Exit 0 logs nothing, 127 is logged as a shell failure, and any other code as returned N; the
    // call returns 1 in all three cases.
    const Case cases[] = {
        {"0", nullptr},
        {"127", "/bin/sh failed for command \""},
        {"3", "\" returned 3"},
    };
    for (const auto &c : cases) {
        SinkRecord::reset();
        ::unlink(kEvpostRecord);
        ::setenv("EVPOST_EXIT", c.exit, 1);
        EXPECT_EQ(report(kInfo, body_writer, 1), 1) << c.exit;
        // The logged command starts with evpost, while the record holds only the arguments, one
        // line per run.
        const std::string command = "evpost panelsvc crashreport xxx WLANLog_v2 " + last_;
        EXPECT_EQ(read_file(kEvpostRecord), "panelsvc crashreport xxx WLANLog_v2 " + last_ + "\n");
        if (c.line) {
            EXPECT_TRUE(logged(c.line)) << c.exit;
            EXPECT_TRUE(logged("\"" + command + "\"")) << c.exit;
        } else {
            EXPECT_FALSE(logged("command")) << c.exit;
        }
        EXPECT_TRUE(rdc_test::read_file(last_).starts_with("\n--BEGIN_META--\n")); // kept
        EXPECT_EQ(read_file(SANITY_CRASH_LOG_PATH), ""); // not the other hand-over
    }
}

// Without send, the report is appended to SANITY_CRASH_LOG_PATH between WLANLog_v2 markers,
// exactly as read back from the report file.
TEST_F(SanityTest, WithoutSendTheReportIsFramedIntoTheCrashLog) {
    g_body_size = 1500; // longer than one read piece
    g_body_char = 'b';
    ASSERT_EQ(report(kInfo, body_writer, 0), 1);
    const std::string body = read_file(last_);
    EXPECT_EQ(read_file(SANITY_CRASH_LOG_PATH),
              "\n--BEGIN_WLANLog_v2--" + body + "--END_WLANLog_v2--\n");
    // The second report is appended after the first, so the crash log is opened for appending.
    ASSERT_EQ(report(kInfo, body_writer, 0), 1); // the crash log takes writes, appended
    EXPECT_EQ(read_file(SANITY_CRASH_LOG_PATH),
              "\n--BEGIN_WLANLog_v2--" + body + "--END_WLANLog_v2--\n" + "\n--BEGIN_WLANLog_v2--" +
                  body + "--END_WLANLog_v2--\n");
    // No record file means the command hand-over was not used.
    EXPECT_FALSE(std::ifstream(kEvpostRecord).good());
}

TEST_F(SanityTest, ConsoleDumpFramesTheReportAndGivesTheConsoleFlag) {
    g_body_size = 10;
    // With console set, the call returns the console value when it is non-zero (1 here, 2 below).
    EXPECT_EQ(report(kInfo, body_writer, 0, 1), 1);
    // Each marker has 28 dashes on each side, and the dumped report is followed by a newline
    // before the end marker.
    const std::string dashes(28, '-');
    EXPECT_EQ(rdc_test::take_console(), "\n" + dashes + "BEGIN_WLAN_SUBSYSTEM_LOG" + dashes +
                                            read_file(last_) + "\n" + dashes +
                                            "END_WLAN_SUBSYSTEM_LOG" + dashes + "\n");
    EXPECT_EQ(report(kInfo, body_writer, 1, 2), 2);
    EXPECT_NE(rdc_test::take_console().find("BEGIN_WLAN_SUBSYSTEM_LOG"), std::string::npos);
}

TEST_F(SanityTest, MissingInfoOrWriterPreparesNothing) {
    // These calls bypass report(), so reports_ is unchanged and next_path() names the number that
    // must still be free afterwards.
    const std::string next = next_path();
    EXPECT_EQ(sanity_chk_send_sanity_report(&kInfo, nullptr, 0, 1), 0);
    // The message names each missing parameter, run together with no separator when both are
    // missing.
    EXPECT_TRUE(logged("Invalid param: sanity_report_writer"));
    EXPECT_EQ(sanity_chk_send_sanity_report(nullptr, nullptr, 0, 1), 0);
    EXPECT_TRUE(logged("Invalid param: meta_info sanity_report_writer"));
    EXPECT_EQ(sanity_chk_send_sanity_report(nullptr, body_writer, 1, 0), 0);
    EXPECT_TRUE(logged("Invalid param: meta_info"));
    struct stat st {};
    EXPECT_NE(::lstat(next.c_str(), &st), 0); // no file, and the number is still free
    EXPECT_EQ(rdc_test::take_console(), "");
}

// A symlink at the first report path and a hard link at the second both end up as regular
// single-link files holding the report, and their target is not written through.
TEST_F(SanityTest, PlantedLinkAtTheReportPathIsReplacedAndItsTargetUntouched) {
    write_text("/var/tmp/precious", "keep me");
    const std::string first = next_path();
    ASSERT_EQ(::symlink("/var/tmp/precious", first.c_str()), 0);
    // The second report takes reports_ + 1, because the first call takes reports_.
    const std::string second = path_of(reports_ + 1);
    ASSERT_EQ(::link("/var/tmp/precious", second.c_str()), 0);
    g_body_size = 3;
    ASSERT_EQ(report(kInfo, body_writer, 0), 1);
    ASSERT_EQ(report(kInfo, body_writer, 0), 1);
    for (const auto &p : {first, second}) {
        struct stat st {};
        ASSERT_EQ(::lstat(p.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode)) << p;
        EXPECT_EQ(st.st_nlink, 1u) << p;
        EXPECT_TRUE(read_file(p).ends_with("--END_META--\nxxx")) << p;
    }
    EXPECT_EQ(read_file("/var/tmp/precious"), "keep me");
}

TEST_F(SanityTest, UncreatableReportFailsAndStillTakesItsNumber) {
    const std::string path = next_path();
    // A directory at the report path makes creation fail.
    ASSERT_EQ(::mkdir(path.c_str(), 0755), 0);
    EXPECT_EQ(report(kInfo, body_writer, 0, 1), 0);
    EXPECT_TRUE(logged_in("sanity_chk_send_sanity_report",
                          "Failed to open report file '" + path + "', reason: "));
    EXPECT_TRUE(logged_in("sanity_chk_send_sanity_report", "Error preparing sanity report!"));
    EXPECT_EQ(read_file(SANITY_CRASH_LOG_PATH), "");
    // The next report gets the following number, not the failed one; the directory is removed so
    // /var/tmp is left as found.
    ASSERT_EQ(report(kInfo, body_writer, 0), 1);
    EXPECT_EQ(last_, path_of(reports_ - 1));
    ::rmdir(path.c_str());
}

// A small tmpfs over /var/tmp, filled to the last block, with a tmpfs of its
// own under it for the evpost stand-in's record.
class FullVarTmp {
public:
    static constexpr const char *kRecord = "/var/tmp/rec/evpost.args";
    FullVarTmp() {
        // A 16k tmpfs over /var/tmp hides its previous contents; the separate inner tmpfs keeps
        // room for the evpost record even while /var/tmp is full.
        ok_ = ::mount("tmpfs", "/var/tmp", "tmpfs", 0, "size=16k") == 0 &&
              ::mkdir("/var/tmp/rec", 0755) == 0 &&
              ::mount("tmpfs", "/var/tmp/rec", "tmpfs", 0, "size=16k") == 0 && fill();
    }
    // The inner mount is detached first, and MNT_DETACH lets the unmount go through even if a file
    // on it is still open.
    ~FullVarTmp() {
        ::umount2("/var/tmp/rec", MNT_DETACH);
        ::umount2("/var/tmp", MNT_DETACH);
    }
    bool ok() const { return ok_; }

private:
    static bool fill() {
        int fd = ::open("/var/tmp/filler", O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0)
            return false;
        char block[4096] = {};
        // Writes 4096-byte blocks until write returns 0 or -1; the mount counts as full only when
        // errno then reads ENOSPC.
        while (::write(fd, block, sizeof block) > 0) {
        }
        bool full = errno == ENOSPC;
        ::close(fd);
        return full;
    }
    bool ok_ = false;
};

TEST_F(SanityTest, ReportOnAFullVarTmpIsNotPreparedHandedOverOrLeftBehind) {
    struct Case {
        const char *name;
        int send;
    };
    for (const Case c : {Case{"by command", 1}, Case{"into the crash log", 0}}) {
        SCOPED_TRACE(c.name);
        SinkRecord::reset();
        FullVarTmp full;
        ASSERT_TRUE(full.ok()) << std::strerror(errno);
        ::setenv("EVPOST_RECORD", FullVarTmp::kRecord, 1);
        g_body_size = 100;
        EXPECT_EQ(report(kInfo, body_writer, c.send), 0);
        ::setenv("EVPOST_RECORD", kEvpostRecord, 1);
        EXPECT_TRUE(logged_in("sanity_chk_send_sanity_report",
                              "Writing report file '" + last_ +
                                  "' failed, reason: No space left on device"));
        EXPECT_TRUE(logged_in("sanity_chk_send_sanity_report", "Error preparing sanity report!"));
        EXPECT_FALSE(logged("Sending crash report"));
        struct stat st {};
        EXPECT_NE(::lstat(last_.c_str(), &st), 0) << "no empty report stays behind";
        EXPECT_NE(::lstat(FullVarTmp::kRecord, &st), 0) << "evpost was not run";
        EXPECT_EQ(read_file(SANITY_CRASH_LOG_PATH), "");
    }
    // Room again: the next report takes the next number.
    g_body_size = 3;
    // Once the mounts are gone the next report succeeds and takes the next number, so the failed
    // call also used one.
    ASSERT_EQ(report(kInfo, body_writer, 0), 1);
    EXPECT_EQ(last_, path_of(reports_ - 1));
}

// ------------------------------------------------------------- helpers

class SanityCopyTest : public SanityTest {
protected:
    void SetUp() override {
        SanityTest::SetUp();
        // Each test gets a fresh anonymous file, closed again in TearDown.
        out_ = std::tmpfile();
        ASSERT_NE(out_, nullptr);
    }
    void TearDown() override { std::fclose(out_); }
    std::string written() {
        // Flushes, then rewinds and reads from the start, so the result holds everything written
        // to out_, not only the latest write.
        std::fflush(out_);
        std::rewind(out_);
        std::string s;
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, out_)) > 0)
            s.append(buf, n);
        return s;
    }
    FILE *out_ = nullptr;
};

TEST_F(SanityCopyTest, RingLogIsCopiedFromTheOldestLine) {
    struct Case {
        const char *name;
        std::string log;
        std::string want;
    };
    const std::string long_line = std::string(600, 'L') + "\n";
    // A line starting with the tilde marker is where the ring wraps: the lines after it are copied
    // first, then the lines before it, and the marker line itself is dropped; with no marker the
    // log is copied as is. Marker text past the 255th byte of a line does not count as a marker.
    const Case cases[] = {
        {"marker in the middle", "b\n~~~~~ 2024 ~~~~~\nc\nd\n", "c\nd\nb\n"},
        {"no marker", "b\nc\nd\n", "b\nc\nd\n"},
        {"marker first", "~~~~~\nc\nd\n", "c\nd\n"},
        {"long lines kept whole", "b\n~~~~~\n" + long_line, long_line + "b\n"},
        {"long marker line skipped whole", "b\n~~~~~" + std::string(400, '~') + "\nc\n", "c\nb\n"},
        {"marker text inside a long line is no marker",
         "b\n" + std::string(255, 'x') + "~~~~~x\nc\n",
         "b\n" + std::string(255, 'x') + "~~~~~x\nc\n"},
    };
    for (const auto &c : cases) {
        // A new file per case, so written() shows only this case's output.
        std::fclose(out_);
        out_ = std::tmpfile();
        write_text("/var/tmp/ring.log", c.log);
        // The return value is the number of bytes copied.
        EXPECT_EQ(sanity_chk_log_to_report(out_, "/var/tmp/ring.log"), c.want.size()) << c.name;
        EXPECT_EQ(written(), c.want) << c.name;
    }
    // A missing log or a null argument copies nothing and returns 0.
    EXPECT_EQ(sanity_chk_log_to_report(out_, "/var/tmp/none.log"), 0u);
    EXPECT_EQ(sanity_chk_log_to_report(nullptr, "/var/tmp/ring.log"), 0u);
    EXPECT_EQ(sanity_chk_log_to_report(out_, nullptr), 0u);
}

TEST_F(SanityCopyTest, CommandOutputIsCopiedWhole) {
    std::string want;
    // About 1.3 MB of output, so the copy has to take many reads.
    for (int i = 1; i <= 200000; ++i)
        want += std::to_string(i) + "\n";
    EXPECT_EQ(sanity_chk_cmd_to_report(out_, "seq 1 200000"), want.size());
    EXPECT_EQ(written(), want);
    // A command with no output returns 0.
    EXPECT_EQ(sanity_chk_cmd_to_report(out_, "true"), 0u);
    EXPECT_EQ(sanity_chk_cmd_to_report(nullptr, "true"), 0u);
    EXPECT_EQ(sanity_chk_cmd_to_report(out_, nullptr), 0u);
}

TEST_F(SanityCopyTest, FputsCountsWhatWasWritten) {
    EXPECT_EQ(sanity_fputs(out_, "hello"), 5u);
    EXPECT_EQ(written(), "hello");
    EXPECT_EQ(sanity_fputs(out_, nullptr), 0u);
    EXPECT_EQ(sanity_fputs(nullptr, "x"), 0u);
    write_text("/var/tmp/ro", "");
    std::FILE *ro = std::fopen("/var/tmp/ro", "r");
    // A stream opened read-only accepts no bytes, so the count is 0.
    EXPECT_EQ(sanity_fputs(ro, "abc"), 0u);
    std::fclose(ro);
}

TEST_F(SanityCopyTest, QuotaCheckGivesWhatIsLeft) {
    ssize_t left = 99;
    // Five bytes in the stream: quota 8 leaves 3, and quota 2 gives -3 while still returning 1.
    std::fputs("12345", out_);
    EXPECT_EQ(sanity_chk_filestream_check_quota(out_, 8, &left), 1);
    EXPECT_EQ(left, 3);
    EXPECT_EQ(sanity_chk_filestream_check_quota(out_, 2, &left), 1);
    EXPECT_EQ(left, -3);
    // On failure left is set to 0 when it can be written; a null left only makes the call return
    // 0.
    EXPECT_EQ(sanity_chk_filestream_check_quota(nullptr, 8, &left), 0);
    EXPECT_EQ(left, 0);
    EXPECT_EQ(sanity_chk_filestream_check_quota(out_, 8, nullptr), 0);
    std::FILE *pipe = ::popen("true", "r"); // no position to read
    // Resetting left to 99 first shows that the failure on the unseekable pipe writes 0 into it.
    left = 99;
    EXPECT_EQ(sanity_chk_filestream_check_quota(pipe, 8, &left), 0);
    EXPECT_EQ(left, 0);
    EXPECT_TRUE(logged("Error reading filelength, reason: "));
    ::pclose(pipe);
}

} // namespace
