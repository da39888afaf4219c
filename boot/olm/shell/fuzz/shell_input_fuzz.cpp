// The console's line editor on key sequences from outside: every byte goes
// through the console to shell_input_char as the poll loop hands it over
// (escape sequences take their rest from the console themselves). The
// tables are the real names with a handler that checks the words it gets;
// after every key the line, the cursor and the history ring must be sound.
#include <cstdint>
#include <string>

#include "board/sim/sim.h"
#include "core/loader.h"
#include "core/rt.h"
#include "drivers/serial.h"
#include "shell/shell.h"

#include "fuzz_check.h"

namespace {

using namespace olm;

int check_words(int argc, char *argv[]) {
    CHECK(argc >= 1 && argc <= SHELL_MAX_WORDS);
    for (int i = 0; i < argc; i++) {
        CHECK(argv[i] != nullptr);
        CHECK(argv[i] >= shell_line && argv[i] < shell_line + SHELL_LINE_SIZE);
        CHECK(strnlen(argv[i], size_t(shell_line + SHELL_LINE_SIZE - argv[i])) <
              size_t(shell_line + SHELL_LINE_SIZE - argv[i]));
    }
    return argc & 1;
}

cmd_entry main_table[SHELL_MAIN_COMMANDS + 1];
const cmd_entry hidden_table[] = {{"test", check_words, "\n"},
                                  {"new_memtest", check_words, "\n"},
                                  {"new_memtest4", check_words, "\n"},
                                  {nullptr, nullptr, nullptr}};

void check_state() {
    CHECK(shell_length >= 0 && shell_length <= SHELL_LINE_MAX);
    CHECK(shell_cursor >= 0 && shell_cursor <= shell_length);
    CHECK(shell_line[shell_length] == 0);
    const HistorySlot *first = history_slots, *end = history_slots + SHELL_HISTORY_SLOTS;
    CHECK(history_current >= first && history_current < end);
    CHECK(history_browse >= first && history_browse < end);
    for (const HistorySlot &s : history_slots) {
        CHECK(s.length <= uint32_t(SHELL_LINE_MAX));
        CHECK(s.text[s.length] == 0);
        CHECK(s.next->prev == &s && s.prev->next == &s);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool ready = [] {
        sim::console_use_memory();
        sim::clock_use_virtual();
        // Each counter read moves the clock 10 ms: an escape sequence's wait
        // ends after 50 reads.
        sim::clock_set_auto_step(10 * sim::TICKS_PER_MS);
        serial_init();
        for (int i = 0; i < SHELL_MAIN_COMMANDS; i++)
            main_table[i] = {shell_main_commands[i].name, check_words, shell_main_commands[i].help};
        shell_commands[0] = main_table;
        shell_commands[1] = hidden_table;
        strcpy(loader_state.prompt, "*");
        return true;
    }();
    (void)ready;
    shell_history_init();
    sim::console_feed(std::string(reinterpret_cast<const char *>(data), size));
    char *line = nullptr;
    while (serial_tstc()) {
        const int finished = shell_input_char(serial_getc(), &line);
        CHECK(finished == 0 || finished == 1);
        CHECK(!finished || line == shell_line);
        check_state();
    }
    sim::console_take_output();
    return 0;
}
