// The console's line editor: cursor keys, history, TAB completion, and the
// line run at carriage return. The terminal is driven with backspaces,
// blanks and the cursor-right sequence only, which every terminal knows.
#include "board/board.h"
#include "core/loader.h"
#include "core/rt.h"
#include "drivers/serial.h"
#include "shell/shell.h"

namespace olm {

// Keeps one console line in shell_line, with its length and cursor, and edits it in place as
// shell_input_char receives characters, echoing each change so the terminal matches the buffer.
// Escape sequences move the cursor or walk a ring of history slots, TAB completes against the main
// command table, and carriage return stores the line in history, splits it into shell_argc and
// shell_argv and runs it. shell_history_init must run before any input, since it links the ring
// and gives each slot its text buffer.
char shell_line[SHELL_LINE_SIZE];
int32_t shell_length;
// Ranges from 0 to shell_length; each edit leaves the terminal cursor on the same column.
int32_t shell_cursor;
int shell_argc;
char *shell_argv[SHELL_MAX_WORDS];

HistorySlot history_slots[SHELL_HISTORY_SLOTS];
// The slot the next stored line is written to; shell_line_reset empties it after every line.
HistorySlot *history_current;
// Equals history_current except while browsing back through older lines.
HistorySlot *history_browse;

namespace {

char history_texts[SHELL_HISTORY_SLOTS][SHELL_LINE_SIZE];

constexpr char ESC = 0x1B;
constexpr const char *CURSOR_RIGHT = "\x1b[C";
constexpr const char *CURSOR_LEFT = "\x1b[D";

// Moves n bytes within the line, either way (the runtime has no memmove).
void move_bytes(char *dst, const char *src, size_t n) {
    // Copying forward when moving down and backward when moving up keeps overlapping moves intact:
    // inserting shifts the tail up one byte, so it must copy from the end.
    if (dst < src)
        for (size_t i = 0; i < n; i++)
            dst[i] = src[i];
    else
        for (size_t i = n; i > 0; i--)
            dst[i - 1] = src[i - 1];
}

void put_times(char c, int32_t n) {
    for (int32_t i = 0; i < n; i++)
        serial_putc(c);
}

// The line from `from` to its end, character by character (a line feed in
// it goes out as it is).
void put_rest(int32_t from) {
    for (int32_t i = from; i < shell_length; i++)
        serial_putc(shell_line[i]);
}

void move_start() {
    put_times('\b', shell_cursor);
    shell_cursor = 0;
}

void move_end() {
    for (; shell_cursor < shell_length; shell_cursor++)
        serial_puts(CURSOR_RIGHT);
}

// The next character within the wait, or -1.
int wait_char() {
    const uint32_t start = timer_ms();
    for (;;) {
        if (serial_tstc())
            return serial_getc();
        // Unsigned subtraction keeps the wait right across a timer wrap.
        if (timer_ms() - start >= SHELL_ESCAPE_WAIT_MS)
            return -1;
    }
}

// Handles ESC [ followed by A, B, C or D; any other sequence, or a timeout, moves the cursor to
// the start of the line, and the second read is skipped if the first timed out.
void escape() {
    const int first = wait_char();
    const int second = first < 0 ? -1 : wait_char();
    if (first == '[') {
        switch (second) {
        case 'A': shell_history_back(); return;
        case 'B': shell_history_forward(); return;
        case 'C':
            if (shell_cursor < shell_length) {
                serial_puts(CURSOR_RIGHT);
                shell_cursor++;
            }
            return;
        case 'D':
            if (shell_cursor > 0) {
                serial_puts(CURSOR_LEFT);
                shell_cursor--;
            }
            return;
        default: break;
        }
    }
    move_start();
}

// Lists names longer than the typed prefix that match it, starting at the first match, then
// reprints the prompt and the line.
void list_names(const cmd_entry *first_match, int32_t prefix) {
    printf("\n");
    for (const cmd_entry *e = first_match; e->name; e++)
        if (prefix == 0 ||
            (int32_t(strlen(e->name)) > prefix && strnicmp(e->name, shell_line, prefix) == 0))
            printf("%s   ", e->name);
    printf("\n%s >%s", loader_state.prompt, shell_line);
}

void complete() {
    const cmd_entry *table = shell_commands[0];
    if (shell_length == 0) {
        list_names(table, 0);
        return;
    }
    const cmd_entry *match = nullptr;
    int matches = 0;
    for (const cmd_entry *e = table; e->name; e++)
        if (int32_t(strlen(e->name)) > shell_length &&
            strnicmp(e->name, shell_line, size_t(shell_length)) == 0) {
            if (!match)
                match = e;
            matches++;
        }
    if (matches == 1) {
        move_end();
        const char *rest = match->name + shell_length;
        const int32_t n = int32_t(strlen(rest));
        // A completion that would pass SHELL_LINE_MAX is dropped whole, never cut.
        if (shell_length + n > SHELL_LINE_MAX)
            return;
        serial_puts(rest);
        // The extra byte copies the name's NUL.
        memcpy(shell_line + shell_length, rest, size_t(n) + 1);
        shell_length += n;
        shell_cursor = shell_length;
    } else if (matches > 1) {
        list_names(match, shell_length);
    }
}

void backspace() {
    if (shell_length == 0 || shell_cursor == 0)
        return;
    // At the end of the line, backspace, blank, backspace erases the last column; otherwise the
    // tail and its NUL move down one, are reprinted, the freed last column is blanked and the
    // cursor steps back.
    if (shell_cursor == shell_length) {
        serial_putc('\b');
        serial_puts(" \b");
        shell_line[--shell_length] = 0;
        shell_cursor--;
        return;
    }
    move_bytes(shell_line + shell_cursor - 1, shell_line + shell_cursor,
               size_t(shell_length - shell_cursor) + 1);
    shell_length--;
    shell_cursor--;
    serial_putc('\b');
    put_rest(shell_cursor);
    serial_puts(" \b");
    put_times('\b', shell_length - shell_cursor);
}

void delete_at_cursor() {
    if (shell_cursor >= shell_length)
        return;
    move_bytes(shell_line + shell_cursor, shell_line + shell_cursor + 1,
               size_t(shell_length - shell_cursor));
    shell_length--;
    put_rest(shell_cursor);
    serial_puts(" \b");
    put_times('\b', shell_length - shell_cursor);
}

// Blanks the columns from the cursor to the end and backs over them, so the cursor stays put.
void kill_to_end() {
    const int32_t n = shell_length - shell_cursor;
    put_times(' ', n);
    put_times('\b', n);
    memset(shell_line + shell_cursor, 0, size_t(n));
    shell_length = shell_cursor;
}

// Characters beyond SHELL_LINE_MAX are refused, so that the carriage return
// and the NUL always fit behind the line.
void insert(char c) {
    if (shell_length >= SHELL_LINE_MAX)
        return;
    if (shell_cursor == shell_length) {
        serial_putc(c);
        shell_line[shell_length++] = c;
        shell_line[shell_length] = 0;
        shell_cursor++;
        return;
    }
    move_bytes(shell_line + shell_cursor + 1, shell_line + shell_cursor,
               size_t(shell_length - shell_cursor) + 1);
    shell_line[shell_cursor] = c;
    shell_length++;
    put_rest(shell_cursor);
    shell_cursor++;
    put_times('\b', shell_length - shell_cursor);
}

// Stores the line in history before the carriage return is appended, so history never holds it;
// the tokenizer sees the line ending in '\r'. A line whose first word is no command gets the help
// list.
int finish_line(char **line) {
    move_end();
    shell_line[shell_length] = 0;
    shell_history_store();
    *line = shell_line;
    shell_line[shell_length] = '\r';
    shell_line[shell_length + 1] = 0;
    shell_tokenize(shell_line, &shell_argc, shell_argv, 0);
    if (shell_argc > SHELL_MAX_WORDS) {
        // Words beyond the list would be lost: the line runs nothing.
        shell_argc = 0;
        printf("<failed>");
    } else if (shell_argc > 0 && shell_run_command() != 0) {
        printf("\n");
        shell_help(shell_argc, shell_argv);
    }
    shell_line_reset();
    return 1;
}

// Shows a slot's text as the line: the old line blanked out, the text
// printed.
void show(const HistorySlot *slot) {
    // Blanks from the cursor to the end, returns to column 0, blanks the whole old length, returns
    // again and prints the slot's text, leaving the cursor at its end.
    const int32_t old = shell_length;
    put_times(' ', old - shell_cursor);
    put_times('\b', old);
    put_times(' ', old);
    put_times('\b', old);
    memset(shell_line, 0, sizeof shell_line);
    memcpy(shell_line, slot->text, slot->length);
    shell_length = shell_cursor = int32_t(slot->length);
    put_rest(0);
}

void clear_slot(HistorySlot *slot) {
    memset(slot->text, 0, SHELL_LINE_SIZE);
    slot->length = 0;
}

} // namespace

void shell_history_init() {
    for (int i = 0; i < SHELL_HISTORY_SLOTS; i++) {
        HistorySlot &s = history_slots[i];
        s.text = history_texts[i];
        s.next = &history_slots[(i + 1) % SHELL_HISTORY_SLOTS];
        s.prev = &history_slots[(i + SHELL_HISTORY_SLOTS - 1) % SHELL_HISTORY_SLOTS];
        clear_slot(&s);
    }
    history_current = history_browse = &history_slots[0];
    memset(shell_line, 0, sizeof shell_line);
    shell_length = shell_cursor = 0;
}

void shell_history_store() {
    // Empty lines and lines equal, ignoring case, to the newest stored one are not kept; advancing
    // round the ring overwrites the oldest slot.
    if (shell_length > 0 && stricmp(shell_line, history_current->prev->text) != 0) {
        memcpy(history_current->text, shell_line, size_t(shell_length) + 1);
        history_current->length = uint32_t(shell_length);
        history_current = history_current->next;
    }
    history_browse = history_current;
}

void shell_line_reset() {
    clear_slot(history_current);
    memset(shell_line, 0, sizeof shell_line);
    shell_length = shell_cursor = 0;
}

void shell_history_back() {
    HistorySlot *before = history_browse->prev;
    // Browsing stops at an empty slot or when the ring has been walked all the way round.
    if (before == history_current || before->text[0] == 0)
        return;
    if (history_browse == history_current) {
        // The line being typed comes back when browsing returns here.
        clear_slot(history_current);
        // The typed line is parked in the current slot, so forward browsing shows it again.
        if (shell_length > 0 && shell_line[0] != '\r') {
            memcpy(history_current->text, shell_line, size_t(shell_length) + 1);
            history_current->length = uint32_t(shell_length);
        }
    }
    history_browse = before;
    show(history_browse);
}

void shell_history_forward() {
    if (history_browse == history_current)
        return;
    history_browse = history_browse->next;
    show(history_browse);
}

// Returns 1 only when a carriage return has run the line, with *line pointing at shell_line; 0x01
// and 0x05 go to the start and end, 0x0B cuts to the end and 0x7F deletes under the cursor.
int shell_input_char(int c, char **line) {
    switch (c) {
    case ESC: escape(); return 0;
    case '\t': complete(); return 0;
    case 0x05: move_end(); return 0;
    case '\b': backspace(); return 0;
    case 0x01: move_start(); return 0;
    case '\r': return finish_line(line);
    case 0x0B: kill_to_end(); return 0;
    case 0x7F: delete_at_cursor(); return 0;
    default: insert(char(c)); return 0;
    }
}

} // namespace olm
