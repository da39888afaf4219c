// The console shell in process on the simulated board: keys go through the
// memory console as the poll loop would hand them over, output is taken
// without the carriage returns the serial driver puts before line feeds.
#ifndef OLM_SHELL_TESTS_SHELL_FIXTURE_H
#define OLM_SHELL_TESTS_SHELL_FIXTURE_H

#include <string>

#include "core/rt.h"
#include "shell/shell.h"
#include "tests/sim_fixture.h"

class ShellTest : public SimLoader {
protected:
    void SetUp() override {
        SimLoader::SetUp();
        olm::shell_history_init();
        olm::strcpy(olm::loader_state.prompt, "*");
        saved_[0] = olm::shell_commands[0];
        saved_[1] = olm::shell_commands[1];
    }
    void TearDown() override {
        olm::shell_commands[0] = saved_[0];
        olm::shell_commands[1] = saved_[1];
    }

    // Feeds the keys and hands each character the console gives to the
    // editor; the lines it finished.
    int keys(const std::string &k) {
        olm::sim::console_feed(k);
        int lines = 0;
        char *line = nullptr;
        while (olm::serial_tstc())
            lines += olm::shell_input_char(olm::serial_getc(), &line);
        return lines;
    }

    // The raw terminal output since the last call.
    static std::string raw() { return olm::sim::console_take_output(); }
    // The same without the carriage returns of line ends.
    static std::string text() {
        std::string out;
        for (char c : raw())
            if (c != '\r')
                out += c;
        return out;
    }

    std::string line() const { return std::string(olm::shell_line, size_t(olm::shell_length)); }

private:
    const olm::cmd_entry *saved_[2];
};

#endif
