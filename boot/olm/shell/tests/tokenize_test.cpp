// The tokenizer: one table of lines, split with and without punctuation.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shell/shell.h"

namespace {

using namespace olm;

// A count of -1 from split means the tokenizer never set *count; words holds the stored words up
// to the first null entry.
struct Split {
    int count;
    std::vector<std::string> words; // the stored ones
};

// The tokenizer splits in place, so it works on a NUL-terminated copy of the line; the result must
// equal *count, which starts at -1.
Split split(std::string line, int punct) {
    std::vector<char> text(line.begin(), line.end());
    text.push_back(0);
    char *words[SHELL_MAX_WORDS];
    int count = -1;
    int r = shell_tokenize(text.data(), &count, words, punct);
    EXPECT_EQ(r, count);
    Split s{r, {}};
    // Stops at the first null entry or after 32 words, so the stored words include the empty one
    // that the "empty" and trailing-blank cases expect.
    for (int i = 0; i < SHELL_MAX_WORDS && words[i]; i++)
        s.words.push_back(words[i]);
    return s;
}

std::string forty_words() {
    std::string s;
    for (int i = 0; i < 40; i++)
        s.append("w").append(std::to_string(i)).append(" ");
    // Drops the last blank, since a trailing blank would add a 41st, empty word.
    s.pop_back();
    return s;
}

TEST(ShellTokenize, SplitsAsTheTableSays) {
    using W = std::vector<std::string>;
    std::vector<std::string> first32;
    for (int i = 0; i < 32; i++)
        first32.push_back(std::string("w").append(std::to_string(i)));
    const struct {
        const char *name;
        std::string line;
        int punct;
        int count;
        W words;
    } cases[] = {
        {"one word", "help", 0, 1, {"help"}},
        {"blanks", "  set   a  b", 0, 3, {"set", "a", "b"}},
        {"leading tabs", "\t\tset a", 0, 2, {"set", "a"}},
        {"tab inside a word is dropped", "se\tt a", 0, 2, {"set", "a"}},
        {"trailing blank ends an empty word", "a ", 0, 2, {"a", ""}},
        {"empty", "", 0, 0, {""}},
        {"blanks only", "   ", 0, 0, {""}},
        {"commas and dots kept", "1.2,3 x", 0, 2, {"1.2,3", "x"}},
        {"commas and dots split", "1.2,3 x", 1, 4, {"1", "2", "3", "x"}},
        {"runs of punctuation and blanks", "1.,. 2 ,3", 1, 4, {"1", "2", "", "3"}},
        {"punctuation first", ".1.2", 1, 2, {"", "1", "2"}},
        {"carriage return and line feed end the line", "ls -l\r\n", 0, 2, {"ls", "-l"}},
        {"line feed left at the start vanishes", "\nhelp\r", 0, 1, {"help"}},
        {"backspace in a word", "hellp\bo", 0, 1, {"hello"}},
        {"backspace at the very start", "\b\bab", 0, 1, {"ab"}},
        {"backspace back into the previous word", "ab \bc d", 0, 2, {"ac", "d"}},
        {"forty words: all counted, 32 stored", forty_words(), 0, 40, first32},
    };
    for (const auto &c : cases) {
        Split s = split(c.line, c.punct);
        EXPECT_EQ(s.count, c.count) << c.name;
        EXPECT_EQ(s.words, c.words) << c.name;
    }
}

} // namespace
