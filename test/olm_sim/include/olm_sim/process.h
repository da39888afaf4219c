// olm_sim as a process for tests: its console on pipes, its standard error
// kept, its virtual clock stepped over the control socket (descriptor 3 in
// the process). Waiting is always for output, a reply or the end of the
// process, bounded only against a stuck program (20 s of real time), never
// for time to pass.
#ifndef TEST_OLM_SIM_PROCESS_H
#define TEST_OLM_SIM_PROCESS_H

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

class OlmSimProcess {
public:
    // Arguments that run the loader on the virtual clock with its control
    // socket, followed by `extra`.
    static std::vector<std::string> virtual_clock(std::vector<std::string> extra = {});

    // Starts olm_sim with `args`.
    explicit OlmSimProcess(std::vector<std::string> args);
    // Starts `program`, a build of olm_sim with a test's own task, the same
    // way.
    OlmSimProcess(std::vector<std::string> args, const std::string &program);
    ~OlmSimProcess(); // a process still running is killed
    OlmSimProcess(const OlmSimProcess &) = delete;
    OlmSimProcess &operator=(const OlmSimProcess &) = delete;

    // Console.
    void type(const std::string &text);
    void close_console();
    // Reads console output until it holds `text` (true) or the program ends.
    bool wait_for(const std::string &text);

    // Virtual clock: steps it by `ms` of counter time.
    void advance(unsigned ms);
    // One round trip on the control socket: the reply line "clock <ticks> rx
    // <bytes taken> tx <bytes sent> free <buffers> lowest <fewest free since
    // start>" (empty when none came).
    std::string query();
    // The console bytes the loader's driver has taken so far.
    uint64_t rx_taken();
    // olm_sim answers a report only at the console's poll, once per poll
    // pass; so two round trips let at least one whole pass run after what
    // was sent before them.
    void settle();
    // Waits until the driver has taken `n` console bytes, then settles.
    void wait_rx(uint64_t n);

    // Waits for the program to end on its own (killed once the bound has
    // passed) and gives its exit status, 128 + the signal when killed.
    int exit_status();
    // Closes the console, which ends the program, and gives its status.
    int stop();

    const std::string &output() const { return output_; }
    const std::string &errors() const { return errors_; }
    const std::string &replies() const { return replies_; }

private:
    using Clock = std::chrono::steady_clock;
    static Clock::time_point bound();
    void send_control(const std::string &text);
    void drain_output();
    // False at end of file or once `until` has passed.
    static bool read_some(int fd, std::string &into, Clock::time_point until);

    pid_t pid_ = -1;
    int status_ = -1;
    int console_ = -1, out_ = -1, err_ = -1, ctl_ = -1;
    std::string output_, errors_, replies_, control_in_;
};

#endif
