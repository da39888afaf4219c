// Support-data file: providers, framing, filter, masks and the fixed directory.
#include <cerrno>
#include <cstdio>
#include <deque>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "console_capture.h"
#include "radiodcommon/dbg_support_data.h"
#include "radiodcommon/sysprt.h"
#include "radiodcommon/util.h"

namespace {

using rdc_test::read_file;
using rdc_test::SinkRecord;

// The file written when the path is null or empty.
constexpr const char *kDefault = "/var/tmp/radiod_support_data.log";

// lstat, so a symlink counts as existing even when its target does not.
bool exists(const char *path) {
    struct stat st {};
    return ::lstat(path, &st) == 0;
}

void write_text(const char *path, const std::string &text) {
    std::FILE *f = std::fopen(path, "w");
    std::fputs(text.c_str(), f);
    std::fclose(f);
}

// arg is the second argument of dbg_support_data_write, passed through unchanged.
void print_a(dbg_support_data_writer w, void *arg) {
    w("a says %s\n", static_cast<const char *>(arg));
}
void print_b(dbg_support_data_writer w, void *) { w("b line %d\n", 2); }
// hide 1 prints the SSID masked; hide 0 prints it padded.
void print_ssids(dbg_support_data_writer w, void *) {
    w("ssid=[%s]\n", dbg_support_data_write_ssid("HomeNet", 1));
    w("open=[%s]\n", dbg_support_data_write_ssid("HomeNet", 0));
}

class SupportDataTest : public ::testing::Test {
protected:
    // Removing the default file lets each test see only its own write.
    void SetUp() override {
        ASSERT_TRUE(rdc_test::capture_console());
        sysprt_init(SinkRecord::sink);
        SinkRecord::reset();
        ::unlink(kDefault);
    }
    void TearDown() override {
        // Every section added is unregistered, and the global name and description are set back,
        // so later tests see the RADIOD frame again.
        for (auto *s : registered_)
            dbg_support_data_unregister(s);
        dbg_support_data_set_section_name("RADIOD");
        dbg_support_data_set_section_description("WLAN Config Daemon");
        sysprt_deinit();
    }
    // Registers a section the fixture owns: the list links through the
    // sections themselves, so each must outlive TearDown's unregister.
    dbg_support_data_section *add(void (*print)(dbg_support_data_writer, void *), const char *name,
                                  const char *description) {
        // std::deque keeps existing elements in place when one is added at the end, so the
        // pointers given to register stay valid.
        dbg_support_data_section *s =
            &sections_.emplace_back(dbg_support_data_section{print, name, description, nullptr});
        dbg_support_data_register(s);
        registered_.push_back(s);
        return s;
    }
    std::deque<dbg_support_data_section> sections_;
    std::vector<dbg_support_data_section *> registered_;
};

// Every written file opens and closes with this frame; provider sections go between the two lines.
const std::string kGlobalBegin = "##### BEGIN SECTION RADIOD WLAN Config Daemon\n\n";
const std::string kGlobalEnd = "##### END SECTION RADIOD\n\n";

TEST_F(SupportDataTest, WithoutProvidersFileHoldsOnlyGlobalFrame) {
    ASSERT_EQ(dbg_support_data_write(nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(read_file(kDefault), kGlobalBegin + kGlobalEnd);
    ::unlink(kDefault);
    // An empty path behaves like a null path.
    ASSERT_EQ(dbg_support_data_write("", nullptr, nullptr), 0); // empty path: the default
    EXPECT_EQ(read_file(kDefault), kGlobalBegin + kGlobalEnd);
}

TEST_F(SupportDataTest, ProvidersAppearNewestFirstWithFramedSections) {
    add(print_a, "A", "first provider");
    add(print_b, "B", "second provider");
    char arg[] = "hello";
    ASSERT_EQ(dbg_support_data_write(kDefault, arg, nullptr), 0);
    // Sections come out in reverse order of registration; each opens with name and description,
    // closes with the name, and is followed by a blank line.
    EXPECT_EQ(read_file(kDefault), kGlobalBegin +
                                       "##### BEGIN SECTION B second provider\n"
                                       "b line 2\n"
                                       "##### END SECTION B\n\n"
                                       "##### BEGIN SECTION A first provider\n"
                                       "a says hello\n"
                                       "##### END SECTION A\n\n" +
                                       kGlobalEnd);
}

TEST_F(SupportDataTest, FilterSelectsSectionIgnoringCase) {
    add(print_a, "A", "a");
    add(print_b, "WLAN_AUTOCOUNTRY", "WLAN neighbor country distribution");
    // The filter matches the section name without regard to case; no match still returns 0 and
    // writes only the global frame.
    ASSERT_EQ(dbg_support_data_write(nullptr, nullptr, "wlan_autocountry"), 0);
    EXPECT_EQ(read_file(kDefault),
              kGlobalBegin +
                  "##### BEGIN SECTION WLAN_AUTOCOUNTRY WLAN neighbor country distribution\n"
                  "b line 2\n"
                  "##### END SECTION WLAN_AUTOCOUNTRY\n\n" +
                  kGlobalEnd);
    ASSERT_EQ(dbg_support_data_write(nullptr, nullptr, "nomatch"), 0);
    EXPECT_EQ(read_file(kDefault), kGlobalBegin + kGlobalEnd);
}

TEST_F(SupportDataTest, SecretsAreWrittenAsMasks) {
    add(print_ssids, "SSIDS", "d");
    ASSERT_EQ(dbg_support_data_write(nullptr, nullptr, nullptr), 0);
    std::string text = read_file(kDefault);
    // The masked field is SECRET padded to 32 characters, and the real SSID does not appear.
    EXPECT_NE(text.find("ssid=[SECRET" + std::string(26, ' ') + "]\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("ssid=[HomeNet"), std::string::npos);
    EXPECT_NE(text.find("open=[HomeNet" + std::string(25, ' ') + "]\n"), std::string::npos);
}

TEST_F(SupportDataTest, SsidFieldIsPaddedAndCutToThirtyTwo) {
    struct Case {
        const char *ssid;
        int hide;
        std::string expected;
    };
    const Case cases[] = {
        {"x", 1, "SECRET" + std::string(26, ' ')},
        {nullptr, 0, std::string(32, ' ')},
        {"abc", 0, "abc" + std::string(29, ' ')},
        {"0123456789012345678901234567890123456789", 0, "01234567890123456789012345678901"},
    };
    // The field is 32 characters in every case: padded with spaces, 32 spaces for null, and a
    // 40-character SSID is cut to its first 32.
    for (const Case &c : cases)
        EXPECT_EQ(dbg_support_data_write_ssid(c.ssid, c.hide), c.expected);
}

TEST_F(SupportDataTest, GlobalNameAndDescriptionCanBeReplaced) {
    // A null name is answered with nullptr.
    EXPECT_EQ(dbg_support_data_set_section_name(nullptr), nullptr);
    dbg_support_data_set_section_name("HOST");
    dbg_support_data_set_section_description("Test host");
    // Another plain file name directly under /var/tmp is accepted, and the default file is not
    // created.
    ASSERT_EQ(dbg_support_data_write("/var/tmp/other.log", nullptr, nullptr), 0);
    EXPECT_EQ(read_file("/var/tmp/other.log"),
              "##### BEGIN SECTION HOST Test host\n\n##### END SECTION HOST\n\n");
    EXPECT_FALSE(exists(kDefault));
}

TEST_F(SupportDataTest, RegisterTwiceAndUnregisterUnknownChangeNothing) {
    dbg_support_data_section *a = add(print_b, "A", "a");
    dbg_support_data_section stray{print_b, "S", "s", nullptr};
    // Registering a section twice gives no second copy; unregistering an unknown section returns
    // the pointer it was given.
    dbg_support_data_register(a);
    EXPECT_EQ(dbg_support_data_unregister(&stray), &stray);
    ASSERT_EQ(dbg_support_data_write(nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(read_file(kDefault),
              kGlobalBegin + "##### BEGIN SECTION A a\nb line 2\n##### END SECTION A\n\n" +
                  kGlobalEnd);
    dbg_support_data_unregister(a);
    // Unregistering clears the section's next link.
    EXPECT_EQ(a->next, nullptr);
    ASSERT_EQ(dbg_support_data_write(nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(read_file(kDefault), kGlobalBegin + kGlobalEnd);
}

TEST_F(SupportDataTest, ExistingFileIsTruncated) {
    // An existing longer file ends up holding only the new content.
    write_text(kDefault, std::string(10000, 'z'));
    ASSERT_EQ(dbg_support_data_write(nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(read_file(kDefault), kGlobalBegin + kGlobalEnd);
}

TEST_F(SupportDataTest, PathsOutsideFixedDirectoryAreRefused) {
    ASSERT_EQ(::mkdir("/var/tmp/sub", 0755), 0);
    // Relative paths, dot segments, subdirectories, look-alike prefixes, a bare directory, a
    // double slash and other directories are all refused with -EINVAL, with exactly one sink
    // message each and no file created.
    const char *paths[] = {
        "relative.log", "/var/tmp/../tmp/x.log", "/var/tmp/sub/x.log", "/var/tmpx/x.log",
        "/var/tmp/",    "/var/tmp/..",           "/var/tmp//x.log",    "/tmp/rdc_support.log"};
    for (const char *p : paths) {
        SinkRecord::reset();
        EXPECT_EQ(dbg_support_data_write(p, nullptr, nullptr), -EINVAL) << p;
        ASSERT_EQ(SinkRecord::messages().size(), 1u);
        EXPECT_TRUE(SinkRecord::messages()[0].ends_with(": Failed to open support data file"));
    }
    EXPECT_FALSE(exists("/var/tmp/sub/x.log"));
    EXPECT_FALSE(exists("/var/tmp/x.log"));
    EXPECT_FALSE(exists("/tmp/rdc_support.log"));
}

TEST_F(SupportDataTest, PlantedLinksAndSpecialFilesAreNotWrittenThrough) {
    write_text("/var/tmp/victim", "keep me");
    ASSERT_EQ(::symlink("/var/tmp/victim", kDefault), 0);
    // A symlink at the path gives -ELOOP, a second hard link gives -EINVAL, a FIFO gives a
    // negative value without blocking, and a directory gives -EISDIR; the victim keeps its text
    // throughout.
    EXPECT_EQ(dbg_support_data_write(nullptr, nullptr, nullptr), -ELOOP);
    EXPECT_EQ(read_file("/var/tmp/victim"), "keep me");
    ::unlink(kDefault);

    ASSERT_EQ(::link("/var/tmp/victim", kDefault), 0);
    EXPECT_EQ(dbg_support_data_write(nullptr, nullptr, nullptr), -EINVAL);
    EXPECT_EQ(read_file("/var/tmp/victim"), "keep me");
    ::unlink(kDefault);

    ASSERT_EQ(::mkfifo(kDefault, 0600), 0); // must neither block nor write into it
    EXPECT_LT(dbg_support_data_write(nullptr, nullptr, nullptr), 0);
    ::unlink(kDefault);

    ASSERT_EQ(::mkdir(kDefault, 0755), 0);
    EXPECT_EQ(dbg_support_data_write(nullptr, nullptr, nullptr), -EISDIR);
    ::rmdir(kDefault);
}

// Filled by print_fds while the write is running, then checked by the test.
std::string g_listing;
int g_nested_result = 0;
void print_fds(dbg_support_data_writer w, void *) {
    std::FILE *out = std::tmpfile();
    // Lists open descriptors while the support file is being written, so the info callback can
    // name it.
    util_get_used_fds(0, nullptr, nullptr, dbg_support_data_get_fd_info_string, nullptr, out);
    std::rewind(out);
    char buf[256];
    while (std::fgets(buf, sizeof buf, out))
        g_listing += buf;
    std::fclose(out);
    // A nested write started from inside a provider returns -EBUSY and creates no file.
    g_nested_result = dbg_support_data_write("/var/tmp/nested.log", nullptr, nullptr);
    w("listed\n");
}

TEST_F(SupportDataTest, FileDescriptorIsNamedOnlyWhileWriting) {
    add(print_fds, "FDS", "descriptors");
    ASSERT_EQ(dbg_support_data_write(nullptr, nullptr, nullptr), 0);
    EXPECT_NE(g_listing.find("(Info: dbg support data fd [/var/tmp/radiod_support_data.log])"),
              std::string::npos)
        << g_listing;
    EXPECT_EQ(g_nested_result, -EBUSY); // a provider cannot start a second write
    EXPECT_FALSE(exists("/var/tmp/nested.log"));
    // After the write no descriptor up to 63 is still named.
    for (int fd = 0; fd < 64; ++fd)
        EXPECT_EQ(dbg_support_data_get_fd_info_string(fd), nullptr);
}

} // namespace
