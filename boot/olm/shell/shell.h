// The console shell: its tokenizer, which the address parser and the FTP
// server use too.
#ifndef OLM_SHELL_SHELL_H
#define OLM_SHELL_SHELL_H

namespace olm {

constexpr int SHELL_MAX_WORDS = 32;

// Splits text into words in place, at blanks (and at commas and dots when
// punct is non-zero); see tokenize.cpp. Stores at most SHELL_MAX_WORDS word
// pointers but counts every word, so that a caller can refuse a longer line:
// the result and *count are the words found.
int shell_tokenize(char *text, int *count, char *words[SHELL_MAX_WORDS], int punct);

} // namespace olm

#endif
