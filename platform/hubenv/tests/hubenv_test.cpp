// Board information from the fixture file at its fixed path.
#include <hubenv/hubenv.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

namespace {

constexpr const char *kFixture = "/var/tmp/hubenv.fixture";

// TearDown deletes the fixture, so each test starts without one unless it writes its own.
class Hubenv : public ::testing::Test {
protected:
    void TearDown() override { std::remove(kFixture); }
    static void fixture(const std::string &text) { std::ofstream(kFixture) << text; }
    // The buffer starts filled with '#' so that a missing terminator would show in the result; a
    // return of -1 becomes "<absent>", and c_str() cuts the string at the written terminator.
    static std::string get(const char *name, size_t size = 256) {
        std::string buf(size, '#');
        if (kestrin_getenv_r(name, buf.data(), size) != 0)
            return "<absent>";
        return buf.c_str();
    }
};

} // namespace

TEST_F(Hubenv, WithoutFixtureNothingIsSet) {
    // Removed here as well, so the test holds even if the file exists before the first test runs.
    std::remove(kFixture);
    EXPECT_EQ(get("maca"), "<absent>");
    EXPECT_EQ(hubenv_config_is("SAMBA"), 0);
    EXPECT_EQ(hubenv_ramsize(), 0u);
}

TEST_F(Hubenv, FixtureGivesVariablesFeaturesAndRam) {
    // The first matching line wins (maca gets its first value, ramsize gives 128 and not 512), a
    // variable with no value reads as "", and the escapes \n, \\, \x7E and \x20 become a newline,
    // a backslash, '~' and a space.
    fixture("# board\n"
            "env maca 00:1A:4F:00:00:01\n"
            "env SerialNumber\n"
            "env wlan_key line\\nend\\\\\\x7E\n"
            "env spaced a\\x20b\n"
            "env maca second_is_ignored\n"
            "feature SAMBA\n"
            "ramsize 128\n"
            "ramsize 512\n");
    EXPECT_EQ(get("maca"), "00:1A:4F:00:00:01");
    EXPECT_EQ(get("SerialNumber"), "");
    EXPECT_EQ(get("wlan_key"), "line\nend\\~");
    EXPECT_EQ(get("spaced"), "a b");
    EXPECT_EQ(get("MACA"), "<absent>") << "names are exact";
    EXPECT_EQ(get("mac"), "<absent>");
    EXPECT_EQ(hubenv_config_is("SAMBA"), 1);
    EXPECT_EQ(hubenv_config_is("LUMO"), 0);
    EXPECT_EQ(hubenv_config_is("samba"), 0);
    EXPECT_EQ(hubenv_ramsize(), 128u);
}

// A size of 5 leaves room for 4 characters and the terminator, giving "0123", and a size of 1
// gives ""; a size of 0 or a NULL argument returns -1.
TEST_F(Hubenv, ValuesAreCutToTheBuffer) {
    fixture("env maca 0123456789\n");
    EXPECT_EQ(get("maca", 5), "0123");
    EXPECT_EQ(get("maca", 1), "");
    char buf[4];
    EXPECT_EQ(kestrin_getenv_r("maca", buf, 0), -1);
    EXPECT_EQ(kestrin_getenv_r("maca", nullptr, 4), -1);
    EXPECT_EQ(kestrin_getenv_r(nullptr, buf, 4), -1);
}

TEST_F(Hubenv, MalformedLinesAreIgnored) {
    // The bad escape \q, a value holding \x00, a variable with two values, a non-numeric or
    // negative ramsize and a feature with no name are each skipped, so 64 is the first ramsize
    // that counts.
    fixture("env broken \\q\nenv nul a\\x00\nenv two words here\nramsize many\nfeature\nramsize "
            "-5\nramsize 64\n");
    EXPECT_EQ(get("broken"), "<absent>");
    EXPECT_EQ(get("nul"), "<absent>");
    EXPECT_EQ(get("two"), "<absent>");
    EXPECT_EQ(hubenv_ramsize(), 64u);
}
