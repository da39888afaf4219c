// Localised texts from the fixture file at its fixed path.
#include <uitext/uitext.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <optional>
#include <string>

namespace {

// The same path the library reads. Each test writes it afresh and TearDown removes it, so no test
// sees another's texts.
constexpr const char *kFixture = "/var/tmp/uitext.fixture";

class Uitext : public ::testing::Test {
protected:
    void TearDown() override { std::remove(kFixture); }
    // The temporary stream is flushed and closed at the end of the statement, so the file is
    // complete before the next lookup reads it.
    static void fixture(const std::string &text) { std::ofstream(kFixture) << text; }
    static std::optional<std::string> get(unsigned id) {
        // An empty type list asks for the plain text; NULL becomes nullopt so a missing text
        // compares directly.
        const char *t = LocalizeUTF8_WithTypes(id, "");
        return t ? std::optional<std::string>(t) : std::nullopt;
    }
};

} // namespace

TEST_F(Uitext, WithoutFixtureThereIsNoText) { EXPECT_EQ(get(3357), std::nullopt); }

TEST_F(Uitext, FixtureGivesTextsByIdFirstLineCounts) {
    // Id 3357 has two lines and the first one answers; \x20 decodes to a space. The first line of
    // id 13 fails to unescape and is skipped, so the next line answers.
    fixture("# texts\n"
            "text 3357 Online\\x20Storage\n"
            "text 3357 second\n"
            "text 3360 ?missing\n"
            "text 12\n"
            "text 13 bad\\q\n"
            "text 13 good\n"
            "text x 14\n"
            "text 15 a b c\n");
    EXPECT_EQ(get(3357), "Online Storage");
    EXPECT_EQ(get(3360), "?missing");
    EXPECT_EQ(get(12), "") << "no value: the empty text";
    EXPECT_EQ(get(13), "good") << "a bad escape does not answer";
    EXPECT_EQ(get(14), std::nullopt);
    EXPECT_EQ(get(15), std::nullopt) << "a line of too many words does not parse";
    EXPECT_EQ(get(1), std::nullopt);
}

TEST_F(Uitext, TextStaysValidUntilTheNextCallForItsId) {
    fixture("text 1 one\ntext 2 two\n");
    const char *one = LocalizeUTF8_WithTypes(1, "");
    // A NULL type list is ignored like the empty one.
    const char *two = LocalizeUTF8_WithTypes(2, nullptr);
    // Rewriting the fixture after both lookups shows that the pointers already handed out keep
    // their texts.
    fixture("text 1 uno\n");
    ASSERT_NE(one, nullptr);
    ASSERT_NE(two, nullptr);
    EXPECT_STREQ(one, "one");
    EXPECT_STREQ(two, "two");
    EXPECT_STREQ(LocalizeUTF8_WithTypes(1, ""), "uno") << "read again at every call";
}
