// Child processes for tests: a program, or a function of the test, run in a
// child whose standard streams are the test's own, /dev/null or pipes; what it
// writes is collected while the test waits for a text, a line or its end.
// Every wait is bounded: only a stuck child reaches the bound, and it is then
// killed, so a fault fails the test instead of hanging the suite.
#ifndef TESTPROC_PROCESS_H
#define TESTPROC_PROCESS_H

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace testproc {

using std::chrono::milliseconds;

// The bound of every wait unless the caller gives one.
inline constexpr milliseconds kPatience{60000};

// Where a standard stream of the child goes.
enum class Stream {
    Inherit, // the test's own
    Pipe, // a pipe to the test: input written by it, output collected
    Null, // /dev/null
    ToOut, // standard error only: where standard output goes
};

struct Options {
    Stream in = Stream::Inherit;
    Stream out = Stream::Inherit;
    Stream err = Stream::Inherit;
    // Descriptors of the test that the child gets under other numbers, as
    // {child's number, test's descriptor} (say {3, one end of a socketpair});
    // the test keeps its own.
    std::vector<std::pair<int, int>> fds;
    // A program inherits only its standard streams and fds unless this is set;
    // a function child always keeps what the test had open.
    bool keep_other_fds = false;
};

// A wait status as a shell gives it: the exit code, or 128 + the signal.
int exit_code(int wait_status);

class Process {
public:
    // Starts argv[0] (a path, or a name looked up in PATH) with argv.
    static Process spawn(const std::vector<std::string> &argv, const Options &options = {});
    // Runs fn in a forked child, which ends with _exit(fn()).
    static Process fork(const std::function<int()> &fn, const Options &options = {});

    Process() = default;
    Process(Process &&other) noexcept;
    Process &operator=(Process &&other) noexcept;
    Process(const Process &) = delete;
    Process &operator=(const Process &) = delete;
    // Kills and reaps a child that still runs; closes the pipes.
    ~Process();

    // False when the child could not be made or the program not started;
    // error() then says why.
    bool started() const { return pid_ > 0; }
    const std::string &error() const { return error_; }
    pid_t pid() const { return pid_; }

    // Standard input (Stream::Pipe): writes all of data; false when the child
    // no longer reads it.
    bool write(std::string_view data);
    void close_input();

    // Standard output and error (Stream::Pipe): everything read so far.
    const std::string &output() const { return out_.text; }
    const std::string &errors() const { return err_.text; }
    // Reads until the output (the errors) hold text; false when they ended
    // or the bound passed first.
    bool wait_for(std::string_view text, milliseconds limit = kPatience);
    bool wait_for_errors(std::string_view text, milliseconds limit = kPatience);
    // The next line of output, without its line end (a last line may lack
    // one); nothing at the end of the output or after the bound.
    std::optional<std::string> line(milliseconds limit = kPatience);
    // The lines still to come, up to the end of the output.
    std::vector<std::string> lines(milliseconds limit = kPatience);
    // Reads output and errors until the child closes both.
    void read_to_end(milliseconds limit = kPatience);

    // True while the child runs; reaps it once it has ended.
    bool running();
    void signal(int sig);
    // Waits for the end, collecting piped output meanwhile; past the bound
    // the child is killed. Gives exit_code() of the wait status.
    int wait(milliseconds limit = kPatience);
    // The wait status once the child has been reaped.
    int status() const { return status_; }

    // The descriptors the test reads and writes (-1 unless Stream::Pipe).
    int input_fd() const { return in_; }
    int output_fd() const { return out_.fd; }
    int errors_fd() const { return err_.fd; }

private:
    struct Collected {
        int fd = -1;
        std::string text;
    };
    using Clock = std::chrono::steady_clock;

    static Process start(const std::vector<std::string> *argv, const std::function<int()> *fn,
                         const Options &options);
    // Reads whatever the open pipes offer until done() holds, both pipes are
    // closed or the deadline passes (a past one: only what is there now).
    // True when wake_fd became readable, which ends it too.
    bool pump(Clock::time_point deadline, const std::function<bool()> &done, int wake_fd = -1);
    bool reap(int flags);
    void release();

    pid_t pid_ = -1;
    bool reaped_ = true;
    int status_ = 0;
    int pidfd_ = -1;
    int in_ = -1;
    Collected out_, err_;
    size_t line_at_ = 0; // the output up to here was given out as lines
    std::string error_;
};

// A program's whole run: its exit code (exit_code()), output and errors.
struct Ran {
    int status = -1;
    std::string out, err;
};

enum class Errors {
    Apart, // in Ran::err
    Merged, // into Ran::out, as they came
    Shown, // on the test's own standard error, not collected
};

// Runs a program to its end with its output and errors captured; its
// standard input is input, or /dev/null without one. A program that cannot
// be started gives 127 and the reason in err.
Ran run(const std::vector<std::string> &argv, Errors errors = Errors::Apart,
        std::optional<std::string_view> input = std::nullopt, milliseconds limit = kPatience);
// The same for a command line of /bin/sh.
Ran run_shell(const std::string &command, Errors errors = Errors::Apart,
              std::optional<std::string_view> input = std::nullopt, milliseconds limit = kPatience);

// Where a program's standard output goes in a run that shows how it takes
// output it cannot write.
enum class Output {
    Pipe, // collected, as run() does
    Full, // /dev/full: every write fails with ENOSPC
    Closed, // not open
    // A pipe whose reader is gone, with SIGPIPE ignored as a parent that
    // ignores it leaves it: every write fails with EPIPE. (Where SIGPIPE is
    // in force, the kernel ends the program and so tells the failure itself.)
    Widowed,
};
// run() with standard output where told, errors apart.
Ran run_output_to(Output where, const std::vector<std::string> &argv,
                  std::optional<std::string_view> input = std::nullopt,
                  milliseconds limit = kPatience);

// Writes a file that a child is to find (a fixture at its fixed path, an
// input); false when it cannot.
bool put_file(const std::string &path, std::string_view bytes);

} // namespace testproc

#endif
