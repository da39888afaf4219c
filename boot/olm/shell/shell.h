// The console shell: the line editor with its history and TAB completion,
// the command lookup, and the tokenizer, which the address parser and the
// FTP server use too.
#ifndef OLM_SHELL_SHELL_H
#define OLM_SHELL_SHELL_H

#include <stdint.h>

namespace olm {

constexpr int SHELL_MAX_WORDS = 32;

// Splits text into words in place, at blanks (and at commas and dots when
// punct is non-zero); see tokenize.cpp. Stores at most SHELL_MAX_WORDS word
// pointers but counts every word, so that a caller can refuse a longer line:
// the result and *count are the words found.
int shell_tokenize(char *text, int *count, char *words[SHELL_MAX_WORDS], int punct);

// The line being edited. At most SHELL_LINE_MAX characters are taken, so
// that the carriage return and the NUL appended at its end always fit and a
// carriage return always finishes the line.
constexpr int SHELL_LINE_SIZE = 2048;
constexpr int SHELL_LINE_MAX = SHELL_LINE_SIZE - 2;
extern char shell_line[SHELL_LINE_SIZE];
extern int32_t shell_length;
extern int32_t shell_cursor;

// The words of the last line run.
extern int shell_argc;
extern char *shell_argv[SHELL_MAX_WORDS];

// How long the editor waits for each further character of an escape
// sequence, on the board's clock.
constexpr uint32_t SHELL_ESCAPE_WAIT_MS = 500;

// The history: a ring of 20 slots in both directions; the slot the next
// line goes to is cleared when a line is finished, so 19 earlier lines can
// be recalled.
constexpr int SHELL_HISTORY_SLOTS = 20;
struct HistorySlot {
    char *text; // SHELL_LINE_SIZE bytes
    HistorySlot *next;
    HistorySlot *prev;
    uint32_t length;
};
extern HistorySlot history_slots[SHELL_HISTORY_SLOTS];
extern HistorySlot *history_current; // the slot the next finished line goes to
extern HistorySlot *history_browse; // the slot shown while browsing

// Builds the ring, every slot empty, and clears the line; once at start.
void shell_history_init();
void shell_history_store();
void shell_history_back();
void shell_history_forward();
// After each finished line: the next slot and the line cleared.
void shell_line_reset();

// Hands one received character to the editor: 1 when it finished a line,
// which then ran (the caller prints the prompt line), else 0. On a finished
// line *line is set to shell_line.
int shell_input_char(int c, char **line);

// A command: its handler gets the words of the line (the command word is
// word 0) and gives 0 for success.
using shell_handler = int (*)(int argc, char *argv[]);
struct cmd_entry {
    const char *name;
    shell_handler handler;
    const char *help;
};
// Both tables end with an empty row. The main table's order is that of
// help and of completion.
extern const cmd_entry shell_main_commands[];
extern const cmd_entry shell_hidden_commands[];
constexpr int SHELL_MAIN_COMMANDS = 17;
// The tables the lookup, help and completion use: {main, hidden}. They are
// the two above; a test may put tables of its own in.
extern const cmd_entry *shell_commands[2];

// The help command: every main-table row with its help text.
int shell_help(int argc, char *argv[]);

// Runs shell_argv[0] with shell_argc words: 0 when a command was found and
// run, 1 when there is no word or the first names no command.
int shell_run_command();

} // namespace olm

#endif
