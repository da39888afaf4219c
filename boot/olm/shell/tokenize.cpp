// The tokenizer. It copies characters down over what it drops, so the words
// end up one after another in the text, each ended by a NUL.
#include "shell/shell.h"

namespace olm {
namespace {

bool is_split(char c, int punct) { return punct && (c == ',' || c == '.'); }

} // namespace

int shell_tokenize(char *text, int *count, char *words[SHELL_MAX_WORDS], int punct) {
    *count = 0;
    for (int i = 0; i < SHELL_MAX_WORDS; i++)
        words[i] = nullptr;
    char *r = text;
    while (*r == ' ' || *r == '\t')
        r++;
    char *w = r;
    char *const first = r;
    char *start = r; // of the word being built
    int ends = 0; // word ends seen
    words[0] = first;
    for (;;) {
        char c = *r;
        if (c == 0) {
            *w = 0;
            break;
        }
        if (c == '\r' || c == '\n') {
            // Ends the word here unless more follows, which then overwrites
            // the NUL: a line feed left at the start of a line vanishes.
            *w = 0;
            r++;
        } else if (c == '\t') {
            r++;
        } else if (c == '\b') {
            r++;
            if (w > start) {
                w--;
            } else if (ends > 0) {
                // Back over the NUL into the previous word, whose last
                // character goes.
                ends--;
                w--;
                start = w;
                while (start > first && start[-1] != 0)
                    start--;
                if (w > start)
                    w--;
            }
        } else if (c == ' ' || is_split(c, punct)) {
            if (c == ' ') {
                while (*r == ' ')
                    r++;
            } else {
                while (is_split(*r, punct))
                    r++;
                while (*r == ' ')
                    r++;
            }
            *w++ = 0;
            start = w;
            ends++;
            if (ends < SHELL_MAX_WORDS)
                words[ends] = start;
        } else {
            *w++ = c;
            r++;
        }
    }
    // Pointers of words that backspaces merged away are stale; clear them.
    for (int i = ends + 1; i < SHELL_MAX_WORDS; i++)
        words[i] = nullptr;
    int n = ends + (*first != 0 ? 1 : 0);
    *count = n;
    return n;
}

} // namespace olm
