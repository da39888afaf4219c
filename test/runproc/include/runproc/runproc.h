// runproc: runs a program as a child process for process tests, with its
// standard output and standard error captured separately.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace runproc {

struct Result {
    int status = -1; // exit status, or 128 + the signal that ended it
    std::string out, err;
};

// A started child. argv[0] is the program's path (no PATH search); standard
// input is /dev/null, or a pipe that delivers input and then ends. The
// destructor kills and reaps a child not yet finished.
class Process {
public:
    explicit Process(const std::vector<std::string> &argv);
    Process(const std::vector<std::string> &argv, const std::string &input);
    ~Process();
    Process(const Process &) = delete;
    Process &operator=(const Process &) = delete;

    pid_t pid() const { return pid_; }
    // Reads standard error until it holds text (or the child closes it);
    // false when it never does. What was read stays part of the result.
    bool wait_for_err(const std::string &text);
    // Collects the rest of both outputs and the exit status.
    Result finish();

private:
    void start(const std::vector<std::string> &argv, bool piped);
    bool pump();
    pid_t pid_ = -1;
    int out_fd_ = -1, err_fd_ = -1, in_fd_ = -1;
    std::string input_;
    size_t input_at_ = 0;
    Result result_;
};

// Starts the program and waits for it (with input on its standard input).
Result run(const std::vector<std::string> &argv);
Result run(const std::vector<std::string> &argv, const std::string &input);

// Writes a file for the programs a test runs (fixtures at their fixed paths,
// inputs); throws when it cannot.
void put_file(const std::string &path, const std::string &bytes);

} // namespace runproc
