// The script channel of the simulators: commands on standard input, one per
// line, each answered with one line on standard output.
#pragma once

#include <functional>
#include <string>

namespace platform {

class CSimScript {
public:
    using Command = std::function<std::string(const std::string &line)>;
    explicit CSimScript(Command command) : command_(std::move(command)) {}
    // Tells the test that the simulator is up ("ready").
    static void ready();
    // Reads what standard input holds and answers every complete line; false
    // at "quit" or at the end of the input.
    bool serve();

private:
    Command command_;
    std::string pending_;
};

} // namespace platform
